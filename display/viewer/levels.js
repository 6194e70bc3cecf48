// Levels of detail and tiles: level L is 1/2^L of full resolution, cut into tiles of
// tileSize × tileSize of its pixels.
export const tileSize = 256;
const maxLevel = 12;

// The level whose whole image fits in one tile.
export function coarsestLevel(width, height) {
  let level = 0;
  while (level < maxLevel && (Math.ceil(width / 2 ** level) > tileSize || Math.ceil(height / 2 ** level) > tileSize))
    ++level;
  return level;
}

// Tiles are drawn a 64th of a device pixel on, which keeps every device pixel's centre off
// the edges between tile pixels, where the browser's rounding would decide which one it shows.
export const tileNudge = 1 / 64;
