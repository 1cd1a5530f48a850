// @vitest-environment happy-dom
// The markup every view, drawer and toast builds for a table of fixture
// states, compared byte for byte with a file per case in fixtures/markup/.
// The files pin what the page sends to the document: a change in how the
// builders are written must leave them as they are, and a value with
// characters that need escaping must come out escaped exactly as before.
//
// A case's file holds every markup text the case assigned to an element (in
// order, with the element it went to), then the overlay and toast roots as
// the document shows them, then the values of their form controls (set by
// the drawers after the markup). A page case holds the shell's markup for
// the state. After an intended change of the markup, rewrite the files with
//   QUVELA_WRITE_MARKUP_GOLDENS=1 npx vitest run tests/markup-golden.test.js
// and read the difference before committing it.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { setWorkspaceHooks } from "../src/api/workspace.js";
import { connectionFieldsMarkup, openProfileEditor } from "../src/profiles/editor.js";
import { identityPanel } from "../src/profiles/identities.js";
import { BACKEND_TYPES } from "../src/profiles/schema.js";
import { launch, openLauncher } from "../src/launcher/launcher.js";
import { eventsMarkup, inspectorBody, openHandOn, openInspector, openRetry, viewStructure } from "../src/inspector/inspector.js";
import { summaryCards } from "../src/inspector/summaries.js";
import { openAiSettings } from "../src/assistant/assistant.js";
import "../src/studio/studio.js";
import { openConnectDialog, openProjectDrawer, promptText } from "../src/shell/actions.js";
import { loadProteinViewer } from "../src/shell/lazy.js";
import { closeOverlay } from "../src/shell/overlay.js";
import { render, shellMarkup } from "../src/shell/render.js";
import { resetState, setApiRoot, state } from "../src/shell/state.js";
import { toast } from "../src/shell/toast.js";
import { json, startApiStub } from "./support/stub-server.js";

const GOLDEN_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), "fixtures/markup");
const WRITE = process.env.QUVELA_WRITE_MARKUP_GOLDENS === "1";

// Every character the page must escape, in a text and in an attribute.
const EVIL = `<b>&amp; "double" 'single'</b>`;
const NOW = Date.parse("2026-12-15T09:30:00Z");
const ago = (minutes) => new Date(NOW - minutes * 60000).toISOString().replace("Z", "+00:00");
const JOB = "11111111-2222-4333-8444-555555555555";
const FAILED_JOB = "22222222-3333-4444-8555-666666666666";
const DIGEST = "cd".repeat(32);

// ---- Fixture records ----------------------------------------------------------

const WORKFLOW_IDS = [
  "protein.basic_md",
  "analysis.trajectory",
  "drug.protein_ligand",
  "drug.virtual_screening",
  "protein.structure_prediction",
  "chemistry.qmmm",
  "sampling.enhanced",
  "protein.design",
  "protein.membrane",
  "protein.mutation_scan",
  "nucleic.aptamer",
  "materials.discovery",
  "materials.wc_co",
  "protein.coarse_grained",
  "enzyme.discovery",
];
const workflow = (id, i) => ({
  id,
  name: i === 2 ? `Docking ${EVIL}` : `Workflow ${i + 1}`,
  description: i === 0 ? `Runs a protein ${EVIL}` : `Does step ${i + 1}.`,
  version: "1.0.0",
  readiness: i % 3 === 0 ? "beta" : "stable",
  supported_modes: i === 0 ? ["synthetic", "demo", "real", "dry_run"] : i % 2 ? ["real", "demo"] : [],
  entrypoint: "workflow/entrypoint.py",
  required_engines: ["gromacs"],
  checkpoint_engines: i === 0 ? ["gromacs", "openmm"] : [],
  limitations: [`Limited ${EVIL}`],
});
const WORKFLOWS = [
  ...WORKFLOW_IDS.map(workflow),
  { id: "x.planned", name: `Planned ${EVIL}`, description: "Later.", readiness: "planned", entrypoint: "" },
];

