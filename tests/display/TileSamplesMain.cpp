// Writes the samples of TileSamples.h, encoded, for the page's decoder to
// read back: DIR/index.txt has a line "file count encoding" a sample, and
// DIR/file.halves and DIR/file.tile its halves and its encoded bytes.
#include <fstream>
#include <iostream>

#include "TileCodec.h"
#include "TileSamples.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tile_codec_samples DIR\n";
    return 2;
  }
  const std::string folder = argv[1];
  std::ofstream index(folder + "/index.txt");
  wzdisplay::TileEncoder encoder;
  std::vector<unsigned char> bytes;
  for (const auto& sample : wzdisplaytest::tileSamples()) {
    std::string file = sample.name;
    for (char& c : file)
      if (c == ' ') c = '-';
    const auto encoding = encoder.encode(sample.halves.data(), sample.halves.size(), bytes);
    std::ofstream(folder + "/" + file + ".halves", std::ios::binary)
        .write(reinterpret_cast<const char*>(sample.halves.data()),
               static_cast<std::streamsize>(2 * sample.halves.size()));
    std::ofstream(folder + "/" + file + ".tile", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    index << file << ' ' << sample.halves.size() << ' ' << static_cast<int>(encoding) << '\n';
  }
  index.close();
  if (!index) {
    std::cerr << "tile_codec_samples: cannot write " << folder << "/index.txt\n";
    return 1;
  }
  return 0;
}
