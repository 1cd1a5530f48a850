// @vitest-environment happy-dom
// The workspace load against a loopback server, and the page it renders.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { loadOlderRuns, loadWorkspace, setWorkspaceHooks } from "../src/api/workspace.js";
import { render } from "../src/shell/render.js";
import { resetState, setApiRoot, state } from "../src/shell/state.js";
import { toast } from "../src/shell/toast.js";
import { TEXT } from "../src/texts.js";
import { startStubServer } from "./support/stub-server.js";

const TOKEN_A = "a".repeat(40);
const TOKEN_B = "b".repeat(40);
const CORS = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "*" };

const workflow = (id, extra = {}) => ({ id, name: id, readiness: "beta", entrypoint: "scripts/workflows/basic_md.py", ...extra });
const job = (i, state = "succeeded", extra = {}) => ({ id: `job-${i}`, state, mode: "demo", workflow_id: "protein.basic_md", updated_at: "2026-12-15T11:00:00.123456+00:00", ...extra });

let server;
let answers;
const toasts = [];

function json(value, extra = {}) {
  return { status: 200, json: value, headers: CORS, ...extra };
}

beforeAll(async () => {
  server = await startStubServer({
    "*": (req) => {
      const url = new URL(req.url, "http://x");
      if (req.method === "OPTIONS") return { status: 204, headers: CORS };
      const answer = answers[url.pathname.replace(/^\/api\/v1/, "") + url.search] ?? answers[url.pathname.replace(/^\/api\/v1/, "")];
      const chosen = typeof answer === "function" ? answer(req) : answer;
      return chosen ?? { status: 404, json: { detail: "Not Found" }, headers: CORS };
    },
  });
});
afterAll(() => server.close());

beforeEach(() => {
  resetState();
  setApiRoot(`${server.origin}/api/v1`);
  document.body.innerHTML = '<div id="app"></div>';
  toasts.length = 0;
  setWorkspaceHooks({ render, toast: (message, kind) => toasts.push([kind, message]) });
  server.requests.length = 0;
  answers = {
    "/workflows?include_planned=false": json([
      workflow("protein.basic_md"),
      workflow("x.planned", { readiness: "planned" }),
      workflow("x.scriptless", { entrypoint: null }),
    ]),
    "/compute-profiles": json([
      { id: "p1", name: "Here", backend_type: "local", enabled: true },
      { id: "p2", name: "There", backend_type: "ssh", enabled: true },
    ]),
    "/compute-profiles/p1/validate": json({ valid: true, issues: [{ severity: "warning", code: "w", field: null, message: "m" }] }),
    "/compute-profiles/p2/validate": { status: 500, json: { detail: "boom" }, headers: CORS },
    "/jobs?limit=100": json([job(1), job(2, "running")]),
    "/projects": json([{ id: "proj-1", name: "Lysozyme", description: "" }]),
    "/molecules": { status: 500, json: {}, headers: CORS },
    "/chemistry/capabilities": json({ available: true, message: "RDKit ready" }),
    "/compute-profiles/live-checks": json([
      { profile_id: "p1", ok: true, message: "", checked_at: "2026-12-15T09:00:00+00:00" },
      { profile_id: "p2", ok: false, message: "Compute capability discovery failed (RuntimeError).", checked_at: "2026-12-15T09:01:00+00:00" },
      { profile_id: "p3", ok: "yes" },
    ]),
  };
});
afterEach(() => document.body.replaceChildren());

