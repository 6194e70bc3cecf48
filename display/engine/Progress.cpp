/*
 * Passes a written rectangle to the image's progress, stamped with pixels.updated.
 */
#include "Progress.h"

#include "Image.h"

namespace wzdisplay {

void ProgressRecorder::written(ImagePixels& pixels, const Rect& rect) {
  pixels.progress.record(rect, static_cast<double>(pixels.updated));
}

}  // namespace wzdisplay