// One profile of every type the editor knows, with a stored value in each
// of its configuration's text fields.
const PROFILES = BACKEND_TYPES.map((type, i) => ({
  id: `profile-${type}`,
  name: i === 1 ? `Cluster ${EVIL}` : `Target ${type}`,
  backend_type: type,
  enabled: i !== 3,
  config: { host: `login.${type}.example`, username: `user&${i}`, port: 22, remote_root: `/scratch/"q"/${type}`, partition: "gpu<1>", queue: "long", account: "acct", artifact_fetch_mode: "globus" },
  _validation: i === 2 ? { issues: [{ severity: "error", message: EVIL }] } : i === 4 ? { issues: [{ severity: "warning", message: "Check" }] } : null,
}));
const CUSTOM = PROFILES.find((p) => p.backend_type === "custom");
// Every profile answered its last live check.
const PASSED = Object.fromEntries(PROFILES.map((p) => [p.id, { ok: true, message: "", checked_at: ago(2) }]));

const JOBS = [
  { id: JOB, project_id: "proj-1", workflow_id: "protein.structure_prediction", mode: "real", state: "running", target_profile_id: "profile-local", created_at: ago(32), updated_at: ago(4), progress: 68 },
  { id: FAILED_JOB, project_id: "proj-1", workflow_id: "protein.basic_md", mode: "demo", state: "failed", target_profile_id: PROFILES[1].id, created_at: ago(1140), updated_at: ago(960), progress: 40, error: `Lost ${EVIL}` },
  { id: `job-${EVIL}`, project_id: "proj-2", workflow_id: "drug.protein_ligand", workflow_name: `Named ${EVIL}`, mode: "synthetic", state: "succeeded", target_profile_id: "gone", created_at: ago(3000), updated_at: ago(2900), progress: 100 },
  { id: "33333333-0000-4000-8000-000000000003", project_id: "proj-1", workflow_id: "x.unknown", mode: "dry_run", state: "queued", target_profile_id: "", created_at: ago(8), updated_at: ago(8) },
  { id: "44444444-0000-4000-8000-000000000004", project_id: "proj-2", workflow_id: "protein.basic_md", mode: "real", state: "draft", created_at: ago(2), updated_at: ago(1) },
  { id: "55555555-0000-4000-8000-000000000005", project_id: "proj-1", workflow_id: "analysis.trajectory", mode: "bogus", state: "canceled", target_profile_id: "profile-local", created_at: ago(90), updated_at: ago(70), progress: 12.5 },
];
const PROJECTS = [
  { id: "proj-1", name: `Peptides ${EVIL}`, description: `About ${EVIL}` },
  { id: "proj-2", name: "Ligands", description: "" },
];
const MOLECULES = [
  {
    id: "mol-1",
    name: `Aspirin ${EVIL}`,
    project_id: "proj-1",
    revision: 2,
    atom_count: 21,
    structure_sha256: DIGEST,
    canonical_smiles: "CC(=O)Oc1ccccc1C(=O)O",
    isomeric_smiles: "CC(=O)Oc1ccccc1C(=O)O",
    inchikey: "BSYNRYMUTXBXSQ-UHFFFAOYSA-N",
    formal_charge: -1,
    conformer_seed: 61453,
    warnings: [`Warned ${EVIL}`],
    descriptors: { formula: "C9H8O4", molecular_weight: 180.159, logp: 1.31, h_bond_donors: 1, h_bond_acceptors: 3, rotatable_bonds: 2, tpsa: 63.6, qed: 0.5501 },
  },
  { id: `mol-${EVIL}`, name: "Bare", project_id: "proj-2", revision: 1, atom_count: 3, descriptors: null },
];
const PROVIDERS = [
  { settings: { id: "ai-1", name: `Mine ${EVIL}`, provider: "openai", model: "gpt-x", base_url: null, reasoning_effort: "high", max_output_tokens: 2048, timeout_seconds: 120 }, credential_configured: true },
  { settings: { id: "ai-2", name: "Local", provider: "ollama", model: "qwen3:8b", base_url: "http://127.0.0.1:11434/?a=1&b=\"2\"", reasoning_effort: "medium", max_output_tokens: 4096, timeout_seconds: 90 }, credential_configured: false },
];
const proposal = (status) => ({
  id: `prop-${status}`,
  status,
  proposal_sha256: DIGEST,
  draft: {
    title: `Run ${EVIL}`,
    rationale: `Because ${EVIL}`,
    project_id: "proj-1",
    workflow_id: "protein.basic_md",
    mode: "real",
    resources: { cpus: 4, memory_gib: 8, gpus: 1, gpu_type: "a100<x>", walltime_minutes: 90, nodes: 1 },
    environment: { mode: "container", container_image: `img:"1"`, container_digest: "sha256:ab", modules: ["gcc&", "cuda"], conda_environment: "env<1>" },
    random_seed: 7,
    inputs: [{ logical_name: "structure", uri: "file:///data/a&b.pdb", sha256: DIGEST, size_bytes: 2048, media_type: "chemical/x-pdb" }],
    parameters_json: JSON.stringify({ steps: 1000, note: EVIL }),
  },
});
const MESSAGES = [
  { role: "user", content: `Please ${EVIL}` },
  { role: "assistant", content: `Answer ${EVIL}`, providerName: `Mine ${EVIL}`, model: "gpt-x", disclosures: [{ label: `Project ${EVIL}`, bytes_sent: 1234 }], proposals: [proposal("pending"), proposal("approved"), proposal("approving")] },
  { role: "assistant", content: "Failed.", error: true },
];
const EVENTS = [
  { id: "e1", sequence: 1, event_type: "state_changed", message: `Queued ${EVIL}`, created_at: ago(30), payload: { state: "queued" } },
  { id: "e2", sequence: 2, event_type: "log", message: "line 2", created_at: ago(20), payload: { stream: "stdout", text: EVIL } },
];
const ARTIFACTS = [
  { id: "a-pdb", attempt_id: "t1", logical_name: "predictions/model_1.pdb", artifact_type: "structure", media_type: "chemical/x-pdb", size_bytes: 180, sha256: DIGEST, local_uri: "file:///data/model_1.pdb", sync_state: "verified" },
  { id: "a-sum", attempt_id: "t1", logical_name: "predictions/pipeline_summary.json", artifact_type: "summary", media_type: "application/json", size_bytes: 10, sha256: DIGEST, local_uri: "file:///data/s.json", sync_state: "verified" },
  { id: "a-log", attempt_id: "t1", logical_name: `logs/${EVIL}.txt`, artifact_type: "log", media_type: "text/plain", size_bytes: 5, sha256: DIGEST, local_uri: "", sync_state: "pending" },
];
const ATTEMPTS = [{ id: "t1", attempt_number: 1, state: "running", backend_job_id: `slurm<${EVIL}>`, started_at: ago(30), remote_path: `/scratch/${EVIL}` }];
const PDB = "ATOM      1  CA  ALA A   1       0.000   0.000   0.000  1.00 90.00           C\nATOM      2  CA  ALA A   2       3.800   0.000   0.000  1.00 60.00           C\nEND\n";
const SUMMARIES = {
  prediction: { workflow_id: "protein.structure_prediction", sequence_name: `Ubiquitin ${EVIL}`, method: "fold<1>", sequence_length: 76, models: [{ mean_plddt: 88.04, fraction_confident_70: 0.8123, residue_count: 76 }] },
  docking: { workflow_id: "drug.protein_ligand", engine: { name: `vina ${EVIL}` }, best_affinity_kcal_mol: -7.25, returned_modes: 9, exhaustiveness: 8, energy_range_kcal_mol: 3, center_A: [1.5, -2, "x<"], box_size_A: [20, 20, 22.5], ligand_preparation: { method: "meeko&" }, random_seed: 42, poses: [{ pose: 1, affinity_kcal_mol: -7.25 }, { pose: 2, affinity_kcal_mol: "n/a" }], limitations: [EVIL] },
  trajectory: { workflow_id: "analysis.trajectory", analyzed_frames: 101, rmsd_A: { mean: 1.2345, maximum: 2.5 }, rmsf_A: { mean: 0.8, maximum: 3.1, maximum_residue: 42 }, radius_of_gyration_A: { mean: 14.2 }, selection: `name CA ${EVIL}`, alignment_selection: "" },
  recovery: { workflow_id: "protein.basic_md", simulation: { resumed: true, resume_candidate_label: `checkpoint ${EVIL}`, resume_checkpoint_sha256: DIGEST, rejected_resume_candidates: ["a<", "b&"], name: "gromacs" } },
};

