// The viewer page itself in headless Chromium against a live wzdisplay: the pixel the
// inspector names is the pixel drawn under the cursor, keys keep working after a field,
// bad display values are refused, the side panels fold away, the help lists every key,
// and a view lives in the page's URL.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  DisplayServer,
  chromiumArgs,
  closeAll,
  decodePng,
  eventually,
  launchBrowser,
  sendImage,
  viewerPage,
} from "./harness.mjs";

// A hang fails the suite with a message instead of running into ctest's limit.
const suite = { timeout: 300000 };

// ctest runs this file in parts, side by side: WZ_PAGE_PART=window:WxH@DPR runs the
// inspector's table in that window of the table below alone, WZ_PAGE_PART=controls every
// other suite. Unset, all of it runs.
const part = process.env.WZ_PAGE_PART || "";
const inspectorSuite = { ...suite, skip: part === "controls" };
const otherSuite = { ...suite, skip: part.startsWith("window:") };

// Screenshots are compared byte for byte with what the page drew.
const launchArgs = [...chromiumArgs, "--force-color-profile=srgb"];

async function frame(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
}

async function waitDrawn(page, id) {
  await frame(page); // what was just asked for is drawn on the next frame
  await page.waitForFunction((id) => {
    const c = document.querySelector('[data-testid="canvas"]');
    return c.dataset.imageId === String(id) && Number(c.dataset.frames) > 0 && c.dataset.pending === "0";
  }, id);
}

async function canvasView(page) {
  await frame(page);
  return page.getByTestId("canvas").evaluate((c) => ({
    imageId: c.dataset.imageId,
    scale: Number(c.dataset.scale),
    ox: Number(c.dataset.originX),
    oy: Number(c.dataset.originY),
    level: Number(c.dataset.level),
    layer: c.dataset.layer,
    mode: c.dataset.mode,
    width: c.width,
    height: c.height,
  }));
}

// ---------------------------------------------------------------------------
// An image whose values are their own coordinates: R = x, G = y, and a layer "code"
// that shows them on screen through a linear transfer with an exposure of 1/255, so
// that a displayed byte is the value: code.R = x mod 256, code.G = y mod 256, code.B the
// 256-blocks (x / 256 + 16 · (y / 256)). A pixel of level L is the mean of a 2^L block,
// which never crosses a multiple of 256, so the block it stands for still reads back.

const coords = { name: "coords", width: 1200, height: 800 };
coords.channels = ["R", "G", "B", "code.R", "code.G", "code.B"];
coords.value = (c, x, y) =>
  ({
    R: x,
    G: y,
    B: 0,
    "code.R": x % 256,
    "code.G": y % 256,
    "code.B": Math.floor(x / 256) + 16 * Math.floor(y / 256),
  })[c];

// The level-L block of image pixels a displayed colour of the "code" layer shows.
function decodeBlock([r, g, b], level) {
  const per = 256 / 2 ** level;
  return { x: Math.floor(r / 2 ** level) + per * (b % 16), y: Math.floor(g / 2 ** level) + per * Math.floor(b / 16) };
}

