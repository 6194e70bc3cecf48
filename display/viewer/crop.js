// The crop: a rectangle of image pixels, dragged out after pressing C, over which the
// statistics panel and the compare figures are computed (by the server, at full
// resolution). It is drawn over the picture, listed in the image panel and kept in the
// URL; C again or Escape clears it. It stays while other images are shown, as the same
// pixels of each.

// {x, y, width, height} of image pixels, or null.
let crop = null;
let armed = false; // C was pressed: the next drag makes the crop
let drag = null; // {x, y}: the image pixel the drag started on

const sameCrop = (a, b) =>
  a === b || (!!a && !!b && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height);

// "x,y,width,height" for the URL, and back (null for anything else).
export function cropText(c) {
  return c ? [c.x, c.y, c.width, c.height].join(",") : null;
}
export function parseCrop(text) {
  if (typeof text !== "string") return null;
  const parts = text.split(",");
  if (parts.length !== 4 || parts.some((p) => !/^\d+$/.test(p.trim()))) return null;
  const [x, y, width, height] = parts.map(Number);
  if (![x, y, width, height].every(Number.isSafeInteger) || width < 1 || height < 1) return null;
  return { x, y, width, height };
}

// The pixels from one corner to the other, both inside, clipped to the image.
export function cropBetween(a, b, imageWidth, imageHeight) {
  const x0 = Math.max(0, Math.min(a.x, b.x));
  const y0 = Math.max(0, Math.min(a.y, b.y));
  const x1 = Math.min(imageWidth, Math.max(a.x, b.x) + 1);
  const y1 = Math.min(imageHeight, Math.max(a.y, b.y) + 1);
  if (x1 <= x0 || y1 <= y0) return null;
  return { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
}

export function install(core) {
  const { state } = core;
  const stage = document.getElementById("stage");

  function setCrop(c) {
    if (sameCrop(c, crop)) return;
    crop = c;
    core.set({ crop });
    core.queuePresent();
  }

  function clear() {
    armed = false;
    drag = null;
    stage.classList.remove("cropping");
    setCrop(null);
  }

  // C: a crop there is goes; else the next drag makes one.
  function toggle() {
    if (crop || armed) return clear();
    armed = true;
    stage.classList.add("cropping");
  }

  core.keys([{ keys: ["c"], label: "C", does: "crop: drag out a rectangle for the statistics; C again clears it", run: toggle }]);
  core.hook("escape", clear);

  core.hook("press", (point) => {
    const cur = state.current;
    if (!armed || !cur) return false;
    const p = core.imagePoint(point);
    drag = { x: p.x, y: p.y };
    setCrop(cropBetween(drag, p, cur.width, cur.height));
    return true;
  });
  window.addEventListener("mousemove", (e) => {
    const cur = state.current;
    if (!drag || !cur) return;
    const p = core.imagePoint(core.devicePoint(e));
    setCrop(cropBetween(drag, p, cur.width, cur.height));
  });
  window.addEventListener("mouseup", () => {
    if (!drag) return;
    drag = null;
    armed = false;
    stage.classList.remove("cropping");
  });

  // Part of what the canvas shows.
  core.hook("drawKey", () => cropText(crop) || "");
  core.hook("overlay", (ctx) => {
    const cur = state.current;
    if (!crop || !cur) return;
    const v = state.view;
    const sc = core.scales();
    const x = Math.round(v.ox + crop.x * sc.x) + 0.5;
    const y = Math.round(v.oy + crop.y * sc.y) + 0.5;
    const w = Math.round(crop.width * sc.x);
    const h = Math.round(crop.height * sc.y);
    ctx.save();
    ctx.lineWidth = 1;
    ctx.setLineDash([4, 3]);
    ctx.strokeStyle = "#000";
    ctx.strokeRect(x, y, w, h);
    ctx.lineDashOffset = 4;
    ctx.strokeStyle = "#fff";
    ctx.strokeRect(x, y, w, h);
    ctx.restore();
  });
  core.hook("infoRows", () => (crop ? [["crop", crop.x + ", " + crop.y + "  " + crop.width + " × " + crop.height]] : []));
  core.hook("attributes", () => ({ crop: cropText(crop) || "" }));
  core.provide({
    crop: () => cropText(crop),
    setCrop: (text) => setCrop(parseCrop(text)),
  });
}
