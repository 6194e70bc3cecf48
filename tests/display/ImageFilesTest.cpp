// EXR files named on wzdisplay's command line, uploaded over HTTP, reloaded
// and deleted: what is read (every part and layer, the pixel aspect), what is
// refused and with which message, who may ask, and the limits of an upload.
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfTileDescriptionAttribute.h>
#include <OpenEXR/ImfTiledOutputPart.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <boost/asio/read_until.hpp>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ExrFiles.h"
#include "Server.h"
#include "ServerClients.h"
#include "ServerFixture.h"
#include "ServerProcess.h"
#include "TileFrame.h"
#include "Tiles.h"
#include "ViewerWire.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace P = WZCoreImage::DisplayProtocol;
namespace fs = std::filesystem;
using namespace wzdisplaytest;
using nlohmann::json;
using namespace wzdisplay;

namespace {

struct TemporaryFolder {
  TemporaryFolder() {
    char pattern[] = "/tmp/wzdisplay-image-files-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TemporaryFolder() { fs::remove_all(path); }
  fs::path path;
};

// What every channel holds at image pixel (x, y): its part and channel number
// and the position, exact as a float.
float valueAt(int part, int channel, int x, int y) {
  return static_cast<float>(10000 * part + 1000 * channel + 10 * y + x);
}

struct PartSpec {
  std::string name;
  std::vector<std::string> channels;
  Imath::Box2i window;
  bool tiled = false;
};

// A multi-part file; part 0 sets the pixel aspect ratio.
void writeParts(const fs::path& path, const std::vector<PartSpec>& parts, float pixelAspect,
                const Imath::Box2i& displayWindow = Imath::Box2i({0, 0}, {9, 5})) {
  std::vector<Imf::Header> headers;
  for (const auto& spec : parts) {
    Imf::Header header(displayWindow, spec.window, pixelAspect);
    header.setName(spec.name);
    header.setType(spec.tiled ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE);
    if (spec.tiled) header.setTileDescription(Imf::TileDescription(4, 4));
    for (const auto& c : spec.channels) header.channels().insert(c, Imf::Channel(Imf::FLOAT));
    headers.push_back(header);
  }
  Imf::MultiPartOutputFile file(path.c_str(), headers.data(), static_cast<int>(headers.size()));
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const Imath::Box2i w = parts[p].window;
    const int width = w.max.x - w.min.x + 1;
    const int height = w.max.y - w.min.y + 1;
    std::vector<std::vector<float>> planes(parts[p].channels.size());
    Imf::FrameBuffer frameBuffer;
    for (std::size_t c = 0; c < planes.size(); ++c) {
      for (int y = w.min.y; y <= w.max.y; ++y)
        for (int x = w.min.x; x <= w.max.x; ++x)
          planes[c].push_back(valueAt(static_cast<int>(p), static_cast<int>(c), x, y));
      frameBuffer.insert(parts[p].channels[c], Imf::Slice::Make(Imf::FLOAT, planes[c].data(), w, 4,
                                                                4 * static_cast<std::size_t>(width)));
    }
    if (parts[p].tiled) {
      Imf::TiledOutputPart part(file, static_cast<int>(p));
      part.setFrameBuffer(frameBuffer);
      part.writeTiles(0, part.numXTiles() - 1, 0, part.numYTiles() - 1);
    } else {
      Imf::OutputPart part(file, static_cast<int>(p));
      part.setFrameBuffer(frameBuffer);
      part.writePixels(height);
    }
  }
}

// Two parts, one scan lines and one tiled, lying over each other in part:
// beauty R G B A over 0..7 × 0..4, and the tiled aov Z and N.X over 2..9 ×
// 1..5, so that the image is their union, 10 × 6, with zeros where a part has
// no pixels. Pixels twice as wide as high.
void writeLayers(const fs::path& path) {
  writeParts(path,
             {{"beauty", {"R", "G", "B", "A"}, Imath::Box2i({0, 0}, {7, 4})},
              {"aov", {"N.X", "Z"}, Imath::Box2i({2, 1}, {9, 5}), true}},
             2.0f);
}

// The image's channels as the catalogue names them, with the part and the
// channel of the file each comes from.
const std::vector<std::string> layerChannels = {"beauty.A", "beauty.B", "beauty.G",
                                                "beauty.R", "aov.N.X",  "aov.Z"};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A single-part file of one channel R, every pixel value.
void writeFlat(const fs::path& path, float value) {
  Imf::Header header(4, 3);
  header.channels().insert("R", Imf::Channel(Imf::FLOAT));
  std::vector<float> pixels(12, value);
  Imf::FrameBuffer frameBuffer;
  frameBuffer.insert("R", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(pixels.data()), 4, 16));
  Imf::OutputFile file(path.c_str(), header);
  file.setFrameBuffer(frameBuffer);
  file.writePixels(3);
}

