# The tile codec (TileCodec.h): filter and deflate of one tile's halves, with
# libdeflate (Debian's libdeflate-dev, found through pkg-config: it ships no
# CMake files), which measured faster than zlib in
# bench/display/TileCodecBench.cpp; the link's workers encode, tests and
# benchmarks decode. Included after the protocol's library is defined, it
# becomes part of that library, and wzdisplay_tilecodec names it; alone, it is
# a library of its own.
find_package(PkgConfig REQUIRED)
pkg_check_modules(WZ_LIBDEFLATE REQUIRED IMPORTED_TARGET GLOBAL libdeflate)
if(TARGET wzdisplay_protocol)
  target_sources(wzdisplay_protocol PRIVATE ${CMAKE_CURRENT_LIST_DIR}/TileCodec.cpp)
  target_link_libraries(wzdisplay_protocol PRIVATE PkgConfig::WZ_LIBDEFLATE)
  add_library(wzdisplay_tilecodec ALIAS wzdisplay_protocol)
else()
  add_library(wzdisplay_tilecodec STATIC ${CMAKE_CURRENT_LIST_DIR}/TileCodec.cpp)
  target_include_directories(wzdisplay_tilecodec PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(wzdisplay_tilecodec PRIVATE PkgConfig::WZ_LIBDEFLATE)
endif()