describe("the pixel inspector names the pixel drawn under the cursor", inspectorSuite, () => {
  let server;
  let browser;
  let image;

  before(async () => {
    server = await DisplayServer.start();
    await sendImage(server, coords);
    image = await server.settledImage(coords.name);
    browser = await launchBrowser(launchArgs);
  });

  after(() => closeAll(browser, server));

  // Window sizes with toolbars of fractional height (one line and wrapped), at device
  // pixel ratios 1, 2 and 1.5.
  const windows = [
    { width: 1600, height: 900, dpr: 1 },
    { width: 1280, height: 800, dpr: 2 },
    { width: 1000, height: 700, dpr: 1.5 },
    { width: 1600, height: 900, dpr: 1.5 },
    { width: 853, height: 611, dpr: 1 },
  ];
  // From 1:1: zoomed in by √2 and 2, out by √2 (level 0, minified) and 2 (level 1); and fit.
  const zooms = [
    { name: "1:1", keys: ["0"] },
    { name: "x1.41", keys: ["0", "+"] },
    { name: "x2", keys: ["0", "+", "+"] },
    { name: "x0.71", keys: ["0", "-"] },
    { name: "x0.5", keys: ["0", "-", "-"] },
    { name: "fit", keys: ["f"] },
  ];

  const windowName = (win) => `${win.width}x${win.height}@${win.dpr}`;
  const chosen = part.startsWith("window:") ? part.slice("window:".length) : null;
  if (chosen && !windows.some((win) => windowName(win) === chosen)) {
    throw new Error(`WZ_PAGE_PART names no window of the table: ${chosen}`);
  }
  for (const win of windows.filter((w) => !chosen || windowName(w) === chosen)) {
    test(`${win.width}x${win.height} at device pixel ratio ${win.dpr}`, async (t) => {
      const page = await viewerPage(browser, server, {
        viewport: { width: win.width, height: win.height },
        deviceScaleFactor: win.dpr,
      });
      const context = page.context();
      await waitDrawn(page, image.id);
      await page.getByTestId("layer-select").selectOption("code");
      await page.getByTestId("transfer").selectOption("gamma");
      await page.getByTestId("gamma").fill("1");
      await page.getByTestId("exposure").fill(String(-Math.log2(255)));
      const toolbar = await page.locator("#toolbar").boundingBox();

      for (const zoom of zooms) {
        await t.test(zoom.name, async () => {
          await page.focus("#stage");
          for (const key of zoom.keys) await page.keyboard.press(key);
          await waitDrawn(page, image.id);
          const v = await canvasView(page);
          const box = await page.getByTestId("canvas").boundingBox();
          // The outlines of the image's last buckets fade over the picture a while after it
          // was sent: the screenshot is of the picture alone.
          await page.waitForFunction(() => document.getElementById("progress-overlay").dataset.marks === "0");
          // Only the canvas is shot and decoded, from a corner on whole CSS and device
          // pixels, so that a pixel of the shot is a device pixel of the window.
          const corner = (at) => {
            let c = Math.floor(at);
            while (!Number.isInteger(c * win.dpr)) --c;
            return c;
          };
          const clip = { x: corner(box.x), y: corner(box.y) };
          clip.width = Math.ceil(box.x + box.width) - clip.x;
          clip.height = Math.ceil(box.y + box.height) - clip.y;
          const shot = decodePng(await page.screenshot({ clip, animations: "disabled", caret: "hide" }));
          assert.equal(shot.width, Math.round(clip.width * win.dpr));

          const seen = [];
          const bad = [];
          let wrong = 0;
          // Whole CSS pixels over the part of the canvas the image is drawn in, in steps of
          // no whole number of pixels so that they fall at every phase of a pixel.
          const x0 = Math.max(box.x, box.x + v.ox / win.dpr);
          const x1 = Math.min(box.x + box.width, box.x + (v.ox + image.width * v.scale) / win.dpr);
          const y0 = Math.max(box.y, box.y + v.oy / win.dpr);
          const y1 = Math.min(box.y + box.height, box.y + (v.oy + image.height * v.scale) / win.dpr);
          for (let py = y0 + 2; py < y1 - 2; py += (y1 - y0) / 5.37) {
            for (let px = x0 + 2; px < x1 - 2; px += (x1 - x0) / 7.53) {
              const X = Math.round(px);
              const Y = Math.round(py);
              // Three device pixels from the image's edges, where the frame line is.
              const dx = X * win.dpr - box.x * win.dpr - v.ox;
              const dy = Y * win.dpr - box.y * win.dpr - v.oy;
              const margin = 3;
              if (dx < margin || dy < margin) continue;
              if (dx > image.width * v.scale - margin || dy > image.height * v.scale - margin) continue;
              const device = { x: Math.floor(X * win.dpr), y: Math.floor(Y * win.dpr) };
              await page.mouse.move(X, Y);
              // The inspector after the next frame, and the page's own sample of its pixel.
              const { ix, iy, sample } = await page.evaluate(
                () =>
                  new Promise((resolve) =>
                    requestAnimationFrame(() =>
                      requestAnimationFrame(() => {
                        const ix = Number(document.querySelector('[data-testid="inspector-x"]').textContent);
                        const iy = Number(document.querySelector('[data-testid="inspector-y"]').textContent);
                        resolve({ ix, iy, sample: window.wzdisplayViewer.sample(ix, iy) });
                      }),
                    ),
                  ),
              );
              // The pixel under the cursor is the device pixel whose area holds the point.
              const drawn = shot.rgb(device.x - clip.x * win.dpr, device.y - clip.y * win.dpr);
              const block = decodeBlock(drawn, v.level);
              const inspected = { x: Math.floor(ix / 2 ** v.level), y: Math.floor(iy / 2 ** v.level) };
              seen.push(`${ix},${iy}`);
              const before = bad.length;
              if (inspected.x !== block.x || inspected.y !== block.y) {
                bad.push(`mouse ${X},${Y}: inspector ${ix},${iy}, drawn ${JSON.stringify(block)} (rgb ${drawn})`);
              }
              // The page's own sample of the pixel it names is what is on screen.
              if (!sample || sample.display.some((b, k) => b !== drawn[k])) {
                bad.push(`mouse ${X},${Y}: sample of ${ix},${iy} ${sample && sample.display}, on screen ${drawn}`);
              }
              if (bad.length > before) ++wrong;
            }
          }
          assert.ok(seen.length >= 20, `only ${seen.length} points over the image`);
          const summary = `${wrong} of ${seen.length} points disagree (toolbar ${toolbar.height} px)`;
          assert.deepEqual(bad.slice(0, 10), [], summary);
        });
      }
      await context.close();
    });
  }
});

