// A page opening on a large image: a coarse complete picture first, replaced by the
// view's own level, and only the tiles of the view, from the server's floats.
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, test } from "node:test";

import {
  DisplayServer,
  boxFiltered,
  canvasColours,
  closeAll,
  closeToHalf,
  displayByte,
  eventually,
  imagePackets,
  launchBrowser,
  mismatches,
  sendImage,
  viewerPage,
  waitDrawn,
} from "./harness.mjs";

const suite = { timeout: 180000 };
const tileSize = 256;

// Red is a checkerboard of 2 × 2 blocks, so that a pixel of level 1 is 0 or 1 and one of
// a coarser level is 0.5: a coarse tile left on screen shows as the wrong colour. Green
// and blue ramp, so that every tile differs from its neighbours.
const big = { name: "big", width: 3072, height: 1536, channels: ["R", "G", "B"] };
big.value = (c, x, y) =>
  ({ R: ((x >> 1) + (y >> 1)) & 1, G: x / big.width, B: y / big.height })[c];
const frame = { width: big.width, height: big.height, at: (c, x, y) => big.value(big.channels[c], x, y) };

// The levels the canvas published while the page opened, in order, with whether the view
// was complete then and when the first complete picture showed.
function recordLevels() {
  window.__levels = [];
  document.addEventListener("DOMContentLoaded", () => {
    const canvas = document.querySelector('[data-testid="canvas"]');
    new MutationObserver(() => {
      const stats = window.wzdisplayViewer && window.wzdisplayViewer.stats;
      window.__levels.push({
        level: Number(canvas.dataset.level),
        frames: Number(canvas.dataset.frames),
        pending: canvas.dataset.pending,
        firstComplete: stats ? stats.firstCompleteAt !== undefined : false,
      });
    }).observe(canvas, { attributes: true, attributeFilter: ["data-level", "data-pending", "data-frames"] });
  });
}

// The tiles of a level that the canvas's view of the image touches, as "tx/ty".
function tilesInView(v, level) {
  const x0 = Math.max(0, Math.floor(-v.ox / v.scale));
  const y0 = Math.max(0, Math.floor(-v.oy / v.scale));
  const x1 = Math.min(big.width, Math.ceil((v.width - v.ox) / v.scale));
  const y1 = Math.min(big.height, Math.ceil((v.height - v.oy) / v.scale));
  const span = tileSize * 2 ** level;
  const tiles = [];
  for (let ty = Math.floor(y0 / span); ty < Math.ceil(y1 / span); ++ty)
    for (let tx = Math.floor(x0 / span); tx < Math.ceil(x1 / span); ++tx) tiles.push(`${tx}/${ty}`);
  return { tiles, rect: [x0, y0, x1, y1] };
}

async function canvasView(page) {
  return page.getByTestId("canvas").evaluate((c) => ({
    level: Number(c.dataset.level),
    scale: Number(c.dataset.scale),
    ox: Number(c.dataset.originX),
    oy: Number(c.dataset.originY),
    width: c.width,
    height: c.height,
  }));
}

