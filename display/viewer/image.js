// The image shown: opening and closing it, its layer and what of it is shown (its colour,
// its alpha, or one channel as grey), and the toolbar's selects for them.
import { defaultMode, groupLayers, layerLabel, modeAvailable, splitChannel } from "./channels.js";
import { setIfChanged } from "./dom.js";
import { coarsestLevel } from "./levels.js";

function sameGeometry(a, b) {
  return (
    a.width === b.width &&
    a.height === b.height &&
    a.channels.length === b.channels.length &&
    a.channels.every((c, i) => c === b.channels[i])
  );
}

export function install(core) {
  const { state } = core;
  const $ = (id) => document.getElementById(id);
  const ui = { layer: $("layer"), channel: $("channel"), stageMessage: $("stage-message") };

  function openImage(info, { keepView = false } = {}) {
    const cur = state.current;
    if (cur && cur.id === info.id && sameGeometry(cur.info, info)) {
      cur.info = info;
      return;
    }
    const current = {
      id: info.id,
      name: info.name,
      width: info.width,
      height: info.height,
      channels: info.channels.slice(),
      info,
      layers: groupLayers(info.channels),
      coarsest: coarsestLevel(info.width, info.height),
      frames: 0, // tiles received, or taken from the page's cache
      tiles: new Map(), // "level/tx/ty" -> tile
      content: "", // the channels the tiles hold
      contentView: 0, // the first view number asking for them
      level: 0,
      refining: false, // a coarse level shown while the view's own comes (refine.js)
      overCoarse: false, // the view's own level coming over a complete coarse picture
      shown: null, // which of the view's channels are red, green, blue (-1: none)
    };
    // Keeps the layer and mode across images when the new one has them, so stepping
    // through renders keeps showing the same pass.
    let layer = current.layers.find((l) => l.name === state.layerName) || current.layers[0];
    if (!layer) layer = { name: "", channels: [], colour: null, alpha: -1 };
    const mode = modeAvailable(layer, state.mode) ? state.mode : defaultMode(layer);
    core.keepTiles(cur);
    core.set({ current, inspected: null, layerName: layer.name, mode });
    if (!keepView) {
      core.fit();
      // Another image's pixel means nothing here: the one under the cursor, if it is over the picture.
      state.hover = state.pointer ? core.imagePoint(state.pointer) : null;
    }
    core.requestView(true);
  }

  function closeImage(reason) {
    core.keepTiles(state.current);
    core.set({ current: null, inspected: null });
    core.requestView(true);
    ui.stageMessage.textContent = reason;
    core.queuePresent();
  }

  function currentLayer() {
    const cur = state.current;
    return cur ? cur.layers.find((l) => l.name === state.layerName) || null : null;
  }

  // The image channels shown, and for red, green and blue which of them (-1: black).
  function shownChannels() {
    const cur = state.current;
    const layer = currentLayer();
    if (!cur || !layer) return null;
    let indices;
    if (state.mode === "alpha") indices = [layer.alpha, layer.alpha, layer.alpha];
    else if (state.mode === "colour") indices = layer.colour || [-1, -1, -1];
    else {
      const i = cur.channels.indexOf(state.mode.slice("channel:".length));
      indices = [i, i, i];
    }
    const names = [];
    const rgb = indices.map((i) => {
      if (i < 0) return -1;
      const name = cur.channels[i];
      if (!names.includes(name)) names.push(name);
      return names.indexOf(name);
    });
    return names.length ? { names, rgb } : null;
  }

  function setLayer(name) {
    const cur = state.current;
    if (!cur) return;
    const layer = cur.layers.find((l) => l.name === name);
    if (!layer) return;
    core.set({ layerName: name, mode: modeAvailable(layer, state.mode) ? state.mode : defaultMode(layer) });
  }

  function setMode(mode) {
    const layer = currentLayer();
    if (!layer || !modeAvailable(layer, mode)) return;
    core.set({ mode });
  }

  function stepLayer(step) {
    const cur = state.current;
    if (!cur || !cur.layers.length) return;
    const at = cur.layers.findIndex((l) => l.name === state.layerName);
    setLayer(cur.layers[(at + step + cur.layers.length) % cur.layers.length].name);
  }

  function showChannel(key) {
    const layer = currentLayer();
    const c = layer && layer.channels[Number(key.slice(-1)) - 1];
    if (c) setMode("channel:" + c.name);
  }

  function showControls() {
    const cur = state.current;
    ui.layer.textContent = "";
    ui.channel.textContent = "";
    ui.layer.disabled = !cur;
    ui.channel.disabled = !cur;
    if (cur) {
      for (const l of cur.layers) ui.layer.add(new Option(layerLabel(l.name) + "  (" + l.channels.length + ")", l.name));
      ui.layer.value = state.layerName;
      const layer = currentLayer();
      if (layer) {
        if (layer.colour) {
          const names = layer.colour.map((i) => (i >= 0 ? splitChannel(cur.channels[i]).short : "–"));
          ui.channel.add(new Option("Colour (" + names.join("") + ")", "colour"));
        }
        if (layer.alpha >= 0) ui.channel.add(new Option("Alpha", "alpha"));
        layer.channels.forEach((c, k) => {
          const label = c.short + (k < 9 ? "   [" + (k + 1) + "]" : "");
          ui.channel.add(new Option(label, "channel:" + c.name));
        });
      }
      ui.channel.value = state.mode;
    }
    core.queuePresent();
  }

  core.provide({ openImage, closeImage, sameGeometry, currentLayer, shownChannels, setLayer, setMode });
  core.subscribe(["current", "layerName", "mode"], showControls);
  core.hook("start", showControls);
  core.hook("frame", () => {
    const cur = state.current;
    setIfChanged(ui.stageMessage, "hidden", !!(cur && cur.frames > 0));
    if (cur && cur.frames === 0) setIfChanged(ui.stageMessage, "textContent", "Waiting for pixels…");
  });

  ui.layer.addEventListener("change", () => setLayer(ui.layer.value));
  ui.channel.addEventListener("change", () => setMode(ui.channel.value));
  core.keys([
    { keys: ["l"], label: "L", does: "next layer", run: () => stepLayer(1) },
    { keys: ["L"], label: "Shift+L", does: "previous layer", run: () => stepLayer(-1) },
    // C is the crop, as in tev; Shift picks what of the layer is shown, as with the digits.
    { keys: ["C"], label: "Shift+C", does: "the layer's colour", run: () => setMode("colour") },
    { keys: ["a"], label: "A", does: "the layer's alpha", run: () => setMode("alpha") },
    {
      keys: ["1", "2", "3", "4", "5", "6", "7", "8", "9"].map((d) => "Shift+" + d),
      label: "Shift+1 … 9",
      does: "the layer's first … ninth channel as grey",
      run: showChannel,
    },
  ]);
}
