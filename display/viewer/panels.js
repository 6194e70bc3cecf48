// The side panels beside the picture, each hidden and shown again by its key and its
// toolbar button, so that a small window gives the picture its whole width.

// Name (as the URL writes it) -> the panel and its button.
const panels = {
  images: { panel: "catalogue-panel", button: "toggle-images", what: "the image list" },
  pixel: { panel: "inspector", button: "toggle-pixel", what: "the pixel panel" },
};

let changed = () => {};

function element(name, part) {
  const p = panels[name];
  return p ? document.getElementById(p[part]) : null;
}

function isHidden(name) {
  const panel = element(name, "panel");
  return !!panel && panel.hidden;
}

function show(name, visible) {
  const panel = element(name, "panel");
  if (!panel || panel.hidden === !visible) return;
  panel.hidden = !visible;
  const button = element(name, "button");
  if (button) {
    button.setAttribute("aria-pressed", visible ? "true" : "false");
    button.title = (visible ? "Hide " : "Show ") + panels[name].what + button.dataset.key;
  }
  changed();
}

function toggle(name) {
  show(name, isHidden(name));
}

// The names of the hidden panels.
function hidden() {
  return Object.keys(panels).filter(isHidden);
}

function setHidden(names) {
  for (const name of Object.keys(panels)) show(name, !names.includes(name));
}

// Each panel's button and key; the core's "hiddenPanels" says which are hidden, so that
// the picture takes the room they leave.
export function install(core) {
  for (const name of Object.keys(panels)) {
    const button = element(name, "button");
    if (!button) continue;
    const key = / \([^)]*\)$/.exec(button.title); // "Hide the image list ([)"
    button.dataset.key = key ? key[0] : "";
    button.setAttribute("aria-pressed", "true");
    button.addEventListener("click", () => toggle(name));
  }
  changed = () => core.set({ hiddenPanels: hidden().join(" ") });
  core.provide({ hiddenPanels: hidden, setHiddenPanels: setHidden });
  core.keys([
    { keys: ["["], label: "[", does: "hide / show the image list", run: () => toggle("images") },
    { keys: ["]"], label: "]", does: "hide / show the pixel panel", run: () => toggle("pixel") },
  ]);
}
