// The README's pictures of the viewer: renders the demo scene into a wzdisplay of the
// build, opens the page in headless Chromium and saves what it shows. A documentation
// step run by scripts/doc-images, not a test.
//
//   WZDISPLAY=build/bin/wzdisplay WZRENDER=build/bin/wzrender node tests/browser/dev/screenshots.mjs docs/images
import path from "node:path";
import { chromium } from "playwright-core";

import { DisplayServer, chromiumArgs, findChromium, render, waitDrawn } from "../harness.mjs";

const out = process.argv[2] || "docs/images";
const outputs = ["RGBA RGBA", "diffuse RGB", "Z FLOAT", "N VECTOR"];

const server = await DisplayServer.start();
const browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: chromiumArgs });
try {
  // Two renders of one scene to compare: a noisy one, and the reference with more samples.
  await render(server, { name: "beauty 16 spp", resolution: "960x540", outputs, extraArgs: ["--samples", "16"] });
  await render(server, { name: "beauty 1 spp", resolution: "960x540", outputs, extraArgs: ["--samples", "1"] });
  const noisy = await server.settledImage("beauty 1 spp");
  await server.settledImage("beauty 16 spp");

  const page = await browser.newPage({ viewport: { width: 1600, height: 900 }, deviceScaleFactor: 1 });
  await server.open(page, "/");
  const entry = (name) => page.locator(`[data-testid="catalogue-entry"][data-image-name="${name}"]`);
  await entry("beauty 1 spp").click();
  await waitDrawn(page, noisy.id);

  // The wipe: the noisy render left of the divider, the reference right of it.
  await entry("beauty 16 spp").click({ button: "right" });
  await page.getByTestId("compare-mode").selectOption("wipe");
  await waitDrawn(page, noisy.id);
  await page.waitForTimeout(500);
  await page.screenshot({ path: path.join(out, "viewer-wipe.png") });

  // What the noise is: the absolute error, brightened, with its mean, RMSE and maximum.
  await page.getByTestId("compare-mode").selectOption("absolute-error");
  await page.getByTestId("exposure").fill("3");
  await page.locator("#stage").focus();
  await waitDrawn(page, noisy.id);
  await page.mouse.move(560, 480);
  await page.waitForTimeout(800);
  await page.screenshot({ path: path.join(out, "viewer-difference.png") });

  // A crop of the comparison (C, then a drag): the compare figures are the crop's.
  const cropBetween = async ([x0, y0], [x1, y1]) => {
    await page.locator("#stage").focus();
    await page.keyboard.press("c");
    await page.mouse.move(x0, y0);
    await page.mouse.down();
    await page.mouse.move(x1, y1, { steps: 8 });
    await page.mouse.up();
    await page.waitForFunction(() => document.querySelector('[data-testid="canvas"]').dataset.crop !== "");
  };
  await cropBetween([520, 380], [760, 560]);
  await page.waitForFunction(() => /of the crop/.test(document.querySelector('[data-testid="compare-common"]').textContent));
  await page.waitForTimeout(500);
  await page.screenshot({ path: path.join(out, "viewer-crop-compare.png") });

  // The same crop of the image alone, with the statistics and histogram of its pixels.
  await page.getByTestId("compare-drop").click();
  await page.getByTestId("reset-display").click();
  await page.evaluate(() => (document.getElementById("statistics").open = true));
  await page.locator("#stage").focus();
  await waitDrawn(page, noisy.id);
  await page.waitForFunction(() => document.querySelector('[data-testid="statistics"]').dataset.region !== "");
  await page.waitForTimeout(500);
  await page.screenshot({ path: path.join(out, "viewer-crop.png") });
  await page.keyboard.press("Escape");

  // Depth in false colour over 4 to 12 scene units (exposure −3, offset −0.5), with its
  // statistics; the sky's depth is far beyond, at the map's end.
  await page.getByTestId("reset-display").click();
  await page.getByTestId("layer-select").selectOption("");
  await page.getByTestId("channel-select").selectOption("channel:Z");
  await page.getByTestId("transfer").selectOption("falsecolour");
  await page.getByTestId("exposure").fill("-3");
  await page.getByTestId("offset").fill("-0.5");
  await page.locator("#stage").focus();
  await waitDrawn(page, noisy.id);
  await page.mouse.move(700, 420);
  await page.waitForTimeout(800);
  await page.screenshot({ path: path.join(out, "viewer-false-colour.png") });
  console.log(`wrote ${out}/viewer-wipe.png, viewer-difference.png, viewer-crop-compare.png, viewer-crop.png, viewer-false-colour.png`);
} finally {
  await browser.close();
  await server.stop();
}
