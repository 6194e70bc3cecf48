// A value as the inspector and the panels write it: six significant digits by default,
// NaN and the infinities by name. Tighter places (the statistics panel, values written on
// the pixels) ask for fewer digits and a narrower range before the exponent form.
export function formatValue(v, { digits = 6, above = 1e6, below = 1e-4, exponentDigits = 4 } = {}) {
  if (Number.isNaN(v)) return "NaN";
  if (v === Infinity) return "+inf";
  if (v === -Infinity) return "-inf";
  if (v === 0) return "0";
  const a = Math.abs(v);
  if (a >= above || a < below) return v.toExponential(exponentDigits);
  return String(Number(v.toPrecision(digits)));
}
