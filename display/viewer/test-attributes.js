// What the browser tests and the benchmark read of the page: the canvas's data-*
// attributes after every frame (the image, zoom and origin, the level drawn, data-views,
// the view messages sent, and data-pending, "0" once the view asked for is the one last
// sent and all of it is here), and window.wzdisplayViewer: the figures of bench-figures.js, the tiles' values and bytes
// at a pixel, and the few constants of the parts the tests check against.
import { setIfChanged } from "./dom.js";
import { tone } from "./tone.js";
import { values } from "./values.js";

export function install(core) {
  const { state } = core;
  const ds = document.getElementById("view").dataset;

  const pending = () => setIfChanged(ds, "pending", "1");
  core.hook("tileStored", pending);
  core.hook("dirty", pending);
  core.hook("publish", (frame) => {
    const cur = state.current;
    const v = state.view;
    const sc = core.scales();
    const data = {
      imageId: cur ? String(cur.id) : "",
      frames: cur ? String(cur.frames) : "0",
      scale: String(v.scale),
      scaleX: String(sc.x),
      scaleY: String(sc.y),
      originX: String(v.ox),
      originY: String(v.oy),
      level: String(frame.level),
      layer: state.layerName,
      views: String(state.views),
      mode: state.mode,
    };
    Object.assign(data, ...core.collect("attributes"));
    data.pending = frame.complete && !state.viewTimer ? "0" : "1";
    for (const key of Object.keys(data)) setIfChanged(ds, key, data[key]);
  });

  window.wzdisplayViewer = {
    stats: core.stats,
    serverNow: core.serverNow,
    socketInWorker: core.socketInWorker,
    heldBytes: core.heldBytes,
    sample: (x, y, of = "image") => core.sampleTile(x, y, of),
    parts: { keys: { table: core.keyTable }, socket: { limit: core.socketLimit }, tone, values },
  };
}
