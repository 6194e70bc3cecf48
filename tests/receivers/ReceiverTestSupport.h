// Shared by the receiver tests: parameter maps, a scratch folder, a known
// pixel pattern and a bucket feeder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ImagingLibrary.h"

namespace ReceiverTest {

using Parameters = std::vector<std::pair<std::string, WZCore::DataPtr>>;

inline WZCore::ConstCompoundDataPtr makeParameters(const Parameters& members) {
  WZCore::CompoundDataPtr result(new WZCore::CompoundData);
  for (const auto& member : members) {
    result->writable()[WZCore::InternedString(member.first)] = member.second;
  }
  return result;
}

inline WZCore::DataPtr text(const std::string& value) { return new WZCore::StringData(value); }

// A value that differs for every pixel and channel, placed by absolute
// coordinates, and needing more than half's precision.
inline float pattern(int x, int y, std::size_t channel) {
  return float(x) * 0.25f + float(y) / 3.0f + float(channel) * 10.0f + 0.1f;
}

// The floats of a box filled with pattern, in writeRegion's order.
inline std::vector<float> patternRegion(const Imath::Box2i& box, std::size_t channels) {
  std::vector<float> data;
  for (int y = box.min.y; y <= box.max.y; ++y) {
    for (int x = box.min.x; x <= box.max.x; ++x) {
      for (std::size_t c = 0; c < channels; ++c) {
        data.push_back(pattern(x, y, c));
      }
    }
  }
  return data;
}

// The window cut into buckets of size × size (smaller at the edges).
inline std::vector<Imath::Box2i> buckets(const Imath::Box2i& window, int size) {
  std::vector<Imath::Box2i> result;
  for (int y = window.min.y; y <= window.max.y; y += size) {
    for (int x = window.min.x; x <= window.max.x; x += size) {
      result.emplace_back(Imath::V2i(x, y), Imath::V2i(std::min(x + size - 1, window.max.x),
                                                       std::min(y + size - 1, window.max.y)));
    }
  }
  return result;
}

// Writes the whole data window with pattern, bucket by bucket; scrambled
// takes the buckets in a shuffled (but fixed) order.
inline void writePattern(WZCoreImage::DisplayDriver& driver, int bucketSize, bool scrambled = false) {
  std::vector<Imath::Box2i> boxes = buckets(driver.dataWindow(), bucketSize);
  if (scrambled) {
    std::mt19937 random(12345);
    std::shuffle(boxes.begin(), boxes.end(), random);
  }
  for (const Imath::Box2i& box : boxes) {
    const std::vector<float> data = patternRegion(box, driver.channelNames().size());
    driver.writeRegion(box, data.data(), data.size());
  }
}

// A fresh empty folder for one test, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string templ = (std::filesystem::temp_directory_path() / "receivers-test-XXXXXX").string();
    if (!::mkdtemp(templ.data())) {
      throw std::runtime_error("cannot make a scratch folder");
    }
    m_path = templ;
  }
  ~ScratchFolder() {
    std::error_code error;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, error);
    std::filesystem::remove_all(m_path, error);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::string file(const std::string& name) const { return (m_path / name).string(); }
  // The names in the folder, sorted, hidden ones included.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_path)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path m_path;
};

}  // namespace ReceiverTest
