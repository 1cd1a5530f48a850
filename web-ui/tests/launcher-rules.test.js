// The launcher's and the profile editor's pure rules: file URIs from picked
// paths, the numeric grid, and the configuration built from a profile form.
import { describe, expect, test } from "vitest";
import { displayFileName, pathToFileUri } from "../src/launcher/paths.js";
import { onGrid } from "../src/launcher/numeric.js";
import { numberRule } from "../src/launcher/fields.js";
import { RESOURCE_DEFAULTS, resourceFields, sectionFor, walltimeField } from "../src/launcher/sections.js";
import { BACKEND_TYPES, buildConfiguration, profileBody, schemaFields } from "../src/profiles/schema.js";
import { TEXT } from "../src/texts.js";

describe("path to file URI", () => {
  test.each([
    ["/Users/x/a b.pdb", "file:///Users/x/a%20b.pdb"],
    ["C:\\Data\\a b.pdb", "file:///C:/Data/a%20b.pdb"],
    ["c:/Data/x#1?.pdb", "file:///c:/Data/x%231%3F.pdb"],
    ["file:///already/kept%20as%20is.pdb", "file:///already/kept%20as%20is.pdb"],
    ["FILE:///Upper/Case.pdb", "FILE:///Upper/Case.pdb"],
    ["/tmp/ünï cödé/100%.pdb", "file:///tmp/%C3%BCn%C3%AF%20c%C3%B6d%C3%A9/100%25.pdb"],
    ["\\\\server\\share\\a.pdb", "file:////server/share/a.pdb"],
  ])("%s", (path, uri) => {
    expect(pathToFileUri(path)).toBe(uri);
  });

  test.each(["data/a.pdb", "a.pdb", "", "~/a.pdb", "C:relative.pdb"])("refuses the relative path %j", (path) => {
    expect(() => pathToFileUri(path)).toThrow(TEXT.launcher.invalidPath);
  });

  test.each([
    ["file:///Users/x/a%20b.pdb", "a b.pdb"],
    ["file:///Users/x/dir/", "dir"],
    ["file:///Users/x/bad%E0%A4%A.pdb", "bad%E0%A4%A.pdb"],
    ["file:///Users/x/100%.pdb", "100%.pdb"],
    ["pdb:6EQE", "pdb:6EQE"],
    ["C:\\Data\\b.pdb", "b.pdb"],
  ])("the status line names %s as %j", (value, name) => {
    expect(displayFileName(value)).toBe(name);
  });
});

describe("numeric grid", () => {
  test.each([
    // text, rule, accepted
    ["298", { min: 0.1, max: 1000, step: 1, base: 298 }, true],
    ["299", { min: 0.1, max: 1000, step: 1, base: 298 }, true],
    ["1", { min: 0.1, max: 1000, step: 1, base: 298 }, true],
    ["0.1", { min: 0.1, max: 1000, step: 1, base: 298 }, false],
    ["298.5", { min: 0.1, max: 1000, step: 1, base: 298 }, false],
    ["0.05", { min: 0.001, max: 10, step: 0.001, base: 0.05 }, true],
    ["0.051", { min: 0.001, max: 10, step: 0.001, base: 0.05 }, true],
    ["0.0505", { min: 0.001, max: 10, step: 0.001, base: 0.05 }, false],
    ["20", { min: 1, max: 100, step: 0.1, base: 20 }, true],
    ["20.3", { min: 1, max: 100, step: 0.1, base: 20 }, true],
    ["20.35", { min: 1, max: 100, step: 0.1, base: 20 }, false],
    ["0.3", { min: 0, max: 1, step: 0.1, base: 0.1 }, true],
    ["1e-3", { min: 0.001, max: 100000, step: 0.001, base: 1 }, true],
    ["100000", { min: 0.001, max: 100000, step: 0.001, base: 1 }, true],
    ["100000.001", { min: 0.001, max: 100000, step: 0.001, base: 1 }, false],
    ["0", { min: 0.001, max: 100000, step: 0.001, base: 1 }, false],
    ["-1", { min: 0, step: 1, base: 20260721 }, false],
    ["9007199254740991", { min: 0, max: Number.MAX_SAFE_INTEGER, step: 1, base: 20260721, whole: true }, true],
    ["9007199254740992", { min: 0, max: Number.MAX_SAFE_INTEGER, step: 1, base: 20260721, whole: true }, false],
    ["9223372036854775807", { min: 0, max: "9223372036854775807", step: 1, base: 20260721, whole: true }, true],
    ["9223372036854775808", { min: 0, max: "9223372036854775807", step: 1, base: 20260721, whole: true }, false],
    ["4.0", { min: 1, max: 4096, step: 1, base: 4, whole: true }, true],
    ["4.5", { min: 1, max: 4096, step: 1, base: 4, whole: true }, false],
    ["", { min: 1 }, false],
    ["abc", { min: 1 }, false],
    ["1.2.3", { min: 1 }, false],
  ])("%j on %o is %s", (text, rule, accepted) => {
    expect(onGrid(text, rule)).toBe(accepted);
  });

  // Every default the launcher's fields carry passes its own rule.
  const fields = Object.keys(RESOURCE_DEFAULTS).flatMap((id) => [
    ...resourceFields(id),
    walltimeField(id),
    ...sectionFor(id).fields,
    ...sectionFor(id).advanced(id),
  ]);
  test.each(fields.filter((f) => f.kind === "number" && f.default !== undefined).map((f) => [f.name, f]))(
    "the default of %s is on its grid",
    (_, field) => {
      expect(onGrid(String(field.default), numberRule(field))).toBe(true);
    },
  );
});

