// The page's one stylesheet parses whole: an unclosed rule (a merge can
// leave one) turns every rule after it into a nested one that matches nothing.
import { readFileSync } from "node:fs";
import { transformSync } from "esbuild";
import { expect, test } from "vitest";

test("the stylesheet has no syntax error", () => {
  const css = readFileSync(new URL("../src/styles/app.css", import.meta.url), "utf8");
  const { warnings } = transformSync(css, { loader: "css", minify: true });
  expect(warnings.map((w) => `${w.location?.line}: ${w.text}`)).toEqual([]);
});
