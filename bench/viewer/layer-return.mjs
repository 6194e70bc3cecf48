// What a page carries to show a finished 4K image (four outputs, 11 channels) at fit, then
// another layer, then the layer it left (from its tile cache), at device scale 1 and 2: the
// bytes the socket brought for each step and the ms until it was complete, medians of ROUNDS
// (5 unless set). At device scale 2 the fit is also given when its level of CSS pixels was
// whole (when the device pixels' level was asked for, once the link was idle).
// Usage: WZDISPLAY=build/bin/wzdisplay WZRENDER=build/bin/wzrender WZPLUGIN=build/lib/wzDisplay.so \
//          node bench/viewer/layer-return.mjs
import { chromium } from "../../tests/browser/node_modules/playwright-core/index.mjs";
import { DisplayServer, chromiumArgs, findChromium, render } from "../../tests/browser/harness.mjs";

const rounds = Number(process.env.ROUNDS || 5);
const server = await DisplayServer.start({ extraArgs: ["--max-catalogue-bytes", String(4 * 2 ** 30)] });
let browser = null;
try {
  await render(server, { name: "finished", resolution: "3840x2160", outputs: ["RGBA RGBA", "diffuse RGB", "N VECTOR", "Z FLOAT"] });
  const image = await server.settledImage("finished");
  browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: chromiumArgs });

  // The bytes received and the ms taken until the canvas shows the layer complete; opening
  // the page, since its navigation.
  async function step(page, act, layer, opening = false) {
    const before = opening
      ? { bytes: 0, at: 0 }
      : await page.evaluate(() => ({ bytes: window.wzdisplayViewer.stats.bytes, at: performance.now() }));
    await act();
    const at = await page.waitForFunction(
      (layer) => {
        const c = document.querySelector("canvas");
        return c.dataset.layer === layer && c.dataset.pending === "0" ? performance.now() : null;
      },
      layer,
      { timeout: 60000, polling: "raf" },
    );
    const bytes = await page.evaluate(() => window.wzdisplayViewer.stats.bytes);
    return { kB: (bytes - before.bytes) / 1000, ms: (await at.jsonValue()) - before.at };
  }

  for (const scale of [1, 2]) {
    const results = [];
    for (let r = 0; r < rounds; ++r) {
      const page = await browser.newPage({ viewport: { width: 1600, height: 900 }, deviceScaleFactor: scale });
      // Bytes until the first whole picture at the level of CSS pixels (device scale 2).
      await page.addInitScript(() => {
        document.addEventListener("DOMContentLoaded", () => {
          const canvas = document.querySelector("canvas");
          new MutationObserver(() => {
            const s = window.wzdisplayViewer && window.wzdisplayViewer.stats;
            // The device pixels' level is asked for once the CSS pixels' is whole.
            const drawn = Number(canvas.dataset.frames) > 0 && s && s.firstCompleteAt !== undefined;
            if (drawn && window.__cssWhole === undefined && canvas.dataset.level === "0")
              window.__cssWhole = { kB: s.bytes / 1000, ms: performance.now() };
          }).observe(canvas, { attributes: true });
        });
      });
      const fit = await step(page, () => server.open(page, `/#image=finished&id=${image.id}&view=fit`), "", true);
      const fitLevel = await page.evaluate(() => Number(document.querySelector("canvas").dataset.level));
      const cssWhole = await page.evaluate(() => window.__cssWhole);
      const diffuse = await step(page, () => page.getByTestId("layer-select").selectOption("diffuse"), "diffuse");
      const back = await step(page, () => page.getByTestId("layer-select").selectOption(""), "");
      results.push({ fit, fitLevel, cssWhole, diffuse, back });
      await page.close();
    }
    const median = (values) => [...values].sort((x, y) => x - y)[Math.floor(values.length / 2)];
    const figure = (key) => `${median(results.map((r) => r[key].kB)).toFixed(0)} kB in ${median(results.map((r) => r[key].ms)).toFixed(0)} ms`;
    const css =
      scale === 1
        ? ""
        : `, its level 1 whole after ${median(results.map((r) => r.cssWhole.kB)).toFixed(0)} kB in ` +
          `${median(results.map((r) => r.cssWhole.ms)).toFixed(0)} ms`;
    console.log(
      `device scale ${scale}: fit (level ${results[0].fitLevel}) ${figure("fit")}${css}; ` +
        `layer diffuse ${figure("diffuse")}; back to the main layer ${figure("back")}`,
    );
  }
} finally {
  if (browser) await browser.close();
  await server.stop();
}
