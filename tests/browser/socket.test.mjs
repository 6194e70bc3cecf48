// The live feed's socket, read by a worker of the page's, and on the page's own thread
// where no worker can start: either way the tiles of a finished image and of a render
// drawn while the page is open show the server's values, under the page's policy.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  DisplayServer,
  canvasColours,
  closeAll,
  closeToHalf,
  drawn,
  eventually,
  expectedColours,
  launchBrowser,
  mismatches,
  render,
  samplePoints,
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
        assert.ok(closeToHalf(v, expect), `(${x}, ${y}) ${got.channels[k]}: ${v} against ${expect}`);
      });
    }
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
      const context = await browser.newContext({ viewport: { width: 1024, height: 700 }, deviceScaleFactor: 1 });
      const page = await context.newPage();
      page.setDefaultTimeout(20000);
      const problems = [];
      page.on("pageerror", (err) => problems.push(err.message));
      page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
      try {
        // The page opens on the newest image: one finished before it opens.
        await render(server, { name: `finished-${k}`, outputs });
        if (prepare) await prepare(page);
        await page.goto(server.url("/"));
        await page.locator('[data-testid="connection"][data-state="open"]').waitFor();
        assert.equal(await page.evaluate(() => window.wzdisplayViewer.socketInWorker()), worker);

        // The tiles come only for the view the page asked for over the same socket.
        await assertShows(page, await server.settledImage(`finished-${k}`));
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
});