// The image's planes from /pixels: one vector of floats a channel.
std::vector<std::vector<float>> pixelsOf(std::uint16_t port, std::uint32_t id) {
  const HttpResult result = httpRequest(port, "/api/images/" + std::to_string(id) + "/pixels");
  if (result.status != 200) throw std::runtime_error("/pixels: " + std::to_string(result.status));
  std::int32_t width = 0, height = 0;
  std::uint32_t channels = 0;
  std::memcpy(&width, result.body.data() + 12, 4);
  std::memcpy(&height, result.body.data() + 16, 4);
  std::memcpy(&channels, result.body.data() + 20, 4);
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::vector<float>> planes(channels, std::vector<float>(count));
  for (std::size_t c = 0; c < channels; ++c)
    std::memcpy(planes[c].data(), result.body.data() + 24 + 4 * c * count, 4 * count);
  return planes;
}

// Every pixel of the two-part image: each part's values inside its window, zero outside.
void expectLayers(std::uint16_t port, const json& entry) {
  ASSERT_EQ(entry["width"], 10);
  ASSERT_EQ(entry["height"], 6);
  EXPECT_EQ(entry["pixelAspect"], 2.0);
  std::vector<std::string> channels = entry["channels"];
  std::vector<std::string> sorted = channels;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> expected = layerChannels;
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(sorted, expected);
  const auto planes = pixelsOf(port, entry["id"].get<std::uint32_t>());
  // The file's channel order within each part is alphabetical (OpenEXR's).
  const std::map<std::string, std::pair<int, int>> from = {{"beauty.A", {0, 3}}, {"beauty.B", {0, 2}},
                                                           {"beauty.G", {0, 1}}, {"beauty.R", {0, 0}},
                                                           {"aov.N.X", {1, 0}},  {"aov.Z", {1, 1}}};
  const Imath::Box2i windows[] = {Imath::Box2i({0, 0}, {7, 4}), Imath::Box2i({2, 1}, {9, 5})};
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const auto [part, channel] = from.at(channels[c]);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 10; ++x) {
        const bool inside = windows[part].intersects(Imath::V2i(x, y));
        ASSERT_EQ(planes[c][static_cast<std::size_t>(y * 10 + x)],
                  inside ? valueAt(part, channel, x, y) : 0.0f)
            << channels[c] << " at " << x << "," << y;
      }
    }
  }
}

json listing(std::uint16_t port) { return json::parse(httpRequest(port, "/api/images").body)["images"]; }

// Any request, headers and body given as they go on the wire after the
// request line (the server's token added unless they carry credentials); the
// answer read whatever became of the body (a server that refuses it may stop
// reading).
HttpResult rawRequest(std::uint16_t port, const std::string& head, const std::string& body = std::string()) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(20));
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  beast::error_code ec;
  net::write(stream.socket(), net::buffer(withToken(port, head + "\r\n") + body), ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1u << 30);
  try {
    runBounded(io, [&](auto handler) { http::async_read(stream, buffer, parser, handler); });
  } catch (const beast::system_error& error) {
    ec = error.code();
  }
  HttpResult result;
  if (ec && !parser.is_header_done()) return result;  // status 0: no answer
  result.status = parser.get().result_int();
  result.body = parser.get().body();
  return result;
}

