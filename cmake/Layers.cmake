# The dependency arrows of the README's architecture table, checked when the
# build is configured, so that a change that breaks one fails at once:
#
#   - order: a target links only targets of its own component (top folder) or
#     of one above it in WZ_LAYERS;
#   - own headers: a library's public include folder lies in its own folder,
#     is no other target's, holds no other target's folder, and, when it is an
#     `include/` folder, holds only a folder named after the library
#     (include/WZCoreImage/...), so that an include path says what to link;
#   - no paths into others: every include folder a target adds itself is in
#     its own folder (or build folder), or is the public one of a target it
#     links; anything else (another component's folder by path) is refused;
#   - no way around: no source outside tests/ includes a file by a path that
#     climbs out of its folder ("../x.h");
#   - the parts of display/: each folder of display/ is a part, in the order
#     of WZ_DISPLAY_PARTS; a target of a part links only targets of its own
#     part or of one above it, and a part's library exports its own folder as
#     its include folder, so that its headers are included by name. A part
#     named in the list whose folder does not exist yet is no error.
#
# With these, a file can reach only the headers of what its target links, and
# the compiler refuses the rest; tests/layers shows it doing so.

# From the top down: each may link those above it.
set(WZ_LAYERS interfaces imaging plugin host display tests bench fuzz)
# The parts of display/ (README.md, "Inside display/"), from the top down: each
# may link those above it.
set(WZ_DISPLAY_PARTS viewer colour engine files protocol admission intake link http server)
# Folders whose sources are scanned for includes that climb out of their
# folder.
set(WZ_LAYERS_SCANNED interfaces imaging host plugin display tests bench fuzz)

function(wz_layers_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    wz_layers_targets(subTargets ${sub})
    list(APPEND targets ${subTargets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The top folder of a path in the source tree ("imaging" for imaging/core).
function(wz_layers_component out path)
  file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${path})
  string(REGEX REPLACE "/.*" "" component "${relative}")
  set(${out} "${component}" PARENT_SCOPE)
endfunction()

# The part of display/ a path lies in ("engine" for display/engine/...), or ""
# outside display/.
function(wz_layers_part out path)
  file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR}/display ${path})
  if(relative STREQUAL "" OR relative MATCHES "^\\.\\.")
    set(${out} "" PARENT_SCOPE)
  else()
    string(REGEX REPLACE "/.*" "" part "${relative}")
    set(${out} "${part}" PARENT_SCOPE)
  endif()
endfunction()

