// What the statistics of a view are computed over: its channels of the image,
// at full resolution, or, comparing with a difference, the difference over the
// pixels both images have.
#pragma once

#include <optional>

#include "Catalogue.h"
#include "Statistics.h"
#include "View.h"

namespace wzdisplay {

// reference: the view's reference, null when it has none or it has gone. region: the image
// pixels to count (a crop), clipped to the pixels the statistics are over; none for all of them.
StatisticsFeed::Job viewStatisticsJob(const View& view, const ImagePtr& image, const ImagePtr& reference,
                                      const std::optional<Rect>& region = std::nullopt);

}  // namespace wzdisplay
