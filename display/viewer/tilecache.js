// The tiles the page has shown and left (another level, layer, channel or image), kept so
// that going back to them costs no bytes: the view message names the tiles of its level the
// page holds, by the image's revision each was sent at, and the server sends only those
// that changed since. Kept by image, channels (and what features add to them) and level,
// at most maxBytes of them, the least recently shown let go first.
//
// A tile whose last frame was a part of it is not named: the server may still have had a
// change of another part to send, which the revision of that frame does not tell.

export const maxBytes = 256 * 2 ** 20;

// What a tile holds: its halves, its display bytes and its canvas's.
export function tileBytes(tile) {
  return tile.halves.byteLength + 2 * tile.imageData.data.byteLength;
}

// A bounded store of tiles by group (image, content, level) and key within it ("L/tx/ty").
export function createTileCache(limit = maxBytes) {
  const entries = new Map(); // group + "\u0001" + key -> {group, key, tile}, least recent first
  let bytes = 0;

  function put(group, key, tile) {
    const name = group + "\u0001" + key;
    const old = entries.get(name);
    if (old) {
      bytes -= tileBytes(old.tile);
      entries.delete(name);
    }
    const size = tileBytes(tile);
    if (size > limit) return;
    entries.set(name, { group, key, tile });
    bytes += size;
    for (const [oldest, entry] of entries) {
      if (bytes <= limit) break;
      bytes -= tileBytes(entry.tile);
      entries.delete(oldest);
    }
  }

  // Every tile of the group, taken out of the cache.
  function take(group) {
    const out = [];
    for (const [name, entry] of entries) {
      if (entry.group !== group) continue;
      out.push(entry);
      bytes -= tileBytes(entry.tile);
      entries.delete(name);
    }
    return out;
  }

  function has(group, key) {
    return entries.has(group + "\u0001" + key);
  }

  return { put, take, has, bytes: () => bytes, size: () => entries.size };
}

export function install(core) {
  const cache = createTileCache();
  // An image keeps its id when it is sent again at another size: the size is part of the group.
  const groupOf = (cur, content, level) =>
    [cur.id, cur.width, cur.height, cur.channels.length, content, level].join("\u0000");

  // A tile of the image's view let go of: kept, unless it is a reference's (its revision is
  // another image's) or of no content yet.
  function keepTile(cur, tile) {
    if (!cur || !cur.content || tile.reference || !tile.halves) return;
    cache.put(groupOf(cur, cur.content, tile.level), tile.level + "/" + tile.tx + "/" + tile.ty, tile);
  }

  function keepTiles(cur) {
    if (cur) for (const tile of cur.tiles.values()) keepTile(cur, tile);
  }

  // The cached tiles of the view's content at the level, back into the view's, to be drawn
  // again (through the display transform as it is now).
  function restoreTiles(cur, level) {
    for (const { key, tile } of cache.take(groupOf(cur, cur.content, level))) {
      if (cur.tiles.has(key)) continue;
      tile.drawn = false;
      tile.arrived = undefined;
      tile.stale = { x0: 0, y0: 0, x1: tile.w, y1: tile.h };
      cur.tiles.set(key, tile);
      cur.frames += 1;
    }
  }

  // Whether the page holds every tile of rect (image pixels) at the level for the content,
  // in the view or in the cache.
  function holdsView(cur, content, level, rect, tileSize) {
    const span = tileSize * 2 ** level;
    const [x, y, w, h] = rect;
    if (w <= 0 || h <= 0) return false;
    const group = groupOf(cur, content, level);
    for (let ty = Math.floor(y / span); ty < Math.ceil((y + h) / span); ++ty) {
      for (let tx = Math.floor(x / span); tx < Math.ceil((x + w) / span); ++tx) {
        const key = level + "/" + tx + "/" + ty;
        const inView = content === cur.content && cur.tiles.has(key) && cur.tiles.get(key).level === level;
        if (!inView && !cache.has(group, key)) return false;
      }
    }
    return true;
  }

  // The view message's "held": the view's tiles of the level, by revision, numbered row by row.
  function heldTiles(cur, level, tileSize) {
    const across = Math.ceil(Math.ceil(cur.width / 2 ** level) / tileSize);
    const byRevision = new Map();
    for (const tile of cur.tiles.values()) {
      if (tile.level !== level || tile.reference || !tile.wholeRevision) continue;
      const revision = tile.revision;
      if (!byRevision.has(revision)) byRevision.set(revision, []);
      byRevision.get(revision).push(tile.ty * across + tile.tx);
    }
    return [...byRevision].map(([revision, tiles]) => ({ revision, tiles }));
  }

  // Whether the tile's revision tells all it holds: its last frame was the whole tile.
  core.hook("tileStored", (tile, frame) => {
    tile.wholeRevision =
      (frame.px === 0 && frame.py === 0 && frame.pw === frame.w && frame.ph === frame.h) || frame.pw === 0 || frame.ph === 0;
  });

  core.provide({
    keepTile,
    keepTiles,
    restoreTiles,
    holdsView,
    heldTiles,
    tileCacheBytes: () => cache.bytes(),
  });
}
