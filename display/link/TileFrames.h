// A part of one of a view's tiles as the frame the page is sent, made from the
// images' newest pixels when it goes, compressed by the encoder given.
#pragma once

#include <functional>
#include <string>

#include "Catalogue.h"
#include "TileScheduler.h"
#include "View.h"

namespace wzdisplay {

// Empty when nothing is to be sent: the image or the reference has gone, or the tile could
// not be made (told to log; the page asks again with its next view).
std::string viewTileFrame(Catalogue& catalogue, const View& view, const TileScheduler::Part& part,
                          const std::function<void(const std::string&)>& log, TileEncoder& encoder);

}  // namespace wzdisplay
