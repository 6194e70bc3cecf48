// The page's tile decoder (display/viewer/tilecodec.js) on the C++ encoder's
// own output: every sample of TileSamples.h back bit for bit, and bytes that
// are not the tile refused. WZ_TILE_SAMPLES names tile_codec_samples.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { TileEncoding, decodeTile } from "../../display/viewer/tilecodec.js";

let folder;
let samples;

before(() => {
  assert.ok(process.env.WZ_TILE_SAMPLES, "WZ_TILE_SAMPLES names the sample writer");
  folder = fs.mkdtempSync(path.join(os.tmpdir(), "wz-tilecodec-"));
  execFileSync(process.env.WZ_TILE_SAMPLES, [folder]);
  samples = fs
    .readFileSync(path.join(folder, "index.txt"), "utf8")
    .trim()
    .split("\n")
    .map((line) => {
      const [name, count, encoding] = line.split(" ");
      return {
        name,
        count: Number(count),
        encoding: Number(encoding),
        halves: fs.readFileSync(path.join(folder, `${name}.halves`)),
        tile: fs.readFileSync(path.join(folder, `${name}.tile`)),
      };
    });
});

after(() => fs.rmSync(folder, { recursive: true, force: true }));

const bytesOf = (halves) => Buffer.from(halves.buffer, halves.byteOffset, halves.byteLength);

test("every sample decodes to the encoder's halves bit for bit", async () => {
  assert.ok(samples.some((s) => s.encoding === TileEncoding.deflated));
  assert.ok(samples.some((s) => s.encoding === TileEncoding.raw));
  for (const s of samples) {
    const halves = await decodeTile(s.encoding, new Uint8Array(s.tile), s.count);
    assert.ok(halves instanceof Uint16Array, s.name);
    assert.equal(halves.length, s.count, s.name);
    assert.ok(bytesOf(halves).equals(s.halves), `${s.name}: halves differ`);
  }
});

test("a tile at an odd offset of its buffer decodes as well", async () => {
  for (const s of samples) {
    const buffer = new Uint8Array(s.tile.length + 1);
    buffer.set(s.tile, 1);
    const halves = await decodeTile(s.encoding, buffer.subarray(1), s.count);
    assert.ok(bytesOf(halves).equals(s.halves), s.name);
  }
});

test("bytes that are not the tile are refused", async () => {
  const smooth = samples.find((s) => s.name === "smooth");
  assert.equal(smooth.encoding, TileEncoding.deflated);
  const tile = new Uint8Array(smooth.tile);
  const changed = tile.slice();
  changed[changed.length >> 1] ^= 0x5a;
  const checksum = tile.slice();
  checksum[checksum.length - 1] ^= 1;
  const cases = [
    ["truncated by a byte", TileEncoding.deflated, tile.subarray(0, tile.length - 1), smooth.count],
    ["only the header", TileEncoding.deflated, tile.subarray(0, 2), smooth.count],
    ["no bytes", TileEncoding.deflated, new Uint8Array(0), smooth.count],
    ["a byte changed", TileEncoding.deflated, changed, smooth.count],
    ["checksum changed", TileEncoding.deflated, checksum, smooth.count],
    ["inflates to more halves", TileEncoding.deflated, tile, smooth.count - 1],
    ["inflates to fewer halves", TileEncoding.deflated, tile, smooth.count + 1],
    ["raw, a byte short", TileEncoding.raw, new Uint8Array(smooth.halves).subarray(1), smooth.count],
    ["unknown encoding", 2, tile, smooth.count],
    ["a count beyond what the bytes inflate to", TileEncoding.deflated, tile, (tile.length * 1032) / 2 + 1],
    ["a count that is no count", TileEncoding.deflated, tile, -1],
  ];
  for (const [what, encoding, bytes, count] of cases) {
    await assert.rejects(decodeTile(encoding, bytes, count), Error, what);
  }
});
