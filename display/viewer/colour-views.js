// The server's OpenColorIO config: its displays and views, asked for once as the page
// starts, and the chosen view's cube, fetched when it is first shown and kept. Without a
// config the list is empty and the page has sRGB and gamma only. How a cube paints is
// tone.js; the choice in the toolbar is tone-controls.js.
import { readColourTableHeader, colourTableHeaderBytes } from "./protocol.js";
import { withToken } from "./token.js";

// A view's cube from its frame; null for one that does not hold what its header says.
export function readCube(buffer) {
  if (buffer.byteLength < colourTableHeaderBytes) return null;
  const header = readColourTableHeader(new DataView(buffer));
  const n = header.size;
  if (!(n >= 2) || header.valueCount !== n * n * n * 3) return null;
  if (buffer.byteLength !== colourTableHeaderBytes + 4 * header.valueCount) return null;
  if (!(header.shaperOffset > 0) || !(header.shaperMax > 0)) return null;
  return { size: n, shaperOffset: header.shaperOffset, shaperMax: header.shaperMax, rgb: new Float32Array(buffer, colourTableHeaderBytes) };
}

export function install(core) {
  const { state } = core;
  const cubes = new Map(); // "display\u0000view" -> cube, or a promise of one while it comes
  const keyOf = (display, view) => display + "\u0000" + view;

  function listed(display, view) {
    const d = state.colourDisplays.find((x) => x.name === display);
    return !!d && d.views.includes(view);
  }

  // The choice, either part kept when not given; names the config does not list are taken
  // only until the list comes (a URL read before it), then put back to the defaults.
  function setColourView(display, view) {
    const patch = {};
    if (typeof display === "string") patch.colourDisplay = display;
    if (typeof view === "string") patch.colourView = view;
    core.set(patch);
  }

  function checkChoice() {
    if (!state.colourListed) return;
    const displays = state.colourDisplays;
    if (!displays.length) {
      if (state.transfer === "view") core.setTransfer("srgb");
      return;
    }
    if (listed(state.colourDisplay, state.colourView)) return;
    const d = displays.find((x) => x.name === state.colourDisplay) || displays.find((x) => x.name === state.colourDefaultDisplay) || displays[0];
    core.set({ colourDisplay: d.name, colourView: d.views.includes(state.colourView) ? state.colourView : d.defaultView || d.views[0] });
  }

  // The chosen view's cube in state.colourCube once it is here; null while it comes.
  function showCube() {
    checkChoice();
    const display = state.colourDisplay;
    const view = state.colourView;
    if (state.transfer !== "view" || !listed(display, view)) return;
    const key = keyOf(display, view);
    const kept = cubes.get(key);
    if (kept && !(kept instanceof Promise)) {
      core.set({ colourCube: kept });
      return;
    }
    core.set({ colourCube: null });
    if (kept) return;
    const query = "?display=" + encodeURIComponent(display) + "&view=" + encodeURIComponent(view);
    const coming = fetch(withToken("/api/colour/table" + query))
      .then((response) => {
        if (!response.ok) return response.text().then((why) => Promise.reject(new Error(why.trim() || response.statusText)));
        return response.arrayBuffer();
      })
      .then((buffer) => {
        const cube = readCube(buffer);
        if (!cube) throw new Error("the table of " + display + " / " + view + " is not whole");
        cubes.set(key, cube);
        if (state.colourDisplay === display && state.colourView === view) showCube();
      })
      .catch((err) => {
        cubes.delete(key);
        console.warn("wzdisplay: no view " + display + " / " + view + ": " + err.message);
      });
    cubes.set(key, coming);
  }

  async function loadList() {
    let answer = { displays: [], defaultDisplay: null };
    try {
      const response = await fetch(withToken("/api/colour"));
      if (response.ok) answer = await response.json();
    } catch (err) {
      console.warn("wzdisplay: no colour views: " + err.message);
    }
    core.set({
      colourDisplays: Array.isArray(answer.displays) ? answer.displays : [],
      colourDefaultDisplay: answer.defaultDisplay || "",
      colourListed: true,
    });
  }

  core.subscribe(["transfer", "colourDisplay", "colourView", "colourDisplays", "colourListed"], showCube);
  core.hook("start", loadList);
  core.provide({ setColourView });
}
