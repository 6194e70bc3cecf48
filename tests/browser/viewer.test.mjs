// The web viewer in headless Chromium against a live wzdisplay fed by wzrender: what
// the page lists and draws is checked against the floats the server itself holds.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  DisplayServer,
  boxFiltered,
  canvasColours,
  closeAll,
  closeToHalf,
  displayByte,
  drawn,
  eventually,
  expectedColours,
  heldRender,
  launchBrowser,
  mismatches,
  pagePoint,
  render,
  samplePoints,
  view,
  viewerPage,
  waitDrawn,
} from "./harness.mjs";

const outputs = ["RGBA RGBA", "Z FLOAT", "diffuse RGB"];

// ---------------------------------------------------------------------------
// Page helpers (view, waitDrawn, canvasColours and pagePoint are in the harness).

async function setDisplay(page, { exposure = 0, transfer = "srgb", gamma = 2.2 }) {
  await page.getByTestId("transfer").selectOption(transfer);
  if (transfer === "gamma") await page.getByTestId("gamma").fill(String(gamma));
  await page.getByTestId("exposure").fill(String(exposure));
}

function parseShown(text) {
  if (text === "NaN") return NaN;
  if (text === "+inf") return Infinity;
  if (text === "-inf") return -Infinity;
  return Number(text);
}

function close(shown, expected) {
  if (!Number.isFinite(expected)) return Object.is(shown, expected);
  return Math.abs(shown - expected) <= 1e-4 * Math.max(Math.abs(expected), 1e-6);
}

// ---------------------------------------------------------------------------

// A hang fails the suite with a message instead of running into ctest's limit.
const suite = { timeout: 120000 };