describe("workspace load", () => {
  test("success: runnable workflows, reports attached, optional lists forgiven", async () => {
    state.token = TOKEN_A;
    await loadWorkspace();
    expect(state).toMatchObject({ connected: true, previewing: false, loading: false, stale: false, hasLiveData: true, connectionError: "", jobsHasMore: false });
    expect(state.workflows.map((w) => w.id)).toEqual(["protein.basic_md"]);
    expect(state.profiles.map((p) => p._validation?.valid ?? null)).toEqual([true, null]);
    expect(state.molecules).toEqual([]);
    expect(state.chemistryCapability).toEqual({ available: true, message: "RDKit ready" });
    expect(typeof state.lastSyncedAt).toBe("string");
    const validations = server.requests.filter((r) => r.method !== "OPTIONS" && r.path.endsWith("/validate"));
    expect(validations.map((r) => [r.method, r.body])).toEqual([["POST", ""], ["POST", ""]]);
    expect(validations.every((r) => r.headers.authorization === `Bearer ${TOKEN_A}`)).toBe(true);
    expect(toasts).toEqual([]);
    // The control plane's record of the last live checks: only the profile
    // that answered is available; an entry that is not a check is dropped.
    expect(state.liveChecks).toEqual({
      p1: { ok: true, message: "", checked_at: "2026-12-15T09:00:00+00:00" },
      p2: { ok: false, message: "Compute capability discovery failed (RuntimeError).", checked_at: "2026-12-15T09:01:00+00:00" },
    });
    const text = document.getElementById("workspace").textContent;
    expect(text).toContain("Systems ready");
    expect(text).toContain("1 compute target available");
  });

  test("without the record of live checks no profile is called available", async () => {
    state.token = TOKEN_A;
    answers["/compute-profiles/live-checks"] = { status: 500, json: { detail: "boom" }, headers: CORS };
    await loadWorkspace();
    expect(state).toMatchObject({ connected: true, stale: false, liveChecks: {} });
    expect(document.getElementById("workspace").textContent).toContain("0 compute targets available");
  });

  test("the chemistry capability failing is kept as its message", async () => {
    answers["/chemistry/capabilities"] = { status: 503, json: { detail: "RDKit missing." }, headers: CORS };
    await loadWorkspace();
    expect(state.connected).toBe(true);
    expect(state.chemistryCapability).toEqual({
      available: false,
      message: `RDKit missing. ${TEXT.api.serverError("").trim()}`,
    });
  });

  test("exactly 100 jobs means more may follow", async () => {
    answers["/jobs?limit=100"] = json(Array.from({ length: 100 }, (_, i) => job(i)));
    await loadWorkspace();
    expect(state.jobsHasMore).toBe(true);
  });

  test.each([
    ["without a token: preview, no text, no toast", "", "", []],
    ["with a token: preview with the sentence and a toast", TOKEN_A, TEXT.api.unauthorized, [["error", TEXT.api.unauthorized]]],
  ])("a first load refused %s", async (_name, token, error, expectedToasts) => {
    answers["/projects"] = { status: 401, json: { detail: "Missing or invalid launch token." }, headers: CORS };
    state.token = token;
    await loadWorkspace();
    expect(state).toMatchObject({ connected: false, previewing: true, stale: false, loading: false, connectionError: error });
    expect(state.profiles.map((p) => p.id)).toEqual(["preview-local", "preview-slurm", "preview-cloud"]);
    expect(state.jobs.map((j) => j.id)).toEqual(["preview-job-1", "preview-job-2", "preview-job-3"]);
    expect(state.workflows).toHaveLength(15);
    expect(toasts).toEqual(expectedToasts);
    const banner = document.querySelector(".banner-preview");
    expect(banner.textContent).toContain(error || TEXT.previewDefault);
  });

  test("a failure after live data keeps it and turns stale; the first failing list names it", async () => {
    state.token = TOKEN_A;
    await loadWorkspace();
    answers["/workflows?include_planned=false"] = { status: 403, json: {}, headers: CORS };
    answers["/jobs?limit=100"] = { status: 500, json: {}, headers: CORS };
    await loadWorkspace({ quiet: true });
    expect(state).toMatchObject({ connected: false, stale: true, previewing: false, connectionError: TEXT.api.forbidden });
    expect(state.jobs.map((j) => j.id)).toEqual(["job-1", "job-2"]);
    expect(toasts).toEqual([]);
    const banner = document.querySelector(".banner-stale");
    expect(banner.textContent).toContain(`${TEXT.api.forbidden} Last confirmed workspace from just now is shown; launching and edits are disabled.`);
    expect(document.querySelector(".identity-line").textContent).toBe("Workspace connection interrupted");
  });

  test("a quiet load after a failed first load connects without the loading screen", async () => {
    answers["/projects"] = { status: 401, json: {}, headers: CORS };
    await loadWorkspace();
    expect(state.previewing).toBe(true);
    answers["/projects"] = json([]);
    let sawLoading = false;
    setWorkspaceHooks({ render: () => { sawLoading ||= state.loading; render(); } });
    await loadWorkspace({ quiet: true });
    expect(sawLoading).toBe(false);
    expect(state).toMatchObject({ connected: true, previewing: false });
  });

  test("a load that ends after a newer one started drops its answers", async () => {
    // The old token's answers come slowly; the newer load's at once.
    const byToken = (fast, slow) => (req) => (req.headers.authorization === `Bearer ${TOKEN_A}` ? { ...slow, delayMs: 400 } : fast);
    answers["/projects"] = byToken(json([{ id: "new", name: "New token" }]), json([{ id: "old", name: "Old token" }]));
    state.token = TOKEN_A;
    const older = loadWorkspace();
    await new Promise((r) => setTimeout(r, 50));
    state.token = TOKEN_B;
    const newer = loadWorkspace();
    await Promise.all([older, newer]);
    expect(state.projects.map((p) => p.id)).toEqual(["new"]);
    expect(state.connected).toBe(true);
  });
});

