# What `cmake --install` puts under the prefix, all of it relocatable:
#   bin/                      wzrender, wzdisplay
#   lib/                      libWZCore*.so, libwzhost.so
#   lib/wzDisplay/plugins/    wzDisplay.so, the plug-in, where wzrender looks for it
#   include/wzDisplay/        Renderer.h, ImagingLibrary.h
#   share/doc/wzDisplay/      README.md and docs/
# Run paths are relative to each file ($ORIGIN), so the tree works wherever it
# is put. Tests, benchmarks, fuzzers and their helpers are not installed.
foreach(dir CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR WZ_INSTALL_PLUGINDIR)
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
set_target_properties(wzDisplay PROPERTIES INSTALL_RPATH "$ORIGIN/${pluginToLib}")

install(TARGETS ${wzCommands} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${wzLibraries} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS wzDisplay LIBRARY DESTINATION ${WZ_INSTALL_PLUGINDIR})
install(FILES interfaces/Renderer.h interfaces/ImagingLibrary.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wzDisplay)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
