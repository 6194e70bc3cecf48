// Tone, range and statistics in the viewer, in headless Chromium against a live wzdisplay:
// the display bytes of false colour, positive/negative, the offset and the colours of NaN
// and the infinities at sample pixels, computed here from the floats the server holds;
// normalise; the statistics panel against figures computed here; refused settings.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  DisplayServer,
  canvasColours,
  closeAll,
  displayByte,
  eventually,
  expectedColours,
  launchBrowser,
  mismatches,
  render,
  samplePoints,
  sendImage,
  viewerPage,
  waitDrawn,
} from "./harness.mjs";

// ---------------------------------------------------------------------------
// The display maths, written here from the documented definitions.

// The false-colour map's points, evenly spaced over 0…1 and joined by lines, are the page's
// own (read from it once it loads); what they must be is checked against viridis's ends and
// middle, and its lightness rising all along.
let palette;
const viridisAnchors = [
  { at: 0, hex: "#440154" },
  { at: 0.5, hex: "#21918c" },
  { at: 1, hex: "#fde725" },
];

function bytesOf(hex) {
  return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
}

function srgb(v) {
  return v <= 0.0031308 ? 12.92 * v : 1.055 * Math.pow(v, 1 / 2.4) - 0.055;
}

function srgbLinear(byte) {
  const y = byte / 255;
  return y <= 0.04045 ? y / 12.92 : ((y + 0.055) / 1.055) ** 2.4;
}

