// Half floats as the tiles hold them: every one of the 65536 as a float, in one table.
export const halfToFloat = (() => {
  const table = new Float32Array(65536);
  const bits = new Uint32Array(table.buffer);
  for (let h = 0; h < 65536; ++h) {
    const sign = (h & 0x8000) << 16;
    const e = (h >> 10) & 0x1f;
    const m = h & 0x3ff;
    if (e === 31) bits[h] = sign | 0x7f800000 | (m << 13);
    else if (e !== 0) bits[h] = sign | ((e + 112) << 23) | (m << 13);
    else table[h] = (sign ? -1 : 1) * m * 2 ** -24;
  }
  return table;
})();
