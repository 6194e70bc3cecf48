// Renders through the plug-in and the display receiver into a wzdisplay
// server running in this process: in process through the host library, and
// with the wzrender command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "BucketRenderer.h"
#include "CapturingHandler.h"
#include "RenderChecks.h"
#include "RenderSetUp.h"
#include "Scene.h"
#include "Server.h"
#include "ServerClients.h"
#include "wzhost/Host.h"

using wzdisplaytest::eventually;
using wzdisplaytest::occurrences;
using wzdisplaytest::startWzrender;
using wzdisplaytest::wrongValues;

namespace {

class RenderIntoDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    m_server = std::make_unique<wzdisplay::Server>(options(0));
    m_server->start();
  }
  void TearDown() override { m_server->stop(); }

  static wzdisplay::ServerOptions options(std::uint16_t port) {
    wzdisplay::ServerOptions o;
    o.port = port;
    o.httpPort = 0;
    o.threads = 4;
    o.quiet = true;
    return o;
  }
  // A new server with an empty catalogue on the port of the present one, as
  // wzdisplay started again; the present one is stopped first if it runs.
  void startAgain() {
    const std::uint16_t port = m_server->protocolPort();
    m_server->stop();
    m_server = std::make_unique<wzdisplay::Server>(options(port));
    m_server->start();
  }

  std::unique_ptr<wzdisplay::Server> m_server;
};

// Loads the plug-in and sets up the options and one display node in the host
// of this process, clearing what an earlier test left.
void setUpDisplayRender(std::uint16_t port, int xres, int yres, int bucketSize,
                        const std::vector<std::string>& outputs) {
  testsupport::setUpRender({xres, yres, bucketSize, 3, 1, outputs});
  wzhost::setInt(testsupport::addDisplayNode("display", "display"), "displayPort", port);
}

// Marks every descriptor of this process close-on-exec. The server's sockets
// are inheritable; a child holding its listening socket would keep the port
// taken (and listening) after the server stops.
void keepDescriptorsFromChildren() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

constexpr int width = 48, height = 32, bucket = 16;  // 3 × 2 buckets

TEST_F(RenderIntoDisplay, RepeatedRendersOfOneSetupDrawIntoOneImageAndAChangeMakesANewOne) {
  const std::vector<std::string> outputs = {"RGBA RGBA", "diffuse RGB", "Z FLOAT", "N VECTOR"};
  setUpDisplayRender(m_server->protocolPort(), width, height, bucket, outputs);

  for (int r = 0; r < 3; ++r) wzrender::render();
  auto& catalogue = m_server->catalogue();
  ASSERT_TRUE(eventually([&] {
    const auto list = catalogue.list();
    return list.size() == 1 && list[0].revision == 3u * 6u;
  })) << "three renders of 6 buckets into one image";
  const auto settings = wzrender::readSetup().image;
  EXPECT_EQ(wrongValues(catalogue.find(catalogue.list()[0].id), outputs, settings), 0);

  // Another output is another setup: a new receiver, a new image.
  const std::vector<std::string> changed = {"RGBA RGBA", "specular RGB"};
  wzhost::setOutputs(changed);
  wzrender::render();
  ASSERT_TRUE(eventually([&] {
    const auto list = catalogue.list();
    return list.size() == 2 && list[0].revision == 6u;
  }));
  const auto list = catalogue.list();
  EXPECT_NE(list[0].name, list[1].name);
  EXPECT_EQ(wrongValues(catalogue.find(list[0].id), changed, settings), 0);
  wzhost::destroyAllNodes();
  wzhost::resetOptions();
}

