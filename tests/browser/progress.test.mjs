// Bucket markers, the progress readout and snapshots in headless Chromium against a
// live wzdisplay fed by wzrender: the marks drawn over the picture while a held render
// runs, the B key, the readout reaching 100 %, a snapshot taken with K listed with the
// source's pixels, and --keep-previous keeping the render a new one replaces.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { DisplayServer, closeAll, eventually, heldRender, launchBrowser, render, viewerPage } from "./harness.mjs";

// The painted pixels of the marker overlay: how many and their bounding box, in device pixels.
function overlayPaint(page) {
  return page.getByTestId("progress-overlay").evaluate((c) => {
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let count = 0;
    let x0 = Infinity;
    let y0 = Infinity;
    let x1 = -Infinity;
    let y1 = -Infinity;
    for (let i = 3; i < d.length; i += 4) {
      if (d[i] === 0) continue;
      ++count;
      const p = (i - 3) / 4;
      const x = p % c.width;
      const y = Math.floor(p / c.width);
      x0 = Math.min(x0, x);
      y0 = Math.min(y0, y);
      x1 = Math.max(x1, x);
      y1 = Math.max(y1, y);
    }
    return { count, x0, y0, x1, y1, marks: Number(c.dataset.marks), shown: c.dataset.shown };
  });
}

async function canvasView(page) {
  return page.getByTestId("canvas").evaluate((c) => ({
    imageId: Number(c.dataset.imageId),
    scale: Number(c.dataset.scale),
    ox: Number(c.dataset.originX),
    oy: Number(c.dataset.originY),
  }));
}

function samePixels(a, b) {
  if (a.width !== b.width || a.height !== b.height || a.channels !== b.channels) return false;
  return a.planes.every((plane, c) => plane.every((v, i) => Object.is(v, b.planes[c][i])));
}

const suite = { timeout: 150000 };

