// A driver node type for tests of the bucket renderer, in a plug-in of its own
// ("recordingDriver"). It records every method call of every node, the pixels
// it is handed, and any overlap the renderer promised would not happen. The
// test reaches the records through recordingDriverLog(), looked up in the
// loaded plug-in.
//
// Node parameters (strings, since a plug-in declares only those here):
// "refuseBuckets" "true": needsBucket answers false; "failAtWrite" N: the
// writeBucket call with index N (0 is the first of the node's render) throws
// std::runtime_error; "refusePixelTypes" "INT BOOL": supportsPixelType answers
// false for the types named (wzhost::typeName's names, separated by spaces).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Renderer.h"

namespace recording {

enum class Method { Initialize, Open, NeedsBucket, PrepareBucket, ProcessBucket, WriteBucket, Close, Finish };

struct Event {
  Method method;
  std::thread::id thread;
  uint16_t threadId = 0;
  int32_t x = 0, y = 0, width = 0, height = 0;
};

struct Output {
  std::string name;
  int32_t pixelType = 0;
  bool operator==(const Output& o) const { return name == o.name && pixelType == o.pixelType; }
};

// What one output received over one render: per pixel, how often it came and
// its bytes the last time.
struct OutputPixels {
  std::map<std::pair<int32_t, int32_t>, int> writes;
  std::map<std::pair<int32_t, int32_t>, std::vector<unsigned char>> bytes;
};

struct NodeRecord {
  std::mutex lock;  // guards everything but the counters
  std::vector<Event> events;
  std::vector<Output> outputsAtOpen;  // of the latest open
  AtBBox2 displayWindow{}, dataWindow{};
  int32_t bucketSize = 0;
  std::vector<OutputPixels> pixels;   // of the latest render, by output position
  std::vector<std::string> problems;  // broken promises, in words

  std::atomic<int> activeMethods{0};
  std::atomic<int> activeWrites{0};
  std::atomic<int> writesThisRender{0};
  int failAtWrite = -1;
  bool refuseBuckets = false;
};

struct Log {
  std::mutex lock;
  std::map<const AtNode*, std::shared_ptr<NodeRecord>> nodes;

  std::shared_ptr<NodeRecord> find(const AtNode* node) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = nodes.find(node);
    return it == nodes.end() ? nullptr : it->second;
  }
};

}  // namespace recording

extern "C" {
using RecordingDriverLogFunction = recording::Log* (*)();
}