std::string hostHeader(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

HttpResult upload(std::uint16_t port, const std::string& name, const std::string& bytes,
                  const std::string& extraHeaders = std::string()) {
  return rawRequest(port,
                    "POST /api/images?name=" + name + " HTTP/1.1\r\n" + hostHeader(port) + extraHeaders +
                        "Content-Length: " + std::to_string(bytes.size()) + "\r\n",
                    bytes);
}

HttpResult request(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::string& extraHeaders = std::string()) {
  return rawRequest(port, method + " " + target + " HTTP/1.1\r\n" + hostHeader(port) + extraHeaders);
}

class ImageFiles : public ServerFixture {
 protected:
  wzdisplay::ServerOptions options() { return loggingOptions(2, std::chrono::milliseconds(5000)); }
  TemporaryFolder folder;
};

// Every part and every layer, named by part, the union of the windows, the
// pixel aspect: read at start from a path given on the command line. It counts
// as drawn, so that a page viewing it gets its pixels at once, not a tile of zeros.
// The image spans the data and the display window; each is given in its pixels, and the
// pixels outside the data window are zeros. A file whose windows agree gives none.
TEST_F(ImageFiles, AnImageSpansTheFilesDataAndDisplayWindowsAndNamesBoth) {
  using Box = Imath::Box2i;
  const struct {
    const char* what;
    Box display, data;
    std::int32_t width, height;
    std::array<std::int32_t, 4> dataWindow, displayWindow;  // in the image's pixels
  } cases[] = {
      {"data inside the frame", Box({0, 0}, {9, 5}), Box({2, 1}, {6, 3}), 10, 6, {2, 1, 5, 3}, {0, 0, 10, 6}},
      {"data off the frame's corner",
       Box({0, 0}, {9, 5}),
       Box({6, -2}, {12, 3}),
       13,
       8,
       {6, 0, 7, 6},
       {0, 2, 10, 6}},
      {"a frame away from the origin",
       Box({100, 50}, {103, 52}),
       Box({101, 51}, {102, 51}),
       4,
       3,
       {1, 1, 2, 1},
       {0, 0, 4, 3}},
  };
  const TemporaryFolder folder;
  ExrReadLimits limits;
  limits.maxPixels = 1u << 20;
  limits.maxChannels = 16;
  limits.maxBytes = 1u << 26;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = folder.path / "windows.exr";
    writeParts(path, {{"", {"R"}, c.data}}, 1.0f, c.display);
    std::string reason;
    const ImagePtr image = readExrBytes(readFile(path), "windows.exr", "", 1, "windows", limits, reason);
    ASSERT_TRUE(image) << reason;
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    const auto rect = [](const Rect& r) { return std::array<std::int32_t, 4>{r.x, r.y, r.width, r.height}; };
    EXPECT_EQ(rect(image->dataWindow), c.dataWindow);
    EXPECT_EQ(rect(image->displayWindow), c.displayWindow);
    const json entry = json::parse(imageJson(image->info()));
    EXPECT_EQ(entry["dataWindow"], json(c.dataWindow));
    EXPECT_EQ(entry["displayWindow"], json(c.displayWindow));
    // The file's pixel (x, y) is the image's (x - corner.x, y - corner.y); zeros elsewhere.
    const int cornerX = std::min(c.display.min.x, c.data.min.x),
              cornerY = std::min(c.display.min.y, c.data.min.y);
    image->read([&](const ImagePixels& pixels) {
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
          const int fx = x + cornerX, fy = y + cornerY;
          const bool inData =
              fx >= c.data.min.x && fx <= c.data.max.x && fy >= c.data.min.y && fy <= c.data.max.y;
          ASSERT_EQ(pixels.planes[0][static_cast<std::size_t>(y) * c.width + x],
                    inData ? valueAt(0, 0, fx, fy) : 0.0f)
              << x << ", " << y;
        }
      }
    });
  }

  // Windows that agree: none in the entry.
  const fs::path same = folder.path / "same.exr";
  writeParts(same, {{"", {"R"}, Box({0, 0}, {9, 5})}}, 1.0f);
  std::string reason;
  const ImagePtr plain = readExrBytes(readFile(same), "same.exr", "", 2, "same", limits, reason);
  ASSERT_TRUE(plain) << reason;
  const json entry = json::parse(imageJson(plain->info()));
  EXPECT_FALSE(entry.contains("dataWindow"));
  EXPECT_FALSE(entry.contains("displayWindow"));

  // A vast frame around a pixel of data is held to the limits as the image it would make.
  const fs::path vast = folder.path / "vast.exr";
  writeParts(vast, {{"", {"R"}, Box({0, 0}, {0, 0})}}, 1.0f, Box({0, 0}, {99999, 99999}));
  EXPECT_FALSE(readExrBytes(readFile(vast), "vast.exr", "", 3, "vast", limits, reason));
  EXPECT_NE(reason.find("display windows that span 100000x100000"), std::string::npos) << reason;
}