function(wz_layers_inside out path folder)
  string(FIND "${path}/" "${folder}/" at)
  if(at EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The project's targets named in a link list: imported ones (Boost, OpenEXR,
# ...) and link-only entries are not the project's arrows.
function(wz_layers_link_targets out)
  set(result)
  foreach(item ${ARGN})
    if(item MATCHES "^\\$<LINK_ONLY:" OR item MATCHES "^::@")
      continue()
    endif()
    if(TARGET ${item})
      get_target_property(imported ${item} IMPORTED)
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        set(item ${aliased})
      endif()
      if(NOT imported)
        list(APPEND result ${item})
      endif()
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The folders a target names in one include property: plain paths made
# absolute and normal, and the targets named by $<TARGET_PROPERTY:t,...>.
function(wz_layers_include_dirs outDirs outTargets target property)
  get_target_property(entries ${target} ${property})
  set(dirs)
  set(named)
  if(entries)
    foreach(entry ${entries})
      if(entry MATCHES "^\\$<TARGET_PROPERTY:([^,>]+),")
        list(APPEND named ${CMAKE_MATCH_1})
        continue()
      endif()
      # The folder of the build is the one checked; the installed one is the
      # same headers under the prefix.
      if(entry MATCHES "^\\$<INSTALL_INTERFACE:")
        continue()
      endif()
      if(entry MATCHES "^\\$<BUILD_INTERFACE:(.*)>$")
        set(entry "${CMAKE_MATCH_1}")
      endif()
      # A generated part ($<CONFIG>, ...) is checked by what comes before it.
      string(REGEX REPLACE "/?\\$<.*" "" entry "${entry}")
      cmake_path(SET entry NORMALIZE "${entry}")
      string(REGEX REPLACE "/$" "" entry "${entry}")
      list(APPEND dirs ${entry})
    endforeach()
  endif()
  set(${outDirs} ${dirs} PARENT_SCOPE)
  set(${outTargets} ${named} PARENT_SCOPE)
endfunction()

function(wz_check_layers)
  wz_layers_targets(all ${CMAKE_SOURCE_DIR})
  set(targets)
  foreach(target ${all})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "UTILITY")
      list(APPEND targets ${target})
    endif()
  endforeach()

  # What each target is: its folder, component, public include folders, and
  # the targets it links directly and publicly.
  foreach(target ${targets})
    get_target_property(folder ${target} SOURCE_DIR)
    set(folder_${target} ${folder})
    wz_layers_component(component_${target} ${folder})
    wz_layers_part(part_${target} ${folder})
    wz_layers_include_dirs(public_${target} ignored ${target} INTERFACE_INCLUDE_DIRECTORIES)
    get_target_property(type ${target} TYPE)
    set(direct)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} LINK_LIBRARIES)
      if(links)
        wz_layers_link_targets(direct ${links})
      endif()
    endif()
    get_target_property(interfaceLinks ${target} INTERFACE_LINK_LIBRARIES)
    set(forward)
    if(interfaceLinks)
      wz_layers_link_targets(forward ${interfaceLinks})
    endif()
    wz_layers_include_dirs(ownDirs namedTargets ${target} INCLUDE_DIRECTORIES)
    set(own_${target} ${ownDirs})
    list(APPEND direct ${forward} ${namedTargets})
    list(REMOVE_DUPLICATES direct)
    set(direct_${target} ${direct})
    set(forward_${target} ${forward})
  endforeach()

  set(errors)
  foreach(target ${targets})
    # Whose headers the target sees: what it links, and what they link publicly.
    set(closure)
    set(queue ${direct_${target}})
    while(queue)
      list(POP_FRONT queue next)
      if(next IN_LIST closure OR NOT DEFINED folder_${next})
        continue()
      endif()
      list(APPEND closure ${next})
      list(APPEND queue ${forward_${next}})
    endwhile()

    # Order.
    list(FIND WZ_LAYERS ${component_${target}} rank)
    foreach(dependency ${direct_${target}})
      if(NOT DEFINED folder_${dependency})
        continue()
      endif()
      list(FIND WZ_LAYERS ${component_${dependency}} dependencyRank)
      if(rank LESS 0 OR dependencyRank LESS 0)
        list(APPEND errors "${target} (${component_${target}}/) links ${dependency} (${component_${dependency}}/): a folder that is not in WZ_LAYERS")
      elseif(dependencyRank GREATER rank)
        list(APPEND errors "${target} (${component_${target}}/) links ${dependency} (${component_${dependency}}/), which comes after it in WZ_LAYERS: the arrow points up")
      endif()
    endforeach()

    # The parts of display/: the same order, inside it.
    if(NOT part_${target} STREQUAL "")
      list(FIND WZ_DISPLAY_PARTS ${part_${target}} partRank)
      if(partRank LESS 0)
        list(APPEND errors "${target} is in display/${part_${target}}/, a folder that is not in WZ_DISPLAY_PARTS")
      endif()
      foreach(dependency ${direct_${target}})
        if(NOT DEFINED folder_${dependency} OR part_${dependency} STREQUAL "")
          continue()
        endif()
        list(FIND WZ_DISPLAY_PARTS ${part_${dependency}} dependencyRank)
        if(partRank GREATER_EQUAL 0 AND dependencyRank GREATER partRank)
          list(APPEND errors "${target} (display/${part_${target}}/) links ${dependency} (display/${part_${dependency}}/), which comes after it in WZ_DISPLAY_PARTS: the arrow points up")
        endif()
      endforeach()
      get_target_property(type ${target} TYPE)
      if(type MATCHES "LIBRARY$" AND public_${target} AND NOT "${CMAKE_SOURCE_DIR}/display/${part_${target}}" IN_LIST public_${target})
        list(APPEND errors "${target} (display/${part_${target}}/) does not export its part's folder display/${part_${target}} as its include folder")
      endif()
    endif()

    # Own headers.
    get_target_property(binary ${target} BINARY_DIR)
    foreach(root ${public_${target}})
      wz_layers_inside(inFolder ${root} ${folder_${target}})
      wz_layers_inside(inBinary ${root} ${binary})
      if(NOT inFolder AND NOT inBinary)
        list(APPEND errors "${target} exports the include folder ${root}, which is not in its own folder ${folder_${target}}")
      endif()
      foreach(other ${targets})
        if(other STREQUAL target)
          continue()
        endif()
        if(root IN_LIST public_${other})
          list(APPEND errors "${target} and ${other} export the same include folder ${root}")
        endif()
        if(NOT folder_${other} STREQUAL folder_${target})
          wz_layers_inside(holds ${folder_${other}} ${root})
          if(holds)
            list(APPEND errors "${target} exports ${root}, which holds the folder of ${other}")
          endif()
        endif()
      endforeach()
      get_filename_component(rootName ${root} NAME)
      if(rootName STREQUAL "include" AND inFolder)
        file(GLOB entries RELATIVE ${root} ${root}/*)
        foreach(entry ${entries})
          if(NOT entry STREQUAL target)
            list(APPEND errors "${root}/${entry} is in the include folder of ${target}, which holds only ${target}/")
          endif()
        endforeach()
      endif()
    endforeach()

    # No paths into others.
    set(visible)
    foreach(dependency ${closure})
      list(APPEND visible ${public_${dependency}})
    endforeach()
    foreach(dir ${own_${target}})
      if(dir IN_LIST visible)
        continue()
      endif()
      wz_layers_inside(inFolder ${dir} ${folder_${target}})
      wz_layers_inside(inBinary ${dir} ${binary})
      if(NOT inFolder AND NOT inBinary)
        list(APPEND errors "${target} adds the include folder ${dir} by path: link the target that exports it")
        continue()
      endif()
      foreach(other ${targets})
        if(other STREQUAL target OR other IN_LIST closure OR folder_${other} STREQUAL folder_${target})
          continue()
        endif()
        set(reaches FALSE)
        foreach(otherRoot ${folder_${other}} ${public_${other}})
          wz_layers_inside(holds ${otherRoot} ${dir})
          if(holds)
            set(reaches TRUE)
          endif()
        endforeach()
        if(reaches)
          list(APPEND errors "${target} adds the include folder ${dir}, which reaches the headers of ${other} without linking it")
        endif()
      endforeach()
    endforeach()
  endforeach()

  # No way around.
  foreach(top ${WZ_LAYERS_SCANNED})
    file(GLOB_RECURSE sources ${CMAKE_SOURCE_DIR}/${top}/*.h ${CMAKE_SOURCE_DIR}/${top}/*.cpp)
    foreach(source ${sources})
      file(STRINGS ${source} climbing REGEX "^[ \t]*#[ \t]*include[ \t]*\"(\\.\\./|/)")
      if(climbing)
        file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
        list(APPEND errors "${relative} includes a file outside its folder by path: ${climbing}")
      endif()
    endforeach()
  endforeach()

  if(errors)
    list(REMOVE_DUPLICATES errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "The build breaks the architecture's dependency arrows (cmake/Layers.cmake):\n  ${text}")
  endif()
endfunction()

wz_check_layers()