// The workspace a connected page shows.
const busy = (extra = {}) => ({
  loading: false,
  connected: true,
  hasLiveData: true,
  lastSyncedAt: ago(3),
  workflows: WORKFLOWS,
  profiles: PROFILES,
  liveChecks: PASSED,
  jobs: JOBS,
  projects: PROJECTS,
  molecules: MOLECULES,
  aiProviders: PROVIDERS,
  aiProvidersLoaded: true,
  aiProviderId: "ai-1",
  ...extra,
});
const connectedEmpty = (extra = {}) => ({ loading: false, connected: true, hasLiveData: true, ...extra });

// ---- What a case writes to the document ---------------------------------------

// Every markup text assigned through innerHTML, with the element it went to;
// a render of the page is noted, its markup is the page cases' concern.
let assigned = null;
function describeElement(element) {
  if (element.id) return `#${element.id}`;
  const cls = element.getAttribute?.("class");
  return `${element.localName}${cls ? `.${cls.trim().split(/\s+/).join(".")}` : ""}`;
}
function recordAssignments() {
  const hooked = [];
  for (let proto = Object.getPrototypeOf(document.createElement("template")); proto; proto = Object.getPrototypeOf(proto)) {
    const own = Object.getOwnPropertyDescriptor(proto, "innerHTML");
    if (!own?.set) continue;
    Object.defineProperty(proto, "innerHTML", {
      ...own,
      set(value) {
        const text = String(value);
        // Emptying an element is no markup (replaceChildren does the same).
        if (assigned && text !== "") assigned.push(this.id === "app" ? "== the page rendered\n" : `== markup set on ${describeElement(this)}\n${text}\n`);
        own.set.call(this, value);
      },
    });
    hooked.push([proto, own]);
  }
  return () => hooked.forEach(([proto, own]) => Object.defineProperty(proto, "innerHTML", own));
}

