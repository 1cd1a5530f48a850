// The workspace load: every list the views show, read in parallel, and the
// decision between connected, stale and preview.
import { failureMessage, request } from "./client.js";
import { isRunnable } from "../shell/format.js";
import { generations, JOBS_PAGE, previewWorkspace, state } from "../shell/state.js";

// Set by the frame: render and toast, so this module stays free of markup.
const hooks = { render: () => {}, toast: () => {} };

export function setWorkspaceHooks({ render, toast }) {
  if (render) hooks.render = render;
  if (toast) hooks.toast = toast;
}

function settle(promise) {
  return promise.then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error }),
  );
}

export async function loadWorkspace({ quiet = false } = {}) {
  // Each load takes a generation; a load that ends after a newer one started
  // drops its answers, so a slow load made with an old token cannot overwrite
  // the state that a later Connect or Refresh brings.
  const generation = ++generations.workspace;
  if (!quiet) {
    state.loading = true;
    hooks.render();
  }

  const [workflows, profiles, jobs, projects, molecules, chemistry, liveChecks] = await Promise.all([
    settle(request("/workflows?include_planned=false")),
    settle(request("/compute-profiles")),
    settle(request(`/jobs?limit=${JOBS_PAGE}`)),
    settle(request("/projects")),
    settle(request("/molecules")),
    settle(request("/chemistry/capabilities")),
    settle(request("/compute-profiles/live-checks")),
  ]);
  if (generation !== generations.workspace) return;

  const failed = [workflows, profiles, jobs, projects].find((r) => !r.ok);
  if (failed) {
    applyFailure(failureMessage(failed.error), quiet);
    hooks.render();
    return;
  }

  const profileList = Array.isArray(profiles.value) ? profiles.value : [];
  const reports = await Promise.all(
    profileList.map((profile) =>
      settle(request(`/compute-profiles/${encodeURIComponent(profile.id)}/validate`, { method: "POST" })),
    ),
  );
  if (generation !== generations.workspace) return;

  const jobList = Array.isArray(jobs.value) ? jobs.value : [];
  Object.assign(state, {
    workflows: (Array.isArray(workflows.value) ? workflows.value : []).filter(isRunnable),
    profiles: profileList.map((profile, i) => ({
      ...profile,
      _validation: reports[i].ok ? reports[i].value : null,
    })),
    jobs: jobList,
    projects: Array.isArray(projects.value) ? projects.value : [],
    molecules: molecules.ok && Array.isArray(molecules.value) ? molecules.value : [],
    liveChecks: liveCheckMap(liveChecks),
    chemistryCapability: chemistry.ok
      ? chemistry.value
      : { available: false, message: failureMessage(chemistry.error) },
    connected: true,
    previewing: false,
    loading: false,
    stale: false,
    connectionError: "",
    hasLiveData: true,
    lastSyncedAt: new Date().toISOString(),
    jobsHasMore: jobList.length === JOBS_PAGE,
  });
  hooks.render();
}

// The control plane's record of each profile's last live check. Without an
// answer no profile counts as checked, so none is called connected.
function liveCheckMap(answer) {
  const map = {};
  if (!answer.ok || !Array.isArray(answer.value)) return map;
  for (const check of answer.value) {
    if (typeof check?.profile_id !== "string" || typeof check?.ok !== "boolean") continue;
    map[check.profile_id] = { ok: check.ok, message: String(check.message ?? ""), checked_at: String(check.checked_at ?? "") };
  }
  return map;
}

function applyFailure(message, quiet) {
  if (state.hasLiveData) {
    Object.assign(state, { connected: false, previewing: false, loading: false, stale: true, connectionError: message });
  } else {
    Object.assign(state, previewWorkspace(), {
      connected: false,
      previewing: true,
      loading: false,
      stale: false,
      connectionError: state.token ? message : "",
    });
  }
  if (!quiet && state.token) hooks.toast(message, "error");
}

// The next page of older runs, appended to the loaded ones.
export async function loadOlderRuns() {
  const generation = generations.workspace;
  const offset = state.jobs.length;
  try {
    const page = await request(`/jobs?limit=${JOBS_PAGE}&offset=${offset}`);
    if (generation !== generations.workspace) return;
    const list = Array.isArray(page) ? page : [];
    const known = new Set(state.jobs.map((j) => j.id));
    const fresh = [];
    for (const job of list) {
      if (known.has(job.id)) continue;
      known.add(job.id);
      fresh.push(job);
    }
    state.jobs = [...state.jobs, ...fresh];
    state.jobsHasMore = list.length === JOBS_PAGE;
    state.lastSyncedAt = new Date().toISOString();
    hooks.render();
  } catch (error) {
    if (generation !== generations.workspace) return;
    const message = failureMessage(error);
    Object.assign(state, { connected: false, stale: true, connectionError: message });
    hooks.render();
    hooks.toast(message, "error");
  }
}
