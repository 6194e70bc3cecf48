// The wzdisplay web viewer: the server's catalogue and live state, and tiles of the
// view the page asks for (an image's channels, a rectangle, a level of detail) as half
// floats over a WebSocket, shown through a display transform.
import { compare } from "./compare.js";
import { files } from "./files.js";
import { keys } from "./keys.js";
import { panels } from "./panels.js";
import { progress } from "./progress.js";
import { refine } from "./refine.js";
import { settings } from "./settings.js";
import { snapshots } from "./snapshots.js";
import { socket } from "./socket.js";
import { statistics } from "./statistics.js";
import { tone } from "./tone.js";
import { values } from "./values.js";
import { viewstate } from "./viewstate.js";

{
  // The page's features in modules of their own.
  const parts = { compare, files, keys, panels, progress, refine, settings, snapshots, socket, statistics, tone, values, viewstate };
  window.wzViewerParts = parts;

  // ---------------------------------------------------------------------------
  // Requests: a server that listens beyond loopback needs the page's token on all of them.

  const token = new URLSearchParams(location.search).get("token");

  function withToken(path) {
    if (!token) return path;
    return path + (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token);
  }

  // ---------------------------------------------------------------------------
  // Channels and layers: a layer is the text before the last "." of a channel's name.

  function splitChannel(name) {
    const dot = name.lastIndexOf(".");
    return dot < 0 ? { layer: "", short: name } : { layer: name.slice(0, dot), short: name.slice(dot + 1) };
  }

  function groupLayers(channels) {
    const layers = [];
    const byName = new Map();
    channels.forEach((name, index) => {
      const { layer, short } = splitChannel(name);
      let entry = byName.get(layer);
      if (!entry) {
        entry = { name: layer, channels: [] };
        byName.set(layer, entry);
        layers.push(entry);
      }
      entry.channels.push({ name, short, index });
    });
    for (const layer of layers) {
      layer.colour = colourChannels(layer);
      const alpha = layer.channels.find((c) => c.short.toUpperCase() === "A");
      layer.alpha = alpha ? alpha.index : -1;
    }
    return layers;
  }

  // The image channels shown as red, green and blue (-1 for none), or null when the
  // layer has no colour: R,G,B, or X,Y,Z for vectors such as normals and positions.
  function colourChannels(layer) {
    for (const names of [["R", "G", "B"], ["X", "Y", "Z"]]) {
      const found = names.map((n) => {
        const c = layer.channels.find((ch) => ch.short.toUpperCase() === n);
        return c ? c.index : -1;
      });
      if (found.filter((i) => i >= 0).length >= 2) return found;
    }
    return null;
  }

  function layerLabel(name) {
    return name === "" ? "main" : name;
  }

  // ---------------------------------------------------------------------------
  // Page elements and state.

  const $ = (id) => document.getElementById(id);
  const ui = {
    catalogue: $("catalogue"),
    catalogueEmpty: $("catalogue-empty"),
    catalogueFilter: $("catalogue-filter"),
    catalogueNotice: $("catalogue-notice"),
    follow: $("follow"),
    layer: $("layer"),
    channel: $("channel"),
    exposure: $("exposure"),
    exposureSlider: $("exposure-slider"),
    transfer: $("transfer"),
    gamma: $("gamma"),
    offset: $("offset"),
    specials: $("special-colours"),
    clip: $("clip"),
    normalise: $("normalise"),
    normalisePercentiles: $("normalise-percentiles"),
    range: $("range"),
    legendRamp: $("legend-ramp"),
    legendLow: $("legend-low"),
    legendHigh: $("legend-high"),
    reset: $("reset-display"),
    zoomIn: $("zoom-in"),
    zoomOut: $("zoom-out"),
    zoomFit: $("zoom-fit"),
    zoom1: $("zoom-1"),
    zoomLevel: $("zoom-level"),
    save: $("save-exr"),
    connection: $("connection"),
    stage: $("stage"),
    stageMessage: $("stage-message"),
    canvas: $("view"),
    inspectorX: $("inspector-x"),
    inspectorY: $("inspector-y"),
    inspectorDisplay: $("inspector-display"),
    inspectorValues: $("inspector-values"),
    info: $("image-info"),
  };
  const ctx = ui.canvas.getContext("2d");

  const state = {
    images: [],
    catalogueSeen: false,
    current: null, // the image shown: catalogue entry, layers, tiles of its view
    layerName: "",
    mode: "colour", // "colour", "alpha" or "channel:<full name>"
    exposure: 0,
    transfer: "srgb",
    gamma: 2.2,
    offset: 0,
    specials: true, // NaN and the infinities in colours of their own
    clip: false, // what the display clips marked in colours of its own
    infinities: false, // whether the statistics count infinities in the shown channels
    view: { scale: 1, ox: 0, oy: 0, fitted: true },
    hover: null, // image pixel under the cursor, kept after the cursor leaves
    pointer: null, // the cursor's device point while it is over the picture
    inspected: null, // the server's answer for a pixel: {image, x, y, values}
    pixelRequest: null, // the request in flight
    requests: 0,
    live: new Map(), // id -> {updated, revision, drawing}, pushed by the server
    clockOffset: 0, // server clock minus this page's (pageNow()), in ms
    repaintAll: false,
    drawnKey: "", // what the canvas shows all of: image, level, channels, zoom, pan, size
    presentQueued: false,
    presentTimer: null,
    ws: null,
    views: 0,
    sentView: "",
    viewTimer: null,
    viewsHeld: false,
  };

  // For the tests and the benchmark: what arrived and when (server clock, ms). log: a
  // tile's [made, arrived, bytes of values, level, tx, ty, of the reference, changed at],
  // the first 1000; firstCompleteAt: when a complete picture first showed (maybe coarse),
  // completeAt: at the view's level (performance.now()); firstPixelAt: an image's first tile
  // with pixels drawn, and firstBucketAt: when its first bucket was stored, from its
  // progress (server clock).
  const stats = {
    bytes: 0,
    tiles: 0,
    opens: 0,
    latencies: [],
    arrivals: [],
    log: [],
    firstPresented: new Map(),
    firstPixelAt: new Map(),
    firstBucketAt: new Map(),
  };

  // ---------------------------------------------------------------------------
  // The image shown.

  function sameGeometry(a, b) {
    return (
      a.width === b.width &&
      a.height === b.height &&
      a.channels.length === b.channels.length &&
      a.channels.every((c, i) => c === b.channels[i])
    );
  }

  function openImage(info, { keepView = false } = {}) {
    const cur = state.current;
    if (cur && cur.id === info.id && sameGeometry(cur.info, info)) {
      cur.info = info;
      return;
    }
    state.current = {
      id: info.id,
      name: info.name,
      width: info.width,
      height: info.height,
      channels: info.channels.slice(),
      info,
      layers: groupLayers(info.channels),
      coarsest: coarsestLevel(info.width, info.height),
      frames: 0, // tiles received
      tiles: new Map(), // "level/tx/ty" -> tile
      content: "", // the channels the tiles hold
      contentView: 0, // the first view number asking for them
      level: 0,
      refining: false, // a coarse level shown while the view's own comes (refine.js)
      overCoarse: false, // the view's own level coming over a complete coarse picture
      shown: null, // which of the view's channels are red, green, blue (-1: none)
    };
    state.inspected = null;
    chooseLayerAndMode();
    if (!keepView) {
      fit();
      // Another image's pixel means nothing here: the one under the cursor, if it is over the picture.
      state.hover = state.pointer ? imagePoint(state.pointer) : null;
    }
    updateControls();
    renderCatalogue();
    requestView(true);
  }

  function closeImage(reason) {
    state.current = null;
    state.inspected = null;
    requestView(true);
    ui.stageMessage.textContent = reason;
    updateControls();
    queuePresent();
  }

  // Keeps the layer and mode across images when the new one has them, so stepping
  // through renders keeps showing the same pass.
  function chooseLayerAndMode() {
    const cur = state.current;
    let layer = cur.layers.find((l) => l.name === state.layerName) || cur.layers[0];
    if (!layer) layer = { name: "", channels: [], colour: null, alpha: -1 };
    state.layerName = layer.name;
    if (!modeAvailable(layer, state.mode)) state.mode = defaultMode(layer);
  }

  function currentLayer() {
    const cur = state.current;
    return cur ? cur.layers.find((l) => l.name === state.layerName) || null : null;
  }

  function defaultMode(layer) {
    if (layer.colour) return "colour";
    if (layer.channels.length) return "channel:" + layer.channels[0].name;
    return "colour";
  }

  function modeAvailable(layer, mode) {
    if (mode === "colour") return !!layer.colour;
    if (mode === "alpha") return layer.alpha >= 0;
    return layer.channels.some((c) => "channel:" + c.name === mode);
  }

  // ---------------------------------------------------------------------------
  // The view asked of the server: the shown channels (one to three of the image's),
  // the visible rectangle in image pixels, and the level of detail: level L is 1/2^L of
  // full resolution, chosen when one device pixel covers 2^L image pixels or more.

  const tileSize = 256;
  const maxLevel = 12;

  function coarsestLevel(width, height) {
    let level = 0;
    while (level < maxLevel && (Math.ceil(width / 2 ** level) > tileSize || Math.ceil(height / 2 ** level) > tileSize))
      ++level;
    return level;
  }

  // The image channels shown, and for red, green and blue which of them (-1: black).
  function shownChannels() {
    const cur = state.current;
    const layer = currentLayer();
    if (!cur || !layer) return null;
    let indices;
    if (state.mode === "alpha") indices = [layer.alpha, layer.alpha, layer.alpha];
    else if (state.mode === "colour") indices = layer.colour || [-1, -1, -1];
    else {
      const i = cur.channels.indexOf(state.mode.slice("channel:".length));
      indices = [i, i, i];
    }
    const names = [];
    const rgb = indices.map((i) => {
      if (i < 0) return -1;
      const name = cur.channels[i];
      if (!names.includes(name)) names.push(name);
      return names.indexOf(name);
    });
    return names.length ? { names, rgb } : null;
  }

  // Device pixels per image pixel across and down: pixels that are not square
  // (a file's pixel aspect) stretch the drawing one way, never shrink it.
  function stretch() {
    return files.stretch(state.current && state.current.info);
  }

  function scales() {
    const st = stretch();
    return { x: state.view.scale * st.x, y: state.view.scale * st.y };
  }

  // Image pixels a device pixel covers, along the finer axis.
  function covered() {
    const sc = scales();
    return 1 / Math.max(sc.x, sc.y);
  }

  function viewLevel() {
    const cur = state.current;
    const covers = covered();
    let level = 0;
    while (level < cur.coarsest && 2 ** (level + 1) <= covers + 1e-9) ++level;
    return level;
  }

  function visibleRect() {
    const cur = state.current;
    const v = state.view;
    const sc = scales();
    const x0 = Math.max(0, Math.floor(-v.ox / sc.x));
    const y0 = Math.max(0, Math.floor(-v.oy / sc.y));
    const x1 = Math.min(cur.width, Math.ceil((ui.canvas.width - v.ox) / sc.x));
    const y1 = Math.min(cur.height, Math.ceil((ui.canvas.height - v.oy) / sc.y));
    return [x0, y0, Math.max(0, x1 - x0), Math.max(0, y1 - y0)];
  }

  // Asks for the view once zoom, pan, size and channels have settled for a moment; at
  // once for a new image.
  function requestView(now = false) {
    if (state.viewsHeld) return; // asked for once the view is set up
    if (now) {
      clearTimeout(state.viewTimer);
      state.viewTimer = null;
      sendView();
    } else if (!state.viewTimer) {
      state.viewTimer = setTimeout(() => {
        state.viewTimer = null;
        sendView();
      }, 40);
    }
  }

  // What the tiles hold: the shown channels, and what they are compared with.
  function contentKey(shown) {
    return shown.names.join("\u0000") + (parts.compare ? parts.compare.contentKey() : "");
  }

  // The level asked for: the view's, or first a coarse one while the page holds nothing
  // of what it shows (refine.js).
  function askedLevel(shown) {
    const cur = state.current;
    const sharp = viewLevel();
    if (contentKey(shown) === cur.content && !cur.refining) return sharp;
    const drawn = liveState(cur.info).revision > 0;
    return parts.refine.firstLevel({ sharp, covers: covered(), coarsest: cur.coarsest, rect: visibleRect(), tileSize, drawn });
  }

  // The view message for what the page shows now (without its number), as text.
  function wantedView() {
    const cur = state.current;
    const shown = cur ? shownChannels() : null;
    if (!shown) return JSON.stringify({ type: "view", image: null });
    return JSON.stringify({
      type: "view",
      image: cur.id,
      channels: shown.names,
      rect: visibleRect(),
      level: askedLevel(shown),
      ...(parts.compare ? parts.compare.viewFields() : { reference: null, mode: null }),
    });
  }

  function sendView() {
    const text = wantedView();
    const message = JSON.parse(text);
    const cur = state.current;
    if (cur && message.image === cur.id) {
      const shown = shownChannels();
      const content = contentKey(shown);
      if (content !== cur.content) {
        cur.content = content;
        cur.tiles.clear();
        cur.contentView = state.views + 1;
        cur.refining = message.level !== viewLevel();
        cur.overCoarse = false;
      }
      if (message.level !== cur.level) {
        // The tiles of the level being left stay underneath until the new ones come.
        for (const [key, tile] of cur.tiles) if (tile.level !== cur.level) cur.tiles.delete(key);
        cur.level = message.level;
        cur.overCoarse = false;
      }
      cur.shown = shown;
    }
    queuePresent();
    if (text === state.sentView) return;
    state.sentView = text;
    message.view = ++state.views;
    send(message);
  }

  // ---------------------------------------------------------------------------
  // Tiles: a 56-byte header, then a rectangle of the tile: each channel's half floats, row by row.

  const halfToFloat = (() => {
    const table = new Float32Array(65536);
    const bits = new Uint32Array(table.buffer);
    for (let h = 0; h < 65536; ++h) {
      const sign = (h & 0x8000) << 16;
      const e = (h >> 10) & 0x1f;
      const m = h & 0x3ff;
      if (e === 31) bits[h] = sign | 0x7f800000 | (m << 13);
      else if (e !== 0) bits[h] = sign | ((e + 112) << 23) | (m << 13);
      else table[h] = (sign ? -1 : 1) * m * 2 ** -24;
    }
    return table;
  })();

  const headerBytes = 56;

  function applyTile(buf) {
    const cur = state.current;
    if (buf.byteLength < headerBytes) return;
    const dv = new DataView(buf);
    // Kind 2: the reference's own tile, when comparing in flip or wipe.
    const kind = dv.getUint16(0, true);
    if (kind !== 1 && kind !== 2) return;
    const ofReference = kind === 2;
    const header = {
      level: dv.getUint8(2),
      n: dv.getUint8(3),
      id: dv.getUint32(4, true),
      tx: dv.getUint32(8, true),
      ty: dv.getUint32(12, true),
      w: dv.getUint16(16, true),
      h: dv.getUint16(18, true),
      view: dv.getUint32(20, true),
      revision: dv.getFloat64(24, true),
      changedAt: dv.getFloat64(40, true),
    };
    // The part of the tile that came: all of it, or what changed.
    const px = dv.getUint16(48, true);
    const py = dv.getUint16(50, true);
    const pw = dv.getUint16(52, true);
    const ph = dv.getUint16(54, true);
    // A tile of an image or channels just left.
    if (!cur || header.view < cur.contentView || !cur.shown) return;
    if (header.id !== (ofReference ? parts.compare && parts.compare.referenceId() : cur.id)) return;
    const n = header.n;
    if (
      n !== cur.shown.names.length ||
      px + pw > header.w ||
      py + ph > header.h ||
      buf.byteLength !== headerBytes + 2 * n * pw * ph
    ) {
      console.warn("wzdisplay: tile does not match the view", header);
      return;
    }
    // An empty part: the tile is all zeros (nothing drawn into the image yet).
    const zeros = pw === 0 || ph === 0;
    const whole = zeros || (px === 0 && py === 0 && pw === header.w && ph === header.h);
    const key = (ofReference ? "r" : "") + header.level + "/" + header.tx + "/" + header.ty;
    let tile = cur.tiles.get(key);
    if (!tile || tile.w !== header.w || tile.h !== header.h || tile.n !== n) {
      if (!whole) return; // a change to a tile this page no longer has; the whole one follows
      const canvas = document.createElement("canvas");
      canvas.width = header.w;
      canvas.height = header.h;
      const tctx = canvas.getContext("2d");
      tile = {
        ...header,
        reference: ofReference,
        canvas,
        ctx: tctx,
        imageData: tctx.createImageData(header.w, header.h),
        halves: null, // the tile's values, channel after channel
        stale: null,
      };
      cur.tiles.set(key, tile);
    }
    const part = new Uint16Array(buf, headerBytes, n * pw * ph);
    const count = tile.w * tile.h;
    tile.zeros = zeros; // what comes after a tile of zeros is a rectangle of values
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
    const s = tile.stale;
    tile.stale = zeros
      ? { x0: 0, y0: 0, x1: tile.w, y1: tile.h }
      : s
      ? {
          x0: Math.min(s.x0, px),
          y0: Math.min(s.y0, py),
          x1: Math.max(s.x1, px + pw),
          y1: Math.max(s.y1, py + ph),
        }
      : { x0: px, y0: py, x1: px + pw, y1: py + ph };
    tile.revision = header.revision;
    tile.arrived = serverNow();
    tile.changedAt = header.changedAt;
    if (stats.log.length < 1000) {
      stats.log.push([dv.getFloat64(32, true), tile.arrived, 2 * n * pw * ph, header.level, header.tx, header.ty, ofReference, header.changedAt]);
    }
    cur.frames += 1;
    stats.tiles += 1;
    if (stats.firstTileAt === undefined) stats.firstTileAt = performance.now();
    setIfChanged(ui.canvas.dataset, "pending", "1");
    // Over a complete coarse picture the view's own tiles are drawn a batch at a time: a
    // frame's cost is taken from reading the socket, on the same thread.
    if (cur.overCoarse && !viewComplete()) queuePresentSoon();
    else queuePresent();
  }

  // ---------------------------------------------------------------------------
  // Drawing: half floats -> display bytes through one table of all 65536 halves for the
  // setting (each of the 255 steps between output levels turned back into a linear
  // threshold once, a half's level found by binary search) -> the view.

  let lutKey = "";
  let lut = null;

  function displayTable() {
    const key =
      state.mode === "alpha" ? "alpha" : [state.exposure, state.offset, state.transfer, state.gamma, state.clip].join("/");
    if (key === lutKey) return lut;
    // Coverage is shown as it is: no exposure, no transfer.
    const settings = {
      plain: state.mode === "alpha",
      exposure: state.exposure,
      offset: state.offset,
      transfer: state.transfer,
      gamma: state.gamma,
      clip: state.clip,
    };
    lut = tone.buildTable(settings, halfToFloat);
    lutKey = key;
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
    state.repaintAll = true;
    ui.canvas.dataset.pending = "1";
    queuePresent();
  }

  const batchMs = 100;

  function queuePresentSoon() {
    if (state.presentQueued || state.presentTimer) return;
    state.presentTimer = setTimeout(() => {
      state.presentTimer = null;
      queuePresent();
    }, batchMs);
  }

  function queuePresent() {
    if (state.presentQueued) return;
    state.presentQueued = true;
    requestAnimationFrame(present);
  }

  // The page's clock, the one the offset to the server's is measured against.
  function pageNow() {
    return performance.timeOrigin + performance.now();
  }

  function serverNow() {
    return pageNow() + state.clockOffset;
  }

  // A write to the page only where the value differs: each write is a mutation, which
  // observers answer (the progress overlay redraws) and which costs a style and layout pass.
  function setIfChanged(target, key, value) {
    if (target[key] !== value) target[key] = value;
  }

  // Whether every tile of the view's level that the view needs is here.
  function viewComplete() {
    const cur = state.current;
    if (!cur || !cur.shown) return false;
    const span = tileSize * 2 ** cur.level;
    const [x, y, w, h] = visibleRect();
    for (let ty = Math.floor(y / span); ty < Math.ceil((y + h) / span); ++ty) {
      for (let tx = Math.floor(x / span); tx < Math.ceil((x + w) / span); ++tx) {
        const key = cur.level + "/" + tx + "/" + ty;
        if (!cur.tiles.has(key)) return false;
        if (parts.compare && parts.compare.needsReferenceTiles() && !cur.tiles.has("r" + key)) return false;
      }
    }
    return true;
  }

  function present() {
    state.presentQueued = false;
    if (wantedView() !== state.sentView) requestView();
    const cur = state.current;
    const v = state.view;
    // Only the tiles that changed are drawn again, unless the view moved or its tiles went.
    const drawKey = cur
      ? [cur.id, cur.level, cur.content, v.scale, stretch().x, stretch().y, v.ox, v.oy, ui.canvas.width, ui.canvas.height].join(
          "/",
        ) + (parts.compare ? "/" + parts.compare.drawKey() : "")
      : "";
    let full = drawKey !== state.drawnKey || state.repaintAll;
    if (!full && cur) {
      for (const tile of cur.tiles.values()) if (!tile.drawn && tile.level !== cur.level) full = true;
    }
    state.drawnKey = drawKey;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    if (full) ctx.clearRect(0, 0, ui.canvas.width, ui.canvas.height);
    let complete = false;
    let levelDrawn = cur ? cur.level : 0; // the level drawn now, before a coarse one is refined
    if (cur && cur.width > 0 && cur.height > 0) {
      const shown = cur.shown;
      const table = displayTable();
      const now = serverNow();
      const sc = scales();
      ctx.save();
      ctx.beginPath();
      ctx.rect(v.ox, v.oy, cur.width * sc.x, cur.height * sc.y);
      ctx.clip();
      ctx.imageSmoothingEnabled = false;
      // The level being left first, the view's level over it.
      const order = [...cur.tiles.values()].sort((a, b) => (a.level === cur.level) - (b.level === cur.level));
      for (const tile of order) {
        if (shown && state.repaintAll) paintTile(tile, shown, table, { x0: 0, y0: 0, x1: tile.w, y1: tile.h });
        else if (shown && tile.stale) paintTile(tile, shown, table, tile.stale);
        else if (!full && tile.drawn) continue;
        tile.drawn = true;
        if (tile.arrived !== undefined) {
          if (tile.changedAt > 0) {
            stats.latencies.push(now - tile.changedAt);
            stats.arrivals.push(tile.arrived - tile.changedAt);
            if (stats.arrivals.length > 100000) stats.arrivals.splice(0, 50000);
            if (stats.latencies.length > 100000) stats.latencies.splice(0, 50000);
          }
          // An image's first change drawn: the tile of its first bucket.
          if (tile.changedAt > 0 && !stats.firstPresented.has(cur.id)) {
            stats.firstPresented.set(cur.id, { at: now, changedAt: tile.changedAt });
          }
          // Or any tile with pixels, stamped or not: a tile of a view asked for after the
          // first bucket came carries no stamp.
          if (!tile.zeros && !stats.firstPixelAt.has(cur.id)) stats.firstPixelAt.set(cur.id, now);
          tile.arrived = undefined;
        }
        const sx = 2 ** tile.level * sc.x; // device pixels per tile pixel
        const sy = 2 ** tile.level * sc.y;
        const x0 = Math.round(v.ox + tile.tx * tileSize * sx);
        const y0 = Math.round(v.oy + tile.ty * tileSize * sy);
        const x1 = Math.round(v.ox + (tile.tx * tileSize + tile.w) * sx);
        const y1 = Math.round(v.oy + (tile.ty * tileSize + tile.h) * sy);
        if (x1 <= 0 || y1 <= 0 || x0 >= ui.canvas.width || y0 >= ui.canvas.height) continue;
        // When comparing: one image's tiles, or each image on its side of the wipe.
        const clip = parts.compare ? parts.compare.tileClip(tile) : null;
        if (clip === false) continue;
        if (clip) {
          ctx.save();
          ctx.beginPath();
          const cx0 = Math.max(0, clip.x0);
          ctx.rect(cx0, 0, Math.min(ui.canvas.width, clip.x1) - cx0, ui.canvas.height);
          ctx.clip();
        }
        ctx.drawImage(tile.canvas, 0, 0, tile.w, tile.h, x0 + tileNudge, y0 + tileNudge, x1 - x0, y1 - y0);
        if (clip) ctx.restore();
      }
      ctx.restore();
      if (parts.compare) parts.compare.drawOverlay(ctx, ui.canvas);
      state.repaintAll = false;
      if (full) {
        ctx.strokeStyle = "rgba(255,255,255,0.12)";
        ctx.lineWidth = 1;
        ctx.strokeRect(v.ox - 0.5, v.oy - 0.5, cur.width * sc.x + 1, cur.height * sc.y + 1);
      }
      complete = viewComplete();
      levelDrawn = cur.level;
      if (complete && stats.firstCompleteAt === undefined) stats.firstCompleteAt = performance.now();
      if (complete && cur.refining) {
        // The coarse picture is whole: now the level the zoom asks for, over it.
        cur.refining = false;
        if (cur.level !== viewLevel()) {
          complete = false;
          requestView(true);
          cur.overCoarse = true; // after the view's level is asked for: another level ends it
        }
      }
      if (complete) {
        cur.overCoarse = false;
        // What lay underneath is covered now.
        for (const [key, tile] of cur.tiles) if (tile.level !== cur.level) cur.tiles.delete(key);
        if (stats.completeAt === undefined) stats.completeAt = performance.now();
      }
    }
    setIfChanged(ui.stageMessage, "hidden", !!(cur && cur.frames > 0));
    if (cur && cur.frames === 0) setIfChanged(ui.stageMessage, "textContent", "Waiting for pixels…");
    drawValues();

    const data = {
      imageId: cur ? String(cur.id) : "",
      frames: cur ? String(cur.frames) : "0",
      scale: String(v.scale),
      scaleX: String(scales().x),
      scaleY: String(scales().y),
      originX: String(v.ox),
      originY: String(v.oy),
      level: String(levelDrawn),
      layer: state.layerName,
      mode: state.mode,
    };
    if (parts.compare) parts.compare.publish(data);
    // Pending until the view asked for is what the server was last asked for and all here.
    data.pending = complete && !state.viewTimer ? "0" : "1";
    const ds = ui.canvas.dataset;
    for (const key of Object.keys(data)) setIfChanged(ds, key, data[key]);
    setIfChanged(ui.zoomLevel, "textContent", Math.round(v.scale * 1000) / 10 + "%");
    updateInspector();
    updateInfo();
    statistics.show(cur && cur.shown ? cur.id : null, cur && cur.shown ? cur.shown.names : [], tone.range(state));
    // Infinite halves are coloured as infinities only while the statistics of the channels
    // shown count some.
    const infinities = statistics.infinities() === true;
    if (infinities !== state.infinities) {
      state.infinities = infinities;
      markAllDirty();
    }
    ui.normalise.disabled = !statistics.range(false);
    parts.viewstate.changed();
  }

  // ---------------------------------------------------------------------------
  // View: scale is device pixels per image pixel; (ox, oy) is where the image's top left
  // corner lands, in device pixels, kept whole so image pixels stay crisp.

  // One canvas pixel is one screen pixel. Browsers snap a box whose edges fall between
  // pixels in CSS pixels or in device pixels, so the canvas's edges are put where both
  // are whole: at CSS pixels that are whole device pixels too (every other one at a
  // device pixel ratio of 1.5), inside the stage, which may sit under a toolbar of
  // fractional height.
  function pixelGrid(dpr) {
    for (let g = 1; g <= 16; ++g) if (Math.abs(g * dpr - Math.round(g * dpr)) < 1e-6) return g;
    return 1;
  }

  function resizeCanvas() {
    const dpr = window.devicePixelRatio || 1;
    const g = pixelGrid(dpr);
    const r = ui.stage.getBoundingClientRect();
    const left = Math.ceil(r.left / g) * g;
    const top = Math.ceil(r.top / g) * g;
    const cssWidth = Math.max(g, Math.floor((r.right - left) / g) * g);
    const cssHeight = Math.max(g, Math.floor((r.bottom - top) / g) * g);
    const style = ui.canvas.style;
    style.left = left - r.left + "px";
    style.top = top - r.top + "px";
    style.width = cssWidth + "px";
    style.height = cssHeight + "px";
    const w = Math.round(cssWidth * dpr);
    const h = Math.round(cssHeight * dpr);
    if (ui.canvas.width !== w || ui.canvas.height !== h) {
      ui.canvas.width = w;
      ui.canvas.height = h;
      if (state.view.fitted) fit();
    }
    queuePresent();
  }

  function fit() {
    const cur = state.current;
    const v = state.view;
    v.fitted = true;
    if (!cur || cur.width <= 0 || cur.height <= 0) return;
    const margin = 16 * (window.devicePixelRatio || 1);
    const cw = Math.max(1, ui.canvas.width - 2 * margin);
    const ch = Math.max(1, ui.canvas.height - 2 * margin);
    const unit = stretch();
    v.scale = Math.min(cw / (cur.width * unit.x), ch / (cur.height * unit.y));
    v.ox = Math.round((ui.canvas.width - cur.width * unit.x * v.scale) / 2);
    v.oy = Math.round((ui.canvas.height - cur.height * unit.y * v.scale) / 2);
    queuePresent();
  }

  // Zooms so that the image point under the device pixel (cx, cy) stays there.
  function zoomAt(cx, cy, newScale) {
    const v = state.view;
    newScale = Math.min(256, Math.max(1 / 64, newScale));
    const before = scales();
    const ix = (cx - v.ox) / before.x;
    const iy = (cy - v.oy) / before.y;
    v.scale = newScale;
    const after = scales();
    v.ox = Math.round(cx - ix * after.x);
    v.oy = Math.round(cy - iy * after.y);
    v.fitted = false;
    queuePresent();
  }

  function zoomCentre(factor) {
    zoomAt(ui.canvas.width / 2, ui.canvas.height / 2, state.view.scale * factor);
  }

  function oneToOne() {
    zoomAt(ui.canvas.width / 2, ui.canvas.height / 2, 1);
  }

  // The event's point in canvas device pixels (the canvas's corner is a whole one).
  const tileNudge = 1 / 64;

  function devicePoint(event) {
    const r = ui.canvas.getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    return { x: (event.clientX - r.left) * dpr, y: (event.clientY - r.top) * dpr };
  }

  // The image pixel drawn in the device pixel under a point: present() draws each tile
  // to whole device pixels and the browser samples it at each device pixel's centre, so
  // the same is done here. Tiles are drawn a 64th of a pixel on, which keeps every centre
  // off the edges between tile pixels, where the browser's rounding would decide. At a
  // coarser level the pixel is the one of the level pixel's block under that centre.
  function imagePoint(p) {
    const v = state.view;
    const cur = state.current;
    const sc = scales();
    const along = (d, origin, size, scale) => {
      const centre = Math.floor(d) + 0.5;
      const plain = Math.floor((centre - origin) / scale);
      if (!cur) return plain;
      const span = 2 ** cur.level; // image pixels a tile pixel covers
      const s = span * scale; // device pixels per tile pixel
      const levelSize = Math.ceil(size / span);
      const t = Math.floor((centre - origin) / (tileSize * s));
      if (t < 0 || t * tileSize >= levelSize) return plain;
      const w = Math.min(tileSize, levelSize - t * tileSize);
      const d0 = Math.round(origin + t * tileSize * s);
      const d1 = Math.round(origin + (t * tileSize + w) * s);
      const local = Math.floor(((centre - d0 - tileNudge) * w) / Math.max(1, d1 - d0));
      if (local < 0 || local >= w) return plain;
      const first = (t * tileSize + local) * span;
      return Math.max(first, Math.min(first + span - 1, size - 1, plain));
    };
    return {
      x: along(p.x, v.ox, cur ? cur.width : 0, sc.x),
      y: along(p.y, v.oy, cur ? cur.height : 0, sc.y),
    };
  }

  // ---------------------------------------------------------------------------
  // Inspector and info panel.

  function formatValue(v) {
    if (Number.isNaN(v)) return "NaN";
    if (v === Infinity) return "+inf";
    if (v === -Infinity) return "-inf";
    if (v === 0) return "0";
    const a = Math.abs(v);
    if (a >= 1e6 || a < 1e-4) return v.toExponential(4);
    return String(Number(v.toPrecision(6)));
  }

  const swatches = { R: "#e2574c", G: "#5fd07a", B: "#5a9be6", A: "#bbbbbb" };

  // The inspector's values are the server's exact floats, asked for one pixel at a time:
  // a request is in flight at most, and the pixel is asked again when the image changes.
  function requestPixel() {
    const cur = state.current;
    const hover = state.hover;
    if (!cur || !hover || hover.x < 0 || hover.y < 0 || hover.x >= cur.width || hover.y >= cur.height) return;
    const live = state.live.get(cur.id);
    const revision = live ? live.revision : cur.info.revision;
    const got = state.inspected;
    const sameComparison = !parts.compare || !got || parts.compare.answers(got);
    const fresh = got && got.image === cur.id && got.x === hover.x && got.y === hover.y && got.revision >= revision;
    if (fresh && sameComparison) return;
    if (state.pixelRequest) return;
    if (!state.ws || state.ws.readyState !== WebSocket.OPEN) return;
    state.pixelRequest = { request: ++state.requests };
    const fields = parts.compare ? parts.compare.pixelFields() : {};
    send({ type: "pixel", image: cur.id, x: hover.x, y: hover.y, request: state.requests, ...fields });
  }

  function applyPixel(message) {
    if (!state.pixelRequest || message.request !== state.pixelRequest.request) return;
    state.pixelRequest = null;
    const exact = (list) =>
      list.map((v) => (v === "NaN" ? NaN : v === "inf" ? Infinity : v === "-inf" ? -Infinity : Math.fround(v)));
    if (Array.isArray(message.values)) {
      state.inspected = {
        image: message.image,
        x: message.x,
        y: message.y,
        revision: message.revision,
        values: exact(message.values),
        reference: message.reference,
        referenceValues: Array.isArray(message.referenceValues) ? exact(message.referenceValues) : null,
      };
    }
    queuePresent();
  }

  function updateInspector() {
    const cur = state.current;
    const layer = currentLayer();
    const hover = state.hover;
    // No values before the first tile: zeros there would read as black pixels.
    const inside =
      cur && cur.frames > 0 && hover && hover.x >= 0 && hover.y >= 0 && hover.x < cur.width && hover.y < cur.height;
    if (inside) requestPixel();
    const got = state.inspected;
    const answered =
      inside &&
      got &&
      got.image === cur.id &&
      got.x === hover.x &&
      got.y === hover.y &&
      (!parts.compare || parts.compare.answers(got));
    setIfChanged(ui.inspectorX, "textContent", hover ? String(hover.x) : "–");
    setIfChanged(ui.inspectorY, "textContent", hover ? String(hover.y) : "–");
    // What is on screen there: the bytes of the tile drawn, of the image or of the reference a flip shows.
    const shownOf = parts.compare && parts.compare.showsReference() ? "reference" : "image";
    const onScreen = inside ? sampleTile(hover.x, hover.y, shownOf) : null;
    setIfChanged(ui.inspectorDisplay, "textContent", onScreen ? onScreen.display.join(" ") : "–");
    const rows = layer ? layer.channels : [];
    const body = ui.inspectorValues;
    // Rebuild rows only when the layer changes; values update in place.
    const key = cur ? cur.id + "/" + state.layerName : "";
    if (body.dataset.key !== key) {
      body.textContent = "";
      for (const c of rows) {
        const tr = document.createElement("tr");
        tr.dataset.testid = "inspector-row";
        tr.dataset.channel = c.name;
        const sw = document.createElement("td");
        sw.className = "swatch";
        const i = document.createElement("i");
        i.style.background = swatches[c.short.toUpperCase()] || "#777";
        sw.appendChild(i);
        const name = document.createElement("td");
        name.className = "channel";
        name.textContent = c.short;
        name.title = c.name;
        const value = document.createElement("td");
        value.className = "value";
        value.dataset.testid = "inspector-value-" + c.name;
        tr.append(sw, name, value);
        body.appendChild(tr);
      }
      body.dataset.key = key;
    }
    // Which pixel the values shown belong to: "x,y", empty while they are asked for.
    body.dataset.at = answered ? got.x + "," + got.y : "";
    // Each row's own value is its first value cell: comparing adds the reference's and the
    // difference's after it in the same row.
    const trs = body.querySelectorAll("tr");
    rows.forEach((c, k) => {
      const cell = trs[k] && trs[k].querySelector("td.value");
      if (!cell) return;
      if (answered) {
        const v = got.values[c.index];
        cell.textContent = formatValue(v);
        cell.dataset.value = String(v);
      } else {
        cell.textContent = inside ? "…" : "–";
        delete cell.dataset.value;
      }
    });
    if (parts.compare) parts.compare.inspectorRows(body, rows, got, answered);
  }

  // The info panel is brought up to date on every frame: the last few times' texts are
  // kept, as the locale's formatting is slow. Its first use costs tens of milliseconds, so
  // a page opening shows its picture first and the times once it is idle.
  const timeTexts = new Map();
  let timesReady = false;
  let timesAwaited = false;

  function awaitTimes() {
    if (timesAwaited) return;
    timesAwaited = true;
    const ready = () => {
      timesReady = true;
      updateInfo();
    };
    if (window.requestIdleCallback) requestIdleCallback(ready, { timeout: 1000 });
    else setTimeout(ready, 100);
  }

  function formatTime(ms) {
    if (!Number.isFinite(ms)) return "–";
    if (!timesReady) {
      awaitTimes();
      return "…";
    }
    let text = timeTexts.get(ms);
    if (text === undefined) {
      if (timeTexts.size >= 16) timeTexts.clear();
      text = new Date(ms).toLocaleTimeString();
      timeTexts.set(ms, text);
    }
    return text;
  }

  function updateInfo() {
    const cur = state.current;
    const live = cur ? liveState(cur.info) : null;
    const rows = cur
      ? [
          ["name", cur.name],
          ["id", String(cur.id)],
          ["size", cur.width + " × " + cur.height],
          ["channels", String(cur.channels.length)],
          ["created", formatTime(cur.info.created)],
          ["updated", formatTime(live.updated)],
          ["revision", String(live.revision)],
          ["drawing", live.drawing ? "yes" : "no"],
          ["tiles", String(cur.frames)],
        ]
      : [];
    const text = rows.map((r) => r.join(":")).join("\n");
    if (ui.info.dataset.text === text) return;
    const names = rows.map((r) => r[0]).join("\n");
    ui.info.dataset.text = text;
    if (ui.info.dataset.names === names) {
      // The same rows: only the values that changed are written.
      ui.info.querySelectorAll("dd").forEach((dd, k) => setIfChanged(dd, "textContent", rows[k][1]));
      return;
    }
    ui.info.dataset.names = names;
    ui.info.textContent = "";
    for (const [k, v] of rows) {
      const dt = document.createElement("dt");
      dt.textContent = k;
      const dd = document.createElement("dd");
      dd.textContent = v;
      dd.dataset.testid = "image-info-" + k;
      ui.info.append(dt, dd);
    }
  }

  // ---------------------------------------------------------------------------
  // Controls.

  function updateControls() {
    const cur = state.current;
    ui.layer.textContent = "";
    ui.channel.textContent = "";
    ui.layer.disabled = !cur;
    ui.channel.disabled = !cur;
    if (cur) {
      for (const l of cur.layers) {
        const o = new Option(layerLabel(l.name) + "  (" + l.channels.length + ")", l.name);
        ui.layer.add(o);
      }
      ui.layer.value = state.layerName;
      const layer = currentLayer();
      if (layer) {
        if (layer.colour) {
          const names = layer.colour.map((i) => (i >= 0 ? splitChannel(cur.channels[i]).short : "–"));
          ui.channel.add(new Option("Colour (" + names.join("") + ")", "colour"));
        }
        if (layer.alpha >= 0) ui.channel.add(new Option("Alpha", "alpha"));
        layer.channels.forEach((c, k) => {
          const label = c.short + (k < 9 ? "   [" + (k + 1) + "]" : "");
          ui.channel.add(new Option(label, "channel:" + c.name));
        });
      }
      ui.channel.value = state.mode;
      ui.save.href = withToken("/api/images/" + cur.id + "/exr");
      ui.save.classList.remove("disabled");
    } else {
      ui.save.href = "#";
      ui.save.classList.add("disabled");
    }
    files.update(cur && cur.info);
    // A field being typed into keeps its text: "0." must not turn back into "0".
    const typing = document.activeElement;
    if (typing !== ui.exposure) ui.exposure.value = String(state.exposure);
    ui.exposureSlider.value = String(state.exposure);
    ui.transfer.value = state.transfer;
    if (typing !== ui.gamma) ui.gamma.value = String(state.gamma);
    ui.gamma.disabled = state.transfer !== "gamma";
    if (typing !== ui.offset) ui.offset.value = String(state.offset);
    if (typing !== ui.range) ui.range.value = rangeText();
    ui.specials.checked = state.specials;
    ui.clip.checked = state.clip;
    ui.clip.disabled = tone.isScalar(state.transfer);
    tone.showLegend({ ramp: ui.legendRamp, low: ui.legendLow, high: ui.legendHigh }, state, formatValue);
    queuePresent();
  }

  function setLayer(name) {
    const cur = state.current;
    if (!cur) return;
    const layer = cur.layers.find((l) => l.name === name);
    if (!layer) return;
    state.layerName = name;
    if (!modeAvailable(layer, state.mode)) state.mode = defaultMode(layer);
    updateControls();
    markAllDirty();
  }

  function setMode(mode) {
    const layer = currentLayer();
    if (!layer || !modeAvailable(layer, mode)) return;
    state.mode = mode;
    updateControls();
    markAllDirty();
  }

  function setExposure(stops) {
    if (!Number.isFinite(stops)) return;
    state.exposure = parts.settings.clamp("exposure", stops);
    updateControls();
    markAllDirty();
  }

  function setTransfer(transfer, gamma) {
    state.transfer = ["gamma", "falsecolour", "posneg"].includes(transfer) ? transfer : "srgb";
    if (gamma !== undefined) {
      // settings.js refuses a bad gamma where it is typed; this keeps any other caller honest.
      if (tone.validGamma(gamma)) state.gamma = gamma;
    }
    updateControls();
    markAllDirty();
  }

  function setOffset(offset) {
    if (!Number.isFinite(offset)) return;
    state.offset = offset;
    updateControls();
    markAllDirty();
  }

  function resetDisplay() {
    state.exposure = 0;
    state.offset = 0;
    setTransfer("srgb", 2.2);
  }

  // Exposure and offset so that the shown channels' range (min…max, or the 1st…99th
  // percentile) fills the display, from the server's statistics.
  function normalise() {
    const range = statistics.range(ui.normalisePercentiles.checked);
    const settings = range && tone.normalised(range.lo, range.hi, state.transfer);
    if (!settings) return;
    state.exposure = settings.exposure;
    state.offset = settings.offset;
    updateControls();
    markAllDirty();
  }

  // The values the exposure and offset put at display 0 and 1 (-1 and 1 for positive /
  // negative), as the range field shows them.
  function rangeText() {
    const scale = Math.pow(2, state.exposure);
    const ends = state.transfer === "posneg" ? [-1 / scale, 1 / scale] : [-state.offset / scale, (1 - state.offset) / scale];
    return ends.map((v) => formatValue(v)).join(" ");
  }

  function setRange(lo, hi) {
    const settings = tone.normalised(lo, hi, state.transfer);
    if (!settings) return;
    state.exposure = settings.exposure;
    state.offset = settings.offset;
    updateControls();
    markAllDirty();
  }

  ui.layer.addEventListener("change", () => setLayer(ui.layer.value));
  ui.channel.addEventListener("change", () => setMode(ui.channel.value));
  // Typed values are checked and refused in one place; the slider and E share the range.
  parts.settings.bind(ui.exposure, "exposure", { get: () => state.exposure, set: setExposure });
  parts.settings.bind(ui.offset, "offset", { get: () => state.offset, set: setOffset });
  parts.settings.bind(ui.gamma, "gamma", { get: () => state.gamma, set: (g) => setTransfer(state.transfer, g) });
  parts.settings.range(ui.exposureSlider, "exposure");
  parts.settings.bindRange(ui.range, { get: rangeText, set: setRange });
  ui.exposureSlider.addEventListener("input", () => setExposure(parseFloat(ui.exposureSlider.value)));
  ui.transfer.addEventListener("change", () => setTransfer(ui.transfer.value));
  ui.clip.addEventListener("change", () => {
    state.clip = ui.clip.checked;
    markAllDirty();
  });
  ui.specials.addEventListener("change", () => {
    state.specials = ui.specials.checked;
    statistics.need(state.specials);
    markAllDirty();
  });

  function applyStatistics(message) {
    statistics.apply(message);
    queuePresent();
  }
  ui.normalise.addEventListener("click", normalise);
  ui.reset.addEventListener("click", resetDisplay);
  ui.zoomIn.addEventListener("click", () => zoomCentre(Math.SQRT2));
  ui.zoomOut.addEventListener("click", () => zoomCentre(Math.SQRT1_2));
  ui.zoomFit.addEventListener("click", fit);
  ui.zoom1.addEventListener("click", oneToOne);

  // Pan by dragging; the inspector follows the cursor.
  let drag = null;
  ui.stage.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    if (parts.compare && parts.compare.startDrag(devicePoint(e))) {
      e.preventDefault();
      return;
    }
    drag = { p: devicePoint(e), ox: state.view.ox, oy: state.view.oy };
    ui.stage.classList.add("panning");
    ui.stage.focus();
    e.preventDefault();
  });
  window.addEventListener("mousemove", (e) => {
    const p = devicePoint(e);
    if (drag) {
      state.view.ox = Math.round(drag.ox + p.x - drag.p.x);
      state.view.oy = Math.round(drag.oy + p.y - drag.p.y);
      state.view.fitted = false;
    }
    state.pointer = e.target === ui.canvas ? p : null;
    if (drag || e.target === ui.canvas) {
      state.hover = imagePoint(p);
      queuePresent();
    }
  });
  window.addEventListener("mouseup", () => {
    drag = null;
    ui.stage.classList.remove("panning");
  });
  ui.stage.addEventListener(
    "wheel",
    (e) => {
      e.preventDefault();
      const unit = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? 800 : 1;
      const factor = Math.pow(2, (-e.deltaY * unit) / 400);
      const p = devicePoint(e);
      zoomAt(p.x, p.y, state.view.scale * factor);
      state.hover = imagePoint(p);
    },
    { passive: false },
  );

  // The images the list's filter lets through, in the list's order.
  function listedImages() {
    const text = ui.catalogueFilter.value.trim().toLowerCase();
    return text ? state.images.filter((i) => i.name.toLowerCase().includes(text)) : state.images;
  }

  function selectRelative(step) {
    const listed = listedImages();
    if (!listed.length) return;
    const at = state.current ? listed.findIndex((i) => i.id === state.current.id) : -1;
    // From an image the filter hides, a step goes to the first or last one listed.
    const next = at < 0 ? (step > 0 ? 0 : listed.length - 1) : Math.max(0, Math.min(listed.length - 1, at + step));
    openImage(listed[next]);
  }

  function stepLayer(step) {
    const cur = state.current;
    if (!cur || !cur.layers.length) return;
    const at = cur.layers.findIndex((l) => l.name === state.layerName);
    setLayer(cur.layers[(at + step + cur.layers.length) % cur.layers.length].name);
  }

  // The keys: their table is in keys.js, which runs these.
  const help = parts.keys.install(
    {
      selectRelative: (step) => {
        parts.viewstate.cancel();
        selectRelative(step);
      },
      stepLayer,
      setMode,
      showChannel: (key) => {
        const layer = currentLayer();
        const c = layer && layer.channels[Number(key) - 1];
        if (c) setMode("channel:" + c.name);
      },
      stepExposure: (stops) => setExposure(state.exposure + stops),
      toggleTransfer: () => setTransfer(state.transfer === "srgb" ? "gamma" : "srgb"),
      resetDisplay,
      zoom: zoomCentre,
      fit,
      oneToOne,
      save: () => {
        if (state.current) ui.save.click();
      },
      togglePanel: (name) => parts.panels.toggle(name),
      normalise,
      toggleMarkers: () => parts.progress.toggle(),
      snapshot: () => parts.snapshots.take(),
      flip: () => parts.compare.flip(),
      closeImage: () => parts.files.closeCurrent(),
    },
    // Leaving a field (Enter, Escape) puts the value in force back into it.
    { stage: ui.stage },
  );
  $("help-button").addEventListener("click", () => help.toggleHelp());
  parts.keys.list($("key-list"));

  // The side panels: the picture gets the room they leave.
  parts.panels.install(() => {
    resizeCanvas();
    parts.viewstate.changed();
  });

  // ---------------------------------------------------------------------------
  // Catalogue.

  function sortNewestFirst(images) {
    return images.slice().sort((a, b) => b.created - a.created || b.id - a.id);
  }

  function validImage(i) {
    return (
      i &&
      Number.isInteger(i.id) &&
      typeof i.name === "string" &&
      Number.isInteger(i.width) &&
      Number.isInteger(i.height) &&
      i.width >= 0 &&
      i.height >= 0 &&
      Array.isArray(i.channels) &&
      i.channels.every((c) => typeof c === "string")
    );
  }

  function applyCatalogue(list) {
    const images = sortNewestFirst(list.filter(validImage));
    const known = new Set(state.images.map((i) => i.id));
    const firstLoad = !state.catalogueSeen;
    state.images = images;
    state.catalogueSeen = true;

    // A view the page's URL names waits for its image, and nothing else is opened meanwhile.
    const waitingFor = parts.viewstate.waitingFor();
    if (waitingFor !== null) {
      const info = parts.viewstate.find(images);
      if (info) {
        // Only the view the URL names is asked for, not the ones on the way to it.
        state.viewsHeld = true;
        openImage(info);
        parts.viewstate.restore();
        state.viewsHeld = false;
        requestView(true);
      } else {
        ui.stageMessage.textContent = "Waiting for the image \u201c" + waitingFor + "\u201d…";
        renderCatalogue();
        queuePresent();
        return;
      }
    }
    const cur = state.current;
    if (cur) {
      const same = images.find((i) => i.id === cur.id);
      if (same) {
        openImage(same); // a new shape: new tiles
      } else {
        // A replaced image may come back under a new id; follow it by name.
        const byName = images.find((i) => i.name === cur.name);
        if (byName) openImage(byName, { keepView: sameGeometry(cur, byName) });
        else closeImage("The image was dropped from the server");
      }
    }
    if (ui.follow.checked && !firstLoad) {
      // A snapshot is kept, not followed: the render goes on in its own image.
      const fresh = images.find((i) => !known.has(i.id) && !i.snapshotOf);
      if (fresh && (!state.current || fresh.id !== state.current.id)) openImage(fresh);
    }
    if (!state.current && images.length && (firstLoad || ui.follow.checked)) openImage(images[0]);
    if (parts.compare) parts.compare.catalogueChanged(images);
    renderCatalogue();
    queuePresent();
  }

  // An image's "updated", "revision" and "drawing" as the server last told them.
  function liveState(info) {
    const live = state.live.get(info.id);
    // A snapshot is never drawn into, though it was made a moment ago.
    if (live && live.revision >= info.revision) return info.snapshotOf ? { ...live, drawing: false } : live;
    return { updated: info.updated, revision: info.revision, drawing: false };
  }

  function applyState(message) {
    // A rough clock until a ping has measured it.
    if (Number.isFinite(message.now) && bestRoundTrip === Infinity) {
      state.clockOffset = message.now - pageNow();
    }
    const live = new Map();
    for (const i of message.images) {
      if (i && Number.isInteger(i.id)) {
        live.set(i.id, { updated: Number(i.updated), revision: Number(i.revision), drawing: i.drawing === true });
      }
    }
    const cur = state.current;
    const before = cur && state.live.get(cur.id);
    state.live = live;
    renderCatalogue();
    // The inspector's pixel may have changed.
    if (cur && (!before || !live.get(cur.id) || before.revision !== live.get(cur.id).revision)) queuePresent();
    else updateInfo();
  }

  function age(ms) {
    const s = Math.max(0, (serverNow() - ms) / 1000);
    if (!Number.isFinite(s)) return "";
    if (s < 5) return "just now";
    if (s < 60) return Math.floor(s) + " s ago";
    if (s < 3600) return Math.floor(s / 60) + " min ago";
    if (s < 86400) return Math.floor(s / 3600) + " h ago";
    return new Date(ms).toLocaleDateString();
  }

  const entries = new Map(); // id -> list item, updated in place so clicks never hit a stale node
  let scrolledTo = null; // the selected image the list was last scrolled to

  function renderCatalogue() {
    const ids = new Set(state.images.map((i) => i.id));
    const listed = new Set(listedImages().map((i) => i.id));
    for (const [id, li] of entries) {
      if (!ids.has(id)) {
        li.remove();
        entries.delete(id);
      }
    }
    let previous = null;
    for (const image of state.images) {
      let li = entries.get(image.id);
      if (!li) {
        li = document.createElement("li");
        li.dataset.testid = "catalogue-entry";
        li.dataset.imageId = String(image.id);
        const name = document.createElement("span");
        name.className = "name";
        const meta = document.createElement("span");
        meta.className = "meta";
        li.append(name, meta);
        li.addEventListener("click", () => {
          const info = state.images.find((i) => i.id === image.id);
          parts.viewstate.cancel();
          if (info) openImage(info);
        });
        entries.set(image.id, li);
      }
      li.dataset.imageName = image.name;
      li.title = image.name + "\n" + image.channels.join(" ");
      li.firstChild.textContent = image.name;
      li.hidden = !listed.has(image.id);
      const live = liveState(image);
      li.lastChild.textContent =
        image.width + "×" + image.height + " · " + image.channels.length + " ch · " + age(live.updated);
      li.classList.toggle("selected", !!state.current && state.current.id === image.id);
      li.firstChild.classList.toggle("live", live.drawing);
      li.dataset.drawing = live.drawing ? "1" : "0";
      li.dataset.revision = String(live.revision);
      li.dataset.snapshotOf = image.snapshotOf ? String(image.snapshotOf) : "";
      const at = previous ? previous.nextSibling : ui.catalogue.firstChild;
      if (at !== li) ui.catalogue.insertBefore(li, at);
      previous = li;
    }
    ui.catalogueEmpty.hidden = state.images.length > 0;
    // The list follows the selection (the keys move it), but not the pointer's own scrolling.
    const selectedId = state.current ? state.current.id : null;
    if (selectedId !== scrolledTo) {
      scrolledTo = selectedId;
      const li = entries.get(selectedId);
      if (li && !li.hidden) li.scrollIntoView({ block: "nearest" });
    }
    if (parts.compare) parts.compare.markEntries(entries);
    if (parts.files) parts.files.update(state.current && state.current.info);
  }

  ui.catalogueFilter.addEventListener("input", () => renderCatalogue());
  ui.catalogueFilter.addEventListener("keydown", (e) => {
    // Escape clears the filter; the arrows go on choosing images as they do outside it.
    if (e.key === "Escape" && ui.catalogueFilter.value) {
      ui.catalogueFilter.value = "";
      renderCatalogue();
      e.stopPropagation();
    } else if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      e.preventDefault();
      parts.viewstate.cancel();
      selectRelative(e.key === "ArrowUp" ? -1 : 1);
    }
  });

  // Images the server let go to make room: said above the list, naming them and the limit,
  // until clicked away. What went before the page first heard from this server is not news.
  let dropsSeen = null; // the latest drop's number this page has heard of
  function announceDrops(drops) {
    if (!Array.isArray(drops)) return;
    const latest = drops.reduce((most, d) => Math.max(most, Number(d.sequence) || 0), 0);
    // A server started again counts from 1 again.
    if (dropsSeen === null || latest < dropsSeen) {
      dropsSeen = latest;
      return;
    }
    const fresh = drops.filter((d) => Number(d.sequence) > dropsSeen && typeof d.name === "string");
    dropsSeen = latest;
    if (!fresh.length) return;
    const names = fresh.map((d) => "\u201c" + d.name + "\u201d");
    const last = fresh[fresh.length - 1];
    ui.catalogueNotice.textContent =
      (fresh.length === 1 ? names[0] + " was" : names.join(", ") + " were") +
      " dropped from the server to make room: " + last.why;
    ui.catalogueNotice.hidden = false;
  }
  ui.catalogueNotice.addEventListener("click", () => (ui.catalogueNotice.hidden = true));

  async function refreshCatalogue() {
    try {
      const response = await fetch(withToken("/api/images"));
      if (!response.ok) return;
      const body = await response.json();
      if (body && Array.isArray(body.images)) applyCatalogue(body.images);
    } catch (err) {
      console.warn("wzdisplay: catalogue request failed", err);
    }
  }

  // ---------------------------------------------------------------------------
  // Live feed.

  function send(message) {
    const ws = state.ws;
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
  }

  // Clock: the server's time against this page's, from the fastest of a few round trips.
  let bestRoundTrip = Infinity;

  function ping() {
    send({ type: "ping", t: performance.now() });
  }

  function applyPong(message) {
    const now = performance.now();
    const roundTrip = now - message.t;
    if (!Number.isFinite(roundTrip) || !Number.isFinite(message.now) || roundTrip > bestRoundTrip) return;
    bestRoundTrip = roundTrip;
    state.clockOffset = message.now - (performance.timeOrigin + (message.t + now) / 2);
  }

  function setConnection(s, text) {
    ui.connection.dataset.state = s;
    ui.connection.textContent = text;
  }

  let retryDelay = 500;

  function connect() {
    // The first time, the socket socket.js opened as the page began to load; it reads
    // the socket on a worker of its own where it can.
    const early = parts.socket.take();
    const ws = early ? early.ws : parts.socket.open();
    state.ws = ws;
    setConnection("connecting", "connecting…");
    const onOpen = (e) => {
      retryDelay = 500;
      if (stats.openAt === undefined) stats.openAt = e.timeStamp;
      stats.opens += 1;
      setConnection("open", "live");
      state.sentView = ""; // after a reconnect the view is asked again and its tiles come anew
      state.pixelRequest = null;
      if (state.current) state.current.content = "";
      statistics.need(state.specials);
      statistics.connected(send);
      requestView(true);
      bestRoundTrip = Infinity;
      for (let i = 0; i < 4; ++i) setTimeout(ping, i * 250);
      // And now and then after: the first ones may wait behind a view's worth of tiles on
      // the way back, which skews the clock by half the wait; the fastest round trip wins.
      const pinging = setInterval(() => (state.ws === ws ? ping() : clearInterval(pinging)), 2000);
    };
    const onMessage = (e) => {
      stats.bytes += typeof e.data === "string" ? e.data.length : e.data.byteLength;
      if (typeof e.data === "string") {
        let message;
        try {
          message = JSON.parse(e.data);
        } catch (err) {
          console.warn("wzdisplay: bad message", err);
          return;
        }
        if (!message) return;
        if (parts.compare && parts.compare.onMessage(message)) return;
        if (message.type === "catalogue" && Array.isArray(message.images)) {
          announceDrops(message.dropped);
          applyCatalogue(message.images);
        }
        else if (message.type === "state" && Array.isArray(message.images)) applyState(message);
        else if (message.type === "pixel") applyPixel(message);
        else if (message.type === "pong") applyPong(message);
        else if (message.type === "progress") {
          if (message.pass === 1 && !stats.firstBucketAt.has(message.image)) stats.firstBucketAt.set(message.image, message.started);
          parts.progress.apply(message);
        }
        else if (message.type === "snapshot") parts.snapshots.apply(message);
        else if (message.type === "statistics") applyStatistics(message);
        else if (message.type === "error") console.warn("wzdisplay:", message.message);
      } else {
        applyTile(e.data);
      }
    };
    const onClose = () => {
      if (state.ws !== ws) return;
      state.ws = null;
      setConnection("closed", "offline — retrying");
      setTimeout(connect, retryDelay);
      retryDelay = Math.min(8000, retryDelay * 2);
    };
    const handlers = { open: onOpen, message: onMessage, close: onClose };
    for (const type in handlers) ws.addEventListener(type, handlers[type]);
    if (early) for (const e of early.backlog) handlers[e.type](e);
  }

  // The shown channels' values on their pixels, when zoomed in far enough (values.js): of
  // the image shown, or of the reference while a flip shows it.
  function drawValues() {
    const cur = state.current;
    const sc = scales();
    const of = parts.compare && parts.compare.showsReference() ? "reference" : "image";
    parts.values.draw({
      picture: ui.canvas,
      width: ui.canvas.width,
      height: ui.canvas.height,
      ox: state.view.ox,
      oy: state.view.oy,
      sx: sc.x,
      sy: sc.y,
      imageWidth: cur ? cur.width : 0,
      imageHeight: cur ? cur.height : 0,
      lines: cur && cur.shown && cur.level === 0 ? cur.shown.names.length : 0,
      sample: (x, y) => sampleTile(x, y, of),
    });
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

  // For tests and the benchmark: the tiles' values and bytes, and what arrived when.
  window.wzdisplayViewer = {
    stats,
    serverNow,
    // Whether the live feed's socket is read by the worker, not on the page's thread.
    socketInWorker: () => parts.socket.viaWorker(state.ws),
    // The bytes the shown image's tiles hold: halves and display bytes (canvases aside).
    heldBytes() {
      const cur = state.current;
      let bytes = 0;
      if (cur) for (const t of cur.tiles.values()) bytes += t.halves.byteLength + t.imageData.data.byteLength;
      return bytes;
    },
    sample: (x, y, of = "image") => sampleTile(x, y, of),
  };

  // The parts in files of their own, loaded before this one.
  parts.progress.attach({ canvas: ui.canvas, serverNow });
  parts.values.attach($("values-overlay"));
  parts.snapshots.attach({ send, currentId: () => (state.current ? state.current.id : null) });
  parts.compare.attach({
    state,
    shownChannels,
    requestView,
    queuePresent,
    markAllDirty,
    renderCatalogue,
    devicePoint,
    formatValue,
  });

  // Opening, reloading and closing files (files.js): what it needs of the page.
  parts.files.install({
    withToken,
    current: () => state.current && state.current.info,
    listed: () => listedImages(),
    // Shows the image of that id once the catalogue has it; false while it has not.
    show(id) {
      const info = state.images.find((i) => i.id === id);
      if (info) openImage(info);
      return !!info;
    },
  });

  // The stage's size; the canvas's device pixels, which change with the device pixel
  // ratio too; and the window's, which can move the stage's corner alone.
  const resized = new ResizeObserver(() => resizeCanvas());
  resized.observe(ui.stage);
  try {
    resized.observe(ui.canvas, { box: "device-pixel-content-box" });
  } catch (err) {
    // a browser without device-pixel boxes
  }
  window.addEventListener("resize", () => resizeCanvas());
  setInterval(renderCatalogue, 1000); // ages and the live marks
  resizeCanvas();
  // The view in the URL: what the rows of viewstate.js read and write.
  parts.viewstate.install({
    image: () => state.current,
    layer: () => state.layerName,
    setLayer,
    mode: () => state.mode,
    setMode,
    exposure: () => state.exposure,
    setExposure,
    offset: () => state.offset,
    setOffset,
    transfer: () => state.transfer,
    gamma: () => state.gamma,
    setTransfer,
    referenceName: () => parts.compare.referenceName(),
    setReferenceNamed: (name) => parts.compare.setReference(name === null ? null : sortNewestFirst(state.images).find((i) => i.name === name)),
    compareMode: () => parts.compare.mode(),
    setCompareMode: (mode) => parts.compare.setMode(mode),
    wipeX: () => parts.compare.wipeX(),
    setWipeX: (x) => parts.compare.setWipeX(x),
    zoom: () => {
      const v = state.view;
      const cx = ui.canvas.width / 2;
      const cy = ui.canvas.height / 2;
      return { fitted: v.fitted, scale: v.scale, x: (cx - v.ox) / v.scale, y: (cy - v.oy) / v.scale };
    },
    setZoom: (scale, x, y) => {
      zoomAt(ui.canvas.width / 2, ui.canvas.height / 2, scale);
      const v = state.view;
      v.ox = Math.round(ui.canvas.width / 2 - x * v.scale);
      v.oy = Math.round(ui.canvas.height / 2 - y * v.scale);
    },
    fit,
    hiddenPanels: () => parts.panels.hidden(),
    setHiddenPanels: (names) => parts.panels.setHidden(names),
    retry: () => applyCatalogue(state.images),
  });
  updateControls();
  renderCatalogue();
  connect();
}
