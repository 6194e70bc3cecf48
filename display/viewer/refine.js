// A picture first, then its detail: when the page holds nothing of what it is to show (a
// page opening, another image, other channels), it asks first for a coarse level, whose
// tiles are a few hundred KB and so a complete picture at once, and then for the level
// the zoom asks for, whose tiles replace the coarse ones as they come. Without it a
// large view is a picture with holes for as long as its megabytes take to arrive.

// A view of fewer tiles than this at its own level comes about as soon as a coarse
// picture would: no coarse step.
const minTiles = 8;
// The coarse picture's tiles at most (about 1.5 MB at three channels), where a coarser
// level has fewer: tiles are whole, so a view of a part of the image touches more of
// them than its pixels fill.
const maxCoarseTiles = 4;

// The level at which each pixel of the level covers at least 2 × 2 device pixels, so
// the view is at most a quarter of the screen's pixels; at most `coarsest`.
function coarseLevel(covers, coarsest) {
  let level = 0;
  while (level < coarsest && 2 ** level < 2 * covers - 1e-9) ++level;
  return level;
}

// The tiles of a level that a rectangle of image pixels [x, y, w, h] touches.
function tilesOf(rect, level, tileSize) {
  const span = tileSize * 2 ** level;
  const [x, y, w, h] = rect;
  if (w <= 0 || h <= 0) return 0;
  return (Math.ceil((x + w) / span) - Math.floor(x / span)) * (Math.ceil((y + h) / span) - Math.floor(y / span));
}

// The level to ask for first: coarser than `sharp` when that is worth a step.
// covers: image pixels a device pixel covers; rect: the view in image pixels; drawn:
// whether anything was drawn into the image. A new render has nothing yet: its tiles
// are a header each at any level, and a coarse step would only ask for the view twice
// while its first buckets come, the second time for every tile again.
export function firstLevel({ sharp, covers, coarsest, rect, tileSize, drawn = true }) {
  if (!drawn) return sharp;
  let coarse = coarseLevel(covers, coarsest);
  while (coarse < coarsest && tilesOf(rect, coarse, tileSize) > maxCoarseTiles) ++coarse;
  if (coarse <= sharp || tilesOf(rect, sharp, tileSize) < minTiles) return sharp;
  return coarse;
}

export function install(core) {
  const { state } = core;
  core.hook("firstLevel", firstLevel);
  // The coarse picture is whole: now the level the zoom asks for, over it.
  core.hook("drawn", (frame) => {
    const cur = state.current;
    if (!frame.complete || !cur.refining) return;
    cur.refining = false;
    if (cur.level !== core.viewLevel()) {
      frame.complete = false;
      core.requestView(true);
      cur.overCoarse = true; // after the view's level is asked for: another level ends it
    }
  });
  // Over a complete coarse picture the view's own tiles are drawn a batch at a time.
  core.hook("batchTiles", () => state.current.overCoarse && !core.viewComplete());
}
