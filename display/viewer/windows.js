// A file's windows over the picture: the pixels outside its data window hold no data,
// so they are covered with a checker rather than shown as black values, and the data
// window is outlined; so is the display window (the file's frame) when the image
// reaches beyond it. The catalogue entry gives both, in the image's pixels, when either
// is not the whole image.

const checkerSize = 8; // device pixels a square
const dataColour = "#5a9be6";
const frameColour = "#e8a33d";

// [x, y, width, height] of an entry, or null.
function windowOf(info, key) {
  const w = info && info[key];
  return Array.isArray(w) && w.length === 4 && w.every(Number.isFinite) ? w : null;
}

const text = (w) => (w ? w.join(",") : "");

let checker = null;
function checkerPattern(ctx) {
  if (!checker) {
    const tile = document.createElement("canvas");
    tile.width = tile.height = 2 * checkerSize;
    const t = tile.getContext("2d");
    t.fillStyle = "#2e2e2e";
    t.fillRect(0, 0, tile.width, tile.height);
    t.fillStyle = "#404040";
    t.fillRect(0, 0, checkerSize, checkerSize);
    t.fillRect(checkerSize, checkerSize, checkerSize, checkerSize);
    checker = tile;
  }
  return ctx.createPattern(checker, "repeat");
}

export function install(core) {
  const { state } = core;

  // The device rectangle of image pixels [x, y, w, h], on whole device pixels.
  function deviceBox(w) {
    const v = state.view;
    const sc = core.scales();
    const x0 = Math.round(v.ox + w[0] * sc.x);
    const y0 = Math.round(v.oy + w[1] * sc.y);
    return { x: x0, y: y0, w: Math.round(v.ox + (w[0] + w[2]) * sc.x) - x0, h: Math.round(v.oy + (w[1] + w[3]) * sc.y) - y0 };
  }

  core.hook("overlay", (ctx) => {
    const cur = state.current;
    const data = windowOf(cur && cur.info, "dataWindow");
    if (!data) return;
    const frame = windowOf(cur.info, "displayWindow");
    const image = deviceBox([0, 0, cur.width, cur.height]);
    const inside = deviceBox(data);
    ctx.save();
    // Absent pixels: the image less its data window.
    ctx.beginPath();
    ctx.rect(image.x, image.y, image.w, image.h);
    ctx.rect(inside.x, inside.y, inside.w, inside.h);
    ctx.fillStyle = checkerPattern(ctx);
    ctx.fill("evenodd");
    ctx.lineWidth = 1;
    ctx.strokeStyle = dataColour;
    ctx.strokeRect(inside.x + 0.5, inside.y + 0.5, Math.max(0, inside.w - 1), Math.max(0, inside.h - 1));
    const whole = frame && frame[0] === 0 && frame[1] === 0 && frame[2] === cur.width && frame[3] === cur.height;
    if (frame && !whole) {
      const f = deviceBox(frame);
      ctx.strokeStyle = frameColour;
      ctx.setLineDash([6, 4]);
      ctx.strokeRect(f.x + 0.5, f.y + 0.5, Math.max(0, f.w - 1), Math.max(0, f.h - 1));
    }
    ctx.restore();
  });
  core.hook("infoRows", () => {
    const cur = state.current;
    const data = windowOf(cur && cur.info, "dataWindow");
    const frame = windowOf(cur && cur.info, "displayWindow");
    if (!data) return [];
    const row = (w) => w[0] + ", " + w[1] + "  " + w[2] + " × " + w[3];
    return [
      ["data window", row(data)],
      ["display window", frame ? row(frame) : "–"],
    ];
  });
  core.hook("attributes", () => {
    const info = state.current && state.current.info;
    return { dataWindow: text(windowOf(info, "dataWindow")), displayWindow: text(windowOf(info, "displayWindow")) };
  });
}
