// The wzdisplay web viewer: the server's catalogue, live pixels over a WebSocket,
// float planes kept here, and a display transform applied on the way to the canvas.
"use strict";

(function () {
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
  // Display transform. Rather than evaluating the transfer function per pixel, each of
  // the 255 steps between output levels is turned back into a linear value once, and a
  // pixel's level is found by binary search: exact to the rounding, and fast.

  function srgbInverse(y) {
    return y <= 0.04045 ? y / 12.92 : Math.pow((y + 0.055) / 1.055, 2.4);
  }

  function levelThresholds(gain, inverse) {
    const t = new Float64Array(255);
    for (let k = 1; k <= 255; ++k) t[k - 1] = inverse((k - 0.5) / 255) / gain;
    return t;
  }

  function level(v, t) {
    if (!(v >= t[0])) return 0; // also NaN
    if (v >= t[254]) return 255;
    let lo = 0;
    let hi = 254;
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (v >= t[mid]) lo = mid;
      else hi = mid;
    }
    return lo + 1;
  }

  // ---------------------------------------------------------------------------
  // Page elements and state.

  const $ = (id) => document.getElementById(id);
  const ui = {
    catalogue: $("catalogue"),
    catalogueEmpty: $("catalogue-empty"),
    follow: $("follow"),
    layer: $("layer"),
    channel: $("channel"),
    exposure: $("exposure"),
    exposureSlider: $("exposure-slider"),
    transfer: $("transfer"),
    gamma: $("gamma"),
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
    inspectorValues: $("inspector-values"),
    info: $("image-info"),
  };
  const ctx = ui.canvas.getContext("2d");

  const state = {
    images: [],
    catalogueSeen: false,
    current: null, // the image shown: catalogue entry, float planes, layers, display buffer
    layerName: "",
    mode: "colour", // "colour", "alpha" or "channel:<full name>"
    exposure: 0,
    transfer: "srgb",
    gamma: 2.2,
    view: { scale: 1, ox: 0, oy: 0, fitted: true },
    hover: null, // image pixel under the cursor, kept after the cursor leaves
    dirty: null, // image rectangle whose display bytes are stale
    presentQueued: false,
    ws: null,
  };

  const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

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
    const pixels = info.width * info.height;
    const buffer = document.createElement("canvas");
    buffer.width = Math.max(1, info.width);
    buffer.height = Math.max(1, info.height);
    const bufferCtx = buffer.getContext("2d");
    const imageData = bufferCtx.createImageData(buffer.width, buffer.height);
    for (let i = 3; i < imageData.data.length; i += 4) imageData.data[i] = 255;
    state.current = {
      id: info.id,
      name: info.name,
      width: info.width,
      height: info.height,
      channels: info.channels.slice(),
      info,
      planes: info.channels.map(() => new Float32Array(pixels)),
      layers: groupLayers(info.channels),
      frames: 0,
      buffer,
      bufferCtx,
      imageData,
    };
    chooseLayerAndMode();
    subscribe();
    if (!keepView) fit();
    markDirty(0, 0, info.width, info.height);
    updateControls();
    renderCatalogue();
  }

  function closeImage(reason) {
    state.current = null;
    state.dirty = null;
    send({ type: "unsubscribe" });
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

  function applyFrame(buf) {
    const cur = state.current;
    if (!cur || buf.byteLength < 24) return;
    const dv = new DataView(buf);
    const id = dv.getUint32(0, true);
    if (id !== cur.id) return; // a frame of an image we just left
    const x = dv.getInt32(4, true);
    const y = dv.getInt32(8, true);
    const w = dv.getInt32(12, true);
    const h = dv.getInt32(16, true);
    const n = dv.getUint32(20, true);
    const fits = x >= 0 && y >= 0 && w >= 0 && h >= 0 && x + w <= cur.width && y + h <= cur.height;
    if (!fits || n !== cur.channels.length || buf.byteLength !== 24 + 4 * n * w * h) {
      // The image changed shape under us; the catalogue tells how.
      console.warn("wzdisplay: frame does not match image", id, { x, y, w, h, n });
      refreshCatalogue();
      return;
    }
    const count = w * h;
    let data;
    if (littleEndian) {
      data = new Float32Array(buf, 24, n * count);
    } else {
      data = new Float32Array(n * count);
      for (let i = 0; i < data.length; ++i) data[i] = dv.getFloat32(24 + 4 * i, true);
    }
    for (let c = 0; c < n; ++c) {
      const plane = cur.planes[c];
      const base = c * count;
      for (let r = 0; r < h; ++r) {
        plane.set(data.subarray(base + r * w, base + r * w + w), (y + r) * cur.width + x);
      }
    }
    cur.frames += 1;
    markDirty(x, y, w, h);
  }

  // ---------------------------------------------------------------------------
  // Drawing: float planes -> display bytes (only the stale rectangle) -> the view.

  function markDirty(x, y, w, h) {
    if (w <= 0 || h <= 0) {
      queuePresent();
      return;
    }
    const d = state.dirty;
    if (!d) state.dirty = { x0: x, y0: y, x1: x + w, y1: y + h };
    else {
      d.x0 = Math.min(d.x0, x);
      d.y0 = Math.min(d.y0, y);
      d.x1 = Math.max(d.x1, x + w);
      d.y1 = Math.max(d.y1, y + h);
    }
    ui.canvas.dataset.pending = "1";
    queuePresent();
  }

  function markAllDirty() {
    const cur = state.current;
    if (cur) markDirty(0, 0, cur.width, cur.height);
  }

  function queuePresent() {
    if (state.presentQueued) return;
    state.presentQueued = true;
    requestAnimationFrame(present);
  }

  function repaint(rect) {
    const cur = state.current;
    const layer = currentLayer();
    if (!cur || !layer) return;
    const out = cur.imageData.data;
    const W = cur.width;
    let indices;
    let t;
    if (state.mode === "alpha") {
      // Coverage is shown as it is: no exposure, no transfer.
      indices = [layer.alpha, layer.alpha, layer.alpha];
      t = levelThresholds(1, (v) => v);
    } else {
      if (state.mode === "colour") indices = layer.colour;
      else {
        const name = state.mode.slice("channel:".length);
        const i = cur.channels.indexOf(name);
        indices = [i, i, i];
      }
      const gamma = state.gamma;
      const inverse = state.transfer === "gamma" ? (v) => Math.pow(v, gamma) : srgbInverse;
      t = levelThresholds(Math.pow(2, state.exposure), inverse);
    }
    const planes = indices.map((i) => (i >= 0 ? cur.planes[i] : null));
    const grey = indices[0] === indices[1] && indices[1] === indices[2];
    for (let yy = rect.y0; yy < rect.y1; ++yy) {
      let p = yy * W + rect.x0;
      let o = 4 * p;
      for (let xx = rect.x0; xx < rect.x1; ++xx, ++p, o += 4) {
        if (grey) {
          const g = planes[0] ? level(planes[0][p], t) : 0;
          out[o] = g;
          out[o + 1] = g;
          out[o + 2] = g;
        } else {
          out[o] = planes[0] ? level(planes[0][p], t) : 0;
          out[o + 1] = planes[1] ? level(planes[1][p], t) : 0;
          out[o + 2] = planes[2] ? level(planes[2][p], t) : 0;
        }
      }
    }
    cur.bufferCtx.putImageData(
      cur.imageData,
      0,
      0,
      rect.x0,
      rect.y0,
      rect.x1 - rect.x0,
      rect.y1 - rect.y0,
    );
  }

  function present() {
    state.presentQueued = false;
    const cur = state.current;
    if (state.dirty && cur) repaint(state.dirty);
    state.dirty = null;

    const v = state.view;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, ui.canvas.width, ui.canvas.height);
    if (cur && cur.width > 0 && cur.height > 0) {
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage(cur.buffer, 0, 0, cur.width, cur.height, v.ox, v.oy, cur.width * v.scale, cur.height * v.scale);
      ctx.strokeStyle = "rgba(255,255,255,0.12)";
      ctx.lineWidth = 1;
      ctx.strokeRect(v.ox - 0.5, v.oy - 0.5, cur.width * v.scale + 1, cur.height * v.scale + 1);
    }
    ui.stageMessage.hidden = !!(cur && cur.frames > 0);
    if (cur && cur.frames === 0) ui.stageMessage.textContent = "Waiting for pixels…";

    const ds = ui.canvas.dataset;
    ds.imageId = cur ? String(cur.id) : "";
    ds.frames = cur ? String(cur.frames) : "0";
    ds.scale = String(v.scale);
    ds.originX = String(v.ox);
    ds.originY = String(v.oy);
    ds.layer = state.layerName;
    ds.mode = state.mode;
    ds.pending = "0";
    ui.zoomLevel.textContent = Math.round(v.scale * 1000) / 10 + "%";
    updateInspector();
    updateInfo();
  }

  // ---------------------------------------------------------------------------
  // View: scale is device pixels per image pixel; (ox, oy) is where the image's top left
  // corner lands, in device pixels, kept whole so image pixels stay crisp.

  function resizeCanvas() {
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(ui.stage.clientWidth * dpr));
    const h = Math.max(1, Math.round(ui.stage.clientHeight * dpr));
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
    v.scale = Math.min(cw / cur.width, ch / cur.height);
    v.ox = Math.round((ui.canvas.width - cur.width * v.scale) / 2);
    v.oy = Math.round((ui.canvas.height - cur.height * v.scale) / 2);
    queuePresent();
  }

  // Zooms so that the image point under the device pixel (cx, cy) stays there.
  function zoomAt(cx, cy, newScale) {
    const v = state.view;
    newScale = Math.min(256, Math.max(1 / 64, newScale));
    const ix = (cx - v.ox) / v.scale;
    const iy = (cy - v.oy) / v.scale;
    v.scale = newScale;
    v.ox = Math.round(cx - ix * newScale);
    v.oy = Math.round(cy - iy * newScale);
    v.fitted = false;
    queuePresent();
  }

  function zoomCentre(factor) {
    zoomAt(ui.canvas.width / 2, ui.canvas.height / 2, state.view.scale * factor);
  }

  function oneToOne() {
    zoomAt(ui.canvas.width / 2, ui.canvas.height / 2, 1);
  }

  function devicePoint(event) {
    const r = ui.canvas.getBoundingClientRect();
    return {
      x: ((event.clientX - r.left) * ui.canvas.width) / Math.max(1, r.width),
      y: ((event.clientY - r.top) * ui.canvas.height) / Math.max(1, r.height),
    };
  }

  function imagePoint(p) {
    const v = state.view;
    return { x: Math.floor((p.x - v.ox) / v.scale), y: Math.floor((p.y - v.oy) / v.scale) };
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

  function updateInspector() {
    const cur = state.current;
    const layer = currentLayer();
    const hover = state.hover;
    // No values before the first frame: zeros there would read as black pixels.
    const inside =
      cur && cur.frames > 0 && hover && hover.x >= 0 && hover.y >= 0 && hover.x < cur.width && hover.y < cur.height;
    ui.inspectorX.textContent = hover ? String(hover.x) : "–";
    ui.inspectorY.textContent = hover ? String(hover.y) : "–";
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
    const cells = body.querySelectorAll("td.value");
    rows.forEach((c, k) => {
      const cell = cells[k];
      if (!cell) return;
      if (inside) {
        const v = cur.planes[c.index][hover.y * cur.width + hover.x];
        cell.textContent = formatValue(v);
        cell.dataset.value = String(v);
      } else {
        cell.textContent = "–";
        delete cell.dataset.value;
      }
    });
  }

  function formatTime(ms) {
    if (!Number.isFinite(ms)) return "–";
    return new Date(ms).toLocaleTimeString();
  }

  function updateInfo() {
    const cur = state.current;
    const rows = cur
      ? [
          ["name", cur.name],
          ["id", String(cur.id)],
          ["size", cur.width + " × " + cur.height],
          ["channels", String(cur.channels.length)],
          ["created", formatTime(cur.info.created)],
          ["updated", formatTime(cur.info.updated)],
          ["revision", String(cur.info.revision)],
          ["frames", String(cur.frames)],
        ]
      : [];
    const text = rows.map((r) => r.join(":")).join("\n");
    if (ui.info.dataset.text === text) return;
    ui.info.dataset.text = text;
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
    // A field being typed into keeps its text: "0." must not turn back into "0".
    const typing = document.activeElement;
    if (typing !== ui.exposure) ui.exposure.value = String(state.exposure);
    ui.exposureSlider.value = String(state.exposure);
    ui.transfer.value = state.transfer;
    if (typing !== ui.gamma) ui.gamma.value = String(state.gamma);
    ui.gamma.disabled = state.transfer !== "gamma";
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
    state.exposure = Math.max(-64, Math.min(64, stops));
    updateControls();
    markAllDirty();
  }

  function setTransfer(transfer, gamma) {
    state.transfer = transfer === "gamma" ? "gamma" : "srgb";
    if (Number.isFinite(gamma) && gamma > 0) state.gamma = gamma;
    updateControls();
    markAllDirty();
  }

  ui.layer.addEventListener("change", () => setLayer(ui.layer.value));
  ui.channel.addEventListener("change", () => setMode(ui.channel.value));
  ui.exposure.addEventListener("input", () => setExposure(parseFloat(ui.exposure.value)));
  ui.exposureSlider.addEventListener("input", () => setExposure(parseFloat(ui.exposureSlider.value)));
  ui.transfer.addEventListener("change", () => setTransfer(ui.transfer.value));
  ui.gamma.addEventListener("input", () => setTransfer(state.transfer, parseFloat(ui.gamma.value)));
  ui.reset.addEventListener("click", () => {
    state.exposure = 0;
    setTransfer("srgb", 2.2);
  });
  ui.zoomIn.addEventListener("click", () => zoomCentre(Math.SQRT2));
  ui.zoomOut.addEventListener("click", () => zoomCentre(Math.SQRT1_2));
  ui.zoomFit.addEventListener("click", fit);
  ui.zoom1.addEventListener("click", oneToOne);

  // Pan by dragging; the inspector follows the cursor.
  let drag = null;
  ui.stage.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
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

  function selectRelative(step) {
    if (!state.images.length) return;
    const at = state.current ? state.images.findIndex((i) => i.id === state.current.id) : -1;
    const next = Math.max(0, Math.min(state.images.length - 1, at + step));
    openImage(state.images[next]);
  }

  function stepLayer(step) {
    const cur = state.current;
    if (!cur || !cur.layers.length) return;
    const at = cur.layers.findIndex((l) => l.name === state.layerName);
    setLayer(cur.layers[(at + step + cur.layers.length) % cur.layers.length].name);
  }

  document.addEventListener("keydown", (e) => {
    const tag = e.target && e.target.tagName;
    if (tag === "INPUT" || tag === "SELECT" || tag === "TEXTAREA") return;
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const layer = currentLayer();
    let handled = true;
    switch (e.key) {
      case "ArrowUp":
        selectRelative(-1);
        break;
      case "ArrowDown":
        selectRelative(1);
        break;
      case "l":
        stepLayer(1);
        break;
      case "L":
        stepLayer(-1);
        break;
      case "c":
        setMode("colour");
        break;
      case "a":
        setMode("alpha");
        break;
      case "e":
        setExposure(state.exposure + 0.5);
        break;
      case "E":
        setExposure(state.exposure - 0.5);
        break;
      case "g":
        setTransfer(state.transfer === "srgb" ? "gamma" : "srgb");
        break;
      case "r":
        state.exposure = 0;
        setTransfer("srgb", 2.2);
        break;
      case "+":
      case "=":
        zoomCentre(Math.SQRT2);
        break;
      case "-":
      case "_":
        zoomCentre(Math.SQRT1_2);
        break;
      case "f":
        fit();
        break;
      case "0":
        oneToOne();
        break;
      case "s":
        if (state.current) ui.save.click();
        break;
      default:
        if (/^[1-9]$/.test(e.key) && layer && layer.channels[+e.key - 1]) {
          setMode("channel:" + layer.channels[+e.key - 1].name);
        } else {
          handled = false;
        }
    }
    if (handled) e.preventDefault();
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

    const cur = state.current;
    if (cur) {
      const same = images.find((i) => i.id === cur.id);
      if (same) {
        openImage(same); // new shape: new planes and a fresh whole-image frame
      } else {
        // A replaced image may come back under a new id; follow it by name.
        const byName = images.find((i) => i.name === cur.name);
        if (byName) openImage(byName, { keepView: sameGeometry(cur, byName) });
        else closeImage("The image was dropped from the server");
      }
    }
    if (ui.follow.checked && !firstLoad) {
      const fresh = images.find((i) => !known.has(i.id));
      if (fresh && (!state.current || fresh.id !== state.current.id)) openImage(fresh);
    }
    if (!state.current && images.length && (firstLoad || ui.follow.checked)) openImage(images[0]);
    renderCatalogue();
    queuePresent();
  }

  function age(ms) {
    const s = Math.max(0, (Date.now() - ms) / 1000);
    if (!Number.isFinite(s)) return "";
    if (s < 5) return "just now";
    if (s < 60) return Math.floor(s) + " s ago";
    if (s < 3600) return Math.floor(s / 60) + " min ago";
    if (s < 86400) return Math.floor(s / 3600) + " h ago";
    return new Date(ms).toLocaleDateString();
  }

  const entries = new Map(); // id -> list item, updated in place so clicks never hit a stale node

  function renderCatalogue() {
    const ids = new Set(state.images.map((i) => i.id));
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
          if (info) openImage(info);
        });
        entries.set(image.id, li);
      }
      li.dataset.imageName = image.name;
      li.title = image.channels.join(" ");
      li.firstChild.textContent = image.name;
      li.lastChild.textContent =
        image.width + "×" + image.height + " · " + image.channels.length + " ch · " + age(image.updated);
      li.classList.toggle("selected", !!state.current && state.current.id === image.id);
      li.firstChild.classList.toggle("live", Date.now() - image.updated < 3000);
      const at = previous ? previous.nextSibling : ui.catalogue.firstChild;
      if (at !== li) ui.catalogue.insertBefore(li, at);
      previous = li;
    }
    ui.catalogueEmpty.hidden = state.images.length > 0;
  }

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

  function subscribe() {
    if (state.current) send({ type: "subscribe", id: state.current.id });
  }

  function setConnection(s, text) {
    ui.connection.dataset.state = s;
    ui.connection.textContent = text;
  }

  let retryDelay = 500;

  function connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const ws = new WebSocket(withToken(scheme + "//" + location.host + "/ws"));
    ws.binaryType = "arraybuffer";
    state.ws = ws;
    setConnection("connecting", "connecting…");
    ws.addEventListener("open", () => {
      retryDelay = 500;
      setConnection("open", "live");
      subscribe(); // after a reconnect this brings the whole image again
    });
    ws.addEventListener("message", (e) => {
      if (typeof e.data === "string") {
        let message;
        try {
          message = JSON.parse(e.data);
        } catch (err) {
          console.warn("wzdisplay: bad message", err);
          return;
        }
        if (message && message.type === "catalogue" && Array.isArray(message.images)) {
          applyCatalogue(message.images);
        }
      } else {
        applyFrame(e.data);
      }
    });
    ws.addEventListener("close", () => {
      if (state.ws !== ws) return;
      state.ws = null;
      setConnection("closed", "offline — retrying");
      setTimeout(connect, retryDelay);
      retryDelay = Math.min(8000, retryDelay * 2);
    });
  }

  new ResizeObserver(resizeCanvas).observe(ui.stage);
  setInterval(renderCatalogue, 1000); // ages and the live marks
  resizeCanvas();
  updateControls();
  renderCatalogue();
  connect();
})();
