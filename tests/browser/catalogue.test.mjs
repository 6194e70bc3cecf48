// The image list of the viewer in headless Chromium against a live wzdisplay: a list
// longer than its panel follows the keys, a filter narrows it, long names stay on one
// line, and controls that do nothing now look so.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  DisplayServer,
  closeAll,
  eventually,
  launchBrowser,
  pagePoint,
  sendImage,
  viewerPage,
  waitDrawn,
} from "./harness.mjs";

const suite = { timeout: 120000 };

const count = 24;
// Every name is long enough to need more than the panel's width.
const nameOf = (k) => `lighting_v${String(k).padStart(3, "0")}_${k % 2 ? "beauty" : "shadow"}_pass_with_a_long_name`;

function entries(page) {
  return page.getByTestId("catalogue-entry");
}

// The selected entry's box against the list panel's visible box.
async function selectedPlace(page) {
  return page.evaluate(() => {
    const panel = document.querySelector('[data-testid="catalogue-panel"]').getBoundingClientRect();
    const li = document.querySelector('[data-testid="catalogue-entry"].selected');
    if (!li) return null;
    const box = li.getBoundingClientRect();
    // Within a pixel: the boxes have fractional edges.
    return { name: li.dataset.imageName, inside: box.top >= panel.top - 1 && box.bottom <= panel.bottom + 1 };
  });
}