function luminance(rgb) {
  const [r, g, b] = rgb.map(srgbLinear);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function falseColour(value, { exposure = 0, offset = 0 }) {
  const s = value * 2 ** exposure + offset;
  const t = s > 0 ? Math.min(s, 1) : 0;
  const at = t * (palette.length - 1);
  const i = Math.min(palette.length - 2, Math.floor(at));
  return palette[i].map((a, k) => Math.round(a + (palette[i + 1][k] - a) * (at - i)));
}

function positiveNegative(value, { exposure = 0, offset = 0 }) {
  const s = value * 2 ** exposure + offset;
  const b = Math.round(255 * srgb(Math.min(Math.abs(s), 1)));
  return [s < 0 ? b : 0, s > 0 ? b : 0, 0];
}

const nanColour = [255, 0, 255];
const posInfColour = [255, 140, 0];
const negInfColour = [0, 160, 255];

// The nearest rank: the ceil(p · n)-th smallest finite value.
function nearestRank(sorted, p) {
  return sorted[Math.max(1, Math.ceil(p * sorted.length)) - 1];
}

function figures(plane) {
  const finite = Array.from(plane).filter(Number.isFinite);
  const sorted = Float64Array.from(finite).sort();
  let sum = 0;
  for (const v of finite) sum += v;
  return {
    min: sorted[0],
    max: sorted[sorted.length - 1],
    mean: sum / finite.length,
    p1: nearestRank(sorted, 0.01),
    p99: nearestRank(sorted, 0.99),
    nan: Array.from(plane).filter(Number.isNaN).length,
    posInf: Array.from(plane).filter((v) => v === Infinity).length,
    negInf: Array.from(plane).filter((v) => v === -Infinity).length,
  };
}

// ---------------------------------------------------------------------------
// The synthetic image: a ramp V from -2 to 2.31 with a NaN, +inf and -inf, and a colour
// whose red has a NaN and whose green an infinity.

const specialsImage = {
  name: "specials",
  width: 64,
  height: 32,
  channels: ["R", "G", "B", "V"],
  value(c, x, y) {
    if (c === "V") {
      if (y === 3 && x === 3) return NaN;
      if (y === 3 && x === 5) return Infinity;
      if (y === 3 && x === 7) return -Infinity;
      return -2 + (4 * x) / 63 + 0.01 * y;
    }
    if (c === "R") return y === 5 && x === 9 ? NaN : x / 63;
    if (c === "G") return y === 5 && x === 11 ? Infinity : y / 31;
    return 0.5;
  },
};
const nanAt = [3, 3];
const posInfAt = [5, 3];
const negInfAt = [7, 3];

async function show(page, image, channel) {
  await page.locator(`[data-testid="catalogue-entry"][data-image-id="${image.id}"]`).click();
  await page.getByTestId("channel-select").selectOption(channel);
  await waitDrawn(page, image.id);
}

async function setTone(page, { transfer = "srgb", exposure = 0, offset = 0, gamma }) {
  await page.getByTestId("transfer").selectOption(transfer);
  if (gamma !== undefined) await page.getByTestId("gamma").fill(String(gamma));
  await page.getByTestId("exposure").fill(String(exposure));
  await page.getByTestId("offset").fill(String(offset));
}

// The statistics of the view's channels, once the panel has them for this revision.
async function panelFigures(page, image, channels) {
  await page.waitForFunction(
    ({ id, revision }) => {
      const panel = document.querySelector('[data-testid="statistics"]');
      return panel.dataset.image === String(id) && Number(panel.dataset.revision) >= revision;
    },
    { id: image.id, revision: image.revision },
  );
  return page.evaluate((channels) => {
    const out = {};
    for (const c of channels) {
      out[c] = {};
      for (const key of ["min", "max", "mean", "p1", "p99", "nan", "posInf", "negInf"]) {
        const cell = document.querySelector(`[data-testid="stat-${key}-${c}"]`);
        out[c][key] = cell ? Number(cell.dataset.value) : undefined;
      }
    }
    return out;
  }, channels);
}

// Until the panel's statistics of a channel count the infinities it holds: the page
// colours an infinity only once they do.
async function infinitiesCounted(page, image, channel, counts) {
  await eventually(`the statistics of ${channel} counting its infinities`, async () => {
    const f = (await panelFigures(page, image, [channel]))[channel];
    return f.posInf === counts.posInf && f.negInf === counts.negInf;
  });
}

function closeTo(a, b, relative = 1e-9) {
  return Math.abs(a - b) <= relative * Math.max(1, Math.abs(b));
}

// ---------------------------------------------------------------------------

const suite = { timeout: 120000 };

describe("wzdisplay viewer: tone, range and statistics", suite, () => {
  let server;
  let browser;
  let page;
  let rendered; // a wzrender image with colour and depth
  let renderedFrame;
  let specials;
  let specialsFrame;

  before(async () => {
    server = await DisplayServer.start();
    await render(server, { name: "depth", outputs: ["RGBA RGBA", "Z FLOAT"] });
    rendered = await server.settledImage("depth");
    renderedFrame = await server.pixels(rendered.id);
    specials = await sendImage(server, specialsImage);
    specialsFrame = await server.pixels(specials.id);
    browser = await launchBrowser();
    page = await viewerPage(browser, server);
    await page.getByTestId("follow").uncheck();
    palette = await page.evaluate(() => window.wzdisplayViewer.parts.tone.palette);
  });

  after(() => closeAll(browser, server));

  test("the false-colour map is nine points from viridis's dark end to its light one, ever lighter", () => {
    assert.equal(palette.length, 9);
    for (const colour of palette) {
      assert.ok(colour.length === 3 && colour.every((b) => Number.isInteger(b) && b >= 0 && b <= 255), `${colour}`);
    }
    for (const { at, hex } of viridisAnchors) {
      assert.deepEqual(palette[Math.round(at * (palette.length - 1))], bytesOf(hex), `viridis at ${at}`);
    }
    const lightness = palette.map(luminance);
    for (let i = 1; i < lightness.length; ++i) {
      assert.ok(lightness[i] > lightness[i - 1], `darker at point ${i}: ${palette[i - 1]} then ${palette[i]}`);
    }
  });

  test("false colour, positive/negative and the offset show the bytes their definitions give", async (t) => {
    await show(page, specials, "channel:V");
    await panelFigures(page, specials, ["V"]);
    const v = specialsImage.channels.indexOf("V");
    const specialPoints = new Set([nanAt, posInfAt, negInfAt].map(String));
    const points = samplePoints(specials.width, specials.height).filter((p) => !specialPoints.has(String(p)));
    const cases = [
      { name: "false colour of -2…2", settings: { transfer: "falsecolour", exposure: -2, offset: 0.5 }, map: falseColour },
      { name: "false colour, exposed up", settings: { transfer: "falsecolour", exposure: -1.5, offset: 0.3 }, map: falseColour },
      { name: "positive/negative", settings: { transfer: "posneg", exposure: -1, offset: 0 }, map: positiveNegative },
      { name: "positive/negative with an offset", settings: { transfer: "posneg", exposure: 0, offset: 0.75 }, map: positiveNegative },
      {
        name: "sRGB with an offset",
        settings: { transfer: "srgb", exposure: -1.5, offset: 0.4 },
        map: (value, s) => [0, 1, 2].map(() => displayByte(value, s)),
      },
    ];
    for (const { name, settings, map } of cases) {
      await t.test(name, async () => {
        await setTone(page, settings);
        await waitDrawn(page, specials.id);
        const shown = await canvasColours(page, points);
        const expected = points.map(([x, y]) => map(specialsFrame.at(v, x, y), settings));
        assert.ok(new Set(expected.map(String)).size >= 8, `too few distinct colours: ${expected}`);
        assert.deepEqual(mismatches(points, shown, expected), []);
      });
    }
    // The legend gives the values at display 0 and 1 (for positive/negative, at full red and green).
    await setTone(page, { transfer: "falsecolour", exposure: -2, offset: 0.5 });
    assert.equal(Number(await page.getByTestId("legend-low").getAttribute("data-value")), -2);
    assert.equal(Number(await page.getByTestId("legend-high").getAttribute("data-value")), 2);
    await setTone(page, { transfer: "posneg", exposure: 1, offset: 0 });
    assert.equal(Number(await page.getByTestId("legend-low").getAttribute("data-value")), -0.5);
    assert.equal(Number(await page.getByTestId("legend-high").getAttribute("data-value")), 0.5);
  });

  test("clip marks what the display clips: above white red, below black blue, the rest as it was", async () => {
    await show(page, specials, "channel:V");
    const settings = { transfer: "srgb", exposure: -1, offset: 0.25 };
    await setTone(page, settings);
    const v = specialsImage.channels.indexOf("V");
    const specialPoints = new Set([nanAt, posInfAt, negInfAt].map(String));
    const points = samplePoints(specials.width, specials.height).filter((p) => !specialPoints.has(String(p)));
    await page.getByTestId("clip").check();
    await waitDrawn(page, specials.id);
    const { over, under } = await page.evaluate(() => window.wzdisplayViewer.parts.tone.clipColours);
    const expected = points.map(([x, y]) => {
      const s = specialsFrame.at(v, x, y) * 2 ** settings.exposure + settings.offset;
      return s > 1 ? over : s < 0 ? under : [0, 1, 2].map(() => displayByte(specialsFrame.at(v, x, y), settings));
    });
    const kinds = new Set(expected.map((c) => (c === over ? "over" : c === under ? "under" : "shown")));
    assert.equal(kinds.size, 3, "the sample points hold values above, below and inside the range");
    assert.deepEqual(mismatches(points, await canvasColours(page, points), expected), []);
    // Off again: as before.
    await page.getByTestId("clip").uncheck();
    await waitDrawn(page, specials.id);
    const plain = points.map(([x, y]) => [0, 1, 2].map(() => displayByte(specialsFrame.at(v, x, y), settings)));
    assert.deepEqual(mismatches(points, await canvasColours(page, points), plain), []);
  });

  test("NaN and the infinities have colours of their own, unless turned off", async () => {
    await setTone(page, { transfer: "falsecolour", exposure: -2, offset: 0.5 });
    await show(page, specials, "channel:V");
    await infinitiesCounted(page, specials, "V", { posInf: 1, negInf: 1 });
    await waitDrawn(page, specials.id);
    assert.deepEqual(await canvasColours(page, [nanAt, posInfAt, negInfAt]), [nanColour, posInfColour, negInfColour]);
    // In colour, a NaN in one channel or an infinity in another marks the pixel.
    await page.getByTestId("channel-select").selectOption("colour");
    await setTone(page, { transfer: "srgb" });
    await infinitiesCounted(page, specials, "G", { posInf: 1, negInf: 0 });
    await waitDrawn(page, specials.id);
    assert.deepEqual(await canvasColours(page, [[9, 5], [11, 5]]), [nanColour, posInfColour]);

    // Off: like any other value (NaN and -inf black, +inf white in sRGB).
    await page.getByTestId("special-colours").uncheck();
    await page.getByTestId("channel-select").selectOption("channel:V");
    await waitDrawn(page, specials.id);
    assert.deepEqual(await canvasColours(page, [nanAt, posInfAt, negInfAt]), [
      [0, 0, 0],
      [255, 255, 255],
      [0, 0, 0],
    ]);
    await page.getByTestId("special-colours").check();
    await waitDrawn(page, specials.id);
    assert.deepEqual(await canvasColours(page, [nanAt]), [nanColour]);
  });

  test("a finite value beyond the halves' range is not shown as an infinity", async () => {
    // The render's background depth (1e9) travels as an infinite half; its statistics count none.
    await show(page, rendered, "channel:Z");
    const z = rendered.channels.indexOf("Z");
    const far = [];
    for (let y = 0; y < rendered.height && far.length < 3; ++y) {
      for (let x = 0; x < rendered.width && far.length < 3; ++x) if (renderedFrame.at(z, x, y) > 65504) far.push([x, y]);
    }
    assert.ok(far.length > 0, "no far background in the render");
    assert.equal((await panelFigures(page, rendered, ["Z"])).Z.posInf, 0);
    await setTone(page, { transfer: "srgb" });
    await waitDrawn(page, rendered.id);
    assert.deepEqual(await canvasColours(page, far), far.map(() => [255, 255, 255]));
  });

  test("the statistics panel gives the figures of the whole image at full resolution", async () => {
    for (const [image, frame, channels] of [
      [specials, specialsFrame, ["V"]],
      [specials, specialsFrame, ["R", "G", "B"]],
      [rendered, renderedFrame, ["Z"]],
    ]) {
      await show(page, image, channels.length === 1 ? "channel:" + channels[0] : "colour");
      const shown = await panelFigures(page, image, channels);
      for (const c of channels) {
        const want = figures(frame.planes[image.channels.indexOf(c)]);
        for (const key of ["min", "max", "p1", "p99", "nan", "posInf", "negInf"]) {
          assert.equal(shown[c][key], want[key], `${image.name} ${c} ${key}`);
        }
        assert.ok(closeTo(shown[c].mean, want.mean), `${image.name} ${c} mean ${shown[c].mean}, expected ${want.mean}`);
      }
    }
    // The histogram spans the shown channels' range.
    assert.equal(
      Number(await page.getByTestId("histogram-max").getAttribute("data-value")),
      figures(renderedFrame.planes[rendered.channels.indexOf("Z")]).max,
    );
  });

  test("a crop dragged out after C gives the figures of its pixels, stays in the URL, and C or Escape clears it", async () => {
    await show(page, specials, "channel:V");
    const v = specialsImage.channels.indexOf("V");
    const plane = specialsFrame.planes[v];
    const regionOf = (x0, y0, w, h) => {
      const out = [];
      for (let y = y0; y < y0 + h; ++y) for (let x = x0; x < x0 + w; ++x) out.push(plane[y * specials.width + x]);
      return out;
    };
    // The page point at the centre of an image pixel.
    const at = async (x, y) => {
      const box = await page.getByTestId("canvas").boundingBox();
      const d = await page.getByTestId("canvas").evaluate((c) => ({ ...c.dataset }));
      return [box.x + Number(d.originX) + (x + 0.5) * Number(d.scaleX), box.y + Number(d.originY) + (y + 0.5) * Number(d.scaleY)];
    };
    const regionShown = (region) =>
      page.waitForFunction((r) => document.querySelector('[data-testid="statistics"]').dataset.region === r, region);
    const expectFigures = async (want) => {
      const shown = (await panelFigures(page, specials, ["V"])).V;
      for (const key of ["min", "max", "p1", "p99", "nan", "posInf", "negInf"]) assert.equal(shown[key], want[key], key);
      assert.ok(closeTo(shown.mean, want.mean), `mean ${shown.mean}, expected ${want.mean}`);
    };
    const dragCrop = async ([x0, y0], [x1, y1]) => {
      await page.locator("#stage").focus();
      await page.keyboard.press("c");
      await page.mouse.move(...(await at(x0, y0)));
      await page.mouse.down();
      await page.mouse.move(...(await at(x1, y1)), { steps: 4 });
      await page.mouse.up();
    };

    // From the bottom right corner up to the top left one: the NaN and both infinities inside.
    await dragCrop([20, 9], [2, 1]);
    await regionShown("2,1,19,9");
    await expectFigures(figures(regionOf(2, 1, 19, 9)));
    assert.equal(await page.getByTestId("canvas").getAttribute("data-crop"), "2,1,19,9");
    assert.equal(await page.getByTestId("image-info-crop").textContent(), "2, 1  19 × 9");
    await page.waitForFunction(() => new URLSearchParams(location.hash.slice(1)).get("crop") === "2,1,19,9");
    // The crop is drawn: white dashes along its top edge, gone with the crop.
    const topEdge = () =>
      page.getByTestId("canvas").evaluate((c) => {
        const ox = Number(c.dataset.originX);
        const oy = Number(c.dataset.originY);
        const sx = Number(c.dataset.scaleX);
        const sy = Number(c.dataset.scaleY);
        const row = c.getContext("2d").getImageData(Math.round(ox + 4 * sx), Math.round(oy + sy), 14, 1).data;
        return Array.from(row).filter((_, i) => i % 4 === 0);
      });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    const drawn = await topEdge();
    assert.ok(drawn.includes(255), `no white dash on the crop's top edge: ${drawn}`);
    // C again: the whole image's figures.
    await page.keyboard.press("c");
    await regionShown("");
    await expectFigures(figures(plane));
    assert.equal(await page.getByTestId("canvas").getAttribute("data-crop"), "");
    await waitDrawn(page, specials.id);
    assert.notDeepEqual(await topEdge(), drawn);

    // A crop dragged beyond the image is clipped to it; Escape clears it.
    await dragCrop([50, 20], [70, 40]);
    await regionShown("50,20,14,12");
    await expectFigures(figures(regionOf(50, 20, 14, 12)));
    await page.keyboard.press("Escape");
    await regionShown("");
    await page.waitForFunction(() => !new URLSearchParams(location.hash.slice(1)).has("crop"));
  });

  test("normalise puts the range, or the 1st and 99th percentile, at display 0 and 1", async (t) => {
    await t.test("a ramp, min…max and percentiles", async () => {
      await show(page, specials, "channel:V");
      await setTone(page, { transfer: "srgb" });
      const want = figures(specialsFrame.planes[3]);
      await panelFigures(page, specials, ["V"]);
      await page.getByTestId("normalise").click();
      await waitDrawn(page, specials.id);
      assert.ok(closeTo(Number(await page.getByTestId("legend-low").getAttribute("data-value")), want.min));
      assert.ok(closeTo(Number(await page.getByTestId("legend-high").getAttribute("data-value")), want.max));
      // The darkest and brightest pixels of the ramp: its left and right columns.
      assert.deepEqual(await canvasColours(page, [[0, 0], [63, 31]]), [
        [0, 0, 0],
        [255, 255, 255],
      ]);
      await page.getByTestId("normalise-percentiles").check();
      await page.keyboard.press("Escape");
      await page.locator("#stage").focus();
      await page.keyboard.press("n");
      await waitDrawn(page, specials.id);
      assert.ok(closeTo(Number(await page.getByTestId("legend-low").getAttribute("data-value")), want.p1));
      assert.ok(closeTo(Number(await page.getByTestId("legend-high").getAttribute("data-value")), want.p99));
      await page.getByTestId("normalise-percentiles").uncheck();
    });

    await t.test("depth: no longer white, its nearest at 0 and its farthest at 1", async () => {
      await show(page, rendered, "channel:Z");
      await setTone(page, { transfer: "srgb" });
      const z = rendered.channels.indexOf("Z");
      const points = samplePoints(rendered.width, rendered.height);
      const before = await canvasColours(page, points);
      assert.ok(before.every((c) => c[0] === 255), `depth is not white to begin with: ${before}`);
      await panelFigures(page, rendered, ["Z"]);
      await page.getByTestId("normalise").click();
      await waitDrawn(page, rendered.id);
      const plane = renderedFrame.planes[z];
      const want = figures(plane);
      const nearest = plane.indexOf(want.min);
      const farthest = plane.indexOf(want.max);
      const at = (i) => [i % rendered.width, Math.floor(i / rendered.width)];
      assert.deepEqual(await canvasColours(page, [at(nearest), at(farthest)]), [
        [0, 0, 0],
        [255, 255, 255],
      ]);
      const after = await canvasColours(page, points);
      assert.ok(after.some((c) => c[0] < 128), `still white after normalising: ${after}`);
    });

    await t.test("a typed range frames depth: below it black, above it white; a backwards one is refused", async () => {
      await show(page, rendered, "channel:Z");
      await setTone(page, { transfer: "srgb" });
      const plane = renderedFrame.planes[rendered.channels.indexOf("Z")];
      // The depth's distinct values (its background is one far value): a range inside them.
      const values = [...new Set(Array.from(plane).filter(Number.isFinite))].sort((p, q) => p - q);
      const [lo, hi] = [values[Math.floor(values.length / 4)], values[Math.floor((3 * values.length) / 4)]];
      assert.ok(hi > lo, "the depth has a spread to frame");
      const range = page.getByTestId("range");
      await range.fill(`${lo} ${hi}`);
      await range.press("Enter");
      await waitDrawn(page, rendered.id);
      const shownLow = Number(await page.getByTestId("legend-low").getAttribute("data-value"));
      assert.ok(closeTo(shownLow, lo, 1e-6), `legend from ${shownLow}, typed ${lo} (range field "${await range.inputValue()}")`);
      assert.ok(closeTo(Number(await page.getByTestId("legend-high").getAttribute("data-value")), hi, 1e-6));
      const at = (i) => [i % rendered.width, Math.floor(i / rendered.width)];
      const below = plane.findIndex((v) => v < lo);
      const above = plane.findIndex((v) => v > hi);
      assert.deepEqual(await canvasColours(page, [at(below), at(above)]), [
        [0, 0, 0],
        [255, 255, 255],
      ]);
      const exposure = await page.getByTestId("exposure").inputValue();
      await range.fill(`${hi} ${lo}`);
      await range.press("Enter");
      await eventually("the backwards range refused", async () =>
        /high value must be above the low one/.test(await page.getByTestId("field-message").textContent()),
      );
      assert.equal(await page.getByTestId("exposure").inputValue(), exposure);
      await range.fill("near far");
      await range.press("Enter");
      await eventually("words refused", async () => /two numbers/.test(await page.getByTestId("field-message").textContent()));
      assert.equal(await page.getByTestId("exposure").inputValue(), exposure);
      await page.locator("#stage").focus();
    });
  });

  test("a gamma of 0 or below is refused visibly and not applied; exposure keys stop at the slider's range", async () => {
    await show(page, rendered, "colour");
    const rgb = ["R", "G", "B"].map((c) => rendered.channels.indexOf(c));
    const points = samplePoints(rendered.width, rendered.height);
    await setTone(page, { transfer: "gamma", gamma: 1.8 });
    await waitDrawn(page, rendered.id);
    const gamma = page.getByTestId("gamma");
    for (const bad of ["0", "-1"]) {
      await gamma.fill(bad);
      assert.equal(await gamma.getAttribute("data-invalid"), "1", bad);
      assert.match(await gamma.getAttribute("class"), /invalid/);
      await waitDrawn(page, rendered.id);
      const expected = expectedColours(renderedFrame, rgb, points, { transfer: "gamma", gamma: 1.8 });
      assert.deepEqual(mismatches(points, await canvasColours(page, points), expected), [], `gamma ${bad}`);
    }
    // An offset or exposure that is no number: marked, and nothing changes.
    for (const id of ["offset", "exposure"]) {
      await page.getByTestId(id).fill("");
      assert.equal(await page.getByTestId(id).getAttribute("data-invalid"), "1", id);
      await waitDrawn(page, rendered.id);
      const expected = expectedColours(renderedFrame, rgb, points, { transfer: "gamma", gamma: 1.8 });
      assert.deepEqual(mismatches(points, await canvasColours(page, points), expected), [], id);
      await page.getByTestId(id).fill("0");
    }
    await gamma.fill("1.2");
    assert.equal(await gamma.getAttribute("data-invalid"), "0");
    await waitDrawn(page, rendered.id);
    const expected = expectedColours(renderedFrame, rgb, points, { transfer: "gamma", gamma: 1.2 });
    assert.deepEqual(mismatches(points, await canvasColours(page, points), expected), []);

    await page.locator("#stage").focus();
    const slider = page.getByTestId("exposure-slider");
    const [low, high] = [Number(await slider.getAttribute("min")), Number(await slider.getAttribute("max"))];
    for (let i = 0; i < 2 * high + 10; ++i) await page.keyboard.press("e");
    assert.equal(Number(await page.getByTestId("exposure").inputValue()), high);
    assert.equal(Number(await slider.inputValue()), high);
    for (let i = 0; i < 2 * (high - low) + 10; ++i) await page.keyboard.press("Shift+E");
    assert.equal(Number(await page.getByTestId("exposure").inputValue()), low);
    assert.equal(Number(await slider.inputValue()), low);
  });
});
