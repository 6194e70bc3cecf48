// Progress of the image shown: the rectangles that arrived in the last moments,
// outlined over the picture and fading with age, and how much of the image has
// arrived, how fast and how long the rest should take. The server sends a
// "progress" message for the shown image at most every 250 ms while it is drawn.
import { messageTypes } from "./frames.js";

const fadeMs = 2000; // a mark is drawn this long after its bucket arrived, fading
const rateWindowMs = 2000; // the rate is measured over the last this long
// While marks only fade, the overlay is drawn again this often rather than every frame:
// each drawing sends the whole overlay to the compositor, on the thread that takes
// the tiles in.
const fadeStepMs = 100;

const state = {
  shown: true, // markers on (B toggles)
  image: 0, // the image the marks and the readout are of
  marks: [], // {x, y, w, h, at} in image pixels, server time
  progress: null, // the last message
  early: null, // one for an image not shown yet: the page may draw the new view after it came
  history: [], // {at, covered, buckets} of the last messages, for the rate
  serverNow: () => Date.now(),
  frameQueued: false,
  fadeTimer: null,
  drawnMarks: 0, // how many the overlay shows now
  drawnKey: "", // where it drew them
};

let view = null; // the viewer's canvas: its data-* attributes say where the image is drawn
let overlay = null;
let ctx = null;
let readout = null;

function formatCount(n) {
  if (n >= 1e9) return (n / 1e9).toFixed(2) + " G";
  if (n >= 1e6) return (n / 1e6).toFixed(2) + " M";
  if (n >= 1e3) return (n / 1e3).toFixed(1) + " k";
  return String(Math.round(n)) + " ";
}

function formatSeconds(s) {
  if (!Number.isFinite(s)) return "–";
  if (s < 10) return s.toFixed(1) + " s";
  if (s < 120) return Math.round(s) + " s";
  return Math.floor(s / 60) + " min " + Math.round(s % 60) + " s";
}

function shownImage() {
  return view && view.dataset.imageId ? Number(view.dataset.imageId) : 0;
}

// Forgets what belongs to another image than the one now shown.
function follow() {
  const id = shownImage();
  if (id === state.image) return;
  state.image = id;
  state.marks = [];
  state.progress = null;
  state.history = [];
  const early = state.early;
  state.early = null;
  if (early && early.image === id) apply(early);
  updateReadout();
  queueFrame();
}

function apply(message) {
  follow();
  if (!Number.isInteger(message.image)) return;
  if (message.image !== state.image) {
    state.early = message;
    return;
  }
  const previous = state.progress;
  if (previous && message.pass !== previous.pass) state.history = [];
  state.progress = message;
  const at = Number(message.last);
  state.history.push({ at, covered: Number(message.covered), buckets: Number(message.buckets) });
  while (state.history.length > 2 && state.history[0].at < at - rateWindowMs) state.history.shift();
  if (Array.isArray(message.marks)) {
    for (const m of message.marks) {
      if (Array.isArray(m) && m.length === 5 && m.every(Number.isFinite)) {
        state.marks.push({ x: m[0], y: m[1], w: m[2], h: m[3], at: m[4] });
      }
    }
  }
  updateReadout();
  queueFrame();
}

function row(key, value) {
  const dt = document.createElement("dt");
  dt.textContent = key;
  const dd = document.createElement("dd");
  dd.textContent = value;
  dd.dataset.testid = "progress-" + key;
  readout.append(dt, dd);
}

