// The page's stylesheet parses as written: a rule left open (as a merge once
// did) nests every later rule inside it, and the launcher's and the studio's
// styles silently stop applying.
import { readFileSync } from "node:fs";
import { transformSync } from "esbuild";
import { expect, test } from "vitest";

test("every block of app.css is closed where it should be", () => {
  const css = readFileSync(new URL("../src/styles/app.css", import.meta.url), "utf8").replace(/\/\*[\s\S]*?\*\//g, "");
  let depth = 0;
  const open = [];
  css.split("\n").forEach((line, i) => {
    for (const ch of line) {
      if (ch === "{") open.push(i + 1);
      if (ch === "}") open.pop();
    }
    depth = open.length;
    // Only @-rules (media, keyframes, supports) hold rules of their own.
    if (depth === 2 && !/^\s*@/.test(css.split("\n")[open[0] - 1])) throw new Error(`rule opened at line ${open[0]} holds another rule`);
  });
  expect(open).toEqual([]);
});

test("the stylesheet has no syntax error", () => {
  const css = readFileSync(new URL("../src/styles/app.css", import.meta.url), "utf8");
  const { warnings } = transformSync(css, { loader: "css", minify: true });
  expect(warnings.map((w) => `${w.location?.line}: ${w.text}`)).toEqual([]);
});
