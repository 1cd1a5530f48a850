// The compute-profile form as data: the fields of each backend type, and the
// configuration and profile bodies the editor builds from a form's values.
// The words of every field (label, placeholder, help) and each type's note
// are in texts.js; a field here is its structure only: name (configuration
// key), kind (text, number, select, checkbox), required, initial,
// min/max/step, options, full (full-row layout), globus.
import { TEXT } from "../texts.js";

const SSH_CONNECTION = [
  { name: "host", required: true },
  { name: "user" },
  { name: "remote_root", required: true, full: true },
];
const SSH_TRANSPORT = [
  { name: "port", kind: "number", min: 1, max: 65535, initial: "22" },
  { name: "known_hosts_file" },
  { name: "proxy_jump" },
  { name: "transfer_mode", kind: "select", options: ["sftp", "rsync"], initial: "sftp" },
  { name: "artifact_fetch_mode", kind: "select", options: ["ssh", "globus"], initial: "ssh" },
  { name: "globus_source_collection", globus: true, full: true },
  { name: "globus_source_path_root", globus: true, full: true },
  { name: "globus_destination_collection", globus: true, full: true },
  { name: "globus_destination_path_root", globus: true, full: true },
  { name: "globus_destination_filesystem_root", globus: true, full: true },
];

// The configuration keys that only Globus delivery uses, and the ones sent
// as numbers.
export const GLOBUS_KEYS = [
  "globus_source_collection",
  "globus_source_path_root",
  "globus_destination_collection",
  "globus_destination_path_root",
  "globus_destination_filesystem_root",
];
export const NUMERIC_KEYS = ["port", "pool_cpus", "pool_memory_gib", "pool_gpus"];

// The guardrail an edit sends for a stored profile that has none.
export const DEFAULT_COST_GUARDRAIL = Object.freeze({
  currency: "USD",
  confirmation_threshold: 0,
  hard_limit: null,
  allow_spot: false,
  auto_shutdown: true,
});