// ---------------------------------------------------------------------------
// Keys, fields, panels and help, on one page.

async function openPage(browser, server, { viewport = { width: 1280, height: 800 }, path = "/" } = {}) {
  return viewerPage(browser, server, { viewport, path });
}

const value = (page, id) => page.getByTestId(id).inputValue();

// A small image with two layers, alpha and depth.
const layered = {
  name: "layered",
  width: 160,
  height: 100,
  channels: ["R", "G", "B", "A", "Z", "diffuse.R", "diffuse.G", "diffuse.B"],
  value: (c, x, y) => {
    if (c === "A") return 1;
    if (c === "Z") return 10 + x;
    return c.endsWith("R") ? x / 160 : c.endsWith("G") ? y / 100 : 0.25;
  },
};

describe("keys, fields, panels and help", otherSuite, () => {
  let server;
  let browser;
  let page;
  let image;

  before(async () => {
    server = await DisplayServer.start();
    await sendImage(server, layered);
    image = await server.settledImage(layered.name);
    browser = await launchBrowser(launchArgs);
    page = await openPage(browser, server);
    await waitDrawn(page, image.id);
  });

  after(() => closeAll(browser, server));

  test("after Enter or Escape in a field the keys work again", async (t) => {
    const cases = [
      { field: "exposure", typed: "1.5", leave: "Enter", then: "e", expect: ["exposure", "2"] },
      { field: "exposure", typed: "-3", leave: "Escape", then: "E", expect: ["exposure", "-3.5"] },
      { field: "gamma", typed: "1.8", leave: "Enter", then: "g", expect: ["transfer", "srgb"] },
      { field: "gamma", typed: "2.4", leave: "Escape", then: "0", expect: ["zoom-level", "100%"] },
    ];
    for (const c of cases) {
      await t.test(`${c.typed} in ${c.field}, ${c.leave}, then ${c.then}`, async () => {
        await page.getByTestId("reset-display").click();
        if (c.field === "gamma") await page.getByTestId("transfer").selectOption("gamma");
        await page.getByTestId(c.field).fill(c.typed);
        await page.getByTestId(c.field).press(c.leave);
        assert.equal(await page.evaluate(() => document.activeElement.id), "stage");
        // What was typed is in force, and so is the key pressed after it.
        assert.equal(await value(page, c.field), c.typed);
        await page.keyboard.press(c.then);
        await frame(page); // the zoom's readout is written with the next picture
        const [id, expected] = c.expect;
        const got = id === "zoom-level" ? await page.getByTestId(id).textContent() : await value(page, id);
        assert.equal(got, expected);
        await page.keyboard.press("f");
      });
    }
    await page.getByTestId("reset-display").click();
  });

  test("a bad exposure or gamma is refused where it is typed and the last good one kept", async (t) => {
    const probe = { x: 120, y: 30 }; // a pixel whose colour moves with both settings
    const shown = () =>
      page.evaluate(([x, y]) => window.wzdisplayViewer.sample(x, y).display.join(), [probe.x, probe.y]);
    const cases = [
      { field: "exposure", good: "1", bad: "21", message: /Exposure must be a number from -20 to 20 stops; kept 1/ },
      { field: "exposure", good: "-2", bad: "-1e3", message: /Exposure .* kept -2/ },
      { field: "gamma", good: "1.6", bad: "0", message: /Gamma must be a number from 0.1 to 10; kept 1.6/ },
      { field: "gamma", good: "2", bad: "-2", message: /Gamma .* kept 2$/ },
    ];
    await page.getByTestId("transfer").selectOption("gamma");
    for (const c of cases) {
      await t.test(`${c.field} ${c.bad} after ${c.good}`, async () => {
        const field = page.getByTestId(c.field);
        await field.fill(c.good);
        await field.press("Enter");
        await waitDrawn(page, image.id);
        const good = await shown();
        await field.fill(c.bad);
        await frame(page);
        assert.equal(await field.getAttribute("aria-invalid"), "true");
        const message = page.getByTestId("field-message");
        assert.ok(await message.isVisible(), "no message shown");
        assert.match(await message.textContent(), c.message);
        assert.equal(await shown(), good, "the picture changed for a refused value");
        // Leaving the field puts the good value back into it.
        await field.press("Enter");
        assert.equal(await field.inputValue(), c.good);
        assert.equal(await field.getAttribute("aria-invalid"), null);
        assert.equal(await shown(), good);
      });
    }
    await page.getByTestId("reset-display").click();
  });

  test("the ends of each range are good values, in force once typed", async (t) => {
    const shown = () => page.evaluate(() => window.wzdisplayViewer.sample(120, 30).display.join());
    for (const [field, typed] of [
      ["exposure", "-20"],
      ["exposure", "20"],
      ["gamma", "0.1"],
      ["gamma", "10"],
    ]) {
      await t.test(`${field} ${typed}`, async () => {
        await page.getByTestId("reset-display").click();
        await page.getByTestId("transfer").selectOption("gamma");
        const input = page.getByTestId(field);
        await input.fill(field === "exposure" ? "0" : "1");
        await input.press("Enter");
        await waitDrawn(page, image.id);
        const before = await shown();
        await input.fill(typed);
        await input.press("Enter");
        assert.equal(await input.getAttribute("aria-invalid"), null);
        assert.equal(await input.inputValue(), typed);
        await waitDrawn(page, image.id);
        assert.notEqual(await shown(), before, "the picture did not change");
      });
    }
    await page.getByTestId("reset-display").click();
  });

  test("Reset and R put exposure, offset and transfer back", async (t) => {
    for (const how of ["button", "key"]) {
      await t.test(how, async () => {
        await page.getByTestId("transfer").selectOption("gamma");
        await page.getByTestId("gamma").fill("1.8");
        await page.getByTestId("gamma").press("Enter");
        await page.getByTestId("exposure").fill("2");
        await page.getByTestId("exposure").press("Enter");
        await page.getByTestId("offset").fill("0.25");
        await page.getByTestId("offset").press("Enter");
        if (how === "button") await page.getByTestId("reset-display").click();
        else await page.keyboard.press("r");
        await frame(page);
        assert.deepEqual(
          [await value(page, "exposure"), await value(page, "offset"), await value(page, "transfer")],
          ["0", "0", "srgb"],
        );
      });
    }
  });

  test("each zoom key zooms by its step", async (t) => {
    for (const [key, step] of [
      ["+", Math.SQRT2],
      ["=", Math.SQRT2],
      ["-", Math.SQRT1_2],
      ["_", Math.SQRT1_2],
    ]) {
      await t.test(key, async () => {
        await page.focus("#stage");
        await page.keyboard.press("0");
        const before = (await canvasView(page)).scale;
        await page.keyboard.press(key);
        const after = (await canvasView(page)).scale;
        assert.ok(Math.abs(after / before - step) < 1e-9, `${before} -> ${after}`);
      });
    }
    await page.keyboard.press("f");
  });

  test("exposure keys stop where the slider does", async () => {
    const slider = page.getByTestId("exposure-slider");
    const [min, max] = [await slider.getAttribute("min"), await slider.getAttribute("max")];
    await page.focus("#stage");
    // Half a stop a press: more presses than the range holds, each way.
    const presses = 2 * (Number(max) - Number(min));
    for (let i = 0; i < presses; ++i) await page.keyboard.press("e");
    assert.deepEqual([await value(page, "exposure"), await slider.inputValue()], [max, max]);
    for (let i = 0; i < 2 * presses; ++i) await page.keyboard.press("E");
    assert.deepEqual([await value(page, "exposure"), await slider.inputValue()], [min, min]);
    // A number field cannot go past them either.
    const field = page.getByTestId("exposure");
    assert.deepEqual([await field.getAttribute("max"), await field.getAttribute("min")], [max, min]);
    await page.getByTestId("reset-display").click();
  });

  test("the side panels fold away by key and by button, and the picture takes their room", async () => {
    const small = await openPage(browser, server, { viewport: { width: 900, height: 600 } });
    await waitDrawn(small, image.id);
    const width = async () => (await small.getByTestId("canvas").boundingBox()).width;
    const scale = async () => (await canvasView(small)).scale;
    const both = { width: await width(), scale: await scale() };
    const list = (await small.getByTestId("catalogue-panel").boundingBox()).width;
    await small.focus("#stage");
    await small.keyboard.press("[");
    assert.equal(await small.getByTestId("catalogue-panel").isVisible(), false);
    const one = await width();
    assert.ok(one >= both.width + list - 10, `canvas ${both.width} -> ${one} px without the image list of ${list} px`);
    await small.getByTestId("toggle-pixel").click();
    assert.equal(await small.getByTestId("inspector").isVisible(), false);
    const none = await width();
    assert.ok(none >= 890, `canvas ${none} px without either panel in a 900 px window`);
    await frame(small);
    assert.ok((await scale()) > both.scale, "the fitted picture did not grow");
    // Back by button and key.
    await small.getByTestId("toggle-images").click();
    await small.keyboard.press("]");
    assert.ok(await small.getByTestId("catalogue-panel").isVisible());
    assert.ok(await small.getByTestId("inspector").isVisible());
    assert.equal(await width(), both.width);
    await small.context().close();
  });

  test("tev's keys: digits choose images, Shift+digits channels, Shift+C the colour, C the crop; Ctrl's are the browser's", async () => {
    const second = await sendImage(server, { ...layered, name: "second" });
    const entries = page.locator('[data-testid="catalogue-entry"]');
    await eventually("both images listed", async () => (await entries.count()) === 2);
    const listed = (await entries.evaluateAll((lis) => lis.map((li) => li.dataset.imageId))).map(Number);
    assert.deepEqual([...listed].sort(), [image.id, second.id].sort());
    const canvas = page.getByTestId("canvas");
    const shows = (name, value) =>
      page.waitForFunction(
        ([name, value]) => document.querySelector('[data-testid="canvas"]').dataset[name] === value,
        [name, value],
      );
    await page.focus("#stage");
    for (const n of [2, 1, 2]) {
      await page.keyboard.press(String(n));
      await shows("imageId", String(listed[n - 1]));
    }
    // A digit beyond the list leaves the image as it is.
    await page.keyboard.press("9");
    await frame(page);
    assert.equal(await canvas.getAttribute("data-image-id"), String(listed[1]));

    // The layer's channels, in the order the channel list gives them.
    const channels = await page
      .getByTestId("channel-select")
      .evaluate((s) => Array.from(s.options, (o) => o.value).filter((v) => v.startsWith("channel:")));
    assert.ok(channels.length >= 3, `${channels}`);
    for (const [key, mode] of [
      ["Shift+2", channels[1]],
      ["Shift+1", channels[0]],
      ["Shift+C", "colour"],
      ["Shift+3", channels[2]],
      ["a", "alpha"],
      ["Shift+C", "colour"],
    ]) {
      await page.keyboard.press(key);
      await shows("mode", mode);
    }
    // C arms the crop and C again (or Escape) disarms it; neither changes what is shown.
    const stage = page.locator("#stage");
    await page.keyboard.press("c");
    assert.match(await stage.getAttribute("class"), /\bcropping\b/);
    await page.keyboard.press("c");
    assert.doesNotMatch(await stage.getAttribute("class"), /\bcropping\b/);
    await page.keyboard.press("c");
    await page.keyboard.press("Escape");
    assert.doesNotMatch(await stage.getAttribute("class"), /\bcropping\b/);
    assert.equal(await canvas.getAttribute("data-mode"), "colour");

    // With Ctrl, Alt or Meta a key is left to the browser.
    const takenWith = await page.evaluate(() => {
      const stage = document.getElementById("stage");
      return ["ctrlKey", "altKey", "metaKey"].filter((modifier) => {
        const e = new KeyboardEvent("keydown", { key: "1", code: "Digit1", [modifier]: true, bubbles: true, cancelable: true });
        stage.dispatchEvent(e);
        return e.defaultPrevented;
      });
    });
    assert.deepEqual(takenWith, []);

    // The help lists both families.
    const labels = await page.evaluate(() => window.wzdisplayViewer.parts.keys.table.map((r) => r.label));
    for (const label of ["1 … 9", "Shift+1 … 9", "C", "Shift+C"]) assert.ok(labels.includes(label), label);
    await page.keyboard.press(String(listed.indexOf(image.id) + 1));
    await shows("imageId", String(image.id));
  });

  test("? shows every key of the table the keys run by, and Escape closes it", async () => {
    const table = await page.evaluate(() =>
      window.wzdisplayViewer.parts.keys.table.map((r) => ({ keys: r.keys.join(" "), label: r.label, does: r.does })),
    );
    assert.ok(table.length >= 20);
    await page.focus("#stage");
    await page.keyboard.press("?");
    const help = page.getByTestId("help");
    assert.ok(await help.isVisible());
    const listed = await help.locator('[data-testid="help-key"]').evaluateAll((dts) =>
      dts.map((dt) => ({ keys: dt.dataset.keys, label: dt.textContent, does: dt.nextElementSibling.textContent })),
    );
    assert.deepEqual(listed, table);
    await page.keyboard.press("Escape");
    assert.equal(await help.isVisible(), false);
    await page.getByTestId("help-button").click();
    assert.ok(await help.isVisible());
    await page.getByTestId("help-close").click();
    assert.equal(await help.isVisible(), false);

    // Every key of the table is taken by the page, and a key outside it is not.
    const taken = await page.evaluate(() => {
      const stage = document.getElementById("stage");
      const keys = window.wzdisplayViewer.parts.keys.table.flatMap((r) => r.keys).filter((k) => k !== "s");
      const press = (key) => {
        const e = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
        stage.dispatchEvent(e);
        return e.defaultPrevented;
      };
      return { missed: keys.filter((k) => !press(k)), strays: ["j", "q", "F5"].filter(press) };
    });
    assert.deepEqual(taken, { missed: [], strays: [] });
  });
});