function controlValues(root) {
  const lines = [];
  for (const form of root.querySelectorAll("form")) {
    lines.push(`form#${form.id}`);
    for (const control of form.elements) {
      const name = control.name || control.id;
      // happy-dom's select reports its second option as chosen whatever the
      // markup marks selected; the markup above shows the choice.
      if (!name || control.localName === "select") continue;
      const value = control.type === "checkbox" || control.type === "radio" ? (control.checked ? "checked" : "unchecked") : JSON.stringify(control.value);
      lines.push(`  ${name} = ${value}${control.disabled ? " (disabled)" : ""}`);
    }
  }
  return lines.join("\n");
}

function drawerText() {
  const overlay = document.getElementById("overlay-root");
  const toasts = document.getElementById("toast-root");
  return [
    ...assigned,
    `== #overlay-root as shown\n${overlay?.innerHTML ?? ""}\n`,
    `== #toast-root as shown\n${toasts?.innerHTML ?? ""}\n`,
    `== form controls\n${overlay ? controlValues(overlay) : ""}\n`,
  ].join("");
}

// The page's requests in flight: a case is done when none is left for a
// few turns of the event loop.
let inFlight = 0;
async function settled() {
  let quiet = 0;
  const end = performance.now() + 10000;
  while (quiet < 5) {
    if (performance.now() > end) throw new Error("the page's requests did not settle");
    await new Promise((resolve) => setTimeout(resolve, 10));
    quiet = inFlight === 0 ? quiet + 1 : 0;
  }
}

function compareWithGolden(name, text) {
  const file = path.join(GOLDEN_DIR, `${name}.html`);
  if (WRITE) {
    mkdirSync(GOLDEN_DIR, { recursive: true });
    writeFileSync(file, text);
    return;
  }
  expect(text, `${name}: the markup differs from fixtures/markup/${name}.html`).toBe(readFileSync(file, "utf8"));
}

// ---- The stand-in API ---------------------------------------------------------