const FIELDS = {
  local: {
    basic: [],
    advanced: [{ name: "scientific_python", full: true }],
  },
  ssh: {
    basic: SSH_CONNECTION,
    advanced: [...SSH_TRANSPORT, { name: "python_command", initial: "python3" }],
  },
  slurm: {
    basic: SSH_CONNECTION,
    advanced: [
      ...SSH_TRANSPORT,
      { name: "account" },
      { name: "partition" },
      { name: "qos" },
      { name: "constraint" },
      { name: "gpu_resource", initial: "gpu" },
    ],
  },
  pbs: {
    basic: SSH_CONNECTION,
    advanced: [...SSH_TRANSPORT, { name: "project" }, { name: "queue" }, { name: "place" }],
  },
  lsf: {
    basic: SSH_CONNECTION,
    advanced: [...SSH_TRANSPORT, { name: "queue" }, { name: "project" }],
  },
  sge: {
    basic: SSH_CONNECTION,
    advanced: [
      ...SSH_TRANSPORT,
      { name: "queue" },
      { name: "project" },
      { name: "parallel_environment", initial: "smp" },
      { name: "gpu_resource", initial: "gpu" },
    ],
  },
  htcondor: {
    basic: SSH_CONNECTION,
    advanced: [...SSH_TRANSPORT, { name: "accounting_group" }],
  },
  custom: {
    basic: [
      ...SSH_CONNECTION,
      { name: "adapter_id", required: true, full: true },
      { name: "wrapper_version", required: true },
      { name: "wrapper_sha256", required: true, full: true },
      { name: "wrapper_reviewed", kind: "checkbox", required: true, full: true },
    ],
    advanced: [
      ...SSH_TRANSPORT,
      { name: "attestation_key_id" },
      { name: "attestation_public_key_file", full: true },
      { name: "attestation_public_key_sha256", full: true },
      { name: "attestation_signature", full: true },
      { name: "probe_command", required: true, initial: "quvela-site-probe" },
      { name: "submit_command", required: true, initial: "quvela-site-submit" },
      { name: "status_command", required: true, initial: "quvela-site-status" },
      { name: "cancel_command", required: true, initial: "quvela-site-cancel" },
    ],
  },
  kubernetes: {
    basic: [
      { name: "context" },
      { name: "namespace", required: true, initial: "default" },
      { name: "persistent_volume_claim", required: true },
      { name: "default_image", required: true, full: true },
    ],
    advanced: [
      { name: "service_account_name" },
      { name: "workspace_mount_path", initial: "/workspace" },
      { name: "gpu_resource", initial: "nvidia.com/gpu" },
      { name: "image_pull_policy", kind: "select", options: ["Always", "IfNotPresent", "Never"], initial: "IfNotPresent" },
    ],
  },
  aws_batch: {
    basic: [
      { name: "region", required: true },
      { name: "job_queue", required: true },
      { name: "job_definition", required: true },
      { name: "s3_bucket", required: true },
      { name: "object_prefix", required: true, initial: "quvela" },
    ],
    advanced: [
      { name: "sdk_profile" },
      { name: "platform_capability", kind: "select", options: ["", "EC2", "FARGATE"] },
      { name: "expected_bucket_owner" },
      { name: "cloudwatch_log_group", initial: "/aws/batch/job" },
    ],
  },
  gcp_batch: {
    basic: [
      { name: "project_id", required: true },
      { name: "region", required: true },
      { name: "gcs_bucket", required: true },
      { name: "default_image", required: true, full: true },
      { name: "object_prefix", required: true, initial: "quvela" },
      { name: "provisioning_model", kind: "select", options: ["STANDARD", "SPOT"], initial: "STANDARD" },
    ],
    advanced: [{ name: "service_account_email", full: true }, { name: "machine_type" }, { name: "accelerator_type" }],
  },
  azure_batch: {
    basic: [
      { name: "account_url", required: true, full: true },
      { name: "blob_account_url", required: true, full: true },
      { name: "pool_id", required: true },
      { name: "blob_container", required: true },
      { name: "default_image", required: true, full: true },
      { name: "pool_cpus", kind: "number", min: 1, max: 4096, required: true, initial: "8" },
      { name: "pool_memory_gib", kind: "number", min: 0.1, max: 65536, step: 0.1, required: true, initial: "32" },
      { name: "pool_gpus", kind: "number", min: 0, max: 64, required: true, initial: "1" },
    ],
    advanced: [{ name: "object_prefix", required: true, initial: "quvela" }],
  },
};

export const BACKEND_TYPES = Object.keys(FIELDS);

// A type's form: its note and its fields, each structure joined with its words.
function withWords(type) {
  const words = TEXT.profileEditor.types[type];
  const join = (field) => ({ ...field, ...(words.fields[field.name] ?? TEXT.profileEditor.sshFields[field.name]) });
  return { note: words.note, basic: FIELDS[type].basic.map(join), advanced: FIELDS[type].advanced.map(join) };
}

const SCHEMAS = Object.fromEntries(BACKEND_TYPES.map((type) => [type, withWords(type)]));

export function profileSchema(type) {
  return Object.hasOwn(SCHEMAS, type) ? SCHEMAS[type] : null;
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
  const config = {};
  const fields = schemaFields(type);
  for (const field of fields) {
    const raw = read(field.name);
    if (raw === null || raw === undefined) continue;
    const text = String(raw).trim();
    if (!text) continue;
    if (field.kind === "checkbox") config[field.name] = text === "true";
    else if (NUMERIC_KEYS.includes(field.name)) config[field.name] = Number(text);
    else config[field.name] = text;
  }
  if (config.artifact_fetch_mode !== "globus") for (const key of GLOBUS_KEYS) delete config[key];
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
    cost_guardrail: profile.cost_guardrail ?? { ...DEFAULT_COST_GUARDRAIL },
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
