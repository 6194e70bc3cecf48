// Checks of renders that went through the display receiver: the scene's
// value of every channel of an image the server holds (or served as a pixel
// frame), and wzrender or another program run as a child process with its
// standard error kept in a file.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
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
  std::vector<ChannelSource> sourceOf;  // by channel index, looked up once
  for (const auto& channel : image->channels) sourceOf.push_back(sources.at(channel));
  int wrong = 0;
  std::lock_guard<std::mutex> lock(image->mutex);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const wzrender::PixelValues values = wzrender::shadePixel(settings, x, y);
      for (std::size_t c = 0; c < image->channels.size(); ++c) {
        const auto& source = sourceOf[c];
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
  bool ended = false;  // reaped: the pid is no longer ours

  // The exit status, or -1 when it did not end within the wait.
  int wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (const int code = poll(); code != running) return code;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (const int code = poll(); code != running) return code;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ended = true;
    return -1;
  }
  // The exit status once it has ended (128 for a signal), else running. Once
  // reaped, the status is not known any more: -1.
  static constexpr int running = -2;
  int poll() {
    if (ended) return -1;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return running;
    ended = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  // SIGTERM, then SIGKILL if it has not ended within the wait; the exit status as wait() gives it.
  int terminate(std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (ended) return -1;
    kill(pid, SIGTERM);
    return wait(limit);
  }
  std::string errors() const {
    std::ifstream in(errorFile);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// A program as a child, its standard error (and with outputToo its standard
// output, else /dev/null) in a new file under /tmp. Entries "NAME=value" of
// `environment` replace or add to this process's.
inline Child startProcess(const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment = {}, bool outputToo = false) {
  Child child;
  char pattern[] = "/tmp/wzdisplay-child-XXXXXX";
  const int fd = mkstemp(pattern);
  child.errorFile = pattern;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  if (outputToo) {
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> all = arguments;
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& v : environment) replaced = replaced || v.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) variables.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  if (posix_spawn(&child.pid, all[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  return child;
}

inline Child startWzrender(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {WZ_WZRENDER, "--plugin", WZ_DISPLAY_PLUGIN, "--quiet"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return startProcess(all);
}

// An image as the server's binary pixel frame carries it (a 24-byte header,
// then the planes), for wrongValues; null when the frame does not hold the
// named channels.
inline wzdisplay::ImagePtr imageFromFrame(const std::string& frame, const std::string& name,
                                          const std::vector<std::string>& channels) {
  if (frame.size() < 24) return nullptr;
  std::uint32_t id = 0, count = 0;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::memcpy(&id, frame.data(), 4);
  std::memcpy(&x, frame.data() + 4, 4);
  std::memcpy(&y, frame.data() + 8, 4);
  std::memcpy(&width, frame.data() + 12, 4);
  std::memcpy(&height, frame.data() + 16, 4);
  std::memcpy(&count, frame.data() + 20, 4);
  if (x != 0 || y != 0 || width <= 0 || height <= 0 || count != channels.size()) return nullptr;
  auto image = std::make_shared<wzdisplay::Image>(id, name, width, height, channels, 0);
  const std::size_t planeBytes = 4 * image->pixelCount();
  if (frame.size() != 24 + count * planeBytes) return nullptr;
  for (std::size_t c = 0; c < count; ++c)
    std::memcpy(image->planes[c].data(), frame.data() + 24 + c * planeBytes, planeBytes);
  return image;
}

inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace wzdisplaytest
