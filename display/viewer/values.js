// Pixel values written on the pixels, once a pixel is big enough on screen to hold them:
// one line a shown channel, as the tiles hold it (a half float), in black or white
// against the pixel's own colour. Drawn on a canvas of its own over the picture.
import { formatValue } from "./format.js";

// Device pixels an image pixel needs across for a value of seven characters.
const minScale = 56;
let canvas = null;
let ctx = null;
let written = []; // what the last drawing wrote: {x, y, texts}, for the tests

function format(v) {
  return formatValue(v, { digits: 4, above: 1e5, below: 1e-3, exponentDigits: 1 });
}

function attach(overlay) {
  canvas = overlay;
  ctx = canvas.getContext("2d");
}

// view: {picture (the picture's canvas, which this one covers exactly), width, height (its
// device pixels), ox, oy, sx, sy (device pixels per image pixel), imageWidth, imageHeight,
// lines (channels shown; 0: none), sample(x, y)}.
function draw(view) {
  if (!ctx) return;
  for (const side of ["left", "top", "width", "height"]) {
    if (canvas.style[side] !== view.picture.style[side]) canvas.style[side] = view.picture.style[side];
  }
  if (canvas.width !== view.width || canvas.height !== view.height) {
    canvas.width = view.width;
    canvas.height = view.height;
  }
  const on = view.lines > 0 && Math.min(view.sx, view.sy) >= minScale;
  if (!on && !written.length) return;
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  written = [];
  canvas.dataset.values = "0";
  if (!on) return;
  const x0 = Math.max(0, Math.floor(-view.ox / view.sx));
  const y0 = Math.max(0, Math.floor(-view.oy / view.sy));
  const x1 = Math.min(view.imageWidth, Math.ceil((canvas.width - view.ox) / view.sx));
  const y1 = Math.min(view.imageHeight, Math.ceil((canvas.height - view.oy) / view.sy));
  const size = Math.max(9, Math.min(Math.floor(view.sx / 5), Math.floor(view.sy / (view.lines + 1)), 24));
  ctx.font = size + "px ui-monospace, 'DejaVu Sans Mono', monospace";
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  for (let y = y0; y < y1; ++y) {
    for (let x = x0; x < x1; ++x) {
      const s = view.sample(x, y);
      if (!s) continue;
      const [r, g, b] = s.display;
      ctx.fillStyle = 0.2126 * r + 0.7152 * g + 0.0722 * b > 140 ? "#000" : "#fff";
      const cx = view.ox + (x + 0.5) * view.sx;
      const top = view.oy + (y + 0.5) * view.sy - ((s.values.length - 1) * size * 1.1) / 2;
      const texts = s.values.map(format);
      texts.forEach((t, k) => ctx.fillText(t, cx, top + k * size * 1.1));
      written.push({ x, y, texts });
    }
  }
  canvas.dataset.values = String(written.length);
}

export const values = { minScale, written: () => written };

// After each frame: the shown channels' values, of the image shown, or of the reference
// while a flip shows it.
export function install(core) {
  const { state } = core;
  const picture = document.getElementById("view");
  attach(document.getElementById("values-overlay"));
  core.hook("frame", () => {
    const cur = state.current;
    const sc = core.scales();
    const of = core.shownOf();
    draw({
      picture,
      width: picture.width,
      height: picture.height,
      ox: state.view.ox,
      oy: state.view.oy,
      sx: sc.x,
      sy: sc.y,
      imageWidth: cur ? cur.width : 0,
      imageHeight: cur ? cur.height : 0,
      lines: cur && cur.shown && cur.level === 0 ? cur.shown.names.length : 0,
      sample: (x, y) => core.sampleTile(x, y, of),
    });
  });
}
