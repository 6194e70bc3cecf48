// Files in the viewer: an EXR dropped on the page is uploaded to the server and
// shown; the image shown can be reloaded from its file (one named on the server's
// command line or opened from its allowed folder) and closed, that is deleted from
// the server's catalogue (never from any disk). Pixels that are not square are drawn
// stretched by the image's pixel aspect.
import { withToken } from "./token.js";

// How much wider (x) or taller (y) than a square an image pixel is drawn: a pixel
// aspect above 1 stretches across, below 1 down, so nothing is ever made smaller.
function stretch(info) {
  const aspect = info && info.pixelAspect;
  if (!(aspect > 0) || !Number.isFinite(aspect) || aspect === 1) return { x: 1, y: 1 };
  return aspect > 1 ? { x: aspect, y: 1 } : { x: 1, y: 1 / aspect };
}

const $ = (id) => document.getElementById(id);
let page = null; // the page's core, once installed
let busy = false;

function say(text, kind) {
  const el = $("files-message");
  if (!el) return;
  el.textContent = text;
  el.dataset.kind = kind || "info";
  el.hidden = !text;
}

// The server's reason, as plain text, or the status when it gave none.
async function reasonOf(response) {
  let text = "";
  try {
    text = (await response.text()).trim();
  } catch (err) {
    text = "";
  }
  return text || "the server answered " + response.status;
}

function reloadable(info) {
  return !!info && (info.source === "file" || info.source === "folder");
}

// Run whenever the image shown, its entry or the list changes.
function update(info) {
  const listed = page ? page.listedImages() : [];
  const reloadAll = $("reload-all");
  const closeAll = $("close-all");
  if (reloadAll) reloadAll.disabled = busy || !listed.some(reloadable);
  if (closeAll) closeAll.disabled = busy || !listed.length;
  const reload = $("reload-image");
  const close = $("delete-image");
  if (reload) {
    reload.disabled = busy || !reloadable(info);
    reload.title = !info
      ? "Reload the image from its file"
      : reloadable(info)
        ? "Read the image again from its file"
        : "This image has no file on the server to read again";
  }
  if (close) close.disabled = busy || !info;
}

async function run(what, action) {
  if (busy || !page) return;
  busy = true;
  update(shownInfo());
  try {
    await action();
  } catch (err) {
    say(what + " failed: " + (err && err.message ? err.message : String(err)), "error");
  } finally {
    busy = false;
    update(shownInfo());
    // Files dropped meanwhile, while something else was under way.
    if (waiting.length) uploadFiles([]);
  }
}

// Waits for the catalogue message that brings the image, then shows it.
function showWhenListed(id) {
  const until = Date.now() + 5000;
  const attempt = () => {
    if (!page.showImage(id) && Date.now() < until) setTimeout(attempt, 50);
  };
  attempt();
}

function closeCurrent() {
  const info = shownInfo();
  if (!info) return;
  run("Closing", async () => {
    const response = await fetch(withToken("/api/images/" + info.id), { method: "DELETE" });
    if (response.status === 204 || response.status === 404) say("Closed " + info.name, "info");
    else say("Cannot close " + info.name + ": " + (await reasonOf(response)), "error");
  });
}

function reloadCurrent() {
  const info = shownInfo();
  if (!reloadable(info)) return;
  run("Reloading", async () => {
    say("Reloading " + info.name + "…", "info");
    const response = await fetch(withToken("/api/images/" + info.id + "/reload"), { method: "POST" });
    if (!response.ok) return say("Cannot reload " + info.name + ": " + (await reasonOf(response)), "error");
    const entry = await response.json();
    say("Reloaded " + info.name, "info");
    if (entry && Number.isInteger(entry.id)) showWhenListed(entry.id);
  });
}

