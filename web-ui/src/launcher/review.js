// The launch summary (#launch-review) and the checkpoint notice: both hold no
// state and are redrawn from the form's current values and the chosen
// profile after every change.
import { TEXT } from "../texts.js";
import { profileById } from "../shell/components.js";
import { backendName, executionMode } from "../shell/format.js";
import { html, markup, setMarkup } from "../shell/html.js";
import { providerMark } from "../shell/icons.js";
import { state } from "../shell/state.js";

const S = TEXT.launcher.summary;
const K = TEXT.launcher.checkpointNotice;

// ---- Lines from plain values -------------------------------------------------

const present = (value) => value !== undefined && value !== null && String(value).trim() !== "";
const or = (value, fallback) => (present(value) ? String(value).trim() : fallback);

export function costLine(profile) {
  if (!profile) return S.cost.none;
  const guardrail = profile.cost_guardrail ?? {};
  const currency = or(guardrail.currency, "USD");
  const threshold = Number(guardrail.confirmation_threshold ?? 0);
  const limit = guardrail.hard_limit === undefined || guardrail.hard_limit === null ? null : Number(guardrail.hard_limit).toFixed(2);
  return S.cost.line(currency, (Number.isFinite(threshold) ? threshold : 0).toFixed(2), limit);
}

export function preemptionLine(profile) {
  if (!profile) return S.preemption.none;
  return permitsPreemption(profile) ? S.preemption.spot : S.preemption.standard;
}

export function permitsPreemption(profile) {
  if (!profile) return false;
  const gcpSpot = profile.backend_type === "gcp_batch" && profile.config?.provisioning_model === "SPOT";
  return gcpSpot || profile.cost_guardrail?.allow_spot === true;
}

function sshPart(config) {
  const D = S.destination;
  const user = present(config.user) ? `${String(config.user).trim()}@` : "";
  return `${user}${or(config.host, D.hostMissing)}:${or(config.port, "22")}${D.root(or(config.remote_root, D.notConfigured))}`;
}

export function destinationLine(profile) {
  const D = S.destination;
  if (!profile) return D.none;
  const c = profile.config ?? {};
  const site = (value) => or(value, D.siteDefault);
  switch (profile.backend_type) {
    case "local":
      return D.local(profile.name);
    case "ssh":
      return sshPart(c);
    case "slurm":
      return sshPart(c) + D.slurm(site(c.partition));
    case "pbs":
      return sshPart(c) + D.pbs(site(c.queue));
    case "lsf":
      return sshPart(c) + D.lsf(site(c.queue));
    case "sge":
      return sshPart(c) + D.sge(site(c.queue));
    case "htcondor":
      return sshPart(c) + D.htcondor;
    case "custom":
      return sshPart(c) + D.custom(or(c.adapter_id, D.notConfigured));
    case "kubernetes":
      return D.kubernetes(or(c.context, D.currentContext), or(c.namespace, D.defaultNamespace), or(c.persistent_volume_claim, D.notConfigured));
    case "aws_batch":
      return D.aws(or(c.region, D.regionMissing), or(c.job_queue, D.notConfigured), or(c.job_definition, D.notConfigured));
    case "gcp_batch":
      return D.gcp(or(c.project_id, D.projectMissing), or(c.region, D.regionMissing));
    case "azure_batch":
      return D.azure(or(c.account_url, D.accountMissing), or(c.pool_id, D.notConfigured));
    default:
      return `${profile.name}${S.separator}${backendName(profile.backend_type) || profile.backend_type}`;
  }
}

// values(name): the control's value ("" when absent); ticked(name): a box.
export function outputsLine(workflowId, ticked) {
  if (workflowId === "drug.protein_ligand" || workflowId === "analysis.trajectory") return S.outputs[workflowId];
  if (workflowId !== "protein.basic_md") return S.outputs.other;
  const O = S.outputs.basicMd;
  const parts = [O.prepared, O.trajectory];
  if (!ticked("skip_analysis")) parts.push(O.analyses);
  parts.push(O.provenance);
  if (!ticked("skip_report")) parts.push(O.report);
  parts.push(O.manifest);
  return `${parts.join(", ")}.`;
}

