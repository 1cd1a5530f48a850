// The page runs under a CSP without 'unsafe-eval', so no script of it may
// turn text into code. The structure editor brings libraries that do, each
// for something the language says directly today; this plugin rewrites those
// idioms in dependency code into their plain forms, and fails the build when
// any module still evaluates code (a call to `Function`, `new Function` or
// `eval`, also through a local alias of `Function`).
//
// The idioms, as the libraries write them:
// - the global object as `Function("return this")()` (lodash and its parts);
// - a bound function of the right length built from text (function-bind,
//   which the browser's own `bind` replaces before it is used);
// - regenerator's fallback that assigns its runtime to an undeclared global;
// - the setImmediate polyfill's string callbacks;
// - lodash's `template`, which compiles template text (unused by the editor,
//   but part of the lodash object it imports whole);
// - the generator and async constructors taken from evaluated source
//   (get-intrinsic, is-generator-function, generator-function).
// Ajv, which compiles every schema into code, is not rewritten: the build
// points the editor's `ajv` import at an interpreting validator.

const Q = `(['"\`])`;

export const REWRITES = [
  {
    name: "global object",
    pattern: new RegExp(String.raw`(?<![\w$.])Function\(\s*${Q}return this\1\s*\)\(\)`, "g"),
    replace: () => "globalThis",
  },
  {
    name: "bound function of a given length",
    pattern: new RegExp(
      String.raw`(?<![\w$.])Function\(\s*${Q}binder\1\s*,\s*${Q}return function \(\2\s*\+\s*[\w$]+\(\s*([\w$]+)\s*,\s*${Q},\4\s*\)\s*\+\s*${Q}\)\{ return binder\.apply\(this,\s*arguments\); \}\5\s*\)\(\s*binder\s*\)`,
      "g",
    ),
    replace: (_m, _q1, _q2, args) =>
      `Object.defineProperty(function () { return binder.apply(this, arguments); }, "length", { value: ${args}.length })`,
  },
  {
    name: "regenerator's global",
    pattern: new RegExp(String.raw`(?<![\w$.])Function\(\s*${Q}r\1\s*,\s*${Q}regeneratorRuntime = r\2\s*\)\(\s*([\w$]+)\s*\)`, "g"),
    replace: (_m, _q1, _q2, runtime) => `(globalThis.regeneratorRuntime = ${runtime})`,
  },
  {
    name: "string callback of setImmediate",
    pattern: new RegExp(String.raw`new Function\(\s*${Q}\1\s*\+\s*([\w$]+)\s*\)`, "g"),
    replace: () => `(function () { throw new TypeError("setImmediate takes a function, not source text"); })()`,
  },
  {
    name: "generator constructors from source",
    pattern: new RegExp(String.raw`(?<![\w$.])Function\(\s*${Q}return (async )?function\s*\*\s*\(\)\s*\{\}\1\s*\)\(\)`, "g"),
    replace: (_m, _q, isAsync) => (isAsync ? "(async function* () {})" : "(function* () {})"),
  },
  {
    name: "async function constructor from source",
    pattern: new RegExp(String.raw`(?<![\w$.])Function\(\s*${Q}return async function\s*\(\)\s*\{\}\1\s*\)\(\)`, "g"),
    replace: () => "(async function () {})",
  },
  {
    // `_.template` compiles template text into a function; under the CSP it
    // can only fail, and now fails without asking.
    name: "lodash's template compiler",
    pattern: new RegExp(String.raw`(?<![\w$.])Function\(\s*importsKeys\s*,\s*sourceURL\s*\+\s*${Q}return \1\s*\+\s*source\s*\)`, "g"),
    replace: () => `(function () { throw new Error("Templates compiled from text are not available on this page."); })()`,
  },
  {
    // get-intrinsic: `$Function('"use strict"; return (' + syntax + ').constructor;')()`
    // for the three syntaxes it asks for.
    name: "constructor of an evaluated expression",
    pattern: new RegExp(String.raw`([\w$]+)\(\s*${Q}"use strict"; return \(\2\s*\+\s*([\w$]+)\s*\+\s*${Q}\)\.constructor;\4\s*\)\(\)`, "g"),
    replace: (_m, _callee, _q1, syntax) =>
      `({ "async function () {}": (async function () {}).constructor, "function* () {}": (function* () {}).constructor, "async function* () {}": (async function* () {}).constructor })[${syntax}]`,
  },
];

// Comments and the text of string literals, blanked out with their length
// kept, so that a word in a message or a note is not taken for a call.
function codeOnly(code) {
  return code.replace(/\/\*[\s\S]*?\*\/|(?<![:\\"'`])\/\/[^\n]*|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'/g, (m) =>
    m.startsWith("/") ? m.replace(/[^\n]/g, " ") : m[0] + " ".repeat(m.length - 2) + m[m.length - 1],
  );
}

const escapeRegExp = (text) => text.replace(/[$()*+.?[\\\]^{|}]/g, "\\$&");

// Where a module still evaluates code: [{ line, text }].
export function evaluatingCalls(code) {
  const scan = codeOnly(code);
  const found = [];
  const callees = ["Function", "eval"];
  for (const alias of scan.matchAll(/(?<![\w$.])(?:var|let|const)\s+([\w$]+)\s*=\s*Function\s*[;,)]/g)) callees.push(alias[1]);
  for (const alias of scan.matchAll(/(?<![\w$.])([\w$]+)\s*=\s*(?:globalThis\.|window\.|self\.)?eval\s*[;,)]/g)) callees.push(alias[1]);
  const call = new RegExp(String.raw`(?<![\w$.])(?:${callees.map(escapeRegExp).join("|")})\s*\(|\.constructor\s*\(\s*["'\`]|(?:globalThis|window|self)\.(?:eval|Function)\s*\(`, "g");
  for (const m of scan.matchAll(call)) {
    const line = scan.slice(0, m.index).split("\n").length;
    found.push({ line, text: code.split("\n")[line - 1].trim().slice(0, 160) });
  }
  return found;
}

export function rewriteEvaluatingIdioms(code) {
  let out = code;
  for (const r of REWRITES) out = out.replace(r.pattern, r.replace);
  return out;
}

// Rewrites dependency code as it is loaded, and checks each chunk as it is
// written, before minifying renames the aliases: code that tree-shaking
// leaves out (lodash's `template`) never reaches the page.
export function evalFree() {
  return {
    name: "quvela-eval-free",
    apply: "build",
    enforce: "pre",
    transform(code, id) {
      if (!/[\\/]node_modules[\\/]/.test(id) || !/\.[cm]?[jt]sx?($|\?)/.test(id)) return null;
      const rewritten = rewriteEvaluatingIdioms(code);
      return rewritten === code ? null : { code: rewritten, map: null };
    },
    renderChunk(code, chunk) {
      const left = evaluatingCalls(code);
      if (left.length > 0) {
        this.error(`${chunk.fileName} evaluates code, which the page's CSP refuses:\n${left.map((f) => `  line ${f.line}: ${f.text}`).join("\n")}`);
      }
      return null;
    },
  };
}
