// Log lines with text that clients chose: one line each, nothing a terminal acts on.
#include <gtest/gtest.h>

#include <mutex>

#include "LogText.h"
#include "Server.h"
#include "ServerClients.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace P = WZCoreImage::DisplayProtocol;
using namespace wzdisplaytest;

TEST(LogText, ControlCharactersAndBrokenUtf8AreEscaped) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"plain name.exr", "plain name.exr"},
      {"two\nlines", "two\\nlines"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"\x1b[2Kwzdisplay: viewer connected", "\\x1b[2Kwzdisplay: viewer connected"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},  // so that an escape in a name cannot pass for one of ours
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8c\x88",
       "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8c\x88"},  // well-formed UTF-8
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\xc2\\x9b31m"},  // U+009B, a terminal's CSI
      {"lone \xff\xfe", "lone \\xff\\xfe"},
      {"cut \xe2\x9c", "cut \\xe2\\x9c"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(wzdisplay::escapeForLog(c.text), c.logged);
  }
}

// An image name with a newline and a forged line after it, skipped for its
// size: the warning names it, escaped, on one line.
TEST(LogText, NamesFromClientsCannotForgeLogLines) {
  std::mutex mutex;
  std::vector<std::string> lines;
  wzdisplay::ServerOptions o;
  o.port = 0;
  o.httpPort = 0;
  o.threads = 2;
  o.maxCatalogueBytes = 1u << 20;
  o.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  };
  wzdisplay::Server server(o);
  server.start();
  const std::string name = "big\nwzdisplay: viewer 10.0.0.1:5000 connected\x1b[1A";
  ProtocolClient client(server.protocolPort());
  P::Buffer b;
  P::appendCreateImage(b, false, name, 1024, 1024, {"R"});
  client.send(b);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("skipped CreateImage") != std::string::npos;
    });
  }));
  server.stop();
  std::lock_guard<std::mutex> lock(mutex);
  bool named = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
    named =
        named || line.find("big\\nwzdisplay: viewer 10.0.0.1:5000 connected\\x1b[1A") != std::string::npos;
  }
  EXPECT_TRUE(named);
}
