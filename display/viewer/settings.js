// The display settings typed into the toolbar: one range for each, shared by its field,
// its slider and its keys, and the one place a typed value is refused: the field is
// marked invalid with a message and the last good value stays in force.

const ranges = {
  // ±20 stops, so that normalising a depth of 10^4 or more stays inside the range.
  exposure: { label: "Exposure", min: -20, max: 20, unit: " stops" },
  offset: { label: "Offset", min: -Infinity, max: Infinity, unit: "" },
  gamma: { label: "Gamma", min: 0.1, max: 10, unit: "" },
};

function rangeText(r) {
  return Number.isFinite(r.min) ? " from " + r.min + " to " + r.max + r.unit : "";
}

// {value} for a good text, {message} for a bad one.
function check(name, text) {
  const r = ranges[name];
  const trimmed = String(text).trim();
  const value = trimmed === "" ? NaN : Number(trimmed);
  if (!Number.isFinite(value) || value < r.min || value > r.max) {
    return { message: r.label + " must be a number" + rangeText(r) + "; kept " };
  }
  return { value };
}

// A typed range, "low high" (or "low, high", "low..high"): {lo, hi} or {message}.
function checkRange(text) {
  const words = String(text).trim().split(/\s*(?:\.\.|…|,|;|\s)\s*/).filter((w) => w !== "");
  const values = words.map(Number);
  if (values.length !== 2 || !values.every(Number.isFinite)) {
    return { message: "Range must be two numbers, the low and the high value; kept " };
  }
  if (!(values[1] > values[0])) return { message: "Range: the high value must be above the low one; kept " };
  return { lo: values[0], hi: values[1] };
}

function clamp(name, value) {
  const r = ranges[name];
  return Math.max(r.min, Math.min(r.max, value));
}

// One message at a time, under the field it is about.
let message = null;
let messageTimer = null;

function showMessage(input, text) {
  if (!message) {
    message = document.createElement("div");
    message.className = "field-message";
    message.dataset.testid = "field-message";
    message.setAttribute("role", "alert");
    document.body.appendChild(message);
  }
  clearTimeout(messageTimer);
  message.dataset.field = input.id;
  message.textContent = text;
  message.hidden = false;
  // Under the field, kept inside the window.
  const r = input.getBoundingClientRect();
  const room = document.documentElement.clientWidth - message.offsetWidth - 8;
  message.style.left = Math.max(0, Math.min(Math.round(r.left), room)) + "px";
  message.style.top = Math.round(r.bottom + 4) + "px";
}

function hideMessage(input, after = 0) {
  if (!message || message.dataset.field !== input.id) return;
  clearTimeout(messageTimer);
  if (after) messageTimer = setTimeout(() => (message.hidden = true), after);
  else message.hidden = true;
}

function mark(input, text) {
  input.setAttribute("aria-invalid", "true");
  input.classList.add("invalid");
  input.dataset.invalid = "1";
  showMessage(input, text);
}

function unmark(input) {
  input.removeAttribute("aria-invalid");
  input.classList.remove("invalid");
  input.dataset.invalid = "0";
  hideMessage(input);
}

// Wires a number field to a setting: good values are set as they are typed, bad ones
// marked; leaving the field (Enter, Escape or elsewhere) puts the value in force back
// into it, and a refused one's message stays a moment longer.
function bind(input, name, { get, set }) {
  const r = ranges[name];
  if (Number.isFinite(r.min)) {
    input.min = String(r.min);
    input.max = String(r.max);
  }
  const format = () => String(get());
  input.addEventListener("input", () => {
    const got = check(name, input.value);
    if ("value" in got) {
      unmark(input);
      set(got.value);
    } else {
      mark(input, got.message + format());
    }
  });
  const leave = () => {
    const refused = input.getAttribute("aria-invalid") === "true";
    input.removeAttribute("aria-invalid");
    input.classList.remove("invalid");
    input.dataset.invalid = "0";
    input.value = format();
    if (refused) hideMessage(input, 4000);
  };
  input.addEventListener("blur", leave);
  return { leave };
}

// A slider takes the same range.
function range(slider, name) {
  slider.min = String(ranges[name].min);
  slider.max = String(ranges[name].max);
}

// The range field: applied when Enter or leaving it settles the text, refused like the rest.
function bindRange(input, { get, set }) {
  input.addEventListener("input", () => unmark(input));
  input.addEventListener("change", () => {
    const got = checkRange(input.value);
    if ("message" in got) {
      mark(input, got.message + get());
      input.value = get();
      hideMessage(input, 4000);
    } else {
      unmark(input);
      set(got.lo, got.hi);
    }
  });
  input.addEventListener("blur", () => (input.value = get()));
}

export const settings = { ranges, check, checkRange, clamp, bind, bindRange, range };
