// The viewer page itself in headless Chromium against a live wzdisplay: the pixel the
// inspector names is the pixel drawn under the cursor, keys keep working after a field,
// bad display values are refused, the side panels fold away, the help lists every key,
// and a view lives in the page's URL.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";

import { DisplayServer, chromiumArgs, decodePng, eventually, findChromium, render, sendImage } from "./harness.mjs";

// A hang fails the suite with a message instead of running into ctest's limit.
const suite = { timeout: 170000 };

// Screenshots are compared byte for byte with what the page drew.
const launchArgs = [...chromiumArgs, "--force-color-profile=srgb"];

async function frame(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
}

async function waitDrawn(page, id) {
  await frame(page); // what was just asked for is drawn on the next frame
  await page.waitForFunction((id) => {
    const c = document.querySelector('[data-testid="canvas"]');
    return c.dataset.imageId === String(id) && Number(c.dataset.frames) > 0 && c.dataset.pending === "0";
  }, id);
}

async function canvasView(page) {
  await frame(page);
  return page.getByTestId("canvas").evaluate((c) => ({
    imageId: c.dataset.imageId,
    scale: Number(c.dataset.scale),
    ox: Number(c.dataset.originX),
    oy: Number(c.dataset.originY),
    level: Number(c.dataset.level),
    layer: c.dataset.layer,
    mode: c.dataset.mode,
    width: c.width,
    height: c.height,
  }));
}

// ---------------------------------------------------------------------------
// An image whose values are their own coordinates: R = x, G = y, and a layer "code"
// that shows them on screen through a linear transfer with an exposure of 1/255, so
// that a displayed byte is the value: code.R = x mod 256, code.G = y mod 256, code.B the
// 256-blocks (x / 256 + 16 · (y / 256)). A pixel of level L is the mean of a 2^L block,
// which never crosses a multiple of 256, so the block it stands for still reads back.

const coords = { name: "coords", width: 1200, height: 800 };
coords.channels = ["R", "G", "B", "code.R", "code.G", "code.B"];
coords.value = (c, x, y) =>
  ({
    R: x,
    G: y,
    B: 0,
    "code.R": x % 256,
    "code.G": y % 256,
    "code.B": Math.floor(x / 256) + 16 * Math.floor(y / 256),
  })[c];

// The level-L block of image pixels a displayed colour of the "code" layer shows.
function decodeBlock([r, g, b], level) {
  const per = 256 / 2 ** level;
  return { x: Math.floor(r / 2 ** level) + per * (b % 16), y: Math.floor(g / 2 ** level) + per * Math.floor(b / 16) };
}

