// A page opening on a finished 4K image (11 channels), against each wzdisplay given, in
// turn, ROUNDS times (7 unless set), so that every build sees the same load: the medians
// of DOMContentLoaded, the feed's socket open, the first tile taken in, the first complete
// picture and the picture complete at the view's level (ms since navigation).
// LATENCY_MS, when set, delays each of the page's HTTP requests by that much (Chromium's own
// network emulation, so the page's files cost round trips as over a remote link; the
// socket is not delayed).
// Usage: WZRENDER=build/bin/wzrender WZPLUGIN=build/lib/wzDisplay.so [LATENCY_MS=100] \
//          node bench/viewer/page-opening.mjs BEFORE/bin/wzdisplay build/bin/wzdisplay
import { chromium } from "../../tests/browser/node_modules/playwright-core/index.mjs";
import { DisplayServer, chromiumArgs, findChromium, render } from "../../tests/browser/harness.mjs";
const binaries = process.argv.slice(2);
const rounds = Number(process.env.ROUNDS || 7);
const latency = Number(process.env.LATENCY_MS || 0);
if (!binaries.length) throw new Error("give the wzdisplay programs to compare");
const servers = [];
let browser = null;
try {
  for (const b of binaries) {
    process.env.WZDISPLAY = b;
    const s = await DisplayServer.start({ extraArgs: ["--max-catalogue-bytes", String(4 * 2 ** 30)] });
    const outputs = ["RGBA RGBA", "diffuse RGB", "N VECTOR", "Z FLOAT"];
    await render(s, { name: "finished", resolution: "3840x2160", outputs });
    s.image = await s.settledImage("finished");
    servers.push(s);
  }
  browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: chromiumArgs });
  const results = binaries.map(() => []);
  for (let r = 0; r < rounds; ++r) {
    for (let k = 0; k < servers.length; ++k) {
      const page = await browser.newPage({ viewport: { width: 1600, height: 900 }, deviceScaleFactor: 1 });
      if (latency > 0) {
        const cdp = await page.context().newCDPSession(page);
        await cdp.send("Network.enable");
        await cdp.send("Network.emulateNetworkConditions", {
          offline: false,
          latency,
          downloadThroughput: -1,
          uploadThroughput: -1,
        });
      }
      await servers[k].open(page, "/");
      await page.waitForFunction(
        (id) => {
          const c = document.querySelector("canvas");
          return c.dataset.imageId === String(id) && c.dataset.pending === "0";
        },
        servers[k].image.id,
        { timeout: 60000 },
      );
      results[k].push(
        await page.evaluate(() => {
          const s = window.wzdisplayViewer.stats;
          const nav = performance.getEntriesByType("navigation")[0];
          return {
            domContentLoaded: nav.domContentLoadedEventEnd,
            socketOpen: s.openAt,
            firstTile: s.firstTileAt,
            firstComplete: s.firstCompleteAt,
            complete: s.completeAt,
          };
        }),
      );
      await page.close();
    }
  }
  const median = (a) => {
    const sorted = [...a].sort((x, y) => x - y);
    return sorted[Math.floor(sorted.length / 2)];
  };
  binaries.forEach((b, k) => {
    const keys = Object.keys(results[k][0]);
    const figures = keys.map((key) => key + " " + median(results[k].map((x) => x[key])).toFixed(0));
    console.log(b + ": " + figures.join(", "));
  });
} finally {
  if (browser) await browser.close();
  for (const s of servers) await s.stop();
}
