# Installs the build tree into a fresh prefix, moves the prefix (an install
# must not depend on where it was put, nor on the build tree), checks what is
# there, then renders with the installed wzrender from another working folder
# and runs the installed wzdisplay.
# Arguments (-D): BUILD_DIR CONFIG RUN_DIR BIN_DIR LIB_DIR PLUGIN_DIR
# INCLUDE_DIR DOC_DIR EXRHEADER.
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

# Exactly the commands, the libraries, the plug-in and the two headers: no
# test, benchmark, fuzzer or helper plug-in.
set(expected
  ${BIN_DIR}/wzdisplay
  ${BIN_DIR}/wzrender
  ${INCLUDE_DIR}/wzDisplay/ImagingLibrary.h
  ${INCLUDE_DIR}/wzDisplay/Renderer.h
  ${LIB_DIR}/libWZCore.so
  ${LIB_DIR}/libWZCoreArnold.so
  ${LIB_DIR}/libWZCoreImage.so
  ${LIB_DIR}/libwzhost.so
  ${PLUGIN_DIR}/wzDisplay.so)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
list(FILTER installed EXCLUDE REGEX "^${DOC_DIR}/")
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

# Every run path relative to the file itself: one into the build tree would
# make the commands work here and nowhere else.
foreach(file IN LISTS expected)
  if(file MATCHES "\\.h$")
    continue()
  endif()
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
