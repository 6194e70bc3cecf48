// exr-zeros PATH CHANNELS SIZE [PREFIX]: a SIZE² zip-compressed EXR of half
// zeros in CHANNELS channels named PREFIX0, PREFIX1, ... (16384² in three
// channels is a 1.6 MB file that decodes to 3 GiB of floats).
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
int main(int argc, char** argv) {
  const std::string path = argv[1];
  const int channels = std::atoi(argv[2]);
  const int size = std::atoi(argv[3]);
  const std::string prefix = argc > 4 ? argv[4] : "Y";
  Imf::Header header(size, size);
  header.compression() = Imf::ZIP_COMPRESSION;
  for (int c = 0; c < channels; ++c) header.channels().insert(prefix + std::to_string(c), Imf::Channel(Imf::HALF));
  std::vector<std::uint16_t> band(size * 16, 0);
  Imf::OutputFile file(path.c_str(), header);
  for (int y = 0; y < size; y += 16) {
    Imf::FrameBuffer fb;
    for (int c = 0; c < channels; ++c)
      fb.insert(prefix + std::to_string(c), Imf::Slice::Make(Imf::HALF, band.data(), Imath::V2i(0, y), std::int64_t{size}, std::int64_t{16}, std::size_t{2}, std::size_t{2} * size));
    file.setFrameBuffer(fb);
    file.writePixels(std::min(16, size - y));
  }
}
