// The numeric field rule: a value within the field's bounds that differs from
// its default (from its lower bound without one) by a whole multiple of its
// increment. Checked in scaled integers, so that 0.3 - 0.1 on a 0.1 grid is
// exact, and counted from the default rather than from the lower bound as a
// browser's step check would.

// A decimal text or number as { digits: BigInt, scale } meaning digits / 10^scale.
export function parseDecimal(value) {
  const text = typeof value === "number" ? numberText(value) : String(value ?? "").trim();
  const match = /^([+-])?(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$/.exec(text);
  if (!match || (match[2] === "" && (match[3] ?? "") === "")) return null;
  const [, sign, whole, fraction = "", exponent = "0"] = match;
  let digits = BigInt(`${whole || "0"}${fraction}`);
  let scale = fraction.length - Number(exponent);
  if (scale < 0) {
    digits *= 10n ** BigInt(-scale);
    scale = 0;
  }
  if (sign === "-") digits = -digits;
  return { digits, scale };
}

function numberText(value) {
  return Number.isFinite(value) ? String(value) : "";
}

function atScale({ digits, scale }, target) {
  return digits * 10n ** BigInt(target - scale);
}

function compare(a, b) {
  const scale = Math.max(a.scale, b.scale);
  const x = atScale(a, scale);
  const y = atScale(b, scale);
  return x < y ? -1 : x > y ? 1 : 0;
}

// rule: { min, max, step (1 when absent), base (the default; the lower
// bound when absent), whole }. Answers true when the text passes.
export function onGrid(text, { min, max, step, base, whole = false } = {}) {
  const value = parseDecimal(text);
  if (!value) return false;
  if (whole && value.scale > 0 && atScale(value, value.scale) % 10n ** BigInt(value.scale) !== 0n) return false;
  if (min !== undefined && min !== null && compare(value, parseDecimal(min)) < 0) return false;
  if (max !== undefined && max !== null && compare(value, parseDecimal(max)) > 0) return false;
  const increment = parseDecimal(step ?? 1);
  const origin = parseDecimal(base ?? min ?? 0);
  if (!increment || increment.digits <= 0n || !origin) return true;
  const scale = Math.max(value.scale, increment.scale, origin.scale);
  const difference = atScale(value, scale) - atScale(origin, scale);
  return difference % atScale(increment, scale) === 0n;
}
