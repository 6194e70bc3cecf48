# What `cmake --install` puts under the prefix, all of it relocatable:
#   bin/                      wzrender, wzdisplay
#   lib/                      libWZCore*.so, libwzhost.so, versioned (libWZCore.so.0 ...)
#   lib/wzDisplay/plugins/    wzDisplay.so, the plug-in, where wzrender looks for it
#   lib/cmake/wzDisplay/      the CMake package: find_package(wzDisplay CONFIG)
#   lib/pkgconfig/            wzDisplay.pc
#   include/wzDisplay/        Renderer.h, ImagingLibrary.h
#   include/WZCore/, include/WZCoreImage/, include/wzhost/
#                             the libraries' public headers, as the build has them
#   share/doc/wzDisplay/      README.md and docs/
# Run paths are relative to each file ($ORIGIN), the package's paths to the
# package's own folder, so the tree works wherever it is put. Tests,
# benchmarks, fuzzers and their helpers are not installed.
foreach(dir CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR WZ_INSTALL_PLUGINDIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} (${${dir}}) must be relative to the prefix: the install uses relative run paths")
  endif()
endforeach()

# A run path or plug-in folder as seen from one install folder to another.
function(wz_relative out from to)
  file(RELATIVE_PATH relative "/${from}" "/${to}")
  string(REGEX REPLACE "/$" "" relative "${relative}")
  if(relative STREQUAL "")
    set(relative ".")
  endif()
  set(${out} "${relative}" PARENT_SCOPE)
endfunction()

wz_relative(binToLib ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR})
wz_relative(pluginToLib ${WZ_INSTALL_PLUGINDIR} ${CMAKE_INSTALL_LIBDIR})
wz_relative(binToPlugin ${CMAKE_INSTALL_BINDIR} ${WZ_INSTALL_PLUGINDIR})
file(RELATIVE_PATH binToBuildLib ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})

# wzrender finds the plug-in beside itself: in an install, then in the build tree.
target_compile_definitions(wzrender PRIVATE
  WZ_INSTALLED_PLUGIN_DIR="${binToPlugin}"
  WZ_BUILD_TREE_PLUGIN_DIR="${binToBuildLib}")

set(wzCommands wzrender wzdisplay_server)
set(wzLibraries WZCore WZCoreImage WZCoreArnold wzhost)
set_target_properties(${wzCommands} PROPERTIES INSTALL_RPATH "$ORIGIN/${binToLib}")
set_target_properties(${wzLibraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
# Versioned: libWZCore.so.MAJOR is the SONAME, so that a program built against
# one major version never loads another. The plug-in is loaded by path and is
# not versioned.
set_target_properties(${wzLibraries} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
set_target_properties(wzDisplay PROPERTIES INSTALL_RPATH "$ORIGIN/${pluginToLib}")

install(TARGETS ${wzCommands} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS wzInterfaces ${wzLibraries} EXPORT wzDisplayTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS wzDisplay LIBRARY DESTINATION ${WZ_INSTALL_PLUGINDIR})
# The headers in the layout of the targets' include folders: the interfaces
# (which the libraries' headers include as "ImagingLibrary.h") in wzDisplay/,
# each library's folder beside them.
install(FILES interfaces/Renderer.h interfaces/ImagingLibrary.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wzDisplay)
install(DIRECTORY imaging/core/include/ imaging/include/ host/api/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

# The CMake package: wzDisplay::WZCore, ::WZCoreImage, ::WZCoreArnold, ::wzhost
# and ::wzInterfaces, and wzDisplay_PLUGIN, the installed plug-in.
include(CMakePackageConfigHelpers)
set(WZ_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/wzDisplay)
set(WZ_INSTALL_PLUGIN ${WZ_INSTALL_PLUGINDIR}/wzDisplay.so)
install(EXPORT wzDisplayTargets NAMESPACE wzDisplay:: DESTINATION ${WZ_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/wzDisplayConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/wzDisplayConfig.cmake
  INSTALL_DESTINATION ${WZ_INSTALL_CMAKEDIR}
  PATH_VARS WZ_INSTALL_PLUGINDIR WZ_INSTALL_PLUGIN)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/wzDisplayConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wzDisplayConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/wzDisplayConfigVersion.cmake
        DESTINATION ${WZ_INSTALL_CMAKEDIR})

# The pkg-config file, its prefix found from its own folder.
wz_relative(pcToPrefix ${CMAKE_INSTALL_LIBDIR}/pkgconfig "")
configure_file(cmake/wzDisplay.pc.in ${CMAKE_CURRENT_BINARY_DIR}/wzDisplay.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wzDisplay.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