function updateReadout() {
  if (!readout) return;
  readout.textContent = "";
  const p = state.progress;
  readout.dataset.covered = p ? String(p.covered) : "";
  readout.dataset.pixels = p ? String(p.pixels) : "";
  readout.dataset.pass = p ? String(p.pass) : "";
  readout.dataset.ended = p && p.ended === true ? "1" : "";
  if (!p) {
    row("arrived", "–");
    return;
  }
  const fraction = p.pixels > 0 ? p.covered / p.pixels : 0;
  // Floored, so that 100 % means every pixel.
  const pass = p.pass > 1 ? " (pass " + p.pass + ")" : "";
  const part = p.ended === true && p.covered < p.pixels ? " of the frame, all that was sent" : "";
  row("arrived", (Math.floor(fraction * 1000) / 10).toFixed(1) + " %" + part + pass);
  const passSeconds = Math.max((p.last - p.started) / 1000, 1e-3);
  // Ended: the client drawing it has gone, having drawn all it will (a region render
  // draws part of the frame), so nothing is left to wait for.
  if (p.covered >= p.pixels || p.ended === true) {
    row("rate", formatCount(p.covered / passSeconds) + "px/s");
    row("left", "done in " + formatSeconds((p.last - p.started) / 1000));
    return;
  }
  // Over the last messages while it draws; over the whole pass until there are two.
  const first = state.history[0];
  const last = state.history[state.history.length - 1];
  const elapsed = (last.at - first.at) / 1000;
  const rate = elapsed > 0 ? (last.covered - first.covered) / elapsed : p.covered / passSeconds;
  const buckets = elapsed > 0 ? " · " + Math.round((last.buckets - first.buckets) / elapsed) + " buckets/s" : "";
  row("rate", formatCount(rate) + "px/s" + buckets);
  row("left", rate > 0 ? formatSeconds((p.pixels - p.covered) / rate) : "–");
}

function queueFrame() {
  if (state.frameQueued || !overlay) return;
  state.frameQueued = true;
  requestAnimationFrame(frame);
}

function fadeLater() {
  if (state.fadeTimer !== null) return;
  state.fadeTimer = setTimeout(() => {
    state.fadeTimer = null;
    queueFrame();
  }, fadeStepMs);
}

function frame() {
  state.frameQueued = false;
  follow();
  let resized = false;
  if (overlay.width !== view.width || overlay.height !== view.height) {
    overlay.width = view.width;
    overlay.height = view.height;
    resized = true;
  }
  const now = state.serverNow();
  state.marks = state.marks.filter((m) => now - m.at < fadeMs);
  const scale = Number(view.dataset.scale) || 1;
  const ox = Number(view.dataset.originX) || 0;
  const oy = Number(view.dataset.originY) || 0;
  const key = [scale, ox, oy].join("/");
  const showing = state.shown ? state.marks.length : 0;
  // Nothing shown before and nothing now, in the same place: the overlay stays as it is.
  if (!resized && showing === 0 && state.drawnMarks === 0 && key === state.drawnKey) return;
  state.drawnKey = key;
  ctx.clearRect(0, 0, overlay.width, overlay.height);
  let drawn = 0;
  if (showing) {
    ctx.lineWidth = 1;
    for (const m of state.marks) {
      const alpha = Math.max(0, 1 - (now - m.at) / fadeMs);
      ctx.strokeStyle = "rgba(255, 196, 64, " + (0.9 * alpha).toFixed(3) + ")";
      const x0 = Math.round(ox + m.x * scale);
      const y0 = Math.round(oy + m.y * scale);
      const x1 = Math.round(ox + (m.x + m.w) * scale);
      const y1 = Math.round(oy + (m.y + m.h) * scale);
      // Inside the rectangle's own pixels, so that neighbouring buckets' outlines sit side by side.
      ctx.strokeRect(x0 + 0.5, y0 + 0.5, Math.max(x1 - x0 - 1, 0), Math.max(y1 - y0 - 1, 0));
      ++drawn;
    }
  }
  state.drawnMarks = drawn;
  if (overlay.dataset.marks !== String(drawn)) overlay.dataset.marks = String(drawn);
  if (state.marks.length) fadeLater();
}

function toggle() {
  state.shown = !state.shown;
  if (overlay) overlay.dataset.shown = state.shown ? "1" : "0";
  queueFrame();
}

// Once, with the picture's canvas and the server's clock.
function attach({ canvas, serverNow }) {
  view = canvas;
  state.serverNow = serverNow;
  overlay = document.getElementById("progress-overlay");
  readout = document.getElementById("progress");
  ctx = overlay.getContext("2d");
  overlay.dataset.shown = "1";
  overlay.dataset.marks = "0";
  // Drawn again when the view moves or another image is shown.
  new MutationObserver(queueFrame).observe(view, {
    attributes: true,
    attributeFilter: ["data-image-id", "data-scale", "data-origin-x", "data-origin-y"],
  });
  updateReadout();
  queueFrame();
}

// The markers over the picture and the readout beside it, from the server's progress messages.
export function install(core) {
  core.hook("start", () => attach({ canvas: document.getElementById("view"), serverNow: core.serverNow }));
  core.on(messageTypes.progress, apply);
  core.keys([{ keys: ["b"], label: "B", does: "bucket markers on / off", run: toggle }]);
}