const CHECKS_READY = { can_launch: true, scientific_python: "/usr/bin/python3", checks: [{ label: `GROMACS ${EVIL}`, status: "ready", detected: ["2023.3", `v<2>`] }] };
const CHECKS_MISSING = {
  can_launch: false,
  installation_policy: "user_approved_local",
  scientific_python: `/opt/"py"/bin/python3`,
  checks: [
    { label: `OpenMM ${EVIL}`, status: "missing", installation_manager: "pip", installation_packages: ["openmm"], guidance: [`pip install <openmm> & "more"`] },
    { label: "PDBFixer", status: "missing", installation_manager: "conda", installation_packages: ["pdbfixer"] },
  ],
};
const CHECKS_MANUAL = { can_launch: false, installation_policy: "manual", checks: [{ label: `CUDA ${EVIL}`, status: "missing", installation_manager: "", guidance: ["Ask <admin>"] }] };
const REVIEW = {
  review_id: `rev-${EVIL}`,
  ssh_target: `user@host<1>`,
  port: 2222,
  proxy_jump: "jump&host",
  remote_root: `/srv/"root"`,
  remote_path: `/srv/"root"/run<1>`,
  run_spec_id: "spec-1",
  attempt_id: "att-1",
  manifest_sha256: DIGEST,
  staging_fingerprint: DIGEST,
  adapter_id: `adapter ${EVIL}`,
  wrapper_version: "2",
  wrapper_sha256: DIGEST,
  wrapper_commands: ["submit<x>", "cancel&y"],
  transport: `rsync "z"`,
  expires_at: "2026-12-15T10:30:00+00:00",
};

function baseAnswers() {
  const answers = {
    "GET /artifact-transports/globus/readiness": json({ ready: false, detail: `Globus ${EVIL}` }),
    [`GET /jobs/${JOB}`]: json({ ...JOBS[0], progress: 70 }),
    [`GET /jobs/${JOB}/attempts`]: json(ATTEMPTS),
    [`GET /jobs/${JOB}/artifacts`]: json(ARTIFACTS),
    [`GET /jobs/${JOB}/events`]: json(EVENTS),
    [`GET /jobs/${JOB}/artifacts/a-sum/download`]: json(SUMMARIES.prediction),
    [`GET /jobs/${JOB}/artifacts/a-pdb/download`]: { status: 200, raw: PDB, headers: { "Access-Control-Allow-Origin": "*", "Content-Type": "chemical/x-pdb" } },
    [`GET /jobs/${FAILED_JOB}`]: json({ detail: `Not here ${EVIL}` }, 404),
    "POST /submission-reviews/custom": json(REVIEW),
  };
  for (const id of WORKFLOW_IDS) answers[`POST /workflows/${id}/preflight`] = json(CHECKS_READY);
  return answers;
}

// ---- The cases ----------------------------------------------------------------

