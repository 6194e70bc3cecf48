# Writes a C++ source that holds the viewer's files as byte arrays, so the server
# serves them from memory and no request path ever reaches the file system.
# Run as: cmake -DSOURCE_DIR=... -DOUTPUT=... -DASSETS=a;b;c [-DGENERATED_DIR=...
# -DGENERATED_ASSETS=d;e] -P EmbedAssets.cmake; generated assets are read from GENERATED_DIR.
cmake_minimum_required(VERSION 3.20)

if(NOT SOURCE_DIR OR NOT OUTPUT OR NOT ASSETS)
  message(FATAL_ERROR "EmbedAssets.cmake needs SOURCE_DIR, OUTPUT and ASSETS")
endif()

function(contentTypeOf name outVar)
  get_filename_component(ext "${name}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".ico")
    set(type "image/x-icon")
  else()
    message(FATAL_ERROR "EmbedAssets.cmake: no content type known for ${name}")
  endif()
  set(${outVar} "${type}" PARENT_SCOPE)
endfunction()

set(sixteenBytes "")
foreach(i RANGE 15)
  string(APPEND sixteenBytes "0x[0-9a-f][0-9a-f],")
endforeach()

set(arrays "")
set(table "")
set(index 0)
set(folderOf "")
foreach(name IN LISTS ASSETS)
  list(APPEND folderOf "${SOURCE_DIR}")
endforeach()
foreach(name IN LISTS GENERATED_ASSETS)
  list(APPEND folderOf "${GENERATED_DIR}")
endforeach()
foreach(name IN LISTS ASSETS GENERATED_ASSETS)
  list(GET folderOf ${index} folder)
  file(READ "${folder}/${name}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes a line keeps the generated file readable (CMake's regex has no {n}).
  string(REGEX REPLACE "(${sixteenBytes})" "\\1\n    " bytes "${bytes}")
  contentTypeOf("${name}" type)
  # A trailing zero keeps even an empty file a valid array; it is not counted in size.
  string(APPEND arrays "const unsigned char asset${index}[] = {\n    ${bytes}0x00};\n\n")
  string(APPEND table "    {\"${name}\", \"${type}\", asset${index}, ${size}u},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from display/viewer by EmbedAssets.cmake; edit the viewer's files instead.
#include \"ViewerAssets.h\"

namespace wzdisplay {
namespace {

${arrays}const ViewerAsset assets[] = {
${table}};

}  // namespace

const ViewerAsset* findViewerAsset(std::string_view name) {
  for (const ViewerAsset& asset : assets) {
    if (name == asset.name) return &asset;
  }
  return nullptr;
}

}  // namespace wzdisplay
")

# Only touch the output when it changes, so an unrelated reconfigure rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
