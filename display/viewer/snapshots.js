// Snapshots: the image shown frozen as a new entry in the list, named after it
// and the time, by the Snapshot button or K. The server copies the pixels and
// answers with the new image's id, or why it could not (no room in the catalogue).
import { messageTypes, requestTypes } from "./frames.js";

let send = () => {};
let currentId = () => null;
let status = null;
let clearTimer = null;
// How long the outcome stays: a failure a little longer, to be read.
const shownFor = { done: 6000, error: 12000 };

function say(text, kind) {
  if (!status) return;
  status.textContent = text;
  status.title = text;
  status.dataset.state = kind;
  clearTimeout(clearTimer);
  clearTimer = null;
  if (shownFor[kind]) {
    clearTimer = setTimeout(() => {
      status.textContent = status.title = "";
      status.dataset.state = "";
    }, shownFor[kind]);
  }
}

function take() {
  const id = currentId();
  if (!id) return say("no image to snapshot", "error");
  send({ type: requestTypes.snapshot, image: id });
  say("taking a snapshot…", "pending");
}

function apply(message) {
  if (typeof message.error === "string") say(message.error, "error");
  else if (typeof message.name === "string") say("kept “" + message.name + "”", "done");
  if (status) status.dataset.snapshot = Number.isInteger(message.snapshot) ? String(message.snapshot) : "";
}

// How to send a message, and which image is shown.
function attach(options) {
  send = options.send;
  currentId = options.currentId;
  status = document.getElementById("snapshot-status");
  document.getElementById("snapshot").addEventListener("click", take);
}

export function install(core) {
  attach({ send: core.send, currentId: () => (core.state.current ? core.state.current.id : null) });
  core.on(messageTypes.snapshot, apply);
  core.keys([{ keys: ["k"], label: "K", does: "snapshot: keep the shown image as it is now", run: take }]);
}
