// The live feed's WebSocket, opened as soon as the page's head is read rather than once
// every script has run: the handshake and the catalogue then overlap the loading of the
// rest. What arrives before viewer.js takes the socket is kept, in order, for it.
"use strict";

(function () {
  const parts = (window.wzViewerParts = window.wzViewerParts || {});

  let early = null;
  try {
    const token = new URLSearchParams(location.search).get("token");
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const url = scheme + "//" + location.host + "/ws" + (token ? "?token=" + encodeURIComponent(token) : "");
    const ws = new WebSocket(url);
    ws.binaryType = "arraybuffer";
    const backlog = [];
    const keep = (e) => backlog.push(e);
    for (const type of ["open", "message", "close"]) ws.addEventListener(type, keep);
    early = { ws, backlog, keep };
  } catch (err) {
    early = null; // viewer.js opens its own
  }

  parts.socket = {
    // The socket opened early and what it has had so far, once; null after that.
    take() {
      const got = early;
      early = null;
      if (!got) return null;
      for (const type of ["open", "message", "close"]) got.ws.removeEventListener(type, got.keep);
      return { ws: got.ws, backlog: got.backlog };
    },
  };
})();
