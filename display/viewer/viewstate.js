// The view in the page's URL: one table of fields, each with how it is written from the
// viewer and read back into it, kept in the fragment (after "#"), which the browser never
// sends to the server. Opening such a URL reopens that view once its image is there; the
// URL follows the view as it changes. The access token never goes into it.
import { settings } from "./settings.js";

const number = (text) => {
  const v = text === null || text.trim() === "" ? NaN : Number(text);
  return Number.isFinite(v) ? v : null;
};

// key: the name in the URL. write(view) gives the text, or null to leave it out.
// read(view, text) puts it back (text is null when the URL has none); the rows marked
// early are read as the page opens, the others once the image is open, in this order.
// The image itself is found by "image" and "id" (see find).
const fields = [
  { key: "image", write: (v) => (v.image() ? v.image().name : null) },
  { key: "id", write: (v) => (v.image() ? String(v.image().id) : null) },
  {
    key: "layer",
    write: (v) => (v.image() ? v.layer() : null),
    read: (v, text) => text !== null && v.setLayer(text),
  },
  {
    key: "show",
    write: (v) => (v.image() ? v.mode() : null),
    read: (v, text) => text !== null && v.setMode(text),
  },
  {
    key: "exposure",
    early: true,
    write: (v) => String(v.exposure()),
    read: (v, text) => {
      const got = text === null ? { value: 0 } : settings.check("exposure", text);
      if ("value" in got) v.setExposure(got.value);
    },
  },
  {
    key: "transfer",
    early: true,
    write: (v) => v.transfer(),
    read: (v, text) => v.setTransfer(text === null ? "srgb" : text),
  },
  {
    // The OpenColorIO display and view, kept while that is the transfer.
    key: "colourDisplay",
    early: true,
    write: (v) => (v.transfer() === "view" ? v.colourDisplay() : null),
    read: (v, text) => text !== null && v.setColourView(text, undefined),
  },
  {
    key: "colourView",
    early: true,
    write: (v) => (v.transfer() === "view" ? v.colourView() : null),
    read: (v, text) => text !== null && v.setColourView(undefined, text),
  },
  {
    key: "offset",
    early: true,
    write: (v) => (v.offset() ? String(v.offset()) : null),
    read: (v, text) => {
      const got = text === null ? { value: 0 } : settings.check("offset", text);
      if ("value" in got) v.setOffset(got.value);
    },
  },
  {
    key: "gamma",
    early: true,
    write: (v) => String(v.gamma()),
    read: (v, text) => {
      const got = text === null ? { value: 2.2 } : settings.check("gamma", text);
      if ("value" in got) v.setTransfer(v.transfer(), got.value);
    },
  },
  {
    // The image compared with, by name (the newest of that name when several are), and how.
    key: "reference",
    write: (v) => (v.image() ? v.referenceName() : null),
    read: (v, text) => v.setReferenceNamed(text),
  },
  {
    key: "compare",
    write: (v) => (v.image() && v.referenceName() ? v.compareMode() : null),
    read: (v, text) => text !== null && v.setCompareMode(text),
  },
  {
    // The wipe's divider, in image pixels from the left.
    key: "wipe",
    write: (v) => (v.image() && v.referenceName() && v.compareMode() === "wipe" && v.wipeX() !== null ? String(Math.round(v.wipeX() * 100) / 100) : null),
    read: (v, text) => {
      const x = number(text);
      if (x !== null && x >= 0) v.setWipeX(x);
    },
  },
  {
    // "fit", or the zoom (device pixels per image pixel) and the image point at the
    // picture's centre.
    key: "view",
    write: (v) => {
      if (!v.image()) return null;
      const z = v.zoom();
      return z.fitted ? "fit" : [z.scale, z.x, z.y].map(String).join(",");
    },
    read: (v, text) => {
      const [scale, x, y] = (text || "").split(",").map(number);
      if (text !== "fit" && scale > 0 && x !== null && y !== null) v.setZoom(scale, x, y);
      else v.fit();
    },
  },
  {
    // The crop, in image pixels: x,y,width,height.
    key: "crop",
    write: (v) => (v.image() ? v.crop() : null),
    read: (v, text) => v.setCrop(text),
  },
  {
    key: "hide",
    early: true,
    write: (v) => (v.hiddenPanels().length ? v.hiddenPanels().join(",") : null),
    read: (v, text) => v.setHiddenPanels(text ? text.split(",") : []),
  },
];

