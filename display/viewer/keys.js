// The viewer's keys: one table, to which every feature adds its own rows, that the key
// handler, the help overlay and the key list in the side panel all read, so what is
// listed is what the keys do.

// What the mouse does, for the help; no key runs these.
const pointer = [
  { label: "drag", does: "pan" },
  { label: "wheel", does: "zoom about the cursor" },
  { label: "right-click an image in the list", does: "use it as the reference" },
  { label: "drop an EXR file on the page", does: "open it" },
  { label: "Enter / Esc in a field", does: "leave it: the keys work again" },
];

const byKey = new Map();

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

// The table's name of a key press: its value, but a shifted digit by the key, as
// "Shift+1", whatever the layout types with it.
export function keyName(e) {
  const digit = /^Digit([0-9])$/.exec(e.code || "");
  return e.shiftKey && digit ? "Shift+" + digit[1] : e.key;
}

let help = null;

function buildHelp(table, onClose) {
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

// Runs the keys every feature added to the core's table; Enter and Escape in a field leave
// it (its blur handler puts the value in force back) and give the keys back to the stage.
export function install(core) {
  const stage = document.getElementById("stage");
  const closeHelp = () => {
    if (help && !help.hidden) {
      help.hidden = true;
      stage.focus();
    }
  };
  const toggleHelp = () => {
    if (help.hidden) help.hidden = false;
    else closeHelp();
  };
  core.keys([
    { keys: ["?"], label: "?", does: "this help", run: toggleHelp },
    {
      keys: ["Escape"],
      label: "Esc",
      does: "close the help; else clear the crop",
      run: () => {
        if (help && !help.hidden) closeHelp();
        else core.collect("escape");
      },
    },
  ]);
  document.getElementById("help-button").addEventListener("click", toggleHelp);

  // Once every feature has added its keys.
  core.hook("start", () => {
    const table = core.keyTable;
    for (const row of table) {
      for (const key of row.keys) {
        if (byKey.has(key)) console.error("wzdisplay: the key " + key + " is taken twice");
        byKey.set(key, row);
      }
    }
    buildHelp(table, closeHelp);
    // The short list of keys in the side panel.
    rows(document.getElementById("key-list"), "", table);
  });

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
    // Keys with Ctrl, Alt or ⌘ are the browser's.
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (usesKey(target, e.key)) return;
    const name = keyName(e);
    const row = byKey.get(name);
    if (!row) return;
    e.preventDefault();
    row.run(name);
  });
}
