// Comparing the shown image with a reference: choosing the reference (a right-click on
// its entry in the list, or "Use as reference" on the shown image), the mode (A/B flip,
// a wipe, or a difference the server computes per channel), the wipe's divider, the
// difference's statistics the server pushes, and the inspector's reference and
// difference values. It adds itself to the core's hooks, messages and keys, so that the
// core stays about showing one image.
import { formatValue } from "./format.js";
import { messageTypes } from "./frames.js";

// The server's relative errors add this to the reference's magnitude (or square).
const epsilon = 0.01;

const modes = [
  ["flip", "A/B flip  [X]"],
  ["wipe", "Wipe"],
  ["error", "Error  a − b"],
  ["absolute-error", "Absolute error  |a − b|"],
  ["squared-error", "Squared error  (a − b)²"],
  ["relative-absolute-error", "Relative absolute  |a − b| / (|b| + 0.01)"],
  ["relative-squared-error", "Relative squared  (a − b)² / (b² + 0.01)"],
];
const bothImages = (mode) => mode === "flip" || mode === "wipe";

// The difference as the server computes it, in 32-bit floats; flip and wipe: the error.
function difference(mode, a, b) {
  const f = Math.fround;
  const d = f(a - b);
  switch (mode) {
    case "absolute-error":
      return Math.abs(d);
    case "squared-error":
      return f(d * d);
    case "relative-absolute-error":
      return f(Math.abs(d) / f(Math.abs(b) + f(epsilon)));
    case "relative-squared-error":
      return f(f(d * d) / f(f(b * b) + f(epsilon)));
    default:
      return d;
  }
}

let core = null; // the page's core, once installed
const compare = {
  reference: null, // the reference's catalogue entry
  mode: "flip",
  showing: "image", // in flip: "image" or "reference"
  wipeX: null, // the divider, in image pixels from the left
  totals: null, // the server's last "difference" message for this comparison
  message: "",
  note: "", // why the shown image is not compared now, although a reference is set
  refusedBefore: 0, // "difference" messages of views before this number are of a refused one's predecessor
};
let ui = null;
let dragging = false;

// A shown channel the reference does not have, or null.
function lackedChannel() {
  const shown = core.shownChannels();
  const ref = compare.reference;
  return (shown && ref && shown.names.find((name) => !ref.channels.includes(name))) || null;
}

// Whether the shown image is compared now: a reference that is not the image itself and
// that has every shown channel. Without them the image is shown alone, with a note.
function active() {
  const cur = core && core.state.current;
  return !!(cur && compare.reference && compare.reference.id !== cur.id && !lackedChannel());
}

function noteText() {
  const cur = core && core.state.current;
  const ref = compare.reference;
  if (!cur || !ref || ref.id === cur.id) return "";
  const lacked = lackedChannel();
  return lacked ? "The reference \"" + ref.name + "\" has no channel \"" + lacked + "\": the image is shown alone" : "";
}

function changed() {
  compare.totals = null;
  compare.message = "";
  core.requestView(true);
  core.markAllDirty();
  core.renderCatalogue();
  update();
}

function setReference(info) {
  compare.reference = info || null;
  compare.showing = "image";
  changed();
}

function setMode(mode) {
  if (!modes.some(([m]) => m === mode)) return;
  compare.mode = mode;
  if (mode !== "flip") compare.showing = "image";
  changed();
}

// X: the other image, in place, same channels and view; from another mode it starts a flip.
function flip() {
  if (!active()) return false;
  if (compare.mode !== "flip") {
    compare.mode = "flip";
    compare.showing = "reference";
    changed();
  } else {
    compare.showing = compare.showing === "image" ? "reference" : "image";
    core.queuePresent();
    update();
  }
  return true;
}

function formatFigure(v) {
  if (v === null || v === undefined || !Number.isFinite(v)) return "–";
  if (v === 0) return "0";
  const a = Math.abs(v);
  if (a >= 1e6 || a < 1e-4) return v.toExponential(4);
  return String(Number(v.toPrecision(6)));
}

function setFigure(el, v) {
  el.textContent = formatFigure(v);
  if (typeof v === "number") el.dataset.value = String(v);
  else delete el.dataset.value;
}

