// The page's stylesheets parse as written: a rule left open (as a merge once
// did) nests every later rule inside it, and the launcher's and the studio's
// styles silently stop applying. The styles live beside their views and join
// the page through one ordered list in styles/app.css.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { transformSync } from "esbuild";
import { expect, test } from "vitest";

const SRC = fileURLToPath(new URL("../src/", import.meta.url));
const INDEX = path.join(SRC, "styles/app.css");
const sheets = readdirSync(SRC, { recursive: true })
  .filter((name) => name.endsWith(".css"))
  .map((name) => path.join(SRC, name))
  .filter((file) => file !== INDEX)
  .sort();
const imported = [...readFileSync(INDEX, "utf8").matchAll(/@import "([^"]+)";/g)].map((m) => path.resolve(path.dirname(INDEX), m[1]));

test("the ordered list names every stylesheet of the page once", () => {
  expect([...imported].sort()).toEqual(sheets);
  expect(new Set(imported).size).toBe(imported.length);
});

test.each(sheets.map((file) => [path.relative(SRC, file), file]))("every block of %s is closed where it should be", (_name, file) => {
  const css = readFileSync(file, "utf8").replace(/\/\*[\s\S]*?\*\//g, "");
  const open = [];
  const lines = css.split("\n");
  lines.forEach((line, i) => {
    for (const ch of line) {
      if (ch === "{") open.push(i + 1);
      if (ch === "}") open.pop();
    }
    // Only @-rules (media, keyframes, supports) hold rules of their own.
    if (open.length === 2 && !/^\s*@/.test(lines[open[0] - 1])) throw new Error(`rule opened at line ${open[0]} holds another rule`);
  });
  expect(open).toEqual([]);
});

test.each([INDEX, ...sheets].map((file) => [path.relative(SRC, file), file]))("%s has no syntax error", (_name, file) => {
  const { warnings } = transformSync(readFileSync(file, "utf8"), { loader: "css", minify: true });
  expect(warnings.map((w) => `${w.location?.line}: ${w.text}`)).toEqual([]);
});
