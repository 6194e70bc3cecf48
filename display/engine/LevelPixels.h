// An image's pixels at a level of detail (see Geometry.h), read with its lock
// held: each is given the ImagePixels that Image::read hands out.
#pragma once

#include <vector>

#include "Geometry.h"
#include "Image.h"

namespace wzdisplay {

// The values of a rectangle of the level's pixels (inside the level's size),
// each channel's plane in turn, row by row, box-filtered from the
// full-resolution planes. `channels` are plane indices.
std::vector<float> levelPixels(const ImagePixels& pixels, const std::vector<int>& channels,
                               const LevelGeometry& level, const Rect& rect);

// The same values, from the image's cache of levels when it has one (see LevelCache),
// else as levelPixels.
std::vector<float> tilePixels(const ImagePixels& pixels, const std::vector<int>& channels,
                              const LevelGeometry& level, const Rect& rect);

}  // namespace wzdisplay