// Page cases: [name, state]; the shell's markup for the view in that state.
const PAGE_CASES = [
  ["loading", {}],
  ["overview-preview", { loading: false, previewing: true, connectionError: `Not reachable ${EVIL}` }],
  ["overview-empty", connectedEmpty()],
  ["overview-busy", busy()],
  ["overview-busy-advanced", busy({ mode: "advanced", liveChecks: { ...PASSED, "profile-local": { ok: false, message: EVIL, checked_at: ago(2) } } })],
  ["overview-stale", busy({ stale: true, connected: false, connectionError: `Lost ${EVIL}` })],
  ["runs-empty", connectedEmpty({ view: "runs" })],
  ["runs-busy", busy({ view: "runs", jobsHasMore: true })],
  ["runs-filtered-disconnected", busy({ view: "runs", runFilter: "failed", jobsHasMore: true, connected: false, stale: true })],
  ["runs-all-loaded", busy({ view: "runs", runFilter: "running" })],
  ["workflows-busy", busy({ view: "workflows" })],
  ["workflows-empty", connectedEmpty({ view: "workflows" })],
  ["compute-busy", busy({ view: "compute", identityProbe: { checked_at: ago(1), results: [{ label: `Key ${EVIL}`, source: "agent&", detail: `"d"`, login_command: "ssh <host>", state: "ready" }, { label: "Ticket", state: "expired" }, { label: "Other", state: "bogus" }] } })],
  ["compute-probing", busy({ view: "compute", identityProbeLoading: true })],
  ["compute-probe-failed", busy({ view: "compute", identityProbeError: `Probe ${EVIL}` })],
  ["compute-empty", connectedEmpty({ view: "compute" })],
  ["projects-busy", busy({ view: "projects" })],
  ["projects-empty", connectedEmpty({ view: "projects" })],
  ["molecules-busy", busy({ view: "molecules", mode: "advanced", selectedMoleculeId: "mol-1", chemistryCapability: { available: true, rdkit_version: "2024.03<1>" }, moleculeEditorReady: true })],
  ["molecules-draft", busy({ view: "molecules", moleculeName: `Draft ${EVIL}`, moleculeProjectId: "proj-2", chemistryCapability: { available: true, rdkit_version: "2024" }, moleculeAnalysis: { ...MOLECULES[0], conformer_molblock: "\n  x\n\n  0  0  0  0  0  0            999 V2000\nM  END\n" } })],
  ["molecules-empty", connectedEmpty({ view: "molecules", chemistryCapability: { available: false, message: `No RDKit ${EVIL}` } })],
  ["assistant-busy", busy({ view: "assistant", aiMessages: MESSAGES, aiError: `Keychain ${EVIL}`, aiMode: "plan" })],
  ["assistant-pending", busy({ view: "assistant", aiMessages: MESSAGES.slice(0, 1), aiPending: true, aiProviderId: "ai-2" })],
  ["assistant-empty", connectedEmpty({ view: "assistant", aiProvidersLoaded: true })],
  ["assistant-loading", connectedEmpty({ view: "assistant", aiLoading: true })],
];

// Builder cases: [name, state, () => markup]; the markup a builder returns.
const BUILDER_CASES = [
  ...BACKEND_TYPES.flatMap((type) => [
    [`connection-fields-${type}`, {}, () => connectionFieldsMarkup(type)],
    [`connection-fields-${type}-advanced`, { mode: "advanced" }, () => connectionFieldsMarkup(type)],
  ]),
  ["connection-fields-unknown", {}, () => connectionFieldsMarkup("bogus")],
  ["identity-panel-idle-disconnected", {}, () => identityPanel()],
  ...Object.entries(SUMMARIES).map(([kind, summary]) => [`summary-${kind}`, {}, () => summaryCards(summary, ARTIFACTS)]),
  ["summary-prediction-pending", {}, () => summaryCards(SUMMARIES.prediction, [])],
  ["events", {}, () => eventsMarkup(EVENTS)],
  ...["draft", "queued", "running", "succeeded", "failed", "canceled", "bogus"].map((jobState) => [
    `inspector-body-${jobState}`,
    busy(),
    () => inspectorBody({ ...JOBS[1], state: jobState }, { attempts: ATTEMPTS, artifacts: ARTIFACTS, events: EVENTS, summary: SUMMARIES.recovery }, NOW),
  ]),
  ["inspector-body-stale", busy({ stale: true }), () => inspectorBody(JOBS[0], {}, NOW)],
  ["inspector-body-preview", busy(), () => inspectorBody({ ...JOBS[0], _preview: true }, {}, NOW)],
];

