# Writes the version source: run at every build, it rewrites the file only
# when its text changes, so that nothing is rebuilt for an unchanged checkout.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... [-DGIT=git] -P WriteVersion.cmake
set(description "")
# Only the project's own checkout: sources unpacked inside another repository
# must not take its history.
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --always --dirty
                  OUTPUT_VARIABLE description ERROR_QUIET RESULT_VARIABLE result
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    set(description "")
  endif()
endif()
if(description STREQUAL "")
  set(text "${VERSION}")
else()
  set(text "${VERSION} (git ${description})")
endif()
set(source "// Written by WriteVersion.cmake at build time.
#include \"WZVersion/Version.h\"

namespace WZVersion {

const char* projectVersion() { return \"${VERSION}\"; }
const char* gitDescription() { return \"${description}\"; }
const char* versionText() { return \"${text}\"; }

}  // namespace WZVersion
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL source)
  file(WRITE "${OUTPUT}" "${source}")
endif()