describe("a page opening on a large image: a coarse picture first, then the view's level", suite, () => {
  let server, browser, image;

  before(async () => {
    [server, browser] = await Promise.all([DisplayServer.start(), launchBrowser()]);
    image = await sendImage(server, big);
  });

  after(() => closeAll(browser, server));

  async function open(fragment, deviceScaleFactor = 1) {
    const page = await viewerPage(browser, server, {
      viewport: { width: 1600, height: 900 },
      deviceScaleFactor,
      timeout: 60000,
      path: null,
    });
    await page.addInitScript(recordLevels);
    await server.open(page, `/#image=${big.name}&id=${image.id}&${fragment}`);
    await waitDrawn(page, image.id);
    return page;
  }

  test("at fit the coarse picture is complete before it is refined, and the view's level replaces it", async () => {
    const page = await open("view=fit");
    const v = await canvasView(page);
    // A device pixel covers 2 to 4 image pixels: level 1, and level 3 first (a level pixel
    // at least 2 × 2 device pixels).
    assert.equal(v.level, 1, `scale ${v.scale}`);
    const seen = await page.evaluate(() => window.__levels);
    const drawnLevels = seen.filter((s) => s.frames > 0);
    const order = drawnLevels.map((s) => s.level).filter((l, i, a) => i === 0 || a[i - 1] !== l);
    assert.deepEqual(order, [3, 1]);
    // "Complete" means the view's own level: never while the coarse one showed.
    assert.ok(drawnLevels.filter((s) => s.level === 3).every((s) => s.pending === "1"));
    // The view's level was asked for once the coarse picture was whole.
    const firstSharp = drawnLevels.find((s) => s.level === 1);
    assert.ok(firstSharp.firstComplete, "the coarse picture was complete before the page went on");
    const { first, complete } = await page.evaluate(() => ({
      first: window.wzdisplayViewer.stats.firstCompleteAt,
      complete: window.wzdisplayViewer.stats.completeAt,
    }));
    assert.ok(first < complete, `first complete picture at ${first} ms, complete at ${complete} ms`);

    // The values and the colours on screen are level 1's, the coarse tiles gone.
    const points = [];
    for (let j = 0; j < 4; ++j) for (let i = 0; i < 6; ++i) points.push([Math.round((i * 1535) / 5), Math.round((j * 767) / 3)]);
    const samples = await page.evaluate((pts) => pts.map(([x, y]) => window.wzdisplayViewer.sample(2 * x, 2 * y)), points);
    samples.forEach((s, k) => {
      const [lx, ly] = points[k];
      assert.equal(s.level, 1);
      s.values.forEach((value, c) => {
        const want = boxFiltered(frame, c, 1, lx, ly);
        assert.ok(closeToHalf(value, want), `(${lx},${ly}) channel ${c}: ${value}, expected ${want}`);
      });
    });
    // On screen a device pixel shows one of the level pixels it covers: red is off or full
    // (the coarse picture's would be 0.5), green and blue those of the ramps there.
    const imagePoints = points.map(([x, y]) => [2 * x, 2 * y]);
    const shown = await canvasColours(page, imagePoints);
    const expected = points.map(([lx, ly]) => [0, 1, 2].map((c) => displayByte(boxFiltered(frame, c, 1, lx, ly))));
    const greenBlue = (colours) => colours.map(([, g, b]) => [g, b]);
    assert.deepEqual(mismatches(imagePoints, greenBlue(shown), greenBlue(expected), 2), []);
    const reds = shown.map(([r]) => r);
    assert.ok(reds.every((r) => r <= 1 || r >= 254), `reds on screen: ${reds}`);
    // Only level 1's tiles are held: halves of three channels and display bytes a pixel.
    const held = await page.evaluate(() => window.wzdisplayViewer.heldBytes());
    assert.equal(held, (big.width / 2) * (big.height / 2) * (3 * 2 + 4));
    await page.close();
  });

  test("at device scale 2 the level of a CSS pixel comes first, the device pixels' once the link is idle", async () => {
    const page = await open("view=fit", 2);
    const v = await canvasView(page);
    // A device pixel covers 1 to 2 image pixels at fit: level 0, and level 1 of CSS pixels first.
    assert.equal(v.level, 0, `scale ${v.scale}`);
    const seen = await page.evaluate(() => window.wzdisplayViewer.stats.log.map(([, , , level, tx, ty]) => ({ level, tx, ty })));
    const order = seen.map((t) => t.level).filter((l, i, a) => i === 0 || a[i - 1] !== l);
    // The coarse picture (as at device scale 1), level 1 whole, then level 0.
    assert.deepEqual(order, [3, 1, 0]);
    // Every tile of level 1 once, then level 0's: nothing of level 0 while level 1 was coming.
    assert.equal(seen.filter((t) => t.level === 1).length, tilesInView(v, 1).tiles.length);
    assert.deepEqual(
      seen.filter((t) => t.level === 0).map((t) => `${t.tx}/${t.ty}`).sort(),
      tilesInView(v, 0).tiles.sort(),
    );
    // What the page shows in the end is level 0's values.
    const s = await page.evaluate(() => window.wzdisplayViewer.sample(1001, 501));
    assert.equal(s.level, 0);
    s.values.forEach((value, c) => assert.ok(closeToHalf(value, big.value(big.channels[c], 1001, 501)), `channel ${c}: ${value}`));
    await page.close();
  });

  test("a page opened zoomed in on a part of the image is sent that part's tiles alone, from its middle", async () => {
    const page = await open(`view=1,${big.width / 2},${big.height / 2}`);
    const v = await canvasView(page);
    assert.equal(v.level, 0);
    const log = await page.evaluate(() => window.wzdisplayViewer.stats.log.map(([, , bytes, level, tx, ty]) => ({ bytes, level, tx, ty })));
    const sharp = tilesInView(v, 0);
    // Level 1 (a level pixel 2 × 2 device pixels) would be 12 tiles here: the coarse
    // picture is the first level of 4 tiles or fewer.
    const coarse = tilesInView(v, 3);
    assert.ok(coarse.tiles.length <= 4 && tilesInView(v, 2).tiles.length > 4);
    assert.ok(sharp.rect[2] - sharp.rect[0] < big.width, `the view ${sharp.rect} is a part of the image`);
    const got = (level) => log.filter((t) => t.level === level).map((t) => `${t.tx}/${t.ty}`);
    // Each tile of the view once, at each of the two levels, and nothing else.
    assert.deepEqual(got(0).sort(), [...sharp.tiles].sort());
    assert.deepEqual(got(3).sort(), [...coarse.tiles].sort());
    assert.equal(log.length, sharp.tiles.length + coarse.tiles.length);
    // The coarse tiles came first, and the view's own from its middle outwards.
    assert.ok(log.slice(0, coarse.tiles.length).every((t) => t.level === 3));
    const [x0, y0, x1, y1] = sharp.rect;
    const centre = [(x0 + x1) / 2 / tileSize, (y0 + y1) / 2 / tileSize];
    const distance = (t) => Math.hypot(t.tx + 0.5 - centre[0], t.ty + 0.5 - centre[1]);
    const sharpLog = log.filter((t) => t.level === 0);
    assert.ok(
      distance(sharpLog[0]) <= Math.min(...sharpLog.map(distance)) + 0.5,
      `the first tile ${sharpLog[0].tx}/${sharpLog[0].ty} is near the middle`,
    );
    assert.ok(distance(sharpLog[0]) < distance(sharpLog[sharpLog.length - 1]));
    await page.close();
  });

  test("a new render the page follows, nothing in it yet, is asked for at the view's level alone", async () => {
    const page = await viewerPage(browser, server, { viewport: { width: 1600, height: 900 }, timeout: 60000 });
    await waitDrawn(page, image.id);
    // Of the size of the big image, so that at fit a coarse step would be taken for it.
    const fresh = { ...big, name: "fresh", bucket: 512, value: (c) => ({ R: 0.25, G: 0.5, B: 0.75 })[c] };
    const [create, firstBucket] = imagePackets(fresh);
    const socket = net.connect(server.port, "127.0.0.1");
    try {
      await new Promise((resolve, reject) => socket.once("connect", resolve).once("error", reject));
      // From here on every tile is the new image's: the big one's view is complete.
      await page.evaluate(() => (window.wzdisplayViewer.stats.log.length = 0));
      socket.write(create);
      const entry = await eventually("the new image listed", async () =>
        (await server.catalogue()).find((i) => i.name === fresh.name),
      );
      await waitDrawn(page, entry.id); // every tile of zeros
      socket.write(firstBucket); // the top left 512 × 512
      const at = await page.waitForFunction(() => {
        const s = window.wzdisplayViewer.sample(100, 100);
        return s && s.values[0] > 0 ? s : null;
      });
      const sample = await at.jsonValue();
      assert.equal(sample.level, 1);
      assert.deepEqual(sample.values, [0.25, 0.5, 0.75]);
      const levels = await page.evaluate(() => window.wzdisplayViewer.stats.log.map(([, , , level]) => level));
      assert.ok(levels.length > 0);
      assert.deepEqual([...new Set(levels)], [1], "no tile of a coarser level first");
    } finally {
      socket.end();
      await page.close();
    }
  });
});
