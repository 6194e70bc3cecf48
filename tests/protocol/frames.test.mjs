// The page's generated protocol.js reads the frames the server's encoder writes: every
// header field and every value, bit for bit.
//   WZ_TILE_FRAME_WRITER=build/bin/protocol_write_tile_frames WZ_PROTOCOL_JS=build/display/viewer/protocol.js \
//     node --test tests/protocol/frames.test.mjs
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { test } from "node:test";

const writer = process.env.WZ_TILE_FRAME_WRITER;
const moduleFile = process.env.WZ_PROTOCOL_JS;
assert.ok(writer && moduleFile, "WZ_TILE_FRAME_WRITER and WZ_PROTOCOL_JS name the writer and protocol.js");
// The module as the page gets it, without a package.json to call it one.
const protocol = await import("data:text/javascript;base64," + readFileSync(moduleFile).toString("base64"));
const written = execFileSync(writer, { encoding: "utf8" })
  .split("\n")
  .filter((line) => line)
  .map((line) => JSON.parse(line));

function arrayBufferOf(base64) {
  const bytes = Buffer.from(base64, "base64");
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
}

test("the writer wrote a tile of values and a tile of zeros", () => {
  assert.equal(written.length, 2);
  assert.ok(written[0].valueBits.length > 0);
  assert.equal(written[1].valueBits.length, 0);
});

for (const [i, expected] of written.entries()) {
  test(`frame ${i}: header and values as written`, () => {
    const buffer = arrayBufferOf(expected.frame);
    const header = protocol.readTileHeader(new DataView(buffer));
    const { valueBits, frame, ...fields } = expected;
    assert.deepEqual(header, fields);
    assert.ok([protocol.TileKind.image, protocol.TileKind.reference].includes(header.kind));
    const count = header.channelCount * header.partWidth * header.partHeight;
    assert.equal(buffer.byteLength, protocol.tileHeaderBytes + 2 * count);
    const halves = new Uint16Array(buffer, protocol.tileHeaderBytes, count);
    const values = Float32Array.from(halves, (h) => protocol.halfToFloat[h]);
    assert.deepEqual([...new Uint32Array(values.buffer)], valueBits);
  });
}

test("the message types are the description's", () => {
  const description = JSON.parse(readFileSync(new URL("../../display/protocol/viewer-protocol.json", import.meta.url)));
  const described = new Set([...Object.keys(description.toPage), ...Object.keys(description.toServer)]);
  assert.deepEqual(new Set(Object.keys(protocol.MessageType)), described);
  for (const [name, value] of Object.entries(protocol.MessageType)) assert.equal(value, name);
  assert.ok(Object.isFrozen(protocol.MessageType));
});
