// The structure editor's forms (Settings, atom, bond, S-group and the other
// dialogs) validate their state with Ajv, which compiles each schema into
// JavaScript with `new Function`; the page's CSP has no 'unsafe-eval', so a
// dialog that compiles a schema fails. The build points the editor's `ajv`
// import here: the same small surface (`new Ajv(options)`, `addFormat`,
// `addKeyword`, `compile`), answered by an interpreting validator that never
// turns a schema into code. Its schemas are built while the editor runs (the
// save dialog's formats, the stereo groups' ranges, per-dialog format
// checks), so they cannot be compiled ahead of time.
//
// The editor reads from each error the field (`instancePath`), the field's
// schema (`parentSchema`, for its own `invalidMessage`), the value (`data`)
// and `message`; those keep Ajv's meaning here.
import { dereference, format as knownFormats, validate as interpret } from "@cfworker/json-schema";

// Errors that only say that a part below failed; the parts report
// themselves, and Ajv reports only those.
const WRAPPER_KEYWORDS = new Set(["properties", "patternProperties", "items", "prefixItems", "additionalItems", "allOf", "$ref", "dependentSchemas"]);

function pointerSegments(location) {
  const pointer = location.replace(/^#/, "");
  if (pointer === "") return [];
  return pointer
    .slice(1)
    .split("/")
    .map((s) => decodeURIComponent(s).replace(/~1/g, "/").replace(/~0/g, "~"));
}

function at(value, segments) {
  let node = value;
  for (const s of segments) {
    if (node === null || typeof node !== "object" || !Object.prototype.hasOwnProperty.call(node, s)) return undefined;
    node = node[s];
  }
  return node;
}

// A plain copy of what the form holds: Ajv passes over properties whose value
// is undefined, and functions are never form values.
function plain(value) {
  if (Array.isArray(value)) return value.map((v) => (v === undefined || typeof v === "function" ? null : plain(v)));
  if (value === null || typeof value !== "object") return value;
  const copy = {};
  for (const [key, v] of Object.entries(value)) if (v !== undefined && typeof v !== "function") copy[key] = plain(v);
  return copy;
}

// Runs with only this instance's formats in the validator's format table:
// Ajv checks no format it was not given, and two editors' forms may give one
// format name different checks.
function withFormats(formats, run) {
  const saved = { ...knownFormats };
  for (const key of Object.keys(knownFormats)) delete knownFormats[key];
  Object.assign(knownFormats, formats);
  try {
    return run();
  } finally {
    for (const key of Object.keys(knownFormats)) delete knownFormats[key];
    Object.assign(knownFormats, saved);
  }
}

function ajvError(error, schema, instance) {
  const schemaPath = pointerSegments(error.keywordLocation);
  const instancePath = pointerSegments(error.instanceLocation);
  const keyword = schemaPath[schemaPath.length - 1] ?? error.keyword;
  const parentSchema = at(schema, schemaPath.slice(0, -1));
  return {
    instancePath: instancePath.map((s) => `/${s.replace(/~/g, "~0").replace(/\//g, "~1")}`).join(""),
    schemaPath: error.keywordLocation,
    keyword: error.keyword,
    params: {},
    message: error.error,
    schema: parentSchema && typeof parentSchema === "object" ? parentSchema[keyword] : undefined,
    parentSchema: parentSchema && typeof parentSchema === "object" ? parentSchema : {},
    data: at(instance, instancePath),
  };
}

export default class Ajv {
  constructor(options = {}) {
    this.options = options;
    this.formats = {};
  }

  addFormat(name, check) {
    this.formats[name] = typeof check === "function" ? check : (text) => (check instanceof RegExp ? check.test(text) : true);
    return this;
  }

  addKeyword() {
    return this;
  }

  compile(schema) {
    const formats = this.formats;
    const allErrors = Boolean(this.options.allErrors);
    const lookup = dereference(schema);
    const validate = (data) => {
      // Ajv reads a missing value as one of no type at all.
      const instance = data === undefined ? null : plain(data);
      const result = withFormats(formats, () => interpret(instance, schema, "7", lookup, !allErrors));
      const errors = result.errors.filter((e) => !WRAPPER_KEYWORDS.has(e.keyword)).map((e) => ajvError(e, schema, instance));
      validate.errors = result.valid ? null : errors;
      return result.valid;
    };
    validate.errors = null;
    validate.schema = schema;
    return validate;
  }
}

export { Ajv };
