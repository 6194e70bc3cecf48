// The live viewer against wzdisplay fed by wzrender, in headless Chromium: how soon
// pixels show, how much the page is sent, and what it holds. Run by hand
// (bench/viewer/viewer-latency.sh); prints one line a figure and a JSON summary.
// With WZ_LINK=MBIT:DELAY_MS the page reaches the server through a relay that shapes the
// link (shaped-relay.mjs), and only the 4K runs are made: the live render (how long after
// its end the page's picture is final, at 9 × 9 samples a pixel for a render of a few
// seconds) and the finished image opened at fit.
//
// Times of arrival come from the server: every tile frame carries when the oldest
// change it brings was stored; the page stamps when it drew the tile, on the server's
// clock (found from the fastest of a few ws pings).
import { chromium } from "../../tests/browser/node_modules/playwright-core/index.mjs";

import net from "node:net";

import { DisplayServer, chromiumArgs, findChromium, imagePackets, render } from "../../tests/browser/harness.mjs";
import { startRelay, watchSendQueue } from "./shaped-relay.mjs";

const viewport = { width: 1600, height: 900 };
const eleven = ["RGBA RGBA", "diffuse RGB", "N VECTOR", "Z FLOAT"];
const twenty = [...eleven, "specular RGB", "albedo RGB", "P VECTOR"];
const MB = 1e6;

function percentile(values, p) {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function openPage(browser, server) {
  const page = await browser.newPage({ viewport, deviceScaleFactor: 1 });
  page.setDefaultTimeout(60000);
  page.on("pageerror", (err) => console.error("page error:", err.message));
  await server.open(page, "/");
  await page.locator('[data-testid="connection"][data-state="open"]').waitFor();
  // The image shown comes first; the clock pings that go out meanwhile may wait behind its
  // tiles, so one more is let through once it is all here.
  const shown = await page.evaluate(() => document.querySelector('[data-testid="canvas"]').dataset.imageId);
  if (shown) await waitComplete(page, Number(shown));
  await page.waitForTimeout(2100);
  return { page };
}

async function waitComplete(page, id) {
  await page.waitForFunction((id) => {
    const c = document.querySelector('[data-testid="canvas"]');
    return c.dataset.imageId === String(id) && Number(c.dataset.frames) > 0 && c.dataset.pending === "0";
  }, id);
}

// What the page's WebSocket received, counted by the page: listening to the frames
// through the browser's debugging protocol would copy each one out and slow it down.
function receivedBytes(page) {
  return page.evaluate(() => window.wzdisplayViewer.stats.bytes);
}

async function heapMB(page) {
  const cdp = await page.context().newCDPSession(page);
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  await cdp.detach();
  return usedSize / MB;
}

// A noisy beauty (RGBA, a smooth ramp with ±25 % of grain a sample, alpha 1) whose tiles
// compress little, sent over tev's protocol in 64 × 64 buckets spread over `seconds` as
// a render would: made before, so that only the sending is timed. Resolves when all went.
function noisyRender(server, { name, width, height, seconds }) {
  let seed = 12345; // the same grain every run
  const grain = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648 - 0.5;
  };
  const packets = imagePackets({
    name,
    width,
    height,
    channels: ["R", "G", "B", "A"],
    value: (c, x, y) => (c === "A" ? 1 : (0.1 + (0.7 * (x + y)) / (width + height)) * (1 + 0.5 * grain())),
  });
  return () =>
    new Promise((resolve, reject) => {
      const socket = net.connect(server.port, "127.0.0.1");
      socket.once("error", reject);
      socket.once("close", resolve);
      socket.on("connect", () => {
        const started = performance.now();
        let sent = 0;
        const tick = () => {
          const elapsed = (performance.now() - started) / (seconds * 1000);
          const due = Math.min(packets.length, Math.ceil(elapsed * packets.length) + 1);
          while (sent < due) socket.write(packets[sent++]);
          if (sent < packets.length) setTimeout(tick, 10);
          else socket.end();
        };
        tick();
      });
    });
}

