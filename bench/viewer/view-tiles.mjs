// How soon wzdisplay sends a view's tiles to a plain WebSocket client (no browser): a
// finished 3840x2160 20-channel image, R G B at "fit" (level 1, 40 tiles) and its coarse
// picture (level 3, 4 tiles): on fresh images (their levels made for this view), then
// with the levels made, with and without the page's statistics asked for. The server's
// side of the viewer's figures, against which the browser's are compared.
// Run: WZDISPLAY=... WZRENDER=... [WZPLUGIN=...] node bench/viewer/view-tiles.mjs [runs]
// (EACH=1 prints every run.)
import net from "node:net";

import { DisplayServer, render } from "../../tests/browser/harness.mjs";

const runs = Number(process.argv[2] || 5);
const twenty = ["RGBA RGBA", "diffuse RGB", "N VECTOR", "Z FLOAT", "specular RGB", "albedo RGB", "P VECTOR"];

// A client's (masked) text frame; the mask of zeros leaves the bytes as they are.
function textFrame(text) {
  const body = Buffer.from(text);
  const head =
    body.length < 126
      ? Buffer.from([0x81, 0x80 | body.length])
      : Buffer.from([0x81, 0x80 | 126, body.length >> 8, body.length & 255]);
  return Buffer.concat([head, Buffer.alloc(4), body]);
}

// Opens /ws, asks for the view, and resolves with when its first and last tile came.
function viewOnce(server, view, tiles, statistics) {
  const url = new URL(server.url("/"));
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(url.port), url.hostname);
    socket.setNoDelay(true); // as browsers do: the view does not wait behind the message before it
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error("the tiles did not all come"));
    }, 10000);
    socket.on("connect", () =>
      socket.write(
        `GET /ws HTTP/1.1\r\nHost: ${url.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          (server.token ? `Authorization: Bearer ${server.token}\r\n` : "") +
          `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: http://${url.host}\r\n\r\n`,
      ),
    );
    let buffer = Buffer.alloc(0);
    let open = false;
    let asked = 0;
    let got = 0;
    let first = 0;
    socket.on("data", (data) => {
      buffer = Buffer.concat([buffer, data]);
      if (!open) {
        const end = buffer.indexOf("\r\n\r\n");
        if (end < 0) return;
        open = true;
        buffer = buffer.subarray(end + 4);
        if (statistics) socket.write(textFrame(JSON.stringify({ type: "statistics", on: true })));
        asked = performance.now();
        socket.write(textFrame(JSON.stringify({ type: "view", view: 1, ...view })));
      }
      for (;;) {
        if (buffer.length < 2) return;
        let length = buffer[1] & 127;
        let at = 2;
        if (length === 126) {
          if (buffer.length < 4) return;
          length = buffer.readUInt16BE(2);
          at = 4;
        } else if (length === 127) {
          if (buffer.length < 10) return;
          length = Number(buffer.readBigUInt64BE(2));
          at = 10;
        }
        if (buffer.length < at + length) return;
        const binary = (buffer[0] & 15) === 2;
        buffer = buffer.subarray(at + length);
        if (!binary) continue;
        if (++got === 1) first = performance.now() - asked;
        if (got === tiles) {
          clearTimeout(timer);
          socket.destroy();
          resolve({ first, last: performance.now() - asked });
          return;
        }
      }
    });
    socket.on("error", reject);
  });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const server = await DisplayServer.start({ extraArgs: ["--max-catalogue-bytes", String(4 * 2 ** 30)] });
try {
  await render(server, { name: "finished-4k-20", resolution: "3840x2160", outputs: twenty });
  const image = await server.settledImage("finished-4k-20");
  const rgb = { image: image.id, channels: ["R", "G", "B"], rect: [0, 0, image.width, image.height] };
  // The first view of an image makes its levels: that of the coarse picture, on fresh
  // images, then the rest on one whose levels are made.
  const cold = [];
  for (let i = 0; i < Math.min(runs, 3); ++i) {
    await render(server, { name: `cold-${i}`, resolution: "3840x2160", outputs: twenty });
    const fresh = await server.settledImage(`cold-${i}`);
    const { first, last } = await viewOnce(server, { ...rgb, image: fresh.id, level: 3 }, 4, false);
    cold.push([first, last]);
  }
  console.log(
    `level 3, 4 tiles, levels not made yet: first tile ${median(cold.map((c) => c[0])).toFixed(1)} ms, ` +
      `all ${median(cold.map((c) => c[1])).toFixed(1)} ms after the view (medians of ${cold.length})`,
  );
  await viewOnce(server, { ...rgb, level: 3 }, 4, false);
  for (const [level, tiles] of [
    [3, 4],
    [1, 40],
  ]) {
    for (const statistics of [false, true]) {
      const firsts = [];
      const lasts = [];
      for (let i = 0; i < runs; ++i) {
        // Each on a quiet server: the statistics of the one before have finished.
        await new Promise((r) => setTimeout(r, Number(process.env.PAUSE || 600)));
        const { first, last } = await viewOnce(server, { ...rgb, level }, tiles, statistics);
        firsts.push(first);
        if (process.env.EACH) console.log(`  ${level} ${statistics} ${first.toFixed(1)} ${last.toFixed(1)}`);
        lasts.push(last);
      }
      console.log(
        `level ${level}, ${tiles} tiles${statistics ? ", statistics on" : ""}: first tile ${median(firsts).toFixed(1)} ms, ` +
          `all ${median(lasts).toFixed(1)} ms after the view (medians of ${runs})`,
      );
    }
  }
} finally {
  await server.stop();
}