TEST_F(ImageFiles, AFileOnTheCommandLineIsReadWholeAtStart) {
  writeLayers(folder.path / "layers.exr");
  auto o = options();
  o.files = {(folder.path / "layers.exr").string()};
  auto& server = start(o);
  const json images = listing(server.httpPort());
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0]["name"], (folder.path / "layers.exr").string());
  EXPECT_EQ(images[0]["source"], "file");
  EXPECT_GE(images[0]["revision"], 1);
  expectLayers(server.httpPort(), images[0]);

  ViewerClient viewer(server.httpPort());
  viewer.sendText(json{
      {"type", "view"},
      {"view", 1},
      {"image", images[0]["id"]},
      {"channels", {"beauty.R", "aov.Z"}},
      {"rect", {0, 0, 10, 6}},
      {"level", 0}}.dump());
  const auto tile = viewer.readUntil([](const ViewerClient::Message& m) { return !m.text; });
  // Both channels of all 10 × 6 pixels.
  const auto frame = wzdisplay::readTileFrame(tile.data);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->halves.size(), 2u * 10u * 6u);
}

// Each file that cannot be read stops the server before it listens, with a
// message naming it and why.
TEST_F(ImageFiles, AFileThatCannotBeReadStopsTheServerNamingItAndWhy) {
  writeLayers(folder.path / "good.exr");
  const std::string good = readFile(folder.path / "good.exr");
  writeFile(folder.path / "text.exr", "plain text, long enough to hold the start of a header");
  writeFile(folder.path / "cut.exr", good.substr(0, good.size() / 2));
  fs::create_directory(folder.path / "folder.exr");
  std::string bomb = good.substr(0, 8) + "huge" + std::string(1, '\0') + "opaque" + std::string(1, '\0');
  bomb += std::string("\xff\xff\xff\x7f", 4) + "tiny";
  writeFile(folder.path / "bomb.exr", bomb);
  const struct {
    const char* file;
    std::string message;
  } cases[] = {
      {"missing.exr",
       "cannot open \"" + (folder.path / "missing.exr").string() + "\": No such file or directory"},
      {"text.exr", "\"" + (folder.path / "text.exr").string() + "\" is not an OpenEXR file"},
      {"cut.exr", "cannot read \"" + (folder.path / "cut.exr").string() + "\""},
      {"folder.exr", "\"" + (folder.path / "folder.exr").string() + "\": it is a folder"},
      {"bomb.exr", "declares 2147483647 bytes, more than the file holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto o = options();
    o.files = {(folder.path / "good.exr").string(), (folder.path / c.file).string()};
    try {
      wzdisplay::Server server(o);
      ADD_FAILURE() << "the server was made";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("good.exr"), std::string::npos) << e.what();
    }
  }
}

// As a command: exit status 1 and the message on standard error, never listening.
TEST_F(ImageFiles, TheCommandExitsBeforeListeningWhenAFileCannotBeRead) {
  writeLayers(folder.path / "good.exr");
  const std::string missing = (folder.path / "missing.exr").string();
  testsupport::ChildProcess child(WZ_WZDISPLAY, {WZ_WZDISPLAY, "--port", "0", "--http-port", "0",
                                                 (folder.path / "good.exr").string(), missing});
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 1);
  const std::string errors = child.errors();
  EXPECT_NE(errors.find("wzdisplay: error: cannot open \"" + missing + "\": No such file or directory"),
            std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("viewer on"), std::string::npos) << errors;

  ServerProcess server({(folder.path / "good.exr").string()});
  ASSERT_NE(server.httpPort, 0) << server.log();
  ASSERT_EQ(server.imageCount(), 1u);
  expectLayers(server.httpPort, server.images()[0]);
}

