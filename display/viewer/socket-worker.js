// The live feed's WebSocket, read on a thread of its own: the page's thread paints tiles
// for much of a render, and while it does a socket it owns is read at a fraction of the
// rate (Chromium takes a message only when its thread is free), so frames already made
// queue in the sockets, oldest first. Here they are taken as they come and handed to the
// page in batches, buffers transferred, in the order they came.
//
// From the page: {open: url}, {send: text}, {close: true}, {handled: bytes}, {limit: bytes}.
// To the page: {open: t} (the event's time, ms since the epoch), {batch: [text or
// ArrayBuffer, …], bytes, wire: [each one's bytes as it came, compressed]}, {close: true}. Started as socket-worker.js#open=URL (the feed's
// address, encoded) it opens the page's feed at once: the page's first message would reach it
// only once the page's thread is free to pass it on, which while the page loads is late
// (the socket's open in bench/viewer/viewer-latency.sh).
//
// Compressed tiles are inflated here, off the page's thread, and handed on raw, still in
// the order they came: the page reads only raw tiles. The codec is imported as the worker
// starts but not waited for: the socket opens at once, and only tiles wait for it.
//
// A socket cannot be paused, so while the page's thread is held up (a long task, a dialog)
// everything read would pile up in its queue. Past `limit` bytes handed over and not yet
// handled (more than a batch) the socket is closed instead: the page's reconnect asks for
// its view again, and the server sends the newest pixels of it, never a backlog.
const codec = import("./frames.js");

let ws = null;
let batch = [];
let batchBytes = 0;
let batchWire = [];
let flushQueued = false;
let outstanding = 0; // bytes handed to the page and not handled yet
let limit = 64e6;

function flush() {
  flushQueued = false;
  if (!batch.length) return;
  const items = batch;
  const bytes = batchBytes;
  const wire = batchWire;
  batch = [];
  batchBytes = 0;
  batchWire = [];
  outstanding += bytes;
  postMessage({ batch: items, bytes, wire }, items.filter((item) => typeof item !== "string"));
}

function open(url) {
  if (ws) ws.close();
  batch = [];
  batchBytes = 0;
  batchWire = [];
  const socket = new WebSocket(url);
  socket.binaryType = "arraybuffer";
  ws = socket;
  socket.onopen = (e) => {
    if (ws === socket) postMessage({ open: performance.timeOrigin + e.timeStamp });
  };
  // Each message is taken once those before it are: a tile's inflation is asynchronous.
  let order = Promise.resolve();
  socket.onmessage = (e) => {
    if (ws !== socket) return;
    const data = e.data;
    if (typeof data === "string") {
      order = order.then(() => take(socket, data, data.length));
      return;
    }
    const plain = codec.then((frames) => (frames.isCompressedTile(data) ? frames.inflateTileFrame(data) : data));
    order = order
      .then(() => plain)
      .then(
        (raw) => take(socket, raw, data.byteLength),
        // A tile that does not decode is dropped: the page asks again with its next view.
        (err) => console.warn("wzdisplay:", err.message),
      );
  };
  socket.onclose = () => {
    order = order.then(() => {
      if (ws !== socket) return;
      flush();
      ws = null;
      postMessage({ close: true });
    });
  };
}

function take(socket, data, wireBytes) {
  if (ws !== socket) return;
  batch.push(data);
  batchWire.push(wireBytes);
  batchBytes += typeof data === "string" ? data.length : data.byteLength;
  if (outstanding > 0 && outstanding + batchBytes > limit) {
    // The page is not keeping up: let go of the socket rather than queue without bound.
    // A page that needs more than the limit to take in its view's tiles (a very large
    // screen, a slow machine) would lose its socket every time: the next one may hold
    // twice as much.
    limit *= 2;
    ws = null;
    batch = [];
    batchBytes = 0;
    batchWire = [];
    socket.close();
    postMessage({ close: true });
    return;
  }
  // What arrives while this turn of events lasts goes in one batch.
  if (!flushQueued) {
    flushQueued = true;
    setTimeout(flush, 0);
  }
}

onmessage = (e) => {
  const m = e.data;
  if (!m || typeof m !== "object") return;
  if (typeof m.limit === "number" && m.limit > 0) limit = m.limit;
  if (typeof m.handled === "number") {
    outstanding = Math.max(0, outstanding - m.handled);
  } else if (typeof m.open === "string") {
    try {
      open(m.open);
    } catch (err) {
      ws = null;
      postMessage({ close: true });
    }
  } else if (typeof m.send === "string") {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(m.send);
  } else if (m.close && ws) {
    ws.close();
  }
};

const early = /^#open=(.*)$/.exec(location.hash);
if (early) {
  try {
    open(decodeURIComponent(early[1]));
  } catch (err) {
    postMessage({ close: true });
  }
}
