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
#include "Scene.h"
#include "Server.h"
#include "ServerClients.h"
#include "wzhost/Host.h"

extern char** environ;

using wzdisplaytest::eventually;

namespace {

// Where each channel's value comes from: an output "NAME TYPE" of the scene,
// written the way the renderer writes it, and one of its components.
struct ChannelSource {
  wzrender::Aov aov;
  std::uint8_t type;
  int component;
};

std::map<std::string, ChannelSource> channelSources(const std::vector<std::string>& outputs) {
  std::map<std::string, ChannelSource> sources;
  for (const auto& line : outputs) {
    std::istringstream words(line);
    std::string name, typeText;
    words >> name >> typeText;
    const auto* aov = wzrender::findAov(name);
    if (!aov) throw std::invalid_argument("no AOV " + name);
    const std::map<std::string, std::uint8_t> types = {{"FLOAT", 4}, {"RGB", 5}, {"RGBA", 6}, {"VECTOR", 7}};
    const std::uint8_t type = types.at(typeText);
    if (type == 4) {
      sources[name] = {aov->aov, type, 0};
      continue;
    }
    const std::string prefix = (name == "RGB" || name == "RGBA") ? "" : name + ".";
    const char* components[] = {"R", "G", "B", "A"};
    for (int c = 0; c < (type == 6 ? 4 : 3); ++c) sources[prefix + components[c]] = {aov->aov, type, c};
  }
  return sources;
}

// Channels of the image that differ from the scene, pixel by pixel.
int wrongValues(const wzdisplay::ImagePtr& image, const std::vector<std::string>& outputs,
                const wzrender::ImageSettings& settings) {
  const auto sources = channelSources(outputs);
  if (image->channels.size() != sources.size()) return -1;
  int wrong = 0;
  std::lock_guard<std::mutex> lock(image->mutex);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const wzrender::PixelValues values = wzrender::shadePixel(settings, x, y);
      for (std::size_t c = 0; c < image->channels.size(); ++c) {
        const auto& source = sources.at(image->channels[c]);
        float pixel[4] = {};
        wzrender::writePixel(values, source.aov, source.type, pixel);
        wrong += image->planes[c][static_cast<std::size_t>(y) * image->width + x] != pixel[source.component];
      }
    }
  }
  return wrong;
}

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

struct Child {
  pid_t pid = -1;
  std::string errorFile;

  // The exit status, or -1 when it did not end within the wait.
  int wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  std::string errors() const {
    std::ifstream in(errorFile);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

Child startWzrender(const std::vector<std::string>& arguments) {
  Child child;
  char pattern[] = "/tmp/wzdisplay-render-XXXXXX";
  const int fd = mkstemp(pattern);
  child.errorFile = pattern;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all = {WZ_WZRENDER, "--plugin", WZ_DISPLAY_PLUGIN, "--quiet"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&child.pid, WZ_WZRENDER, &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  return child;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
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