// Over the picture: which image a flip shows, or which side of the wipe is which.
function showBadge() {
  const badge = ui && ui.badge;
  if (!badge) return;
  const cur = core.state.current;
  const ref = compare.reference;
  let text = "";
  let showing = "";
  if (active() && compare.mode === "flip") {
    showing = compare.showing;
    text = showing === "reference" ? "B · " + ref.name + " (reference)" : "A · " + cur.name;
  } else if (active() && compare.mode === "wipe") {
    text = "A · " + cur.name + "  |  B · " + ref.name;
  }
  if (badge.textContent !== text) badge.textContent = text;
  badge.dataset.showing = showing;
  badge.hidden = !text;
}

// The panel: the reference, the mode, what is compared and the statistics.
function update() {
  if (!ui) return;
  const cur = core.state.current;
  const ref = compare.reference;
  ui.reference.textContent = ref ? ref.name + " (" + ref.width + "×" + ref.height + ")" : "none";
  ui.reference.dataset.imageId = ref ? String(ref.id) : "";
  ui.drop.disabled = !ref;
  ui.set.disabled = !cur || (ref && ref.id === cur.id);
  ui.mode.value = compare.mode;
  ui.mode.disabled = !ref;
  // Only the statistics of what is compared now.
  const t =
    compare.totals && cur && ref && compare.totals.image === cur.id && compare.totals.reference === ref.id
      ? compare.totals
      : null;
  let common = "";
  if (ref && cur && ref.id === cur.id) common = "The reference is shown: choose another image to compare.";
  else if (t && Array.isArray(t.common)) {
    const [w, h] = t.common;
    const differs = cur && (cur.width !== ref.width || cur.height !== ref.height);
    common = "compared over " + w + "×" + h + (differs ? " common pixels" : " pixels");
    if (Array.isArray(t.region)) common += " of the crop at " + t.region[0] + ", " + t.region[1];
    common += " of " + t.channels.join(", ");
    if (bothImages(t.mode)) common += "; statistics of a − b";
    if (t.nonFinite > 0) common += "; " + t.nonFinite + " non-finite values left out";
  }
  ui.common.textContent = common;
  setFigure(ui.mean, t ? t.mean : null);
  setFigure(ui.rmse, t ? t.rmse : null);
  setFigure(ui.max, t ? t.max : null);
  ui.figures.hidden = !t;
  compare.note = noteText();
  ui.message.textContent = compare.message || compare.note;
  ui.message.hidden = !ui.message.textContent;
  ui.message.dataset.kind = compare.message ? "error" : "note";
  ui.panel.dataset.active = active() ? "1" : "0";
}

