// The page's generated protocol.js reads the frames the server's encoder writes: every
// header field and every value, bit for bit; and the generator refuses a description
// that does not add up.
//   WZ_TILE_FRAME_WRITER=build/bin/protocol_write_tile_frames WZ_PROTOCOL_JS=build/display/viewer/protocol.js \
//     node --test tests/protocol/frames.test.mjs
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { decodeTile } from "../../display/viewer/tilecodec.js";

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

test("the writer wrote a tile of values, a tile of zeros and a compressed tile", () => {
  assert.equal(written.length, 3);
  assert.ok(written[0].valueBits.length > 0);
  assert.equal(written[1].valueBits.length, 0);
  assert.deepEqual(
    written.map((w) => w.encoding),
    [protocol.TileEncoding.raw, protocol.TileEncoding.raw, protocol.TileEncoding.deflated],
  );
});

for (const [i, expected] of written.entries()) {
  test(`frame ${i}: header and values as written`, async () => {
    const buffer = arrayBufferOf(expected.frame);
    const header = protocol.readTileHeader(new DataView(buffer));
    const { valueBits, frame, ...fields } = expected;
    assert.deepEqual(header, fields);
    assert.ok([protocol.TileKind.image, protocol.TileKind.reference].includes(header.kind));
    const count = header.channelCount * header.partWidth * header.partHeight;
    if (header.encoding === protocol.TileEncoding.raw) assert.equal(buffer.byteLength, protocol.tileHeaderBytes + 2 * count);
    else assert.ok(buffer.byteLength < protocol.tileHeaderBytes + 2 * count, "compressed means smaller");
    const halves = await decodeTile(header.encoding, new Uint8Array(buffer, protocol.tileHeaderBytes), count);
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

// The build stops on a description whose frames or messages do not add up, saying where.
test("the generator refuses a description that does not add up", () => {
  const python = process.env.WZ_PYTHON3 || "python3";
  const generator = new URL("../../display/protocol/generate-protocol.py", import.meta.url).pathname;
  const folder = mkdtempSync(path.join(os.tmpdir(), "wz-protocol-"));
  const broken = [
    ["a gap", (d) => (d.frames.tile.fields[1].offset = 3), "frames.tile.level: at 3, the field before ends at 2"],
    ["an overlap", (d) => (d.frames.pixels.fields[1].offset = 2), "frames.pixels.x: at 2, the field before ends at 4"],
    ["a header too long", (d) => (d.frames.tile.headerBytes = 64), "frames.tile: fields end at 60, the header is 64 bytes"],
    ["a frame type", (d) => (d.frames.tile.fields[0].type = "u64"), "frames.tile.kind: unknown type u64"],
    ["a message type", (d) => (d.toPage.state.fields.now.type = ["integer", "date"]), "toPage.state.now: unknown type date"],
    ["a field named type", (d) => (d.toServer.ping.fields.type = { type: "string" }), 'toServer.ping: "type" is implied'],
  ];
  try {
    for (const [what, change, fault] of broken) {
      const description = JSON.parse(readFileSync(new URL("../../display/protocol/viewer-protocol.json", import.meta.url)));
      change(description);
      const file = path.join(folder, "description.json");
      writeFileSync(file, JSON.stringify(description));
      const run = spawnSync(python, [generator, file, "--cpp", path.join(folder, "out.h")], { encoding: "utf8" });
      assert.equal(run.status, 1, what);
      assert.ok(run.stderr.includes(fault), `${what}: ${run.stderr}`);
      assert.ok(!existsSync(path.join(folder, "out.h")), `${what}: nothing is written`);
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