// Drawer cases: [name, state, action]; what the action writes to the
// document once its requests are answered.
const DRAWER_CASES = [
  ["connect-dialog", {}, () => openConnectDialog()],
  ["project-drawer", busy(), () => openProjectDrawer("proj-1")],
  ["project-drawer-empty", busy(), () => openProjectDrawer("proj-2")],
  ["project-drawer-unknown", busy(), () => openProjectDrawer("nope")],
  ["prompt", busy(), () => void promptText({ title: `Name ${EVIL}`, eyebrow: "New <project>", label: `Label ${EVIL}`, submit: "Create & go", cancel: `"Cancel"` })],
  ["toasts", {}, () => ["info", "success", "warning", "error", "bogus"].forEach((kind) => toast(`${kind} ${EVIL}`, kind))],
  ...WORKFLOW_IDS.map((id) => [`launcher-${id}`, busy(), () => openLauncher({ workflowId: id, projectId: "proj-2" })]),
  ["launcher-advanced-missing-software", busy({ mode: "advanced" }), (answers) => {
    answers["POST /workflows/protein.basic_md/preflight"] = json(CHECKS_MISSING);
    openLauncher({ workflowId: "protein.basic_md" });
  }],
  ["launcher-manual-setup", busy(), (answers) => {
    answers["POST /workflows/protein.basic_md/preflight"] = json(CHECKS_MANUAL);
    openLauncher({ workflowId: "protein.basic_md" });
  }],
  ["launcher-preflight-failed", busy(), (answers) => {
    answers["POST /workflows/protein.basic_md/preflight"] = json({ detail: `Broken ${EVIL}` }, 500);
    openLauncher({ workflowId: "protein.basic_md" });
  }],
  ["launcher-gpu-blocked", busy(), (answers) => {
    answers["POST /workflows/protein.basic_md/preflight"] = json({ ...CHECKS_MISSING, checks: [{ id: "gpu_request", label: "GPU", status: "missing" }, ...CHECKS_MISSING.checks] });
    openLauncher({ workflowId: "protein.basic_md" });
  }],
  ["launcher-bound-inputs", busy(), () => openLauncher({
    workflowId: "drug.protein_ligand",
    inputs: { receptor: `file:///data/rec&"1".pdbqt` },
    preset: {
      ligand: `file:///data/<lig>.sdf`,
      input_bound_uri__ligand: `file:///data/<lig>.sdf`,
      input_sha256__ligand: DIGEST,
      input_size_bytes__ligand: "2048",
      input_media_type__ligand: `chemical/x-mdl-sdfile"`,
      exhaustiveness: "16",
    },
  })],
  ["launcher-disconnected-no-projects", { loading: false, workflows: WORKFLOWS, profiles: [] }, () => openLauncher({})],
  ["launcher-planned", busy(), () => openLauncher({ workflowId: "x.planned" })],
  ["launcher-custom-review", busy({ profiles: [{ ...CUSTOM, enabled: true }] }), async () => {
    openLauncher({ workflowId: "materials.wc_co", projectId: "proj-1" });
    await settled();
    const form = document.getElementById("run-form");
    // happy-dom finds a decimal value such as 0.8 off its step (0.1) where
    // a browser does not; the review panel is what this case is about.
    form.reportValidity = () => true;
    await launch(form);
  }],
  ["profile-editor-new", busy(), () => openProfileEditor(null)],
  ["profile-editor-new-disconnected", {}, () => openProfileEditor(null)],
  ...PROFILES.map((profile) => [`profile-editor-${profile.backend_type}`, busy({ mode: profile.backend_type === "slurm" ? "advanced" : "basic" }), () => openProfileEditor(profile.id)]),
  ["inspector", busy(), () => openInspector(JOB)],
  ["inspector-failed-to-load", busy(), () => openInspector(FAILED_JOB)],
  ["inspector-stale", busy({ stale: true }), () => openInspector(JOB)],
  ["retry-with-recovery", busy(), () => openRetry(FAILED_JOB, true)],
  ["retry-without-recovery", busy(), () => openRetry(JOBS[2].id, false)],
  ["retry-no-target", busy({ profiles: [] }), () => openRetry(FAILED_JOB, false)],
  ["structure", busy(), () => viewStructure({ jobId: JOB, job: JOBS[0], attempts: [], artifacts: ARTIFACTS, events: [], summary: null }, ARTIFACTS[0])],
  ["structure-failed", busy(), () => viewStructure({ jobId: FAILED_JOB, job: JOBS[1], attempts: [], artifacts: ARTIFACTS, events: [], summary: null }, ARTIFACTS[0])],
  ["hand-on", busy(), () => openHandOn({ jobId: JOB, job: JOBS[0], artifacts: ARTIFACTS }, ARTIFACTS[0])],
  ["ai-settings-add", busy(), () => openAiSettings(null)],
  ["ai-settings-edit", busy(), () => openAiSettings("ai-1")],
  ["ai-settings-edit-ollama", busy(), () => openAiSettings("ai-2")],
  ["ai-settings-disconnected", {}, () => openAiSettings("ai-1")],
];