const hooks = {
  // For the view in the URL (viewstate.js): the reference by name, and the mode.
  referenceName: () => (compare.reference ? compare.reference.name : null),
  mode: () => compare.mode,
  wipeX: () => compare.wipeX,
  setWipeX(x) {
    compare.wipeX = x;
    core.queuePresent();
  },
  setReference,
  setMode,
  // Once, when the page's core is made.
  attach(lent) {
    core = lent;
    const $ = (id) => document.getElementById(id);
    ui = {
      panel: $("compare"),
      reference: $("compare-reference"),
      set: $("compare-set"),
      drop: $("compare-drop"),
      mode: $("compare-mode"),
      common: $("compare-common"),
      figures: $("compare-figures"),
      mean: $("compare-mean"),
      rmse: $("compare-rmse"),
      max: $("compare-max"),
      message: $("compare-message"),
      badge: $("compare-badge"),
    };
    for (const [value, label] of modes) ui.mode.add(new Option(label, value));
    ui.mode.addEventListener("change", () => setMode(ui.mode.value));
    ui.set.addEventListener("click", () => {
      const cur = core.state.current;
      if (cur) setReference(core.state.images.find((i) => i.id === cur.id));
    });
    ui.drop.addEventListener("click", () => setReference(null));
    // A right-click on an image of the list makes it the reference.
    const list = $("catalogue");
    list.addEventListener("contextmenu", (e) => {
      const li = e.target.closest && e.target.closest("li[data-image-id]");
      if (!li) return;
      e.preventDefault();
      const info = core.state.images.find((i) => String(i.id) === li.dataset.imageId);
      if (info) setReference(info);
    });
    window.addEventListener("mousemove", (e) => {
      if (!dragging) return;
      const cur = core.state.current;
      const v = core.state.view;
      if (!cur) return;
      const p = core.devicePoint(e);
      compare.wipeX = Math.max(0, Math.min(cur.width, (p.x - v.ox) / v.scale));
      core.queuePresent();
    });
    window.addEventListener("mouseup", () => {
      dragging = false;
    });
    update();
  },

  // The view message's "reference" and "mode".
  viewFields() {
    if (!active()) return { reference: null, mode: null };
    return { reference: compare.reference.id, mode: compare.mode };
  },

  // What the tiles hold besides the channels: flip and wipe are the same tiles.
  contentKey() {
    if (!active()) return "";
    return "\u0000" + compare.reference.id + "/" + (bothImages(compare.mode) ? "both" : compare.mode);
  },

  // Tiles of kind 2 are the reference's own, in flip and wipe.
  referenceId() {
    return active() && bothImages(compare.mode) ? compare.reference.id : null;
  },
  needsReferenceTiles() {
    return active() && bothImages(compare.mode);
  },

  // Where a tile may be drawn: null anywhere, false nowhere, or {x0, x1} in device pixels.
  tileClip(tile) {
    if (!active() || !bothImages(compare.mode)) return tile.reference ? false : null;
    if (compare.mode === "flip") return (compare.showing === "reference") === !!tile.reference ? null : false;
    const x = this.wipeDeviceX();
    return tile.reference ? { x0: x, x1: Infinity } : { x0: -Infinity, x1: x };
  },

  wipeDeviceX() {
    const cur = core.state.current;
    const v = core.state.view;
    if (compare.wipeX === null || compare.wipeX > cur.width) compare.wipeX = cur.width / 2;
    return Math.round(v.ox + compare.wipeX * v.scale);
  },

  // Part of what the canvas shows, so that a flip or a moved divider draws it all again.
  drawKey() {
    if (!active() || !bothImages(compare.mode)) return "";
    return compare.mode === "flip" ? compare.showing : String(this.wipeDeviceX());
  },

  // The wipe's divider, over the picture.
  drawOverlay(ctx, canvas) {
    if (!active() || compare.mode !== "wipe") return;
    const cur = core.state.current;
    const v = core.state.view;
    const x = this.wipeDeviceX() + 0.5;
    ctx.save();
    ctx.strokeStyle = "rgba(232,163,61,0.9)";
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(x, Math.max(0, v.oy));
    ctx.lineTo(x, Math.min(canvas.height, v.oy + cur.height * v.scale));
    ctx.stroke();
    ctx.restore();
  },

  // After each frame: the layer or channel shown may have changed what the reference can
  // be compared in.
  shown() {
    if (noteText() !== compare.note) update();
    showBadge();
  },

  // For the tests: what is compared and where the divider is.
  attributes() {
    return {
      compareNote: compare.note,
      compareMode: active() ? compare.mode : "",
      compareShowing: active() && compare.mode === "flip" ? compare.showing : "",
      wipeX: active() && compare.mode === "wipe" ? String(compare.wipeX) : "",
      wipeDeviceX: active() && compare.mode === "wipe" ? String(this.wipeDeviceX()) : "",
    };
  },

  // A press near the divider drags it instead of panning.
  startDrag(point) {
    if (!active() || compare.mode !== "wipe") return false;
    if (Math.abs(point.x - this.wipeDeviceX()) > 6 * (window.devicePixelRatio || 1)) return false;
    dragging = true;
    return true;
  },

  flip,
  // Whether the picture is the reference's now (a flip on B).
  showsReference: () => active() && compare.mode === "flip" && compare.showing === "reference",

  // A new catalogue: the reference follows its name if it was replaced, and goes if it was dropped.
  catalogueChanged(images) {
    const ref = compare.reference;
    if (!ref) return;
    const same = images.find((i) => i.id === ref.id) || images.find((i) => i.name === ref.name);
    if (same) {
      if (same !== ref) {
        compare.reference = same;
        if (same.id !== ref.id) changed();
      }
      return;
    }
    compare.reference = null;
    changed();
    compare.message = "The reference \"" + ref.name + "\" was dropped from the server";
    update();
  },

  // The reference's mark in the list.
  markEntries(entries) {
    update();
    for (const [id, li] of entries) {
      const is = !!compare.reference && compare.reference.id === id;
      li.classList.toggle("reference", is);
      li.dataset.reference = is ? "1" : "0";
    }
  },

  // The server's messages for comparing; true if it was one.
  onMessage(message) {
    const cur = core.state.current;
    if (message.type === "difference") {
      // A view the server refused leaves it on the one before, whose totals would clear the
      // refusal's message: only those of a view asked for since count.
      const current = !(message.view < compare.refusedBefore);
      if (current && active() && message.image === cur.id && message.reference === compare.reference.id) {
        compare.totals = message;
        compare.message = "";
        update();
      }
      return true;
    }
    if (message.type === "error" && typeof message.message === "string" && /reference/.test(message.message)) {
      compare.message = message.message;
      compare.refusedBefore = core.state.views;
      update();
      return true;
    }
    return false;
  },

  // The pixel request's "reference", and whether an answer is for the comparison now.
  pixelFields() {
    return active() ? { reference: compare.reference.id } : {};
  },
  answers(got) {
    return (got.reference || null) === (active() ? compare.reference.id : null);
  },

  // The inspector's reference and difference columns, by channel name.
  inspectorRows(body, rows, got, answered) {
    const on = active();
    const ref = compare.reference;
    body.dataset.compare = on ? "1" : "0";
    const head = document.getElementById("inspector-head");
    if (head && head.hidden === on) head.hidden = !on;
    body.querySelectorAll("tr").forEach((tr, k) => {
      let refCell = tr.querySelector("td.reference");
      let diffCell = tr.querySelector("td.difference");
      if (!on) {
        if (refCell) refCell.remove();
        if (diffCell) diffCell.remove();
        return;
      }
      const c = rows[k];
      if (!c) return;
      if (!refCell) {
        refCell = document.createElement("td");
        refCell.className = "value reference";
        refCell.dataset.testid = "inspector-reference-" + c.name;
        diffCell = document.createElement("td");
        diffCell.className = "value difference";
        diffCell.dataset.testid = "inspector-difference-" + c.name;
        tr.append(refCell, diffCell);
      }
      const at = ref.channels.indexOf(c.name);
      const has = answered && Array.isArray(got.referenceValues) && at >= 0;
      if (has) {
        const a = got.values[c.index];
        const b = got.referenceValues[at];
        const d = difference(compare.mode, a, b);
        refCell.textContent = formatValue(b);
        refCell.dataset.value = String(b);
        diffCell.textContent = formatValue(d);
        diffCell.dataset.value = String(d);
      } else {
        refCell.textContent = diffCell.textContent = answered ? "–" : "…";
        delete refCell.dataset.value;
        delete diffCell.dataset.value;
      }
    });
  },
};