describe("wzdisplay web viewer", suite, () => {
  let server;
  let browser;
  let page;
  let first; // catalogue entry of the first render
  let frame; // its pixels as the server holds them
  let loads = 0;

  before(async () => {
    server = await DisplayServer.start();
    await render(server, { name: "first", outputs });
    first = await server.settledImage("first");
    frame = await server.pixels(first.id);
    browser = await launchBrowser();
    page = await viewerPage(browser, server, { path: null });
    page.on("load", () => ++loads);
    await server.open(page, "/");
  });

  after(() => closeAll(browser, server));

  test("the server holds what the render made", () => {
    assert.equal(frame.id, first.id);
    assert.deepEqual([frame.x, frame.y, frame.width, frame.height], [0, 0, first.width, first.height]);
    assert.equal(frame.channels, first.channels.length);
    for (const c of ["R", "G", "B", "Z"]) assert.ok(first.channels.includes(c), `channel ${c} in ${first.channels}`);
  });

  test("lists the render in the catalogue", async () => {
    const entry = page.locator(`[data-testid="catalogue-entry"][data-image-id="${first.id}"]`);
    await entry.waitFor();
    assert.equal(await entry.getAttribute("data-image-name"), "first");
    assert.match(await entry.textContent(), new RegExp(`first.*${first.width}×${first.height}`));
  });

  test("draws the render with the chosen exposure and transfer", async (t) => {
    await page.locator(`[data-testid="catalogue-entry"][data-image-id="${first.id}"]`).click();
    await waitDrawn(page, first.id);
    const rgb = ["R", "G", "B"].map((c) => first.channels.indexOf(c));
    const points = samplePoints(first.width, first.height);

    // The check means something only if the picture varies across the samples.
    const plain = expectedColours(frame, rgb, points, {});
    assert.ok(new Set(plain.map(String)).size >= 5, `too few distinct colours: ${plain}`);

    const cases = [
      { name: "defaults: no exposure, sRGB", settings: { exposure: 0, transfer: "srgb" } },
      { name: "one and a half stops up, sRGB", settings: { exposure: 1.5, transfer: "srgb" } },
      { name: "two stops down, gamma 2.2", settings: { exposure: -2, transfer: "gamma", gamma: 2.2 } },
      { name: "linear: gamma 1", settings: { exposure: 0.5, transfer: "gamma", gamma: 1 } },
    ];
    for (const { name, settings } of cases) {
      await t.test(name, async () => {
        await setDisplay(page, settings);
        await waitDrawn(page, first.id);
        const shown = await canvasColours(page, points);
        assert.deepEqual(mismatches(points, shown, expectedColours(frame, rgb, points, settings)), []);
      });
    }
  });

  test("switching to the Z channel shows depth as grey", async () => {
    const before = await canvasColours(page, samplePoints(first.width, first.height));
    const z = first.channels.indexOf("Z");
    // Expose so the nearest surfaces sit mid-range; the background's far depth clips white.
    let nearest = Infinity;
    for (const v of frame.planes[z]) if (v > 0 && v < nearest) nearest = v;
    assert.ok(Number.isFinite(nearest), "no finite depth in the render");
    const settings = { exposure: -Math.round(Math.log2(nearest) + 1), transfer: "srgb" };

    await page.getByTestId("channel-select").selectOption("channel:Z");
    await setDisplay(page, settings);
    await waitDrawn(page, first.id);
    const points = samplePoints(first.width, first.height);
    const shown = await canvasColours(page, points);
    assert.deepEqual(mismatches(points, shown, expectedColours(frame, [z, z, z], points, settings)), []);
    const changed = points.filter((_, k) => shown[k].some((v, i) => Math.abs(v - before[k][i]) > 8));
    assert.ok(changed.length > points.length / 4, `the picture hardly changed: ${changed.length} samples`);

    await page.getByTestId("reset-display").click();
    await page.getByTestId("channel-select").selectOption("colour");
  });

  test("alpha shows coverage as grey, untouched by exposure and transfer", async () => {
    const a = first.channels.indexOf("A");
    assert.ok(a >= 0, `no alpha in ${first.channels}`);
    const points = samplePoints(first.width, first.height);
    const expected = points.map(([x, y]) => {
      const g = Math.round(Math.min(1, Math.max(0, frame.at(a, x, y))) * 255);
      return [g, g, g];
    });
    assert.ok(new Set(expected.map(String)).size >= 2, "alpha does not vary across the samples");

    await setDisplay(page, { exposure: 3, transfer: "gamma", gamma: 1.8 });
    await page.getByTestId("channel-select").selectOption("alpha");
    await waitDrawn(page, first.id);
    assert.deepEqual(mismatches(points, await canvasColours(page, points), expected), []);

    await page.getByTestId("reset-display").click();
    await page.getByTestId("channel-select").selectOption("colour");
  });

  test("the inspector shows the floats of every channel of the layer under the cursor", async (t) => {
    const layers = [
      { layer: "", channels: first.channels.filter((c) => !c.includes(".")) },
      { layer: "diffuse", channels: first.channels.filter((c) => c.startsWith("diffuse.")) },
    ];
    const pixels = [
      [0, 0],
      [Math.floor(first.width / 2), Math.floor(first.height / 2)],
      [first.width - 1, first.height - 1],
      [Math.floor(first.width / 3), Math.floor((2 * first.height) / 3)],
    ];
    for (const { layer, channels } of layers) {
      await t.test(`layer "${layer || "main"}"`, async () => {
        assert.ok(channels.length >= 3, `channels of layer "${layer}": ${channels}`);
        await page.getByTestId("layer-select").selectOption(layer);
        // Near both corners of the pixel, so that half a pixel off in the mapping shows.
        for (const [x, y, within] of pixels.flatMap(([x, y]) => [0.2, 0.8].map((w) => [x, y, w]))) {
          const p = await pagePoint(page, x, y, within);
          await page.mouse.move(p.x, p.y);
          await eventually(`inspector at ${x},${y}`, async () => {
            const ix = await page.getByTestId("inspector-x").textContent();
            const iy = await page.getByTestId("inspector-y").textContent();
            return ix === String(x) && iy === String(y);
          });
          // The values are the server's, asked for the pixel under the cursor.
          await page.waitForFunction(
            (at) => document.querySelector('[data-testid="inspector-values"]').dataset.at === at,
            `${x},${y}`,
          );
          const rows = await page.getByTestId("inspector-row").evaluateAll((r) => r.map((e) => e.dataset.channel));
          assert.deepEqual(rows, channels);
          for (const name of channels) {
            const text = await page.getByTestId(`inspector-value-${name}`).textContent();
            const expected = frame.at(first.channels.indexOf(name), x, y);
            assert.ok(close(parseShown(text), expected), `${name} at ${x},${y}: shown "${text}", held ${expected}`);
          }
          // Beside the floats, the 8-bit colour the pixel has on screen.
          const [onScreen] = await canvasColours(page, [[x, y]]);
          assert.equal(await page.getByTestId("inspector-display").textContent(), onScreen.join(" "), `display at ${x},${y}`);
        }
      });
    }
    await page.getByTestId("layer-select").selectOption("");
  });

  test("zoomed in far, the pixels show their values, written on them", async () => {
    await page.getByTestId("zoom-1").click();
    await page.locator("#stage").focus();
    const minScale = await page.evaluate(() => window.wzdisplayViewer.parts.values.minScale);
    const overlay = page.getByTestId("values-overlay");
    assert.equal(await overlay.getAttribute("data-values"), null, "values written at 1:1");
    while ((await view(page)).scale < minScale) await page.keyboard.press("+");
    await waitDrawn(page, first.id);
    await eventually("values on the pixels", async () => Number(await overlay.getAttribute("data-values")) > 0);
    const written = await page.evaluate(() => window.wzdisplayViewer.parts.values.written());
    const rgb = ["R", "G", "B"].map((c) => first.channels.indexOf(c));
    for (const { x, y, texts } of written) {
      assert.equal(texts.length, 3);
      texts.forEach((t, k) => {
        const held = frame.at(rgb[k], x, y);
        // Four significant figures of the tile's half.
        assert.ok(Math.abs(Number(t) - held) <= 2e-3 * Math.max(Math.abs(held), 1e-3), `(${x}, ${y}) ${t} for ${held}`);
      });
    }
    await page.getByTestId("zoom-fit").click();
    await eventually("no values at fit", async () => (await overlay.getAttribute("data-values")) === "0");
  });

  test("zooms with the keys and the wheel and pans by dragging", async () => {
    const fitted = await view(page);
    await page.focus("#stage");

    await page.keyboard.press("0");
    assert.equal((await view(page)).scale, 1);

    const start = await view(page);
    const from = await pagePoint(page, Math.floor(first.width / 2), Math.floor(first.height / 2));
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + 30, from.y + 20, { steps: 5 });
    await page.mouse.up();
    const panned = await view(page);
    assert.deepEqual([panned.ox - start.ox, panned.oy - start.oy], [30 * start.dpr, 20 * start.dpr]);

    // The wheel zooms about the cursor: the pixel under it stays under it.
    const target = await pagePoint(page, Math.floor(first.width / 4), Math.floor(first.height / 4));
    await page.mouse.move(target.x, target.y);
    const under = async () =>
      [await page.getByTestId("inspector-x").textContent(), await page.getByTestId("inspector-y").textContent()].map(
        Number,
      );
    const before = await under();
    await page.mouse.wheel(0, -400);
    const zoomed = await eventually("the wheel to zoom in", async () => {
      const v = await view(page);
      return v.scale > 1.5 ? v : null;
    });
    assert.ok(zoomed.scale > 1.5);
    const afterZoom = await under();
    assert.ok(
      Math.abs(afterZoom[0] - before[0]) <= 1 && Math.abs(afterZoom[1] - before[1]) <= 1,
      `under the cursor: ${before} before, ${afterZoom} after`,
    );

    await page.keyboard.press("-");
    assert.ok(Math.abs((await view(page)).scale - zoomed.scale / Math.SQRT2) < 1e-9);
    await page.keyboard.press("f");
    const refitted = await view(page);
    assert.deepEqual([refitted.scale, refitted.ox, refitted.oy], [fitted.scale, fitted.ox, fitted.oy]);
  });

  test("offers the image as an EXR download", async () => {
    const href = await page.getByTestId("save-exr").getAttribute("href");
    assert.equal(new URL(href, server.base).pathname, `/api/images/${first.id}/exr`);
    const res = await fetch(new URL(href, server.base), { headers: server.headers() });
    assert.equal(res.status, 200);
    assert.match(res.headers.get("content-disposition") || "", /attachment.*\.exr/);
    const magic = new Uint8Array(await res.arrayBuffer()).slice(0, 4);
    assert.deepEqual([...magic], [0x76, 0x2f, 0x31, 0x01]);
  });

  test("a render started while the page is open appears without a reload", async () => {
    const loadsBefore = loads;
    await render(server, { name: "second", resolution: "80x60", outputs });
    const second = await server.settledImage("second");
    const entry = page.locator(`[data-testid="catalogue-entry"][data-image-id="${second.id}"]`);
    await entry.waitFor();
    const order = await page.getByTestId("catalogue-entry").evaluateAll((l) => l.map((e) => e.dataset.imageName));
    assert.deepEqual(order.slice(0, 2), ["second", "first"]);

    // "follow new" is on by default: the page switches to the new render and draws it.
    const pixels = await server.pixels(second.id);
    const rgb = ["R", "G", "B"].map((c) => second.channels.indexOf(c));
    const points = samplePoints(second.width, second.height);
    const expected = expectedColours(pixels, rgb, points, {});
    await eventually("the new render drawn", async () => {
      if (!(await drawn(page, second.id))) return false;
      return mismatches(points, await canvasColours(page, points), expected).length === 0;
    });
    assert.equal(loads, loadsBefore);
  });
});