export function scienceRest(workflowId, value, ticked) {
  const V = S.science;
  const v = (name, fallback) => or(value(name), fallback);
  switch (workflowId) {
    case "analysis.trajectory": {
      const metrics = [["metric_rmsd", "rmsd"], ["metric_rmsf", "rmsf"], ["metric_rg", "rg"]].filter(([n]) => ticked(n)).map(([, m]) => S.metricNames[m]);
      return V.trajectory(metrics.length ? metrics.join(", ") : S.noMetrics, v("stride", "1"));
    }
    case "drug.protein_ligand":
      return V.docking(v("num_modes", "9"), v("random_seed", "20260731"));
    case "protein.structure_prediction":
      return V.prediction(v("prediction_method", "auto"), v("num_models", "5"));
    case "chemistry.qmmm":
      return V.qmmm(v("gfn", "2"), v("charge", "0"));
    case "sampling.enhanced":
      return V.metadynamics(v("cv", "distance"));
    case "protein.design":
      return V.design(v("num_designs", "10"));
    case "protein.membrane":
      return V.membrane(v("lipid", "POPC"), v("duration_ns", "10"));
    case "protein.mutation_scan":
      return V.mutation(v("prediction_method", "auto"), v("validation_ns", "0"));
    case "nucleic.aptamer":
      return V.aptamer(v("pool_size", "500"), v("rounds", "8"));
    case "materials.discovery":
      return V.materials(v("element", "Cu"), v("lattice", "fcc"));
    case "materials.wc_co":
      return V.wcco(v("co_wt_percent", "10"));
    case "protein.coarse_grained":
      return V.coarseGrained;
    case "enzyme.discovery":
      return V.enzyme;
    case "drug.virtual_screening":
      return V.screening(v("top_n", "25"));
    default:
      return V.basicMd(v("engine", V.engineNotSelected), v("duration_ns", S.missing));
  }
}

const INPUT_PAIRS = {
  "analysis.trajectory": ["topology", "trajectory"],
  "drug.protein_ligand": ["receptor", "ligand"],
  "drug.virtual_screening": ["receptor", "library"],
  "protein.mutation_scan": ["base_fasta", "mutations"],
  "enzyme.discovery": ["candidate_archive", "ligand"],
};
const SINGLE_INPUT = {
  "protein.structure_prediction": "fasta",
  "chemistry.qmmm": "frames",
  "sampling.enhanced": "run_input",
  "protein.design": "target",
  "protein.membrane": "protein",
  "protein.coarse_grained": "system_archive",
};

export function inputsLine(workflowId, value) {
  const pair = INPUT_PAIRS[workflowId];
  if (pair) return pair.map((name) => or(value(name), S.notSelected[name])).join(S.separator);
  if (Object.hasOwn(S.generatedInputs, workflowId)) return S.generatedInputs[workflowId];
  // A workflow with one input names that input, chosen or not: it has no
  // structure field to fall back on.
  const single = SINGLE_INPUT[workflowId];
  if (single) return or(value(single), S.notSelected[single]);
  return or(value("structure"), S.notSelected.structure);
}

// The checkpoint notice: { heading, text, warning } for the form's values.
export function checkpointNotice({ canCheckpoint, preemptible, periodic, engine, interval }) {
  let entry;
  if (periodic) entry = { heading: K.periodic.heading, text: K.periodic.text(engine, or(interval, "15")) };
  else if (preemptible && canCheckpoint) entry = K.preemptibleCanCheckpoint;
  else if (preemptible) entry = K.preemptible;
  else if (canCheckpoint) entry = K.optional;
  else entry = K.unavailable;
  return { heading: entry.heading, text: entry.text, warning: Boolean(preemptible && !periodic) };
}

// ---- From the form -------------------------------------------------------------

function formReaders(form) {
  const control = (name) => form.elements.namedItem(name);
  const value = (name) => {
    const c = control(name);
    if (!c || typeof c.value !== "string") return "";
    return c.value;
  };
  const ticked = (name) => control(name)?.checked === true;
  return { value, ticked };
}

