// What a catalogue's observer, told of pixels stored, finds when it reads the
// image: the pixels, their levels of detail made again from them and the bucket
// in the progress, and no lock of the catalogue's or the image's held.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "LevelPixels.h"

namespace wzdisplay {
namespace {

namespace Protocol = WZCoreImage::DisplayProtocol;

// What the image held when the observer was told, read as a viewer reads it.
struct Seen {
  std::uint64_t revision = 0;
  std::uint64_t recorded = 0;  // buckets in the progress
  std::uint64_t covered = 0;
  float level = 0;  // the level-2 pixel over the rectangle, from the image's levels
};

class Reader : public CatalogueObserver {
 public:
  explicit Reader(const Catalogue& catalogue) : m_catalogue(catalogue) {}
  void catalogueChanged() override {}
  void pixelsChanged(std::uint32_t id, const Rect& rect) override {
    // Both locks are free: the catalogue's to look the image up, the image's to read it.
    const ImagePtr image = m_catalogue.find(id);
    ASSERT_TRUE(image);
    const LevelGeometry level2(image->width, image->height, 2);
    seen.push_back(image->read([&](const ImagePixels& pixels) {
      const Rect at = levelRectOf(level2, rect);
      return Seen{pixels.revision, pixels.progress.recorded(), pixels.progress.covered(),
                  tilePixels(pixels, {0}, level2, Rect{at.x, at.y, 1, 1})[0]};
    }));
  }
  std::vector<Seen> seen;

 private:
  const Catalogue& m_catalogue;
};

TEST(PixelsWritten, AnObserverFindsTheWriteWithItsLevelsAndItsProgress) {
  Catalogue catalogue(std::uint64_t(1) << 30);
  std::string reason;
  const ImagePtr image = catalogue.create("i", 1024, 1024, {"R"}, reason);
  ASSERT_TRUE(image) << reason;
  ASSERT_TRUE(catalogue.addLevels(image));
  const auto reader = std::make_shared<Reader>(catalogue);
  catalogue.addObserver(reader);
  struct Bucket {
    Rect rect;  // a level-2 pixel's whole block: its value is the bucket's
    float value;
  };
  // The same block three times: each read in the telling made the block's level cells, so
  // a level read before the write marked them would give the value before.
  const Bucket buckets[] = {
      {{64, 32, 4, 4}, 1.0f}, {{64, 32, 4, 4}, 2.0f}, {{64, 32, 4, 4}, 3.0f}, {{512, 900, 4, 4}, 7.0f}};
  std::uint64_t written = 0;
  for (const Bucket& b : buckets) {
    Protocol::Buffer bytes;
    const std::vector<float> values(16, b.value);
    Protocol::appendUpdateImageV2(bytes, false, "i", {"R"}, b.rect.x, b.rect.y, b.rect.width, b.rect.height,
                                  values.data());
    Protocol::Packet packet;
    ASSERT_TRUE(Protocol::decodePacket(bytes.data(), bytes.size(), Protocol::Limits{}, packet, reason))
        << reason;
    ASSERT_TRUE(catalogue.update(packet, reason)) << reason;
    ++written;
    ASSERT_EQ(reader->seen.size(), written);
    const Seen& seen = reader->seen.back();
    EXPECT_EQ(seen.revision, written);
    EXPECT_EQ(seen.recorded, written) << "the bucket is in the progress before the observer is told";
    EXPECT_EQ(seen.covered, written < 4 ? 16u : 32u);
    EXPECT_EQ(seen.level, b.value) << "the levels are marked before the observer is told";
  }
}

}  // namespace
}  // namespace wzdisplay
