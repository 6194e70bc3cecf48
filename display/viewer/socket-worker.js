// The live feed's WebSocket, read on a thread of its own: the page's thread paints tiles
// for much of a render, and while it does a socket it owns is read at a fraction of the
// rate (Chromium takes a message only when its thread is free), so frames already made
// queue in the sockets, oldest first. Here they are taken as they come and handed to the
// page in batches, buffers transferred, in the order they came.
//
// From the page: {open: url}, {send: text}, {close: true}, {handled: bytes}, {limit: bytes}.
// To the page: {open: t} (the event's time, ms since the epoch), {batch: [text or
// ArrayBuffer, …], bytes}, {close: true}. Started as socket-worker.js#open=URL (the feed's
// address, encoded) it opens the page's feed at once: the page's first message would reach it
// only once the page's thread is free to pass it on, which while the page loads is late
// (the socket's open in bench/viewer/viewer-latency.sh).
//
// A socket cannot be paused, so while the page's thread is held up (a long task, a dialog)
// everything read would pile up in its queue. Past `limit` bytes handed over and not yet
// handled (more than a batch) the socket is closed instead: the page's reconnect asks for
// its view again, and the server sends the newest pixels of it, never a backlog.
"use strict";

let ws = null;
let batch = [];
let batchBytes = 0;
let flushQueued = false;
let outstanding = 0; // bytes handed to the page and not handled yet
let limit = 64e6;

function flush() {
  flushQueued = false;
  if (!batch.length) return;
  const items = batch;
  const bytes = batchBytes;
  batch = [];
  batchBytes = 0;
  outstanding += bytes;
  postMessage({ batch: items, bytes }, items.filter((item) => typeof item !== "string"));
}

function open(url) {
  if (ws) ws.close();
  batch = [];
  batchBytes = 0;
  const socket = new WebSocket(url);
  socket.binaryType = "arraybuffer";
  ws = socket;
  socket.onopen = (e) => {
    if (ws === socket) postMessage({ open: performance.timeOrigin + e.timeStamp });
  };
  socket.onmessage = (e) => {
    if (ws !== socket) return;
    batch.push(e.data);
    batchBytes += typeof e.data === "string" ? e.data.length : e.data.byteLength;
    if (outstanding > 0 && outstanding + batchBytes > limit) {
      // The page is not keeping up: let go of the socket rather than queue without bound.
      // A page that needs more than the limit to take in its view's tiles (a very large
      // screen, a slow machine) would lose its socket every time: the next one may hold
      // twice as much.
      limit *= 2;
      ws = null;
      batch = [];
      batchBytes = 0;
      socket.close();
      postMessage({ close: true });
      return;
    }
    // What arrives while this turn of events lasts goes in one batch.
    if (!flushQueued) {
      flushQueued = true;
      setTimeout(flush, 0);
    }
  };
  socket.onclose = () => {
    if (ws !== socket) return;
    flush();
    ws = null;
    postMessage({ close: true });
  };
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
