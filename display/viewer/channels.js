// Channels and layers: a layer is the text before the last "." of a channel's name.

export function splitChannel(name) {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? { layer: "", short: name } : { layer: name.slice(0, dot), short: name.slice(dot + 1) };
}

export function groupLayers(channels) {
  const layers = [];
  const byName = new Map();
  channels.forEach((name, index) => {
    const { layer, short } = splitChannel(name);
    let entry = byName.get(layer);
    if (!entry) {
      entry = { name: layer, channels: [] };
      byName.set(layer, entry);
      layers.push(entry);
    }
    entry.channels.push({ name, short, index });
  });
  for (const layer of layers) {
    layer.colour = colourChannels(layer);
    const alpha = layer.channels.find((c) => c.short.toUpperCase() === "A");
    layer.alpha = alpha ? alpha.index : -1;
  }
  return layers;
}

// The image channels shown as red, green and blue (-1 for none), or null when the
// layer has no colour: R,G,B, or X,Y,Z for vectors such as normals and positions.
function colourChannels(layer) {
  for (const names of [["R", "G", "B"], ["X", "Y", "Z"]]) {
    const found = names.map((n) => {
      const c = layer.channels.find((ch) => ch.short.toUpperCase() === n);
      return c ? c.index : -1;
    });
    if (found.filter((i) => i >= 0).length >= 2) return found;
  }
  return null;
}

export function layerLabel(name) {
  return name === "" ? "main" : name;
}

export function defaultMode(layer) {
  if (layer.colour) return "colour";
  if (layer.channels.length) return "channel:" + layer.channels[0].name;
  return "colour";
}

export function modeAvailable(layer, mode) {
  if (mode === "colour") return !!layer.colour;
  if (mode === "alpha") return layer.alpha >= 0;
  return layer.channels.some((c) => "channel:" + c.name === mode);
}
