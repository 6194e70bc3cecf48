// The live feed's WebSocket, read on a thread of its own: the page's thread paints tiles
// for much of a render, and while it does a socket it owns is read at a fraction of the
// rate (Chromium takes a message only when its thread is free), so frames already made
// queue in the sockets, oldest first. Here they are taken as they come and handed to the
// page in batches, buffers transferred, in the order they came.
//
// From the page: {open: url}, {send: text}, {close: true}. To the page: {open: t} (the
// event's time, ms since the epoch), {batch: [text or ArrayBuffer, …]}, {close: true}.
"use strict";

let ws = null;
let batch = [];
let flushQueued = false;

function flush() {
  flushQueued = false;
  if (!batch.length) return;
  const items = batch;
  batch = [];
  postMessage({ batch: items }, items.filter((item) => typeof item !== "string"));
}

function open(url) {
  if (ws) ws.close();
  batch = [];
  const socket = new WebSocket(url);
  socket.binaryType = "arraybuffer";
  ws = socket;
  socket.onopen = (e) => {
    if (ws === socket) postMessage({ open: performance.timeOrigin + e.timeStamp });
  };
  socket.onmessage = (e) => {
    if (ws !== socket) return;
    batch.push(e.data);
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
  if (typeof m.open === "string") {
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
