// Tone and range: how a value becomes display bytes. value · 2^exposure + offset, then a
// transfer: sRGB, a plain gamma, false colour (a perceptual colour map), positive /
// negative (the sign as colour, the magnitude as brightness) or a view of the server's
// OpenColorIO config (its cube over a log shaper, trilinear). NaN and the infinities may
// have colours of their own. Tables are built once a setting, over all 65536 halves.
import { settings } from "./settings.js";

// Exposure's one range, for the slider, the field, the keys and "normalise" (settings.js).
const exposureRange = settings.ranges.exposure.max;

// The false-colour map: nine points of the viridis map, evenly spaced from 0 to 1 (sRGB
// bytes), joined by straight lines.
const palette = [
  [68, 1, 84],
  [71, 45, 123],
  [59, 82, 139],
  [44, 114, 142],
  [33, 145, 140],
  [40, 174, 128],
  [94, 201, 98],
  [173, 220, 48],
  [253, 231, 37],
];

const specialColours = {
  nan: [255, 0, 255], // magenta
  posInf: [255, 140, 0], // orange
  negInf: [0, 160, 255], // azure
};

function srgbEncode(v) {
  return v <= 0.0031308 ? 12.92 * v : 1.055 * Math.pow(v, 1 / 2.4) - 0.055;
}

function srgbInverse(y) {
  return y <= 0.04045 ? y / 12.92 : Math.pow((y + 0.055) / 1.055, 2.4);
}

// The level (0…255) of v against the 255 thresholds between levels, by binary search.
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

function validGamma(gamma) {
  return Number.isFinite(gamma) && gamma > 0;
}

// The false colour of t, clamped to 0…1 (NaN as 0).
function paletteColour(t, out, at) {
  const p = (t >= 0 ? Math.min(t, 1) : 0) * (palette.length - 1);
  const i = Math.min(palette.length - 2, Math.floor(p));
  const f = p - i;
  for (let k = 0; k < 3; ++k) out[at + k] = Math.round(palette[i][k] + (palette[i + 1][k] - palette[i][k]) * f);
}

// Positive green, negative red, the magnitude (clamped to 1) through sRGB's encoding.
function signColour(s, out, at) {
  const b = s === s ? Math.round(255 * srgbEncode(Math.min(Math.abs(s), 1))) : 0;
  out[at] = s < 0 ? b : 0;
  out[at + 1] = s > 0 ? b : 0;
  out[at + 2] = 0;
}

// A view's cube as the server bakes it: {size, shaperOffset, shaperMax, rgb (Float32Array,
// size³ × 3, red fastest)}. Per half, where value · gain + offset falls along an axis
// through the shaper: the grid cell's offset into the cube along each axis (red, green,
// blue strides) and the fraction across it; NaN as 0, the infinities at the top. The
// cube's values are scaled to levels once, so that a pixel is only its lookup.
function cubeTable(cube, gain, offset, halfToFloat) {
  const n = cube.size;
  const low = Math.log2(cube.shaperOffset);
  const scale = (n - 1) / (Math.log2(cube.shaperMax + cube.shaperOffset) - low);
  const red = new Int32Array(65536);
  const green = new Int32Array(65536);
  const blue = new Int32Array(65536);
  const fraction = new Float32Array(65536);
  for (let h = 0; h < 65536; ++h) {
    const v = halfToFloat[h] * gain + offset;
    const x = v > 0 ? Math.min(v, cube.shaperMax) : 0; // NaN as 0
    const u = (Math.log2(x + cube.shaperOffset) - low) * scale;
    const i = Math.max(0, Math.min(n - 2, Math.floor(u)));
    red[h] = 3 * i;
    green[h] = 3 * n * i;
    blue[h] = 3 * n * n * i;
    fraction[h] = Math.max(0, Math.min(1, u - i));
  }
  // Clamped after the lookup, not before: a cell across white still reaches it.
  const levels = new Float32Array(cube.rgb.length);
  for (let k = 0; k < levels.length; ++k) levels[k] = 255 * cube.rgb[k];
  return { scalar: false, cube: { levels, sg: 3 * n, sb: 3 * n * n }, red, green, blue, fraction, clips: null };
}

// The cube trilinear at corner i (the sum of the axes' offsets) and fractions fr, fg, fb
// across the cell, as display bytes into out[at…at+2].
function cubeColour(cube, i, fr, fg, fb, out, at) {
  const c = cube.levels;
  const j = i + cube.sg;
  const k = i + cube.sb;
  const l = k + cube.sg;
  // Red, green and blue, each along its own offsets into the same cell.
  out[at] = trilinear(c, i, j, k, l, fr, fg, fb);
  out[at + 1] = trilinear(c, i + 1, j + 1, k + 1, l + 1, fr, fg, fb);
  out[at + 2] = trilinear(c, i + 2, j + 2, k + 2, l + 2, fr, fg, fb);
}

