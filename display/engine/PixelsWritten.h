// Told of every rectangle of pixels the catalogue stores into an image, at the
// two moments around the write (see Catalogue::update for who is told, and in
// which order). Viewers are told after both, as CatalogueObserver.
#pragma once

#include "Geometry.h"

namespace wzdisplay {

class Image;
class ImagePixels;

class PixelsWritten {
 public:
  virtual ~PixelsWritten() = default;
  // Before the pixels are written, with no lock held: work that must not be done under the
  // image's lock.
  virtual void beforeWrite(const Image& image, const Rect& rect) = 0;
  // Right after, with the image's lock held: what is kept with the pixels changes in the same
  // step as they do, so that no reader sees the one without the other. Quick, and takes no lock.
  virtual void written(ImagePixels& pixels, const Rect& rect) = 0;
};

}  // namespace wzdisplay