describe("older runs", () => {
  beforeEach(async () => {
    answers["/jobs?limit=100"] = json(Array.from({ length: 100 }, (_, i) => job(i)));
    await loadWorkspace();
    state.view = "runs";
    render();
  });

  test("a page that repeats a loaded job adds it once; 99 entries hide the button", async () => {
    answers["/jobs?limit=100&offset=100"] = json([job(99), ...Array.from({ length: 98 }, (_, i) => job(100 + i))]);
    expect(document.querySelector('[data-action="load-more-runs"]').textContent).toBe("Load 100 older runs");
    await loadOlderRuns();
    expect(state.jobs).toHaveLength(198);
    expect(new Set(state.jobs.map((j) => j.id)).size).toBe(198);
    expect(state.jobsHasMore).toBe(false);
    expect(document.querySelector('[data-action="load-more-runs"]')).toBeNull();
    expect(document.querySelector(".runs-footer").textContent).toBe("198 runs loaded.");
  });

  test("a failed page turns the workspace stale and keeps the loaded runs", async () => {
    answers["/jobs?limit=100&offset=100"] = { status: 503, json: { detail: "Busy." }, headers: CORS };
    await loadOlderRuns();
    const message = TEXT.api.serverError("Busy.");
    expect(state).toMatchObject({ connected: false, stale: true, connectionError: message });
    expect(state.jobs).toHaveLength(100);
    expect(toasts).toEqual([["error", message]]);
    expect(document.querySelector('[data-action="load-more-runs"]').disabled).toBe(true);
  });
});

describe("rendered markup", () => {
  test("text and attributes keep hostile names as text", async () => {
    const hostile = `<img src=x onerror="globalThis.pwned=1">"'&amp;`;
    answers["/projects"] = json([{ id: `p"1'<>&`, name: hostile, description: hostile }]);
    answers["/jobs?limit=100"] = json([job(1, "running", { project_id: `p"1'<>&`, workflow_name: hostile })]);
    await loadWorkspace();
    state.view = "projects";
    render();
    const card = document.querySelector(".project-card");
    expect(card.querySelector("h2").textContent).toBe(hostile);
    expect(card.querySelector(".project-description").textContent).toBe(hostile);
    const open = card.querySelector("[data-project]");
    expect(open.dataset.project).toBe(`p"1'<>&`);
    expect(open.getAttribute("aria-label")).toBe(`Open project ${hostile}`);
    expect(document.querySelectorAll("img")).toHaveLength(0);
    state.view = "runs";
    render();
    const row = document.querySelector("[data-job]");
    expect(row.querySelector(".run-name").textContent).toBe(hostile);
    expect(row.getAttribute("aria-label")).toBe(`Open ${hostile}, Demo execution, running, 62% complete`);
    expect(document.querySelectorAll("img")).toHaveLength(0);
  });

  test("a toast shown before a render survives it", async () => {
    render();
    toast("Kept across renders.", "success");
    render();
    render();
    const shown = document.querySelectorAll("#toast-root .toast.success");
    expect(shown).toHaveLength(1);
    expect(shown[0].textContent).toBe("Kept across renders.");
  });

  test("the loading screen while loading", () => {
    state.loading = true;
    render();
    expect(document.getElementById("workspace").textContent).toBe("Reading your research workspace…");
  });
});
