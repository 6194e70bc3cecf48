// A load run against a running wzdisplay: many renders streaming at once
// through the "display" receiver while a WebSocket viewer follows one of
// them; then every image the server holds is fetched back and compared bit
// for bit. With a catalogue smaller than the renders the oldest are dropped:
// the newest that fit must remain, exact. Run by scripts/display-load-test.
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ImagingLibrary.h"
#include "ServerFile.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// The order matters at both ends: the index of a name here is the c given to value(), in the
// buckets sent and again in the planes read back.
const std::vector<std::string> channels = {"R",         "G",   "B",   "A",   "diffuse.R", "diffuse.G",
                                           "diffuse.B", "N.R", "N.G", "N.B", "Z"};

// Both sides call this, so no copy of the sent pixels is kept for the check. Each term is a
// multiple of 0.25 and small enough for a float to hold without rounding, which a bitwise
// comparison needs. For example value(1, 3, 2, 4) is 131 + 68 + 1.5 + 0.5 = 201.
float value(int render, int x, int y, std::size_t c) {
  // Distinct for every render, pixel and channel, exactly representable.
  return static_cast<float>(render * 131 + static_cast<int>(c) * 17) + static_cast<float>(x % 1024) * 0.5f +
         static_cast<float>(y % 1024) * 0.25f;
}

// The running server's token, from its server file as any script of its user finds it.
std::string serverToken(std::uint16_t httpPort) {
  std::string why;
  const std::string url = wzdisplay::findServerUrl(httpPort, why);
  if (url.empty()) throw std::runtime_error(why);
  // The token is taken as everything after the marker, whose length is the 7 skipped here, so it
  // has to be the last thing in the URL. A URL without the marker gives an empty token, and
  // requests then carry no authorization.
  const auto at = url.find("?token=");
  return at == std::string::npos ? std::string() : url.substr(at + 7);
}

// Set once in main before the viewer connects or anything is fetched, and only read afterwards, so
// it needs no lock.
std::string bearer;  // "Bearer T", or empty when the server needs no token

