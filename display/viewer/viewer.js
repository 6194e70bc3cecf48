// The wzdisplay web viewer: the server's catalogue and live state, and tiles of the
// view the page asks for (an image's channels, a rectangle, a level of detail) as half
// floats over a WebSocket, shown through a display transform.
//
// The page is a small core (core.js) and features that install themselves on it. They are
// installed in this order, which is the order of the key table (the help lists it) and of
// each hook's functions; what a feature lends another is there by the time it is used:
// the feed's clock before the catalogue reads it, every feature before the view in the
// URL (viewstate.js) is read back into them.
import { createCore } from "./core.js";
import * as benchFigures from "./bench-figures.js";
import * as catalogue from "./catalogue.js";
import * as colourViews from "./colour-views.js";
import * as compare from "./compare.js";
import * as crop from "./crop.js";
import * as feed from "./feed.js";
import * as files from "./files.js";
import * as image from "./image.js";
import * as info from "./info.js";
import * as inspector from "./pixel-panel.js";
import * as keys from "./keys.js";
import * as panels from "./panels.js";
import * as picture from "./picture.js";
import * as progress from "./progress.js";
import * as refine from "./refine.js";
import * as request from "./request.js";
import * as save from "./save.js";
import * as snapshots from "./snapshots.js";
import * as statistics from "./statistics.js";
import * as testAttributes from "./test-attributes.js";
import * as tileCache from "./tilecache.js";
import * as tiles from "./tiles.js";
import * as toneControls from "./tone-controls.js";
import * as values from "./values.js";
import * as view from "./view.js";
import * as viewstate from "./viewstate.js";
import * as windows from "./windows.js";

const core = createCore({
  images: [], // the catalogue, newest first
  catalogueSeen: false,
  current: null, // the image shown: catalogue entry, layers, tiles of its view
  layerName: "",
  mode: "colour", // "colour", "alpha" or "channel:<full name>"
  exposure: 0,
  transfer: "srgb", // "srgb", "gamma", "falsecolour", "posneg" or "view" (the config's)
  gamma: 2.2,
  offset: 0,
  // The server's OpenColorIO config (colour-views.js): its displays [{name, views,
  // defaultView}] once listed, the view chosen, and its cube once it has come.
  colourDisplays: [],
  colourDefaultDisplay: "",
  colourListed: false,
  colourDisplay: "",
  colourView: "",
  colourCube: null,
  specials: true, // NaN and the infinities in colours of their own
  clip: false, // what the display clips marked in colours of its own
  infinities: false, // whether the statistics count infinities in the shown channels
  view: { scale: 1, ox: 0, oy: 0, fitted: true },
  hover: null, // image pixel under the cursor, kept after the cursor leaves
  pointer: null, // the cursor's device point while it is over the picture
  inspected: null, // the server's answer for a pixel: {image, x, y, values}
  live: new Map(), // id -> {updated, revision, drawing}, pushed by the server
  clockOffset: 0, // server clock minus this page's, in ms
  views: 0, // view messages sent
  sentView: "",
  viewTimer: null,
  viewsHeld: false,
  hiddenPanels: "", // the side panels hidden, by name
  crop: null, // {x, y, width, height} of image pixels the statistics are of, or null
});

for (const feature of [
  benchFigures,
  feed,
  picture,
  request,
  tiles,
  tileCache,
  refine,
  catalogue,
  image,
  colourViews,
  toneControls,
  statistics,
  view,
  save,
  progress,
  snapshots,
  compare,
  windows,
  crop,
  files,
  panels,
  keys,
  values,
  inspector,
  info,
  testAttributes,
  viewstate,
]) {
  feature.install(core);
}
core.collect("start");
core.collect("connect");
