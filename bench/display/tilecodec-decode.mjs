// The page's tile decoder (display/viewer/tilecodec.js) timed in node on the
// tiles tilecodec_bench writes: inflating with DecompressionStream and undoing
// the filter, and the filter alone, per tile, median of the runs. Run by hand:
//   dir=$(mktemp -d) && build/bin/tilecodec_bench --write-tiles "$dir" &&
//     node bench/display/tilecodec-decode.mjs "$dir" [RUNS]
import fs from "node:fs";
import path from "node:path";

import { decodeTile, unfilterHalves } from "../../display/viewer/tilecodec.js";

const [folder, runsText = "200"] = process.argv.slice(2);
if (!folder) {
  console.error("usage: node bench/display/tilecodec-decode.mjs DIR [RUNS]");
  process.exit(2);
}
const runs = Number(runsText);
const median = (values) => values.sort((a, b) => a - b)[values.length >> 1];

async function timeRuns(work) {
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const start = performance.now();
    await work();
    times.push(performance.now() - start);
  }
  return median(times);
}

for (const line of fs.readFileSync(path.join(folder, "index.txt"), "utf8").trim().split("\n")) {
  const [name, countText, encodingText] = line.split(" ");
  const count = Number(countText);
  const encoding = Number(encodingText);
  const tile = new Uint8Array(fs.readFileSync(path.join(folder, `${name}.tile`)));
  const expected = fs.readFileSync(path.join(folder, `${name}.halves`));
  const halves = await decodeTile(encoding, tile, count);
  if (!Buffer.from(halves.buffer, halves.byteOffset, halves.byteLength).equals(expected)) {
    console.error(`${name}: the decoded halves differ`);
    process.exit(1);
  }
  // The filtered bytes, for the filter alone: the tile inflated once.
  const filtered = new Uint8Array(2 * count);
  const out = new Uint16Array(count);
  const decode = await timeRuns(() => decodeTile(encoding, tile, count));
  const unfilter = await timeRuns(() => unfilterHalves(filtered, count, out));
  console.log(
    `${name}: ${tile.byteLength} bytes (ratio ${((2 * count) / tile.byteLength).toFixed(2)}), ` +
      `decode ${decode.toFixed(3)} ms, filter alone ${unfilter.toFixed(3)} ms (median of ${runs})`,
  );
}