describe("wzdisplay viewer's image list", suite, () => {
  let server;
  let browser;
  let page;

  before(async () => {
    server = await DisplayServer.start();
    for (let k = 0; k < count; ++k) {
      await sendImage(server, { name: nameOf(k), width: 8, height: 8, channels: ["R", "G", "B"], value: () => k / count });
    }
    browser = await launchBrowser();
    page = await viewerPage(browser, server, { viewport: { width: 1280, height: 600 } });
    await eventually("every image listed", async () => (await entries(page).count()) === count);
  });

  after(() => closeAll(browser, server));

  test("the arrow keys keep the selected image in sight", async () => {
    await entries(page).first().click();
    const names = await entries(page).evaluateAll((l) => l.map((e) => e.dataset.imageName));
    for (let k = 1; k < count; ++k) {
      await page.keyboard.press("ArrowDown");
      await eventually(`image ${k} selected and in sight`, async () => {
        const at = await selectedPlace(page);
        return at && at.name === names[k] && at.inside;
      });
    }
    for (let k = count - 2; k >= 0; --k) {
      await page.keyboard.press("ArrowUp");
      await eventually(`image ${k} selected and in sight`, async () => {
        const at = await selectedPlace(page);
        return at && at.name === names[k] && at.inside;
      });
    }
  });

  test("long names stay on one line, whole in the tooltip", async () => {
    const shapes = await entries(page).evaluateAll((list) =>
      list.map((li) => {
        const name = li.querySelector(".name");
        return { lines: name.getBoundingClientRect().height / parseFloat(getComputedStyle(name).lineHeight || "16"), title: li.title, text: name.textContent };
      }),
    );
    for (const s of shapes) {
      assert.ok(s.lines < 1.5, `"${s.text}" takes ${s.lines.toFixed(1)} lines`);
      assert.ok(s.title.startsWith(s.text), `the tooltip "${s.title}" holds the whole name`);
    }
  });

  test("the filter lists only the names holding its text, and the keys move among them", async () => {
    const filter = page.getByTestId("catalogue-filter");
    await filter.fill("BEAUTY");
    const shown = async () =>
      page.getByTestId("catalogue-entry").evaluateAll((l) => l.filter((e) => !e.hidden && e.offsetParent).map((e) => e.dataset.imageName));
    const expected = Array.from({ length: count }, (_, k) => nameOf(k))
      .filter((n) => n.includes("beauty"))
      .reverse(); // newest first
    await eventually("the filtered list", async () => JSON.stringify(await shown()) === JSON.stringify(expected));
    // In the box, the arrows choose among the images listed, as they do outside it.
    await filter.press("ArrowDown");
    await eventually("a listed image selected", async () => expected.includes((await selectedPlace(page))?.name));
    const first = (await selectedPlace(page)).name;
    await filter.press("ArrowDown");
    await eventually("the next listed image", async () => {
      const at = await selectedPlace(page);
      return at && at.name === expected[expected.indexOf(first) + 1];
    });
    // A render arriving meanwhile is listed only if it matches.
    await sendImage(server, { name: "late_shadow", width: 8, height: 8, channels: ["R", "G", "B"], value: () => 0.5 });
    await sendImage(server, { name: "late_beauty", width: 8, height: 8, channels: ["R", "G", "B"], value: () => 0.5 });
    await eventually("the matching newcomer listed", async () => (await shown()).includes("late_beauty"));
    assert.ok(!(await shown()).includes("late_shadow"));
    await filter.press("Escape");
    await eventually("every image listed again", async () => (await shown()).length === count + 2);
  });

  test("the inspector forgets the pixel of an image left, unless the cursor is over the new one", async () => {
    const first = await server.imageNamed(nameOf(count - 1));
    await page.locator(`[data-testid="catalogue-entry"][data-image-id="${first.id}"]`).click();
    await waitDrawn(page, first.id);
    const p = await pagePoint(page, 5, 6);
    await page.mouse.move(p.x, p.y);
    await eventually("the pixel inspected", async () => (await page.getByTestId("inspector-values").getAttribute("data-at")) === "5,6");
    // Off the picture: the inspector still shows that pixel of this image...
    const box = await page.getByTestId("inspector").boundingBox();
    await page.mouse.move(box.x + 10, box.y + 10);
    assert.equal(await page.getByTestId("inspector-x").textContent(), "5");
    // ...but not of the next one.
    await page.keyboard.press("ArrowDown");
    await eventually("the next image shown", async () => (await selectedPlace(page)).name !== first.name);
    await eventually("no pixel inspected", async () => (await page.getByTestId("inspector-x").textContent()) === "–");
    // Over the picture, the next image's own pixel under the cursor.
    await page.mouse.move(p.x, p.y);
    await eventually("the pixel under the cursor", async () => (await page.getByTestId("inspector-values").getAttribute("data-at")) === "5,6");
    const before = (await selectedPlace(page)).name;
    await page.keyboard.press("ArrowDown");
    await eventually("the one after shown", async () => (await selectedPlace(page)).name !== before);
    await eventually("its pixel under the cursor", async () => (await page.getByTestId("inspector-values").getAttribute("data-at")) === "5,6");
  });

  test("an image the server drops to make room is said above the list, with the limit", async () => {
    const small = await DisplayServer.start({ extraArgs: ["--max-images", "3"] });
    const other = await browser.newPage({ viewport: { width: 1280, height: 600 }, deviceScaleFactor: 1 });
    try {
      const tiny = (name) => ({ name, width: 8, height: 8, channels: ["R", "G", "B"], value: () => 0.25 });
      for (const name of ["oldest", "middle", "newest"]) await sendImage(small, tiny(name));
      await small.open(other, "/");
      await eventually("three images listed", async () => (await other.getByTestId("catalogue-entry").count()) === 3);
      const notice = other.getByTestId("catalogue-notice");
      assert.equal(await notice.isVisible(), false, "nothing was dropped since the page opened");
      await sendImage(small, tiny("fourth"));
      await eventually("the drop said", async () => /\u201coldest\u201d was dropped/.test(await notice.textContent()));
      assert.match(await notice.textContent(), /limit of 3 images \(--max-images\)/);
      assert.equal(await notice.isVisible(), true);
      await notice.click();
      assert.equal(await notice.isVisible(), false);
    } finally {
      await other.close();
      await small.stop();
    }
  });

  test("disabled controls look disabled", async () => {
    // No reference is set, so dropping one does nothing; fitting the view does something.
    const look = (id) =>
      page.getByTestId(id).evaluate((el) => ({ disabled: el.disabled, opacity: Number(getComputedStyle(el).opacity), colour: getComputedStyle(el).color }));
    const off = await look("compare-drop");
    const on = await look("zoom-fit");
    assert.equal(off.disabled, true);
    assert.equal(on.disabled, false);
    assert.ok(off.opacity < on.opacity, `disabled opacity ${off.opacity}, enabled ${on.opacity}`);
    assert.notEqual(off.colour, on.colour);
  });
});
