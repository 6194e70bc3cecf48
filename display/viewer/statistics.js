// The statistics panel: the server's figures of the view's shown channels over the whole
// image, or over the crop when there is one, at full resolution (min, max, mean, percentiles, NaN and infinity counts) and
// their histogram, kept current by the server while the image is drawn into. Asked for
// only while the panel is open.
import { formatValue } from "./format.js";
import { messageTypes, requestTypes } from "./frames.js";
import { tone } from "./tone.js";

const fields = [
  ["min", "min"],
  ["max", "max"],
  ["mean", "mean"],
  ["p1", "1 %"],
  ["p99", "99 %"],
  ["nan", "NaN"],
  ["posInf", "+inf"],
  ["negInf", "−inf"],
];
const swatches = { R: "#e2574c", G: "#5fd07a", B: "#5a9be6", X: "#e2574c", Y: "#5fd07a", Z: "#5a9be6" };

const $ = (id) => document.getElementById(id);
const ui = {
  panel: $("statistics"),
  table: $("statistics-table"),
  histogram: $("histogram"),
  low: $("histogram-min"),
  high: $("histogram-max"),
  empty: $("statistics-empty"),
};

let send = () => {};
let needed = false; // asked for by the page besides the panel
let latest = null; // the newest message
let wanted = null; // {image, names}: what the view shows
let region = null; // [x, y, width, height]: the crop the figures are to be of, or null

function number(v) {
  if (v === "NaN") return NaN;
  if (v === "inf") return Infinity;
  if (v === "-inf") return -Infinity;
  return typeof v === "number" ? v : null;
}

function format(v) {
  return v === null ? "–" : formatValue(v, { digits: 5, below: 1e-3, exponentDigits: 3 });
}

function short(name) {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? name : name.slice(dot + 1);
}

// The message, if it is of what the view shows now.
function current() {
  if (!latest || !wanted || latest.image !== wanted.image) return null;
  // Of the crop asked for: the server's region is the crop clipped to the image.
  if (!region !== !latest.region) return null;
  if (region && (latest.region[0] !== region[0] || latest.region[1] !== region[1])) return null;
  const names = latest.channels.map((c) => c.name);
  if (names.length !== wanted.names.length || names.some((n, i) => n !== wanted.names[i])) return null;
  return latest;
}

function tell() {
  send({ type: requestTypes.statistics, on: ui.panel.open || needed, region });
}

// Whether the page needs the figures even while the panel is closed.
function need(on) {
  if (needed === on) return;
  needed = on;
  tell();
}

// Whether the shown channels hold infinities anywhere in the image (null: not known yet):
// while there is a crop, as the last figures of the whole image said, since the crop's
// own say nothing of the pixels outside it.
let whole = null; // {image, names, infinite}: from the last figures of the whole image
function infinities() {
  const s = current();
  if (s && !s.region) return s.channels.some((c) => c.posInf > 0 || c.negInf > 0);
  if (!whole || !wanted || whole.image !== wanted.image || whole.names !== wanted.names.join("\u0000")) return null;
  return whole.infinite;
}

// The WebSocket opened (again): the server wants to be told.
function connected(sender) {
  send = sender;
  latest = null;
  tell();
  render();
}

function apply(message) {
  if (!message || !Array.isArray(message.channels) || !message.histogram) return;
  latest = {
    image: message.image,
    revision: Number(message.revision),
    region: Array.isArray(message.region) ? message.region.map(Number) : null,
    channels: message.channels.map((c) => {
      const out = { name: String(c.name) };
      for (const [key] of fields) out[key] = number(c[key]);
      return out;
    }),
    histogram: {
      min: number(message.histogram.min),
      max: number(message.histogram.max),
      counts: Array.isArray(message.histogram.counts) ? message.histogram.counts.map(Number) : [],
      channels: Array.isArray(message.histogram.channels) ? message.histogram.channels : [],
    },
  };
  if (!latest.region) {
    whole = {
      image: latest.image,
      names: latest.channels.map((c) => c.name).join("\u0000"),
      infinite: latest.channels.some((c) => c.posInf > 0 || c.negInf > 0),
    };
  }
  render();
}

// The view shows these channels of this image (null: nothing); display: the values at
// display 0 and 1, marked on the histogram.
let marks = null;
function show(image, names, display) {
  const key = image === null ? "" : image + "/" + names.join("\u0000");
  const markKey = display ? display.low + "/" + display.high : "";
  const before = wanted ? wanted.image + "/" + wanted.names.join("\u0000") : "";
  const beforeMarks = marks ? marks.low + "/" + marks.high : "";
  wanted = image === null ? null : { image, names: names.slice() };
  marks = display;
  if (key !== before || markKey !== beforeMarks) render();
}

// Lowest and highest of the shown channels, as min…max or 1st…99th percentile.
function range(percentiles) {
  const s = current();
  if (!s) return null;
  let lo = Infinity;
  let hi = -Infinity;
  for (const c of s.channels) {
    const a = percentiles ? c.p1 : c.min;
    const b = percentiles ? c.p99 : c.max;
    if (a !== null && Number.isFinite(a)) lo = Math.min(lo, a);
    if (b !== null && Number.isFinite(b)) hi = Math.max(hi, b);
  }
  return lo <= hi ? { lo, hi } : null;
}

