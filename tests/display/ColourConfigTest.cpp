// OpenColorIO configs: their displays and views, and the tables baked from them,
// checked against the transfer functions computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "ColourConfig.h"
#include "StudioColourConfig.h"
#include "TemporaryFolder.h"

namespace {

using testsupport::studioConfig;
using testsupport::writeConfig;
using wzdisplay::ColourConfig;
using wzdisplay::ViewTable;

// The sRGB curve: a straight line near black, a power above it. For example 0.5 gives about 0.735.
// Values over 1 are not clamped, so they can be compared with the table too.
double srgbEncode(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }

TEST(ColourConfig, ListsDisplaysAndViewsWithTheConfigsDefaults) {
  testsupport::TemporaryFolder folder;
  std::string why;
  const auto config = ColourConfig::load(writeConfig(folder, studioConfig), why);
  ASSERT_TRUE(config) << why;
  ASSERT_EQ(config->displays().size(), 2u);
  // active_displays puts Projector first, so it is the default display.
  EXPECT_EQ(config->defaultDisplay(), "Projector");
  std::vector<std::string> srgbViews;
  // Found by name, so this check does not depend on the order of the displays.
  for (const auto& display : config->displays()) {
    if (display.name == "sRGB") srgbViews = display.views;
  }
  EXPECT_EQ(srgbViews, (std::vector<std::string>{"Standard", "Raw"}));
  EXPECT_EQ(config->defaultView("sRGB"), "Standard");
  EXPECT_EQ(config->defaultView("Nowhere"), "");
}

TEST(ColourConfig, TablesHoldEachViewsTransferOverTheShaper) {
  testsupport::TemporaryFolder folder;
  std::string why;
  const auto config = ColourConfig::load(writeConfig(folder, studioConfig), why);
  ASSERT_TRUE(config) << why;
  struct Case {
    const char* display;
    const char* view;
    std::function<double(double)> transfer;
  };
  // Raw leaves values as they are, so it checks the shaper's grid alone; the others add a curve to
  // it.
  const Case cases[] = {
      {"sRGB", "Standard", srgbEncode},
      {"sRGB", "Raw", [](double v) { return v; }},
      {"Projector", "Gamma 2.2", [](double v) { return std::pow(v, 1 / 2.2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.display) + " / " + c.view);
    const auto table = config->table(c.display, c.view, why);
    ASSERT_TRUE(table) << why;
    const int n = table->size;
    // Three floats for each point of an n by n by n grid. The cast comes first so that the whole
    // product is computed as size_t.
    ASSERT_EQ(table->rgb.size(), static_cast<std::size_t>(n) * n * n * 3);
    // Red runs fastest: each entry's channels follow their own axis.
    for (int b = 0; b < n; b += 5) {
      // Blue and green are sampled in steps to save time, while red is walked in full.
      for (int g = 0; g < n; g += 3) {
        for (int r = 0; r < n; ++r) {
          // With n = 33, one step of red moves 3 floats, one of green 99 and one of blue 3267.
          const std::size_t at = ((static_cast<std::size_t>(b) * n + g) * n + r) * 3;
          const int index[3] = {r, g, b};
          for (int channel = 0; channel < 3; ++channel) {
            const double expected = c.transfer(ViewTable::gridValue(index[channel], n));
            // The tolerance is 0.001 up to 1 and grows in proportion above it, as a float's error
            // does.
            ASSERT_NEAR(table->rgb[at + channel], expected, 1e-3 * std::max(1.0, expected))
                << "at " << r << "," << g << "," << b << " channel " << channel;
          }
        }
      }
    }
  }
}

TEST(ColourConfig, TheShaperSpansBlackToItsBrightestValue) {
  const int n = ViewTable::defaultSize;
  EXPECT_EQ(ViewTable::gridValue(0, n), 0.0);
  EXPECT_NEAR(ViewTable::gridValue(n - 1, n), ViewTable::shaperMax, 1e-3);
  // The grid must rise strictly, or two indices would stand for the same value and the shaper
  // could not be inverted.
  for (int i = 1; i < n; ++i) EXPECT_GT(ViewTable::gridValue(i, n), ViewTable::gridValue(i - 1, n));
}

TEST(ColourConfig, BadConfigsAndNamesAreRefusedWithWhy) {
  testsupport::TemporaryFolder folder;
  std::string why;
  EXPECT_FALSE(ColourConfig::load(folder.file("missing.ocio"), why));
  EXPECT_NE(why.find("missing.ocio"), std::string::npos) << why;

  why.clear();
  // The list is never closed, so the file exists but cannot be parsed.
  EXPECT_FALSE(ColourConfig::load(writeConfig(folder, "ocio_profile_version: 2\nroles: [\n"), why));
  EXPECT_NE(why.find("cannot be used"), std::string::npos) << why;

  const auto config = ColourConfig::load(writeConfig(folder, studioConfig), why);
  ASSERT_TRUE(config) << why;
  // Emptied before each refusal, so the text found below can only come from that call.
  why.clear();
  EXPECT_FALSE(config->table("Cinema", "Standard", why));
  EXPECT_NE(why.find("no display \"Cinema\""), std::string::npos) << why;
  why.clear();
  // This view exists, but under Projector: a view is looked up within its display.
  EXPECT_FALSE(config->table("sRGB", "Gamma 2.2", why));
  EXPECT_NE(why.find("no view \"Gamma 2.2\""), std::string::npos) << why;
}

}  // namespace
