// The page's cache of the tiles it has shown: going back to a layer just left is drawn
// from it with no tile sent, the same picture, until the image changes; then only what
// changed comes. And the cache on its own: bounded in bytes, the least recently kept
// let go first.
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, test } from "node:test";

import { createTileCache, tileBytes } from "../../display/viewer/tilecache.js";
import { DisplayServer, closeAll, eventually, imagePackets, launchBrowser, sendImage, viewerPage, waitDrawn } from "./harness.mjs";

const suite = { timeout: 120000 };

// Two layers of other values, each tile of them unlike its neighbours.
const image = {
  name: "layers",
  width: 1024,
  height: 512,
  channels: ["R", "G", "B", "other.R", "other.G", "other.B"],
};
image.value = (c, x, y) => {
  const k = image.channels.indexOf(c);
  return k < 3 ? ((x + 3 * y + 50 * k) % 97) / 97 : ((7 * x + y + 30 * k) % 53) / 53;
};

function tile(bytes) {
  return { halves: new Uint16Array(bytes / 2 / 3), imageData: { data: new Uint8Array(bytes / 3) } };
}

describe("the tile cache on its own", () => {
  test("keeps at most its bytes, lets the least recently kept go first, and gives a group back once", () => {
    const size = tileBytes(tile(600));
    assert.equal(size, 600);
    const cases = [
      { what: "under the limit all stay", limit: 1800, puts: ["a:1", "a:2", "b:1"], kept: ["a:1", "a:2", "b:1"] },
      { what: "over it the oldest goes", limit: 1200, puts: ["a:1", "a:2", "b:1"], kept: ["a:2", "b:1"] },
      { what: "kept again is the newest", limit: 1200, puts: ["a:1", "a:2", "a:1", "b:1"], kept: ["a:1", "b:1"] },
      { what: "a tile larger than the whole cache is not kept", limit: 500, puts: ["a:1"], kept: [] },
    ];
    for (const { what, limit, puts, kept } of cases) {
      const cache = createTileCache(limit);
      for (const name of puts) {
        const [group, key] = name.split(":");
        cache.put(group, key, tile(600));
      }
      const held = puts.filter((n, i) => puts.indexOf(n) === i).filter((n) => cache.has(...n.split(":")));
      assert.deepEqual(held.sort(), kept.slice().sort(), what);
      assert.equal(cache.bytes(), 600 * kept.length, what);
      const groupA = cache.take("a");
      assert.deepEqual(groupA.map((e) => e.key).sort(), kept.filter((n) => n.startsWith("a:")).map((n) => n.slice(2)).sort(), what);
      assert.equal(cache.take("a").length, 0, `${what}: taken once`);
      assert.equal(cache.bytes(), 600 * kept.filter((n) => !n.startsWith("a:")).length, what);
    }
  });
});

describe("going back to a layer just left", suite, () => {
  let server, browser, entry;

  before(async () => {
    [server, browser] = await Promise.all([DisplayServer.start(), launchBrowser()]);
    entry = await sendImage(server, image);
  });

  after(() => closeAll(browser, server));

  const attributes = (page) =>
    page.getByTestId("canvas").evaluate((c) => ({ layer: c.dataset.layer, pending: c.dataset.pending, views: Number(c.dataset.views) }));
  const tileLog = (page) => page.evaluate(() => window.wzdisplayViewer.stats.log.map(([, , , level, tx, ty, , changedAt]) => ({ level, tx, ty, changedAt })));
  const picture = (page) => page.getByTestId("canvas").evaluate((c) => c.toDataURL());

  // Shows another layer and waits until its view is complete and the server has taken it:
  // its statistics came for the first view asked for it (a new level keeps them).
  async function showLayer(page, layer) {
    const before = (await attributes(page)).views;
    await page.getByTestId("layer-select").selectOption(layer);
    await page.waitForFunction(
      ({ layer, before }) => {
        const c = document.querySelector('[data-testid="canvas"]');
        return c.dataset.layer === layer && c.dataset.pending === "0" && Number(c.dataset.views) > before;
      },
      { layer, before },
    );
    await page.waitForFunction((before) => window.wzdisplayViewer.stats.statisticsView > before, before);
  }

  test("A → B → A sends no tile for the return and draws the same picture; a change then sends only its tile", async () => {
    const page = await viewerPage(browser, server, { viewport: { width: 1400, height: 800 }, path: null });
    await server.open(page, `/#image=${image.name}&id=${entry.id}&view=fit`);
    await waitDrawn(page, entry.id);
    const firstPicture = await picture(page);
    await showLayer(page, "other");
    const beforeReturn = (await tileLog(page)).length;
    assert.ok(beforeReturn > 0);
    assert.notEqual(await picture(page), firstPicture, "the other layer looks otherwise");

    await showLayer(page, "");
    assert.equal(await picture(page), firstPicture, "the picture drawn from the cache");

    // A change to the first 64 × 64 pixels: its tile alone comes, as a change, and nothing of
    // the view the page went back to.
    const update = imagePackets({ ...image, width: 64, height: 64 }).slice(1);
    await new Promise((resolve, reject) => {
      const socket = net.connect(server.port, "127.0.0.1");
      socket.once("error", reject);
      socket.once("close", resolve);
      socket.on("connect", () => {
        for (const p of update) socket.write(p);
        socket.end();
      });
    });
    await eventually("the change's tile", async () => (await tileLog(page)).slice(beforeReturn).some((t) => t.changedAt > 0));
    await page.waitForFunction(() => document.querySelector('[data-testid="canvas"]').dataset.pending === "0");
    const since = (await tileLog(page)).slice(beforeReturn);
    assert.ok(since.length > 0);
    for (const t of since) {
      assert.ok(t.changedAt > 0, `a tile of the view came again: ${JSON.stringify(t)}`);
      assert.deepEqual([t.tx, t.ty], [0, 0], `a tile the change does not touch: ${JSON.stringify(t)}`);
    }
    await page.close();
  });
});
