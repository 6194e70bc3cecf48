// Renders through the plug-in and the display receiver into a wzdisplay
// server running in this process: in process through the host library, and
// with the wzrender command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "BucketRenderer.h"
#include "RenderChecks.h"
#include "Scene.h"
#include "Server.h"
#include "ServerClients.h"
#include "wzhost/Host.h"

using wzdisplaytest::Child;
using wzdisplaytest::eventually;
using wzdisplaytest::occurrences;
using wzdisplaytest::startWzrender;
using wzdisplaytest::wrongValues;

namespace {

class RenderIntoDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    wzdisplay::ServerOptions o;
    o.port = 0;
    o.httpPort = 0;
    o.threads = 4;
    o.quiet = true;
    m_server = std::make_unique<wzdisplay::Server>(o);
    m_server->start();
  }
  void TearDown() override { m_server->stop(); }

  std::unique_ptr<wzdisplay::Server> m_server;
};

constexpr int width = 48, height = 32, bucket = 16;  // 3 × 2 buckets

TEST_F(RenderIntoDisplay, RepeatedRendersOfOneSetupDrawIntoOneImageAndAChangeMakesANewOne) {
  wzhost::loadPlugin(WZ_DISPLAY_PLUGIN);
  wzhost::destroyAllNodes();
  wzhost::resetOptions();
  AtNode* options = wzhost::options();
  wzhost::setInt(options, "xres", width);
  wzhost::setInt(options, "yres", height);
  wzhost::setInt(options, "bucket_size", bucket);
  wzhost::setInt(options, "threads", 3);
  wzhost::setInt(options, "AA_samples", 1);
  const std::vector<std::string> outputs = {"RGBA RGBA", "diffuse RGB", "Z FLOAT", "N VECTOR"};
  wzhost::setOutputs(outputs);
  AtNode* node = wzhost::createNode("wzDisplay", "display");
  wzhost::setStr(node, "driverType", "display");
  wzhost::setInt(node, "displayPort", m_server->protocolPort());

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
  Child child = startWzrender(arguments);
  ASSERT_GT(child.pid, 0);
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

TEST_F(RenderIntoDisplay, ServerStoppedMidRenderFailsTheReceiverOnceAndTheRenderFinishes) {
  Child child =
      startWzrender({"--display", "--param", "int:displayPort=" + std::to_string(m_server->protocolPort()),
                     "--resolution", "1280x720", "--bucket-size", "8", "--threads", "2", "--output",
                     "RGBA RGBA", "--output", "diffuse RGB"});
  ASSERT_GT(child.pid, 0);
  // Stop once the first buckets have arrived.
  ASSERT_TRUE(eventually([&] {
    const auto list = m_server->catalogue().list();
    return !list.empty() && list[0].revision > 2;
  }));
  m_server->stop();
  EXPECT_EQ(child.wait(), 2) << child.errors();
  const std::string errors = child.errors();
  EXPECT_EQ(occurrences(errors, "lost the connection"), 1u) << errors;
  EXPECT_NE(errors.find("the receiver failed"), std::string::npos) << errors;
}

}  // namespace