export function chosenProfile(form) {
  const id = form.elements.namedItem("profile_id")?.value ?? "";
  const profile = id ? profileById(id) : null;
  return profile && !profile._preview ? profile : null;
}

function workflowOf(form) {
  return state.workflows.find((w) => w.id === form.dataset.workflowId) ?? null;
}

// The catalogue's engines beside the versions that the last environment
// check of the chosen target found for them: one below its minimum says so.
function engineLines(form, engines, workflowId, profile) {
  const report = form.environmentReport;
  const current = report && profile && report.workflow_id === workflowId && form.environmentProfileId === profile.id;
  const checks = current && Array.isArray(report.checks) ? report.checks : [];
  return engines.map((engine) => {
    const check = checks.find((c) => c?.status === "ready" && c?.minimum_version === engine && typeof c?.installed_version === "string");
    if (!check) return engine;
    return check.warning ? S.engineBelowMinimum(engine, check.installed_version) : S.engineInstalled(engine, check.installed_version);
  });
}

export function summaryLines(form) {
  const { value, ticked } = formReaders(form);
  const workflowId = form.dataset.workflowId;
  const workflow = workflowOf(form);
  const profile = chosenProfile(form);
  const mode = TEXT.executionModes[executionMode(value("execution_mode"))].label;
  const name = workflow?.name || (workflowId === "protein.basic_md" || !workflowId ? S.workflowNotSelected : S.missing);
  const engines = Array.isArray(workflow?.required_engines) ? workflow.required_engines : [];
  const limitations = Array.isArray(workflow?.limitations) ? workflow.limitations : [];
  const gpus = or(value("gpus"), "0");
  return {
    science: [name, mode, scienceRest(workflowId, value, ticked)].join(S.separator),
    inputs: inputsLine(workflowId, value),
    environment: engines.length ? S.nativeEnvironment(engineLines(form, engines, workflowId, profile).join(", ")) : S.managedEnvironment,
    resources: S.resources(or(value("cpus"), S.missing), or(value("memory_gib"), S.missing), gpus),
    destination: destinationLine(profile),
    outputs: outputsLine(workflowId, ticked),
    limitations: limitations.length ? limitations.join(" ") : S.noLimitations,
    runtime: S.runtime(or(value("walltime_minutes"), S.missing)),
    cost: costLine(profile),
    preemption: preemptionLine(profile),
  };
}

export function drawSummary(form) {
  const panel = form.querySelector("#launch-review");
  if (!panel) return;
  const profile = chosenProfile(form);
  const lines = summaryLines(form);
  const rows = Object.entries(S.terms).map(
    ([key, term]) => html`<div class="review-row" data-review-field="${key}"><dt>${term}</dt><dd>${lines[key]}</dd></div>`,
  );
  // The closing sentence carries its own emphasis.
  setMarkup(
    panel,
    html`<header class="panel-head">${markup(providerMark(profile?.backend_type ?? "local"))}<div><p class="eyebrow">${S.eyebrow}</p><h3>${S.title}</h3></div></header><dl class="review-list">${rows}</dl><p class="review-closing">${markup(S.closing)}</p>`,
  );
}

// Redraws the summary when an environment check changed what its
// environment line says (the versions found), and only then.
export function refreshEnvironmentLine(form) {
  const line = form.querySelector('#launch-review [data-review-field="environment"] dd');
  if (line && line.textContent !== summaryLines(form).environment) drawSummary(form);
}

// Draws the notice of a form with checkpoint controls.
export function drawCheckpointNotice(form, { canCheckpoint }) {
  const notice = form.querySelector("#checkpoint-notice");
  if (!notice) return;
  const { value } = formReaders(form);
  const entry = checkpointNotice({
    canCheckpoint,
    preemptible: permitsPreemption(chosenProfile(form)),
    periodic: value("checkpoint_mode") === "periodic",
    engine: value("engine"),
    interval: value("checkpoint_interval_minutes"),
  });
  notice.classList.toggle("warning", entry.warning);
  setMarkup(notice, html`<strong>${entry.heading}</strong> ${entry.text}`);
}
