// The picture: tiles painted from half floats to display bytes through one table of all
// 65536 halves for the setting (tone.js), and drawn onto the canvas: only the tiles that
// changed, unless the view moved or its tiles went. A frame is presented at most once an
// animation frame; after drawing, the features' hooks take what it showed.
import { halfToFloat } from "./frames.js";
import { tileNudge, tileSize } from "./levels.js";
import { tone } from "./tone.js";

// What a tile is painted with: the display settings, and which halves are NaN or infinite.
const paintedBy = ["layerName", "mode", "exposure", "offset", "transfer", "gamma", "specials", "clip", "infinities", "colourCube"];

export function install(core) {
  const { state } = core;
  const canvas = document.getElementById("view");
  const ctx = canvas.getContext("2d");
  let repaintAll = false;
  let drawnKey = ""; // what the canvas shows all of: image, level, channels, zoom, pan, size
  let presentQueued = false;
  let presentTimer = null;

  let lutKey = "";
  let lut = null;
  let lutCube = null;

  function displayTable() {
    const key =
      state.mode === "alpha" ? "alpha" : [state.exposure, state.offset, state.transfer, state.gamma, state.clip].join("/");
    // The cube is the chosen view's once it has come (colour-views.js); null before.
    const cube = state.transfer === "view" ? state.colourCube : null;
    if (key === lutKey && cube === lutCube) return lut;
    // Coverage is shown as it is: no exposure, no transfer.
    const settings = {
      plain: state.mode === "alpha",
      exposure: state.exposure,
      offset: state.offset,
      transfer: state.transfer,
      gamma: state.gamma,
      clip: state.clip,
      cube,
    };
    lut = tone.buildTable(settings, halfToFloat);
    lutKey = key;
    lutCube = cube;
    return lut;
  }

  // Repaints a rectangle of the tile, in its own pixels.
  function paintTile(tile, shown, table, rect) {
    const count = tile.w * tile.h;
    const specials = state.specials ? { nan: true, inf: state.infinities } : null;
    const out = tile.imageData.data;
    if (tile.zeros) {
      // One colour (a fresh image's tiles, a screenful of them at a render's start, took
      // a frame of 200 ms and more painted pixel by pixel): one pixel, copied over the rest.
      tone.paint(out, tile.halves, count, tile.w, shown.rgb, table, { x0: 0, y0: 0, x1: 1, y1: 1 }, specials, halfToFloat);
      const pixels = new Uint32Array(out.buffer, out.byteOffset, count);
      for (let y = rect.y0; y < rect.y1; ++y) pixels.fill(pixels[0], y * tile.w + rect.x0, y * tile.w + rect.x1);
    } else {
      tone.paint(out, tile.halves, count, tile.w, shown.rgb, table, rect, specials, halfToFloat);
    }
    tile.ctx.putImageData(tile.imageData, 0, 0, rect.x0, rect.y0, rect.x1 - rect.x0, rect.y1 - rect.y0);
    tile.stale = null;
  }

  function markAllDirty() {
    repaintAll = true;
    core.collect("dirty");
    queuePresent();
  }

  const batchMs = 100;

  function queuePresentSoon() {
    if (presentQueued || presentTimer) return;
    presentTimer = setTimeout(() => {
      presentTimer = null;
      queuePresent();
    }, batchMs);
  }

  function queuePresent() {
    if (presentQueued) return;
    presentQueued = true;
    requestAnimationFrame(present);
  }

  // Whether the whole canvas is drawn again: the view moved, its tiles went, or a tile of
  // the level being left is still to be drawn under the view's own.
  function drawsAll(cur) {
    const v = state.view;
    const st = core.stretch();
    const key = cur
      ? [cur.id, cur.level, cur.content, v.scale, st.x, st.y, v.ox, v.oy, canvas.width, canvas.height].join("/") +
        core.collect("drawKey").map((k) => "/" + k).join("")
      : "";
    let full = key !== drawnKey || repaintAll;
    if (!full && cur) {
      for (const tile of cur.tiles.values()) if (!tile.drawn && tile.level !== cur.level) full = true;
    }
    drawnKey = key;
    return full;
  }

  // Where on the canvas a tile lands, in whole device pixels.
  function tileBox(tile, sc) {
    const v = state.view;
    const sx = 2 ** tile.level * sc.x; // device pixels per tile pixel
    const sy = 2 ** tile.level * sc.y;
    return {
      x0: Math.round(v.ox + tile.tx * tileSize * sx),
      y0: Math.round(v.oy + tile.ty * tileSize * sy),
      x1: Math.round(v.ox + (tile.tx * tileSize + tile.w) * sx),
      y1: Math.round(v.oy + (tile.ty * tileSize + tile.h) * sy),
    };
  }

  // Draws one tile, inside what the features let it cover: null anywhere, false nowhere,
  // or {x0, x1} in device pixels (each image on its side of a wipe).
  function drawTile(tile, box) {
    const clips = core.collect("tileClip", tile);
    if (clips.includes(false)) return;
    const clip = clips.find((c) => c);
    if (clip) {
      ctx.save();
      ctx.beginPath();
      const cx0 = Math.max(0, clip.x0);
      ctx.rect(cx0, 0, Math.min(canvas.width, clip.x1) - cx0, canvas.height);
      ctx.clip();
    }
    ctx.drawImage(tile.canvas, 0, 0, tile.w, tile.h, box.x0 + tileNudge, box.y0 + tileNudge, box.x1 - box.x0, box.y1 - box.y0);
    if (clip) ctx.restore();
  }

  // Paints what changed and draws the image's tiles: the level being left first, the
  // view's level over it.
  function drawTiles(cur, full) {
    const v = state.view;
    const shown = cur.shown;
    const table = displayTable();
    const now = core.serverNow();
    const sc = core.scales();
    ctx.save();
    ctx.beginPath();
    ctx.rect(v.ox, v.oy, cur.width * sc.x, cur.height * sc.y);
    ctx.clip();
    ctx.imageSmoothingEnabled = false;
    const order = [...cur.tiles.values()].sort((a, b) => (a.level === cur.level) - (b.level === cur.level));
    for (const tile of order) {
      if (shown && repaintAll) paintTile(tile, shown, table, { x0: 0, y0: 0, x1: tile.w, y1: tile.h });
      else if (shown && tile.stale) paintTile(tile, shown, table, tile.stale);
      else if (!full && tile.drawn) continue;
      tile.drawn = true;
      if (tile.arrived !== undefined) {
        core.collect("tileShown", tile, now);
        tile.arrived = undefined;
      }
      const box = tileBox(tile, sc);
      if (box.x1 <= 0 || box.y1 <= 0 || box.x0 >= canvas.width || box.y0 >= canvas.height) continue;
      drawTile(tile, box);
    }
    ctx.restore();
    core.collect("overlay", ctx, canvas);
    repaintAll = false;
    if (full) {
      ctx.strokeStyle = "rgba(255,255,255,0.12)";
      ctx.lineWidth = 1;
      ctx.strokeRect(v.ox - 0.5, v.oy - 0.5, cur.width * sc.x + 1, cur.height * sc.y + 1);
    }
  }

  function present() {
    presentQueued = false;
    core.collect("beforeDraw");
    const cur = state.current;
    const full = drawsAll(cur);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    if (full) ctx.clearRect(0, 0, canvas.width, canvas.height);
    // whole: every tile of the level drawn is here; complete: and that level is the one
    // asked for now (a feature may ask for another once a picture is whole); level: the
    // level drawn now, before a coarse one is refined.
    const frame = { whole: false, complete: false, level: cur ? cur.level : 0 };
    if (cur && cur.width > 0 && cur.height > 0) {
      drawTiles(cur, full);
      frame.whole = frame.complete = core.viewComplete();
      frame.level = cur.level;
      core.collect("drawn", frame);
      if (frame.complete) {
        cur.overCoarse = false;
        // What lay underneath is covered now.
        for (const [key, tile] of cur.tiles) {
          if (tile.level === cur.level) continue;
          core.keepTile(cur, tile);
          cur.tiles.delete(key);
        }
        core.collect("complete", frame);
      }
    }
    // What the frame showed, in three rounds: the panels and overlays that follow the
    // picture; then what it publishes for the tests, whose "done" must not be undone by
    // what those did; then what may ask for another frame (the statistics' infinities).
    core.collect("frame", frame);
    core.collect("publish", frame);
    core.collect("settle", frame);
  }

  core.subscribe(paintedBy, markAllDirty);
  core.subscribe(["current"], queuePresent);
  core.provide({ queuePresent, queuePresentSoon, markAllDirty });
}
