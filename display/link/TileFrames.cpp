#include "TileFrames.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Compare.h"

namespace wzdisplay {

std::string viewTileFrame(Catalogue& catalogue, const View& view, const TileScheduler::Part& part,
                          const std::function<void(const std::string&)>& log, TileEncoder& encoder) {
  const ImagePtr image = catalogue.find(view.image);
  if (!image) return {};
  ComparedView compared{image, view.channels, nullptr, view.referenceChannels, view.mode};
  if (view.reference) {
    // A reference dropped mid-view: nothing is sent until the page asks for another view.
    compared.reference = catalogue.find(view.reference);
    if (!compared.reference) return {};
  }
  const bool ofReference = part.tile >= view.level.tileCount();
  const std::int32_t tile = part.tile % view.level.tileCount();
  TileHeader header;
  header.kind = ofReference ? referenceTileKind : imageTileKind;
  header.imageId = ofReference ? view.reference : view.image;
  header.level = view.level.level;
  header.tx = tile % view.level.tilesX;
  header.ty = tile / view.level.tilesX;
  const Rect r = view.level.tileRect(header.tx, header.ty);
  header.width = r.width;
  header.height = r.height;
  header.view = view.number;
  header.changedAt = part.changedAt;
  Rect rect = intersect(part.rect, r);
  if (rect.width <= 0 || rect.height <= 0) rect = r;
  header.part = Rect{rect.x - r.x, rect.y - r.y, rect.width, rect.height};
  // Levels below full resolution come from each image's cache, made for the first viewer
  // that asks (counted against the catalogue's limit); without it, from the full planes.
  if (view.level.level > 0) {
    for (const ImagePtr& held : {compared.image, compared.reference}) {
      if (held && held->levelBytes.load() == 0) catalogue.addLevels(held);
    }
  }
  ViewValues pixels;
  try {
    pixels = viewPixels(compared, ofReference ? ViewSide::reference : ViewSide::shown, view.level, rect);
  } catch (const std::exception& e) {
    log("a tile of image " + std::to_string(view.image) + " could not be made: " + e.what());
    return {};
  }
  std::vector<float> values = std::move(pixels.values);
  header.revision = pixels.revision;
  // Nothing drawn yet: the page is told the tile is all zeros, in a header alone, so that
  // a render's first bucket is not queued behind a view's worth of them.
  if (!pixels.drawn) {
    header.part = Rect{};
    values.clear();
  }
  // A whole tile of zeros (not drawn into yet) goes as the header alone, too.
  if (header.part.width == r.width && header.part.height == r.height &&
      std::all_of(values.begin(), values.end(), [](float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return bits == 0;
      })) {
    header.part = Rect{};
    values.clear();
  }
  header.serverTime =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  return makeTileFrame(header, values, view.channels.size(), &encoder);
}

}  // namespace wzdisplay
