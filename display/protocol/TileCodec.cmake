# The tile codec (TileCodec.h): filter and deflate of one tile's halves, with
# libdeflate (Debian's libdeflate-dev, found through pkg-config: it ships no
# CMake files), which measured faster than zlib in bench/display/TileCodecBench.cpp;
# the link's workers encode, tests and benchmarks decode.
find_package(PkgConfig REQUIRED)
pkg_check_modules(WZ_LIBDEFLATE REQUIRED IMPORTED_TARGET GLOBAL libdeflate)
add_library(wzdisplay_tilecodec STATIC ${CMAKE_CURRENT_LIST_DIR}/TileCodec.cpp)
target_include_directories(wzdisplay_tilecodec PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(wzdisplay_tilecodec PRIVATE PkgConfig::WZ_LIBDEFLATE)
