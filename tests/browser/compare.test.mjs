// Comparing two renders in the viewer, in headless Chromium against a live wzdisplay:
// a reference chosen by right-click, the A/B flip, the wipe, and the differences and
// their statistics, checked against what the test computes from the servers' floats.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  DisplayServer,
  canvasColours,
  closeAll,
  displayByte,
  eventually,
  launchBrowser,
  pagePoint,
  render,
  view,
  viewerPage,
  waitDrawn,
} from "./harness.mjs";

// The differences as their definitions read, in doubles of the two floats (eps 0.01).
const differences = {
  error: (a, b) => a - b,
  "absolute-error": (a, b) => Math.abs(a - b),
  "squared-error": (a, b) => (a - b) ** 2,
  "relative-absolute-error": (a, b) => Math.abs(a - b) / (Math.abs(b) + 0.01),
  "relative-squared-error": (a, b) => (a - b) ** 2 / (b * b + 0.01),
};

// Within a half's rounding (11 significant bits), or of zero.
function closeToHalf(shown, expected) {
  return Math.abs(shown - expected) <= Math.max(Math.abs(expected) * 2 ** -10, 2 ** -24);
}

function points(width, height) {
  const list = [];
  for (let j = 0; j < 4; ++j) {
    for (let i = 0; i < 5; ++i) list.push([Math.round((i * (width - 1)) / 4), Math.round((j * (height - 1)) / 3)]);
  }
  return list;
}

// Displayed bytes against expected ones, within one step: the tiles are halves.
function colourMismatches(at, shown, expected) {
  const bad = [];
  at.forEach((p, k) => {
    if (shown[k].some((v, i) => Math.abs(v - expected[k][i]) > 1)) {
      bad.push(`(${p}) shown ${shown[k]} expected ${expected[k]}`);
    }
  });
  return bad;
}

function entry(page, id) {
  return page.locator(`[data-testid="catalogue-entry"][data-image-id="${id}"]`);
}

async function canvasData(page) {
  return page.getByTestId("canvas").evaluate((c) => ({ ...c.dataset }));
}

const suite = { timeout: 120000 };

