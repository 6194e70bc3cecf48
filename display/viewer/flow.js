// Acknowledging tile frames: the page tells the server how many frames and bytes it has
// taken in since it connected, and the server keeps only a few frames on the way (the
// rest wait there as changed cells, sent later in fewer, newer frames). Without it a
// live render keeps the sockets full and every tile waits behind them. The page acks
// every few frames, so that large tiles stream, and after each drawing for the rest.
"use strict";

(function () {
  const parts = (window.wzViewerParts = window.wzViewerParts || {});

  const everyFrames = 4;
  const everyBytes = 256 * 1024;

  let send = () => {};
  let frames = 0;
  let bytes = 0;
  let ackedFrames = 0;
  let ackedBytes = 0;

  function ack() {
    ackedFrames = frames;
    ackedBytes = bytes;
    send({ type: "ack", frames, bytes });
  }

  parts.flow = {
    // A new connection: its counts start again, and the first ack says the page acks.
    connected(sender) {
      send = sender;
      frames = bytes = ackedFrames = ackedBytes = 0;
      ack();
    },
    // A binary frame has been taken in.
    received(byteLength) {
      frames += 1;
      bytes += byteLength;
      if (frames - ackedFrames >= everyFrames || bytes - ackedBytes >= everyBytes) ack();
    },
    // After drawing: whatever has not been acknowledged yet.
    drawn() {
      if (frames !== ackedFrames) ack();
    },
  };
})();
