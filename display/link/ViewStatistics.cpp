/*
 * Builds the job a statistics feed works from: channel names, a size, a function giving the values
 * of a rectangle and one giving the image's revision. The values start as the image's own, are
 * replaced by the difference's when one is compared, and are then wrapped by the crop, so a crop
 * applies to either.
 */
#include "ViewStatistics.h"

#include <algorithm>
#include <mutex>

#include "Compare.h"

namespace wzdisplay {

StatisticsFeed::Job viewStatisticsJob(const View& view, const ImagePtr& image, const ImagePtr& reference,
                                      const std::optional<Rect>& region) {
  StatisticsFeed::Job job;
  job.view = view.number;
  job.image = image->id;
  for (const int c : view.channels) job.names.push_back(image->channels[static_cast<std::size_t>(c)]);
  job.width = image->width;
  job.height = image->height;
  job.values = imageValues(image, view.channels);
  // Comparing with a difference: the statistics are the difference's, over the common pixels.
  if (reference && view.mode != CompareMode::none && !sendsBothImages(view.mode)) {
    const Rect common = commonRect(*image, *reference);
    job.width = common.width;
    job.height = common.height;
    job.values = fullResolutionValues({image, view.channels, reference, view.referenceChannels, view.mode});
  }
  if (region) {
    // A crop: the values of its pixels inside those counted, none when it lies outside them all.
    Rect crop = intersect(*region, Rect{0, 0, job.width, job.height});
    // Outside the pixels counted, the crop becomes empty at the nearest edge: x = 1200 at width
    // 1000 gives x = 1000, width 0.
    if (crop.width <= 0 || crop.height <= 0)
      crop = Rect{std::clamp(region->x, 0, job.width), std::clamp(region->y, 0, job.height), 0, 0};
    job.region = crop;
    job.width = crop.width;
    job.height = crop.height;
    // Callers count from the crop's corner: with a crop at (100, 50), asking for (0, 0) reads
    // (100, 50).
    job.values = [values = std::move(job.values), crop](const Rect& r) {
      return values(Rect{r.x + crop.x, r.y + crop.y, r.width, r.height});
    };
  }
  // Held weakly, so this function does not keep a dropped image alive; it then answers 0.
  std::weak_ptr<Image> weakImage = image;
  job.revision = [weakImage] {
    const ImagePtr held = weakImage.lock();
    if (!held) return std::uint64_t{0};
    return held->read([](const ImagePixels& pixels) { return pixels.revision; });
  };
  return job;
}

}  // namespace wzdisplay
