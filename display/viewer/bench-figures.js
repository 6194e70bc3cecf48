// What arrived and when, for the tests and the benchmark (bench/viewer/viewer-latency.sh),
// all of it gathered from the core's hooks. Times are the server's clock in ms unless said.
// log: a tile's [made, arrived, bytes of values, level, tx, ty, of the reference, changed
// at], the first 1000; latencies and arrivals: from a tile's change to its drawing and to
// its arrival; firstCompleteAt: when a whole picture first showed (maybe coarse),
// completeAt: at the view's level (both performance.now()); firstPixelAt: an image's first
// tile with pixels drawn, and firstBucketAt: when its first bucket was stored, from its
// progress; openAt: when the feed first opened (the event's time); statisticsView: the
// view number of the last statistics message.
import { messageTypes } from "./frames.js";

export function install(core) {
  const stats = {
    bytes: 0,
    tileBytes: 0, // of the binary frames alone, as carried
    tiles: 0,
    opens: 0,
    latencies: [],
    arrivals: [],
    log: [],
    firstPresented: new Map(),
    firstPixelAt: new Map(),
    firstBucketAt: new Map(),
  };

  // Bytes as carried: a tile's compressed size.
  core.hook("received", (data, wire) => {
    stats.bytes += wire ?? (typeof data === "string" ? data.length : data.byteLength);
    if (typeof data !== "string") stats.tileBytes += wire ?? data.byteLength;
  });
  core.hook("open", (e) => {
    if (stats.openAt === undefined) stats.openAt = e.timeStamp;
    stats.opens += 1;
  });
  // The last view the server answered with its statistics: it has taken that view.
  core.on(messageTypes.statistics, (message) => {
    stats.statisticsView = message.view;
  });
  core.on(messageTypes.progress, (message) => {
    if (message.pass === 1 && !stats.firstBucketAt.has(message.image)) stats.firstBucketAt.set(message.image, message.started);
  });
  core.hook("tileStored", (tile, frame) => {
    if (stats.log.length < 1000) {
      const { made, n, pw, ph, level, tx, ty, ofReference, changedAt } = frame;
      stats.log.push([made, tile.arrived, 2 * n * pw * ph, level, tx, ty, ofReference, changedAt]);
    }
    stats.tiles += 1;
    if (stats.firstTileAt === undefined) stats.firstTileAt = performance.now();
  });
  // A tile that arrived, drawn for the first time since.
  core.hook("tileShown", (tile, now) => {
    const id = core.state.current.id;
    if (tile.changedAt > 0) {
      stats.latencies.push(now - tile.changedAt);
      stats.arrivals.push(tile.arrived - tile.changedAt);
      if (stats.arrivals.length > 100000) stats.arrivals.splice(0, 50000);
      if (stats.latencies.length > 100000) stats.latencies.splice(0, 50000);
      // An image's first change drawn: the tile of its first bucket.
      if (!stats.firstPresented.has(id)) stats.firstPresented.set(id, { at: now, changedAt: tile.changedAt });
    }
    // Or any tile with pixels, stamped or not: a tile of a view asked for after the
    // first bucket came carries no stamp.
    if (!tile.zeros && !stats.firstPixelAt.has(id)) stats.firstPixelAt.set(id, now);
  });
  core.hook("drawn", (frame) => {
    if (frame.whole && stats.firstCompleteAt === undefined) stats.firstCompleteAt = performance.now();
  });
  core.hook("complete", () => {
    if (stats.completeAt === undefined) stats.completeAt = performance.now();
  });
  core.provide({ stats });
}