function render() {
  const s = current();
  ui.panel.dataset.image = s ? String(s.image) : "";
  ui.panel.dataset.revision = s ? String(s.revision) : "";
  ui.panel.dataset.region = s && s.region ? s.region.join(",") : "";
  ui.empty.hidden = !!s;
  ui.table.textContent = "";
  drawHistogram(s);
  if (!s) return;
  const head = document.createElement("tr");
  head.appendChild(document.createElement("th"));
  for (const c of s.channels) {
    const th = document.createElement("th");
    th.textContent = short(c.name);
    th.title = c.name;
    head.appendChild(th);
  }
  ui.table.appendChild(head);
  for (const [key, label] of fields) {
    const tr = document.createElement("tr");
    const th = document.createElement("th");
    th.textContent = label;
    tr.appendChild(th);
    for (const c of s.channels) {
      const td = document.createElement("td");
      td.dataset.testid = "stat-" + key + "-" + c.name;
      td.dataset.value = c[key] === null ? "" : String(c[key]);
      td.textContent = key === "nan" || key === "posInf" || key === "negInf" ? String(c[key]) : format(c[key]);
      if ((key === "nan" || key === "posInf" || key === "negInf") && c[key] > 0) td.className = "bad";
      tr.appendChild(td);
    }
    ui.table.appendChild(tr);
  }
}

// Counts on a log scale: a bar's height is log(1 + count) over log(1 + the largest count).
function drawHistogram(s) {
  const canvas = ui.histogram;
  const ctx = canvas.getContext("2d");
  const w = canvas.width;
  const h = canvas.height;
  ctx.clearRect(0, 0, w, h);
  ui.low.textContent = s ? format(s.histogram.min) : "";
  ui.high.textContent = s ? format(s.histogram.max) : "";
  ui.low.dataset.value = s && s.histogram.min !== null ? String(s.histogram.min) : "";
  ui.high.dataset.value = s && s.histogram.max !== null ? String(s.histogram.max) : "";
  if (!s || !s.histogram.counts.length) return;
  const series =
    s.channels.length > 1 && s.histogram.channels.length === s.channels.length
      ? s.histogram.channels.map((counts, i) => ({
          counts: counts.map(Number),
          colour: swatches[short(s.channels[i].name).toUpperCase()] || "#bbbbbb",
        }))
      : [{ counts: s.histogram.counts, colour: "#bbbbbb" }];
  let top = 0;
  for (const { counts } of series) for (const c of counts) top = Math.max(top, c);
  const scale = Math.log1p(top) || 1;
  ctx.globalCompositeOperation = "lighter";
  for (const { counts, colour } of series) {
    ctx.fillStyle = colour;
    ctx.globalAlpha = series.length > 1 ? 0.7 : 1;
    const bw = w / counts.length;
    counts.forEach((c, i) => {
      if (c <= 0) return;
      const bh = Math.max(1, (Math.log1p(c) / scale) * h);
      ctx.fillRect(Math.floor(i * bw), h - bh, Math.max(1, Math.ceil(bw)), bh);
    });
  }
  ctx.globalCompositeOperation = "source-over";
  ctx.globalAlpha = 1;
  // Where display 0 and 1 fall.
  const { min, max } = s.histogram;
  if (marks && max > min) {
    ctx.strokeStyle = "#e8a33d";
    for (const v of [marks.low, marks.high]) {
      const x = Math.round(((v - min) / (max - min)) * (w - 1)) + 0.5;
      if (x < 0 || x > w) continue;
      ctx.beginPath();
      ctx.moveTo(x, 0);
      ctx.lineTo(x, h);
      ctx.stroke();
    }
  }
}

ui.panel.addEventListener("toggle", () => {
  tell();
  render();
});


export function install(core) {
  const { state } = core;
  const normaliseButton = $("normalise");
  const percentiles = $("normalise-percentiles");

  // Exposure and offset so that the shown channels' range (min…max, or the 1st…99th
  // percentile) fills the display.
  function normalise() {
    const r = range(percentiles.checked);
    const fitted = r && tone.normalised(r.lo, r.hi, state.transfer);
    if (fitted) core.set({ exposure: fitted.exposure, offset: fitted.offset });
  }

  core.on(messageTypes.statistics, (message) => {
    apply(message);
    core.queuePresent();
  });
  core.hook("open", () => {
    need(state.specials);
    connected(core.send);
  });
  core.subscribe(["specials"], () => need(state.specials));
  core.subscribe(["crop"], () => {
    const c = state.crop;
    region = c ? [c.x, c.y, c.width, c.height] : null;
    tell();
    render();
  });
  core.hook("settle", () => {
    const cur = state.current;
    show(cur && cur.shown ? cur.id : null, cur && cur.shown ? cur.shown.names : [], tone.range(state));
    // Infinite halves are coloured as infinities only while the statistics of the channels
    // shown count some.
    core.set({ infinities: infinities() === true });
    normaliseButton.disabled = !range(false);
  });
  normaliseButton.addEventListener("click", normalise);
  core.keys([
    { keys: ["n"], label: "N", does: "normalise: the shown channels' range fills the display", run: normalise },
  ]);
}
