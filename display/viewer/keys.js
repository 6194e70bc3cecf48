// The viewer's keys: one table that the key handler, the help overlay and the key list
// in the side panel all read, so what is listed is what the keys do.

// keys: the KeyboardEvent.key values; label: how the help writes them; action: the
// viewer's action it runs, given arg (or else the key pressed).
const table = [
  { keys: ["ArrowUp"], label: "↑", does: "previous image in the list", action: "selectRelative", arg: -1 },
  { keys: ["ArrowDown"], label: "↓", does: "next image in the list", action: "selectRelative", arg: 1 },
  { keys: ["l"], label: "L", does: "next layer", action: "stepLayer", arg: 1 },
  { keys: ["L"], label: "Shift+L", does: "previous layer", action: "stepLayer", arg: -1 },
  { keys: ["c"], label: "C", does: "the layer's colour", action: "setMode", arg: "colour" },
  { keys: ["a"], label: "A", does: "the layer's alpha", action: "setMode", arg: "alpha" },
  {
    keys: ["1", "2", "3", "4", "5", "6", "7", "8", "9"],
    label: "1 … 9",
    does: "the layer's first … ninth channel as grey",
    action: "showChannel",
  },
  { keys: ["e"], label: "E", does: "exposure up half a stop", action: "stepExposure", arg: 0.5 },
  { keys: ["E"], label: "Shift+E", does: "exposure down half a stop", action: "stepExposure", arg: -0.5 },
  { keys: ["g"], label: "G", does: "sRGB / gamma", action: "toggleTransfer" },
  { keys: ["r"], label: "R", does: "reset exposure, offset and transfer", action: "resetDisplay" },
  { keys: ["n"], label: "N", does: "normalise: the shown channels' range fills the display", action: "normalise" },
  { keys: ["+", "="], label: "+", does: "zoom in", action: "zoom", arg: Math.SQRT2 },
  { keys: ["-", "_"], label: "−", does: "zoom out", action: "zoom", arg: Math.SQRT1_2 },
  { keys: ["f"], label: "F", does: "fit the image to the window", action: "fit" },
  { keys: ["0"], label: "0", does: "1:1, one image pixel per screen pixel", action: "oneToOne" },
  { keys: ["s"], label: "S", does: "save as EXR", action: "save" },
  { keys: ["b"], label: "B", does: "bucket markers on / off", action: "toggleMarkers" },
  { keys: ["k"], label: "K", does: "snapshot: keep the shown image as it is now", action: "snapshot" },
  { keys: ["x"], label: "X", does: "flip between the image and its reference", action: "flip" },
  { keys: ["Delete"], label: "Del", does: "close the image: drop it from the server (no file is deleted)", action: "closeImage" },
  { keys: ["["], label: "[", does: "hide / show the image list", action: "togglePanel", arg: "images" },
  { keys: ["]"], label: "]", does: "hide / show the pixel panel", action: "togglePanel", arg: "pixel" },
  { keys: ["?"], label: "?", does: "this help", action: "toggleHelp" },
  { keys: ["Escape"], label: "Esc", does: "close the help", action: "closeHelp" },
];

// What the mouse does, for the help; no key runs these.
const pointer = [
  { label: "drag", does: "pan" },
  { label: "wheel", does: "zoom about the cursor" },
  { label: "right-click an image in the list", does: "use it as the reference" },
  { label: "drop an EXR file on the page", does: "open it" },
  { label: "Enter / Esc in a field", does: "leave it: the keys work again" },
];

const byKey = new Map();
for (const row of table) for (const key of row.keys) byKey.set(key, row);

// Fields take the keys typed into them; buttons, sliders and boxes only the keys they use.
const textTypes = new Set(["text", "number", "search", "email", "url", "tel", "password"]);

function isField(el) {
  if (!el || !el.tagName) return false;
  if (el.isContentEditable || el.tagName === "TEXTAREA" || el.tagName === "SELECT") return true;
  return el.tagName === "INPUT" && textTypes.has(el.type);
}

function usesKey(el, key) {
  if (!el || !el.tagName) return false;
  if (el.tagName === "INPUT" && el.type === "range") return /^(Arrow|Page|Home|End)/.test(key);
  if (el.tagName === "BUTTON" || el.tagName === "A" || el.tagName === "INPUT") return key === " " || key === "Enter";
  return false;
}

function rows(target, className, list) {
  target.textContent = "";
  for (const row of list) {
    const dt = document.createElement("dt");
    dt.textContent = row.label;
    const dd = document.createElement("dd");
    dd.textContent = row.does;
    if (className) dt.className = className;
    target.append(dt, dd);
  }
}

let help = null;

function buildHelp(onClose) {
  help = document.createElement("div");
  help.className = "help";
  help.dataset.testid = "help";
  help.setAttribute("role", "dialog");
  help.setAttribute("aria-label", "Keys");
  help.hidden = true;
  const box = document.createElement("div");
  box.className = "help-box";
  const title = document.createElement("h2");
  title.textContent = "Keys";
  const keys = document.createElement("dl");
  keys.className = "keys";
  rows(keys, "", table);
  keys.querySelectorAll("dt").forEach((dt, k) => {
    dt.dataset.testid = "help-key";
    dt.dataset.keys = table[k].keys.join(" ");
  });
  const more = document.createElement("dl");
  more.className = "keys";
  rows(more, "", pointer);
  const close = document.createElement("button");
  close.type = "button";
  close.textContent = "Close";
  close.dataset.testid = "help-close";
  close.addEventListener("click", onClose);
  box.append(title, keys, more, close);
  help.appendChild(box);
  // A click beside the box closes it too.
  help.addEventListener("click", (e) => {
    if (e.target === help) onClose();
  });
  document.body.appendChild(help);
}

// Runs the table against the viewer's actions; Enter and Escape in a field leave it
// (its blur handler puts the value in force back) and give the keys back to the stage.
function install(actions, { stage }) {
  for (const row of table) {
    if (typeof actions[row.action] !== "function" && row.action !== "toggleHelp" && row.action !== "closeHelp") {
      console.error("wzdisplay: no action " + row.action + " for the key " + row.label);
    }
  }
  const closeHelp = () => {
    if (help && !help.hidden) {
      help.hidden = true;
      stage.focus();
    }
  };
  const own = {
    toggleHelp: () => {
      if (help.hidden) help.hidden = false;
      else closeHelp();
    },
    closeHelp,
  };
  buildHelp(closeHelp);

  document.addEventListener("keydown", (e) => {
    if (e.defaultPrevented || e.isComposing) return;
    const target = e.target;
    if (isField(target)) {
      if (e.key === "Enter" || e.key === "Escape") {
        // A select's own list takes Enter; Escape leaves any field.
        if (target.tagName === "SELECT" && e.key === "Enter") return;
        e.preventDefault();
        stage.focus();
      }
      return;
    }
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (usesKey(target, e.key)) return;
    const row = byKey.get(e.key);
    if (!row) return;
    e.preventDefault();
    const run = own[row.action] || actions[row.action];
    if (run) run(row.arg !== undefined ? row.arg : e.key);
  });
  return { toggleHelp: own.toggleHelp, closeHelp };
}

// The short list of keys in the side panel.
function list(target) {
  rows(target, "", table);
}

export const keys = { table, pointer, install, list };
