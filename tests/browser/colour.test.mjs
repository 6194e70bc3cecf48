// The OpenColorIO config in the viewer, in headless Chromium against a live wzdisplay
// started with a small config written here: the Display / View choice lists its views, the
// painted bytes are the view's curve through the server's cube (the shaper and the
// trilinear lookup computed here, independently of the page), the raw view and the
// exposure change them as they should, NaN keeps its colour, and the URL keeps the choice.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { DisplayServer, canvasColours, closeAll, eventually, launchBrowser, mismatches, sendImage, viewerPage, waitDrawn } from "./harness.mjs";

// sRGB with its curve and a raw view, and a projector's plain gamma: the C++ tests' config too.
const config = await readFile(new URL("../support/display/studio.ocio", import.meta.url), "utf8");

// ---------------------------------------------------------------------------
// The cube as the server describes it: 33 points an axis over a log2 shaper from 0 to 1024,
// offset by 1/4096. Each view here is a curve applied to each channel on its own, so the
// trilinear lookup of a pixel is, channel by channel, a straight line between the curve at
// the two grid points around the value.
const size = 33;
const shaperOffset = 1 / 4096;
const shaperMax = 1024;
const low = Math.log2(shaperOffset);
const high = Math.log2(shaperMax + shaperOffset);
const gridValue = (i) => Math.max(0, 2 ** (low + (i / (size - 1)) * (high - low)) - shaperOffset);

const curves = {
  Standard: (v) => (v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055),
  Raw: (v) => v,
};

function throughCube(value, curve) {
  const x = value > 0 ? Math.min(value, shaperMax) : 0;
  const u = ((Math.log2(x + shaperOffset) - low) / (high - low)) * (size - 1);
  const i = Math.min(size - 2, Math.floor(u));
  const f = u - i;
  const y = curve(gridValue(i)) * (1 - f) + curve(gridValue(i + 1)) * f;
  return Math.round(Math.max(0, Math.min(1, y)) * 255);
}

// Values a half holds exactly, from black to far above white; each channel takes its own.
const levels = [2 ** -10, 2 ** -7, 3 * 2 ** -6, 23 / 128, 0.5, 1, 4, 40];
const image = {
  name: "colour-views",
  width: 8,
  height: 2,
  channels: ["R", "G", "B"],
  value(c, x, y) {
    if (c === "R" && x === 0 && y === 1) return NaN;
    const shift = { R: 0, G: 3, B: 5 }[c];
    return levels[(x + shift + y) % levels.length];
  },
};
const nanAt = [0, 1];
const points = [];
for (let y = 0; y < image.height; ++y) for (let x = 0; x < image.width; ++x) points.push([x, y]);
const finitePoints = points.filter((p) => String(p) !== String(nanAt));

function expected(view, exposure = 0) {
  return finitePoints.map(([x, y]) => image.channels.map((c) => throughCube(image.value(c, x, y) * 2 ** exposure, curves[view])));
}

// The canvas shows what expected gives, within one level, once the cube has come.
async function showsView(page, view, exposure = 0) {
  const want = expected(view, exposure);
  let bad = [];
  await eventually(`the ${view} view painted`, async () => {
    bad = mismatches(finitePoints, await canvasColours(page, finitePoints), want, 1);
    return bad.length === 0;
  }).catch((err) => {
    throw new Error(`${err.message}\n${bad.slice(0, 6).join("\n")}`);
  });
}

async function choose(page, display, view) {
  await page.getByTestId("transfer").selectOption("view");
  await page.getByTestId("colour-view").selectOption(JSON.stringify([display, view]));
}

describe("the OpenColorIO config's displays and views", () => {
  let folder;
  let server;
  let browser;
  let page;
  let shown;

  before(async () => {
    folder = await mkdtemp(path.join(os.tmpdir(), "wzdisplay-colour-"));
    const configPath = path.join(folder, "config.ocio");
    await writeFile(configPath, config);
    server = await DisplayServer.start({ extraArgs: ["--ocio", configPath] });
    shown = await sendImage(server, image);
    browser = await launchBrowser();
    page = await viewerPage(browser, server);
    await page.getByTestId("follow").uncheck();
    await page.locator(`[data-testid="catalogue-entry"][data-image-id="${shown.id}"]`).click();
    await waitDrawn(page, shown.id);
  });

  after(async () => {
    await closeAll(browser, server);
    if (folder) await rm(folder, { recursive: true, force: true });
  });

  test("the choice lists every display's views, the config's default first chosen", async () => {
    await page.waitForFunction(() => !document.querySelector('#transfer option[value="view"]').hidden);
    const options = await page.getByTestId("colour-view").locator("option").allTextContents();
    assert.deepEqual(options, ["Projector / Gamma 2.2", "sRGB / Standard", "sRGB / Raw"]);
    assert.equal(await page.getByTestId("colour-view").inputValue(), JSON.stringify(["Projector", "Gamma 2.2"]));
  });

  test("the sRGB view paints its curve through the cube; the raw view and the exposure change it", async () => {
    await choose(page, "sRGB", "Standard");
    await showsView(page, "Standard");
    // NaN keeps its colour of its own.
    const [nan] = await canvasColours(page, [nanAt]);
    assert.deepEqual(nan, [255, 0, 255]);

    await page.getByTestId("colour-view").selectOption(JSON.stringify(["sRGB", "Raw"]));
    await showsView(page, "Raw");
    // 23/128 in red at (3, 0): the curve lifts it well above its raw level.
    assert.ok(throughCube(23 / 128, curves.Standard) - throughCube(23 / 128, curves.Raw) > 50);

    await page.getByTestId("exposure").fill("1");
    await showsView(page, "Raw", 1);
    await page.getByTestId("exposure").fill("0");
    await showsView(page, "Raw");
  });

  test("the URL keeps the display and view, and a page opened at it shows them", async () => {
    await choose(page, "sRGB", "Raw");
    await page.getByTestId("exposure").fill("-1");
    // The URL follows the view a while after it changes: waited for until it has both.
    const hash = await eventually("the URL to name the view and the exposure", async () => {
      const h = new URLSearchParams((await page.evaluate(() => location.hash)).slice(1));
      return h.get("colourView") === "Raw" && h.get("exposure") === "-1" ? "#" + h.toString() : null;
    });
    const params = new URLSearchParams(hash.slice(1));
    assert.equal(params.get("transfer"), "view");
    assert.equal(params.get("colourDisplay"), "sRGB");

    const again = await viewerPage(browser, server, { path: "/" + hash });
    try {
      await waitDrawn(again, shown.id);
      await showsView(again, "Raw", -1);
      assert.equal(await again.getByTestId("colour-view").inputValue(), JSON.stringify(["sRGB", "Raw"]));
      assert.equal(await again.getByTestId("transfer").inputValue(), "view");
    } finally {
      await again.close();
    }
  });
});
