// An image's progress (see ImageProgress.h) as it is kept; the viewer's message of it is
// ViewerWire's progressJson.
#pragma once

#include "ImageProgress.h"
#include "PixelsWritten.h"

namespace wzdisplay {

class Image;

// Records every bucket in its image's progress, with the pixels under the image's lock, at
// the time the write gives the image: a reader that sees a revision sees its progress too.
class ProgressRecorder : public PixelsWritten {
 public:
  void beforeWrite(const Image&, const Rect&) override {}
  void written(ImagePixels& pixels, const Rect& rect) override;
};

// The marks the page is sent: those of the last 2 s.
constexpr double markWindowMs = 2000;

}  // namespace wzdisplay
