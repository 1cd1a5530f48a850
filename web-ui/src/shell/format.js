// Formatting helpers shared by every view: escaping, times, sizes, ids and
// the small derived values of jobs and profiles.
import { TEXT } from "../texts.js";
import { state } from "./state.js";

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

// Text of any value, safe inside markup and inside quoted attribute values.
export function escapeHtml(value) {
  return String(value ?? "").replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// The store writes ISO-8601 text with microseconds ("…T10:00:00.123456+00:00").
// Not every engine's Date.parse reads six fraction digits, so they are cut to
// milliseconds first; a text without an offset is UTC, as the store means it.
const ISO_TIME =
  /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2})(?::(\d{2})(?:[.,](\d+))?)?(Z|[+-]\d{2}(?::?\d{2})?)?$/i;

export function parseTime(text) {
  if (text instanceof Date) return text.getTime();
  if (typeof text === "number") return Number.isFinite(text) ? text : NaN;
  if (typeof text !== "string") return NaN;
  const match = ISO_TIME.exec(text.trim());
  if (!match) return NaN;
  const [, date, hm, seconds = "00", fraction = "", zone = "Z"] = match;
  const millis = (fraction + "000").slice(0, 3);
  let offset = zone.toUpperCase();
  if (offset !== "Z") {
    const digits = offset.slice(1).replace(":", "");
    offset = `${offset[0]}${digits.slice(0, 2)}:${(digits.slice(2) || "00").padEnd(2, "0")}`;
  }
  return Date.parse(`${date}T${hm}:${seconds}.${millis}${offset}`);
}

export function relativeTime(timestamp, now = Date.now()) {
  const then = parseTime(timestamp);
  if (Number.isNaN(then)) return TEXT.dash;
  const seconds = Math.max(0, Math.floor((now - then) / 1000));
  if (seconds < 60) return TEXT.justNow;
  if (seconds < 3600) return TEXT.minutesAgo(Math.floor(seconds / 60));
  if (seconds < 86400) return TEXT.hoursAgo(Math.floor(seconds / 3600));
  return TEXT.daysAgo(Math.floor(seconds / 86400));
}

// A store time in the user's locale ("—" when it cannot be read); the one
// way views show absolute times, so that every one goes through parseTime.
export function localeDateTime(timestamp) {
  const time = parseTime(timestamp);
  return Number.isNaN(time) ? TEXT.dash : new Date(time).toLocaleString();
}

export function shortId(id) {
  return String(id ?? "").slice(0, 8);
}

const BYTE_UNITS = ["KiB", "MiB", "GiB", "TiB"];

export function byteSize(value) {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return TEXT.dash;
  if (value < 1024) return `${value} B`;
  let size = value / 1024;
  let unit = 0;
  while (size >= 1024 && unit < BYTE_UNITS.length - 1) {
    size /= 1024;
    unit += 1;
  }
  return `${size.toFixed(size >= 10 ? 1 : 2)} ${BYTE_UNITS[unit]}`;
}

const STATE_PROGRESS = {
  draft: 2,
  validating: 7,
  staging: 14,
  submitted: 20,
  queued: 27,
  running: 62,
  finalizing: 92,
  succeeded: 100,
  failed: 100,
  canceling: 90,
  canceled: 100,
};

export function progressPercentage(job) {
  if (typeof job?.progress === "number" && Number.isFinite(job.progress)) {
    return Math.min(100, Math.max(0, Math.round(job.progress)));
  }
  return STATE_PROGRESS[job?.state] ?? 0;
}

export function jobWorkflowName(job, workflows = []) {
  if (job?.workflow_name) return job.workflow_name;
  const id = job?.workflow_id;
  const known = id ? workflows.find((w) => w.id === id) : undefined;
  if (known?.name) return known.name;
  return id || TEXT.defaultWorkflowName;
}

export const TERMINAL_STATES = ["succeeded", "failed", "canceled"];
export const QUEUED_STATES = ["validating", "staging", "submitted", "queued"];

export function isRunnable(workflow) {
  return Boolean(workflow?.entrypoint) && workflow?.readiness !== "planned";
}

export function accessPath(profile) {
  return profile?.backend_type === "local" ? "local" : "bring_your_own";
}

export function backendName(type) {
  return TEXT.backendNames[type] ?? String(type ?? "");
}

export function executionMode(mode) {
  return Object.hasOwn(TEXT.executionModes, mode) ? mode : "real";
}

export function modeLabel(mode) {
  return TEXT.executionModes[executionMode(mode)].label;
}

function lastLiveCheck(profile) {
  const checks = state.liveChecks ?? {};
  return profile?.id && Object.hasOwn(checks, profile.id) ? checks[profile.id] : null;
}

// Whether the profile's last live capability check failed: it is then not
// a reachable target, whatever its contract says.
export function liveCheckFailed(profile) {
  return lastLiveCheck(profile)?.ok === false;
}

export function liveCheckPassed(profile) {
  return lastLiveCheck(profile)?.ok === true;
}

// The enabled profiles that answered their last live check: the only ones
// any view calls connected or available. One never checked is neither. The
// preview's sample profiles stand for what a connected workspace shows.
export function availableProfiles(profiles) {
  return profiles.filter((p) => p.enabled && (p._preview || liveCheckPassed(p)));
}

// Status chip of a compute profile: its label and tone.
export function profileStatus(profile) {
  const s = TEXT.profileStatus;
  if (profile?._preview) return { label: profile.enabled ? s.preview : s.setupNeeded, tone: "none" };
  if (!profile?.enabled) return { label: s.disabled, tone: "none" };
  const issues = Array.isArray(profile._validation?.issues) ? profile._validation.issues : [];
  if (issues.some((i) => i?.severity === "error")) return { label: s.needsAttention, tone: "invalid" };
  if (liveCheckFailed(profile)) return { label: s.liveCheckFailed, tone: "invalid" };
  if (issues.some((i) => i?.severity === "warning")) return { label: s.reviewAdvised, tone: "warning" };
  return { label: s.configured, tone: "ready" };
}

export function categoryOf(workflow) {
  const id = String(workflow?.id ?? "");
  const dot = id.indexOf(".");
  return dot < 0 ? id : id.slice(0, dot);
}

// Run filter counts over the loaded jobs; "finalizing" counts under all only.
export const RUN_FILTERS = ["all", "running", "queued", "succeeded", "failed"];

export function matchesFilter(job, filter) {
  switch (filter) {
    case "all":
      return true;
    case "queued":
      return QUEUED_STATES.includes(job.state);
    default:
      return job.state === filter;
  }
}

export function filterCounts(jobs) {
  return Object.fromEntries(RUN_FILTERS.map((f) => [f, jobs.filter((j) => matchesFilter(j, f)).length]));
}

export function capitalise(text) {
  const s = String(text ?? "");
  return s ? s[0].toUpperCase() + s.slice(1) : s;
}