describe("wzdisplay viewer comparing two images", suite, () => {
  let server;
  let browser;
  let page;
  let a; // the image shown: 96 x 64, colour and a diffuse layer
  let b; // the reference: 80 x 60, colour only
  let fa;
  let fb;
  let rgbA;
  let rgbB;

  before(async () => {
    server = await DisplayServer.start();
    await render(server, { name: "before", resolution: "80x60", outputs: ["RGBA RGBA"] });
    await render(server, { name: "after", resolution: "96x64", outputs: ["RGBA RGBA", "diffuse RGB"] });
    b = await server.settledImage("before");
    a = await server.settledImage("after");
    fa = await server.pixels(a.id);
    fb = await server.pixels(b.id);
    rgbA = ["R", "G", "B"].map((c) => a.channels.indexOf(c));
    rgbB = ["R", "G", "B"].map((c) => b.channels.indexOf(c));
    browser = await launchBrowser();
    page = await viewerPage(browser, server);
    await entry(page, a.id).click();
    await waitDrawn(page, a.id);
  });

  after(() => closeAll(browser, server));

  test("a right-click on an image in the list makes it the reference, marked in the list", async () => {
    await entry(page, b.id).click({ button: "right" });
    const marked = async () => (await entry(page, b.id).getAttribute("data-reference")) === "1";
    await eventually("the reference's mark", marked);
    assert.equal(await entry(page, a.id).getAttribute("data-reference"), "0");
    assert.equal(await page.getByTestId("compare-reference").getAttribute("data-image-id"), String(b.id));
    // Still showing the image, now in an A/B flip with the reference.
    await waitDrawn(page, a.id);
    const d = await canvasData(page);
    assert.equal(d.compareMode, "flip");
    assert.equal(d.compareShowing, "image");
  });

  test("X flips between the image and the reference in place", async () => {
    const at = points(80, 60);
    const expect = (frame, rgb) => at.map(([x, y]) => rgb.map((c) => displayByte(frame.at(c, x, y))));
    const shownA = expect(fa, rgbA);
    const shownB = expect(fb, rgbB);
    assert.notDeepEqual(shownA, shownB, "the two renders look the same at the sample points");
    assert.deepEqual(colourMismatches(at, await canvasColours(page, at), shownA), []);
    // Over the picture, which of the two is on screen.
    const badge = page.getByTestId("compare-badge");
    assert.equal(await badge.textContent(), "A · after");
    assert.equal(await badge.isVisible(), true);
    const before = await view(page);
    await page.keyboard.press("x");
    await eventually("the reference shown", async () => (await canvasData(page)).compareShowing === "reference");
    await waitDrawn(page, a.id);
    assert.deepEqual(colourMismatches(at, await canvasColours(page, at), shownB), []);
    assert.equal(await badge.textContent(), "B · before (reference)");
    const after = await view(page);
    assert.deepEqual([after.scale, after.ox, after.oy], [before.scale, before.ox, before.oy]);
    await page.keyboard.press("x");
    await eventually("the image shown again", async () => (await canvasData(page)).compareShowing === "image");
    assert.deepEqual(colourMismatches(at, await canvasColours(page, at), shownA), []);
  });

  test("the wipe shows the image left of its divider and the reference right of it", async () => {
    await page.getByTestId("compare-mode").selectOption("wipe");
    await waitDrawn(page, a.id);
    assert.equal(await page.getByTestId("compare-badge").textContent(), "A · after  |  B · before");
    // The divider starts in the middle; drag it to image column 30.
    const d = await canvasData(page);
    assert.equal(Number(d.wipeX), 48);
    const v = await view(page);
    const box = await page.getByTestId("canvas").boundingBox();
    const from = { x: box.x + Number(d.wipeDeviceX) / v.dpr, y: (await pagePoint(page, 10, 30)).y };
    const to = await pagePoint(page, 30, 30, 0);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move((from.x + to.x) / 2, to.y);
    await page.mouse.move(to.x, to.y);
    await page.mouse.up();
    const moved = await canvasData(page);
    assert.ok(Math.abs(Number(moved.wipeX) - 30) < 0.5, `divider at ${moved.wipeX}`);
    // Dragging the divider did not pan the picture.
    assert.deepEqual([(await view(page)).ox, (await view(page)).oy], [v.ox, v.oy]);
    const at = [
      [5, 5],
      [28, 40],
      [31, 10],
      [60, 50],
      [79, 59],
    ];
    const expected = at.map(([x, y]) =>
      x < 30 ? rgbA.map((c) => displayByte(fa.at(c, x, y))) : rgbB.map((c) => displayByte(fb.at(c, x, y))),
    );
    assert.deepEqual(colourMismatches(at, await canvasColours(page, at), expected), []);

    // The divider is part of the view in the URL: another page opened with it has it there.
    const url = await eventually("the divider in the URL", async () => {
      const u = page.url();
      const wipe = Number(new URLSearchParams(new URL(u).hash.slice(1)).get("wipe"));
      return Math.abs(wipe - Number(moved.wipeX)) < 0.01 ? u : null;
    });
    const other = await browser.newPage({ viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 });
    await server.open(other, new URL(url).pathname + new URL(url).hash);
    await waitDrawn(other, a.id);
    const restored = await other.getByTestId("canvas").evaluate((c) => ({ ...c.dataset }));
    assert.equal(restored.compareMode, "wipe");
    assert.ok(Math.abs(Number(restored.wipeX) - Number(moved.wipeX)) < 0.01, `restored divider at ${restored.wipeX}`);
    await other.close();
  });

  test("each difference is the server's per channel, drawn through the transform, with its statistics", async (t) => {
    const at = points(80, 60);
    for (const [mode, f] of Object.entries(differences)) {
      await t.test(mode, async () => {
        await page.getByTestId("compare-mode").selectOption(mode);
        await eventually(`the ${mode} tiles`, async () => {
          const d = await canvasData(page);
          if (d.compareMode !== mode || d.pending !== "0") return false;
          const s = await page.evaluate(([x, y]) => window.wzdisplayViewer.sample(x, y), at[6]);
          const want = rgbA.map((c, k) => f(fa.at(c, ...at[6]), fb.at(rgbB[k], ...at[6])));
          return s && s.values.every((v, k) => closeToHalf(v, want[k]));
        });
        const distinct = new Set();
        for (const [x, y] of at) {
          const s = await page.evaluate(([x, y]) => window.wzdisplayViewer.sample(x, y), [x, y]);
          const want = rgbA.map((c, k) => f(fa.at(c, x, y), fb.at(rgbB[k], x, y)));
          want.forEach((w, k) => assert.ok(closeToHalf(s.values[k], w), `(${x},${y}) ${k}: ${s.values[k]} vs ${w}`));
          distinct.add(want.join());
        }
        assert.ok(distinct.size >= 5, `too few distinct differences: ${[...distinct]}`);
        // Beyond the reference (x >= 80) the difference is zero.
        const outside = await page.evaluate(() => window.wzdisplayViewer.sample(90, 10));
        assert.deepEqual(outside.values, [0, 0, 0]);
        const shown = await canvasColours(page, at);
        at.forEach(([x, y], k) => {
          const want = rgbA.map((c, i) => displayByte(f(fa.at(c, x, y), fb.at(rgbB[i], x, y))));
          const far = shown[k].some((v, i) => Math.abs(v - want[i]) > 1);
          assert.ok(!far, `(${x},${y}) shown ${shown[k]} want ${want}`);
        });

        // The panel: over the 80 x 60 common pixels of R, G and B.
        let sum = 0;
        let squares = 0;
        let max = -Infinity;
        for (let y = 0; y < 60; ++y) {
          for (let x = 0; x < 80; ++x) {
            for (let k = 0; k < 3; ++k) {
              const d = f(fa.at(rgbA[k], x, y), fb.at(rgbB[k], x, y));
              sum += d;
              squares += d * d;
              max = Math.max(max, d);
            }
          }
        }
        const n = 80 * 60 * 3;
        const figure = async (id) => Number(await page.getByTestId(id).getAttribute("data-value"));
        await eventually(`the ${mode} statistics`, async () => {
          const mean = await figure("compare-mean");
          return Math.abs(mean - sum / n) <= 1e-5 * Math.max(1, Math.abs(sum / n));
        });
        // The server's floats differ from these doubles by a float's rounding at most.
        const near = (got, want) => Math.abs(got - want) <= 1e-5 * Math.max(1, Math.abs(want));
        assert.ok(near(await figure("compare-rmse"), Math.sqrt(squares / n)), `rmse ${await figure("compare-rmse")}`);
        assert.ok(near(await figure("compare-max"), max), `max ${await figure("compare-max")} vs ${max}`);
        assert.match(await page.getByTestId("compare-common").textContent(), /compared over 80×60 common pixels/);
      });
    }
  });

  test("the inspector shows the image's, the reference's and the difference's values of every channel in every mode", async (t) => {
    const [x, y] = [41, 33];
    const cell = (id) => page.getByTestId(id);
    const valueOf = async (id) => Number(await cell(id).getAttribute("data-value"));
    const both = (c) => [fa.at(a.channels.indexOf(c), x, y), fb.at(b.channels.indexOf(c), x, y)];
    // In floats, as the server computes it.
    const near = (got, want) => Math.abs(got - want) <= 1e-5 * Math.max(1, Math.abs(want));
    // The flip and the wipe show the error beside the two values.
    const modes = { flip: differences.error, wipe: differences.error, ...differences };
    for (const [mode, f] of Object.entries(modes)) {
      await t.test(mode, async () => {
        await page.getByTestId("compare-mode").selectOption(mode);
        await waitDrawn(page, a.id);
        // Away and back, so that the answer awaited is of this mode's pixel request.
        const away = await pagePoint(page, 3, 3);
        await page.mouse.move(away.x, away.y);
        const p = await pagePoint(page, x, y);
        await page.mouse.move(p.x, p.y);
        await eventually(`the ${mode} values in the inspector`, async () => {
          if ((await cell("inspector-values").getAttribute("data-at")) !== `${x},${y}`) return false;
          for (const c of ["R", "G", "B", "A"]) {
            const shown = await cell(`inspector-difference-${c}`).getAttribute("data-value");
            if (shown === null || !near(Number(shown), f(...both(c)))) return false;
          }
          return true;
        });
        assert.equal(await cell("inspector-head").isVisible(), true, "the columns' headings");
        for (const c of ["R", "G", "B", "A"]) {
          const [own, ref] = both(c);
          assert.equal(await valueOf(`inspector-value-${c}`), own, `the image's ${c}`);
          assert.equal(await valueOf(`inspector-reference-${c}`), ref, `the reference's ${c}`);
        }
      });
    }
    await page.getByTestId("compare-mode").selectOption("absolute-error");
  });

  test("at 1280×720 the picture keeps most of the width and the inspector's three columns fit", async () => {
    await page.setViewportSize({ width: 1280, height: 720 });
    await page.getByTestId("compare-mode").selectOption("relative-squared-error");
    await waitDrawn(page, a.id);
    const p = await pagePoint(page, 7, 5);
    await page.mouse.move(p.x, p.y);
    await eventually("the inspector's answer", async () => (await page.getByTestId("inspector-values").getAttribute("data-at")) === "7,5");
    const layout = await page.evaluate(() => {
      const inspector = document.querySelector('[data-testid="inspector"]').getBoundingClientRect();
      const cut = [...document.querySelectorAll('[data-testid="inspector-values"] td.value')]
        .filter((td) => td.scrollWidth > td.clientWidth + 1 || td.getBoundingClientRect().right > inspector.right + 1)
        .map((td) => td.textContent);
      return { stage: document.getElementById("stage").getBoundingClientRect().width, cut };
    });
    assert.ok(layout.stage >= 0.6 * 1280, `the picture has ${layout.stage} of 1280 pixels`);
    assert.deepEqual(layout.cut, [], "values cut off");
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByTestId("compare-mode").selectOption("absolute-error");
    await waitDrawn(page, a.id);
  });

  test("a layer the reference lacks shows the image alone, with a note; dropping the reference shows it alone too", async () => {
    await page.getByTestId("layer-select").selectOption("diffuse");
    await eventually("the missing channel's note", async () =>
      /has no channel "diffuse\.R"/.test(await page.getByTestId("compare-message").textContent()),
    );
    assert.equal(await page.getByTestId("compare-message").isVisible(), true);
    // The image's own diffuse layer is drawn, not a picture waiting on the reference.
    await waitDrawn(page, a.id);
    const diffuse = ["diffuse.R", "diffuse.G", "diffuse.B"].map((c) => a.channels.indexOf(c));
    const at = points(96, 64);
    const wantDiffuse = at.map(([x, y]) => diffuse.map((c) => displayByte(fa.at(c, x, y))));
    assert.deepEqual(colourMismatches(at, await canvasColours(page, at), wantDiffuse), []);
    assert.equal((await canvasData(page)).compareMode, "");
    // Back on a layer both have, the comparison is on again and the note goes.
    await page.getByTestId("layer-select").selectOption("");
    await eventually("comparing again", async () => (await canvasData(page)).compareMode === "absolute-error");
    assert.equal(await page.getByTestId("compare-message").isVisible(), false);
    await page.getByTestId("compare-drop").click();
    await eventually("no reference", async () => (await entry(page, b.id).getAttribute("data-reference")) === "0");
    assert.equal(await page.getByTestId("compare-reference").textContent(), "none");
    await waitDrawn(page, a.id);
    const want = at.map(([x, y]) => rgbA.map((c) => displayByte(fa.at(c, x, y))));
    const alone = async () => colourMismatches(at, await canvasColours(page, at), want).length === 0;
    await eventually("the image alone", alone);
    assert.equal((await canvasData(page)).compareMode, "");
    assert.equal(await page.getByTestId("compare-badge").isVisible(), false);
  });
});
