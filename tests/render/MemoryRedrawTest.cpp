// Repeated renders of one wzDisplay node into the memory receiver, in this
// process: a receiver that takes redraws gets every render of an unchanged
// setup, and any change makes a new one.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "BucketRenderer.h"
#include "CapturingHandler.h"
#include "ImagingLibrary.h"
#include "RenderSetUp.h"
#include "Scene.h"
#include "SceneChannels.h"
#include "WZCoreImage/MemoryDisplayDriver.h"
#include "wzhost/Host.h"

namespace {

using WZCoreImage::MemoryDisplayDriver;

using CapturingHandler = testsupport::CapturingHandler;

// 40 / 16 and 24 / 16 round up to 3 and 2, hence the 6 writeRegion calls a render that the tests
// expect.
constexpr int kWidth = 40, kHeight = 24, kBucket = 16;  // 3 x 2 buckets
const char* const kHandle = "wzrender-redraw";

// Nodes, options and kept images outlive a single test, so they are cleared at both ends. The
// change test also calls SetUp and TearDown itself, so the pair must work when repeated.
class MemoryRedraw : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::setUpRender({kWidth, kHeight, kBucket, 3, 1, {"RGBA RGBA", "Z FLOAT", "N VECTOR"}});
    // Clearing first makes receiversCreated count from zero for the handle, even if something was
    // left from before.
    MemoryDisplayDriver::clear();
    m_node = testsupport::addDisplayNode("memory", "memory");
    wzhost::setStr(m_node, "handle", kHandle);
  }
  void TearDown() override {
    wzhost::destroyAllNodes();
    wzhost::resetOptions();
    MemoryDisplayDriver::clear();
  }

  // The kept image equals the scene, as the options now set it, over its
  // data window.
  static void expectSceneImage(const WZCoreImage::MemoryImage& image) {
    // The settings are read when this is called, not when the image was rendered, so call it
    // before changing any option again.
    const wzrender::ImageSettings settings = wzrender::readSetup().image;
    int wrong = 0;
    for (int y = image.dataWindow.min.y; y <= image.dataWindow.max.y; ++y) {
      for (int x = image.dataWindow.min.x; x <= image.dataWindow.max.x; ++x) {
        const wzrender::PixelValues v = wzrender::shadePixel(settings, x, y);
        for (std::size_t c = 0; c < image.channelNames.size(); ++c) {
          // Each unequal value adds 1. Equality is exact, and the channel's place in channelNames
          // is also its index in the pixel.
          wrong += image.value(x, y, c) != sceneChannelValue(image.channelNames[c], v);
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  static std::size_t bucketCount(const WZCoreImage::MemoryImage& image) {
    const Imath::Box2i& w = image.dataWindow;
    // Worked out from the image's own window, because the crop case renders a smaller area than
    // the 40 x 24 frame and a fixed 6 would not fit it.
    return wzrender::bucketsFor(AtBBox2{w.min.x, w.min.y, w.max.x, w.max.y}, kBucket,
                                wzrender::BucketOrder::Spiral)
        .size();
  }

  // Set anew by each SetUp. It dangles once the node is destroyed, so nothing may use it after
  // that.
  AtNode* m_node = nullptr;
};

TEST_F(MemoryRedraw, UnchangedRendersDrawIntoOneReceiver) {
  CapturingHandler* handler = new CapturingHandler;
  // Holds a reference for the whole test, so the raw pointer is still good for reading the
  // captured lines at the end.
  WZCore::MessageHandlerPtr keep(handler);
  WZCore::MessageHandler::Scope scope(handler);
  wzhost::setBool(m_node, "acceptsRedraws", true);
  for (std::size_t render = 1; render <= 3; ++render) {
    wzrender::render();
    EXPECT_EQ(MemoryDisplayDriver::receiversCreated(kHandle), 1u) << "render " << render;
    auto image = MemoryDisplayDriver::image(kHandle);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->channelNames, (std::vector<std::string>{"R", "G", "B", "A", "Z", "N.R", "N.G", "N.B"}));
    // The count keeps growing, 6, 12, 18, because the same receiver takes each render.
    EXPECT_EQ(image->writeRegionCalls, 6 * render);
    EXPECT_EQ(image->closeImageCalls, 0u) << "a receiver taking redraws stays open";
    expectSceneImage(*image);
  }
  // Destroying the node has to come before the next check, as the receiver is still open until
  // then.
  wzhost::destroyNode(m_node);  // finish closes it
  EXPECT_EQ(MemoryDisplayDriver::image(kHandle)->closeImageCalls, 1u);
  // Checked last, so that messages from the final close would be caught as well.
  EXPECT_EQ(handler->lines(), std::vector<std::string>{});
}

TEST_F(MemoryRedraw, AReceiverWithoutRedrawsIsMadeAnewEachRender) {
  for (std::size_t render = 1; render <= 3; ++render) {
    wzrender::render();
    // Without "acceptsRedraws" the created count follows the renders, 1, 2, 3, while the writes
    // stay at 6 because each new image starts its own count.
    EXPECT_EQ(MemoryDisplayDriver::receiversCreated(kHandle), render);
    auto image = MemoryDisplayDriver::image(kHandle);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->writeRegionCalls, 6u);
    EXPECT_EQ(image->closeImageCalls, 1u);
    expectSceneImage(*image);
  }
}

struct ChangeCase {
  const char* what;
  std::function<void(AtNode*)> change;
  // 1 means the first receiver was kept, 2 that the change replaced it.
  std::size_t receivers;  // after the second render
};

TEST_F(MemoryRedraw, AChangeBetweenRendersMakesANewReceiver) {
  // Pairs real changes with ones that must not count: setting "acceptsRedraws" to the value it
  // already has, or adding an output that gives no channels, keeps the receiver. Reordering the
  // same outputs replaces it, because the channel order changes.
  const ChangeCase cases[] = {
      {"nothing", [](AtNode*) {}, 1},
      {"a node parameter", [](AtNode* n) { wzhost::setFlt(n, "gain", 2.0f); }, 2},
      {"the same node parameter again", [](AtNode* n) { wzhost::setBool(n, "acceptsRedraws", true); }, 1},
      {"the pixel aspect ratio",
       [](AtNode*) { wzhost::setFlt(wzhost::options(), "pixel_aspect_ratio", 2.0f); }, 2},
      {"the crop region",
       [](AtNode*) {
         // Both axes run from 2 to 20 inclusive, a 19 x 19 window inside the frame.
         for (const char* name : {"region_min_x", "region_min_y"}) wzhost::setInt(wzhost::options(), name, 2);
         for (const char* name : {"region_max_x", "region_max_y"})
           wzhost::setInt(wzhost::options(), name, 20);
       },
       2},
      {"the resolution", [](AtNode*) { wzhost::setInt(wzhost::options(), "xres", kWidth + 1); }, 2},
      {"the outputs",
       [](AtNode*) {
         wzhost::setOutputs({"RGBA RGBA", "N VECTOR", "Z FLOAT"});
       },
       2},
      {"an output the plug-in skips",
       [](AtNode*) {
         wzhost::setOutputs({"RGBA RGBA", "Z FLOAT", "N VECTOR", "ID INT"});
       },
       1},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives each case a fresh node, options and counts. GoogleTest's own SetUp came before the
    // first round and its TearDown follows the last, so the calls stay paired.
    TearDown();
    SetUp();
    wzhost::setBool(m_node, "acceptsRedraws", true);
    wzrender::render();
    // Must get the current m_node, since SetUp has just replaced the one from the previous case.
    c.change(m_node);
    wzrender::render();
    EXPECT_EQ(MemoryDisplayDriver::receiversCreated(kHandle), c.receivers);
    auto image = MemoryDisplayDriver::image(kHandle);
    ASSERT_TRUE(image);
    // The current receiver holds the second render, complete, drawn over
    // the first when it was kept.
    EXPECT_EQ(image->writeRegionCalls, bucketCount(*image) * (c.receivers == 1 ? 2 : 1));
    // A replacement receiver takes redraws too, so it is still open after its first render.
    EXPECT_EQ(image->closeImageCalls, 0u);
    expectSceneImage(*image);
  }
}

}  // namespace