describe("profile configuration", () => {
  const form = (values) => (name) => (Object.hasOwn(values, name) ? values[name] : null);
  test.each([
    ["local, blank interpreter", "local", { scientific_python: "  " }, null, {}],
    ["local, interpreter trimmed", "local", { scientific_python: " /usr/bin/python3 " }, null, { scientific_python: "/usr/bin/python3" }],
    [
      "ssh, cleared port omitted, empty user omitted",
      "ssh",
      { host: "h", user: "", remote_root: "/r", port: "", transfer_mode: "sftp", artifact_fetch_mode: "ssh", python_command: "python3" },
      null,
      { host: "h", remote_root: "/r", transfer_mode: "sftp", artifact_fetch_mode: "ssh", python_command: "python3" },
    ],
    [
      "slurm, port typed as a number, Globus keys dropped in ssh delivery",
      "slurm",
      { host: "h", remote_root: "/r", port: "2222", artifact_fetch_mode: "ssh", globus_source_collection: "c", globus_destination_filesystem_root: "/a" },
      null,
      { host: "h", remote_root: "/r", port: 2222, artifact_fetch_mode: "ssh" },
    ],
    [
      "slurm, Globus keys kept in Globus delivery",
      "slurm",
      { host: "h", remote_root: "/r", artifact_fetch_mode: "globus", globus_source_collection: "c", globus_destination_filesystem_root: "/a" },
      null,
      { host: "h", remote_root: "/r", artifact_fetch_mode: "globus", globus_source_collection: "c", globus_destination_filesystem_root: "/a" },
    ],
    [
      "slurm edit carries the stored keys the form does not show",
      "slurm",
      { host: "h2", remote_root: "/r", partition: "" },
      { host: "h1", remote_root: "/r", partition: "gpu", reservation: "maint-window", poll_interval_seconds: 30, tolerations: [{ key: "a" }] },
      { host: "h2", remote_root: "/r", reservation: "maint-window", poll_interval_seconds: 30, tolerations: [{ key: "a" }] },
    ],
    [
      "azure numbers typed",
      "azure_batch",
      { pool_cpus: "8", pool_memory_gib: "32.5", pool_gpus: "0", pool_id: "p" },
      null,
      { pool_id: "p", pool_cpus: 8, pool_memory_gib: 32.5, pool_gpus: 0 },
    ],
    ["aws, empty platform sends none", "aws_batch", { region: "us-east-1", platform_capability: "" }, null, { region: "us-east-1" }],
    [
      "custom, the review box as a boolean, wrappers trimmed",
      "custom",
      { host: "h", remote_root: "/r", wrapper_reviewed: "true", submit_command: " quvela-site-submit " },
      null,
      { host: "h", remote_root: "/r", wrapper_reviewed: true, submit_command: "quvela-site-submit" },
    ],
    ["kubernetes namespace", "kubernetes", { namespace: "default", image_pull_policy: "IfNotPresent" }, null, { namespace: "default", image_pull_policy: "IfNotPresent" }],
  ])("%s", (_, type, values, stored, expected) => {
    expect(buildConfiguration(type, form(values), stored)).toEqual(expected);
  });

  test("a type without a schema is refused", () => {
    expect(() => buildConfiguration("mainframe", form({}))).toThrow("Unsupported compute adapter.");
  });

  test("the twelve types, each field once", () => {
    expect(Object.keys(TEXT.profileEditor.types)).toEqual(Object.keys(TEXT.backendNames));
    for (const type of Object.keys(TEXT.profileEditor.types)) {
      const names = schemaFields(type).map((f) => f.name);
      expect(new Set(names).size).toBe(names.length);
    }
  });

  // The form's structure and its words live in two files: a field without a
  // label, or words that no field of the type shows, is one of them edited alone.
  test("every field has its label, and every type's words belong to one of its fields", () => {
    expect(BACKEND_TYPES).toEqual(Object.keys(TEXT.profileEditor.types));
    const sshUsed = new Set();
    for (const type of BACKEND_TYPES) {
      const fields = schemaFields(type);
      for (const field of fields) {
        expect(typeof field.label, `${type}.${field.name}`).toBe("string");
        expect(field.label.length, `${type}.${field.name}`).toBeGreaterThan(0);
        if (!Object.hasOwn(TEXT.profileEditor.types[type].fields, field.name)) sshUsed.add(field.name);
      }
      const shown = new Set(fields.map((f) => f.name));
      for (const name of Object.keys(TEXT.profileEditor.types[type].fields)) expect(shown.has(name), `${type}.${name}`).toBe(true);
    }
    expect([...sshUsed].sort()).toEqual(Object.keys(TEXT.profileEditor.sshFields).sort());
  });

  test("profile bodies: new ones name three fields, edits all eight", () => {
    expect(profileBody({ name: " Here ", type: "local", config: {} })).toEqual({ name: "Here", backend_type: "local", config: {} });
    const stored = { id: "p1", name: "old", backend_type: "slurm", enabled: false, config: {} };
    expect(profileBody({ profile: stored, name: "new", type: "local", config: { host: "h" } })).toEqual({
      schema_version: "1.0",
      id: "p1",
      credential_refs: [],
      cost_guardrail: { currency: "USD", confirmation_threshold: 0, hard_limit: null, allow_spot: false, auto_shutdown: true },
      enabled: false,
      name: "new",
      backend_type: "slurm",
      config: { host: "h" },
    });
  });
});