// An upload is read from memory like a file: every part and layer.
TEST_F(ImageFiles, AnUploadBecomesAnImage) {
  writeLayers(folder.path / "layers.exr");
  auto& server = start(options());
  const HttpResult result =
      upload(server.httpPort(), "dropped%20file.exr", readFile(folder.path / "layers.exr"));
  ASSERT_EQ(result.status, 201u) << result.body;
  const json entry = json::parse(result.body);
  EXPECT_EQ(entry["name"], "dropped file.exr");
  EXPECT_EQ(entry["source"], "upload");
  const json images = listing(server.httpPort());
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0]["id"], entry["id"]);
  expectLayers(server.httpPort(), images[0]);
}

// A file that is not an EXR, or a damaged one, is refused with a message and
// leaves the catalogue as it was.
TEST_F(ImageFiles, AMalformedUploadIsRefusedAndChangesNothing) {
  writeLayers(folder.path / "layers.exr");
  const std::string good = readFile(folder.path / "layers.exr");
  std::string bomb = good.substr(0, 8) + "huge" + std::string(1, '\0') + "opaque" + std::string(1, '\0');
  bomb += std::string("\xff\xff\xff\x7f", 4);
  // A preview of 65535² pixels declared in 8 bytes: it would allocate 16 GiB.
  std::string preview = good.substr(0, 8) + "thumb" + std::string(1, '\0') + "preview" + std::string(1, '\0');
  preview += std::string("\x08\0\0\0\xff\xff\0\0\xff\xff\0\0", 12) + std::string(1, '\0');
  // Attributes whose size disagrees with what OpenEXR reads for their type:
  // a walk by the sizes would then fall out of step with OpenEXR's.
  auto attribute = [](const std::string& name, const std::string& type, std::int32_t size,
                      const std::string& value) {
    std::string out = name + std::string(1, '\0') + type + std::string(1, '\0');
    out.append(reinterpret_cast<const char*>(&size), 4);
    return out + value;
  };
  const std::string channel =
      std::string("R\0", 2) + std::string("\x02\0\0\0\0\0\0\0\x01\0\0\0\x01\0\0\0", 16);
  const std::string longList =
      good.substr(0, 8) + attribute("channels", "chlist", 18, channel + channel + std::string(1, '\0'));
  const std::string longFloat =
      good.substr(0, 8) + attribute("pixelAspectRatio", "float", 1000, std::string(1000, '\0'));
  auto& server = start(options());
  ASSERT_EQ(upload(server.httpPort(), "kept.exr", good).status, 201u);
  const json before = listing(server.httpPort());
  const struct {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "cannot read"},
      {"text", "GIF89a and then some more text that is no image", "is not an OpenEXR file"},
      {"cut in half", good.substr(0, good.size() / 2), "cannot read"},
      {"cut in its header", good.substr(0, 40), "bad.exr"},
      {"an attribute larger than the file", bomb, "more than the file holds"},
      {"a channel list running past its size", longList, "its channel list does not end where its size says"},
      {"a float of 1000 bytes", longFloat, "of type float declares 1000 bytes instead of 4"},
      {"an empty first header, then a bomb",
       good.substr(0, 4) + std::string("\x02\x16\0\0\0", 5) + bomb.substr(8), "its header is empty"},
      {"a preview larger than its attribute", preview,
       "its preview of 65535x65535 does not match its 8 bytes"},
      {"noise after the magic number", good.substr(0, 8) + std::string(300, '\x7f'), "bad.exr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpResult result = upload(server.httpPort(), "bad.exr", c.bytes);
    EXPECT_EQ(result.status, 422u);
    EXPECT_NE(result.body.find(c.message), std::string::npos) << result.body;
    EXPECT_EQ(listing(server.httpPort()), before);
  }
  EXPECT_EQ(upload(server.httpPort(), "", good).status, 400u);
  EXPECT_EQ(
      rawRequest(server.httpPort(),
                 "POST /api/images HTTP/1.1\r\n" + hostHeader(server.httpPort()) + "Content-Length: 4\r\n",
                 "abcd")
          .status,
      400u);
  EXPECT_EQ(listing(server.httpPort()), before);
}