TEST_F(RenderIntoDisplay, WzrenderStreamsEveryAovIntoTheServer) {
  const std::vector<std::string> outputs = {"RGBA RGBA", "diffuse RGB", "albedo RGB",
                                            "Z FLOAT",   "N VECTOR",    "P VECTOR"};
  std::vector<std::string> arguments = {
      "--display",    "--param",   "int:displayPort=" + std::to_string(m_server->protocolPort()),
      "--resolution", "64x40",     "--bucket-size",
      "16",           "--samples", "2",
      "--renders",    "3"};
  for (const auto& o : outputs) {
    arguments.push_back("--output");
    arguments.push_back(o);
  }
  testsupport::ChildProcess child = startWzrender(arguments);
  ASSERT_GT(child.pid(), 0);
  ASSERT_EQ(child.wait(), 0) << child.errors();
  auto& catalogue = m_server->catalogue();
  ASSERT_TRUE(eventually([&] {
    const auto list = catalogue.list();
    return list.size() == 1 && list[0].revision == 3u * 12u;
  })) << "three renders of one setup leave one image";
  wzrender::ImageSettings settings;
  settings.xres = 64;
  settings.yres = 40;
  settings.samples = 2 * 2;
  const auto image = catalogue.find(catalogue.list()[0].id);
  EXPECT_EQ(image->width, 64);
  EXPECT_EQ(image->height, 40);
  EXPECT_EQ(wrongValues(image, outputs, settings), 0);
}

// wzdisplay stopped and started again on its port while an interactive
// session renders three times: the render that loses the connection reports
// it once and goes on, a render while the server is down reports once that it
// cannot connect, and the first render after the server is back makes a new
// receiver whose image there is whole and right. In this process, so that the
// server stops at a known bucket.
TEST_F(RenderIntoDisplay, RendersAfterTheServerIsBackDrawIntoIt) {
  enum class Stop { DuringRender1, AfterRender1 };
  struct Case {
    const char* name;
    Stop stop;
    int backBeforeRender;  // the server starts again before this render
    std::size_t cannotConnect;
    unsigned rendersInNewImage;
  } cases[] = {
      {"stopped mid-render, back before the next", Stop::DuringRender1, 2, 0, 2},
      {"stopped between renders, back at once", Stop::AfterRender1, 2, 0, 1},
      {"stopped mid-render, back a render later", Stop::DuringRender1, 3, 1, 1},
  };
  const std::vector<std::string> outputs = {"RGBA RGBA", "diffuse RGB", "Z FLOAT"};
  constexpr int xres = 64, yres = 48, bucketSize = 8;
  constexpr unsigned buckets = (xres / bucketSize) * (yres / bucketSize);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startAgain();  // an empty catalogue
    const std::uint16_t port = m_server->protocolPort();
    boost::intrusive_ptr<testsupport::CapturingHandler> handler(new testsupport::CapturingHandler);
    WZCore::MessageHandler::Scope scope(handler.get());
    setUpDisplayRender(port, xres, yres, bucketSize, outputs);
    for (int r = 1; r <= 3; ++r) {
      if (r == c.backBeforeRender) startAgain();
      if (r == 1 && c.stop == Stop::DuringRender1) {
        wzrender::render([&](int done, int total) {
          if (done == total / 4) m_server->stop();
        });
      } else {
        wzrender::render();
      }
      if (r == 1 && c.stop == Stop::AfterRender1) {
        ASSERT_TRUE(eventually([&] {
          const auto list = m_server->catalogue().list();
          return list.size() == 1 && list[0].revision == buckets;
        }));
        m_server->stop();
      }
    }
    wzhost::destroyAllNodes();  // closes the receiver kept for redraws

    auto& catalogue = m_server->catalogue();
    ASSERT_TRUE(eventually([&] {
      const auto list = catalogue.list();
      return list.size() == 1 && list[0].revision == c.rendersInNewImage * buckets;
    })) << "the renders after the restart draw into one new image";
    EXPECT_EQ(wrongValues(catalogue.find(catalogue.list()[0].id), outputs, wzrender::readSetup().image), 0);

    std::string lines;
    std::size_t errors = 0;
    for (const auto& line : handler->lines()) {
      lines += line + "\n";
      errors += line.rfind("ERROR", 0) == 0;
    }
    EXPECT_EQ(occurrences(lines, "lost the connection to 127.0.0.1:" + std::to_string(port)), 1u) << lines;
    EXPECT_EQ(occurrences(lines, "cannot connect to 127.0.0.1:" + std::to_string(port)), c.cannotConnect)
        << lines;
    EXPECT_EQ(errors, 1 + c.cannotConnect) << lines;
  }
  wzhost::resetOptions();
}