// ---------------------------------------------------------------------------
// The view in the URL.

// What a page shows: the picture's view, the settings and the panels.
async function shownView(page) {
  const v = await canvasView(page);
  return {
    imageId: v.imageId,
    layer: v.layer,
    mode: v.mode,
    scale: v.scale,
    ox: v.ox,
    oy: v.oy,
    exposure: await value(page, "exposure"),
    offset: await value(page, "offset"),
    transfer: await value(page, "transfer"),
    reference: await page.getByTestId("compare-reference").textContent(),
    compare: await value(page, "compare-mode"),
    gamma: await value(page, "gamma"),
    images: await page.getByTestId("catalogue-panel").isVisible(),
    pixel: await page.getByTestId("inspector").isVisible(),
  };
}

// The page's URL once it has stopped changing (it follows the view at most every 250 ms).
async function settledUrl(page) {
  let previous = "";
  let steady = 0;
  return eventually("the URL to settle", async () => {
    await new Promise((r) => setTimeout(r, 150));
    const url = page.url();
    steady = url === previous ? steady + 1 : 0;
    previous = url;
    return steady >= 3 ? url : null;
  });
}

async function changeView(page) {
  await page.getByTestId("layer-select").selectOption("diffuse");
  await page.getByTestId("channel-select").selectOption("channel:diffuse.G");
  await page.getByTestId("transfer").selectOption("gamma");
  await page.getByTestId("gamma").fill("1.8");
  await page.getByTestId("exposure").fill("1.5");
  await page.focus("#stage");
  await page.keyboard.press("0");
  await page.keyboard.press("+");
  await page.keyboard.press("+");
  const box = await page.getByTestId("canvas").boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.move(at.x + 37, at.y - 21, { steps: 4 });
  await page.mouse.up();
  await page.keyboard.press("]");
}