let view = null; // the viewer's side: getters and setters named in the rows above
let wanted = null; // the fields of a URL whose image has not come yet
let timer = null;
let last = "";

function fromUrl() {
  const hash = location.hash.replace(/^#/, "");
  return hash ? new URLSearchParams(hash) : null;
}

function readRows(params, early) {
  for (const f of fields) {
    if (f.read && !!f.early === early) {
      try {
        f.read(view, params.get(f.key));
      } catch (err) {
        console.warn("wzdisplay: cannot restore " + f.key, err);
      }
    }
  }
}

// The image a URL names: the one of that id if it still has that name, else the newest
// of that name (a re-render replaces an image under a new id).
function find(images) {
  if (!wanted) return null;
  const name = wanted.get("image");
  const id = number(wanted.get("id"));
  if (name === null) return null;
  return images.find((i) => i.id === id && i.name === name) || images.find((i) => i.name === name) || null;
}

// The page's address with the view: its path, its query less any token, and the fields.
function address() {
  const query = new URLSearchParams(location.search);
  query.delete("token");
  const search = query.toString();
  const hash = new URLSearchParams();
  for (const f of fields) {
    const text = f.write(view);
    if (text !== null && text !== undefined) hash.set(f.key, text);
  }
  return location.pathname + (search ? "?" + search : "") + "#" + hash.toString();
}

function write() {
  timer = null;
  if (wanted) return; // the URL still names the view waited for
  const url = address();
  if (url === last) return;
  last = url;
  try {
    history.replaceState(history.state, "", url);
  } catch (err) {
    console.warn("wzdisplay: cannot write the view into the URL", err);
  }
}

// The view changed: the URL follows at most every 250 ms.
function changed() {
  if (view && !timer) timer = setTimeout(write, 250);
}

function start() {
  wanted = fromUrl();
  if (wanted) {
    readRows(wanted, true);
    if (wanted.get("image") === null) wanted = null;
  }
}

// For the catalogue: the image the URL waits for, when it is there. After opening it,
// restore() puts the rest of the view back.
function restore() {
  if (!wanted) return;
  const params = wanted;
  wanted = null;
  readRows(params, false);
  changed();
}

function cancel() {
  wanted = null;
  changed();
}

// The viewer's side of the rows, from what the features lend the core; then the URL the
// page was opened with is read, and followed as the view changes.
export function install(core) {
  const { state } = core;
  view = {
    image: () => state.current,
    layer: () => state.layerName,
    setLayer: core.setLayer,
    mode: () => state.mode,
    setMode: core.setMode,
    exposure: () => state.exposure,
    setExposure: core.setExposure,
    offset: () => state.offset,
    setOffset: core.setOffset,
    transfer: () => state.transfer,
    gamma: () => state.gamma,
    setTransfer: core.setTransfer,
    colourDisplay: () => state.colourDisplay,
    colourView: () => state.colourView,
    setColourView: core.setColourView,
    referenceName: core.referenceName,
    setReferenceNamed: core.setReferenceNamed,
    compareMode: core.compareMode,
    setCompareMode: core.setCompareMode,
    wipeX: core.wipeX,
    setWipeX: core.setWipeX,
    zoom: core.zoom,
    setZoom: core.setZoom,
    fit: core.fit,
    crop: core.crop,
    setCrop: core.setCrop,
    hiddenPanels: core.hiddenPanels,
    setHiddenPanels: core.setHiddenPanels,
  };
  // A view the URL names waits for its image, and nothing else is opened meanwhile.
  core.hook("catalogueArrived", (images) => {
    if (!wanted) return null;
    const info = find(images);
    return info ? { open: info, then: restore } : { waitingFor: wanted.get("image") };
  });
  // An image chosen in the list or by key: the URL's is no longer waited for.
  core.hook("chosen", cancel);
  core.hook("settle", changed);
  core.subscribe(["hiddenPanels", "crop"], changed);
  core.hook("start", () => {
    start();
    // An address edited by hand (the page's own writes fire no hashchange).
    window.addEventListener("hashchange", () => {
      start();
      if (wanted) core.retryCatalogue();
    });
  });
}
