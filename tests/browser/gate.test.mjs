// Only the viewer's own page gets in: in headless Chromium, pages of other origins
// (another local port, another loopback name, a name rebound to 127.0.0.1) get
// nothing from wzdisplay over fetch or WebSocket, while the server's own page still
// loads under its Content-Security-Policy, draws, and saves the image as EXR.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import http from "node:http";
import { after, before, describe, test } from "node:test";

import { DisplayServer, chromiumArgs, freePort, launchBrowser, render } from "./harness.mjs";

const suite = { timeout: 120000 };

// What a hostile page tries: read the list and the pixels, open the live feed.
async function attack(page, base, id) {
  return page.evaluate(
    async ({ base, id }) => {
      const result = {};
      for (const [name, path] of [
        ["list", "/api/images"],
        ["pixels", `/api/images/${id}/pixels`],
        ["exr", `/api/images/${id}/exr`],
      ]) {
        try {
          const res = await fetch(base + path, { credentials: "include" });
          result[name] = `read ${res.status} ${(await res.arrayBuffer()).byteLength} bytes`;
        } catch {
          result[name] = "failed";
        }
        // Unreadable to the page either way, but the browser sees the server's answer.
        await fetch(base + path, { mode: "no-cors", credentials: "include" }).catch(() => null);
      }
      result.ws = await new Promise((resolve) => {
        const ws = new WebSocket(base.replace(/^http/, "ws") + "/ws");
        ws.onmessage = (e) => {
          resolve("read " + String(e.data).slice(0, 40));
          ws.close();
        };
        ws.onerror = () => resolve("failed");
        ws.onclose = () => resolve("failed");
        setTimeout(() => resolve("timeout"), 10000);
      });
      return result;
    },
    { base, id },
  );
}

describe("wzdisplay lets in only its own page", suite, () => {
  let server;
  let browser;
  let context;
  let image;
  let attacker;
  let attackerPort;
  const statuses = []; // what the server answered the hostile pages, as the browser saw it

  before(async () => {
    server = await DisplayServer.start();
    await render(server, { name: "secret", outputs: ["RGBA RGBA"] });
    image = await server.settledImage("secret");
    // Another origin on this machine: a page on a second local port.
    attackerPort = await freePort();
    attacker = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end("<!doctype html><title>elsewhere</title><p>another site</p>");
    });
    await new Promise((resolve) => attacker.listen(attackerPort, "127.0.0.1", resolve));
    // A rebinding name: evil.test resolves to loopback, as a rebound DNS name would.
    browser = await launchBrowser([...chromiumArgs, "--host-resolver-rules=MAP evil.test 127.0.0.1"]);
    context = await browser.newContext({ acceptDownloads: true });
    const ours = (url) => new URL(url).port === String(server.httpPort);
    context.on("response", (r) => {
      if (ours(r.url())) statuses.push(`${r.status()} ${r.url()}`);
    });
    // An answer withheld by its Cross-Origin-Resource-Policy shows as a failed request.
    context.on("requestfailed", (r) => {
      if (ours(r.url())) statuses.push(`${r.failure().errorText} ${r.url()}`);
    });
  });

  after(async () => {
    if (browser) await browser.close();
    if (attacker) await new Promise((resolve) => attacker.close(resolve));
    if (server) await server.stop();
  });

  for (const [name, origin] of [
    ["a page on another local port", () => `http://127.0.0.1:${attackerPort}/`],
    ["a page under another loopback name", () => `http://localhost:${attackerPort}/`],
  ]) {
    test(`${name} reads nothing`, async () => {
      const page = await context.newPage();
      await page.goto(origin());
      statuses.length = 0;
      const got = await attack(page, server.base, image.id);
      assert.deepEqual(got, { list: "failed", pixels: "failed", exr: "failed", ws: "failed" });
      // Every request reached the server and came back refused or unreadable to the page.
      assert.ok(statuses.length >= 6, statuses.join("\n"));
      for (const s of statuses) assert.match(s, /^(403 |net::ERR_FAILED |net::ERR_BLOCKED_BY_RESPONSE)/);
      await page.close();
    });
  }

  test("a page on a name rebound to 127.0.0.1 gets nothing, not even the page", async () => {
    const page = await context.newPage();
    const rebound = `http://evil.test:${server.httpPort}`;
    const response = await page.goto(rebound + "/");
    assert.equal(response.status(), 421);
    statuses.length = 0;
    // Same-origin requests, as far as the browser knows (when the refusal's own
    // policy lets the page make them at all).
    const got = await attack(page, rebound, image.id);
    for (const what of ["list", "pixels", "exr"]) assert.match(got[what], /^(read 421 |failed$)/, what);
    assert.equal(got.ws, "failed");
    for (const s of statuses) assert.match(s, /^421 /);
    await page.close();
  });

  test("the server's own page loads under its policy, draws, and saves as EXR", async () => {
    const page = await context.newPage();
    const problems = [];
    page.on("console", (m) => {
      if (m.type() === "error") problems.push(m.text());
    });
    page.on("pageerror", (e) => problems.push(e.message));
    const response = await server.open(page, "/");
    assert.match(response.headers()["content-security-policy"] || "", /frame-ancestors 'none'/);
    await page.locator(`[data-testid="catalogue-entry"][data-image-id="${image.id}"]`).waitFor();
    await page.waitForFunction((id) => {
      const c = document.querySelector('[data-testid="canvas"]');
      return c.dataset.imageId === String(id) && Number(c.dataset.frames) > 0 && c.dataset.pending === "0";
    }, image.id);
    assert.equal(await page.getByTestId("connection").getAttribute("data-state"), "open");

    const [download] = await Promise.all([page.waitForEvent("download"), page.getByTestId("save-exr").click()]);
    assert.equal(download.suggestedFilename(), "secret.exr");
    const file = await readFile(await download.path());
    assert.deepEqual([...file.subarray(0, 4)], [0x76, 0x2f, 0x31, 0x01]);
    assert.ok(file.length > 1000);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a link from another site to the EXR downloads nothing", async () => {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${attackerPort}/`);
    statuses.length = 0;
    await page.evaluate((href) => {
      const a = document.createElement("a");
      a.href = href;
      a.download = "stolen.exr";
      document.body.appendChild(a);
      a.click();
    }, server.url(`/api/images/${image.id}/exr`));
    await page.waitForTimeout(1000);
    assert.ok(statuses.length >= 1, "the browser asked for the file");
    for (const s of statuses) assert.match(s, /^(403 |net::ERR_FAILED |net::ERR_BLOCKED_BY_RESPONSE)/);
    await page.close();
  });
});
