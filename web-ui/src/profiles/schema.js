// The compute-profile form as data: the schema of each backend type, and the
// configuration and profile bodies the editor builds from a form's values.
import { TEXT } from "../texts.js";

export const BACKEND_TYPES = Object.keys(TEXT.profileEditor.types);

export function profileSchema(type) {
  return Object.hasOwn(TEXT.profileEditor.types, type) ? TEXT.profileEditor.types[type] : null;
}

export function schemaFields(type) {
  const schema = profileSchema(type);
  return schema ? [...schema.basic, ...schema.advanced] : [];
}

export function isGlobusCapable(type) {
  return schemaFields(type).some((field) => field.name === "artifact_fetch_mode");
}

// read(name) gives the submitted text of a control, or null when the form
// submitted nothing for it (absent, disabled, an unticked box). `stored` is
// the configuration of the profile being edited: the keys that no control of
// this type shows are carried over unchanged, so that a setting made outside
// this form (a Slurm reservation, say) survives an edit.
export function buildConfiguration(type, read, stored = null) {
  const schema = profileSchema(type);
  if (!schema) throw new Error(TEXT.profileEditor.unsupported);
  const p = TEXT.profileEditor;
  const config = {};
  const fields = schemaFields(type);
  for (const field of fields) {
    const raw = read(field.name);
    if (raw === null || raw === undefined) continue;
    const text = String(raw).trim();
    if (!text) continue;
    if (field.kind === "checkbox") config[field.name] = text === "true";
    else if (p.numericKeys.includes(field.name)) config[field.name] = Number(text);
    else config[field.name] = text;
  }
  if (config.artifact_fetch_mode !== "globus") for (const key of p.globusKeys) delete config[key];
  if (stored && typeof stored === "object" && !Array.isArray(stored)) {
    const shown = new Set(fields.map((f) => f.name));
    for (const [key, value] of Object.entries(stored)) if (!shown.has(key)) config[key] = value;
  }
  return config;
}

// The body of the validate and save requests. A new profile names only what
// the form gives; an edit sends every persisted field, since the replacement
// route refuses a body that lacks one.
export function profileBody({ profile = null, name, type, config }) {
  if (!profile) return { name: String(name ?? "").trim(), backend_type: type, config };
  return {
    schema_version: profile.schema_version || "1.0",
    id: profile.id,
    credential_refs: Array.isArray(profile.credential_refs) ? profile.credential_refs : [],
    cost_guardrail: profile.cost_guardrail ?? { ...TEXT.profileEditor.defaultCostGuardrail },
    enabled: typeof profile.enabled === "boolean" ? profile.enabled : true,
    name: String(name ?? "").trim(),
    backend_type: profile.backend_type,
    config,
  };
}

// The value a stored configuration entry gives a control: checkboxes take
// booleans, other controls texts; null, lists and objects leave it as it is.
export function controlValue(field, value) {
  if (field.kind === "checkbox") return { checked: value === true };
  if (value === null || value === undefined || typeof value === "object") return null;
  return { value: String(value) };
}