describe("wzdisplay web viewer with \"follow new\" off", suite, () => {
  let server;
  let browser;
  let page;

  before(async () => {
    server = await DisplayServer.start();
    await render(server, { name: "shot", outputs });
    browser = await launchBrowser();
    page = await viewerPage(browser, server);
  });

  after(() => closeAll(browser, server));

  test("keeps the shown image when another render starts, and follows a re-render of it by name", async () => {
    const shot = await server.settledImage("shot");
    await page.locator(`[data-testid="catalogue-entry"][data-image-id="${shot.id}"]`).click();
    await waitDrawn(page, shot.id);
    await page.getByTestId("follow").uncheck();

    await render(server, { name: "other", outputs });
    const other = await server.settledImage("other");
    await page.locator(`[data-testid="catalogue-entry"][data-image-id="${other.id}"]`).waitFor();
    assert.equal((await view(page)).imageId, String(shot.id));

    // The same name again replaces the image on the server, at another size here, under
    // a new id or the old one: the page follows either way.
    await render(server, { name: "shot", resolution: "48x40", outputs });
    const again = await server.settledImage("shot");
    const pixels = await server.pixels(again.id);
    const rgb = ["R", "G", "B"].map((c) => again.channels.indexOf(c));
    const points = samplePoints(again.width, again.height);
    const expected = expectedColours(pixels, rgb, points, {});
    await eventually("the replacement drawn", async () => {
      if (!(await drawn(page, again.id))) return false;
      return mismatches(points, await canvasColours(page, points), expected).length === 0;
    });
    const names = await page.getByTestId("catalogue-entry").evaluateAll((l) => l.map((e) => e.dataset.imageName));
    assert.deepEqual(names, ["shot", "other"]);
  });
});