// A render of a region draws only its pixels into the full frame: once the renderer is done,
// the image's pass has ended at those pixels, so that nothing waits for the rest.
TEST_F(RenderIntoDisplay, ARegionRendersPassEndsWithTheRenderAtTheRegionsPixels) {
  const std::vector<std::string> arguments = {"--display",
                                              "--param",
                                              "int:displayPort=" + std::to_string(m_server->protocolPort()),
                                              "--param",
                                              "imageName=region",
                                              "--resolution",
                                              "64x40",
                                              "--region",
                                              "8,4,39,27",
                                              "--bucket-size",
                                              "8"};
  keepDescriptorsFromChildren();
  testsupport::ChildProcess child = startWzrender(arguments);
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ(child.wait(), 0) << child.errors();
  ASSERT_TRUE(eventually([&] {
    const wzdisplay::ImagePtr image = m_server->catalogue().find("region");
    return image && image->read([](const wzdisplay::ImagePixels& p) { return p.progress.ended(); });
  })) << child.errors();
  const wzdisplay::ImagePtr image = m_server->catalogue().find("region");
  EXPECT_EQ(image->width, 64);
  EXPECT_EQ(image->height, 40);
  image->read([](const wzdisplay::ImagePixels& p) {
    EXPECT_EQ(p.progress.covered(), 32u * 24u);
    EXPECT_EQ(p.progress.total(), 64u * 40u);
    EXPECT_EQ(p.progress.pass(), 1u);
    // Drawn there and nowhere else.
    EXPECT_TRUE(p.progress.anyIn({8, 4, 1, 1}));
    EXPECT_TRUE(p.progress.anyIn({39, 27, 1, 1}));
    EXPECT_FALSE(p.progress.anyIn({0, 0, 8, 40}));
    EXPECT_FALSE(p.progress.anyIn({40, 0, 24, 40}));
  });
}

// The same with the wzrender command: the server stopped early in the first of
// three renders and started again at once on its port. The first render loses
// its buckets and ends, the other two draw into one new image, and wzrender
// says that the receiver failed.
TEST_F(RenderIntoDisplay, WzrenderDrawsIntoARestartedServer) {
  const std::vector<std::string> outputs = {"RGBA RGBA", "diffuse RGB"};
  // Rendering takes most of the time, so render 1 is far from done when the
  // server is back, and render 2 finds it there.
  constexpr int xres = 960, yres = 540, bucketSize = 6;
  constexpr unsigned buckets = (xres / bucketSize) * (yres / bucketSize);
  const std::string port = std::to_string(m_server->protocolPort());
  std::vector<std::string> arguments = {"--display",
                                        "--param",
                                        "int:displayPort=" + port,
                                        "--resolution",
                                        "960x540",
                                        "--bucket-size",
                                        "6",
                                        "--threads",
                                        "2",
                                        "--renders",
                                        "3"};
  for (const auto& o : outputs) {
    arguments.push_back("--output");
    arguments.push_back(o);
  }
  keepDescriptorsFromChildren();
  testsupport::ChildProcess child = startWzrender(arguments);
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(eventually([&] {
    const auto list = m_server->catalogue().list();
    return !list.empty() && list[0].revision > 2;
  }));
  startAgain();
  EXPECT_EQ(child.wait(), 2) << child.errors();
  const std::string errors = child.errors();
  EXPECT_EQ(occurrences(errors, "lost the connection to 127.0.0.1:" + port), 1u) << errors;
  EXPECT_EQ(occurrences(errors, "cannot connect"), 0u) << errors;
  EXPECT_NE(errors.find("the receiver failed"), std::string::npos) << errors;

  auto& catalogue = m_server->catalogue();
  ASSERT_TRUE(eventually([&] {
    const auto list = catalogue.list();
    return list.size() == 1 && list[0].revision == 2 * buckets;
  })) << "renders 2 and 3 draw into one image of the new server";
  wzrender::ImageSettings settings;
  settings.xres = xres;
  settings.yres = yres;
  settings.samples = 3 * 3;
  EXPECT_EQ(wrongValues(catalogue.find(catalogue.list()[0].id), outputs, settings), 0);
}

}  // namespace
