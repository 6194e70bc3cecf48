// The procedural scene: a pure function of the pixel, sensible AOVs, the
// sample pattern, pixel type conversions, and the bucket layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <thread>

#include "BucketRenderer.h"
#include "Scene.h"

namespace {

using wzrender::ImageSettings;
using wzrender::PixelValues;
using wzrender::shadePixel;

// Compares representations, not values: 0.0f and -0.0f count as different, while two NaNs with the
// same bits count as equal.
bool sameBits(const PixelValues& a, const PixelValues& b) {
  // Field by field: the struct may have padding.
  return std::memcmp(&a.rgba, &b.rgba, sizeof a.rgba) == 0 &&
         std::memcmp(&a.diffuse, &b.diffuse, sizeof a.diffuse) == 0 &&
         std::memcmp(&a.specular, &b.specular, sizeof a.specular) == 0 &&
         std::memcmp(&a.albedo, &b.albedo, sizeof a.albedo) == 0 &&
         std::memcmp(&a.z, &b.z, sizeof a.z) == 0 && std::memcmp(&a.n, &b.n, sizeof a.n) == 0 &&
         std::memcmp(&a.p, &b.p, sizeof a.p) == 0 && a.id == b.id;
}

// Sets only the fields the tests vary; the others keep the defaults of ImageSettings.
ImageSettings settings(int xres, int yres, int samples, float pixelAspect = 1.0f) {
  ImageSettings s;
  s.xres = xres;
  s.yres = yres;
  s.samples = samples;
  s.pixelAspect = pixelAspect;
  return s;
}

TEST(Scene, SamePixelGivesTheSameValuesOnAnyThread) {
  const ImageSettings s = settings(64, 48, 9, 1.25f);
  std::vector<PixelValues> reference;
  // The range runs 4 pixels past the frame on each side, in steps of 3: 19 rows of 24 pixels, so
  // 456 values, some of them outside the image.
  for (int y = -4; y < 52; y += 3) {
    for (int x = -4; x < 68; x += 3) {
      reference.push_back(shadePixel(s, x, y));
    }
  }
  // Sized before the threads start, so the references they hold stay valid. Each thread appends to
  // its own vector, and the results are read only after the joins, so no lock is needed.
  std::vector<std::vector<PixelValues>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& out : perThread) {
    threads.emplace_back([&out, &s] {
      for (int y = -4; y < 52; y += 3) {
        for (int x = -4; x < 68; x += 3) {
          out.push_back(shadePixel(s, x, y));
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto& out : perThread) {
    // An assertion rather than an expectation, because the loop below indexes reference by the
    // positions of out.
    ASSERT_EQ(out.size(), reference.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_TRUE(sameBits(out[i], reference[i])) << "pixel " << i;
    }
  }
}

// Whole-frame invariants at one sample per pixel, where there is no blending.
TEST(Scene, AovsAgreeWithWhatWasHit) {
  const ImageSettings s = settings(80, 60, 1);
  std::set<int32_t> ids;
  for (int y = 0; y < s.yres; ++y) {
    for (int x = 0; x < s.xres; ++x) {
      const PixelValues v = shadePixel(s, x, y);
      ids.insert(v.id);
      if (v.id == wzrender::kBackgroundId) {
        EXPECT_EQ(v.rgba, Imath::Color4f(0, 0, 0, 0)) << x << "," << y;
        EXPECT_EQ(v.z, wzrender::kBackgroundDepth);
        EXPECT_EQ(v.n, Imath::V3f(0.0f));
        EXPECT_EQ(v.albedo, Imath::Color3f(0.0f));
        // The checks below need a surface; the background's normal, for one, has length 0 instead
        // of 1.
        continue;
      }
      EXPECT_EQ(v.rgba.a, 1.0f) << x << "," << y;
      EXPECT_GT(v.z, 0.0f);
      EXPECT_LT(v.z, 100.0f);
      EXPECT_NEAR(v.n.length(), 1.0f, 1e-5f);
      EXPECT_GE(v.p.y, -1e-4f);  // nothing lies below the ground
      // The beauty colour is the sum of the two lighting AOVs, within rounding. Checked on red and
      // blue.
      EXPECT_NEAR(v.rgba.r, v.diffuse.x + v.specular.x, 1e-6f);
      EXPECT_NEAR(v.rgba.b, v.diffuse.z + v.specular.z, 1e-6f);
      EXPECT_GT(v.albedo.x + v.albedo.y + v.albedo.z, 0.0f);
      if (v.id == wzrender::kGroundId) {
        EXPECT_EQ(v.n, Imath::V3f(0, 1, 0));
        EXPECT_NEAR(v.p.y, 0.0f, 1e-4f);
      }
    }
  }
  // Background, ground and three spheres are all in view.
  EXPECT_EQ(ids, (std::set<int32_t>{0, 1, 2, 3, 4}));
}

TEST(Scene, GroundHasLitAndShadowedParts) {
  // A shadow leaves only the ambient term: diffuse is then a fixed small
  // fraction of the albedo, and lit ground is much brighter than that.
  const ImageSettings s = settings(80, 60, 1);
  int shadowed = 0, lit = 0;
  for (int y = 0; y < s.yres; ++y) {
    for (int x = 0; x < s.xres; ++x) {
      const PixelValues v = shadePixel(s, x, y);
      if (v.id != wzrender::kGroundId) {
        continue;
      }
      // Dividing by the albedo removes the surface colour, leaving the light received. With an
      // albedo of 0.5, a diffuse of 0.04 gives 0.08 and counts as shadowed, and 0.3 gives 0.6 and
      // counts as lit.
      const float ratio = v.diffuse.x / v.albedo.x;
      (ratio < 0.1f ? shadowed : lit) += 1;
      if (ratio < 0.1f) {
        // The shadow must cut off the highlight along with the direct diffuse light.
        EXPECT_EQ(v.specular, Imath::Color3f(0.0f)) << x << "," << y;
      }
    }
  }
  // Guards against the test passing without any shadow in view, where the check on specular would
  // never run.
  EXPECT_GT(shadowed, 5);
  EXPECT_GT(lit, shadowed);
}

TEST(Scene, AntiAliasingBlendsEdgesOnly) {
  const ImageSettings one = settings(80, 60, 1), many = settings(80, 60, 16);
  int fractional = 0;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 80; ++x) {
      // A single sample either hits something or misses, so alpha is exactly 0 or 1. With 16
      // samples it is the covered share: 4 hits would give 0.25.
      const float a1 = shadePixel(one, x, y).rgba.a;
      const float a16 = shadePixel(many, x, y).rgba.a;
      EXPECT_TRUE(a1 == 0.0f || a1 == 1.0f);
      EXPECT_GE(a16, 0.0f);
      EXPECT_LE(a16, 1.0f);
      // The comparison adds 1 for a partly covered pixel and 0 otherwise.
      fractional += a16 > 0.0f && a16 < 1.0f;
    }
  }
  EXPECT_GT(fractional, 10);    // the horizon and the spheres' outlines
  // The frame has 80 x 60 = 4800 pixels, so this bound is a quarter of it.
  EXPECT_LT(fractional, 1200);  // but not the whole frame
}

TEST(Scene, PixelAspectStretchesAboutTheCentre) {
  // With odd sizes and one sample, the centre pixel's ray is the camera axis
  // whatever the pixel aspect; away from it the view changes.
  const PixelValues centre1 = shadePixel(settings(101, 101, 1, 1.0f), 50, 50);
  const PixelValues centre2 = shadePixel(settings(101, 101, 1, 2.0f), 50, 50);
  EXPECT_TRUE(sameBits(centre1, centre2));
  int differ = 0;
  // Looks at 11 rows of the centre column, 0 to 100. Row 50 is the centre and cannot differ, so at
  // least 6 of the other 10 must.
  for (int y = 0; y < 101; y += 10) {
    differ += !sameBits(shadePixel(settings(101, 101, 1, 1.0f), 50, y),
                        shadePixel(settings(101, 101, 1, 2.0f), 50, y));
  }
  EXPECT_GT(differ, 5);
}

TEST(Scene, PixelsOutsideTheFrameContinueTheView) {
  const ImageSettings s = settings(64, 48, 4);
  // Points to the left, right, above and below the frame, and one just off its top left corner.
  for (const auto& [x, y] :
       std::vector<std::pair<int, int>>{{-40, 10}, {100, 30}, {30, -100}, {30, 200}, {-1, -1}}) {
    const PixelValues v = shadePixel(s, x, y);
    for (float f : {v.rgba.r, v.rgba.g, v.rgba.b, v.rgba.a, v.z, v.n.x, v.p.z, v.diffuse.y, v.specular.z}) {
      EXPECT_TRUE(std::isfinite(f)) << x << "," << y;
    }
  }
  // Below the frame the camera looks further down, at the ground.
  EXPECT_EQ(shadePixel(s, 32, 48 + 20).id, wzrender::kGroundId);
  // Far above it, only the background.
  EXPECT_EQ(shadePixel(s, 32, -100).id, wzrender::kBackgroundId);
}

TEST(Scene, SamplePatternIsStratifiedInsideThePixel) {
  // A single sample sits in the middle of the pixel, which the tests at one sample per pixel rely
  // on.
  EXPECT_EQ(wzrender::samplePattern(1), (std::vector<Imath::V2f>{{0.5f, 0.5f}}));
  // A count of 0 still yields one sample, so a pixel is never left without any.
  EXPECT_EQ(wzrender::samplePattern(0).size(), 1u);
  // 2 is included because it is not a square number, so the pattern cannot depend on a square grid
  // of samples.
  for (int n : {2, 4, 9, 16, 25}) {
    const std::vector<Imath::V2f> pattern = wzrender::samplePattern(n);
    ASSERT_EQ(pattern.size(), std::size_t(n));
    std::set<int> columns, rows;
    for (const Imath::V2f& p : pattern) {
      EXPECT_GE(p.x, 0.0f);
      EXPECT_LT(p.x, 1.0f);
      EXPECT_GE(p.y, 0.0f);
      EXPECT_LT(p.y, 1.0f);
      // Truncation gives the column index: with n = 4, x = 0.6 becomes 2.4 and so column 2. Two
      // samples in one column would leave the set smaller than n.
      columns.insert(static_cast<int>(p.x * n));
      rows.insert(static_cast<int>(p.y * n));
    }
    // One sample in each of n columns and each of n rows.
    EXPECT_EQ(columns.size(), std::size_t(n)) << n;
    EXPECT_EQ(rows.size(), std::size_t(n)) << n;
  }
}

// One conversion and its expected result. An empty floats list means that integer holds the
// expectation instead.
struct ConversionCase {
  wzrender::Aov aov;
  uint8_t type;
  std::vector<float> floats;  // expected, for the float types
  int64_t integer;            // expected, for the others
};

TEST(Scene, WritePixelConvertsToEveryPixelType) {
  // Nearly all components differ from one another, so a swapped channel or a wrong AOV shows up in
  // the result.
  PixelValues v;
  v.rgba = {0.25f, 0.5f, 0.75f, 0.5f};
  v.diffuse = {0.1f, 0.2f, 0.3f};
  v.specular = {0.4f, 0.5f, 0.6f};
  v.albedo = {0.7f, 0.8f, 0.9f};
  v.z = 7.5f;
  v.n = {0.0f, 1.0f, 0.0f};
  v.p = {-1.0f, 2.0f, 3.0f};
  v.id = 3;
  using wzrender::Aov;
  // The first component feeds the single-value types. As a byte, 0.25 * 255 = 63.75 is rounded to
  // 64, and 7.5 is clamped to 255. As an integer, 7.5 is cut to 7. The normal's boolean is 0
  // because its x is 0, although its y is 1.
  const ConversionCase cases[] = {
      {Aov::RGBA, AI_TYPE_RGBA, {0.25f, 0.5f, 0.75f, 0.5f}, 0},
      {Aov::RGBA, AI_TYPE_RGB, {0.25f, 0.5f, 0.75f}, 0},
      {Aov::RGBA, AI_TYPE_FLOAT, {0.25f}, 0},
      {Aov::Diffuse, AI_TYPE_RGB, {0.1f, 0.2f, 0.3f}, 0},
      {Aov::Diffuse, AI_TYPE_RGBA, {0.1f, 0.2f, 0.3f, 0.5f}, 0},  // coverage as alpha
      {Aov::Specular, AI_TYPE_VECTOR, {0.4f, 0.5f, 0.6f}, 0},
      {Aov::Albedo, AI_TYPE_VECTOR2, {0.7f, 0.8f}, 0},
      {Aov::Z, AI_TYPE_FLOAT, {7.5f}, 0},
      {Aov::Z, AI_TYPE_RGB, {7.5f, 0.0f, 0.0f}, 0},
      {Aov::N, AI_TYPE_VECTOR, {0.0f, 1.0f, 0.0f}, 0},
      {Aov::N, AI_TYPE_RGBA, {0.0f, 1.0f, 0.0f, 0.0f}, 0},
      {Aov::P, AI_TYPE_VECTOR, {-1.0f, 2.0f, 3.0f}, 0},
      {Aov::ID, AI_TYPE_FLOAT, {3.0f}, 0},
      {Aov::ID, AI_TYPE_INT, {}, 3},
      {Aov::ID, AI_TYPE_UINT, {}, 3},
      {Aov::Z, AI_TYPE_INT, {}, 7},
      {Aov::P, AI_TYPE_INT, {}, -1},
      {Aov::P, AI_TYPE_UINT, {}, 0},  // negative clamps to 0
      {Aov::ID, AI_TYPE_BOOLEAN, {}, 1},
      {Aov::N, AI_TYPE_BOOLEAN, {}, 0},
      {Aov::RGBA, AI_TYPE_BYTE, {}, 64},
      {Aov::Z, AI_TYPE_BYTE, {}, 255},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "aov " << int(c.aov) << " type " << int(c.type));
    const std::size_t size = wzrender::pixelTypeSize(c.type);
    ASSERT_GT(size, 0u);
    // One guard byte follows the pixel; if it no longer holds 0xAB, the conversion wrote too much.
    std::vector<unsigned char> bytes(size + 1, 0xAB);
    wzrender::writePixel(v, c.aov, c.type, bytes.data());
    EXPECT_EQ(bytes[size], 0xAB) << "wrote past the pixel";
    if (!c.floats.empty()) {
      ASSERT_EQ(c.floats.size() * sizeof(float), size);
      // Copied with memcpy because the byte buffer carries no promise of alignment for floats. The
      // comparison is exact, since float types take the values unchanged.
      std::vector<float> got(c.floats.size());
      std::memcpy(got.data(), bytes.data(), size);
      EXPECT_EQ(got, c.floats);
    } else if (size == 4 && c.type == AI_TYPE_INT) {
      int32_t got;
      std::memcpy(&got, bytes.data(), 4);
      EXPECT_EQ(got, c.integer);
    } else if (size == 4) {
      uint32_t got;
      std::memcpy(&got, bytes.data(), 4);
      EXPECT_EQ(got, c.integer);
    } else {
      // What remains are the one-byte types, boolean and byte.
      EXPECT_EQ(bytes[0], c.integer);
    }
  }
  // Size 0 is the answer for types that cannot be a pixel.
  EXPECT_EQ(wzrender::pixelTypeSize(AI_TYPE_STRING), 0u);
  EXPECT_EQ(wzrender::pixelTypeSize(AI_TYPE_MATRIX), 0u);
}

struct BucketCase {
  AtBBox2 window;
  int32_t size;
  wzrender::BucketOrder order;
  std::size_t expectedCount;
};

TEST(Buckets, CoverTheWindowExactlyOnce) {
  using wzrender::BucketOrder;
  // The counts are columns times rows, each rounded up. A 100 x 50 window in buckets of 16 gives 7
  // x 4 = 28, and the 56 x 68 window with negative corners in buckets of 9 gives 7 x 8 = 56. The
  // last window has maxx below minx, is therefore empty and yields no buckets.
  const BucketCase cases[] = {
      {{0, 0, 127, 127}, 64, BucketOrder::Spiral, 4},  {{0, 0, 127, 127}, 64, BucketOrder::TopDown, 4},
      {{0, 0, 99, 49}, 16, BucketOrder::Spiral, 28},   {{0, 0, 99, 49}, 16, BucketOrder::TopDown, 28},
      {{-20, -7, 35, 60}, 9, BucketOrder::Spiral, 56}, {{-20, -7, 35, 60}, 9, BucketOrder::TopDown, 56},
      {{5, 5, 5, 5}, 64, BucketOrder::Spiral, 1},      {{0, 0, 639, 0}, 1, BucketOrder::Spiral, 640},
      {{0, 0, 0, 99}, 7, BucketOrder::Spiral, 15},     {{3, 3, 2, 9}, 8, BucketOrder::Spiral, 0},
  };
  for (const BucketCase& c : cases) {
    const AtBBox2& w = c.window;
    SCOPED_TRACE(testing::Message() << w.minx << "," << w.miny << "," << w.maxx << "," << w.maxy << " size "
                                    << c.size << " order " << int(c.order));
    const std::vector<wzrender::Bucket> buckets = wzrender::bucketsFor(w, c.size, c.order);
    EXPECT_EQ(buckets.size(), c.expectedCount);
    // Counts how often each pixel is covered. The right number of distinct pixels, each seen once
    // and inside the window, together prove an exact cover.
    std::map<std::pair<int, int>, int> seen;
    for (const wzrender::Bucket& b : buckets) {
      EXPECT_GE(b.width, 1);
      EXPECT_GE(b.height, 1);
      EXPECT_LE(b.width, c.size);
      EXPECT_LE(b.height, c.size);
      // Measured from the window's corner, not from 0: with minx = -20 and size 9 the columns
      // start at -20, -11, -2 and so on.
      EXPECT_EQ((b.x - w.minx) % c.size, 0);  // on the grid from the window's corner
      EXPECT_EQ((b.y - w.miny) % c.size, 0);
      for (int y = b.y; y < b.y + b.height; ++y) {
        for (int x = b.x; x < b.x + b.width; ++x) {
          ++seen[{x, y}];
        }
      }
    }
    // Bounds are inclusive, hence the + 1. The empty window needs its own case, as its height
    // alone is still positive.
    const long area = w.maxx < w.minx ? 0 : long(w.maxx - w.minx + 1) * (w.maxy - w.miny + 1);
    EXPECT_EQ(long(seen.size()), area);
    for (const auto& [pixel, count] : seen) {
      EXPECT_EQ(count, 1) << pixel.first << "," << pixel.second;
      EXPECT_TRUE(pixel.first >= w.minx && pixel.first <= w.maxx && pixel.second >= w.miny &&
                  pixel.second <= w.maxy);
    }
  }
}

TEST(Buckets, TopDownIsRowsLeftToRightAndSpiralStartsInTheMiddle) {
  const AtBBox2 window{0, 0, 79, 49};  // 5 x 5 buckets of 16 (the last row 2 high)
  const auto top = wzrender::bucketsFor(window, 16, wzrender::BucketOrder::TopDown);
  // 80 / 16 gives 5 columns, and 50 / 16 rounded up gives 4 rows.
  ASSERT_EQ(top.size(), 20u);
  for (std::size_t i = 1; i < top.size(); ++i) {
    // Either further right in the same row or in a lower row. Being strict, it also rules out
    // duplicates.
    const bool next = (top[i].y == top[i - 1].y && top[i].x > top[i - 1].x) || top[i].y > top[i - 1].y;
    EXPECT_TRUE(next) << i;
  }
  const auto spiral = wzrender::bucketsFor(AtBBox2{0, 0, 79, 79}, 16, wzrender::BucketOrder::Spiral);
  ASSERT_EQ(spiral.size(), 25u);
  // In a 5 x 5 grid the middle bucket has index 2 both ways, so it starts at 2 * 16 = 32.
  EXPECT_EQ(spiral[0].x, 32);
  EXPECT_EQ(spiral[0].y, 32);
  // Each ring around the centre comes before the next one.
  int ring = 0;
  for (const wzrender::Bucket& b : spiral) {
    // The ring is the larger of the two distances from the middle, in buckets. A bucket at (48, 0)
    // has indices 3 and 0, so distances 1 and 2, and lies in ring 2.
    const int r = std::max(std::abs(b.x / 16 - 2), std::abs(b.y / 16 - 2));
    EXPECT_GE(r, ring);
    ring = r;
  }
  // Neighbours follow each other in the inner rings.
  for (std::size_t i = 1; i < 9; ++i) {
    // The first nine buckets are the centre and the ring around it. A summed distance of 16 means
    // one step sideways or up or down, never a diagonal one.
    EXPECT_EQ(std::abs(spiral[i].x - spiral[i - 1].x) + std::abs(spiral[i].y - spiral[i - 1].y), 16) << i;
  }
}

}  // namespace