// A render into the server while the page (following new images) is open: the first
// pixel after the first bucket, and every tile's delay from its oldest bucket. `source`,
// if given, sends the image instead of wzrender.
async function liveRender(browser, server, name, resolution, outputs, extraArgs = [], source = null) {
  const { page } = await openPage(browser, server);
  await page.evaluate(() => {
    window.wzdisplayViewer.stats.latencies.length = 0;
    window.wzdisplayViewer.stats.arrivals.length = 0;
    window.wzdisplayViewer.stats.log.length = 0;
  });
  const bytesBefore = await receivedBytes(page);
  const started = Date.now();
  if (source) await source();
  else await render(server, { name, resolution, outputs, extraArgs });
  const ended = Date.now();
  const renderSeconds = (ended - started) / 1000;
  const image = await server.settledImage(name);
  await waitComplete(page, image.id);
  // From the render's end to the page's view complete, as the bench sees it (through the
  // image's settling, several round trips of the API).
  const settledAfterEndMs = Date.now() - ended;
  await page.waitForTimeout(300);
  const result = await page.evaluate((id) => {
    const s = window.wzdisplayViewer.stats;
    const first = s.firstPresented.get(id);
    return {
      first,
      firstPixelAt: s.firstPixelAt.get(id),
      firstBucketAt: s.firstBucketAt.get(id),
      latencies: [...s.latencies],
      arrivals: [...s.arrivals],
      log: s.log.filter((entry) => entry[7] > 0),
      // When the last tile came (server clock, ms since the epoch), of the first 1000.
      lastArrived: Math.max(...s.log.map((entry) => entry[1])),
      logged: s.log.length,
      level: document.querySelector("canvas").dataset.level,
    };
  }, image.id);
  // Every tile's arrival: the earliest change stamp of the image's first tile is the
  // first bucket's, as the page asked for the view before the bucket came.
  const out = {
    name,
    resolution,
    channels: image.channels.length,
    renderSeconds,
    // From the render's end (the renderer gone, its last bucket sent) to the last tile's
    // arrival: how far behind the page was at the end. Of the first 1000 tiles only.
    finalAfterEndMs: result.lastArrived - ended,
    tilesLogged: result.logged,
    settledAfterEndMs,
    level: Number(result.level),
    // From the first bucket's storing (its progress) to the first tile with pixels drawn,
    // whether the view was asked for before that bucket or after.
    firstPixelMs:
      result.firstPixelAt !== undefined && result.firstBucketAt !== undefined
        ? result.firstPixelAt - result.firstBucketAt
        : NaN,
    // From the change stamp of the first stamped tile drawn: the figure of earlier runs,
    // which misses a first bucket stored before the page asked for the view.
    firstStampedMs: result.first && result.first.changedAt ? result.first.at - result.first.changedAt : NaN,
    arrivalP50Ms: percentile(result.arrivals, 50),
    arrivalMaxMs: Math.max(...result.arrivals),
    tileDelayP50Ms: percentile(result.latencies, 50),
    tileDelayP99Ms: percentile(result.latencies, 99),
    tileDelayMaxMs: Math.max(...result.latencies),
    tilesDrawn: result.latencies.length,
    // Where a tile's delay goes (of the first 1000 frames): from its oldest change to its
    // frame being made on the server, from then to the page's taking it in, from then to
    // its drawing.
    // The first tile with pixels: its own stages, as the first pixel is most of all a
    // new image's cost.
    firstTileStages: result.log.length
      ? { serverMs: result.log[0][0] - result.log[0][7], toPageMs: result.log[0][1] - result.log[0][0] }
      : null,
    stages: {
      serverP50Ms: percentile(result.log.map(([made, , , , , , , changedAt]) => made - changedAt), 50),
      serverP99Ms: percentile(result.log.map(([made, , , , , , , changedAt]) => made - changedAt), 99),
      toPageP50Ms: percentile(result.log.map(([made, arrived]) => arrived - made), 50),
      toPageP99Ms: percentile(result.log.map(([made, arrived]) => arrived - made), 99),
      drawP50Ms: percentile(result.latencies.map((l, i) => l - result.arrivals[i]), 50),
      drawP99Ms: percentile(result.latencies.map((l, i) => l - result.arrivals[i]), 99),
    },
    bytesMB: ((await receivedBytes(page)) - bytesBefore) / MB,
  };
  await page.close();
  return out;
}

