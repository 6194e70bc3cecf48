// Files in the viewer, in headless Chromium against a live wzdisplay: an EXR dropped on
// the page is uploaded, listed and drawn (stretched by its pixel aspect) with the
// values it holds; a bad one is refused with the server's message; an image from a
// file named on the server's command line is reloaded; images are closed with the
// Delete key and the button. What the page shows is checked against the floats the
// server holds and against the values the test wrote.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  DisplayServer,
  canvasColours,
  closeAll,
  displayByte,
  dropFiles,
  eventually,
  exrFile,
  launchBrowser,
  view,
  viewerPage,
  waitDrawn,
} from "./harness.mjs";

// 7 × 5 pixels twice as wide as high; values exact in half floats.
const dropped = {
  width: 7,
  height: 5,
  pixelAspect: 2,
  channels: {
    R: (x) => x / 8,
    G: (x, y) => y / 4,
    B: () => 0.25,
    "spec.R": (x, y) => x + y,
  },
};

function flat(value) {
  return { width: 4, height: 3, channels: { R: () => value, G: () => value, B: () => value } };
}

describe("files in the viewer", () => {
  let server;
  let browser;
  let folder;
  let filePath;

  before(async () => {
    folder = mkdtempSync(path.join(tmpdir(), "wzdisplay-files-"));
    filePath = path.join(folder, "on-disk.exr");
    writeFileSync(filePath, exrFile(flat(0.5)));
    server = await DisplayServer.start({ extraArgs: [filePath] });
    browser = await launchBrowser();
  });

  after(async () => {
    await closeAll(browser, server);
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  async function openPage() {
    const errors = [];
    const page = await viewerPage(browser, server, { viewport: { width: 1000, height: 700 }, errors });
    await page.getByTestId("connection").and(page.locator('[data-state="open"]')).waitFor();
    return { page, errors };
  }

  const entry = (page, name) => page.locator(`[data-testid="catalogue-entry"][data-image-name="${name}"]`);

  test("an EXR dropped on the page is uploaded, shown stretched, with its values", async () => {
    const { page, errors } = await openPage();
    await dropFiles(page, [{ name: "dropped.exr", bytes: exrFile(dropped) }]);
    const image = await server.imageNamed("dropped.exr");
    assert.equal(image.pixelAspect, 2);
    assert.equal(image.source, "upload");
    await entry(page, "dropped.exr").waitFor();
    await waitDrawn(page, image.id);
    assert.match(await page.getByTestId("files-message").textContent(), /Opened dropped\.exr/);

    // The server holds what the file says, channel by channel.
    const frame = await server.pixels(image.id);
    for (const [c, name] of image.channels.entries()) {
      for (let y = 0; y < dropped.height; ++y)
        for (let x = 0; x < dropped.width; ++x) assert.equal(frame.at(c, x, y), dropped.channels[name](x, y), name);
    }
    // Drawn twice as wide as high, and every pixel's colour is its display value.
    const canvas = page.getByTestId("canvas");
    const sx = Number(await canvas.getAttribute("data-scale-x"));
    const sy = Number(await canvas.getAttribute("data-scale-y"));
    assert.ok(Math.abs(sx - 2 * sy) < 1e-9, `scales ${sx} × ${sy}`);
    const points = [];
    for (let y = 0; y < dropped.height; ++y) for (let x = 0; x < dropped.width; ++x) points.push([x, y]);
    const colours = await canvasColours(page, points);
    points.forEach(([x, y], k) => {
      const want = ["R", "G", "B"].map((n) => displayByte(dropped.channels[n](x, y)));
      assert.deepEqual(colours[k], want, `pixel ${x},${y}`);
    });
    // The page's own inspector agrees: the pixel under the cursor is the one drawn there.
    const box = await canvas.boundingBox();
    const ox = Number(await canvas.getAttribute("data-origin-x"));
    const oy = Number(await canvas.getAttribute("data-origin-y"));
    await page.mouse.move(box.x + ox + 5.5 * sx, box.y + oy + 1.5 * sy);
    await eventually("the inspector at 5,1", async () =>
      (await page.getByTestId("inspector-values").getAttribute("data-at")) === "5,1",
    );
    assert.equal(Number(await page.getByTestId("inspector-value-R").getAttribute("data-value")), 5 / 8);
    // An upload has no file to read again.
    assert.equal(await page.getByTestId("reload-image").isDisabled(), true);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("an EXR's pixels outside its data window are drawn as absent, and both windows are outlined", async () => {
    const { page, errors } = await openPage();
    // A white data window inside the frame, and one reaching out of it at the top left.
    const white = { R: () => 1, G: () => 1, B: () => 1 };
    for (const c of [
      { name: "inside.exr", data: [4, 2, 11, 6], frame: [0, 0, 15, 9], image: [16, 10], dataWindow: "4,2,8,5", displayWindow: "0,0,16,10" },
      { name: "beyond.exr", data: [-4, -2, 5, 3], frame: [0, 0, 15, 9], image: [20, 12], dataWindow: "0,0,10,6", displayWindow: "4,2,16,10" },
    ]) {
      await dropFiles(page, [{ name: c.name, bytes: exrFile({ channels: white, dataWindow: c.data, displayWindow: c.frame }) }]);
      const image = await server.imageNamed(c.name);
      assert.deepEqual([image.width, image.height], c.image, c.name);
      await entry(page, c.name).click();
      await waitDrawn(page, image.id);
      const canvas = page.getByTestId("canvas");
      assert.equal(await canvas.getAttribute("data-data-window"), c.dataWindow, c.name);
      assert.equal(await canvas.getAttribute("data-display-window"), c.displayWindow, c.name);
      assert.equal(await page.getByTestId("image-info-data-window").textContent(), c.dataWindow.replace(/^(\d+),(\d+),(\d+),(\d+)$/, "$1, $2  $3 × $4"));
      // Every pixel's centre: white inside the data window, a grey of the checker outside.
      const [dx, dy, dw, dh] = c.dataWindow.split(",").map(Number);
      const points = [];
      for (let y = 0; y < image.height; ++y) for (let x = 0; x < image.width; ++x) points.push([x, y]);
      const colours = await canvasColours(page, points);
      points.forEach(([x, y], k) => {
        const inside = x >= dx && x < dx + dw && y >= dy && y < dy + dh;
        const [r, g, b] = colours[k];
        if (inside) assert.deepEqual(colours[k], [255, 255, 255], `${c.name} ${x},${y}`);
        else assert.ok(r === g && g === b && r > 30 && r < 80, `${c.name} ${x},${y} is ${colours[k]}, not the checker`);
      });
      // The outlines: the data window's in blue along its top edge, the frame's in amber.
      const edge = await canvas.evaluate((el, [dx, dy, fx, fy]) => {
        const sx = Number(el.dataset.scaleX);
        const sy = Number(el.dataset.scaleY);
        const ox = Number(el.dataset.originX);
        const oy = Number(el.dataset.originY);
        const at = (x, y) => Array.from(el.getContext("2d").getImageData(Math.round(ox + x * sx), Math.round(oy + y * sy), 1, 1).data.slice(0, 3));
        // The frame's is dashed: any of the device pixels along its first pixel.
        const row = el.getContext("2d").getImageData(Math.round(ox + fx * sx), Math.round(oy + fy * sy), Math.max(12, Math.round(sx)), 1).data;
        const frame = [];
        for (let i = 0; i < row.length; i += 4) frame.push([row[i], row[i + 1], row[i + 2]].join(","));
        return { data: at(dx + 0.5, dy), frame };
      }, [dx + 1, dy, ...c.displayWindow.split(",").map(Number).slice(0, 2)]);
      assert.deepEqual(edge.data, [0x5a, 0x9b, 0xe6], `${c.name}: the data window's outline`);
      if (c.name === "beyond.exr") assert.ok(edge.frame.includes("232,163,61"), `${c.name}: no display window's outline in ${edge.frame}`);
      else assert.ok(!edge.frame.includes("232,163,61"), `${c.name}: a display window's outline where it is the image`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a file that is not an EXR, or a damaged one, is refused with a message and changes nothing", async () => {
    const { page } = await openPage();
    const before = (await server.catalogue()).map((i) => i.id);
    const good = exrFile(dropped);
    const damaged = Buffer.concat([good.subarray(0, 8), Buffer.alloc(200, 0x41)]);
    await dropFiles(page, [{ name: "damaged.exr", bytes: damaged }]);
    const message = page.getByTestId("files-message");
    await eventually("the refusal", async () => /Cannot open damaged\.exr: .*damaged\.exr/.test(await message.textContent()));
    assert.equal(await message.getAttribute("data-kind"), "error");
    await dropFiles(page, [{ name: "notes.txt", bytes: Buffer.from("just some text, no image") }]);
    await eventually("the refusal", async () => /notes\.txt is not an OpenEXR file/.test(await message.textContent()));
    assert.deepEqual((await server.catalogue()).map((i) => i.id), before);
    await page.close();
  });

  test("an image from a file on the server's command line is reloaded from it", async () => {
    const { page } = await openPage();
    const first = await server.imageNamed(filePath);
    assert.equal(first.source, "file");
    await entry(page, filePath).click();
    await waitDrawn(page, first.id);
    const reload = page.getByTestId("reload-image");
    assert.equal(await reload.isDisabled(), false);
    assert.equal((await page.evaluate(() => window.wzdisplayViewer.sample(1, 1))).values[0], 0.5);

    writeFileSync(filePath, exrFile(flat(0.25)));
    await reload.click();
    // The server sees the file change too and may read it again on its own, before the Reload
    // or after it: the checks go to whichever image holds the name, once the page has drawn it.
    await eventually("the reloaded image, drawn, with the file's new values", async () => {
      const current = (await server.catalogue()).find((i) => i.name === filePath);
      if (!current || current.id === first.id) return null;
      const drawn = await page.getByTestId("canvas").evaluate(
        (c, id) => c.dataset.imageId === String(id) && Number(c.dataset.frames) > 0 && c.dataset.pending === "0",
        current.id,
      );
      if (!drawn) return null;
      const sample = await page.evaluate(() => window.wzdisplayViewer.sample(1, 1));
      assert.deepEqual(sample.values, [0.25, 0.25, 0.25]);
      assert.deepEqual(sample.display, [displayByte(0.25), displayByte(0.25), displayByte(0.25)]);
      assert.equal((await server.pixels(current.id)).at(0, 3, 2), 0.25);
      return true;
    });
    await page.close();
  });

  test("an image whose file changes on disk is read again without asking, and keeps its view", async () => {
    const { page } = await openPage();
    const before = await server.imageNamed(filePath);
    await entry(page, filePath).click();
    await waitDrawn(page, before.id);
    const fitted = (await view(page)).scale;
    await page.locator("#stage").focus();
    await page.keyboard.press("-");
    await page.keyboard.press("-");
    const zoomed = await eventually("zoomed out", async () => {
      const { scale } = await view(page);
      return scale < fitted / 1.9 ? scale : null;
    });
    writeFileSync(filePath, exrFile(flat(0.125)));
    const after = await eventually("the file read again", async () => {
      const found = (await server.catalogue()).find((i) => i.name === filePath);
      return found && found.id !== before.id ? found : null;
    });
    await waitDrawn(page, after.id);
    await eventually("the new pixels shown", async () => {
      const sample = await page.evaluate(() => window.wzdisplayViewer.sample(1, 1));
      return sample && sample.values[0] === 0.125;
    });
    assert.equal((await view(page)).scale, zoomed);
    await page.close();
  });

  test("the Delete key and the button close the image shown, on the server too", async () => {
    const { page } = await openPage();
    await dropFiles(page, [{ name: "by-key.exr", bytes: exrFile(flat(1)) }]);
    const byKey = await server.imageNamed("by-key.exr");
    await waitDrawn(page, byKey.id);

    // Not while a field has the focus.
    await page.getByTestId("exposure").focus();
    await page.keyboard.press("Delete");
    await page.waitForTimeout(300);
    assert.ok((await server.catalogue()).some((i) => i.id === byKey.id));

    await page.locator("#stage").click();
    await page.keyboard.press("Delete");
    await entry(page, "by-key.exr").waitFor({ state: "detached" });
    assert.ok(!(await server.catalogue()).some((i) => i.id === byKey.id));

    await dropFiles(page, [{ name: "by-button.exr", bytes: exrFile(flat(1)) }]);
    const byButton = await server.imageNamed("by-button.exr");
    await waitDrawn(page, byButton.id);
    await page.getByTestId("delete-image").click();
    await entry(page, "by-button.exr").waitFor({ state: "detached" });
    assert.ok(!(await server.catalogue()).some((i) => i.id === byButton.id));
    // The file on the server's disk stays; only the catalogue lost its image.
    assert.ok((await server.catalogue()).some((i) => i.name === filePath));
    await page.close();
  });

  test("Reload all reads each listed image with a file again; Close all, once confirmed, drops those listed", async () => {
    const { page } = await openPage();
    // The second dropped while the first is still being sent: it waits its turn.
    for (const name of ["all-a.exr", "all-b.exr"]) await dropFiles(page, [{ name, bytes: exrFile(flat(1)) }]);
    for (const name of ["all-a.exr", "all-b.exr"]) await server.imageNamed(name);
    await eventually("the uploads' outcome", async () => (await page.getByTestId("files-message").textContent()) === "Opened all-b.exr");
    const message = page.getByTestId("files-message");
    const onDisk = await server.imageNamed(filePath);
    writeFileSync(filePath, exrFile(flat(0.75)));
    await page.getByTestId("reload-all").click();
    // Uploads have no file to read: only the one from the command line is read again.
    await eventually("the reload's outcome", async () => (await message.textContent()) === "Reloaded 1 image");
    const reloaded = (await server.catalogue()).find((i) => i.name === filePath);
    assert.notEqual(reloaded.id, onDisk.id);
    assert.equal((await server.pixels(reloaded.id)).at(0, 1, 1), 0.75);

    // Only what the filter lists, and only once the question is answered yes.
    await page.getByTestId("catalogue-filter").fill("all-");
    page.once("dialog", (d) => d.dismiss());
    await page.getByTestId("close-all").click();
    assert.doesNotMatch(await message.textContent(), /Clos/, "closing started though the question was answered no");
    assert.equal((await server.catalogue()).filter((i) => i.name.startsWith("all-")).length, 2);
    page.once("dialog", (d) => d.accept());
    await page.getByTestId("close-all").click();
    await eventually("the listed images closed", async () => (await server.catalogue()).every((i) => !i.name.startsWith("all-")));
    assert.ok((await server.catalogue()).some((i) => i.name === filePath), "an image the filter hid stays");
    await eventually("the outcome said", async () => (await message.textContent()) === "Closed 2 images");
    assert.equal(await page.getByTestId("close-all").isDisabled(), true, "nothing listed is left to close");
    await page.getByTestId("catalogue-filter").fill("");
    await page.close();
  });
});
