// Two nodes rendering at once on several threads, each node's buckets
// serialised as the renderer serialises them: every bucket must reach its own
// node's receiver with its own pixels.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "PluginHarness.h"

namespace plugintest {
namespace {

// The image has to be a whole number of buckets wide and high, as the divisions drop any
// remainder: 64 / 8 gives 8 buckets a side, 64 per node.
constexpr int kImageSize = 64;
constexpr int kBucketSize = 8;
constexpr int kBucketsPerNode = (kImageSize / kBucketSize) * (kImageSize / kBucketSize);
constexpr int kThreads = 6;

float imageValue(int nodeIndex, int output, int x, int y, int component) {
  // Gives every component its own number: the pixel part peaks at 4095 * 8 + 7 = 32767, well below
  // the step between outputs. All values used stay under 2^24, so a float holds them exactly and
  // can be compared with ==.
  return static_cast<float>(nodeIndex * 4000000 + output * 1000000 + (y * kImageSize + x) * 8 + component);
}

// The mutex makes this type neither copyable nor movable, so the nodes sit in a plain array and
// are used by reference. The channel count must equal the sum of the outputs' components.
struct RenderingNode {
  AtNode* node;
  std::vector<Output> outputs;
  std::size_t channels;
  std::mutex writeBucketLock;  // the renderer runs one writeBucket per node at a time
};

class TwoNodes : public DriverFixture {};

TEST_F(TwoNodes, DeliverTheirOwnBucketsFromManyThreads) {
  RenderingNode nodes[2] = {
      {node, {{"RGBA", AI_TYPE_RGBA}, {"Z", AI_TYPE_FLOAT}, {"N", AI_TYPE_VECTOR}}, 8, {}},
      {wzhost::createNode("wzDisplay", "second"), {{"RGBA", AI_TYPE_RGBA}}, 4, {}},
  };
  wzhost::setStr(nodes[1].node, "driverType", kType);
  // Opened one after the other before any thread starts: this order is what ties receiver 1 to
  // nodes[0] and receiver 2 to nodes[1] in the checks below.
  for (RenderingNode& n : nodes) {
    wzhost::OutputIterator outputs;
    for (const Output& o : n.outputs) {
      outputs.add(o.name, o.type, nullptr);
    }
    driver->open(n.node, outputs.get(), box(0, 0, kImageSize - 1, kImageSize - 1),
                 box(0, 0, kImageSize - 1, kImageSize - 1), kBucketSize);
  }
  ASSERT_EQ(script->creations().size(), 2u);

  // Hands each index to exactly one thread. Even indices go to the first node and odd ones to the
  // second, so b = 19 is bucket 9 of the second node, with its corner at (8, 8).
  std::atomic<int> nextBucket{0};
  auto work = [&] {
    for (int b; (b = nextBucket.fetch_add(1)) < 2 * kBucketsPerNode;) {
      const int nodeIndex = b % 2;
      RenderingNode& n = nodes[nodeIndex];
      const int bucket = b / 2;
      const int bx = (bucket % (kImageSize / kBucketSize)) * kBucketSize;
      const int by = (bucket / (kImageSize / kBucketSize)) * kBucketSize;

      std::vector<std::vector<float>> pixels(n.outputs.size());
      wzhost::OutputIterator iterator;
      for (std::size_t o = 0; o < n.outputs.size(); ++o) {
        const int k = componentsOf(n.outputs[o].type);
        pixels[o].resize(kBucketSize * kBucketSize * k);
        for (int j = 0; j < kBucketSize; ++j) {
          for (int i = 0; i < kBucketSize; ++i) {
            for (int c = 0; c < k; ++c) {
              pixels[o][(j * kBucketSize + i) * k + c] =
                  imageValue(nodeIndex, static_cast<int>(o), bx + i, by + j, c);
            }
          }
        }
        iterator.add(n.outputs[o].name, n.outputs[o].type, pixels[o].data());
      }
      // One lock per node, not one for both: calls for the same node never overlap, while calls
      // for different nodes may, which is the situation under test. The pixels are filled outside
      // the lock.
      std::lock_guard<std::mutex> lock(n.writeBucketLock);
      driver->writeBucket(n.node, iterator.get(), nullptr, bx, by, kBucketSize, kBucketSize);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(work);
  }
  // The threads use nodes and nextBucket by reference, and the checks read what they logged, so
  // all must have finished first.
  for (std::thread& t : threads) {
    t.join();
  }

  // Receiver 1 belongs to the first node, receiver 2 to the second.
  std::map<int, std::set<std::pair<int, int>>> corners;
  for (const Event& w : script->events(Event::WriteRegion)) {
    ASSERT_TRUE(w.receiver == 1 || w.receiver == 2);
    const int nodeIndex = w.receiver - 1;
    const RenderingNode& n = nodes[nodeIndex];
    ASSERT_EQ(w.count, static_cast<std::size_t>(kBucketSize * kBucketSize) * n.channels);
    EXPECT_TRUE(corners[w.receiver].insert({w.region.min.x, w.region.min.y}).second)
        << "bucket delivered twice: " << w;
    for (int j = 0; j < kBucketSize; ++j) {
      for (int i = 0; i < kBucketSize; ++i) {
        // Counts on across the outputs: in the first node RGBA takes channels 0 to 3, Z 4 and N 5
        // to 7.
        std::size_t channel = 0;
        for (std::size_t o = 0; o < n.outputs.size(); ++o) {
          for (int c = 0; c < componentsOf(n.outputs[o].type); ++c, ++channel) {
            const float expected =
                imageValue(nodeIndex, static_cast<int>(o), w.region.min.x + i, w.region.min.y + j, c);
            ASSERT_EQ(w.values[(j * kBucketSize + i) * n.channels + channel], expected)
                << w << " pixel " << i << "," << j << " channel " << channel;
          }
        }
      }
    }
  }
  // Corners are distinct by the insert check above, so a full count means that no bucket was lost.
  EXPECT_EQ(corners[1].size(), static_cast<std::size_t>(kBucketsPerNode));
  EXPECT_EQ(corners[2].size(), static_cast<std::size_t>(kBucketsPerNode));
  EXPECT_TRUE(messages().empty());

  for (RenderingNode& n : nodes) {
    driver->close(n.node, nullptr);
  }
  EXPECT_EQ(script->events(Event::CloseImage).size(), 2u);
}

}  // namespace
}  // namespace plugintest
