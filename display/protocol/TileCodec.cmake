# The tile codec (TileCodec.h): filter and deflate of one tile's halves, with
# zlib; the link's workers encode, tests and benchmarks decode.
find_package(ZLIB REQUIRED)
add_library(wzdisplay_tilecodec STATIC ${CMAKE_CURRENT_LIST_DIR}/TileCodec.cpp)
target_include_directories(wzdisplay_tilecodec PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(wzdisplay_tilecodec PRIVATE ZLIB::ZLIB)