// Every image listed (the list's filter applies), one request after another; the count of
// those that failed is said, with the first reason.
function forEachListed(what, done, eligible, request) {
  const images = page ? page.listedImages().filter(eligible) : [];
  if (!images.length) return;
  run(what, async () => {
    let failed = 0;
    let first = "";
    for (const info of images) {
      say(what + " " + info.name + "…", "info");
      const response = await request(info);
      if (!response.ok && response.status !== 404) {
        ++failed;
        if (!first) first = info.name + ": " + (await reasonOf(response));
      }
    }
    const n = images.length - failed;
    say(done + " " + n + " image" + (n === 1 ? "" : "s") + (failed ? "; " + failed + " failed, " + first : ""), failed ? "error" : "info");
  });
}

function reloadAll() {
  forEachListed("Reloading", "Reloaded", reloadable, (info) =>
    fetch(withToken("/api/images/" + info.id + "/reload"), { method: "POST" }),
  );
}

function closeAll() {
  const count = page ? page.listedImages().length : 0;
  if (!count) return;
  // Renders live only on the server: dropping them all is asked once.
  if (!window.confirm("Close all " + count + " image" + (count === 1 ? "" : "s") + " listed? Renders that were not saved are lost; no file is deleted.")) return;
  forEachListed("Closing", "Closed", () => true, (info) =>
    fetch(withToken("/api/images/" + info.id), { method: "DELETE" }),
  );
}

// The four bytes every OpenEXR file starts with: anything else is not sent at all.
async function looksLikeExr(file) {
  const head = new Uint8Array(await file.slice(0, 4).arrayBuffer());
  return head.length === 4 && head[0] === 0x76 && head[1] === 0x2f && head[2] === 0x31 && head[3] === 0x01;
}

// Files dropped while others are being sent wait their turn, in the order dropped.
const waiting = [];

function uploadFiles(files) {
  waiting.push(...files);
  run("Uploading", async () => {
    while (waiting.length) {
      const file = waiting.shift();
      if (!(await looksLikeExr(file))) {
        say(file.name + " is not an OpenEXR file", "error");
        continue;
      }
      say("Uploading " + file.name + "…", "info");
      const response = await fetch(withToken("/api/images?name=" + encodeURIComponent(file.name)), {
        method: "POST",
        headers: { "Content-Type": "image/x-exr" },
        body: file,
      });
      if (!response.ok) {
        say("Cannot open " + file.name + ": " + (await reasonOf(response)), "error");
        continue;
      }
      const entry = await response.json();
      say("Opened " + file.name, "info");
      if (entry && Number.isInteger(entry.id)) showWhenListed(entry.id);
    }
  });
}

function carriesFiles(event) {
  const types = event.dataTransfer && event.dataTransfer.types;
  return !!types && Array.from(types).includes("Files");
}

// The catalogue entry of the image shown, or null.
function shownInfo() {
  const cur = page && page.state.current;
  return cur ? cur.info : null;
}

export function install(core) {
  page = core;
  core.hook("pixelShape", stretch);
  core.subscribe(["current"], () => update(shownInfo()));
  core.hook("entries", () => update(shownInfo()));
  core.keys([
    {
      keys: ["Delete"],
      label: "Del",
      does: "close the image: drop it from the server (no file is deleted)",
      run: closeCurrent,
    },
  ]);
  const reload = $("reload-image");
  const close = $("delete-image");
  if (reload) reload.addEventListener("click", reloadCurrent);
  if (close) close.addEventListener("click", closeCurrent);
  $("reload-all").addEventListener("click", reloadAll);
  $("close-all").addEventListener("click", closeAll);

  // Dropped anywhere on the page; the page is marked while a file is over it.
  let over = 0;
  document.addEventListener("dragenter", (e) => {
    if (!carriesFiles(e)) return;
    over += 1;
    document.body.classList.add("dropping");
  });
  document.addEventListener("dragleave", (e) => {
    if (!carriesFiles(e)) return;
    over = Math.max(0, over - 1);
    if (!over) document.body.classList.remove("dropping");
  });
  document.addEventListener("dragover", (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
  });
  document.addEventListener("drop", (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    over = 0;
    document.body.classList.remove("dropping");
    const files = Array.from(e.dataTransfer.files || []);
    if (files.length) uploadFiles(files);
  });

  update(shownInfo());
}

