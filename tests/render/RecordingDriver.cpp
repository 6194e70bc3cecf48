// The "recordingDriver" plug-in; see RecordingDriver.h.
#include "RecordingDriver.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "Scene.h"
#include "wzhost/Host.h"

namespace {

using recording::Method;
using recording::NodeRecord;

// Maps each node to its record. Finishing a node removes nothing here, so a test can still read a
// record after its node is gone, until another node at the same address replaces the entry.
recording::Log g_log;

AtString hostString(const char* text) { return AiCreateAtStringData_private(text); }

// Returns a copy of the shared pointer, so the record stays alive for as long as the calling
// method holds it.
std::shared_ptr<NodeRecord> record(const AtNode* node) {
  return *static_cast<std::shared_ptr<NodeRecord>*>(AiNodeGetLocalData(node));
}

// Takes the record's lock itself, so callers must not already hold it. Methods that are given no
// thread index log 0; the real thread id is stored either way.
void addEvent(NodeRecord& r, Method method, uint16_t threadId = 0, int32_t x = 0, int32_t y = 0,
              int32_t w = 0, int32_t h = 0) {
  std::lock_guard<std::mutex> guard(r.lock);
  r.events.push_back({method, std::this_thread::get_id(), threadId, x, y, w, h});
}

void problem(NodeRecord& r, const std::string& text) {
  std::lock_guard<std::mutex> guard(r.lock);
  r.problems.push_back(text);
}

// Counts the methods running on a node; exclusive ones must be alone.
class Active {
 public:
  Active(NodeRecord& r, bool exclusive, const char* what) : m_record(r) {
    // fetch_add returns the count before this call, so anything but 0 means another method of the
    // node was already running.
    if (r.activeMethods.fetch_add(1) != 0 && exclusive) {
      problem(r, std::string(what) + " overlapped another method of the node");
    }
  }
  ~Active() { m_record.activeMethods.fetch_sub(1); }

