// The one mutable record of what the views show, the page's fixed values and
// the sample workspace shown while no live data was ever read.
import { TEXT } from "../texts.js";
import { features } from "./features.js";

export const DEFAULT_API_ROOT = "/api/v1";
export const TOKEN_SESSION_KEY = "quvela-launch-token";
export const THEME_STORAGE_KEY = "quvela-theme";
export const THEME_CYCLE = ["system", "light", "dark"];
export const JOBS_PAGE = 100;

export function pageConfig() {
  const config = globalThis.window?.__QUVELA_CONFIG__;
  return config && typeof config === "object" ? config : {};
}

function storedToken() {
  const configured = pageConfig().launchToken;
  if (typeof configured === "string" && configured) return configured;
  try {
    return globalThis.sessionStorage?.getItem(TOKEN_SESSION_KEY) || "";
  } catch {
    return "";
  }
}

export function storedThemePreference() {
  try {
    const value = globalThis.localStorage?.getItem(THEME_STORAGE_KEY);
    return THEME_CYCLE.includes(value) ? value : "system";
  } catch {
    return "system";
  }
}

// The preview's times are counted back from when the page loaded.
export const pageLoadedAt = Date.now();

export function previewWorkspace(loadedAt = pageLoadedAt) {
  const minutesBefore = (m) => new Date(loadedAt - m * 60000).toISOString();
  const workflows = TEXT.preview.workflows.map(([id, name, description, engines, limitations]) => ({
    id,
    name,
    description,
    version: "preview",
    readiness: "beta",
    supported_modes: ["real"],
    entrypoint: "workflow/entrypoint.py",
    required_engines: engines,
    limitations,
    _preview: true,
  }));
  const profiles = TEXT.preview.profiles.map(([id, name, backend_type, enabled]) => ({
    id,
    name,
    backend_type,
    enabled,
    config: {},
    _preview: true,
    _validation: null,
  }));
  const job = (id, state, mode, target, created, updated, progress) => ({
    id,
    project_id: "preview-project",
    workflow_id: "protein.basic_md",
    workflow_name: TEXT.defaultWorkflowName,
    mode,
    state,
    target_profile_id: target,
    created_at: minutesBefore(created),
    updated_at: minutesBefore(updated),
    progress,
    _preview: true,
  });
  return {
    workflows,
    profiles,
    jobs: [
      job("preview-job-1", "running", "real", "preview-slurm", 32, 4, 68),
      job("preview-job-2", "queued", "dry_run", "preview-slurm", 8, 8, 8),
      job("preview-job-3", "succeeded", "synthetic", "preview-local", 1140, 960, 100),
    ],
    projects: [
      {
        id: "preview-project",
        name: TEXT.preview.projectName,
        description: TEXT.preview.projectDescription,
        _preview: true,
      },
    ],
    molecules: [],
    chemistryCapability: { available: false, message: TEXT.preview.chemistryMessage },
  };
}

export function initialState() {
  return {
    view: "overview",
    mode: "basic",
    connected: false,
    loading: true,
    previewing: false,
    connectionError: "",
    stale: false,
    hasLiveData: false,
    lastSyncedAt: null,
    runFilter: "all",
    jobsHasMore: false,
    themePreference: storedThemePreference(),
    token: storedToken(),
    workflows: [],
    profiles: [],
    // Profile id -> its last live capability check as the control plane
    // keeps it ({ ok, message, checked_at }); a profile never checked is
    // not listed.
    liveChecks: {},
    jobs: [],
    projects: [],
    molecules: [],
    identityProbe: null,
    identityProbeLoading: false,
    identityProbeError: "",
    chemistryCapability: previewWorkspace().chemistryCapability,
    selectedMoleculeId: "",
    moleculeAnalysis: null,
    moleculeDraft: "",
    moleculeName: "",
    moleculeProjectId: "",
    moleculeSourceKind: "drawn",
    moleculeEditorReady: false,
    moleculeBusy: false,
    aiProviders: [],
    aiProvidersLoaded: false,
    aiLoading: false,
    aiError: "",
    aiProviderId: "",
    aiMode: "ask",
    aiMessages: [],
    aiPending: false,
    aiContext: {
      projectId: "",
      includeProjectDescription: true,
      includeWorkflowCatalog: true,
      includeRunSummaries: false,
      includeArtifactMetadata: false,
      includeInputLocations: false,
    },
  };
}

export const state = initialState();

// The API root: "/api/v1" unless the window object gives one; desktop mode
// replaces it with the shell's.
let apiRoot = null;

export function getApiRoot() {
  if (apiRoot !== null) return apiRoot;
  const configured = pageConfig().apiRoot;
  return typeof configured === "string" && configured ? configured : DEFAULT_API_ROOT;
}

export function setApiRoot(root) {
  apiRoot = root;
}

// Counters that let late answers find out that the page moved on.
export const generations = { preflight: 0, workspace: 0 };

export function resetState() {
  Object.assign(state, initialState());
  for (const key of Object.keys(state)) if (!(key in initialState())) delete state[key];
  apiRoot = null;
  generations.preflight = 0;
  generations.workspace = 0;
}

// ---- Store actions that one view dispatches to another's drawer ----------
// openLauncher({ workflowId, projectId, inputs, preset }): the run launcher
// for that workflow; `preset` holds field values by field key, a file
// field's bound digest fields included (input_bound_uri__ligand,
// input_sha256__ligand, input_size_bytes__ligand, input_media_type__ligand),
// which the launcher sends only while the field keeps the bound URI.
export const actions = {
  openLauncher: (options = {}) => features.openLauncher?.(options),
};

// ---- Hand-off to the run launcher ----
// The studio (and later the inspector) opens the launcher for a workflow with
// launcher field values by field key; the launcher applies them when it opens.
// Until the launcher joins the page, the request is only recorded.
export function openLauncher({ workflowId, preset = {} } = {}) {
  state.launcherRequest = { workflowId, preset: { ...preset } };
  features.openLauncher?.({ workflowId, preset: state.launcherRequest.preset });
}
