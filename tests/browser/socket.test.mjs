// The live feed's socket, read by a worker of the page's, and on the page's own thread
// where no worker can start: either way the tiles of a finished image and of a render
// drawn while the page is open show the server's values, under the page's policy. And the
// tiles of an image nothing was drawn into yet, which come as headers alone. Tiles come
// compressed and are shown as the exact halves of the server's values.
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, test } from "node:test";

import {
  DisplayServer,
  canvasColours,
  closeAll,
  closeToHalf,
  nearestHalf,
  drawn,
  eventually,
  displayByte,
  expectedColours,
  imagePackets,
  launchBrowser,
  mismatches,
  render,
  samplePoints,
  viewerPage,
} from "./harness.mjs";

const outputs = ["RGBA RGBA", "Z FLOAT"];
const suite = { timeout: 150000 };

describe("wzdisplay viewer's live feed", suite, () => {
  let server;
  let browser;

  before(async () => {
    server = await DisplayServer.start();
    browser = await launchBrowser();
  });

  after(() => closeAll(browser, server));

  // What the page draws of an image and what its tiles hold, against the server's floats.
  async function assertShows(page, image) {
    const frame = await server.pixels(image.id);
    const rgb = ["R", "G", "B"].map((c) => image.channels.indexOf(c));
    const points = samplePoints(image.width, image.height);
    const expected = expectedColours(frame, rgb, points, {});
    assert.ok(new Set(expected.map(String)).size >= 5, `too few distinct colours: ${expected}`);
    await eventually(`${image.name} drawn`, async () => {
      if (!(await drawn(page, image.id))) return false;
      return mismatches(points, await canvasColours(page, points), expected).length === 0;
    });
    for (const [x, y] of points) {
      const got = await page.evaluate(([x, y]) => window.wzdisplayViewer.sample(x, y), [x, y]);
      assert.equal(got.level, 0);
      got.values.forEach((v, k) => {
        const expect = frame.at(rgb[k], x, y);
        assert.equal(v, nearestHalf(expect), `(${x}, ${y}) ${got.channels[k]}: ${v} against ${expect}`);
      });
    }
  }

  // Fewer bytes came than the halves of the tiles they brought: some came compressed.
  async function assertCompressed(page) {
    const { carried, halves } = await page.evaluate(() => {
      const { tileBytes, log } = window.wzdisplayViewer.stats;
      return { carried: tileBytes, halves: log.reduce((sum, tile) => sum + tile[2], 0) };
    });
    assert.ok(halves > 0 && carried < halves, `${carried} bytes carried the tiles' ${halves} bytes of halves`);
  }

  const cases = [
    { name: "read by the worker", worker: true },
    {
      name: "on the page's thread, in a browser without workers",
      worker: false,
      prepare: (page) => page.addInitScript(() => delete window.Worker),
    },
    {
      name: "on the page's thread, when the worker's file does not load",
      worker: false,
      prepare: (page) => page.route("**/socket-worker.js", (route) => route.fulfill({ status: 404, body: "" })),
    },
  ];

  cases.forEach(({ name, worker, prepare }, k) => {
    test(name, async () => {
      const problems = [];
      const page = await viewerPage(browser, server, {
        viewport: { width: 1024, height: 700 },
        path: null,
        errors: problems,
        consoleErrors: true,
      });
      const context = page.context();
      try {
        // The page opens on the newest image: one finished before it opens.
        await render(server, { name: `finished-${k}`, outputs });
        if (prepare) await prepare(page);
        await server.open(page, "/");
        await page.locator('[data-testid="connection"][data-state="open"]').waitFor();
        assert.equal(await page.evaluate(() => window.wzdisplayViewer.socketInWorker()), worker);

        // The tiles come only for the view the page asked for over the same socket.
        await assertShows(page, await server.settledImage(`finished-${k}`));
        await assertCompressed(page);
        // A render while the page is open (one tile, of many buckets): its tile comes a
        // changed part at a time.
        const live = `live-${k}`;
        await render(server, { name: live, resolution: "240x160", outputs });
        await assertShows(page, await server.settledImage(live));
        // No policy refused anything; a worker's file refused on purpose is the one error.
        assert.deepEqual(
          problems.filter((p) => worker || !/404/.test(p)),
          [],
        );
      } finally {
        await context.close();
      }
    });
  });

  test("a fresh image's tiles of zeros show the colour of zero, and a bucket drawn into one shows over it", async () => {
    const page = await viewerPage(browser, server, { viewport: { width: 1024, height: 700 }, path: null });
    const context = page.context();
    // 600 × 300: three tiles across, two down; one bucket sent at first, into the first tile.
    const width = 600;
    const height = 300;
    const value = (c, x, y) => ({ R: 0.5, G: 0.25, B: 2 })[c] * (1 + (x + y) / 1000);
    const [create, ...buckets] = imagePackets({ name: "fresh", width, height, channels: ["R", "G", "B"], value });
    const socket = net.connect(server.port, "127.0.0.1");
    try {
      await server.open(page, "/");
      await page.locator('[data-testid="connection"][data-state="open"]').waitFor();
      await new Promise((resolve) => socket.write(create, resolve));
      const image = await eventually("the fresh image listed", async () =>
        (await server.catalogue()).find((i) => i.name === "fresh"),
      );
      await eventually("its tiles drawn", () => drawn(page, image.id));
      // Zero shows as the offset's colour.
      await page.getByTestId("offset").fill("0.25");
      const zero = displayByte(0, { offset: 0.25 });
      assert.ok(zero > 0);
      const points = [
        [0, 0],
        [300, 10],
        [599, 299],
        [100, 200],
        [70, 70],
      ];
      await eventually("zero's colour", async () => {
        const shown = await canvasColours(page, points);
        return mismatches(points, shown, points.map(() => [zero, zero, zero])).length === 0;
      });
      // The first bucket into the first tile: its values over it, zero's colour around it.
      await new Promise((resolve) => socket.write(buckets[0], resolve));
      const inside = [
        [0, 0],
        [63, 63],
        [20, 40],
      ];
      const expected = [
        ...inside.map(([x, y]) => ["R", "G", "B"].map((c) => displayByte(value(c, x, y), { offset: 0.25 }))),
        ...points.slice(1).map(() => [zero, zero, zero]),
      ];
      const all = [...inside, ...points.slice(1)];
      await eventually("the bucket over zero's colour", async () => {
        return mismatches(all, await canvasColours(page, all), expected).length === 0;
      });
    } finally {
      socket.destroy();
      await context.close();
    }
  });

  test("a page held up lets go of the socket once the worker holds too much for it, and comes back to the newest pixels", async () => {
    const page = await viewerPage(browser, server, { viewport: { width: 1024, height: 700 }, path: null });
    const context = page.context();
    const channels = ["R", "G", "B"];
    const image = { name: "held", width: 480, height: 300, channels };
    const first = (c, x, y) => ({ R: 0.5, G: 0.25, B: 0.125 })[c] * (1 + x / 480);
    const second = (c, x, y) => ({ R: 0.1, G: 0.9, B: 0.4 })[c] * (1 + y / 300);
    const socket = net.connect(server.port, "127.0.0.1");
    const write = (packets) => new Promise((resolve) => socket.write(Buffer.concat(packets), resolve));
    try {
      await server.open(page, "/");
      await page.locator('[data-testid="connection"][data-state="open"]').waitFor();
      assert.equal(await page.evaluate(() => window.wzdisplayViewer.socketInWorker()), true);
      await write(imagePackets({ ...image, value: first }));
      const entry = await eventually("the image listed", async () =>
        (await server.catalogue()).find((i) => i.name === "held"),
      );
      await eventually("the image drawn", () => drawn(page, entry.id));
      // 100 KB: a few buckets' frames.
      await page.evaluate(() => window.wzdisplayViewer.parts.socket.limit(100000));
      const opens = await page.evaluate(() => window.wzdisplayViewer.stats.opens);
      // The page's thread held up for 2.5 s while every bucket is drawn again: the page says it
      // has begun (a binding's call reaches the test while the page's thread spins) before the
      // new pixels are sent.
      let begun;
      const holding = new Promise((resolve) => (begun = resolve));
      await page.exposeFunction("wzTestHoldBegins", () => begun());
      const held = page.evaluate(() => {
        window.wzTestHoldBegins();
        const until = performance.now() + 2500;
        while (performance.now() < until);
      });
      await holding;
      await write(imagePackets({ ...image, value: second }).slice(1));
      await held;
      await eventually("a new socket", async () => (await page.evaluate(() => window.wzdisplayViewer.stats.opens)) > opens);
      for (const [x, y] of samplePoints(image.width, image.height)) {
        await eventually(`(${x}, ${y}) drawn anew`, async () => {
          const got = await page.evaluate(([x, y]) => window.wzdisplayViewer.sample(x, y), [x, y]);
          return got && got.level === 0 && got.values.every((v, k) => closeToHalf(v, second(channels[k], x, y)));
        });
      }
    } finally {
      socket.destroy();
      await context.close();
    }
  });
});
