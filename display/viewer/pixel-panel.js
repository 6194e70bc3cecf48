// The pixel panel: the image pixel under the cursor, its colour on screen, and the
// server's exact floats for it, asked for one pixel at a time (a request is in flight at
// most, and the pixel is asked again when the image changes). Features add columns (the
// reference's values and the difference) through the "inspectorRows" hook.
import { formatValue } from "./format.js";
import { setIfChanged } from "./dom.js";
import { messageTypes, requestTypes } from "./frames.js";

const swatches = { R: "#e2574c", G: "#5fd07a", B: "#5a9be6", A: "#bbbbbb" };

const exact = (list) =>
  list.map((v) => (v === "NaN" ? NaN : v === "inf" ? Infinity : v === "-inf" ? -Infinity : Math.fround(v)));

export function install(core) {
  const { state } = core;
  const $ = (id) => document.getElementById(id);
  const ui = { x: $("inspector-x"), y: $("inspector-y"), display: $("inspector-display"), values: $("inspector-values") };
  let pixelRequest = null; // the request in flight
  let requests = 0;

  // Whether an answer is of the pixel asked now, for what is compared now.
  function answers(got) {
    return core.collect("answers", got).every(Boolean);
  }

  function requestPixel() {
    const cur = state.current;
    const hover = state.hover;
    if (!cur || !hover || hover.x < 0 || hover.y < 0 || hover.x >= cur.width || hover.y >= cur.height) return;
    const live = state.live.get(cur.id);
    const revision = live ? live.revision : cur.info.revision;
    const got = state.inspected;
    const sameComparison = !got || answers(got);
    const fresh = got && got.image === cur.id && got.x === hover.x && got.y === hover.y && got.revision >= revision;
    if (fresh && sameComparison) return;
    if (pixelRequest) return;
    if (!core.connected()) return;
    pixelRequest = { request: ++requests };
    const fields = Object.assign({}, ...core.collect("pixelFields"));
    core.send({ type: requestTypes.pixel, image: cur.id, x: hover.x, y: hover.y, request: requests, ...fields });
  }

  function applyPixel(message) {
    if (!pixelRequest || message.request !== pixelRequest.request) return;
    pixelRequest = null;
    if (Array.isArray(message.values)) {
      state.inspected = {
        image: message.image,
        x: message.x,
        y: message.y,
        revision: message.revision,
        values: exact(message.values),
        reference: message.reference,
        referenceValues: Array.isArray(message.referenceValues) ? exact(message.referenceValues) : null,
      };
    }
    core.queuePresent();
  }

  // Rows are rebuilt only when the layer changes; values update in place.
  function buildRows(body, rows, key) {
    body.textContent = "";
    for (const c of rows) {
      const tr = document.createElement("tr");
      tr.dataset.testid = "inspector-row";
      tr.dataset.channel = c.name;
      const sw = document.createElement("td");
      sw.className = "swatch";
      const i = document.createElement("i");
      i.style.background = swatches[c.short.toUpperCase()] || "#777";
      sw.appendChild(i);
      const name = document.createElement("td");
      name.className = "channel";
      name.textContent = c.short;
      name.title = c.name;
      const value = document.createElement("td");
      value.className = "value";
      value.dataset.testid = "inspector-value-" + c.name;
      tr.append(sw, name, value);
      body.appendChild(tr);
    }
    body.dataset.key = key;
  }

  function updateInspector() {
    const cur = state.current;
    const layer = core.currentLayer();
    const hover = state.hover;
    // No values before the first tile: zeros there would read as black pixels.
    const inside =
      cur && cur.frames > 0 && hover && hover.x >= 0 && hover.y >= 0 && hover.x < cur.width && hover.y < cur.height;
    if (inside) requestPixel();
    const got = state.inspected;
    const answered = inside && got && got.image === cur.id && got.x === hover.x && got.y === hover.y && answers(got);
    setIfChanged(ui.x, "textContent", hover ? String(hover.x) : "–");
    setIfChanged(ui.y, "textContent", hover ? String(hover.y) : "–");
    // What is on screen there: the bytes of the tile drawn, of the image or of the reference a flip shows.
    const onScreen = inside ? core.sampleTile(hover.x, hover.y, core.shownOf()) : null;
    setIfChanged(ui.display, "textContent", onScreen ? onScreen.display.join(" ") : "–");
    const rows = layer ? layer.channels : [];
    const body = ui.values;
    const key = cur ? cur.id + "/" + state.layerName : "";
    if (body.dataset.key !== key) buildRows(body, rows, key);
    // Which pixel the values shown belong to: "x,y", empty while they are asked for.
    body.dataset.at = answered ? got.x + "," + got.y : "";
    // Each row's own value is its first value cell: comparing adds the reference's and the
    // difference's after it in the same row.
    const trs = body.querySelectorAll("tr");
    rows.forEach((c, k) => {
      const cell = trs[k] && trs[k].querySelector("td.value");
      if (!cell) return;
      if (answered) {
        const v = got.values[c.index];
        cell.textContent = formatValue(v);
        cell.dataset.value = String(v);
      } else {
        cell.textContent = inside ? "…" : "–";
        delete cell.dataset.value;
      }
    });
    core.collect("inspectorRows", body, rows, got, answered);
  }

  core.on(messageTypes.pixel, applyPixel);
  core.hook("open", () => (pixelRequest = null));
  core.hook("frame", updateInspector);
}
