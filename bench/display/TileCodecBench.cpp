// The tile codec (display/protocol/TileCodec.h) on one 256 x 256 tile of four
// channels of halves, of three kinds: the procedural scene's beauty (RGBA),
// the same with 5 % noise, and depth with albedo (Z, albedo RGB). Beside it,
// in the same run: a memcpy of the tile, plain zlib level 1 on the halves as
// they are (no filter), and the same filter before zlib level 1 and zstd
// level 1 instead of libdeflate, the compressors it was chosen from. Each
// reports "ratio" (the halves' bytes over the encoded bytes). Run by hand:
//   build/bin/tilecodec_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// With --write-tiles DIR it writes the three tiles, encoded, for the page's
// decoder to be timed on (bench/display/tilecodec-decode.mjs DIR), and stops.
#include <benchmark/benchmark.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Scene.h"
#include "TileCodec.h"
#include "Tiles.h"

namespace {

constexpr int tileSize = 256, channelCount = 4;
// 256 * 256 * 4 = 262144 halves, hence 524288 bytes a tile: the size each ratio is measured
// against.
constexpr std::size_t halfCount = static_cast<std::size_t>(tileSize) * tileSize * channelCount;
constexpr std::size_t tileBytes = 2 * halfCount;

// The values are the benchmarks' arguments and also index the arrays in tile() and kindName(), so
// the order has to be the same in all three places.
enum Kind { beauty = 0, noisyBeauty = 1, depthAlbedo = 2 };

// The tile of a 3840 x 2160 render of the scene whose corner is at (x0, y0),
// channel by channel, row by row, as a tile frame carries it.
std::vector<std::uint16_t> sceneTile(Kind kind) {
  wzrender::ImageSettings settings;
  settings.xres = 3840;
  settings.yres = 2160;
  // Spheres, ground and sky in one tile.
  const int x0 = 1664, y0 = 896;
  // Seeded afresh in each call, so the noisy tile is the same from run to run and the ratios can
  // be compared.
  std::mt19937 random(5);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> planes(halfCount);
  for (int y = 0; y < tileSize; ++y) {
    for (int x = 0; x < tileSize; ++x) {
      const auto p = wzrender::shadePixel(settings, x0 + x, y0 + y);
      // Both sets of four channels are laid out for each pixel; the comparison below, 0 or 1,
      // picks the row.
      const float values[2][channelCount] = {{p.rgba.r, p.rgba.g, p.rgba.b, p.rgba.a},
                                             {p.z, p.albedo.x, p.albedo.y, p.albedo.z}};
      for (int c = 0; c < channelCount; ++c) {
        float v = values[kind == depthAlbedo][c];
        // The noise scales each colour by its own factor, with a deviation of 0.05, and leaves
        // alpha as it is. Numbers are drawn only for the noisy kind.
        if (kind == noisyBeauty && c < 3) v *= 1.0f + noise(random);
        // Planar order, though the pixels are shaded one by one: channel 1, row 2, column 3 goes
        // to (256 + 2) * 256 + 3 = 66051.
        planes[(static_cast<std::size_t>(c) * tileSize + y) * tileSize + x] = v;
      }
    }
  }
  std::vector<std::uint16_t> halves(halfCount);
  for (std::size_t i = 0; i < halfCount; ++i) halves[i] = wzdisplay::toHalf(planes[i]);
  return halves;
}

// The first call makes all three tiles, whichever is asked for. The benchmarks therefore call this
// before their loops, where the shading is not timed.
const std::vector<std::uint16_t>& tile(Kind kind) {
  static const std::vector<std::uint16_t> tiles[3] = {sceneTile(beauty), sceneTile(noisyBeauty),
                                                      sceneTile(depthAlbedo)};
  return tiles[kind];
}

const char* kindName(Kind kind) {
  static const char* names[] = {"beauty", "noisy beauty", "depth+albedo"};
  return names[kind];
}

// Called after the loop, when the iteration count is final. The throughput counts the raw halves,
// not the encoded bytes, for encoders and decoders alike, so their speeds compare directly; a tile
// encoded to 262144 bytes reports a ratio of 2.
void report(benchmark::State& state, std::size_t encodedBytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tileBytes));
  state.counters["ratio"] = static_cast<double>(tileBytes) / static_cast<double>(encodedBytes);
  state.SetLabel(kindName(static_cast<Kind>(state.range(0))));
}