describe("wzdisplay web viewer behind an access token", suite, () => {
  let server;
  let browser;

  before(async () => {
    server = await DisplayServer.startBehindToken();
    browser = await launchBrowser();
  });

  after(() => closeAll(browser, server));

  test("the page opened with ?token= trades it for a cookie that every request and the WebSocket carry", async () => {
    for (const p of ["/", "/viewer.js", "/api/images"]) {
      assert.equal((await fetch(server.url(p))).status, 401, `${p} without the token`);
    }
    await render(server, { name: "guarded", outputs });
    const image = await server.settledImage("guarded");

    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 });
    page.setDefaultTimeout(20000);
    const refused = [];
    page.on("response", (r) => {
      if (r.status() >= 400) refused.push(`${r.status()} ${r.url()}`);
    });
    await page.goto(server.url(`/?token=${encodeURIComponent(server.token)}`));
    // The address, and so the browser's history, no longer holds the token (the view
    // the page writes after "#" may already be there).
    assert.equal(page.url().split("#")[0], server.url("/"));
    // The catalogue and the pixels come only over the WebSocket.
    await page.locator(`[data-testid="catalogue-entry"][data-image-id="${image.id}"]`).waitFor();
    await waitDrawn(page, image.id);
    assert.equal(await page.getByTestId("connection").getAttribute("data-state"), "open");

    const href = await page.getByTestId("save-exr").getAttribute("href");
    const download = new URL(href, server.base);
    assert.equal(download.searchParams.get("token"), null);
    assert.equal((await fetch(download)).status, 401);
    assert.equal((await fetch(download, { headers: server.headers() })).status, 200);
    assert.deepEqual(refused, []);
    await page.close();
  });
});