// One channel of the cell whose four edges along red start at i, j (green), k (blue), l.
function trilinear(c, i, j, k, l, fr, fg, fb) {
  const a = c[i] + (c[i + 3] - c[i]) * fr;
  const b = c[j] + (c[j + 3] - c[j]) * fr;
  const d = c[k] + (c[k + 3] - c[k]) * fr;
  const e = c[l] + (c[l + 3] - c[l]) * fr;
  const near = a + (b - a) * fg;
  const far = d + (e - d) * fg;
  // Rounded here; the tiles' bytes are ImageData's Uint8ClampedArray, which clamps the
  // integer to 0…255 faster than a test here does (bench/viewer/colour-repaint.mjs).
  return (near + (far - near) * fb + 0.5) | 0;
}

function isScalar(transfer) {
  return transfer === "falsecolour" || transfer === "posneg";
}

// The display table of a setting {exposure, offset, transfer, gamma, plain}: for sRGB and
// gamma one byte a half (each channel on its own), for the others three a half (of one
// value: the channel shown, or a colour's luminance). `plain` shows values as they are.
function buildTable(settings, halfToFloat) {
  const gain = settings.plain ? 1 : Math.pow(2, settings.exposure);
  const offset = settings.plain ? 0 : settings.offset;
  const transfer = settings.plain ? "gamma" : settings.transfer;
  if (transfer === "view" && settings.cube) {
    return cubeTable(settings.cube, gain, offset, halfToFloat);
  }
  if (isScalar(transfer)) {
    const rgb = new Uint8Array(3 * 65536);
    const colour = transfer === "falsecolour" ? paletteColour : signColour;
    for (let h = 0; h < 65536; ++h) colour(halfToFloat[h] * gain + offset, rgb, 3 * h);
    return { scalar: true, rgb, gain, offset, colour };
  }
  // Each of the 255 steps between 8-bit levels turned back into a linear threshold once:
  // a value's level is v · gain + offset against inverse((k - 0.5) / 255).
  const gamma = settings.plain ? 1 : settings.gamma;
  // A view whose cube has not come yet is shown through sRGB meanwhile.
  const inverse = transfer === "gamma" ? (y) => Math.pow(y, gamma) : srgbInverse;
  const t = new Float64Array(255);
  for (let k = 1; k <= 255; ++k) t[k - 1] = (inverse((k - 0.5) / 255) - offset) / gain;
  const bytes = new Uint8Array(65536);
  for (let h = 0; h < 65536; ++h) bytes[h] = level(halfToFloat[h], t);
  // 1 above white, 2 below black (NaN neither), for marking what is clipped.
  let clips = null;
  if (settings.clip && !settings.plain) {
    clips = new Uint8Array(65536);
    for (let h = 0; h < 65536; ++h) {
      const v = halfToFloat[h] * gain + offset;
      clips[h] = v > 1 ? 1 : v < 0 ? 2 : 0;
    }
  }
  return { scalar: false, bytes, clips };
}

// Whether a half is NaN (0), +inf (1), -inf (2), or finite (-1).
function special(h) {
  if ((h & 0x7c00) !== 0x7c00) return -1;
  if (h & 0x3ff) return 0;
  return h & 0x8000 ? 2 : 1;
}

const specialList = [specialColours.nan, specialColours.posInf, specialColours.negInf];

// What the display clips, with "clip" on: above white, below black.
const clipColours = { over: [255, 48, 48], under: [48, 96, 255] };

// Of a pixel's halves, the special value it shows: NaN first, then +inf, then -inf (-1: none).
function worstSpecial(hr, hg, hb, specials) {
  let worst = -1;
  for (const h of [hr, hg, hb]) {
    const s = special(h);
    if (s < 0 || (s === 0 ? !specials.nan : !specials.inf)) continue;
    if (worst < 0 || s < worst) worst = s;
  }
  return worst;
}

