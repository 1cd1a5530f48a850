// The tagged template escapes every value unless it is markup.
import { describe, expect, test } from "vitest";
import { html, isMarkup, markup, setMarkup } from "../src/shell/html.js";

const ATTACK = `<img src=x onerror="alert('x')">&amp;`;
const ESCAPED = "&lt;img src=x onerror=&quot;alert(&#39;x&#39;)&quot;&gt;&amp;amp;";

describe("values", () => {
  test.each([
    ["text", () => html`<p>${ATTACK}</p>`, `<p>${ESCAPED}</p>`],
    ["an attribute", () => html`<a title="${ATTACK}" data-id='${"it's"}'>x</a>`, `<a title="${ESCAPED}" data-id='it&#39;s'>x</a>`],
    ["numbers, zero and booleans as text", () => html`${0}|${1.5}|${false}|${true}`, "0|1.5|false|true"],
    ["null and undefined give nothing", () => html`[${null}][${undefined}]`, "[][]"],
    ["a nested template stays markup", () => html`<ul>${html`<li>${ATTACK}</li>`}</ul>`, `<ul><li>${ESCAPED}</li></ul>`],
    ["an array joins its pieces, each escaped or markup", () => html`${["a<", html`<b>b</b>`, ["c&", null]]}`, "a&lt;<b>b</b>c&amp;"],
    ["marked markup goes in as it is", () => html`<i>${markup("<svg></svg>")}</i>`, "<i><svg></svg></i>"],
    ["a plain string that looks like markup is text", () => html`${"<b>bold</b>"}`, "&lt;b&gt;bold&lt;/b&gt;"],
    ["no values", () => html`<br>`, "<br>"],
  ])("%s", (_name, make, expected) => {
    const made = make();
    expect(isMarkup(made)).toBe(true);
    expect(String(made)).toBe(expected);
    expect(`${made}`).toBe(expected);
  });

  test("markup of markup is the same markup, and of nothing is empty", () => {
    const inner = html`<b>x</b>`;
    expect(markup(inner)).toBe(inner);
    expect(String(markup(null))).toBe("");
  });
});

describe("setMarkup", () => {
  test("takes markup and refuses a plain text", () => {
    const element = { innerHTML: "" };
    setMarkup(element, html`<p>${ATTACK}</p>`);
    expect(element.innerHTML).toBe(`<p>${ESCAPED}</p>`);
    expect(() => setMarkup(element, "<p>raw</p>")).toThrow(TypeError);
    expect(element.innerHTML).toBe(`<p>${ESCAPED}</p>`);
  });
});

// Markup enters the page through setMarkup only; the studio's SVG drawings
// (escaped for XML by their own builder, in the lazy chunk) are the exception.
describe("the page's sources", () => {
  test("assign innerHTML nowhere but in setMarkup and the SVG drawings", async () => {
    const { readdirSync, readFileSync } = await import("node:fs");
    const src = new URL("../src/", import.meta.url);
    const allowed = new Map([
      ["shell/html.js", 1],
      ["studio/scene.js", 2],
      ["studio/protein-viewer.js", 1],
    ]);
    const found = new Map();
    for (const name of readdirSync(src, { recursive: true })) {
      if (!name.endsWith(".js")) continue;
      const count = (readFileSync(new URL(name, src), "utf8").match(/\.(innerHTML|outerHTML)\s*=(?!=)|insertAdjacentHTML\(/g) ?? []).length;
      if (count) found.set(name.split("\\").join("/"), count);
    }
    expect(Object.fromEntries(found)).toEqual(Object.fromEntries(allowed));
  });

  // Values are escaped by the template alone: a builder that escapes by hand
  // is one that can forget to.
  test("escape by hand nowhere but in the template", async () => {
    const { readdirSync, readFileSync } = await import("node:fs");
    const src = new URL("../src/", import.meta.url);
    const found = new Map();
    for (const name of readdirSync(src, { recursive: true })) {
      if (!name.endsWith(".js")) continue;
      const count = (readFileSync(new URL(name, src), "utf8").match(/\bescapeHtml\(/g) ?? []).length;
      if (count) found.set(name.split("\\").join("/"), count);
    }
    expect(Object.fromEntries(found)).toEqual({ "shell/format.js": 1, "shell/html.js": 1 });
  });
});
