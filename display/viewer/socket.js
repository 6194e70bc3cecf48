// The live feed's WebSocket, opened as soon as the page's head is read rather than once
// every script has run: the handshake and the catalogue then overlap the loading of the
// rest. What arrives before feed.js takes the socket is kept, in order, for it.
//
// A classic script, not a module, and not deferred: it runs as soon as it is fetched, at
// the fetch priority of a script the parser waits for, before the modules are fetched
// (bench/viewer/viewer-latency.sh: an async module opened the socket later). It leaves
// one object, window.wzdisplaySocket, which feed.js takes.
//
// The socket itself lives in a worker (socket-worker.js), so that it is read while the
// page's thread paints; the page gets an object that speaks for it with the little of a
// WebSocket's interface feed.js uses (readyState, send, close, open / message / close
// events). Where the worker cannot start (no workers, its file refused), the same object
// opens the socket on the page's thread instead.

"use strict";

(function () {
  const CONNECTING = 0;
  const OPEN = 1;
  const CLOSED = 3;

  const token = () => new URLSearchParams(location.search).get("token");

  function feedUrl() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    return scheme + "//" + location.host + "/ws" + (token() ? "?token=" + encodeURIComponent(token()) : "");
  }

  // The one worker of the page, made on first use; null once it failed to start.
  let worker;
  let current = null; // the feed the worker's events are for

  // The worker opens the first feed itself as it starts (the first Feed's); later ones it
  // is asked for.
  function startWorker() {
    if (worker !== undefined) return worker;
    worker = null;
    try {
      // A module: it imports the tile codec.
      worker = new Worker("socket-worker.js#open=" + encodeURIComponent(feedUrl()), { type: "module" });
      worker.opening = true;
    } catch (err) {
      return null;
    }
    worker.addEventListener("message", (e) => {
      if (current) current.fromWorker(e.data);
      // Handled, or dropped for a socket let go of: either way off the worker's count.
      if (e.data.batch && worker) worker.postMessage({ handled: e.data.bytes });
    });
    worker.addEventListener("error", (e) => {
      // Its file did not load or run: every feed from now on is a plain socket.
      e.preventDefault();
      const dead = worker;
      worker = null;
      dead.terminate();
      if (current) current.fallBack();
    });
    return worker;
  }

  class Feed {
    constructor(url) {
      this.url = url;
      this.readyState = CONNECTING;
      this.binaryType = "arraybuffer"; // what every message of the feed has; kept for feed.js
      this.direct = null; // the socket on the page's thread, when there is no worker
      this.listeners = { open: [], message: [], close: [] };
      this.viaWorker = false;
      const w = startWorker();
      if (w) {
        if (current) current.detach();
        current = this;
        this.viaWorker = true;
        if (w.opening) w.opening = false; // its first feed: it opened it as it started
        else w.postMessage({ open: url });
      } else {
        this.openDirect();
      }
    }

    addEventListener(type, fn) {
      if (this.listeners[type]) this.listeners[type].push(fn);
    }

    removeEventListener(type, fn) {
      const list = this.listeners[type];
      if (list) list.splice(list.indexOf(fn) >>> 0, 1);
    }

    emit(e) {
      for (const fn of [...this.listeners[e.type]]) fn(e);
    }

    send(text) {
      if (this.readyState !== OPEN) return;
      if (this.direct) this.direct.send(text);
      else if (worker) worker.postMessage({ send: String(text) });
    }

    close() {
      if (this.direct) this.direct.close();
      else if (current === this && worker) worker.postMessage({ close: true });
    }

    fromWorker(m) {
      if (m.batch) {
        m.batch.forEach((data, i) => this.emit({ type: "message", data, wire: m.wire && m.wire[i] }));
      } else if (m.open !== undefined) {
        this.readyState = OPEN;
        this.emit({ type: "open", timeStamp: m.open - performance.timeOrigin });
      } else if (m.close) {
        this.closed();
      }
    }

    closed() {
      if (this.readyState === CLOSED) return;
      this.readyState = CLOSED;
      if (current === this) current = null;
      this.emit({ type: "close" });
    }

    // The worker is gone: before the socket opened this feed opens it here, after that it
    // closes, and the page's usual reconnect opens the next one here.
    fallBack() {
      this.viaWorker = false;
      if (this.readyState === CONNECTING) {
        current = null;
        this.openDirect();
      } else {
        this.closed();
      }
    }

    detach() {
      if (current === this) current = null;
      this.closed();
    }

    openDirect() {
      let ws;
      try {
        ws = new WebSocket(this.url);
      } catch (err) {
        setTimeout(() => this.closed(), 0);
        return;
      }
      ws.binaryType = "arraybuffer";
      this.direct = ws;
      ws.addEventListener("open", (e) => {
        this.readyState = OPEN;
        this.emit({ type: "open", timeStamp: e.timeStamp });
      });
      ws.addEventListener("message", (e) => this.emit({ type: "message", data: e.data }));
      ws.addEventListener("close", () => this.closed());
    }
  }

  let early = null;
  try {
    const ws = new Feed(feedUrl());
    const backlog = [];
    const keep = (e) => backlog.push(e);
    for (const type of ["open", "message", "close"]) ws.addEventListener(type, keep);
    early = { ws, backlog, keep };
  } catch (err) {
    early = null; // feed.js opens its own
  }

  window.wzdisplaySocket = {
    OPEN,
    // The socket opened early and what it has had so far, once; null after that.
    take() {
      const got = early;
      early = null;
      if (!got) return null;
      for (const type of ["open", "message", "close"]) got.ws.removeEventListener(type, got.keep);
      return { ws: got.ws, backlog: got.backlog };
    },
    // A new socket to the page's feed (after the last one closed).
    open() {
      return new Feed(feedUrl());
    },
    // The bytes the worker may hand over before the page has handled them (64 MB unless
    // set); past them it lets go of the socket and the page reconnects.
    limit(bytes) {
      if (worker) worker.postMessage({ limit: bytes });
    },
    // Whether a socket is read by the worker (for the tests).
    viaWorker(ws) {
      return !!(ws && ws.viaWorker);
    },
  };
})();
