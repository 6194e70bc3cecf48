// The viewer protocol as the page speaks it: the names of the messages both ways and the
// tile frame, a 56-byte header and then a rectangle of the tile, each channel's half
// floats row by row.

// The type of every text message the server sends the page.
export const messageTypes = {
  catalogue: "catalogue",
  state: "state",
  pixel: "pixel",
  pong: "pong",
  progress: "progress",
  snapshot: "snapshot",
  statistics: "statistics",
  difference: "difference",
  error: "error",
};

// The type of every message the page sends the server.
export const requestTypes = {
  view: "view",
  pixel: "pixel",
  ping: "ping",
  statistics: "statistics",
  snapshot: "snapshot",
};

export const tileHeaderBytes = 56;

// Kind 1: a tile of the image shown; kind 2: the reference's own tile, when comparing in
// flip or wipe.
const imageTile = 1;
const referenceTile = 2;

// The frame's header and where its part of the tile lies, or null for a frame that is not
// a tile. The values are `halves`, n channels of pw × ph, when the length matches.
export function decodeTileFrame(buffer) {
  if (buffer.byteLength < tileHeaderBytes) return null;
  const dv = new DataView(buffer);
  const kind = dv.getUint16(0, true);
  if (kind !== imageTile && kind !== referenceTile) return null;
  const frame = {
    ofReference: kind === referenceTile,
    level: dv.getUint8(2),
    n: dv.getUint8(3),
    id: dv.getUint32(4, true),
    tx: dv.getUint32(8, true),
    ty: dv.getUint32(12, true),
    w: dv.getUint16(16, true),
    h: dv.getUint16(18, true),
    view: dv.getUint32(20, true),
    revision: dv.getFloat64(24, true),
    made: dv.getFloat64(32, true), // when the server made the frame (its clock, ms)
    changedAt: dv.getFloat64(40, true),
    // The part of the tile that came: all of it, or what changed.
    px: dv.getUint16(48, true),
    py: dv.getUint16(50, true),
    pw: dv.getUint16(52, true),
    ph: dv.getUint16(54, true),
  };
  const { n, px, py, pw, ph } = frame;
  frame.fits = px + pw <= frame.w && py + ph <= frame.h && buffer.byteLength === tileHeaderBytes + 2 * n * pw * ph;
  frame.halves = frame.fits ? new Uint16Array(buffer, tileHeaderBytes, n * pw * ph) : null;
  return frame;
}
