// The tiles the page holds of the view: each frame checked against the view, its values
// stored into its tile (whole, or the rectangle that changed), and the part to repaint
// marked; whether the view is complete; the values and display bytes at a pixel.
import { decodeTileFrame, halfToFloat } from "./frames.js";
import { tileSize } from "./levels.js";

// Whether the frame belongs to the view the page shows now.
function ofTheView(core, frame) {
  const cur = core.state.current;
  // A tile of an image or channels just left.
  if (!cur || frame.view < cur.contentView || !cur.shown) return false;
  const reference = core.collect("referenceTiles").find((id) => id !== null && id !== undefined);
  if (frame.id !== (frame.ofReference ? reference : cur.id)) return false;
  if (frame.n !== cur.shown.names.length || !frame.fits) {
    console.warn("wzdisplay: tile does not match the view", frame);
    return false;
  }
  return true;
}

// The tile the frame is of, made when it is whole; null for a change to a tile this page
// no longer has (the whole one follows).
function tileOf(tiles, frame, whole) {
  const key = (frame.ofReference ? "r" : "") + frame.level + "/" + frame.tx + "/" + frame.ty;
  let tile = tiles.get(key);
  if (tile && tile.w === frame.w && tile.h === frame.h && tile.n === frame.n) return tile;
  if (!whole) return null;
  const canvas = document.createElement("canvas");
  canvas.width = frame.w;
  canvas.height = frame.h;
  const ctx = canvas.getContext("2d");
  const { level, n, id, tx, ty, w, h, view, revision, changedAt } = frame;
  tile = {
    level,
    n,
    id,
    tx,
    ty,
    w,
    h,
    view,
    revision,
    changedAt,
    reference: frame.ofReference,
    canvas,
    ctx,
    imageData: ctx.createImageData(w, h),
    halves: null, // the tile's values, channel after channel
    stale: null,
  };
  tiles.set(key, tile);
  return tile;
}

// The frame's values into the tile: an empty part is a tile of zeros (nothing drawn into
// the image yet), what comes after one is a rectangle of values.
function storeValues(tile, frame, zeros, whole) {
  const { n, px, py, pw, ph, halves: part } = frame;
  const count = tile.w * tile.h;
  tile.zeros = zeros;
  if (zeros) {
    if (tile.halves) tile.halves.fill(0);
    else tile.halves = new Uint16Array(n * count);
  } else if (whole) {
    // A whole tile keeps the message's own halves: no copy.
    tile.halves = part;
  } else if (pw === tile.w) {
    // Whole rows: each channel's part is one run of the tile's halves.
    const run = ph * pw;
    for (let c = 0; c < n; ++c) tile.halves.set(part.subarray(c * run, (c + 1) * run), c * count + py * pw);
  } else {
    for (let c = 0; c < n; ++c) {
      for (let r = 0; r < ph; ++r) {
        const from = (c * ph + r) * pw;
        tile.halves.set(part.subarray(from, from + pw), c * count + (py + r) * tile.w + px);
      }
    }
  }
}

// The rectangle of the tile to repaint, grown by the frame's part.
function markStale(tile, frame, zeros) {
  const { px, py, pw, ph } = frame;
  const s = tile.stale;
  if (zeros) tile.stale = { x0: 0, y0: 0, x1: tile.w, y1: tile.h };
  else if (s) {
    tile.stale = {
      x0: Math.min(s.x0, px),
      y0: Math.min(s.y0, py),
      x1: Math.max(s.x1, px + pw),
      y1: Math.max(s.y1, py + ph),
    };
  } else tile.stale = { x0: px, y0: py, x1: px + pw, y1: py + ph };
}

export function install(core) {
  const { state } = core;

  function applyTile(buffer) {
    const frame = decodeTileFrame(buffer);
    if (!frame || !ofTheView(core, frame)) return;
    const cur = state.current;
    const zeros = frame.pw === 0 || frame.ph === 0;
    const whole = zeros || (frame.px === 0 && frame.py === 0 && frame.pw === frame.w && frame.ph === frame.h);
    const tile = tileOf(cur.tiles, frame, whole);
    if (!tile) return;
    storeValues(tile, frame, zeros, whole);
    markStale(tile, frame, zeros);
    tile.revision = frame.revision;
    tile.arrived = core.serverNow();
    tile.changedAt = frame.changedAt;
    cur.frames += 1;
    core.collect("tileStored", tile, frame);
    // A feature may draw the tiles a batch at a time: a frame's cost is taken from reading
    // the socket, on the same thread.
    if (core.collect("batchTiles").some(Boolean)) core.queuePresentSoon();
    else core.queuePresent();
  }

  // Whether every tile of the view's level that the view needs is here.
  function viewComplete() {
    const cur = state.current;
    if (!cur || !cur.shown) return false;
    const span = tileSize * 2 ** cur.level;
    const [x, y, w, h] = core.visibleRect();
    const withReference = core.collect("referenceTiles").some((id) => id !== null && id !== undefined);
    for (let ty = Math.floor(y / span); ty < Math.ceil((y + h) / span); ++ty) {
      for (let tx = Math.floor(x / span); tx < Math.ceil((x + w) / span); ++tx) {
        const key = cur.level + "/" + tx + "/" + ty;
        if (!cur.tiles.has(key)) return false;
        if (withReference && !cur.tiles.has("r" + key)) return false;
      }
    }
    return true;
  }

  // The decoded tile values and display bytes at an image pixel of the view's level; `of`
  // "reference": the reference's own tile, in flip and wipe.
  function sampleTile(x, y, of = "image") {
    const cur = state.current;
    if (!cur || !cur.shown) return null;
    const L = cur.level;
    const lx = Math.floor(x / 2 ** L);
    const ly = Math.floor(y / 2 ** L);
    const prefix = of === "reference" ? "r" : "";
    const tile = cur.tiles.get(prefix + L + "/" + Math.floor(lx / tileSize) + "/" + Math.floor(ly / tileSize));
    if (!tile || tile.level !== L) return null;
    const p = (ly % tileSize) * tile.w + (lx % tileSize);
    const count = tile.w * tile.h;
    const values = cur.shown.names.map((_, c) => halfToFloat[tile.halves[c * count + p]]);
    const d = tile.imageData.data;
    return { level: L, channels: cur.shown.names, values, display: [d[4 * p], d[4 * p + 1], d[4 * p + 2]] };
  }

  // What the picture shows now: the image, or the reference (a flip on B).
  function shownOf() {
    return core.collect("showsReference").some(Boolean) ? "reference" : "image";
  }

  // The bytes the shown image's tiles hold: halves and display bytes (canvases aside).
  function heldBytes() {
    const cur = state.current;
    let bytes = 0;
    if (cur) for (const t of cur.tiles.values()) bytes += t.halves.byteLength + t.imageData.data.byteLength;
    return bytes;
  }

  core.onFrame(applyTile);
  core.provide({ viewComplete, sampleTile, shownOf, heldBytes });
}
