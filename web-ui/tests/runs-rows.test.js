// @vitest-environment happy-dom
// A render of the runs view over the runs view keeps the rows that did not
// change and gives the same page a whole replacement would.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { render, shellMarkup } from "../src/shell/render.js";
import { resetState, state } from "../src/shell/state.js";

const job = (n, extra = {}) => ({
  id: `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`,
  project_id: "proj-1",
  workflow_id: "protein.basic_md",
  mode: "demo",
  state: "queued",
  target_profile_id: "p-local",
  created_at: "2026-12-15T09:00:00+00:00",
  updated_at: "2026-12-15T09:00:00+00:00",
  ...extra,
});
const jobs = (count) => Array.from({ length: count }, (_, i) => job(i + 1));

// The page a whole replacement gives for the state as it is now.
function replaced() {
  const holder = document.createElement("div");
  holder.innerHTML = shellMarkup();
  return holder.innerHTML;
}
const rowElements = () => [...document.querySelectorAll(".view-runs .run-rows > [data-job]")];
const rowById = () => new Map(rowElements().map((row) => [row.dataset.job, row]));

beforeEach(() => {
  resetState();
  document.body.innerHTML = '<div id="app"></div>';
  Object.assign(state, { loading: false, connected: true, hasLiveData: true, view: "runs", jobs: jobs(6), jobsHasMore: false });
  state.profiles = [{ id: "p-local", name: "Here", backend_type: "local", enabled: true, config: {} }];
  render();
});
afterEach(() => document.body.replaceChildren());

describe("state changes on the runs view", () => {
  test.each([
    // name, change, indexes of the rows it changes, row insertions and removals
    ["the mode changes", () => (state.mode = "advanced"), [], 0],
    ["one job changes state", () => (state.jobs[2] = { ...state.jobs[2], state: "running" }), [2], 2],
    ["a job ends and another starts", () => {
      state.jobs[0] = { ...state.jobs[0], state: "succeeded" };
      state.jobs[5] = { ...state.jobs[5], state: "failed" };
    }, [0, 5], 4],
    ["older runs are appended", () => (state.jobs = [...state.jobs, job(7), job(8)]), [], 2],
    ["a new run comes first", () => (state.jobs = [job(9), ...state.jobs]), [], 1],
    ["a run is gone", () => (state.jobs = state.jobs.filter((_, i) => i !== 3)), [], 1],
    ["the order turns round", () => (state.jobs = [...state.jobs].reverse()), [], null],
    ["the connection is interrupted", () => Object.assign(state, { stale: true, connectionError: "Lost." }), [], 0],
  ])("%s: unchanged rows stay, the page is what a replacement gives", async (_name, change, changed, touched) => {
    const before = rowById();
    const changedIds = changed.map((i) => state.jobs[i].id);
    const container = document.querySelector(".view-runs .run-rows");
    const moves = new MutationObserver(() => {});
    moves.observe(container, { childList: true });
    change();
    render();
    const records = moves.takeRecords();
    moves.disconnect();
    // A row that changed must not move the ones after it.
    const count = records.reduce((n, r) => n + r.addedNodes.length + r.removedNodes.length, 0);
    if (touched !== null) expect(count).toBe(touched);
    expect(document.getElementById("app").innerHTML).toBe(replaced());
    expect(rowElements().map((row) => row.dataset.job)).toEqual(state.jobs.map((j) => j.id));
    for (const [id, row] of rowById()) {
      if (!before.has(id)) continue;
      if (changedIds.includes(id)) expect(row).not.toBe(before.get(id));
      else expect(row).toBe(before.get(id));
    }
  });

  test("a filter that leaves no run, then all runs again", () => {
    state.runFilter = "failed";
    render();
    expect(rowElements()).toEqual([]);
    expect(document.getElementById("app").innerHTML).toBe(replaced());
    state.runFilter = "all";
    render();
    expect(rowElements()).toHaveLength(6);
    expect(document.getElementById("app").innerHTML).toBe(replaced());
  });

  test("another view and back builds the rows anew; the loading screen drops them", () => {
    const first = rowElements()[0];
    state.view = "overview";
    render();
    state.view = "runs";
    render();
    expect(rowElements()[0]).not.toBe(first);
    state.loading = true;
    render();
    expect(rowElements()).toEqual([]);
    state.loading = false;
    render();
    expect(document.getElementById("app").innerHTML).toBe(replaced());
  });

  test("toasts on show stay, an open overlay closes and focus leaves the control", () => {
    document.getElementById("toast-root").innerHTML = '<div class="toast">kept</div>';
    document.getElementById("overlay-root").innerHTML = '<div class="overlay">drawer</div>';
    const mode = document.querySelector('[data-mode="advanced"]');
    mode.focus();
    state.mode = "advanced";
    render();
    expect(document.querySelector("#toast-root .toast").textContent).toBe("kept");
    expect(document.getElementById("overlay-root").children).toHaveLength(0);
    expect(document.activeElement).not.toBe(mode);
  });
});