// --- the floor: the tile copied -------------------------------------------

void BM_Memcpy(benchmark::State& state) {
  const auto& halves = tile(static_cast<Kind>(state.range(0)));
  std::vector<unsigned char> out(tileBytes);
  for (auto _ : state) {
    std::memcpy(out.data(), halves.data(), tileBytes);
    // Together with the clobber below, this makes the compiler treat the copied bytes as read;
    // without them it could drop the copy.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state, tileBytes);
}

// --- encoding --------------------------------------------------------------

// zlib level 1 on the halves as they are, its stream kept from tile to tile.
struct PlainZlib {
  // Zeroed, so that zlib finds null allocator pointers and uses its own allocation functions.
  z_stream stream{};
  PlainZlib() {
    if (deflateInit2(&stream, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("zlib");
  }
  ~PlainZlib() { deflateEnd(&stream); }
  std::size_t compress(const void* in, std::size_t size, unsigned char* out, std::size_t room) {
    // Starts a new stream while keeping the memory and settings of deflateInit2, and sets
    // total_out back to 0, so that the size returned is this tile's alone.
    deflateReset(&stream);
    // zlib declares its input pointer without const by default, but deflate does not write through
    // it.
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(room);
    // The whole tile goes through in one call, so `room` has to hold all the output; compressBound
    // of the input size is enough. With less, deflate stops before the end of the stream and this
    // throws.
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib: no room");
    return stream.total_out;
  }
};

void BM_PlainZlibEncode(benchmark::State& state) {
  const auto& halves = tile(static_cast<Kind>(state.range(0)));
  PlainZlib zlib;
  std::vector<unsigned char> out(compressBound(tileBytes));
  std::size_t size = 0;
  for (auto _ : state) {
    size = zlib.compress(halves.data(), tileBytes, out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  report(state, size);
}

void BM_TileCodecEncode(benchmark::State& state) {
  const auto& halves = tile(static_cast<Kind>(state.range(0)));
  // One encoder serves all iterations, as the other compressors keep their state. It leaves `out`
  // at the encoded size, which is what report needs, so no worst-case buffer is set up here.
  wzdisplay::TileEncoder encoder;
  std::vector<unsigned char> out;
  for (auto _ : state) {
    encoder.encode(halves.data(), halfCount, out);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, out.size());
}

// The filter's share of the filtered encoders' time. It turns the tile into as many bytes as it
// had, so the ratio reported is 1.
void BM_FilterOnly(benchmark::State& state) {
  const auto& halves = tile(static_cast<Kind>(state.range(0)));
  std::vector<unsigned char> filtered(tileBytes);
  for (auto _ : state) {
    wzdisplay::filterHalves(halves.data(), halfCount, filtered.data());
    benchmark::DoNotOptimize(filtered.data());
    benchmark::ClobberMemory();
  }
  report(state, tileBytes);
}

void BM_FilterZlibEncode(benchmark::State& state) {
  const auto& halves = tile(static_cast<Kind>(state.range(0)));
  PlainZlib zlib;
  std::vector<unsigned char> filtered(tileBytes);
  std::vector<unsigned char> out(compressBound(tileBytes));
  std::size_t size = 0;
  for (auto _ : state) {
    // Filtering is inside the loop, so the time is that of the whole encoding and can be set
    // beside BM_TileCodecEncode.
    wzdisplay::filterHalves(halves.data(), halfCount, filtered.data());
    size = zlib.compress(filtered.data(), tileBytes, out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  report(state, size);
}

void BM_FilterZstdEncode(benchmark::State& state) {
  const auto& halves = tile(static_cast<Kind>(state.range(0)));
  // Kept for all iterations, so that creating a context is not part of a tile's time;
  // ZSTD_compressCCtx starts a new frame in each call.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  std::vector<unsigned char> filtered(tileBytes);
  std::vector<unsigned char> out(ZSTD_compressBound(tileBytes));
  std::size_t size = 0;
  for (auto _ : state) {
    wzdisplay::filterHalves(halves.data(), halfCount, filtered.data());
    size = ZSTD_compressCCtx(context, out.data(), out.size(), filtered.data(), tileBytes, 1);
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeCCtx(context);
  report(state, size);
}

// --- decoding --------------------------------------------------------------

void BM_PlainZlibDecode(benchmark::State& state) {
  const auto& halves = tile(static_cast<Kind>(state.range(0)));
  PlainZlib zlib;
  std::vector<unsigned char> encoded(compressBound(tileBytes));
  // The arguments are evaluated first, so compress sees the full worst-case room; only then is the
  // vector cut to the bytes written, which it keeps.
  encoded.resize(zlib.compress(halves.data(), tileBytes, encoded.data(), encoded.size()));
  std::vector<std::uint16_t> out(halfCount);
  for (auto _ : state) {
    // Both input and output: the room available before the call, the bytes decoded after it. It is
    // therefore set again for each iteration.
    uLongf size = tileBytes;
    // uncompress sets up and frees its inflate state in every call, and that is part of the time
    // measured here.
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, encoded.data(), encoded.size()) != Z_OK)
      throw std::runtime_error("zlib: corrupt");
    benchmark::DoNotOptimize(out.data());
  }
  report(state, encoded.size());
}

void BM_TileCodecDecode(benchmark::State& state) {
  const auto& halves = tile(static_cast<Kind>(state.range(0)));
  std::vector<unsigned char> encoded;
  // The encoding returned has to be handed to decodeTile with the bytes, just as writeTiles
  // records it in the index.
  const auto encoding = wzdisplay::TileEncoder().encode(halves.data(), halfCount, encoded);
  std::vector<std::uint16_t> out(halfCount);
  for (auto _ : state) {
    if (!wzdisplay::decodeTile(encoding, encoded.data(), encoded.size(), out.data(), halfCount))
      throw std::runtime_error("tile codec: not decoded");
    benchmark::DoNotOptimize(out.data());
  }
  // Compared once after the loop, off the clock. The halves are compared as integers, so NaNs with
  // equal bits count as equal.
  if (out != halves) state.SkipWithError("tile codec: halves differ");
  report(state, encoded.size());
}

void BM_UnfilterOnly(benchmark::State& state) {
  const auto& halves = tile(static_cast<Kind>(state.range(0)));
  std::vector<unsigned char> filtered(tileBytes);
  wzdisplay::filterHalves(halves.data(), halfCount, filtered.data());
  std::vector<std::uint16_t> out(halfCount);
  for (auto _ : state) {
    wzdisplay::unfilterHalves(filtered.data(), halfCount, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state, tileBytes);
}

void BM_FilterZlibDecode(benchmark::State& state) {
  const auto& halves = tile(static_cast<Kind>(state.range(0)));
  std::vector<unsigned char> filtered(tileBytes);
  wzdisplay::filterHalves(halves.data(), halfCount, filtered.data());
  PlainZlib zlib;
  std::vector<unsigned char> encoded(compressBound(tileBytes));
  encoded.resize(zlib.compress(filtered.data(), tileBytes, encoded.data(), encoded.size()));
  std::vector<std::uint16_t> out(halfCount);
  for (auto _ : state) {
    uLongf size = tileBytes;
    // Decodes over the buffer that was compressed: its old content is no longer needed, and
    // unfilterHalves reads the new.
    if (uncompress(filtered.data(), &size, encoded.data(), encoded.size()) != Z_OK)
      throw std::runtime_error("zlib: corrupt");
    wzdisplay::unfilterHalves(filtered.data(), halfCount, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  if (out != halves) state.SkipWithError("zlib: halves differ");
  report(state, encoded.size());
}

void BM_FilterZstdDecode(benchmark::State& state) {
  const auto& halves = tile(static_cast<Kind>(state.range(0)));
  std::vector<unsigned char> filtered(tileBytes);
  wzdisplay::filterHalves(halves.data(), halfCount, filtered.data());
  std::vector<unsigned char> encoded(ZSTD_compressBound(tileBytes));
  encoded.resize(ZSTD_compress(encoded.data(), encoded.size(), filtered.data(), tileBytes, 1));
  ZSTD_DCtx* context = ZSTD_createDCtx();
  std::vector<std::uint16_t> out(halfCount);
  for (auto _ : state) {
    // An error code from zstd is a size_t far above any real size, so this one comparison catches
    // both errors and a wrong length.
    if (ZSTD_decompressDCtx(context, filtered.data(), tileBytes, encoded.data(), encoded.size()) != tileBytes)
      throw std::runtime_error("zstd: corrupt");
    wzdisplay::unfilterHalves(filtered.data(), halfCount, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeDCtx(context);
  if (out != halves) state.SkipWithError("zstd: halves differ");
  report(state, encoded.size());
}

// Continues the expression that BENCHMARK(...) leaves open, which is why it begins with an arrow.
// Each Arg reaches the benchmark as state.range(0), where it is cast back to Kind.
#define TILE_KINDS ->Arg(beauty)->Arg(noisyBeauty)->Arg(depthAlbedo)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Memcpy) TILE_KINDS;
BENCHMARK(BM_PlainZlibEncode) TILE_KINDS;
BENCHMARK(BM_TileCodecEncode) TILE_KINDS;
BENCHMARK(BM_FilterOnly) TILE_KINDS;
BENCHMARK(BM_FilterZlibEncode) TILE_KINDS;
BENCHMARK(BM_FilterZstdEncode) TILE_KINDS;
BENCHMARK(BM_PlainZlibDecode) TILE_KINDS;
BENCHMARK(BM_TileCodecDecode) TILE_KINDS;
BENCHMARK(BM_UnfilterOnly) TILE_KINDS;
BENCHMARK(BM_FilterZlibDecode) TILE_KINDS;
BENCHMARK(BM_FilterZstdDecode) TILE_KINDS;

// As tests/display/TileSamplesMain.cpp writes its samples: DIR/index.txt has
// a line "file count encoding" a tile, DIR/file.halves and DIR/file.tile its
// halves and its encoded bytes.
bool writeTiles(const std::string& folder) {
  std::ofstream index(folder + "/index.txt");
  wzdisplay::TileEncoder encoder;
  std::vector<unsigned char> bytes;
  for (const Kind kind : {beauty, noisyBeauty, depthAlbedo}) {
    const auto& halves = tile(kind);
    const auto encoding = encoder.encode(halves.data(), halfCount, bytes);
    std::string file = kindName(kind);
    // The fields of an index line are separated by spaces, so "noisy beauty" has to become
    // "noisy-beauty"; "depth+albedo" becomes "depth-albedo".
    for (char& c : file)
      if (c == ' ' || c == '+') c = '-';
    // The halves go out as they lie in memory, in this machine's byte order. The stream is a
    // temporary, so the file is closed by the end of the statement.
    std::ofstream(folder + "/" + file + ".halves", std::ios::binary)
        .write(reinterpret_cast<const char*>(halves.data()), static_cast<std::streamsize>(tileBytes));
    std::ofstream(folder + "/" + file + ".tile", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The count is of halves, 262144, not of bytes; the encoding is written as a number.
    index << file << ' ' << halfCount << ' ' << static_cast<int>(encoding) << '\n';
  }
  // Closing flushes what is buffered, so a late write error, like a folder that could not be
  // opened, shows in the state returned.
  index.close();
  return static_cast<bool>(index);
}

}  // namespace

int main(int argc, char** argv) {
  // Looked for before the library sees the arguments, as it would reject this flag. With no folder
  // after it the flag is not matched here: with argc 2, i = 1 fails the test, and the check for
  // unrecognized arguments below ends the program with 1.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--write-tiles") {
      if (writeTiles(argv[i + 1])) return 0;
      std::cerr << "tilecodec_bench: cannot write the tiles into " << argv[i + 1] << "\n";
      return 1;
    }
  }
  // Takes the flags it knows out of argv, so whatever is left for the next check is a mistake.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
