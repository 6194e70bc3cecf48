// An image's progress (see ImageProgress.h) as it is kept and as the viewer is
// sent it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

// {"type":"progress","image":ID,...}: the image's progress and the marks
// recorded after the first `sent` records and within the last windowMs, or ""
// when nothing was recorded since; `sent` moves on to what this one covers.
// Takes the image's lock, and reads the clock (the message's "now") under it, so
// that no mark stored meanwhile is later than the time the message gives.
std::string progressJson(const Image& image, std::uint64_t& sent, const std::function<double()>& clock,
                         double windowMs);

// The marks the page is sent: those of the last 2 s.
constexpr double markWindowMs = 2000;

}  // namespace wzdisplay
