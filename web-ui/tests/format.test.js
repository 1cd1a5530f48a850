// The formatting rules every view relies on.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { expect, test } from "vitest";
import {
  availableProfiles,
  localeDateTime,
  byteSize,
  escapeHtml,
  filterCounts,
  jobWorkflowName,
  parseTime,
  profileStatus,
  progressPercentage,
  relativeTime,
} from "../src/shell/format.js";
import { state } from "../src/shell/state.js";

const NOW = Date.parse("2026-12-15T12:00:00.000Z");
const ago = (s) => new Date(NOW - s * 1000).toISOString();

test.each([
  [0, "just now"],
  [59, "just now"],
  [60, "1m ago"],
  [3599, "59m ago"],
  [3600, "1h ago"],
  [86399, "23h ago"],
  [86400, "1d ago"],
  [-3600, "just now"],
])("relative time of %i s ago is %s", (seconds, text) => {
  expect(relativeTime(ago(seconds), NOW)).toBe(text);
});

test.each([
  ["microseconds and an offset", "2026-12-15T11:58:00.123456+00:00", Date.parse("2026-12-15T11:58:00.123Z")],
  ["no fraction", "2026-12-15T11:58:00+00:00", Date.parse("2026-12-15T11:58:00Z")],
  ["a non-UTC offset", "2026-12-15T12:58:00.5+01:00", Date.parse("2026-12-15T11:58:00.500Z")],
  ["no offset counts as UTC", "2026-12-15T11:58:00.999999", Date.parse("2026-12-15T11:58:00.999Z")],
  ["Z", "2026-12-15T11:58:00Z", Date.parse("2026-12-15T11:58:00Z")],
  ["not a time", "yesterday", NaN],
])("store times: %s", (_name, text, expected) => {
  expect(parseTime(text)).toBe(expected);
});

test("a store time with microseconds reads as minutes ago", () => {
  expect(relativeTime("2026-12-15T11:55:00.654321+00:00", NOW)).toBe("4m ago");
  expect(relativeTime("not a time", NOW)).toBe("—");
});

test.each([
  [-1, "—"],
  [Number.NaN, "—"],
  ["12", "—"],
  [0, "0 B"],
  [1023, "1023 B"],
  [1024, "1.00 KiB"],
  [1536, "1.50 KiB"],
  [10 * 1024, "10.0 KiB"],
  [1024 ** 2 * 5.5, "5.50 MiB"],
  [1024 ** 4, "1.00 TiB"],
  [1024 ** 5, "1024.0 TiB"],
])("byte size of %s is %s", (value, text) => {
  expect(byteSize(value)).toBe(text);
});

test("escaping covers the five characters", () => {
  expect(escapeHtml(`<a href="x" title='y'>&</a>`)).toBe(
    "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;",
  );
  expect(escapeHtml(null)).toBe("");
  expect(escapeHtml(5)).toBe("5");
});

test("run filter counts: finalizing only under all; queued gathers four states", () => {
  const states = ["running", "finalizing", "validating", "staging", "submitted", "queued", "succeeded", "failed", "canceled", "draft"];
  const counts = filterCounts(states.map((state, i) => ({ id: String(i), state })));
  expect(counts).toEqual({ all: 10, running: 1, queued: 4, succeeded: 1, failed: 1 });
});

test.each([
  [{ state: "running" }, 62],
  [{ state: "finalizing" }, 92],
  [{ state: "canceling" }, 90],
  [{ state: "mystery" }, 0],
  [{ state: "running", progress: 68 }, 68],
])("progress of %o is %i", (job, pct) => {
  expect(progressPercentage(job)).toBe(pct);
});

test("job workflow name: own name, catalogue name, id, fallback", () => {
  const workflows = [{ id: "chemistry.qmmm", name: "Finite QM-cluster scan" }];
  expect(jobWorkflowName({ workflow_name: "Own", workflow_id: "chemistry.qmmm" }, workflows)).toBe("Own");
  expect(jobWorkflowName({ workflow_id: "chemistry.qmmm" }, workflows)).toBe("Finite QM-cluster scan");
  expect(jobWorkflowName({ workflow_id: "x.unknown" }, workflows)).toBe("x.unknown");
  expect(jobWorkflowName({}, workflows)).toBe("Protein molecular dynamics");
});

test.each([
  ["preview, enabled", { _preview: true, enabled: true }, "Preview", "none"],
  ["preview, disabled", { _preview: true, enabled: false }, "Setup needed", "none"],
  ["an error issue", { enabled: true, _validation: { issues: [{ severity: "warning" }, { severity: "error" }] } }, "Needs attention", "invalid"],
  ["a warning issue", { enabled: true, _validation: { issues: [{ severity: "warning" }] } }, "Review advised", "warning"],
  ["a clean report", { enabled: true, _validation: { issues: [] } }, "Configured", "ready"],
  ["validation request failed", { enabled: true, _validation: null }, "Configured", "ready"],
  ["disabled with a failed validation", { enabled: false, _validation: null }, "Disabled", "none"],
  ["a failed live check", { id: "p-failed", enabled: true, _validation: { issues: [] } }, "Live check failed", "invalid"],
  ["a failed live check under an error issue", { id: "p-failed", enabled: true, _validation: { issues: [{ severity: "error" }] } }, "Needs attention", "invalid"],
])("profile status: %s", (_name, profile, label, tone) => {
  state.liveChecks = { "p-failed": { ok: false, message: "Capability discovery failed." } };
  try {
    expect(profileStatus(profile)).toEqual({ label, tone });
  } finally {
    state.liveChecks = {};
  }
});

test("only a profile whose last live check passed is an available target", () => {
  state.liveChecks = { a: { ok: true, message: "" }, b: { ok: false, message: "Capability discovery failed." }, c: { ok: true, message: "" } };
  try {
    const profiles = [
      { id: "a", enabled: true },
      { id: "b", enabled: true },
      { id: "c", enabled: false },
      { id: "never-checked", enabled: true },
      { id: "sample", enabled: true, _preview: true },
    ];
    expect(availableProfiles(profiles).map((p) => p.id)).toEqual(["a", "sample"]);
  } finally {
    state.liveChecks = {};
  }
});

test("absolute times read store text with microseconds", () => {
  expect(localeDateTime("2026-12-15T11:58:00.123456+00:00")).toBe(new Date(Date.UTC(2026, 11, 15, 11, 58)).toLocaleString());
  expect(localeDateTime(undefined)).toBe("—");
});

// Store times carry microseconds, which not every engine's Date.parse reads:
// they are parsed in one place only.
test("no module parses store times on its own", () => {
  const root = fileURLToPath(new URL("../src", import.meta.url));
  const offenders = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (file.endsWith(".js") && !file.endsWith(path.join("shell", "format.js"))) {
        readFileSync(file, "utf8").split("\n").forEach((line, i) => {
          if (/Date\.parse\(|new Date\([^)]*_(at|time)\b/.test(line)) offenders.push(`${file}:${i + 1}`);
        });
      }
    }
  };
  walk(root);
  expect(offenders).toEqual([]);
});