// The limit is kept before the bytes are held: a Content-Length above it is
// refused at once, a chunked body once it grows past it; below it, both are read.
TEST_F(ImageFiles, AnUploadIsLimitedByItsLengthAndByItsChunkedBody) {
  writeLayers(folder.path / "layers.exr");
  const std::string good = readFile(folder.path / "layers.exr");
  auto o = options();
  o.maxUploadBytes = good.size() + 16;
  auto& server = start(o);
  const std::uint16_t port = server.httpPort();
  const std::string head = "POST /api/images?name=big.exr HTTP/1.1\r\n" + hostHeader(port);

  // Nothing of the body is sent: the answer comes from the header alone.
  HttpResult byLength = rawRequest(port, head + "Content-Length: 1073741824\r\n");
  EXPECT_EQ(byLength.status, 413u);
  EXPECT_NE(byLength.body.find("larger than the limit of " + std::to_string(good.size() + 16)),
            std::string::npos)
      << byLength.body;
  EXPECT_EQ(rawRequest(port, head + "Content-Length: " + std::to_string(good.size() + 17) + "\r\n",
                       std::string(good.size() + 17, 'x'))
                .status,
            413u);

  auto chunked = [&](const std::string& bytes, std::size_t piece) {
    std::string body;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::string part = bytes.substr(at, piece);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      body += size + part + "\r\n";
    }
    return body + "0\r\n\r\n";
  };
  const HttpResult grown =
      rawRequest(port, head + "Transfer-Encoding: chunked\r\n", chunked(good + std::string(64, 'x'), 100));
  EXPECT_EQ(grown.status, 413u);
  EXPECT_NE(grown.body.find("grew past the limit of " + std::to_string(good.size() + 16)), std::string::npos)
      << grown.body;
  EXPECT_EQ(listing(port).size(), 0u);
  const HttpResult fits = rawRequest(port, head + "Transfer-Encoding: chunked\r\n", chunked(good, 100));
  ASSERT_EQ(fits.status, 201u) << fits.body;
  expectLayers(port, listing(port)[0]);
  // While one upload holds the whole budget, the next is refused until it is done.
  {
    net::io_context io;
    beast::tcp_stream first(io);
    first.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // Asked to go on first, so that the server has reserved its length before the next one
    // comes: on another connection, the next one's header could otherwise be read first.
    const std::string firstHead =
        head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(good.size() + 16) + "\r\n\r\n";
    net::write(first.socket(), net::buffer(withToken(port, firstHead)));
    std::string interim;
    ASSERT_GT(net::read_until(first.socket(), net::dynamic_buffer(interim), "\r\n\r\n"), 0u);
    ASSERT_EQ(interim.rfind("HTTP/1.1 100", 0), 0u) << interim;
    net::write(first.socket(), net::buffer(good.substr(0, 100)));
    EXPECT_TRUE(eventually([&] {
      const HttpResult second = upload(port, "second.exr", good.substr(0, 10));
      return second.status == 503 && second.body.find("uploads under way take") != std::string::npos;
    }));
  }
  EXPECT_TRUE(eventually([&] { return upload(port, "after.exr", good).status == 201; }));
  // 100-continue, as curl asks for large bodies: answered before the body is sent.
  const HttpResult continued = rawRequest(
      port, head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(good.size()) + "\r\n", good);
  EXPECT_EQ(continued.status, 100u);
}

