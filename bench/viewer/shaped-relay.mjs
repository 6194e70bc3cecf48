// A loopback relay that shapes the link between the page and wzdisplay: each direction
// carries at most `mbit` Mbit/s, and every byte arrives `delayMs` after it was sent (one
// way). Bytes wait in a queue bounded by the link's bandwidth-delay product; past it the
// relay stops reading its source, so the sender's TCP feels the link as a real one
// would: its own buffers fill, not the relay's.
//
// It listens on 127.0.0.2 at the server's own HTTP port, so that the page's Host
// (127.0.0.2:PORT) is one the server takes as its own.
import { readFileSync } from "node:fs";
import net from "node:net";

// Delivery is in pieces of this many bytes, so that a large write is paced, not sent at once.
const pieceBytes = 16 * 1024;

// One direction of a connection: from `source` to `sink`, shaped.
function shapeDirection(source, sink, { bytesPerMs, delayMs, queueBytes }, figures) {
  let queued = 0; // bytes read and not yet delivered
  let linkFreeAt = 0; // when the link has sent what it was given (performance.now() ms)
  source.on("data", (chunk) => {
    for (let at = 0; at < chunk.length; at += pieceBytes) {
      const piece = chunk.subarray(at, Math.min(chunk.length, at + pieceBytes));
      const now = performance.now();
      linkFreeAt = Math.max(now, linkFreeAt) + piece.length / bytesPerMs;
      queued += piece.length;
      figures.maxQueued = Math.max(figures.maxQueued, queued);
      setTimeout(
        () => {
          queued -= piece.length;
          figures.bytes += piece.length;
          if (!sink.destroyed) sink.write(piece);
          if (queued <= queueBytes && source.isPaused()) source.resume();
        },
        Math.max(0, linkFreeAt + delayMs - now),
      );
    }
    if (queued > queueBytes) source.pause();
  });
  source.on("end", () => setTimeout(() => sink.end(), Math.max(0, linkFreeAt + delayMs - performance.now())));
  source.on("error", () => sink.destroy());
}

// Starts the relay in front of 127.0.0.1:port; `figures` counts what went to the page.
export function startRelay({ port, mbit, delayMs }) {
  const bytesPerMs = (mbit * 1e6) / 8 / 1000;
  // The bytes the link holds in flight, and as many again waiting to go.
  const queueBytes = Math.max(64 * 1024, 2 * bytesPerMs * delayMs);
  const figures = { toPage: { bytes: 0, maxQueued: 0 }, toServer: { bytes: 0, maxQueued: 0 } };
  const sockets = new Set();
  const relay = net.createServer((page) => {
    const server = net.connect(port, "127.0.0.1");
    for (const s of [page, server]) {
      s.setNoDelay(true);
      sockets.add(s);
      s.on("close", () => sockets.delete(s));
    }
    const shape = { bytesPerMs, delayMs, queueBytes };
    shapeDirection(server, page, shape, figures.toPage);
    shapeDirection(page, server, shape, figures.toServer);
  });
  return new Promise((resolve, reject) => {
    relay.once("error", reject);
    relay.listen(port, "127.0.0.2", () =>
      resolve({
        host: "127.0.0.2",
        figures,
        close: () => {
          for (const s of sockets) s.destroy();
          return new Promise((done) => relay.close(done));
        },
      }),
    );
  });
}

// The largest send queue (bytes written and not yet acknowledged) of the server's sockets
// on a port, sampled every few ms from /proc/net/tcp until stop() is called.
export function watchSendQueue(port) {
  const local = `0100007F:${port.toString(16).toUpperCase().padStart(4, "0")}`;
  let most = 0;
  const timer = setInterval(() => {
    let table;
    try {
      table = readFileSync("/proc/net/tcp", "utf8");
    } catch {
      return;
    }
    for (const line of table.split("\n").slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields[1] !== local || fields[3] !== "01") continue; // established, from the port
      most = Math.max(most, parseInt(fields[4].split(":")[0], 16));
    }
  }, 5);
  return {
    stop() {
      clearInterval(timer);
      return most;
    },
  };
}
