# Installs the build tree into a fresh prefix, moves the prefix (an install
# must not depend on where it was put, nor on the build tree), checks what is
# there, then renders with the installed wzrender from another working folder
# and runs the installed wzdisplay; then builds the project in consumer/
# against the moved prefix, through find_package and through pkg-config, and
# runs it.
# Arguments (-D): BUILD_DIR CONFIG RUN_DIR BIN_DIR LIB_DIR PLUGIN_DIR
# INCLUDE_DIR DOC_DIR EXRHEADER READELF VERSION SOVERSION CONSUMER_SOURCE
# GENERATOR CXX_COMPILER SANITIZE PKG_CONFIG.
cmake_minimum_required(VERSION 3.20)

# No inherited library path: the installed files must find each other by
# their own run paths.
unset(ENV{LD_LIBRARY_PATH})

set(staged ${RUN_DIR}/staged)
set(prefix ${RUN_DIR}/moved)
set(work ${RUN_DIR}/work)
file(REMOVE_RECURSE ${RUN_DIR})
file(MAKE_DIRECTORY ${work})

function(run what)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXPECT" "COMMAND")
  if(NOT DEFINED arg_EXPECT)
    set(arg_EXPECT 0)
  endif()
  execute_process(COMMAND ${arg_COMMAND} WORKING_DIRECTORY ${work}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  list(JOIN arg_COMMAND " " commandText)
  if(NOT result STREQUAL arg_EXPECT)
    message(FATAL_ERROR "${what}: exit ${result}, expected ${arg_EXPECT}\n"
                        "command: ${commandText}\nstdout:\n${out}\nstderr:\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

run("cmake --install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --config ${CONFIG} --prefix ${staged})
file(RENAME ${staged} ${prefix})

# Exactly the commands, the libraries (each under its SONAME and its full
# version too), the plug-in, the public headers and the packages: no test,
# benchmark, fuzzer or helper plug-in.
set(libraries WZCore WZCoreArnold WZCoreImage wzhost)
set(binaries ${BIN_DIR}/wzdisplay ${BIN_DIR}/wzrender ${PLUGIN_DIR}/wzDisplay.so)
foreach(library ${libraries})
  list(APPEND binaries ${LIB_DIR}/lib${library}.so.${VERSION})
endforeach()
set(expected
  ${binaries}
  ${INCLUDE_DIR}/wzDisplay/ImagingLibrary.h
  ${INCLUDE_DIR}/wzDisplay/Renderer.h
  ${INCLUDE_DIR}/WZCore/ZeroedBuffer.h
  ${INCLUDE_DIR}/WZCoreImage/DisplayDriverRegistry.h
  ${INCLUDE_DIR}/WZCoreImage/DisplayLinkDriver.h
  ${INCLUDE_DIR}/WZCoreImage/MemoryDisplayDriver.h
  ${INCLUDE_DIR}/wzhost/Host.h
  ${LIB_DIR}/cmake/wzDisplay/wzDisplayConfig.cmake
  ${LIB_DIR}/cmake/wzDisplay/wzDisplayConfigVersion.cmake
  ${LIB_DIR}/cmake/wzDisplay/wzDisplayTargets.cmake
  ${LIB_DIR}/cmake/wzDisplay/wzDisplayTargets-CONFIG.cmake
  ${LIB_DIR}/pkgconfig/wzDisplay.pc)
foreach(library ${libraries})
  list(APPEND expected ${LIB_DIR}/lib${library}.so ${LIB_DIR}/lib${library}.so.${SOVERSION})
endforeach()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
list(FILTER installed EXCLUDE REGEX "^${DOC_DIR}/")
# The export's file for the build type is named after it (-release, -noconfig).
list(TRANSFORM installed REPLACE "wzDisplayTargets-[a-z]+\\.cmake$" "wzDisplayTargets-CONFIG.cmake")
list(SORT installed)
list(SORT expected)
if(NOT installed STREQUAL expected)
  string(REPLACE ";" "\n  " installedText "${installed}")
  string(REPLACE ";" "\n  " expectedText "${expected}")
  message(FATAL_ERROR "installed files:\n  ${installedText}\nexpected:\n  ${expectedText}")
endif()
foreach(doc README.md docs/wzrender.md docs/receivers.md docs/images/beauty.png)
  if(NOT EXISTS ${prefix}/${DOC_DIR}/${doc})
    message(FATAL_ERROR "${DOC_DIR}/${doc} not installed")
  endif()
endforeach()

# A library is named by its major version, so that a program built against
# it never loads another major version.
foreach(library ${libraries})
  execute_process(COMMAND ${READELF} -d ${prefix}/${LIB_DIR}/lib${library}.so OUTPUT_VARIABLE dynamic)
  if(NOT dynamic MATCHES "Library soname: \\[lib${library}\\.so\\.${SOVERSION}\\]")
    message(FATAL_ERROR "lib${library}.so has no SONAME lib${library}.so.${SOVERSION}:\n${dynamic}")
  endif()
endforeach()

# Every run path relative to the file itself: one into the build tree would
# make the commands work here and nowhere else.
foreach(file IN LISTS binaries)
  file(READ_ELF ${prefix}/${file} RUNPATH runpath RPATH rpath)
  string(REPLACE ":" ";" entries "${runpath}:${rpath}")
  foreach(entry IN LISTS entries)
    if(NOT entry STREQUAL "" AND NOT entry MATCHES "^\\$ORIGIN(/|$)")
      message(FATAL_ERROR "${file} has the run path entry '${entry}', not relative to $ORIGIN")
    endif()
  endforeach()
endforeach()

# The plug-in found beside the installed wzrender, the image written into the
# working folder, a valid multi-layer EXR.
set(wzrender ${prefix}/${BIN_DIR}/wzrender)
run("installed wzrender" COMMAND ${wzrender} --quiet --resolution 64x36
    --output "RGBA RGBA" --output "N VECTOR" --param fileName=installed.exr)
set(image ${work}/installed.exr)
if(NOT EXISTS ${image})
  message(FATAL_ERROR "wzrender exited 0 but ${image} is not there; stderr:\n${err}")
endif()
file(READ ${image} magic LIMIT 4 HEX)
if(NOT magic STREQUAL "762f3101")
  message(FATAL_ERROR "${image} does not start with the OpenEXR magic number (${magic})")
endif()
run("exrheader" COMMAND ${EXRHEADER} installed.exr)
foreach(channel A B G R N.R N.G N.B)
  if(NOT out MATCHES "\n +${channel}, 32-bit floating-point")
    message(FATAL_ERROR "exrheader lists no float channel ${channel}:\n${out}")
  endif()
endforeach()
if(NOT out MATCHES "dataWindow[^\n]*\\(0 0\\) - \\(63 35\\)")
  message(FATAL_ERROR "exrheader shows no 64x36 data window:\n${out}")
endif()

run("installed wzdisplay --help" COMMAND ${prefix}/${BIN_DIR}/wzdisplay --help)
if(NOT out MATCHES "--port")
  message(FATAL_ERROR "wzdisplay --help shows no --port option:\n${out}")
endif()

# A project of someone else's, built against the moved prefix through each of
# the packages, writes an EXR through the receiver factory and renders through
# the host API into the installed plug-in. Its build tree is outside the
# prefix, and nothing but the way it is told of points at the prefix.
set(consumerFlags)
if(SANITIZE)
  set(consumerFlags -DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE} -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE})
endif()
foreach(way cmake pkg-config)
  set(consumerBuild ${RUN_DIR}/consumer-${way})
  set(consumerArguments -DWZ_CONSUMER_FINDS_BY=${way} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  unset(ENV{PKG_CONFIG_PATH})
  if(way STREQUAL "cmake")
    list(APPEND consumerArguments -DCMAKE_PREFIX_PATH=${prefix})
  else()
    set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIB_DIR}/pkgconfig)
    list(APPEND consumerArguments -DPKG_CONFIG_EXECUTABLE=${PKG_CONFIG})
  endif()
  run("configure the consumer through ${way}" COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${consumerBuild}
      -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=${CONFIG} ${consumerFlags}
      ${consumerArguments})
  string(FIND "${out}" "wzDisplay's plug-in: ${prefix}/${PLUGIN_DIR}/wzDisplay.so" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the consumer through ${way} does not take the moved prefix's plug-in:\n${out}")
  endif()
  run("build the consumer through ${way}" COMMAND ${CMAKE_COMMAND} --build ${consumerBuild})
  run("the consumer built through ${way}" COMMAND ${consumerBuild}/consumer consumer-${way}.exr)
  run("exrheader of the consumer's file" COMMAND ${EXRHEADER} consumer-${way}.exr)
  foreach(channel A B G R)
    if(NOT out MATCHES "\n +${channel}, 32-bit floating-point")
      message(FATAL_ERROR "exrheader lists no float channel ${channel} in the consumer's file:\n${out}")
    endif()
  endforeach()
  if(NOT out MATCHES "dataWindow[^\n]*\\(0 0\\) - \\(7 3\\)")
    message(FATAL_ERROR "exrheader shows no 8x4 data window in the consumer's file:\n${out}")
  endif()
endforeach()
unset(ENV{PKG_CONFIG_PATH})

# Without its plug-in folder, the installed wzrender says where it looked
# instead of reaching for a build tree.
file(REMOVE_RECURSE ${prefix}/${PLUGIN_DIR})
run("wzrender without its plug-in" EXPECT 1 COMMAND ${wzrender} --quiet --param fileName=never.exr)
string(FIND "${err}" "plug-in not found in ${prefix}/${PLUGIN_DIR}/wzDisplay.so" at)
if(at EQUAL -1)
  message(FATAL_ERROR "wzrender's error does not name the installed plug-in folder:\n${err}")
endif()

file(REMOVE_RECURSE ${RUN_DIR})
message(STATUS "installed into a moved prefix, rendered and read back")
