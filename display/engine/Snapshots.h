// Snapshots: an image frozen as a new catalogue entry named after it and the
// time ("beauty @ 10:42:07"), by the viewer's request or, with
// --keep-previous, whenever a render replaces an image or starts a redraw
// into it. A snapshot counts against the catalogue's limit like any image.
#pragma once

#include <cstdint>
#include <string>

#include "Catalogue.h"

namespace wzdisplay {

// "<name> @ HH:MM:SS" in the server's local time; the catalogue puts " (2)",
// " (3)", … after it while an image (or a snapshot being made) has that name.
std::string snapshotName(const std::string& name, std::int64_t nowMs);

// A copy of the pixels of image `id` as they are now. Null, with reason, when
// there is no such image, the copy does not fit beside it (and the room held
// for other snapshots being made), or its memory cannot be had.
ImagePtr takeSnapshot(Catalogue& catalogue, std::uint32_t id, std::string& reason);

// Before a CreateImage of `name` replaces the image of that name, its pixels
// are copied to a snapshot (readers of the image being replaced keep its pixels).
// Nothing is kept when nothing was drawn into it, or when the new image, of
// `replacementCost`, will be refused anyway (the old one then stays as it is).
// True but when it does not fit: false, with reason.
bool keepBeforeReplace(Catalogue& catalogue, const std::string& name, std::uint64_t replacementCost,
                       std::string& reason);

// Before a bucket into the image `name` when that image is complete, that is
// the first bucket of a redraw, a copy of its pixels. True when there is
// nothing to keep or it was kept; false, with reason, when it does not fit.
bool keepBeforeRedraw(Catalogue& catalogue, const std::string& name, std::string& reason);

}  // namespace wzdisplay