describe("the pixel inspector names the pixel drawn under the cursor", suite, () => {
  let server;
  let browser;
  let image;

  before(async () => {
    server = await DisplayServer.start();
    await sendImage(server, coords);
    image = await server.settledImage(coords.name);
    browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: launchArgs });
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
  });

  // Window sizes with toolbars of fractional height (one line and wrapped), at device
  // pixel ratios 1, 2 and 1.5.
  const windows = [
    { width: 1600, height: 900, dpr: 1 },
    { width: 1280, height: 800, dpr: 2 },
    { width: 1000, height: 700, dpr: 1.5 },
    { width: 853, height: 611, dpr: 1 },
  ];
  // From 1:1: zoomed in by √2 and 2, out by √2 (level 0, minified) and 2 (level 1); and fit.
  const zooms = [
    { name: "1:1", keys: ["0"] },
    { name: "x1.41", keys: ["0", "+"] },
    { name: "x2", keys: ["0", "+", "+"] },
    { name: "x0.71", keys: ["0", "-"] },
    { name: "x0.5", keys: ["0", "-", "-"] },
    { name: "fit", keys: ["f"] },
  ];

  for (const win of windows) {
    test(`${win.width}x${win.height} at device pixel ratio ${win.dpr}`, async (t) => {
      const context = await browser.newContext({
        viewport: { width: win.width, height: win.height },
        deviceScaleFactor: win.dpr,
      });
      const page = await context.newPage();
      page.setDefaultTimeout(20000);
      page.on("pageerror", (err) => console.error("page error:", err.message));
      await page.goto(server.url("/"));
      await waitDrawn(page, image.id);
      await page.getByTestId("layer-select").selectOption("code");
      await page.getByTestId("transfer").selectOption("gamma");
      await page.getByTestId("gamma").fill("1");
      await page.getByTestId("exposure").fill(String(-Math.log2(255)));
      const toolbar = await page.locator("#toolbar").boundingBox();

      for (const zoom of zooms) {
        await t.test(zoom.name, async () => {
          await page.focus("#stage");
          for (const key of zoom.keys) await page.keyboard.press(key);
          await waitDrawn(page, image.id);
          const v = await canvasView(page);
          const box = await page.getByTestId("canvas").boundingBox();
          const shot = decodePng(await page.screenshot({ animations: "disabled", caret: "hide" }));
          assert.equal(shot.width, Math.round(win.width * win.dpr));

          const seen = [];
          const bad = [];
          let wrong = 0;
          // Whole CSS pixels over the part of the canvas the image is drawn in, in steps of
          // no whole number of pixels so that they fall at every phase of a pixel.
          const x0 = Math.max(box.x, box.x + v.ox / win.dpr);
          const x1 = Math.min(box.x + box.width, box.x + (v.ox + image.width * v.scale) / win.dpr);
          const y0 = Math.max(box.y, box.y + v.oy / win.dpr);
          const y1 = Math.min(box.y + box.height, box.y + (v.oy + image.height * v.scale) / win.dpr);
          for (let py = y0 + 2; py < y1 - 2; py += (y1 - y0) / 7.37) {
            for (let px = x0 + 2; px < x1 - 2; px += (x1 - x0) / 9.53) {
              const X = Math.round(px);
              const Y = Math.round(py);
              // Three device pixels from the image's edges, where the frame line is.
              const dx = X * win.dpr - box.x * win.dpr - v.ox;
              const dy = Y * win.dpr - box.y * win.dpr - v.oy;
              const margin = 3;
              if (dx < margin || dy < margin) continue;
              if (dx > image.width * v.scale - margin || dy > image.height * v.scale - margin) continue;
              const device = { x: Math.floor(X * win.dpr), y: Math.floor(Y * win.dpr) };
              await page.mouse.move(X, Y);
              await frame(page);
              const ix = Number(await page.getByTestId("inspector-x").textContent());
              const iy = Number(await page.getByTestId("inspector-y").textContent());
              // The pixel under the cursor is the device pixel whose area holds the point.
              const drawn = shot.rgb(device.x, device.y);
              const block = decodeBlock(drawn, v.level);
              const inspected = { x: Math.floor(ix / 2 ** v.level), y: Math.floor(iy / 2 ** v.level) };
              seen.push(`${ix},${iy}`);
              const before = bad.length;
              if (inspected.x !== block.x || inspected.y !== block.y) {
                bad.push(`mouse ${X},${Y}: inspector ${ix},${iy}, drawn ${JSON.stringify(block)} (rgb ${drawn})`);
              }
              // The page's own sample of the pixel it names is what is on screen.
              const sample = await page.evaluate(([x, y]) => window.wzdisplayViewer.sample(x, y), [ix, iy]);
              if (!sample || sample.display.some((b, k) => b !== drawn[k])) {
                bad.push(`mouse ${X},${Y}: sample of ${ix},${iy} ${sample && sample.display}, on screen ${drawn}`);
              }
              if (bad.length > before) ++wrong;
            }
          }
          assert.ok(seen.length >= 20, `only ${seen.length} points over the image`);
          assert.deepEqual(bad.slice(0, 10), [], `${wrong} of ${seen.length} points disagree (toolbar ${toolbar.height} px)`);
        });
      }
      await context.close();
    });
  }
});