 private:
  NodeRecord& m_record;
};

void parameters(AtList* params, AtNodeEntry*) {
  AiNodeParamStr(params, -1, "refuseBuckets", "");
  // A string rather than an integer, so that empty can mean that no write fails.
  AiNodeParamStr(params, -1, "failAtWrite", "");
  AiNodeParamStr(params, -1, "refusePixelTypes", "");
}

std::string stringParameter(const AtNode* node, const char* name) {
  const char* text = AiNodeGetStr(node, hostString(name)).data;
  return text ? text : "";
}

void initialize(AtNode* node) {
  auto r = std::make_shared<NodeRecord>();
  {
    std::lock_guard<std::mutex> guard(g_log.lock);
    g_log.nodes[node] = r;
  }
  // The node owns this heap-allocated shared pointer, which finish deletes; the log keeps a second
  // reference to the same record.
  AiNodeSetLocalData(node, new std::shared_ptr<NodeRecord>(r));
  addEvent(*r, Method::Initialize);
}

// Changed parameters need no work here: open reads the failure settings afresh, and
// supportsPixelType reads its list on each call.
void update(AtNode*) {}

void finish(AtNode* node) {
  auto* holder = static_cast<std::shared_ptr<NodeRecord>*>(AiNodeGetLocalData(node));
  {
    // The inner block ends before the holder is deleted, so the guard's destructor still has a
    // record to count down.
    Active active(**holder, true, "finish");
    addEvent(**holder, Method::Finish);
  }
  delete holder;
}

bool supportsPixelType(const AtNode* node, uint8_t type) {
  // The padding makes only whole words match: a list of "RGBA" becomes " RGBA ", in which " RGB "
  // is not found.
  const std::string refused = " " + stringParameter(node, "refusePixelTypes") + " ";
  return refused.find(" " + wzhost::typeName(type) + " ") == std::string::npos;
}
const char** extension() { return nullptr; }

void open(AtNode* node, AtOutputIterator* outputs, AtBBox2 displayWindow, AtBBox2 dataWindow,
          int32_t bucketSize) {
  auto r = record(node);
  Active active(*r, true, "open");
  addEvent(*r, Method::Open);
  std::vector<recording::Output> seen;
  AtString name{nullptr};
  int32_t type = 0;
  const void* data = nullptr;
  while (AiOutputIteratorGetNext(outputs, &name, &type, &data)) {
    seen.push_back({name.data ? name.data : "", type});
  }
  std::lock_guard<std::mutex> guard(r->lock);
  r->outputsAtOpen = seen;
  r->displayWindow = displayWindow;
  r->dataWindow = dataWindow;
  r->bucketSize = bucketSize;
  // Starts every open with one empty pixel store per output, in iterator order; what an earlier
  // render stored is dropped here, not in close.
  r->pixels.assign(seen.size(), {});
  r->writesThisRender = 0;
  r->refuseBuckets = stringParameter(node, "refuseBuckets") == "true";
  const std::string failAt = stringParameter(node, "failAtWrite");
  // Counts from zero, and -1 never equals the write counter, which starts at 0. Text that is not
  // empty must be a number for std::stoi.
  r->failAtWrite = failAt.empty() ? -1 : std::stoi(failAt);
}

bool needsBucket(AtNode* node, int32_t x, int32_t y, int32_t w, int32_t h, uint16_t threadId) {
  auto r = record(node);
  Active active(*r, false, "needsBucket");
  // Logged before the answer, so a refused bucket still leaves its NeedsBucket event.
  addEvent(*r, Method::NeedsBucket, threadId, x, y, w, h);
  return !r->refuseBuckets;
}

void prepareBucket(AtNode* node, int32_t x, int32_t y, int32_t w, int32_t h, uint16_t threadId) {
  auto r = record(node);
  Active active(*r, false, "prepareBucket");
  addEvent(*r, Method::PrepareBucket, threadId, x, y, w, h);
}

void processBucket(AtNode* node, AtOutputIterator*, AtAOVSampleIterator*, int32_t x, int32_t y, int32_t w,
                   int32_t h, uint16_t threadId) {
  auto r = record(node);
  Active active(*r, false, "processBucket");
  addEvent(*r, Method::ProcessBucket, threadId, x, y, w, h);
}

void writeBucket(AtNode* node, AtOutputIterator* outputs, AtAOVSampleIterator*, int32_t x, int32_t y,
                 int32_t w, int32_t h) {
  auto r = record(node);
  Active active(*r, false, "writeBucket");
  // Counted apart from Active, because a write may overlap the node's other bucket methods but not
  // another write.
  if (r->activeWrites.fetch_add(1) != 0) {
    problem(*r, "two writeBucket calls of one node overlapped");
  }
  // A destructor does the count down so that the deliberate throw and the early return below also
  // undo it; otherwise the next write would be reported as overlapping.
  struct Leave {
    NodeRecord& r;
    ~Leave() { r.activeWrites.fetch_sub(1); }
  } leave{*r};
  addEvent(*r, Method::WriteBucket, 0, x, y, w, h);
  // Long enough that an unlocked renderer would be caught overlapping.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  // With failAtWrite "2", the writes numbered 0 and 1 pass and the third throws. Its event is
  // logged but none of its pixels are stored, and later writes succeed again because the counter
  // has moved on.
  if (r->writesThisRender.fetch_add(1) == r->failAtWrite) {
    throw std::runtime_error("recordingDriver: failing as asked");
  }

  std::vector<std::pair<int32_t, const unsigned char*>> received;
  AtString name{nullptr};
  int32_t type = 0;
  const void* data = nullptr;
  while (AiOutputIteratorGetNext(outputs, &name, &type, &data)) {
    received.emplace_back(type, static_cast<const unsigned char*>(data));
  }
  std::lock_guard<std::mutex> guard(r->lock);
  // The pixel stores were sized in open, so a different count here would index past them. The
  // problem is pushed directly because problem() would lock the same mutex again.
  if (received.size() != r->outputsAtOpen.size()) {
    r->problems.push_back("writeBucket saw another number of outputs than open");
    return;
  }
  for (std::size_t o = 0; o < received.size(); ++o) {
    const std::size_t size = wzrender::pixelTypeSize(static_cast<uint8_t>(received[o].first));
    for (int32_t j = 0; j < h; ++j) {
      for (int32_t i = 0; i < w; ++i) {
        // Bucket data is read row by row, w pixels to a row: with w = 4, the pixel at i = 2, j = 1
        // is number 6, which for 12-byte pixels starts at byte 72.
        const unsigned char* pixel =
            received[o].second + (std::size_t(j) * std::size_t(w) + std::size_t(i)) * size;
        const std::pair<int32_t, int32_t> at{x + i, y + j};
        // Keyed by image position, not bucket position. The count shows a pixel written twice,
        // while the bytes keep only the latest value.
        ++r->pixels[o].writes[at];
        r->pixels[o].bytes[at].assign(pixel, pixel + size);
      }
    }
  }
}

void close(AtNode* node, AtOutputIterator*) {
  auto r = record(node);
  Active active(*r, true, "close");
  addEvent(*r, Method::Close);
}

const AtCommonMethods kCommonMethods = {nullptr, nullptr, parameters, initialize, update, finish};
const AtDriverNodeMethods kDriverMethods = {supportsPixelType, extension,     open,        needsBucket,
                                            prepareBucket,     processBucket, writeBucket, close};
const AtNodeMethods kMethods = {&kCommonMethods, &kDriverMethods};

}  // namespace

extern "C" {

// Index 0 is the sole node type; false for any other index tells the host there are no more.
__attribute__((visibility("default"))) bool NodeLoader(int32_t index, AtNodeLib* record) {
  if (index != 0) {
    return false;
  }
  record->nodeType = AI_NODE_DRIVER;
  record->outputType = AI_TYPE_NONE;
  record->name = "recordingDriver";
  record->methods = &kMethods;
  std::strncpy(record->version, "test", sizeof(record->version) - 1);
  return true;
}

// Exported with C linkage, so it can be looked up by its plain name in the loaded plug-in. The log
// is a static of the plug-in, so the pointer is valid only while that stays loaded.
__attribute__((visibility("default"))) recording::Log* recordingDriverLog() { return &g_log; }

}  // extern "C"