// Adds comparing to the page: its panel, its key, its messages and its parts of the view,
// the picture and the inspector.
export function install(page) {
  hooks.attach(page);
  page.keys([{ keys: ["x"], label: "X", does: "flip between the image and its reference", run: flip }]);
  page.on(messageTypes.difference, (message) => hooks.onMessage(message));
  page.on(messageTypes.error, (message) => hooks.onMessage(message));
  page.hook("viewFields", () => hooks.viewFields());
  page.hook("contentKey", () => hooks.contentKey());
  page.hook("referenceTiles", () => hooks.referenceId());
  page.hook("tileClip", (tile) => hooks.tileClip(tile));
  page.hook("drawKey", () => hooks.drawKey());
  page.hook("overlay", (ctx, canvas) => hooks.drawOverlay(ctx, canvas));
  page.hook("showsReference", () => hooks.showsReference());
  page.hook("press", (point) => hooks.startDrag(point));
  page.hook("frame", () => hooks.shown());
  page.hook("attributes", () => hooks.attributes());
  page.hook("catalogue", (images) => hooks.catalogueChanged(images));
  page.hook("entries", (entries) => hooks.markEntries(entries));
  page.hook("pixelFields", () => hooks.pixelFields());
  page.hook("answers", (got) => hooks.answers(got));
  page.hook("inspectorRows", (body, rows, got, answered) => hooks.inspectorRows(body, rows, got, answered));
  page.provide({
    referenceName: hooks.referenceName,
    setReferenceNamed: (name) => setReference(name === null ? null : page.imageNamed(name)),
    compareMode: hooks.mode,
    setCompareMode: setMode,
    wipeX: hooks.wipeX,
    setWipeX: hooks.setWipeX,
  });
}
