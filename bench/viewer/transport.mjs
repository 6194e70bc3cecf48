// How fast headless Chromium takes bytes from a trivial loopback server, with no viewer:
// binary WebSocket messages of a tile's size (and a few others) against one fetch()
// stream of the same bytes read through its body's reader. The floor under the
// viewer's figures: wzdisplay cannot deliver faster than the browser takes.
// Run: node bench/viewer/transport.mjs [MB] [runs]
import { createHash } from "node:crypto";
import http from "node:http";

import { chromium } from "../../tests/browser/node_modules/playwright-core/index.mjs";

import { chromiumArgs, findChromium } from "../../tests/browser/harness.mjs";

const totalMB = Number(process.argv[2] || 10);
const runs = Number(process.argv[3] || 3);
const total = Math.round(totalMB * 1e6);
const payload = Buffer.alloc(4 << 20, 7);

// A WebSocket frame header for a server's (unmasked) binary message.
function frameHeader(length) {
  if (length < 126) return Buffer.from([0x82, length]);
  if (length < 65536) return Buffer.from([0x82, 126, length >> 8, length & 255]);
  const h = Buffer.alloc(10);
  h[0] = 0x82;
  h[1] = 127;
  h.writeBigUInt64BE(BigInt(length), 2);
  return h;
}

const page = `<!doctype html><title>transport</title><p>t</p>`;
// The same WebSocket in a dedicated worker: counts the messages, answers the page when
// all are in (and, when asked, hands each batch of them over, transferred).
const worker = `"use strict";
onmessage = (e) => {
  const { url, count, forward } = e.data;
  const ws = new WebSocket(url);
  ws.binaryType = "arraybuffer";
  let got = 0;
  let batch = [];
  let flushing = false;
  const flush = () => {
    flushing = false;
    postMessage({ batch }, batch);
    batch = [];
  };
  ws.onopen = () => ws.send("go");
  ws.onmessage = (m) => {
    ++got;
    if (forward) {
      batch.push(m.data);
      if (!flushing) {
        flushing = true;
        setTimeout(flush, 0);
      }
    }
    if (got === count) {
      if (forward) flush();
      postMessage({ done: true });
      ws.close();
    }
  };
};`;

const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://x");
  if (url.pathname === "/worker.js") {
    res.writeHead(200, { "content-type": "text/javascript" });
    res.end(worker);
  } else if (url.pathname === "/") {
    res.writeHead(200, { "content-type": "text/html" });
    res.end(page);
  } else if (url.pathname === "/stream") {
    const chunk = Number(url.searchParams.get("chunk"));
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": String(total) });
    let left = total;
    const more = () => {
      while (left > 0) {
        const n = Math.min(chunk, left);
        left -= n;
        if (!res.write(payload.subarray(0, n))) return res.once("drain", more);
      }
      res.end();
    };
    more();
  } else {
    res.writeHead(404);
    res.end();
  }
});
server.on("upgrade", (req, socket) => {
  const key = req.headers["sec-websocket-key"];
  const accept = createHash("sha1").update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
  socket.setNoDelay(true);
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  const size = Number(new URL(req.url, "http://x").searchParams.get("size"));
  // Waits for the page's first message, so that the clock starts as the bytes go.
  socket.once("data", () => {
    let left = Math.ceil(total / size);
    const more = () => {
      while (left > 0) {
        --left;
        socket.write(frameHeader(size));
        if (!socket.write(payload.subarray(0, size))) return socket.once("drain", more);
      }
    };
    more();
  });
  socket.on("error", () => {});
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: chromiumArgs });
const tab = await browser.newPage();
tab.on("crash", () => console.error("page crashed"));
await tab.goto(base + "/");

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

// busy: ms of every 16 the page's thread spends on other work (the viewer paints tiles on
// it); forward: the worker hands the messages to the page, which touches each.
async function overWebSocketIn({ size, inWorker, busy = 0, forward = false }) {
  return tab.evaluate(
    ({ url, size, count, inWorker, busy, forward }) =>
      new Promise((resolve) => {
        let t0 = 0;
        let ticking = null;
        if (busy > 0) {
          ticking = setInterval(() => {
            const until = performance.now() + busy;
            while (performance.now() < until);
          }, 16);
        }
        const finish = () => {
          clearInterval(ticking);
          resolve(performance.now() - t0);
        };
        if (inWorker) {
          const w = new Worker("/worker.js");
          let seen = 0;
          w.onmessage = (e) => {
            if (e.data.batch) for (const b of e.data.batch) seen += new Uint8Array(b)[0] > 0 ? 1 : 0;
            if (e.data.done) {
              finish();
              w.terminate();
            }
          };
          t0 = performance.now();
          w.postMessage({ url: url + "?size=" + size, count, forward });
          return;
        }
        const ws = new WebSocket(url + "?size=" + size);
        ws.binaryType = "arraybuffer";
        let got = 0;
        ws.onopen = () => {
          t0 = performance.now();
          ws.send("go");
        };
        ws.onmessage = () => {
          if (++got === count) {
            finish();
            ws.close();
          }
        };
      }),
    { url: base.replace("http", "ws") + "/ws", size, count: Math.ceil(total / size), inWorker, busy, forward },
  );
}

async function overFetch(chunk) {
  return tab.evaluate(async (url) => {
    const t0 = performance.now();
    const reader = (await fetch(url)).body.getReader();
    for (;;) {
      const { done } = await reader.read();
      if (done) break;
    }
    return performance.now() - t0;
  }, `${base}/stream?chunk=${chunk}`);
}

try {
  const rows = [];
  for (const size of [65536, 393272, 1 << 20, 4 << 20]) {
    const times = [];
    for (let i = 0; i < runs; ++i) times.push(await overWebSocketIn({ size, inWorker: false }));
    rows.push([`WebSocket, ${(size / 1e3).toFixed(0)} KB messages`, median(times)]);
  }
  // A tile's size (the 4K render's partial tiles are 6 to 98 KB), with the page's
  // thread idle and busy 10 ms of every 16, on it and in a worker.
  for (const [what, how] of [
    ["page's thread", { inWorker: false }],
    ["page's thread, busy 10/16 ms", { inWorker: false, busy: 10 }],
    ["worker", { inWorker: true }],
    ["worker, page busy 10/16 ms", { inWorker: true, busy: 10 }],
    ["worker handing them to the page, busy 10/16 ms", { inWorker: true, busy: 10, forward: true }],
  ]) {
    const times = [];
    for (let i = 0; i < runs; ++i) times.push(await overWebSocketIn({ size: 65536, ...how }));
    rows.push([`WebSocket on the ${what}, 66 KB messages`, median(times)]);
  }
  for (const chunk of [65536, 1 << 20]) {
    const times = [];
    for (let i = 0; i < runs; ++i) times.push(await overFetch(chunk));
    rows.push([`fetch() stream, written ${(chunk / 1e3).toFixed(0)} KB at a time`, median(times)]);
  }
  for (const [what, ms] of rows) {
    console.log(`${what}: ${totalMB} MB in ${ms.toFixed(1)} ms (${(total / 1e3 / ms).toFixed(0)} MB/s), median of ${runs}`);
  }
} finally {
  await browser.close();
  server.close();
}
