// The page's side of the tile codec (display/protocol/TileCodec.h): a tile's
// bytes back into its exact halves. A deflated tile is inflated by the
// browser (DecompressionStream, the zlib format) into a buffer of exactly the
// tile's size, then its filter is undone: the bytes are running differences
// (plus 128, modulo 256) of the halves' low bytes, then of their high bytes.

export const TileEncoding = Object.freeze({ raw: 0, deflated: 1 });

// The filtered bytes (2 * count) into count halves.
export function unfilterHalves(bytes, count, halves = new Uint16Array(count)) {
  let previous = 128;
  for (let i = 0; i < count; ++i) {
    previous = (previous + bytes[i] - 128) & 0xff;
    halves[i] = previous;
  }
  for (let i = 0; i < count; ++i) {
    previous = (previous + bytes[count + i] - 128) & 0xff;
    halves[i] |= previous << 8;
  }
  return halves;
}

// Inflates into a buffer of the size expected, refusing any byte beyond it.
async function inflateExactly(bytes, size) {
  const source = new ReadableStream({
    start(controller) {
      controller.enqueue(bytes);
      controller.close();
    },
  });
  const reader = source.pipeThrough(new DecompressionStream("deflate")).getReader();
  const out = new Uint8Array(size);
  let filled = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (value.byteLength > size - filled) {
      reader.cancel().catch(() => {});
      throw new Error(`tile: inflates to more than its ${size} bytes`);
    }
    out.set(value, filled);
    filled += value.byteLength;
  }
  if (filled !== size) throw new Error(`tile: inflates to ${filled} bytes, not its ${size}`);
  return out;
}

// A tile's bytes (a Uint8Array) in the encoding given, back into its count
// halves (a Uint16Array). Rejects bytes that are not such a tile: an unknown
// encoding, a raw tile of another length, a deflated one that is corrupt or
// inflates to any other size.
export async function decodeTile(encoding, bytes, count) {
  if (encoding === TileEncoding.raw) {
    if (bytes.byteLength !== 2 * count) throw new Error(`tile: ${bytes.byteLength} bytes for ${count} halves`);
    // A copy: the bytes may start at an odd offset of their buffer.
    return new Uint16Array(bytes.slice().buffer, 0, count);
  }
  if (encoding !== TileEncoding.deflated) throw new Error(`tile: unknown encoding ${encoding}`);
  // Deflate codes at most 258 bytes in 2 bits: a tile that claims more than
  // that of its bytes is refused before its memory is reserved.
  if (!Number.isSafeInteger(count) || count < 0 || 2 * count > bytes.byteLength * 1032) {
    throw new Error(`tile: ${bytes.byteLength} bytes cannot inflate to ${count} halves`);
  }
  return unfilterHalves(await inflateExactly(bytes, 2 * count), count);
}