// Halves carry 11 significant bits; the box filter is summed in float on the server.
describe("wzdisplay web viewer on large images: views, levels of detail and live state", suite, () => {
  let server;
  let browser;
  const elevenChannels = ["RGBA RGBA", "diffuse RGB", "N VECTOR", "Z FLOAT"];

  before(async () => {
    server = await DisplayServer.start();
    browser = await launchBrowser();
  });

  after(() => closeAll(browser, server));

  async function openPage(viewport) {
    const page = await viewerPage(browser, server, { viewport, path: null });
    let bytes = 0;
    page.on("websocket", (ws) => ws.on("framereceived", (f) => (bytes += f.payload.length)));
    await server.open(page, "/");
    return { page, bytes: () => bytes };
  }

  test("each level of detail shows the server's box filter of the image", async (t) => {
    await render(server, { name: "levels", resolution: "1203x701", outputs: ["RGBA RGBA"], extraArgs: ["--samples", "1"] });
    const image = await server.settledImage("levels");
    const frame = await server.pixels(image.id);
    const rgb = ["R", "G", "B"].map((c) => image.channels.indexOf(c));
    // Pixels near the corners and the odd right and bottom edges, and inside.
    const points = [
      [0, 0],
      [1202, 700],
      [1202, 0],
      [0, 700],
      [601, 350],
      [77, 523],
      [1000, 123],
    ];
    for (const viewport of [
      { width: 1280, height: 800 },
      { width: 700, height: 500 },
    ]) {
      await t.test(`${viewport.width}x${viewport.height}`, async () => {
        const { page } = await openPage(viewport);
        await page.locator(`[data-testid="catalogue-entry"][data-image-id="${image.id}"]`).click();
        await waitDrawn(page, image.id);
        await page.focus("#stage");
        await page.keyboard.press("0");
        await page.waitForFunction(() => document.querySelector('[data-testid="canvas"]').dataset.scale === "1");
        const seen = new Set();
        // From 1:1 out, half a stop of zoom a step, down to the whole image in one tile.
        for (let step = 0; step < 12; ++step) {
          await waitDrawn(page, image.id);
          const v = await view(page);
          const level = await page.getByTestId("canvas").evaluate((c) => Number(c.dataset.level));
          // Level L once a device pixel covers 2^L image pixels, up to the coarsest.
          assert.equal(level, Math.min(3, Math.max(0, Math.floor(Math.log2(1 / v.scale) + 1e-9))), `scale ${v.scale}`);
          seen.add(level);
          for (const [x, y] of points) {
            const got = await page.evaluate(([x, y]) => window.wzdisplayViewer.sample(x, y), [x, y]);
            if (!got) continue; // outside the visible rectangle at this zoom
            assert.equal(got.level, level);
            assert.deepEqual(got.channels, ["R", "G", "B"]);
            const lx = Math.floor(x / 2 ** level);
            const ly = Math.floor(y / 2 ** level);
            const expected = rgb.map((c) => boxFiltered(frame, c, level, lx, ly));
            got.values.forEach((value, k) =>
              assert.ok(closeToHalf(value, expected[k]), `level ${level} (${lx},${ly}) ch ${k}: ${value} vs ${expected[k]}`),
            );
            const bytes = expected.map((e) => displayByte(e));
            assert.ok(
              got.display.every((b, k) => Math.abs(b - bytes[k]) <= 1),
              `level ${level} (${lx},${ly}): shown ${got.display}, expected ${bytes}`,
            );
          }
          if (step === 11) break;
          const before = v.scale;
          await page.keyboard.press("-");
          await page.waitForFunction(
            (before) => Number(document.querySelector('[data-testid="canvas"]').dataset.scale) !== before,
            before,
          );
        }
        assert.deepEqual([...seen].sort(), [0, 1, 2, 3]);
        await page.close();
      });
    }
  });

  test("a page opened on a large finished image is sent only its view", async () => {
    await render(server, { name: "large", resolution: "1920x1080", outputs: elevenChannels, extraArgs: ["--samples", "1"] });
    const image = await server.settledImage("large");
    const whole = image.width * image.height * image.channels.length * 4;
    const { page, bytes } = await openPage({ width: 800, height: 600 });
    await waitDrawn(page, image.id);
    const level = await page.getByTestId("canvas").evaluate((c) => Number(c.dataset.level));
    assert.ok(level >= 1, `level ${level} at fit`);
    // Three channels at a quarter of the pixels or fewer, as halves: 1/8 of R, G, B as floats.
    const received = bytes();
    assert.ok(received < whole / 25, `${received} bytes received for an image of ${whole}`);

    // The inspector reads the exact floats of every channel of the layer, whatever the level.
    const frame = await server.pixels(image.id);
    // A device pixel covers several image pixels here: the one under the cursor is the inspector's.
    const p = await pagePoint(page, 1234, 567);
    await page.mouse.move(p.x, p.y);
    const x = Number(await page.getByTestId("inspector-x").textContent());
    const y = Number(await page.getByTestId("inspector-y").textContent());
    assert.ok(Math.abs(x - 1234) < 16 && Math.abs(y - 567) < 16, `inspector at ${x},${y}`);
    await page.waitForFunction(
      (at) => document.querySelector('[data-testid="inspector-values"]').dataset.at === at,
      `${x},${y}`,
    );
    for (const name of ["R", "G", "B", "A"]) {
      const value = await page.getByTestId(`inspector-value-${name}`).getAttribute("data-value");
      assert.equal(Number(value), frame.at(image.channels.indexOf(name), x, y), name);
    }
    await page.close();
  });

  test("the list, the dot and the info panel follow a render's live state", async () => {
    const { page } = await openPage({ width: 1280, height: 800 });
    await page.getByTestId("connection").and(page.locator('[data-state="open"]')).waitFor();
    // Held after its first buckets; the test hands out the rest one at a time while it
    // looks, so that the page sees it drawn into however slow or fast the machine.
    const held = await heldRender(server, {
      name: "slow",
      resolution: "320x240",
      outputs: ["RGBA RGBA"],
      extraArgs: ["--threads", "1", "--bucket-size", "16"],
      letThrough: 4,
    });
    await held.held();
    // While buckets come: the dot is on, and the revision shown keeps moving. There are
    // more buckets (300) than tries, so the render is still under way throughout.
    const entry = page.locator('[data-testid="catalogue-entry"][data-image-name="slow"]');
    await entry.waitFor();
    const revisions = new Set();
    await eventually("the dot on at three revisions", async () => {
      await held.more(1);
      if ((await entry.getAttribute("data-drawing")) === "1") revisions.add(await entry.getAttribute("data-revision"));
      return revisions.size >= 3;
    });
    await held.release();

    // Afterwards it goes out, and the page agrees with /api/images.
    const image = await server.settledImage("slow");
    await eventually("the dot to go out", async () => (await entry.getAttribute("data-drawing")) === "0");
    assert.equal(await entry.getAttribute("data-revision"), String(image.revision));
    assert.equal(await page.getByTestId("image-info-revision").textContent(), String(image.revision));
    assert.equal(await page.getByTestId("image-info-drawing").textContent(), "no");
    assert.equal(
      await page.getByTestId("image-info-updated").textContent(),
      await page.evaluate((ms) => new Date(ms).toLocaleTimeString(), image.updated),
    );
    await page.close();
  });
});