// Repaints a rectangle of a tile's display bytes (ImageData's Uint8ClampedArray) from its halves. rgb: the view's channel
// for red, green and blue (-1: none). specials: {nan, inf}, which get their own colours. A
// half is infinite also for a finite value beyond its range (65504), so the page colours
// infinities only when the statistics count some.
function paint(out, halves, count, width, rgb, table, rect, specials, halfToFloat) {
  const [r, g, b] = rgb.map((c) => (c >= 0 ? c * count : -1));
  const colour = rgb[0] !== rgb[1] || rgb[1] !== rgb[2];
  const scratch = new Uint8Array(3);
  for (let y = rect.y0; y < rect.y1; ++y) {
    for (let p = y * width + rect.x0, o = 4 * p, end = y * width + rect.x1; p < end; ++p, o += 4) {
      out[o + 3] = 255;
      if (specials) {
        const hr = r >= 0 ? halves[r + p] : 0;
        const hg = g >= 0 ? halves[g + p] : 0;
        const hb = b >= 0 ? halves[b + p] : 0;
        const worst =
          (hr & 0x7c00) === 0x7c00 || (hg & 0x7c00) === 0x7c00 || (hb & 0x7c00) === 0x7c00
            ? worstSpecial(hr, hg, hb, specials)
            : -1;
        if (worst >= 0) {
          const sc = specialList[worst];
          out[o] = sc[0];
          out[o + 1] = sc[1];
          out[o + 2] = sc[2];
          continue;
        }
      }
      if (table.clips) {
        const c = table.clips;
        const mark = (r >= 0 ? c[halves[r + p]] : 0) | (g >= 0 ? c[halves[g + p]] : 0) | (b >= 0 ? c[halves[b + p]] : 0);
        if (mark) {
          const cc = mark & 1 ? clipColours.over : clipColours.under;
          out[o] = cc[0];
          out[o + 1] = cc[1];
          out[o + 2] = cc[2];
          continue;
        }
      }
      if (table.cube) {
        // A channel the view has none for reads as the half 0.
        const hr = r >= 0 ? halves[r + p] : 0;
        const hg = g >= 0 ? halves[g + p] : 0;
        const hb = b >= 0 ? halves[b + p] : 0;
        const f = table.fraction;
        cubeColour(table.cube, table.red[hr] + table.green[hg] + table.blue[hb], f[hr], f[hg], f[hb], out, o);
      } else if (!table.scalar) {
        out[o] = r >= 0 ? table.bytes[halves[r + p]] : 0;
        out[o + 1] = g >= 0 ? table.bytes[halves[g + p]] : 0;
        out[o + 2] = b >= 0 ? table.bytes[halves[b + p]] : 0;
      } else if (!colour) {
        const h = 3 * halves[(r >= 0 ? r : g >= 0 ? g : b) + p];
        out[o] = table.rgb[h];
        out[o + 1] = table.rgb[h + 1];
        out[o + 2] = table.rgb[h + 2];
      } else {
        // A colour's one value: its Rec. 709 luminance.
        const lum =
          (r >= 0 ? 0.2126 * halfToFloat[halves[r + p]] : 0) +
          (g >= 0 ? 0.7152 * halfToFloat[halves[g + p]] : 0) +
          (b >= 0 ? 0.0722 * halfToFloat[halves[b + p]] : 0);
        table.colour(lum * table.gain + table.offset, scratch, 0);
        out[o] = scratch[0];
        out[o + 1] = scratch[1];
        out[o + 2] = scratch[2];
      }
    }
  }
}

// The values at the legend's ends: shown at display 0 and 1; for positive / negative at
// full red and full green (black between them).
function range(settings) {
  const gain = Math.pow(2, settings.exposure);
  const bottom = settings.transfer === "posneg" ? -1 : 0;
  return { low: (bottom - settings.offset) / gain, high: (1 - settings.offset) / gain };
}

// Exposure and offset that put lo at display 0 and hi at 1 (for positive / negative, the
// larger magnitude at full brightness, zero at black); null when there is no range.
function normalised(lo, hi, transfer) {
  if (!Number.isFinite(lo) || !Number.isFinite(hi)) return null;
  const clampStops = (s) => Math.max(-exposureRange, Math.min(exposureRange, s));
  if (transfer === "posneg") {
    const m = Math.max(Math.abs(lo), Math.abs(hi));
    return { exposure: m > 0 ? clampStops(-Math.log2(m)) : 0, offset: 0 };
  }
  if (!(hi > lo)) return { exposure: 0, offset: 0.5 - lo }; // all equal: mid-way
  const exposure = clampStops(-Math.log2(hi - lo));
  return { exposure, offset: -lo * Math.pow(2, exposure) };
}

// The legend: the transfer's ramp from display 0 to 1, across the canvas.
function drawLegend(canvas, settings) {
  const ctx = canvas.getContext("2d");
  const w = canvas.width;
  const h = canvas.height;
  const image = ctx.createImageData(w, h);
  const px = new Uint8Array(3);
  for (let x = 0; x < w; ++x) {
    const t = w > 1 ? x / (w - 1) : 0;
    if (settings.transfer === "falsecolour") paletteColour(t, px, 0);
    else if (settings.transfer === "posneg") signColour(2 * t - 1, px, 0);
    else {
      const v = Math.round(255 * t);
      px[0] = px[1] = px[2] = v;
    }
    for (let y = 0; y < h; ++y) {
      const o = 4 * (y * w + x);
      image.data[o] = px[0];
      image.data[o + 1] = px[1];
      image.data[o + 2] = px[2];
      image.data[o + 3] = 255;
    }
  }
  ctx.putImageData(image, 0, 0);
}

// The legend's ramp and the values at its ends, for the current setting.
function showLegend({ ramp, low, high }, settings, format) {
  const r = range(settings);
  low.textContent = format(r.low);
  high.textContent = format(r.high);
  low.dataset.value = String(r.low);
  high.dataset.value = String(r.high);
  if (ramp.dataset.transfer !== settings.transfer) {
    drawLegend(ramp, settings);
    ramp.dataset.transfer = settings.transfer;
  }
}

export const tone = {
  exposureRange,
  palette,
  specialColours,
  clipColours,
  validGamma,
  isScalar,
  buildTable,
  paint,
  range,
  normalised,
  showLegend,
};