// DELETE drops any image and tells the viewers; reload reads a file again
// from where it came, and refuses an upload, which has none.
TEST_F(ImageFiles, DeleteAndReloadOverHttp) {
  const fs::path flat = folder.path / "flat.exr";
  writeFlat(flat, 1.0f);
  writeLayers(folder.path / "layers.exr");
  auto o = options();
  o.files = {flat.string()};
  auto& server = start(o);
  const std::uint16_t port = server.httpPort();
  const std::uint32_t fileId = listing(port)[0]["id"];
  ASSERT_EQ(upload(port, "up.exr", readFile(folder.path / "layers.exr")).status, 201u);
  const std::uint32_t uploadId = listing(port)[0]["id"];

  // Reload: the file changed on disk.
  writeFlat(flat, 2.0f);
  const HttpResult reloaded = request(port, "POST", "/api/images/" + std::to_string(fileId) + "/reload");
  ASSERT_EQ(reloaded.status, 200u) << reloaded.body;
  const std::uint32_t newId = json::parse(reloaded.body)["id"];
  EXPECT_NE(newId, fileId);
  EXPECT_EQ(pixelsOf(port, newId)[0], std::vector<float>(12, 2.0f));
  EXPECT_EQ(httpRequest(port, "/api/images/" + std::to_string(fileId) + "/pixels").status, 404u);
  // A file gone bad: refused, and the image stays as it was.
  writeFile(flat, "no longer an image");
  const HttpResult bad = request(port, "POST", "/api/images/" + std::to_string(newId) + "/reload");
  EXPECT_EQ(bad.status, 422u);
  EXPECT_NE(bad.body.find("is not an OpenEXR file"), std::string::npos) << bad.body;
  EXPECT_EQ(pixelsOf(port, newId)[0], std::vector<float>(12, 2.0f));
  const HttpResult none = request(port, "POST", "/api/images/" + std::to_string(uploadId) + "/reload");
  EXPECT_EQ(none.status, 409u);
  EXPECT_NE(none.body.find("it was uploaded"), std::string::npos) << none.body;
  EXPECT_EQ(request(port, "POST", "/api/images/4000/reload").status, 404u);

  // Delete, with a viewer watching.
  ViewerClient viewer(port);
  auto catalogueHas = [&](std::uint32_t id) {
    const auto until = deadlineIn();
    for (;;) {
      const auto message = viewer.read(until);
      if (!message.text) continue;
      const json m = json::parse(message.data);
      if (m["type"] != "catalogue") continue;
      for (const auto& image : m["images"])
        if (image["id"] == id) return true;
      return false;
    }
  };
  ASSERT_TRUE(catalogueHas(uploadId));
  EXPECT_EQ(request(port, "DELETE", "/api/images/" + std::to_string(uploadId)).status, 204u);
  EXPECT_FALSE(catalogueHas(uploadId));
  EXPECT_EQ(request(port, "DELETE", "/api/images/" + std::to_string(uploadId)).status, 404u);
  EXPECT_EQ(request(port, "GET", "/api/images/" + std::to_string(newId)).status, 405u);
  EXPECT_TRUE(fs::exists(flat));  // never a file on disk
  // The page's own origin may.
  EXPECT_EQ(
      request(port, "DELETE", "/api/images/" + std::to_string(newId),
              "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\nSec-Fetch-Site: same-origin\r\n")
          .status,
      204u);
  EXPECT_EQ(listing(port).size(), 0u);
}

// An image opened beneath the allowed folder is reloaded the same way again.
TEST_F(ImageFiles, AnImageOpenedFromTheAllowedFolderIsReloadedThroughIt) {
  writeFlat(folder.path / "a.exr", 1.0f);
  auto o = options();
  o.allowOpen = folder.path.string();
  auto& server = start(o);
  P::Buffer packet;
  P::appendOpenImageV2(packet, false, "a.exr", "");
  ProtocolClient client(server.protocolPort());
  ASSERT_TRUE(client.send(packet));
  ASSERT_TRUE(eventually([&] { return server.catalogue().size() == 1; }));
  const json entry = listing(server.httpPort())[0];
  EXPECT_EQ(entry["source"], "folder");
  writeFlat(folder.path / "a.exr", 3.0f);
  const HttpResult reloaded =
      request(server.httpPort(), "POST", "/api/images/" + std::to_string(entry["id"].get<int>()) + "/reload");
  ASSERT_EQ(reloaded.status, 200u) << reloaded.body;
  EXPECT_EQ(pixelsOf(server.httpPort(), json::parse(reloaded.body)["id"])[0], std::vector<float>(12, 3.0f));
  // Swapped for a link meanwhile: refused as OpenImage refuses it.
  fs::rename(folder.path / "a.exr", folder.path / "b.exr");
  fs::create_symlink(folder.path / "b.exr", folder.path / "a.exr");
  const HttpResult linked =
      request(server.httpPort(), "POST",
              "/api/images/" + std::to_string(json::parse(reloaded.body)["id"].get<int>()) + "/reload");
  EXPECT_EQ(linked.status, 422u);
  EXPECT_NE(linked.body.find("goes through a link"), std::string::npos) << linked.body;
}