// A page opened on a finished image: the first complete picture (a coarse level at
// first), the picture complete at the level the zoom asks for, and the heap.
async function openFinished(browser, server, name, { switchLayer = false } = {}) {
  const image = await server.settledImage(name);
  const page = await browser.newPage({ viewport, deviceScaleFactor: 1 });
  page.setDefaultTimeout(60000);
  await server.open(page, "/");
  await waitComplete(page, image.id);
  const { firstCompleteMs, completeMs, level } = await page.evaluate(() => ({
    firstCompleteMs: window.wzdisplayViewer.stats.firstCompleteAt,
    completeMs: window.wzdisplayViewer.stats.completeAt,
    level: Number(document.querySelector('[data-testid="canvas"]').dataset.level),
  }));
  const timing = await page.evaluate(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    const script = performance.getEntriesByType("resource").find((r) => r.name.includes("viewer.js"));
    const log = window.wzdisplayViewer.stats.log;
    const t0 = log.length ? log[0][0] : 0;
    const tiles = log.slice(0, 60).map(([made, arrived, , level]) => `${level}:${Math.round(made - t0)}/${Math.round(arrived - t0)}`);
    return { tiles: tiles.join(" "), domContentLoaded: nav.domContentLoadedEventEnd, scriptLoaded: script ? script.responseEnd : null, wsOpen: window.wzdisplayViewer.stats.openAt, firstTile: window.wzdisplayViewer.stats.firstTileAt };
  });
  const out = {
    name,
    channels: image.channels.length,
    resolution: `${image.width}x${image.height}`,
    firstCompleteMs,
    completeMs,
    level,
    timing,
    heapMB: await heapMB(page),
    tileBuffersMB: (await page.evaluate(() => window.wzdisplayViewer.heldBytes())) / MB,
    bytesMB: (await receivedBytes(page)) / MB,
    wholeImageMB: (image.width * image.height * image.channels.length * 4) / MB,
  };
  if (switchLayer) {
    // From choosing the diffuse layer to its view complete, and the bytes it took.
    const before = await page.evaluate(() => ({
      at: performance.now(),
      logged: window.wzdisplayViewer.stats.log.length,
      bytes: window.wzdisplayViewer.stats.bytes,
    }));
    await page.getByTestId("layer-select").selectOption("diffuse");
    await page.waitForFunction((logged) => {
      const c = document.querySelector('[data-testid="canvas"]');
      return window.wzdisplayViewer.stats.log.length > logged && c.dataset.pending === "0";
    }, before.logged);
    const after = await page.evaluate(() => ({ at: performance.now(), bytes: window.wzdisplayViewer.stats.bytes }));
    out.layerSwitchMs = after.at - before.at;
    out.layerSwitchMB = (after.bytes - before.bytes) / MB;
  }
  await page.close();
  return out;
}

