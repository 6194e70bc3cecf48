// A page's view message read into a view, before the link applies it: what is
// refused and why, and how a view's numbers are held to the image.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ViewRequest.h"

namespace wzdisplay {
namespace {

// Each message goes through readViewRequest() alone, with no link or socket. A message that cannot
// be honoured sets the error; one that merely asks for too much is cut down and taken.
TEST(ViewRequest, RefusesWhatCannotBeShownAndHoldsTheRestToTheImage) {
  Catalogue catalogue(1u << 30);
  // 1000 x 600: 4 x 3 tiles; level 2 is the coarsest (250 x 150, one tile).
  std::string reason;
  const ImagePtr image = catalogue.create("a", 1000, 600, {"R", "G", "B", "A"}, reason);
  const ImagePtr other = catalogue.create("b", 1000, 600, {"R", "G", "B", "A"}, reason);
  // A row wider than a screen's worth of tiles: 4297 tiles across.
  const ImagePtr wide = catalogue.create("wide", 1100000, 1, {"Y"}, reason);
  ASSERT_TRUE(image && other && wide) << reason;
  const std::string a = std::to_string(image->id), b = std::to_string(other->id);
  const std::string w = std::to_string(wide->id);
  // The number 7 goes into each message so that the checks below can see it come back in the view.
  const auto view = [](const std::string& fields) { return "{\"type\":\"view\",\"view\":7," + fields + "}"; };
  const std::string rgb = "\"channels\":[\"R\",\"G\",\"B\"]";

  struct Case {
    const char* what;
    std::string message;
    // Only a part of the error is matched, so the wording around it may change without breaking
    // the cases.
    std::string refusal;  // part of the error; empty: taken
    std::uint32_t image;  // the view's image when taken; 0: none
    int level;
    LevelGeometry::Range visible;
  };
  // A rectangle's size is held to the image's before its position counts. For
  // [-500,-300,100000,100000] the size becomes 1000x600, so it ends at 500 and 300 and covers
  // tiles 0 and 1 each way, not the whole 4 x 3. Levels have two limits: 13 is refused for
  // whatever image, while 12 is taken and lowered to 2, where 1000x600 becomes 250x150 and fits
  // one tile.
  const Case cases[] = {
      {"no image stops the tiles", view("\"image\":null"), "", 0, 0, {}},
      {"an image gone stops them too", view("\"image\":999999"), "", 0, 0, {}},
      {"an image that is not an id", view("\"image\":\"a\""), "\"image\" must be an image id", 0, 0, {}},
      {"no channels",
       view("\"image\":" + a + ",\"rect\":[0,0,1,1],\"level\":0"),
       "one to four channels",
       0,
       0,
       {}},
      {"five channels",
       view("\"image\":" + a + ",\"channels\":[\"R\",\"G\",\"B\",\"A\",\"R\"],\"rect\":[0,0,1,1]"),
       "one to four channels",
       0,
       0,
       {}},
      {"a channel the image lacks",
       view("\"image\":" + a + ",\"channels\":[\"Z\"],\"rect\":[0,0,1,1]"),
       "has no channel \"Z\"",
       0,
       0,
       {}},
      {"a channel twice",
       view("\"image\":" + a + ",\"channels\":[\"G\",\"G\"],\"rect\":[0,0,1,1]"),
       "names the channel \"G\" twice",
       0,
       0,
       {}},
      {"a level beyond the finest",
       view("\"image\":" + a + "," + rgb + ",\"rect\":[0,0,1,1],\"level\":13"),
       "\"level\" must be 0 to 12",
       0,
       0,
       {}},
      {"no rectangle", view("\"image\":" + a + "," + rgb + ",\"level\":0"), "\"rect\" must be", 0, 0, {}},
      {"a rectangle of three numbers",
       view("\"image\":" + a + "," + rgb + ",\"level\":0,\"rect\":[0,0,1]"),
       "\"rect\" must be",
       0,
       0,
       {}},
      {"a mode without a reference",
       view("\"image\":" + a + "," + rgb + ",\"level\":0,\"rect\":[0,0,1,1],\"mode\":\"flip\""),
       "needs a \"reference\"",
       0,
       0,
       {}},
      {"one tile's rectangle",
       view("\"image\":" + a + "," + rgb + ",\"level\":0,\"rect\":[300,300,10,10]"),
       "",
       image->id,
       0,
       {1, 1, 2, 2}},
      {"a rectangle over the image's corner is cut to the image",
       view("\"image\":" + a + "," + rgb + ",\"level\":0,\"rect\":[-500,-300,100000,100000]"),
       "",
       image->id,
       0,
       {0, 0, 2, 2}},
      {"sizes beyond any integer are the image's",
       view("\"image\":" + a + "," + rgb +
            ",\"level\":0,\"rect\":[0,0,18446744073709551615,18446744073709551615]"),
       "",
       image->id,
       0,
       {0, 0, 4, 3}},
      {"a rectangle beside the image shows no tile",
       view("\"image\":" + a + "," + rgb + ",\"level\":0,\"rect\":[2000,0,100,100]"),
       "",
       image->id,
       0,
       {}},
      {"a level coarser than the image needs is its coarsest",
       view("\"image\":" + a + "," + rgb + ",\"level\":12,\"rect\":[0,0,1000,600]"),
       "",
       image->id,
       2,
       {0, 0, 1, 1}},
      {"no more tiles than a screen's, cut from the top left",
       view("\"image\":" + w + ",\"channels\":[\"Y\"],\"level\":0,\"rect\":[0,0,1100000,1]"),
       "",
       wide->id,
       0,
       {0, 0, maxVisibleTiles, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ViewRequest request = readViewRequest(nlohmann::json::parse(c.message), catalogue);
    // A refused message is judged by its error alone; what the view then holds is not looked at.
    if (!c.refusal.empty()) {
      EXPECT_NE(request.error.find(c.refusal), std::string::npos) << request.error;
      continue;
    }
    // Stops the test here if a message was refused, as the view's fields would then mean nothing.
    ASSERT_EQ(request.error, "");
    EXPECT_EQ(request.view.number, 7u);
    EXPECT_EQ(request.view.image, c.image);
    // Without an image there is no level or range to compare. An id the catalogue does not know
    // ends here too: it is taken as no image, not as an error.
    if (c.image == 0) continue;
    EXPECT_EQ(request.view.level.level, c.level);
    const LevelGeometry::Range& v = request.view.visible;
    // Emptiness is compared first and the corners only for ranges with tiles, since an empty range
    // may have any corners.
    EXPECT_EQ(v.empty(), c.visible.empty());
    if (!c.visible.empty()) {
      EXPECT_EQ((std::vector<std::int32_t>{v.x0, v.y0, v.x1, v.y1}),
                (std::vector<std::int32_t>{c.visible.x0, c.visible.y0, c.visible.x1, c.visible.y1}));
    }
  }

  // Comparing in flip: both images' tiles, the reference's after the image's.
  const ViewRequest flip =
      readViewRequest(nlohmann::json::parse(view("\"image\":" + a + "," + rgb +
                                                 ",\"level\":0,\"rect\":[0,0,1000,600],\"reference\":" + b +
                                                 ",\"mode\":\"flip\"")),
                      catalogue);
  ASSERT_EQ(flip.error, "");
  EXPECT_EQ(flip.view.reference, other->id);
  EXPECT_EQ(flip.view.mode, CompareMode::flip);
  // Each image has 4 x 3 = 12 tiles at level 0, and in flip the page needs both sets, so the slots
  // double.
  EXPECT_EQ(flip.view.tileSlots(), 2 * 12);
  // The request carries the reference itself as well as its id, the same object the catalogue gave
  // out.
  EXPECT_EQ(flip.compared.reference, other);
}

// Held tiles pass two steps: readViewRequest() checks the list's form without knowing the image's
// revision, and heldNow() then picks the tiles that match the revision it is given.
TEST(ViewRequest, ReadsTheTilesThePageHoldsAndKeepsThoseOfTheRevisionNow) {
  Catalogue catalogue(1u << 30);
  std::string reason;
  // 1000 x 600: 4 x 3 tiles at level 0.
  const ImagePtr image = catalogue.create("a", 1000, 600, {"R", "G", "B"}, reason);
  const ImagePtr other = catalogue.create("b", 1000, 600, {"R", "G", "B"}, reason);
  ASSERT_TRUE(image && other) << reason;
  const std::string a = std::to_string(image->id), b = std::to_string(other->id);
  // The rectangle covers the whole image at level 0, so the valid tile numbers are 0 to 11; only
  // the held list changes between the cases built here.
  const auto view = [&](const std::string& held) {
    return "{\"type\":\"view\",\"view\":1,\"image\":" + a +
           ",\"channels\":[\"R\"],\"level\":0,\"rect\":[0,0,1000,600]" + held + "}";
  };
  std::string tooMany = "[";
  // The loop runs to maxVisibleTiles inclusive and so writes one number too many. All of them are
  // 0, a valid tile, which leaves the count as the only ground for refusal; repeats count too.
  for (std::int32_t i = 0; i <= maxVisibleTiles; ++i) tooMany += (i ? ",0" : "0");
  tooMany += "]";
  struct Case {
    const char* what;
    std::string message;
    bool refused;
    std::vector<std::int32_t> heldAtThree;  // the tiles kept when the image is at revision 3
  };
  // Absent and null both mean that nothing is held, but a malformed list refuses the whole message
  // instead of being skipped. Tile 12 is the first number past the end, as 4 x 3 tiles are
  // numbered 0 to 11.
  const Case cases[] = {
      {"none held", view(""), false, {}},
      {"null is none", view(",\"held\":null"), false, {}},
      {"the tiles of the revision now are kept, older ones dropped",
       view(",\"held\":[{\"revision\":2,\"tiles\":[0,1]},{\"revision\":3,\"tiles\":[5,11]}]"),
       false,
       {5, 11}},
      {"not a list", view(",\"held\":{\"revision\":3}"), true, {}},
      {"a group without its revision", view(",\"held\":[{\"tiles\":[1]}]"), true, {}},
      {"a negative revision", view(",\"held\":[{\"revision\":-1,\"tiles\":[1]}]"), true, {}},
      {"a tile beyond the level's", view(",\"held\":[{\"revision\":3,\"tiles\":[12]}]"), true, {}},
      {"a tile that is not a number", view(",\"held\":[{\"revision\":3,\"tiles\":[\"1\"]}]"), true, {}},
      {"more tiles than a screen's",
       view(",\"held\":[{\"revision\":3,\"tiles\":" + tooMany + "}]"),
       true,
       {}},
      {"none kept when compared with another image, whose revision is not given",
       "{\"type\":\"view\",\"view\":1,\"image\":" + a +
           ",\"channels\":[\"R\"],\"level\":0,\"rect\":[0,0,1000,600],\"reference\":" + b +
           ",\"mode\":\"error\",\"held\":[{\"revision\":3,\"tiles\":[1]}]}",
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ViewRequest request = readViewRequest(nlohmann::json::parse(c.message), catalogue);
    if (c.refused) {
      // The refusals share one error text, so this check tells that the list was refused, not
      // which rule it broke.
      EXPECT_NE(request.error.find("\"held\" must list"), std::string::npos) << request.error;
      continue;
    }
    ASSERT_EQ(request.error, "");
    // The revision now is 3, so the group of revision 2 falls out with its tiles 0 and 1, and 5
    // and 11 stay in the order the page listed them. A tile dropped here is one the page has to be
    // sent again.
    EXPECT_EQ(heldNow(request, 3), c.heldAtThree);
  }
}

}  // namespace
}  // namespace wzdisplay
