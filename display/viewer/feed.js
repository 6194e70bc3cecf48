// The live feed: the page's WebSocket (socket.js, read on a worker where it can), opened
// again after it closes, its messages handed to the core's bus by type and its tiles as
// frames; and the server's clock against this page's, from the fastest of a few pings.
import { inflateTileFrame, isCompressedTile, messageTypes, requestTypes } from "./frames.js";

// Opened by socket.js, a classic script that runs before the modules.
const socket = window.wzdisplaySocket;

export function install(core) {
  const { state } = core;
  const connection = document.getElementById("connection");
  let ws = null;
  let retryDelay = 500;
  let bestRoundTrip = Infinity;

  function send(message) {
    if (ws && ws.readyState === socket.OPEN) ws.send(JSON.stringify(message));
  }

  // The page's clock, the one the offset to the server's is measured against.
  function pageNow() {
    return performance.timeOrigin + performance.now();
  }

  function serverNow() {
    return pageNow() + state.clockOffset;
  }

  function ping() {
    send({ type: requestTypes.ping, t: performance.now() });
  }

  function applyPong(message) {
    const now = performance.now();
    const roundTrip = now - message.t;
    if (!Number.isFinite(roundTrip) || !Number.isFinite(message.now) || roundTrip > bestRoundTrip) return;
    bestRoundTrip = roundTrip;
    state.clockOffset = message.now - (performance.timeOrigin + (message.t + now) / 2);
  }

  function setConnection(s, text) {
    connection.dataset.state = s;
    connection.textContent = text;
  }

  function onText(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (err) {
      console.warn("wzdisplay: bad message", err);
      return;
    }
    if (message) core.dispatch(message);
  }

  function connect() {
    // The first time, the socket socket.js opened as the page began to load.
    const early = socket.take();
    const feed = early ? early.ws : socket.open();
    ws = feed;
    setConnection("connecting", "connecting…");
    const onOpen = (e) => {
      retryDelay = 500;
      setConnection("open", "live");
      core.collect("open", e);
      core.collect("opened", e);
      bestRoundTrip = Infinity;
      for (let i = 0; i < 4; ++i) setTimeout(ping, i * 250);
      // And now and then after: the first ones may wait behind a view's worth of tiles on
      // the way back, which skews the clock by half the wait; the fastest round trip wins.
      const pinging = setInterval(() => (ws === feed ? ping() : clearInterval(pinging)), 2000);
    };
    const handle = (data) => {
      if (typeof data === "string") onText(data);
      else core.dispatchFrame(data);
    };
    // Tiles come raw from the socket worker. On a socket of the page's own (no worker) a
    // compressed one is inflated here, and the messages after it wait their turn.
    let order = null;
    const onMessage = (e) => {
      const data = e.data;
      // The bytes as they came over the link (the worker's count, when it inflated them).
      core.collect("received", data, e.wire);
      const compressed = isCompressedTile(data);
      if (!order && !compressed) return handle(data);
      const plain = compressed ? inflateTileFrame(data) : data;
      const turn = (order || Promise.resolve())
        .then(() => plain)
        .then(
          (raw) => ws === feed && handle(raw),
          (err) => console.warn("wzdisplay: a tile that does not decode", err.message),
        )
        .then(() => {
          if (order === turn) order = null;
        });
      order = turn;
    };
    const onClose = () => {
      if (ws !== feed) return;
      ws = null;
      setConnection("closed", "offline — retrying");
      setTimeout(connect, retryDelay);
      retryDelay = Math.min(8000, retryDelay * 2);
    };
    const handlers = { open: onOpen, message: onMessage, close: onClose };
    for (const type in handlers) feed.addEventListener(type, handlers[type]);
    if (early) for (const e of early.backlog) handlers[e.type](e);
  }

  // A rough clock until a ping has measured it.
  core.on(messageTypes.state, (message) => {
    if (Number.isFinite(message.now) && bestRoundTrip === Infinity) state.clockOffset = message.now - pageNow();
  });
  core.on(messageTypes.pong, applyPong);
  core.provide({
    send,
    serverNow,
    connected: () => !!ws && ws.readyState === socket.OPEN,
    // Whether the live feed's socket is read by the worker, not on the page's thread.
    socketInWorker: () => socket.viaWorker(ws),
    // The bytes the worker may hand over before the page has handled them.
    socketLimit: (bytes) => socket.limit(bytes),
  });
  // What no feature took of the server's errors is said on the console; added last, once
  // every feature has added its own handlers.
  core.hook("start", () => core.on(messageTypes.error, (message) => console.warn("wzdisplay:", message.message)));
  core.hook("connect", connect);
}
