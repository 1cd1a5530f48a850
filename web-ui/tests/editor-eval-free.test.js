// The structure editor under a CSP without 'unsafe-eval': the interpreting
// validator that stands in for Ajv answers the editor's forms as Ajv does,
// and the build's rewrites of the libraries' evaluating idioms keep what the
// code did without turning text into code.
import { createRequire } from "node:module";
import { describe, expect, test } from "vitest";
import Shim from "../src/studio/editor-ajv.js";
import { evaluatingCalls, rewriteEvaluatingIdioms } from "../vite/eval-free.js";

// The real Ajv (the build's alias applies to the bare name only).
const RealAjv = createRequire(import.meta.url)("ajv/dist/ajv.js").default;

// Shaped like the editor's atom dialog: its own message on a field, a
// pattern, bounds, an enumeration and a per-dialog format check.
const ATOM = {
  title: "Atom",
  type: "object",
  required: ["label"],
  properties: {
    label: { title: "Label", type: "string", maxLength: 3, invalidMessage: "Wrong label" },
    alias: { type: "string", invalidMessage: (value) => `Bad alias ${value}` },
    charge: { title: "Charge", type: "string", pattern: "^([+-]?)([0-9]{1,3}|1000)([+-]?)$" },
    isotope: { type: "integer", minimum: 0 },
    radical: { enum: [0, 1, 2, 3], enumNames: ["", "Monoradical", "Diradical (singlet)", "Diradical (triplet)"] },
    hCount: { type: "integer", minimum: 0, maximum: 5 },
    exactChangeFlag: { type: "boolean" },
  },
};
const noXx = (text) => text !== "Xx";

function answers(Ajv, schema, data, { formats = {}, allErrors = true } = {}) {
  const ajv = new Ajv({ allErrors, verbose: true, strictSchema: false });
  for (const [name, check] of Object.entries(formats)) ajv.addFormat(name, check);
  let used = schema;
  if (Object.keys(formats).length > 0) {
    used = structuredClone({ ...schema, properties: Object.fromEntries(Object.entries(schema.properties).map(([k, v]) => [k, { ...v, invalidMessage: undefined }])) });
    for (const name of Object.keys(formats)) used.properties[name] = { ...used.properties[name], format: name };
  }
  const validate = ajv.compile(used);
  const valid = validate(data);
  const errors = (validate.errors ?? [])
    .map((e) => ({ field: e.instancePath, keyword: e.keyword, data: e.data, parent: e.parentSchema }))
    .sort((a, b) => `${a.field} ${a.keyword}`.localeCompare(`${b.field} ${b.keyword}`));
  return { valid, errors };
}

describe("the validator that stands in for Ajv", () => {
  test.each([
    ["a valid atom", { label: "C", charge: "0", isotope: 12, radical: 0, hCount: 2, exactChangeFlag: false }],
    ["a label too long", { label: "Carb" }],
    ["a charge that is no number", { label: "N", charge: "two" }],
    ["a negative isotope and too many hydrogens", { label: "O", isotope: -1, hCount: 9 }],
    ["a radical outside its list", { label: "C", radical: 7 }],
    ["a missing label", { charge: "1" }],
    ["a value of the wrong type", { label: 6, exactChangeFlag: "yes" }],
    ["an unset field is passed over", { label: "C", charge: undefined }],
  ])("%s: valid and the failing fields as Ajv", (_, data) => {
    const real = answers(RealAjv, ATOM, data);
    const shim = answers(Shim, ATOM, data);
    expect(shim.valid).toBe(real.valid);
    expect(shim.errors.map(({ field, keyword, data: d }) => [field, keyword, d])).toEqual(real.errors.map(({ field, keyword, data: d }) => [field, keyword, d]));
    expect(shim.errors.map((e) => e.parent)).toEqual(real.errors.map((e) => e.parent));
  });

  test("the field's own message, value and schema reach the editor", () => {
    const { errors } = answers(Shim, ATOM, { label: "Carb", alias: 5 });
    const byField = Object.fromEntries(errors.map((e) => [e.field, e]));
    expect(byField["/label"].parent.invalidMessage).toBe("Wrong label");
    expect(byField["/alias"].parent.invalidMessage(byField["/alias"].data)).toBe("Bad alias 5");
  });

  test.each([
    ["a format the form checks", { label: "Xx" }, false],
    ["the same field passing it", { label: "Cl" }, true],
  ])("%s", (_, data, valid) => {
    expect(answers(Shim, ATOM, data, { formats: { label: noXx } }).valid).toBe(valid);
    expect(answers(RealAjv, ATOM, data, { formats: { label: noXx } }).valid).toBe(valid);
  });

  test("formats are the instance's own, and the validator's table is left as it was", () => {
    const schema = { type: "object", properties: { when: { type: "string", format: "date" } } };
    // Ajv without formats given checks none (strictSchema off); two forms may
    // give the same name different checks.
    expect(answers(Shim, schema, { when: "not a date" }).valid).toBe(true);
    const a = new Shim().addFormat("when", () => false);
    const b = new Shim().addFormat("when", () => true);
    const onA = a.compile({ properties: { v: { type: "string", format: "when" } } });
    const onB = b.compile({ properties: { v: { type: "string", format: "when" } } });
    expect([onA({ v: "x" }), onB({ v: "x" })]).toEqual([false, true]);
    expect(answers(Shim, schema, { when: "not a date" }).valid).toBe(true);
  });

  test("the first error stops the check without allErrors; errors are null when valid", () => {
    const one = answers(Shim, ATOM, { label: "Carb", isotope: -1 }, { allErrors: false });
    expect(one.valid).toBe(false);
    expect(one.errors).toHaveLength(1);
    const validate = new Shim({ allErrors: true }).compile(ATOM);
    expect(validate({ label: "C" })).toBe(true);
    expect(validate.errors).toBeNull();
    expect(validate(undefined)).toBe(false);
  });
});

