// What a full-frame repaint costs the page at 1600 × 900 (three channels of halves) with
// each transfer: sRGB's table of bytes, gamma's, and a view of an OpenColorIO config (the
// shaper coordinate of every half, then the cube trilinear per pixel). "table" is building
// the setting's table (what an exposure change costs once), "paint" the pixels through
// it; medians of ROUNDS (15 unless set), in headless Chromium, through the page's own
// tone.js as the server serves it. The config is the tests' small one
// (tests/support/display/studio.ocio): its size does not matter to the page, whose cube is
// always 33³.
// Usage: WZDISPLAY=build/bin/wzdisplay node bench/viewer/colour-repaint.mjs
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { DisplayServer, launchBrowser, viewerPage } from "../../tests/browser/harness.mjs";

const rounds = Number(process.env.ROUNDS || 15);
const config = await readFile(new URL("../../tests/support/display/studio.ocio", import.meta.url), "utf8");

const folder = await mkdtemp(path.join(os.tmpdir(), "wzdisplay-colour-bench-"));
let server = null;
let browser = null;
try {
  const configPath = path.join(folder, "config.ocio");
  await writeFile(configPath, config);
  server = await DisplayServer.start({ extraArgs: ["--ocio", configPath] });
  browser = await launchBrowser();
  const page = await viewerPage(browser, server, { viewport: { width: 1600, height: 900 } });
  const figures = await page.evaluate(async (rounds) => {
    const { tone } = await import("/tone.js");
    const { halfToFloat } = await import("/frames.js");
    const { readCube } = await import("/colour-views.js");
    const response = await fetch("/api/colour/table?display=sRGB&view=Standard");
    const cube = readCube(await response.arrayBuffer());
    const width = 1600;
    const height = 900;
    const count = width * height;
    // Halves from 2^-14 to 2^8, different in each channel, no NaN or infinity.
    const halves = new Uint16Array(3 * count);
    let seed = 12345;
    for (let i = 0; i < halves.length; ++i) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      halves[i] = 0x0400 + (seed % (0x5c00 - 0x0400));
    }
    const out = new Uint8ClampedArray(4 * count);
    const rect = { x0: 0, y0: 0, x1: width, y1: height };
    const specials = { nan: true, inf: false };
    const median = (list) => list.slice().sort((a, b) => a - b)[list.length >> 1];
    const cases = {
      srgb: { transfer: "srgb" },
      gamma: { transfer: "gamma", gamma: 2.2 },
      view: { transfer: "view", cube },
    };
    const result = {};
    for (const [name, setting] of Object.entries(cases)) {
      const tableMs = [];
      const paintMs = [];
      for (let r = 0; r < rounds; ++r) {
        const t0 = performance.now();
        // A new exposure each round, as while the slider moves.
        const table = tone.buildTable({ exposure: r * 0.1, offset: 0, gamma: 2.2, clip: false, ...setting }, halfToFloat);
        const t1 = performance.now();
        tone.paint(out, halves, count, width, [0, 1, 2], table, rect, specials, halfToFloat);
        const t2 = performance.now();
        tableMs.push(t1 - t0);
        paintMs.push(t2 - t1);
      }
      result[name] = { table: median(tableMs), paint: median(paintMs) };
    }
    return result;
  }, rounds);
  console.log(`full-frame repaint at 1600 × 900, medians of ${rounds} (ms):`);
  console.log("| transfer | table | paint | table + paint |");
  console.log("|---|---|---|---|");
  for (const [name, f] of Object.entries(figures)) {
    console.log(`| ${name} | ${f.table.toFixed(1)} | ${f.paint.toFixed(1)} | ${(f.table + f.paint).toFixed(1)} |`);
  }
  const srgb = figures.srgb.table + figures.srgb.paint;
  const view = figures.view.table + figures.view.paint;
  console.log(`view ÷ sRGB, table + paint: ${(view / srgb).toFixed(2)}×`);
} finally {
  if (browser) await browser.close();
  if (server) await server.stop();
  await rm(folder, { recursive: true, force: true });
}