describe("the view in the page's URL", otherSuite, () => {
  let server;
  let browser;
  let image;

  before(async () => {
    server = await DisplayServer.start();
    await sendImage(server, layered);
    image = await server.settledImage(layered.name);
    // Newer, so a page opened plainly would show it first.
    await sendImage(server, { ...layered, name: "newer", width: 64, height: 48 });
    await server.settledImage("newer");
    browser = await launchBrowser(launchArgs);
  });

  after(() => closeAll(browser, server));

  test("a page opened with the URL of a view shows that view", async () => {
    const viewport = { width: 1000, height: 700 };
    const first = await openPage(browser, server, { viewport });
    await first.locator(`[data-testid="catalogue-entry"][data-image-id="${image.id}"]`).click();
    await waitDrawn(first, image.id);
    // Compared with the other image, and an offset: kept in the URL like the rest.
    await first.locator('[data-testid="catalogue-entry"][data-image-name="newer"]').click({ button: "right" });
    await first.getByTestId("compare-mode").selectOption("absolute-error");
    await first.getByTestId("offset").fill("0.25");
    await changeView(first);
    await waitDrawn(first, image.id);
    const url = await settledUrl(first);
    const view = await shownView(first);
    assert.deepEqual([view.reference, view.compare, view.offset], ["newer (64×48)", "absolute-error", "0.25"]);
    assert.equal(view.layer, "diffuse");
    assert.equal(view.mode, "channel:diffuse.G");
    assert.equal(view.pixel, false);
    const fragment = new URLSearchParams(new URL(url).hash.slice(1));
    assert.equal(fragment.get("image"), layered.name);
    assert.equal(fragment.get("id"), String(image.id));

    // Another page, as on another machine: nothing carried over but the URL.
    const second = await openPage(browser, server, { viewport, path: new URL(url).pathname + new URL(url).hash });
    await waitDrawn(second, image.id);
    assert.deepEqual(await shownView(second), view);
    assert.equal(await settledUrl(second), url);
    await first.context().close();
    await second.context().close();
  });

  test("a view whose image is not there yet opens when it comes", async () => {
    const page = await openPage(browser, server, {
      path: "/#image=later&layer=diffuse&show=channel%3Adiffuse.R&exposure=-1&view=fit&hide=images",
    });
    // The connection's mark is in the hidden image list.
    await page.waitForFunction(() => document.getElementById("connection").dataset.state === "open");
    await eventually("the page to say what it waits for", async () =>
      /later/.test(await page.locator("#stage-message").textContent()),
    );
    assert.equal((await canvasView(page)).imageId, "", "another image was opened meanwhile");
    assert.equal(await page.getByTestId("catalogue-panel").isVisible(), false);
    await sendImage(server, { ...layered, name: "later" });
    const later = await server.settledImage("later");
    await waitDrawn(page, later.id);
    const view = await shownView(page);
    assert.deepEqual([view.layer, view.mode, view.exposure], ["diffuse", "channel:diffuse.R", "-1"]);
    await page.context().close();
  });
});