// ---- The run ------------------------------------------------------------------

let server;
let answers = {};
let unhook;
const realFetch = globalThis.fetch;

// The page formats dates and numbers in the machine's locale and time zone
// (a test thread cannot change its zone); the files hold them as an en-US
// page in UTC shows them, wherever the tests run.
const native = { toLocaleString: Date.prototype.toLocaleString, getHours: Date.prototype.getHours, NumberFormat: Intl.NumberFormat };
function pinLocale() {
  Date.prototype.getHours = Date.prototype.getUTCHours;
  Date.prototype.toLocaleString = function toLocaleString(locales, options) {
    return native.toLocaleString.call(this, locales ?? "en-US", { timeZone: "UTC", ...options });
  };
  Intl.NumberFormat = function NumberFormat(locales, options) {
    return new native.NumberFormat(locales ?? "en-US", options);
  };
}
function unpinLocale() {
  Date.prototype.toLocaleString = native.toLocaleString;
  Date.prototype.getHours = native.getHours;
  Intl.NumberFormat = native.NumberFormat;
}

beforeAll(async () => {
  // The structure drawer loads the protein viewer once its PDB has arrived,
  // when no request is left to wait for: loaded here, it is at hand then.
  await loadProteinViewer();
  pinLocale();
  server = await startApiStub(() => answers);
  unhook = recordAssignments();
  globalThis.fetch = (...args) => {
    inFlight += 1;
    return realFetch(...args).finally(() => (inFlight -= 1));
  };
  // The times are counted from a fixed clock; the provider form's new id
  // is fixed too.
  vi.useFakeTimers({ toFake: ["Date"], now: NOW });
  vi.spyOn(crypto, "randomUUID").mockReturnValue("00000000-0000-4000-8000-00000000abcd");
});
afterAll(async () => {
  unpinLocale();
  vi.useRealTimers();
  vi.restoreAllMocks();
  globalThis.fetch = realFetch;
  unhook();
  await server.close();
});

function prepare(pageState) {
  resetState();
  setApiRoot(`${server.origin}/api/v1`);
  document.body.innerHTML = '<div id="app"></div>';
  setWorkspaceHooks({ render, toast });
  answers = baseAnswers();
  // Fresh copies: the drawers write what they read back into the records.
  Object.assign(state, structuredClone(pageState));
}

beforeEach(() => {
  assigned = null;
});
afterEach(() => {
  assigned = null;
  closeOverlay();
  document.body.replaceChildren();
});

describe("the shell's markup for each view", () => {
  test.each(PAGE_CASES)("%s", (name, pageState) => {
    prepare(pageState);
    const shell = String(shellMarkup());
    compareWithGolden(`page-${name}`, `== shell markup\n${shell}\n`);
    // A render gives the document that markup, also where it fills the run
    // rows apart and where it renders over itself; the views' wiring marks
    // what it wired. (The studio's render mounts the structure editor, which
    // is no markup of the page's.)
    if (pageState.view === "molecules") return;
    const parsed = document.createElement("div");
    parsed.innerHTML = shell;
    for (let pass = 0; pass < 2; pass += 1) {
      render();
      const shown = document.getElementById("app").cloneNode(true);
      for (const wired of shown.querySelectorAll("[data-wired]")) wired.removeAttribute("data-wired");
      expect(shown.innerHTML).toBe(parsed.innerHTML);
    }
  });
});

describe("the markup of the builders", () => {
  test.each(BUILDER_CASES)("%s", (name, pageState, build) => {
    prepare(pageState);
    compareWithGolden(`builder-${name}`, `== markup\n${String(build())}\n`);
  });
});

describe("the markup of the drawers, dialogs and toasts", () => {
  test.each(DRAWER_CASES)("%s", async (name, pageState, action) => {
    prepare(pageState);
    render();
    assigned = [];
    await action(answers);
    await settled();
    compareWithGolden(`drawer-${name}`, drawerText());
  });
});
