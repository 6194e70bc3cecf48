// The viewer protocol as the page speaks it, from protocol.js (generated from the
// protocol's description): the names of the messages both ways and the tile frame, a
// header and then a rectangle of the tile, each channel's half floats row by row, raw or
// compressed. The socket worker inflates compressed tiles (inflateTileFrame) before the
// page takes them, so that the page only ever reads raw ones.
import {
  MessageType,
  TileEncoding,
  TileKind,
  halfToFloat,
  readTileHeader,
  tileFieldOffset,
  tileHeaderBytes,
} from "./protocol.js";
import { decodeTile } from "./tilecodec.js";

export { halfToFloat, tileHeaderBytes };

// The description names each type once, whichever way it goes: the messages the server
// sends the page, and those the page sends the server.
export const messageTypes = MessageType;
export const requestTypes = MessageType;

// The frame's header and where its part of the tile lies, or null for a frame that is not
// a tile. The values are `halves`, n channels of pw × ph, when the length matches.
export function decodeTileFrame(buffer) {
  if (buffer.byteLength < tileHeaderBytes) return null;
  const read = readTileHeader(new DataView(buffer));
  if (read.kind !== TileKind.image && read.kind !== TileKind.reference) return null;
  const frame = {
    // Of the reference: its own tile, when comparing in flip or wipe.
    ofReference: read.kind === TileKind.reference,
    level: read.level,
    n: read.channelCount,
    id: read.imageId,
    tx: read.tileX,
    ty: read.tileY,
    w: read.tileWidth,
    h: read.tileHeight,
    view: read.view,
    revision: read.revision,
    made: read.serverTime, // when the server made the frame (its clock, ms)
    changedAt: read.changedAt,
    // The part of the tile that came: all of it, or what changed.
    px: read.partX,
    py: read.partY,
    pw: read.partWidth,
    ph: read.partHeight,
  };
  const { n, px, py, pw, ph } = frame;
  frame.fits =
    read.encoding === TileEncoding.raw &&
    px + pw <= frame.w &&
    py + ph <= frame.h &&
    buffer.byteLength === tileHeaderBytes + 2 * n * pw * ph;
  frame.halves = frame.fits ? new Uint16Array(buffer, tileHeaderBytes, n * pw * ph) : null;
  return frame;
}

// Whether a frame is a tile whose values are compressed.
export function isCompressedTile(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < tileHeaderBytes) return false;
  const read = readTileHeader(new DataView(buffer));
  return (read.kind === TileKind.image || read.kind === TileKind.reference) && read.encoding !== TileEncoding.raw;
}

// A compressed tile frame as the same frame raw: its header, marked raw, then its part's
// halves. Rejects one whose values do not decode to exactly its part's.
export async function inflateTileFrame(buffer) {
  const read = readTileHeader(new DataView(buffer));
  if (read.partX + read.partWidth > read.tileWidth || read.partY + read.partHeight > read.tileHeight) {
    throw new Error("tile: its part is outside the tile");
  }
  const count = read.channelCount * read.partWidth * read.partHeight;
  const halves = await decodeTile(read.encoding, new Uint8Array(buffer, tileHeaderBytes), count);
  const plain = new ArrayBuffer(tileHeaderBytes + 2 * count);
  new Uint8Array(plain).set(new Uint8Array(buffer, 0, tileHeaderBytes));
  new DataView(plain).setUint32(tileFieldOffset.encoding, TileEncoding.raw, true);
  new Uint16Array(plain, tileHeaderBytes, count).set(halves);
  return plain;
}
