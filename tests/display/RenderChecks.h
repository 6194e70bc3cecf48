// Checks of renders that went through the display receiver: the scene's
// value of every channel of an image the server holds, and wzrender run as a
// child process with its standard error kept in a file.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Catalogue.h"
#include "Scene.h"

extern char** environ;

// WZ_WZRENDER and WZ_DISPLAY_PLUGIN: paths given by the build.
namespace wzdisplaytest {

// Where each channel's value comes from: an output "NAME TYPE" of the scene,
// written the way the renderer writes it, and one of its components.
struct ChannelSource {
  wzrender::Aov aov;
  std::uint8_t type;
  int component;
};

inline std::map<std::string, ChannelSource> channelSources(const std::vector<std::string>& outputs) {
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
inline int wrongValues(const wzdisplay::ImagePtr& image, const std::vector<std::string>& outputs,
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

inline Child startWzrender(const std::vector<std::string>& arguments) {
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

inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace wzdisplaytest
