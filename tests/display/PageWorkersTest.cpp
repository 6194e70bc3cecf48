// A new image's pages made present off the storer: where the storer is about
// to write, by the storer itself, and all of them by the page workers, which
// let go of an image dropped while they page it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "Catalogue.h"
#include "PageWorkers.h"

using wzdisplay::Image;
using wzdisplay::PageWorkers;
using wzdisplay::Rect;

namespace {

constexpr int width = 3840, height = 2160;

std::shared_ptr<Image> newImage() {
  return std::make_shared<Image>(1, "im", width, height, std::vector<std::string>{"R", "G", "B"}, 0);
}

// Whether the page holding pixel (x, y) of the plane is present.
bool present(const wzdisplay::Plane& plane, int x, int y) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(&plane[std::size_t(y) * width + std::size_t(x)]);
  unsigned char resident = 0;
  if (::mincore(reinterpret_cast<void*>(at / page * page), page, &resident) != 0) return false;
  return (resident & 1) != 0;
}

bool allPresent(const Image& image) {
  return image.read([](const wzdisplay::ImagePixels& pixels) {
    for (const auto& plane : pixels.planes) {
      for (int y = 0; y < height; y += 64) {
        if (!present(plane, 0, y) || !present(plane, width - 1, y)) return false;
      }
    }
    return true;
  });
}

// Rows of the image whose first and last pixels are both present, over all planes.
int presentRows(const Image& image) {
  return image.read([](const wzdisplay::ImagePixels& pixels) {
    int rows = 0;
    for (const auto& plane : pixels.planes) {
      for (int y = 0; y < height; ++y) rows += present(plane, 0, y) && present(plane, width - 1, y);
    }
    return rows;
  });
}

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

bool canPopulate() {
  const WZCore::ZeroedBuffer probe(std::size_t(1) << 20);
  return probe.populate(0, 4096);
}

TEST(PageWorkers, TheStorerMakesTheRowsItIsAboutToWriteAndNoOthers) {
  if (!canPopulate()) GTEST_SKIP() << "this system cannot make pages present ahead";
  PageWorkers pages(0);  // no threads: only what the storer asks for is made
  struct Case {
    Rect rect;
    // A row far from the rect's (a huge page may reach 2 MB past them), left as it was.
    int elsewhereY;
  };
  // A bucket in the middle, as a renderer that starts there sends first; one near the top,
  // whose last row runs past the first 2 MB of each plane; one at the bottom right corner,
  // the last pixel of every plane.
  for (const Case& c : {Case{{1920, 1024, 64, 64}, 0}, Case{{2000, 73, 64, 64}, 1800},
                        Case{{width - 64, height - 64, 64, 64}, 300}}) {
    SCOPED_TRACE(c.rect.y);
    const auto image = newImage();
    pages.prefault(image);
    image->read([&](const wzdisplay::ImagePixels& pixels) {
      for (const auto& plane : pixels.planes) {
        EXPECT_FALSE(present(plane, c.rect.x, c.rect.y));
        EXPECT_FALSE(present(plane, c.rect.x + c.rect.width - 1, c.rect.y + c.rect.height - 1));
      }
    });
    pages.makePresent(*image, c.rect);
    image->read([&](const wzdisplay::ImagePixels& pixels) {
      for (const auto& plane : pixels.planes) {
        EXPECT_TRUE(present(plane, c.rect.x, c.rect.y));
        EXPECT_TRUE(present(plane, c.rect.x + c.rect.width - 1, c.rect.y + c.rect.height - 1));
        EXPECT_FALSE(present(plane, 0, c.elsewhereY));
      }
      // The pages are made without a write: the image still reads as zeros.
      EXPECT_EQ(pixels.planes[1][std::size_t(c.rect.y) * width + std::size_t(c.rect.x)], 0.0f);
    });
  }
}

TEST(PageWorkers, ThreadsMakeAWholeImagePresentAndLetGoOfOneDroppedMeanwhile) {
  if (!canPopulate()) GTEST_SKIP() << "this system cannot make pages present ahead";
  PageWorkers pages(2);
  auto image = newImage();
  image->storedRow = 1024;  // they start there, and still reach the top and the bottom
  pages.prefault(image);
  EXPECT_TRUE(eventually([&] { return allPresent(*image); }));

  // One dropped at once: the threads hold it only for a step, so it goes, and they stop.
  auto dropped = newImage();
  const std::weak_ptr<Image> gone = dropped;
  pages.prefault(dropped);
  pages.release({std::move(dropped)});
  EXPECT_TRUE(eventually([&] { return gone.expired(); }));
}

TEST(PageWorkers, ADroppedImageStillHeldElsewhereIsPagedNoMore) {
  if (!canPopulate()) GTEST_SKIP() << "this system cannot make pages present ahead";
  PageWorkers pages(2);
  // The threads are busy with the first while the second is made and dropped; a storer still
  // writing into it holds it. The third, after it, shows that the threads have passed it.
  const auto first = newImage(), dropped = newImage(), after = newImage();
  pages.prefault(first);
  pages.prefault(dropped);
  pages.release({dropped});
  pages.prefault(after);
  EXPECT_TRUE(eventually([&] { return allPresent(*first) && allPresent(*after); }));
  // Nothing of it, but for a band or two should a thread have reached it before it was
  // dropped (a band is 2 MB, some 140 of these rows): well under a tenth. Paged whole, it
  // would be every row.
  EXPECT_LT(presentRows(*dropped), 3 * height / 10) << "of " << 3 * height << " rows";
}

}  // namespace