describe("the view in the URL of a page behind an access token", otherSuite, () => {
  let server;
  let browser;

  before(async () => {
    server = await DisplayServer.startBehindToken();
    await sendImage(server, layered);
    browser = await launchBrowser(launchArgs);
  });

  after(() => closeAll(browser, server));

  test("the token is traded for the cookie, the view is restored, and no URL holds the token", async () => {
    const image = await server.settledImage(layered.name);
    const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    page.setDefaultTimeout(20000);
    const urls = [];
    page.on("framenavigated", (f) => urls.push(f.url()));
    const view = `image=${layered.name}&id=${image.id}&layer=diffuse&show=colour&exposure=2&view=2,80,50`;
    await page.goto(server.url(`/?token=${encodeURIComponent(server.token)}#${view}`));
    await waitDrawn(page, image.id);
    const shown = await shownView(page);
    assert.deepEqual([shown.layer, shown.exposure, shown.scale], ["diffuse", "2", 2]);
    // The view keeps changing; the URL follows it, and never with the token.
    await changeView(page);
    urls.push(await settledUrl(page));
    await page.keyboard.press("e");
    urls.push(await settledUrl(page));
    assert.match(urls.at(-1), /exposure=2(&|$)/);
    for (const url of urls) {
      assert.ok(!url.includes(server.token) && !/token/i.test(url), `the token in ${url}`);
      assert.equal(new URL(url).search, "", url);
    }
    await context.close();
  });
});