// Another site's page gets nowhere with any of them, and spends nothing: the
// upload's body is never read.
TEST_F(ImageFiles, TheGateRefusesCrossOriginStateChanges) {
  writeLayers(folder.path / "layers.exr");
  const std::string good = readFile(folder.path / "layers.exr");
  auto o = options();
  o.files = {(folder.path / "layers.exr").string()};
  auto& server = start(o);
  const std::uint16_t port = server.httpPort();
  const std::string id = std::to_string(listing(port)[0]["id"].get<int>());
  const json before = listing(port);
  const char* foreign[] = {"Origin: http://evil.example\r\n", "Origin: null\r\n",
                           "Origin: http://127.0.0.1:1\r\n", "Sec-Fetch-Site: cross-site\r\n",
                           "Origin: http://127.0.0.1:" /* the port is added below */};
  for (const char* headers : foreign) {
    std::string h = headers;
    if (h.back() == ':') h += std::to_string(port) + "\r\nSec-Fetch-Site: same-site\r\n";
    SCOPED_TRACE(h);
    EXPECT_EQ(request(port, "DELETE", "/api/images/" + id, h).status, 403u);
    EXPECT_EQ(request(port, "POST", "/api/images/" + id + "/reload", h).status, 403u);
    EXPECT_EQ(upload(port, "x.exr", good, h).status, 403u);
    EXPECT_EQ(rawRequest(port, "POST /api/images?name=x.exr HTTP/1.1\r\n" + hostHeader(port) + h +
                                   "Content-Length: 1073741824\r\n")
                  .status,
              403u);
  }
  EXPECT_EQ(rawRequest(port, "DELETE /api/images/" + id + " HTTP/1.1\r\nHost: evil.example\r\n").status,
            421u);
  EXPECT_EQ(listing(port), before);
}

// Beyond loopback every one of them needs the token, like any other request.
TEST_F(ImageFiles, BeyondLoopbackTheyNeedTheToken) {
  writeLayers(folder.path / "layers.exr");
  auto o = options();
  o.httpBind = "127.0.0.2";
  o.allowNetworks = {"127.0.0.0/8"};
  o.files = {(folder.path / "layers.exr").string()};
  auto& server = start(o);
  const std::uint16_t port = server.httpPort();
  auto call = [&](const std::string& method, const std::string& target, const std::string& extra) {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(20));
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.2"), port));
    const std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(port) +
                             "\r\n" + extra + "Content-Length: 0\r\n\r\n";
    net::write(stream.socket(), net::buffer(text));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    runBounded(io, [&](auto handler) { http::async_read(stream, buffer, response, handler); });
    return response.result_int();
  };
  const std::string id = std::to_string(server.catalogue().list()[0].id);
  EXPECT_EQ(call("DELETE", "/api/images/" + id, ""), 401u);
  EXPECT_EQ(call("POST", "/api/images?name=a.exr", ""), 401u);
  EXPECT_EQ(call("POST", "/api/images/" + id + "/reload", ""), 401u);
  EXPECT_EQ(server.catalogue().size(), 1u);
  EXPECT_EQ(call("DELETE", "/api/images/" + id, "Authorization: Bearer " + server.token() + "\r\n"), 204u);
  EXPECT_EQ(server.catalogue().size(), 0u);
}

}  // namespace
