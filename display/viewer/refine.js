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

// The level at which a level pixel covers `covers` image pixels or fewer, at most `coarsest`.
export function levelCovering(covers, coarsest) {
  let level = 0;
  while (level < coarsest && 2 ** (level + 1) <= covers + 1e-9) ++level;
  return level;
}

// The level that fits the link: where a screen has more device pixels than CSS pixels, one
// image pixel a CSS pixel (a quarter of the bytes at device scale 2) until the link has
// been idle over the view a while, then the zoom's own level of one a device pixel.
// idleFor: the view as it is now had that (its key is idleKey).
export function fittingLevel({ device, covers, scale, coarsest, idleFor }) {
  const css = levelCovering(covers * scale, coarsest);
  return idleFor || css <= device ? device : css;
}

// No tile came for this long: the link is idle.
const idleMs = 150;

export function install(core) {
  const { state } = core;
  core.hook("firstLevel", firstLevel);

  let lastTileAt = 0;
  let idleTimer = null;
  core.hook("tileStored", () => {
    lastTileAt = performance.now();
  });
  const viewKey = (cur) => JSON.stringify([cur.id, cur.content, core.visibleRect(), core.viewLevel()]);

  function currentFittingLevel() {
    const cur = state.current;
    const device = core.viewLevel();
    if (!cur) return device;
    return fittingLevel({
      device,
      covers: core.covered(),
      scale: window.devicePixelRatio || 1,
      coarsest: cur.coarsest,
      idleFor: cur.idleKey === viewKey(cur),
    });
  }

  // Once no tile has come for idleMs, the zoom's own level is asked for.
  function refineWhenIdle() {
    if (idleTimer) return;
    const check = () => {
      idleTimer = null;
      const cur = state.current;
      if (!cur) return;
      const quiet = performance.now() - lastTileAt;
      if (quiet < idleMs) {
        idleTimer = setTimeout(check, idleMs - quiet);
        return;
      }
      cur.idleKey = viewKey(cur);
      if (cur.level !== core.viewLevel()) core.requestView(true);
    };
    idleTimer = setTimeout(check, idleMs);
  }

  // The coarse picture is whole: now the level that fits, over it; and once the link is
  // idle, the zoom's own.
  core.hook("drawn", (frame) => {
    const cur = state.current;
    if (!frame.complete) return;
    if (cur.refining) {
      cur.refining = false;
      if (cur.level !== currentFittingLevel()) {
        frame.complete = false;
        core.requestView(true);
        cur.overCoarse = true; // after the view's level is asked for: another level ends it
        return;
      }
    }
    if (cur.level !== core.viewLevel() && cur.level === currentFittingLevel()) {
      frame.complete = false;
      refineWhenIdle();
    }
  });
  core.provide({ fittingLevel: currentFittingLevel });
  // Over a complete coarse picture the view's own tiles are drawn a batch at a time.
  core.hook("batchTiles", () => state.current.overCoarse && !core.viewComplete());
}
