// The toolbar's display settings: exposure (field, slider and keys), offset, the range
// the two put at display 0 and 1, the transfer and its gamma or the OpenColorIO display and
// view (when the server has a config), NaN and infinity colours,
// the clip marks, reset, and the legend beside the pixel panel. Typed values are checked
// and refused in one place (settings.js); how a value becomes display bytes is tone.js.
import { formatValue } from "./format.js";
import { settings } from "./settings.js";
import { tone } from "./tone.js";

export function install(core) {
  const { state } = core;
  const $ = (id) => document.getElementById(id);
  const ui = {
    exposure: $("exposure"),
    exposureSlider: $("exposure-slider"),
    transfer: $("transfer"),
    viewOption: document.querySelector('#transfer option[value="view"]'),
    colourViewField: $("colour-view-field"),
    colourView: $("colour-view"),
    gamma: $("gamma"),
    offset: $("offset"),
    specials: $("special-colours"),
    clip: $("clip"),
    range: $("range"),
    legendRamp: $("legend-ramp"),
    legendLow: $("legend-low"),
    legendHigh: $("legend-high"),
    reset: $("reset-display"),
  };

  function setExposure(stops) {
    if (!Number.isFinite(stops)) return;
    core.set({ exposure: settings.clamp("exposure", stops) });
  }

  function setTransfer(transfer, gamma) {
    const patch = { transfer: ["gamma", "falsecolour", "posneg", "view"].includes(transfer) ? transfer : "srgb" };
    // settings.js refuses a bad gamma where it is typed; this keeps any other caller honest.
    if (gamma !== undefined && tone.validGamma(gamma)) patch.gamma = gamma;
    core.set(patch);
  }

  function setOffset(offset) {
    if (!Number.isFinite(offset)) return;
    core.set({ offset });
  }

  function resetDisplay() {
    core.set({ exposure: 0, offset: 0, transfer: "srgb", gamma: 2.2 });
  }

  // The values the exposure and offset put at display 0 and 1 (-1 and 1 for positive /
  // negative), as the range field shows them.
  function rangeText() {
    const scale = Math.pow(2, state.exposure);
    const ends = state.transfer === "posneg" ? [-1 / scale, 1 / scale] : [-state.offset / scale, (1 - state.offset) / scale];
    return ends.map((v) => formatValue(v)).join(" ");
  }

  // Exposure and offset so that lo and hi land at display 0 and 1.
  function setRange(lo, hi) {
    const fitted = tone.normalised(lo, hi, state.transfer);
    if (fitted) core.set({ exposure: fitted.exposure, offset: fitted.offset });
  }

  // The config's display / view pairs, as options whose value is [display, view] in JSON.
  let listedOptions = null;
  function showColourViews() {
    const displays = state.colourDisplays;
    ui.viewOption.hidden = !displays.length;
    ui.colourViewField.hidden = !displays.length;
    if (listedOptions !== displays) {
      listedOptions = displays;
      ui.colourView.replaceChildren(
        ...displays.flatMap((d) =>
          d.views.map((v) => {
            const option = document.createElement("option");
            option.value = JSON.stringify([d.name, v]);
            option.textContent = d.name + " / " + v;
            return option;
          }),
        ),
      );
    }
    ui.colourView.value = JSON.stringify([state.colourDisplay, state.colourView]);
    ui.colourView.disabled = state.transfer !== "view";
  }

  function showControls() {
    showColourViews();
    // A field being typed into keeps its text: "0." must not turn back into "0".
    const typing = document.activeElement;
    if (typing !== ui.exposure) ui.exposure.value = String(state.exposure);
    ui.exposureSlider.value = String(state.exposure);
    ui.transfer.value = state.transfer;
    if (typing !== ui.gamma) ui.gamma.value = String(state.gamma);
    ui.gamma.disabled = state.transfer !== "gamma";
    if (typing !== ui.offset) ui.offset.value = String(state.offset);
    if (typing !== ui.range) ui.range.value = rangeText();
    ui.specials.checked = state.specials;
    ui.clip.checked = state.clip;
    ui.clip.disabled = tone.isScalar(state.transfer) || state.transfer === "view";
    tone.showLegend({ ramp: ui.legendRamp, low: ui.legendLow, high: ui.legendHigh }, state, formatValue);
  }

  settings.bind(ui.exposure, "exposure", { get: () => state.exposure, set: setExposure });
  settings.bind(ui.offset, "offset", { get: () => state.offset, set: setOffset });
  settings.bind(ui.gamma, "gamma", { get: () => state.gamma, set: (g) => setTransfer(state.transfer, g) });
  settings.range(ui.exposureSlider, "exposure");
  settings.bindRange(ui.range, { get: rangeText, set: setRange });
  ui.exposureSlider.addEventListener("input", () => setExposure(parseFloat(ui.exposureSlider.value)));
  ui.transfer.addEventListener("change", () => setTransfer(ui.transfer.value));
  ui.colourView.addEventListener("change", () => {
    const [display, view] = JSON.parse(ui.colourView.value);
    core.setColourView(display, view);
  });
  ui.clip.addEventListener("change", () => core.set({ clip: ui.clip.checked }));
  ui.specials.addEventListener("change", () => core.set({ specials: ui.specials.checked }));
  ui.reset.addEventListener("click", resetDisplay);

  core.subscribe(
    ["current", "layerName", "mode", "exposure", "offset", "transfer", "gamma", "specials", "clip", "colourDisplays", "colourDisplay", "colourView"],
    showControls,
  );
  core.hook("start", showControls);
  core.provide({ setExposure, setOffset, setTransfer });
  core.keys([
    { keys: ["e"], label: "E", does: "exposure up half a stop", run: () => setExposure(state.exposure + 0.5) },
    { keys: ["E"], label: "Shift+E", does: "exposure down half a stop", run: () => setExposure(state.exposure - 0.5) },
    {
      keys: ["g"],
      label: "G",
      does: "sRGB / gamma",
      run: () => setTransfer(state.transfer === "srgb" ? "gamma" : "srgb"),
    },
    { keys: ["r"], label: "R", does: "reset exposure, offset and transfer", run: resetDisplay },
  ]);
}