const server = await DisplayServer.start({ extraArgs: ["--max-catalogue-bytes", String(4 * 2 ** 30)] });
const browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: chromiumArgs });
const shaped = /^([\d.]+):([\d.]+)$/.exec(process.env.WZ_LINK || "");
const relay = shaped ? await startRelay({ port: server.httpPort, mbit: Number(shaped[1]), delayMs: Number(shaped[2]) }) : null;
try {
  if (relay) {
    server.httpHost = relay.host;
    // More samples a pixel: a render of a few seconds, whose buckets outrun the link.
    const sendQueue = watchSendQueue(server.httpPort);
    const uhd = await liveRender(browser, server, "live-4k", "3840x2160", eleven, ["--samples", "9"]);
    const serverQueued = sendQueue.stop();
    const queuedLive = relay.figures.toPage.maxQueued;
    const finished11 = await openFinished(browser, server, "live-4k", { switchLayer: true });
    // The same through tiles that compress little: a noisy 4K beauty sent in buckets.
    const noisySendQueue = watchSendQueue(server.httpPort);
    const relayBytesBefore = relay.figures.toPage.bytes;
    const sendNoisy = noisyRender(server, { name: "noisy-4k", width: 3840, height: 2160, seconds: 4 });
    const noisy = await liveRender(browser, server, "noisy-4k", "3840x2160", [], [], sendNoisy);
    const noisyQueued = noisySendQueue.stop();
    const f = (v) => (Number.isFinite(v) ? v.toFixed(1) : String(v));
    console.log(
      `link ${shaped[1]} Mbit/s, ${shaped[2]} ms each way: 4K 11 ch live render of ${uhd.renderSeconds.toFixed(2)} s, last tile ${f(uhd.finalAfterEndMs)} ms after its end (of ${uhd.tilesLogged} tiles; view complete to the bench ${f(uhd.settledAfterEndMs)} ms), tile delay p50 ${f(uhd.tileDelayP50Ms)} / max ${f(uhd.tileDelayMaxMs)} ms, ${f(uhd.bytesMB)} MB carried; the server's send queue at most ${f(serverQueued / MB)} MB, the relay's ${f(queuedLive / MB)} MB`,
    );
    console.log(
      `link ${shaped[1]} Mbit/s, ${shaped[2]} ms each way: 4K noisy RGBA sent in ${noisy.renderSeconds.toFixed(2)} s, last tile ${f(noisy.finalAfterEndMs)} ms after its end (of ${noisy.tilesLogged} tiles; view complete to the bench ${f(noisy.settledAfterEndMs)} ms), tile delay p50 ${f(noisy.tileDelayP50Ms)} / max ${f(noisy.tileDelayMaxMs)} ms, ${f(noisy.bytesMB)} MB carried (${f((relay.figures.toPage.bytes - relayBytesBefore) / MB)} MB through the relay); the server's send queue at most ${f(noisyQueued / MB)} MB`,
    );
    console.log(
      `link ${shaped[1]} Mbit/s, ${shaped[2]} ms each way: 4K 11 ch finished at fit: sharp picture at ${f(finished11.completeMs)} ms after navigation (first complete ${f(finished11.firstCompleteMs)} ms), ${f(finished11.bytesMB)} MB carried; the diffuse layer complete ${f(finished11.layerSwitchMs)} ms after it was chosen, ${f(finished11.layerSwitchMB)} MB carried`,
    );
    console.log(JSON.stringify({ link: process.env.WZ_LINK, uhd, finished11, noisy }));
  } else {
    const hd = await liveRender(browser, server, "live-1080p", "1920x1080", eleven);
    const uhd = await liveRender(browser, server, "live-4k", "3840x2160", eleven);
    const finished11 = await openFinished(browser, server, "live-4k");
    await render(server, { name: "finished-4k-20", resolution: "3840x2160", outputs: twenty });
    const finished20 = await openFinished(browser, server, "finished-4k-20");

    const f = (v) => (Number.isFinite(v) ? v.toFixed(1) : String(v));
    for (const [label, r] of [["1080p 11 ch live:", hd], ["4K 11 ch live:   ", uhd]]) {
      console.log(
        `${label} first pixel ${f(r.firstPixelMs)} ms after the first bucket was stored (the first stamped tile ${f(r.firstStampedMs)} ms after its stamp; render ${r.renderSeconds.toFixed(2)} s)`,
      );
    }
    console.log(
      `4K 11 ch live:    tile delay from its bucket p50 ${f(uhd.tileDelayP50Ms)} / p99 ${f(uhd.tileDelayP99Ms)} / max ${f(uhd.tileDelayMaxMs)} ms over ${uhd.tilesDrawn} tiles; ${f(uhd.bytesMB)} MB sent at level ${uhd.level}`,
    );
    const st = uhd.stages;
    const ft = (r) => {
      const t = r.firstTileStages;
      return t ? `server ${f(t.serverMs)}, to the page ${f(t.toPageMs)} ms` : "none";
    };
    console.log(`first tile with pixels, 1080p: ${ft(hd)}; 4K: ${ft(uhd)}`);
    console.log(
      `4K 11 ch live:    stages p50 / p99: server ${f(st.serverP50Ms)} / ${f(st.serverP99Ms)}, to the page ${f(st.toPageP50Ms)} / ${f(st.toPageP99Ms)}, drawn ${f(st.drawP50Ms)} / ${f(st.drawP99Ms)} ms`,
    );
    console.log(
      `1080p 11 ch live: tile delay from its bucket p50 ${f(hd.tileDelayP50Ms)} / p99 ${f(hd.tileDelayP99Ms)} / max ${f(hd.tileDelayMaxMs)} ms over ${hd.tilesDrawn} tiles`,
    );
    console.log(
      `4K 11 ch finished, page opened at fit: ${f(finished11.bytesMB)} MB sent (whole image ${f(finished11.wholeImageMB)} MB), first complete picture at ${f(finished11.firstCompleteMs)} ms, complete at level ${finished11.level} at ${f(finished11.completeMs)} ms`,
    );
    console.log(
      `4K 20 ch finished, page opened: first complete picture ${f(finished20.firstCompleteMs)} ms after navigation, complete at level ${finished20.level} at ${f(finished20.completeMs)} ms, JS heap ${f(finished20.heapMB)} MB (+ ${f(finished20.tileBuffersMB)} MB of tile buffers), ${f(finished20.bytesMB)} MB sent`,
    );
    console.log(JSON.stringify({ hd, uhd, finished11, finished20 }));
  }
} finally {
  await browser.close();
  if (relay) await relay.close();
  await server.stop();
}