// Each call opens a connection of its own and returns the whole body; any status other than 200
// throws.
std::string httpGet(std::uint16_t port, const std::string& target) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(120));
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1");
  if (!bearer.empty()) request.set(http::field::authorization, bearer);
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast's default limit for a response body is 8 MB, and a 1920x1080 frame of 11 float channels
  // is about 91 MB.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read(stream, buffer, parser);
  if (parser.get().result() != http::status::ok)
    throw std::runtime_error(target + ": HTTP " + std::to_string(parser.get().result_int()));
  return parser.get().body();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 14158, httpPort = 14159;
  int renders = 16, width = 1920, height = 1080, bucket = 64;
  // This only feeds the calculation of how many images to expect; it does not change the server's
  // limit.
  std::uint64_t catalogueBytes = 2ull << 30;
  CLI::App app{"Streams renders into a running wzdisplay at once and checks them"};
  app.add_option("--port", port, "wzdisplay's protocol port");
  app.add_option("--http-port", httpPort, "wzdisplay's viewer port");
  app.add_option("--renders", renders, "Renders at once");
  app.add_option("--width", width);
  app.add_option("--height", height);
  app.add_option("--max-catalogue-bytes", catalogueBytes,
                 "The server's catalogue limit, as it was started with");
  CLI11_PARSE(app, argc, argv);
  const std::string token = serverToken(httpPort);
  if (!token.empty()) bearer = "Bearer " + token;

  // The viewer: views the first load image it sees and counts the tiles that arrive.
  std::atomic<bool> stopViewer{false};
  std::atomic<std::uint64_t> viewerFrames{0}, viewerBytes{0};
  net::io_context viewerIo;
  beast::websocket::stream<beast::tcp_stream> viewer(viewerIo);
  beast::get_lowest_layer(viewer).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), httpPort));
  viewer.read_message_max(1ull << 32);
  // The decorator edits the upgrade request, so it must be installed before the handshake.
  viewer.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& request) {
    if (!bearer.empty()) request.set(http::field::authorization, bearer);
  }));
  viewer.handshake("127.0.0.1", "/ws");
  // After the handshake this thread does all the reading and writing on the WebSocket; main
  // touches only the socket underneath, to end it.
  std::thread viewerThread([&] {
    bool subscribed = false;
    beast::error_code ec;
    while (!stopViewer) {
      // A fresh buffer for each message, so that its size below is that message's alone.
      beast::flat_buffer buffer;
      viewer.read(buffer, ec);
      if (ec) return;
      if (viewer.got_text()) {
        // With exceptions off, malformed text gives a discarded value, which fails the is_object()
        // test instead of throwing out of the thread.
        const auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        // Lists that arrive before load-0 exists are passed over, and once the view has been asked
        // for, later lists do not ask again.
        if (!subscribed && message.is_object() && message.contains("images")) {
          for (const auto& image : message["images"]) {
            if (image["name"] == "load-0") {
              // The whole image at full resolution, its first channels: every tile as it changes.
              auto channels = image["channels"];
              if (channels.size() > 4) channels.erase(channels.begin() + 4, channels.end());
              const nlohmann::json view{{"type", "view"},
                                        {"image", image["id"]},
                                        {"channels", channels},
                                        {"rect", {0, 0, image["width"], image["height"]}},
                                        {"level", 0}};
              viewer.text(true);
              viewer.write(net::buffer(view.dump()), ec);
              subscribed = true;
            }
          }
        }
      } else {
        ++viewerFrames;
        viewerBytes += buffer.size();
      }
    }
  });

  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(width - 1, height - 1));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int r = 0; r < renders; ++r) {
    // r is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, r] {
      try {
        WZCore::CompoundDataPtr parameters(new WZCore::CompoundData);
        parameters->writable()["displayPort"] = new WZCore::IntData(port);
        parameters->writable()["imageName"] = new WZCore::StringData("load-" + std::to_string(r));
        // Nothing may be dropped: wait as long as it takes for room.
        parameters->writable()["displayWaitMilliseconds"] = new WZCore::IntData(600000);
        auto driver = WZCoreImage::DisplayDriver::create("display", window, window, channels, parameters);
        std::vector<float> data;
        for (int by = 0; by < height; by += bucket) {
          for (int bx = 0; bx < width; bx += bucket) {
            // Box corners are inclusive, hence the -1. At height 1080 the last row of buckets
            // starts at 1024 and ends at min(1088, 1080) - 1 = 1079, so it is 56 pixels high.
            const Imath::Box2i box(Imath::V2i(bx, by), Imath::V2i(std::min(bx + bucket, width) - 1,
                                                                  std::min(by + bucket, height) - 1));
            data.clear();
            for (int y = box.min.y; y <= box.max.y; ++y) {
              for (int x = box.min.x; x <= box.max.x; ++x) {
                // Samples are interleaved: channel varies fastest, then x, then y.
                for (std::size_t c = 0; c < channels.size(); ++c) data.push_back(value(r, x, y, c));
              }
            }
            driver->writeRegion(box, data.data(), data.size());
          }
        }
        driver->closeImage();
      } catch (const std::exception& e) {
        std::cerr << "render " << r << ": " << e.what() << std::endl;
        // An exception leaving a thread would terminate the program, so it is counted here and
        // fails the run at the end.
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The clock stops when the last driver has closed, before the check that the server has stored
  // everything.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double megabytes = static_cast<double>(renders) * width * height * channels.size() * 4 / 1e6;
  const std::uint64_t imageBytes = static_cast<std::uint64_t>(width) * height * channels.size() * 4;
  // Whole images only: 1920x1080 with 11 channels takes 91,238,400 bytes, so 2 GiB has room for 23
  // and all 16 default renders are expected, while 1 GiB would leave 11.
  const int held = static_cast<int>(std::min<std::uint64_t>(renders, catalogueBytes / imageBytes));

  // Every image held back, bit for bit (the server may still be storing the last packets).
  int exact = 0, listed = 0;
  for (int attempt = 0; attempt < 100 && exact < held; ++attempt) {
    // Each attempt counts afresh, or images found exact earlier would be counted twice.
    exact = 0;
    const auto list = nlohmann::json::parse(httpGet(httpPort, "/api/images"));
    // Counts every image in the list, whatever its name, so one from outside this run also counts
    // against the final test.
    listed = static_cast<int>(list["images"].size());
    for (int r = 0; r < renders; ++r) {
      for (const auto& image : list["images"]) {
        if (image["name"] != "load-" + std::to_string(r)) continue;
        const std::string frame =
            httpGet(httpPort, "/api/images/" + std::to_string(image["id"].get<std::uint32_t>()) + "/pixels");
        const std::size_t pixels = static_cast<std::size_t>(width) * height;
        // The size is tested first because the loops below index the data without further checks;
        // a wrong size skips them.
        bool same = frame.size() == 24 + 4 * channels.size() * pixels;
        for (std::size_t c = 0; same && c < channels.size(); ++c) {
          for (std::size_t p = 0; p < pixels; ++p) {
            float v;
            // After 24 leading bytes the reply is planar, one whole channel after another, unlike
            // the interleaved buckets sent. At 1920x1080, channel 1 of pixel (1, 1) has p = 1921
            // and lies at 24 + 4 * (2073600 + 1921) = 8302108. memcpy avoids reading a float
            // through a char pointer.
            std::memcpy(&v, frame.data() + 24 + 4 * (c * pixels + p), 4);
            const float expected = value(r, static_cast<int>(p % width), static_cast<int>(p / width), c);
            if (std::memcmp(&v, &expected, 4) != 0) {
              same = false;
              break;
            }
          }
        }
        exact += same;
      }
    }
    if (exact < held) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The flag alone cannot wake a blocked read; it stops a thread that is between two messages.
  stopViewer = true;
  // The viewer thread sits in a blocking read; shutting the socket down ends it.
  ::shutdown(beast::get_lowest_layer(viewer).socket().native_handle(), SHUT_RDWR);
  // Once joined, the viewer's counters are final and can be printed.
  viewerThread.join();

  std::cout << "renders: " << renders << " of " << width << "x" << height << "x" << channels.size() << "\n"
            << "streamed: " << megabytes << " MB in " << seconds << " s = " << megabytes / seconds
            << " MB/s\n"
            << "bit-exact images: " << exact << " of " << held << " the catalogue holds (" << listed
            << " listed)\n"
            << "failed renders: " << failures << "\n"
            << "viewer: " << viewerFrames << " frames, " << viewerBytes / 1e6 << " MB\n";
  // The viewer's counts are only reported; they do not affect the exit status.
  return exact == held && listed == held && failures == 0 ? 0 : 1;
}
