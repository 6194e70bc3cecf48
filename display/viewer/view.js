// The view: scale is device pixels per image pixel; (ox, oy) is where the image's top left
// corner lands, in device pixels, kept whole so image pixels stay crisp. Zoom, pan, the
// canvas's size, and the image pixel under a point.
import { setIfChanged } from "./dom.js";
import { tileNudge, tileSize } from "./levels.js";

// One canvas pixel is one screen pixel. Browsers snap a box whose edges fall between
// pixels in CSS pixels or in device pixels, so the canvas's edges are put where both
// are whole: at CSS pixels that are whole device pixels too (every other one at a
// device pixel ratio of 1.5), inside the stage, which may sit under a toolbar of
// fractional height.
function pixelGrid(dpr) {
  for (let g = 1; g <= 16; ++g) if (Math.abs(g * dpr - Math.round(g * dpr)) < 1e-6) return g;
  return 1;
}

export function install(core) {
  const { state } = core;
  const $ = (id) => document.getElementById(id);
  const stage = $("stage");
  const canvas = $("view");

  // Device pixels per image pixel across and down: pixels that are not square (a file's
  // pixel aspect) stretch the drawing one way, never shrink it.
  function stretch() {
    const shapes = core.collect("pixelShape", state.current && state.current.info);
    return shapes.find(Boolean) || { x: 1, y: 1 };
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

  // The level of detail of the zoom: chosen when one device pixel covers 2^L image pixels or more.
  function viewLevel() {
    const cur = state.current;
    const covers = covered();
    let level = 0;
    while (level < cur.coarsest && 2 ** (level + 1) <= covers + 1e-9) ++level;
    return level;
  }

  // The visible rectangle in image pixels: [x, y, w, h].
  function visibleRect() {
    const cur = state.current;
    const v = state.view;
    const sc = scales();
    const x0 = Math.max(0, Math.floor(-v.ox / sc.x));
    const y0 = Math.max(0, Math.floor(-v.oy / sc.y));
    const x1 = Math.min(cur.width, Math.ceil((canvas.width - v.ox) / sc.x));
    const y1 = Math.min(cur.height, Math.ceil((canvas.height - v.oy) / sc.y));
    return [x0, y0, Math.max(0, x1 - x0), Math.max(0, y1 - y0)];
  }

  function resizeCanvas() {
    const dpr = window.devicePixelRatio || 1;
    const g = pixelGrid(dpr);
    const r = stage.getBoundingClientRect();
    const left = Math.ceil(r.left / g) * g;
    const top = Math.ceil(r.top / g) * g;
    const cssWidth = Math.max(g, Math.floor((r.right - left) / g) * g);
    const cssHeight = Math.max(g, Math.floor((r.bottom - top) / g) * g);
    const style = canvas.style;
    style.left = left - r.left + "px";
    style.top = top - r.top + "px";
    style.width = cssWidth + "px";
    style.height = cssHeight + "px";
    const w = Math.round(cssWidth * dpr);
    const h = Math.round(cssHeight * dpr);
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
      if (state.view.fitted) fit();
    }
    core.queuePresent();
  }

  function fit() {
    const cur = state.current;
    const v = state.view;
    v.fitted = true;
    if (!cur || cur.width <= 0 || cur.height <= 0) return;
    const margin = 16 * (window.devicePixelRatio || 1);
    const cw = Math.max(1, canvas.width - 2 * margin);
    const ch = Math.max(1, canvas.height - 2 * margin);
    const unit = stretch();
    v.scale = Math.min(cw / (cur.width * unit.x), ch / (cur.height * unit.y));
    v.ox = Math.round((canvas.width - cur.width * unit.x * v.scale) / 2);
    v.oy = Math.round((canvas.height - cur.height * unit.y * v.scale) / 2);
    core.queuePresent();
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
    core.queuePresent();
  }

  function zoomCentre(factor) {
    zoomAt(canvas.width / 2, canvas.height / 2, state.view.scale * factor);
  }

  function oneToOne() {
    zoomAt(canvas.width / 2, canvas.height / 2, 1);
  }

  // The event's point in canvas device pixels (the canvas's corner is a whole one).
  function devicePoint(event) {
    const r = canvas.getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    return { x: (event.clientX - r.left) * dpr, y: (event.clientY - r.top) * dpr };
  }

  // The image pixel drawn in the device pixel under a point: each tile is drawn to whole
  // device pixels and the browser samples it at each device pixel's centre, so the same is
  // done here, a tileNudge on. At a coarser level the pixel is the one of the level
  // pixel's block under that centre.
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

  // For the view in the URL: the zoom about the canvas's centre, in image pixels.
  function zoom() {
    const v = state.view;
    const cx = canvas.width / 2;
    const cy = canvas.height / 2;
    return { fitted: v.fitted, scale: v.scale, x: (cx - v.ox) / v.scale, y: (cy - v.oy) / v.scale };
  }

  function setZoom(scale, x, y) {
    zoomAt(canvas.width / 2, canvas.height / 2, scale);
    const v = state.view;
    v.ox = Math.round(canvas.width / 2 - x * v.scale);
    v.oy = Math.round(canvas.height / 2 - y * v.scale);
  }

  core.provide({ stretch, scales, covered, viewLevel, visibleRect, fit, zoomAt, zoom, setZoom, devicePoint, imagePoint });

  // The side panels came or went: the picture gets the room they leave.
  core.subscribe(["hiddenPanels"], () => resizeCanvas());

  $("zoom-in").addEventListener("click", () => zoomCentre(Math.SQRT2));
  $("zoom-out").addEventListener("click", () => zoomCentre(Math.SQRT1_2));
  $("zoom-fit").addEventListener("click", fit);
  $("zoom-1").addEventListener("click", oneToOne);
  core.keys([
    { keys: ["+", "="], label: "+", does: "zoom in", run: () => zoomCentre(Math.SQRT2) },
    { keys: ["-", "_"], label: "−", does: "zoom out", run: () => zoomCentre(Math.SQRT1_2) },
    { keys: ["f"], label: "F", does: "fit the image to the window", run: fit },
    { keys: ["0"], label: "0", does: "1:1, one image pixel per screen pixel", run: oneToOne },
  ]);

  // Pan by dragging, unless a feature takes the press; the inspector follows the cursor.
  let drag = null;
  stage.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    if (core.collect("press", devicePoint(e)).some(Boolean)) {
      e.preventDefault();
      return;
    }
    drag = { p: devicePoint(e), ox: state.view.ox, oy: state.view.oy };
    stage.classList.add("panning");
    stage.focus();
    e.preventDefault();
  });
  window.addEventListener("mousemove", (e) => {
    const p = devicePoint(e);
    if (drag) {
      state.view.ox = Math.round(drag.ox + p.x - drag.p.x);
      state.view.oy = Math.round(drag.oy + p.y - drag.p.y);
      state.view.fitted = false;
    }
    state.pointer = e.target === canvas ? p : null;
    if (drag || e.target === canvas) {
      state.hover = imagePoint(p);
      core.queuePresent();
    }
  });
  window.addEventListener("mouseup", () => {
    drag = null;
    stage.classList.remove("panning");
  });
  stage.addEventListener(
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

  // The stage's size; the canvas's device pixels, which change with the device pixel
  // ratio too; and the window's, which can move the stage's corner alone.
  const resized = new ResizeObserver(() => resizeCanvas());
  resized.observe(stage);
  try {
    resized.observe(canvas, { box: "device-pixel-content-box" });
  } catch (err) {
    // a browser without device-pixel boxes
  }
  window.addEventListener("resize", () => resizeCanvas());
  core.hook("start", resizeCanvas);
  const zoomLevel = $("zoom-level");
  core.hook("frame", () => setIfChanged(zoomLevel, "textContent", Math.round(state.view.scale * 1000) / 10 + "%"));
}