describe("bucket markers, progress and snapshots", suite, () => {
  let server;
  let browser;

  before(async () => {
    server = await DisplayServer.start();
    browser = await launchBrowser();
  });

  after(() => closeAll(browser, server));

  async function openPage(on = server) {
    const page = await viewerPage(browser, on);
    await page.getByTestId("connection").and(page.locator('[data-state="open"]')).waitFor();
    return page;
  }

  test("marks the buckets of a slow render over the picture, B toggles them, and the readout reaches 100 %", async () => {
    const page = await openPage();
    // Held after its first buckets; the test hands out more while it looks for marks, which
    // fade when nothing arrives, so that the page sees buckets arrive on any machine. There
    // are more buckets (690) than it can hand out, so the render is under way throughout.
    const held = await heldRender(server, {
      name: "slow",
      resolution: "480x360",
      outputs: ["RGBA RGBA"],
      extraArgs: ["--threads", "1", "--bucket-size", "16"],
      letThrough: 8,
    });
    await held.held();
    const image = await server.imageNamed("slow");
    await eventually("the page to show the render", async () => (await canvasView(page)).imageId === image.id);

    // While it renders, marks are painted, inside the picture.
    const painted = await eventually("marks over the picture", async () => {
      await held.more(1);
      const p = await overlayPaint(page);
      return p.count > 0 && p.marks > 0 ? p : null;
    });
    const v = await canvasView(page);
    assert.ok(painted.x0 >= Math.floor(v.ox) && painted.y0 >= Math.floor(v.oy), JSON.stringify({ painted, v }));
    assert.ok(painted.x1 <= Math.ceil(v.ox + 480 * v.scale) && painted.y1 <= Math.ceil(v.oy + 360 * v.scale));
    const arrived = Number(await page.getByTestId("progress").getAttribute("data-covered"));
    assert.ok(arrived > 0 && arrived < 480 * 360, `covered ${arrived} while rendering`);

    // B hides them and brings them back.
    await page.keyboard.press("b");
    await eventually("the marks to go", async () => {
      const p = await overlayPaint(page);
      return p.shown === "0" && p.count === 0 && p.marks === 0;
    });
    await page.keyboard.press("b");
    assert.equal((await overlayPaint(page)).shown, "1");
    await eventually("the marks to come back", async () => {
      await held.more(1);
      return (await overlayPaint(page)).count > 0;
    });
    await held.release();

    // Afterwards: every pixel arrived, and the marks fade out.
    await eventually("the readout to reach 100 %", async () =>
      (await page.getByTestId("progress-arrived").textContent()) === "100.0 %",
    );
    assert.equal(await page.getByTestId("progress").getAttribute("data-covered"), String(480 * 360));
    assert.equal(await page.getByTestId("progress").getAttribute("data-pixels"), String(480 * 360));
    assert.match(await page.getByTestId("progress-left").textContent(), /^done in /);
    await eventually("the marks to fade out", async () => {
      const p = await overlayPaint(page);
      return p.count === 0 && p.marks === 0;
    });
    await page.close();
  });

  test("a render of a region ends at the region's pixels: the readout says done, not what is left", async () => {
    const page = await openPage();
    await render(server, {
      name: "region",
      resolution: "96x64",
      outputs: ["RGBA RGBA"],
      extraArgs: ["--region", "16,8,47,39", "--bucket-size", "16"],
    });
    const image = await server.imageNamed("region");
    await eventually("the page to show the render", async () => (await canvasView(page)).imageId === image.id);
    await page.locator('[data-testid="progress"][data-ended="1"]').waitFor();
    assert.equal(await page.getByTestId("progress").getAttribute("data-covered"), String(32 * 32));
    assert.equal(await page.getByTestId("progress").getAttribute("data-pixels"), String(96 * 64));
    assert.match(await page.getByTestId("progress-arrived").textContent(), /^16\.6 % of the frame, all that was sent$/);
    assert.match(await page.getByTestId("progress-left").textContent(), /^done in /);
    await page.close();
  });

  test("K keeps the shown image as a snapshot in the list, with its pixels, and the page stays on the image", async () => {
    await render(server, { name: "shot", outputs: ["RGBA RGBA", "Z FLOAT"], resolution: "96x64" });
    const source = await server.settledImage("shot");
    const page = await openPage();
    await page.locator(`[data-testid="catalogue-entry"][data-image-id="${source.id}"]`).click();
    await eventually("the page to show it", async () => (await canvasView(page)).imageId === source.id);
    await page.keyboard.press("k");
    const status = page.getByTestId("snapshot-status");
    await eventually("the snapshot's answer", async () => (await status.getAttribute("data-state")) === "done");
    const id = Number(await status.getAttribute("data-snapshot"));
    const entry = page.locator(`[data-testid="catalogue-entry"][data-image-id="${id}"]`);
    await entry.waitFor();
    const name = await entry.getAttribute("data-image-name");
    assert.match(name, /^shot @ \d\d:\d\d:\d\d$/);
    assert.equal(await entry.getAttribute("data-snapshot-of"), String(source.id));
    assert.equal(await status.textContent(), `kept “${name}”`);
    // Not followed: the source stays shown.
    assert.equal((await canvasView(page)).imageId, source.id);
    assert.ok(samePixels(await server.pixels(id), await server.pixels(source.id)), "the snapshot's pixels");

    // The button does the same; the list then holds both.
    await page.getByTestId("snapshot").click();
    await eventually("a second snapshot", async () => Number(await status.getAttribute("data-snapshot")) > id);
    const snapshots = (await server.catalogue()).filter((i) => i.snapshotOf === source.id);
    assert.equal(snapshots.length, 2);
    // The outcome is said for a few seconds, not for as long as the page is open.
    await eventually("the status cleared", async () => (await status.textContent()) === "", { tries: 400 });
    await page.close();
  });

  test("with --keep-previous, a render that replaces an image by name or redraws into it keeps the previous one", async () => {
    const keeping = await DisplayServer.start({ extraArgs: ["--keep-previous"] });
    try {
      const page = await openPage(keeping);
      await render(keeping, { name: "kp", outputs: ["RGBA RGBA"], extraArgs: ["--samples", "1"] });
      const first = await keeping.settledImage("kp");
      const firstPixels = await keeping.pixels(first.id);
      // Other settings: a new receiver, whose CreateImage replaces "kp".
      await render(keeping, { name: "kp", outputs: ["RGBA RGBA"], extraArgs: ["--samples", "4"] });
      const second = await eventually("the second render", async () => {
        const i = await keeping.settledImage("kp");
        return i.id !== first.id ? i : null;
      });
      const kept = (await keeping.catalogue()).filter((i) => i.snapshotOf === first.id);
      assert.equal(kept.length, 1);
      assert.match(kept[0].name, /^kp @ /);
      assert.ok(samePixels(await keeping.pixels(kept[0].id), firstPixels), "the kept render's pixels");
      assert.ok(!samePixels(await keeping.pixels(second.id), firstPixels), "the new render differs");
      const keptEntry = page.locator(`[data-testid="catalogue-entry"][data-image-id="${kept[0].id}"]`);
      await keptEntry.waitFor();
      // Made a moment ago, but nothing draws into it.
      await eventually("the kept render in the page's live state", async () => (await keptEntry.getAttribute("data-revision")) !== "0");
      assert.equal(await keptEntry.getAttribute("data-drawing"), "0");
      // The page follows the new render, not the snapshot.
      await eventually("the page on the new render", async () => (await canvasView(page)).imageId === second.id);

      // Two renders of one setup: the second redraws into the image, which keeps a copy of the first.
      await render(keeping, { name: "kr", outputs: ["RGBA RGBA"], extraArgs: ["--renders", "2"] });
      const redrawn = await keeping.settledImage("kr");
      const copies = (await keeping.catalogue()).filter((i) => i.snapshotOf === redrawn.id);
      assert.equal(copies.length, 1);
      assert.ok(samePixels(await keeping.pixels(copies[0].id), await keeping.pixels(redrawn.id)));
      await page.close();
    } finally {
      await keeping.stop();
    }
  });
});