// Runs a snippet as a function body (tests run in Node, where evaluating is allowed).
const run = (body) => new Function(body)();

describe("the build's rewrites of evaluating idioms", () => {
  const BIND = `var binder = function () { return [this && this.tag, arguments.length]; };
    var boundArgs = ["$0", "$1"]; var joiny = function (a, j) { return a.join(j); }; var bound;
    bound = Function('binder', 'return function (' + joiny(boundArgs, ',') + '){ return binder.apply(this,arguments); }')(binder);
    return [bound.length, bound.call({ tag: 1 }, 1, 2, 3)];`;
  const INTRINSIC = `var $Function = Function;
    var getEvalledConstructor = function (expressionSyntax) {
      try { return $Function('"use strict"; return (' + expressionSyntax + ').constructor;')(); } catch (e) {}
    };
    return [getEvalledConstructor("async function () {}"), getEvalledConstructor("function* () {}"), getEvalledConstructor("async function* () {}")];`;
  test.each([
    ["the global object (lodash)", `var root = freeSelf || Function("return this")(); return root;`.replace("freeSelf", "undefined")],
    ["a bound function of a given length (function-bind)", BIND],
    ["regenerator's global", `var runtime2 = { tag: "rt" }; try { undeclared = 1; } catch (e) { Function("r", "regeneratorRuntime = r")(runtime2); } var out = globalThis.regeneratorRuntime === runtime2; delete globalThis.regeneratorRuntime; return out;`],
    ["the generator function's prototype (is-generator-function)", `return Object.getPrototypeOf(Function('return function*() {}')());`],
    ["the generator constructor (generator-function)", `return Function('return function* () {}')().constructor;`],
    ["the async generator constructor", `return Function('return async function* () {}')().constructor;`],
    ["the async function constructor", `return Function('return async function () {}')().constructor;`],
    ["constructors of evaluated expressions (get-intrinsic)", INTRINSIC],
  ])("%s: same result, no evaluation left", (_, body) => {
    const rewritten = rewriteEvaluatingIdioms(body);
    expect(evaluatingCalls(body).length).toBeGreaterThan(0);
    expect(evaluatingCalls(rewritten)).toEqual([]);
    expect(run(`"use strict"; ${rewritten}`)).toEqual(run(`"use strict"; ${body}`));
  });

  test("setImmediate's string callback is refused instead of compiled", () => {
    const body = `var callback = "alert(1)"; if (typeof callback !== "function") { callback = new Function("" + callback); } return callback;`;
    const rewritten = rewriteEvaluatingIdioms(body);
    expect(evaluatingCalls(rewritten)).toEqual([]);
    expect(() => run(rewritten)).toThrow(TypeError);
  });

  test("lodash's template fails as it does under the CSP, without compiling", () => {
    const body = `var importsKeys = [], importsValues = [], sourceURL = "", source = "function(){}";
      try { return Function(importsKeys, sourceURL + 'return ' + source).apply(undefined, importsValues); } catch (e) { return e; }`;
    const rewritten = rewriteEvaluatingIdioms(body);
    expect(evaluatingCalls(rewritten)).toEqual([]);
    expect(run(rewritten)).toBeInstanceOf(Error);
  });

  test.each([
    ["new Function", `const f = new Function("a", "return a");`, 1],
    ["a call of Function", `x = Function("return 1")();`, 1],
    ["eval", `eval("1 + 1");`, 1],
    ["eval through the window", `window.eval("1");`, 1],
    ["an alias of Function", `var F = Function;\nF("return 1");`, 1],
    ["an alias of eval", `const run = eval;\nrun("1");`, 1],
    ["a constructor called with source", `(function () {}).constructor("return 1");`, 1],
    ["a name that ends in Function", `isFunction(x); obj.Function(y); $Function;`, 0],
    ["the words in a string or comment", `const s = "new Function(x)"; // eval(y)\n/* Function("z") */`, 0],
  ])("the check finds %s", (_, code, found) => {
    expect(evaluatingCalls(code)).toHaveLength(found);
  });
});
