// The inspector's pure rules: state guidance, the lifecycle rows, which
// artifacts are summaries or viewable structures, file names, and the
// verified result summaries as markup.
import { TEXT } from "../texts.js";
import { executionMode } from "../shell/format.js";
import { html } from "../shell/html.js";

const I = TEXT.inspector;
const S = I.summaries;

export function guidanceFor(jobState) {
  const row = Object.hasOwn(I.guidance, jobState) ? I.guidance[jobState] : I.unknownGuidance;
  const [label, headline, explanation, next] = row;
  return { label, headline, explanation, next };
}

export const LIFECYCLE_STEPS = ["validating", "staging", "submitted", "queued", "running", "finalizing", "succeeded"];
const INTERRUPTED = ["failed", "canceling", "canceled"];

// One row per step ({ step, label, done, current, caption }), and for a
// failed, canceling or canceled job one interrupted row after them. Such a
// job has left the step list, so its state says nothing of how far it got:
// its event log does. A step whose state an event recorded is done; the
// others were never reached, and will not be, so they are not "Pending".
export function lifecycleRows(jobState, events = []) {
  const at = LIFECYCLE_STEPS.indexOf(jobState);
  const interrupted = INTERRUPTED.includes(jobState);
  const recorded = new Set(interrupted ? events.map((e) => e?.state).filter(Boolean) : []);
  const rows = LIFECYCLE_STEPS.map((step, i) => {
    const current = i === at;
    const reached = recorded.has(step);
    const done = (at >= 0 && (at > i || jobState === "succeeded")) || reached;
    let caption = I.lifecycle.pending;
    if (current) caption = I.lifecycle.current;
    else if ((at >= 0 && i < at) || reached) caption = I.lifecycle.recorded;
    else if (interrupted) caption = I.lifecycle.notReached;
    return { step, label: guidanceFor(step).label, done, current, interrupted: false, caption };
  });
  if (interrupted) {
    rows.push({
      step: jobState,
      label: guidanceFor(jobState).label,
      done: false,
      current: true,
      interrupted: true,
      caption: I.lifecycle.interrupted,
    });
  }
  return rows;
}

// The workflows whose PDB files come from a structure predictor, with pLDDT
// in the B-factor column. Every other PDB (an input prepared for MD, a
// docked receptor) carries experimental B-factors or none.
const PREDICTING_WORKFLOWS = ["protein.structure_prediction", "protein.mutation_scan"];

export function holdsPredictions(job) {
  return PREDICTING_WORKFLOWS.includes(job?.workflow_id);
}

const SUMMARY_SUFFIXES = ["trajectory_analysis.json", "docking_results.json", "pipeline_summary.json", "workflow-result.json"];

export function isVerifiedLocal(artifact) {
  return artifact?.sync_state === "verified" && Boolean(artifact?.local_uri);
}

export function isSummaryCandidate(artifact) {
  const name = String(artifact?.logical_name ?? "");
  return isVerifiedLocal(artifact) && SUMMARY_SUFFIXES.some((suffix) => name.endsWith(suffix));
}

export function isVerifiedPdb(artifact) {
  return isVerifiedLocal(artifact) && String(artifact?.logical_name ?? "").toLowerCase().endsWith(".pdb");
}

export function summaryCandidate(artifacts) {
  return (artifacts ?? []).find(isSummaryCandidate) ?? null;
}

export function lastSegment(name) {
  const parts = String(name ?? "").split("/");
  return parts[parts.length - 1];
}

export function artifactFileName(artifact) {
  return lastSegment(artifact?.logical_name) || `artifact-${artifact?.id ?? ""}`;
}

export function exportFileName(jobId, mode) {
  return `quvela-${jobId}-${executionMode(mode)}.json`;
}

// A recovery set is bound when the latest attempt holds a verified
// GROMACS checkpoint set.
export function hasRecoverySet(artifacts, latest) {
  if (!latest) return false;
  return (artifacts ?? []).some(
    (a) => a.attempt_id === latest.id && a.artifact_type === "gromacs_checkpoint_set" && a.sync_state === "verified",
  );
}

export function recoveryText(latest) {
  const d = I.details;
  if (!latest || !latest.parent_attempt_id) return d.firstAttempt;
  if (latest.checkpoint_sha256) return d.boundRecovery(String(latest.checkpoint_sha256).slice(0, 16));
  return d.restarted;
}

// ---- Numbers in the user's locale ---------------------------------------------

const isNumber = (v) => typeof v === "number" && Number.isFinite(v);
const object = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

export function formatNumber(value, digits = 4) {
  return new Intl.NumberFormat(undefined, { maximumFractionDigits: digits }).format(value);
}

export function formatFixed(value, digits) {
  return new Intl.NumberFormat(undefined, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(value);
}

export function formatPercent(fraction) {
  return new Intl.NumberFormat(undefined, { style: "percent", minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(fraction);
}

// ---- The summary cards ------------------------------------------------------------

function metric(label, value, unit = "") {
  return isNumber(value) ? { label, value: `${formatNumber(value)}${unit}` } : null;
}

function metricsMarkup(metrics) {
  const items = metrics.filter(Boolean);
  if (!items.length) return "";
  return html`<dl class="summary-metrics">${items.map((m) => html`<div class="summary-metric"><dt>${m.label}</dt><dd>${m.value}</dd></div>`)}</dl>`;
}

function contextMarkup(pairs) {
  const items = pairs.filter(Boolean);
  if (!items.length) return "";
  return html`<dl class="summary-context">${items.map(([label, value]) => html`<div><dt>${label}</dt><dd>${value}</dd></div>`)}</dl>`;
}

function limitationsMarkup(summary) {
  const list = summary?.limitations;
  if (!Array.isArray(list) || list.length === 0) return "";
  return html`<details class="summary-limitations"><summary>${S.limitations}</summary><ul>${list.map((item) => html`<li>${item}</li>`)}</ul></details>`;
}

function card(kind, eyebrow, title, engine, inner) {
  return html`<section class="panel result-summary summary-${kind}" data-summary="${kind}"><header class="summary-head"><div><p class="eyebrow">${eyebrow}</p><h3>${title}</h3></div><span class="summary-engine">${engine}</span></header>${inner}</section>`;
}

function engineName(summary, fallback) {
  const name = object(summary?.engine).name;
  return typeof name === "string" && name ? name : fallback;
}

const textOr = (value, fallback = TEXT.dash) => (value === undefined || value === null || value === "" ? fallback : String(value));

function trajectoryCard(summary) {
  const t = S.trajectory;
  const rmsd = object(summary.rmsd_A);
  const rmsf = object(summary.rmsf_A);
  const gyration = object(summary.radius_of_gyration_A);
  const metrics = [
    metric(t.frames, summary.analyzed_frames),
    metric(t.meanRmsd, rmsd.mean, S.angstrom),
    metric(t.maxRmsd, rmsd.maximum, S.angstrom),
    metric(t.meanRmsf, rmsf.mean, S.angstrom),
    metric(t.maxRmsf, rmsf.maximum, S.angstrom),
    metric(t.gyration, gyration.mean, S.angstrom),
  ];
  const context = [
    [t.selection, textOr(summary.selection)],
    [t.alignment, textOr(summary.alignment_selection)],
    rmsf.maximum_residue !== undefined && rmsf.maximum_residue !== null ? [t.mobile, String(rmsf.maximum_residue)] : null,
  ];
  return card("trajectory", S.verifiedResult, t.title, engineName(summary, t.engine),
    [metricsMarkup(metrics), contextMarkup(context), limitationsMarkup(summary)]);
}

function dockingCard(summary) {
  const d = S.docking;
  const metrics = [
    metric(d.best, summary.best_affinity_kcal_mol, S.kcal),
    metric(d.poses, summary.returned_modes),
    metric(d.exhaustiveness, summary.exhaustiveness),
    metric(d.window, summary.energy_range_kcal_mol, S.kcal),
  ];
  const center = Array.isArray(summary.center_A)
    ? `${summary.center_A.map((v) => (isNumber(v) ? formatNumber(v, 3) : String(v))).join(", ")}${S.angstrom}`
    : TEXT.dash;
  const size = Array.isArray(summary.box_size_A)
    ? `${summary.box_size_A.map((v) => (isNumber(v) ? formatNumber(v) : String(v))).join(" × ")}${S.angstrom}`
    : TEXT.dash;
  const context = [
    [d.center, center],
    [d.size, size],
    [d.preparation, textOr(object(summary.ligand_preparation).method)],
    [d.seed, textOr(summary.random_seed)],
  ];
  const poses = Array.isArray(summary.poses) ? summary.poses.slice(0, 5) : [];
  const rows = poses.map((p) => {
    const pose = object(p);
    const affinity = isNumber(pose.affinity_kcal_mol) ? formatNumber(pose.affinity_kcal_mol) : textOr(pose.affinity_kcal_mol);
    return html`<tr><td>${textOr(pose.pose)}</td><td>${affinity + S.kcal}</td></tr>`;
  });
  const table = html`<table class="summary-table"><caption>${d.tableCaption}</caption><thead><tr><th scope="col">${d.pose}</th><th scope="col">${d.affinity}</th></tr></thead><tbody>${rows}</tbody></table>`;
  return card("docking", S.verifiedResult, d.title, engineName(summary, d.engine),
    [metricsMarkup(metrics), contextMarkup(context), table, html`<p class="summary-caveat">${d.caveat}</p>`, limitationsMarkup(summary)]);
}

function predictionCard(summary, artifacts) {
  const p = S.prediction;
  const model = object(Array.isArray(summary.models) ? summary.models[0] : null);
  const pdbs = (artifacts ?? []).filter(isVerifiedPdb);
  const length = isNumber(summary.sequence_length) ? summary.sequence_length : isNumber(model.residue_count) ? model.residue_count : 0;
  const metrics = [
    { label: p.length, value: `${formatNumber(length)}${p.aa}` },
    isNumber(model.mean_plddt) ? { label: p.plddt, value: formatFixed(model.mean_plddt, 1) } : null,
    isNumber(model.fraction_confident_70) ? { label: p.confident, value: formatPercent(model.fraction_confident_70) } : null,
    { label: p.models, value: formatNumber(pdbs.length) },
  ];
  const first = pdbs[0];
  const actions = first
    ? html`<div class="summary-actions"><button type="button" class="button" data-inspector="view" data-artifact="${first.id}">${p.view}</button><button type="button" class="button" data-inspector="use" data-artifact="${first.id}">${p.use}</button><button type="button" class="button" data-inspector="download" data-artifact="${first.id}">${p.exportPdb}</button></div>`
    : html`<p class="summary-pending">${p.pending}</p>`;
  const method = typeof summary.method === "string" && summary.method ? summary.method : engineName(summary, p.engine);
  const title = typeof summary.sequence_name === "string" && summary.sequence_name ? summary.sequence_name : p.title;
  return card("prediction", p.eyebrow, title, method,
    [metricsMarkup(metrics), actions, html`<p class="summary-caveat">${p.caveat}</p>`]);
}

function recoveryCard(summary) {
  const r = S.recovery;
  const simulation = object(summary.simulation);
  const name = typeof simulation.name === "string" && simulation.name ? simulation.name : r.engine;
  const rejected = Array.isArray(simulation.rejected_resume_candidates) && simulation.rejected_resume_candidates.length
    ? simulation.rejected_resume_candidates.join(", ")
    : r.none;
  const context = [
    [r.candidate, String(simulation.resume_candidate_label)],
    [r.digest, `sha256:${String(simulation.resume_checkpoint_sha256 ?? "").slice(0, 16)}…`],
    [r.rejected, rejected],
  ];
  return card("recovery", r.eyebrow, r.title, name, contextMarkup(context));
}

// Every card whose condition holds, in the drawer's order.
export function summaryCards(summary, artifacts = []) {
  if (!summary || typeof summary !== "object" || Array.isArray(summary)) return html``;
  const cards = [];
  if (summary.workflow_id === "analysis.trajectory") cards.push(trajectoryCard(summary));
  if (summary.workflow_id === "drug.protein_ligand") cards.push(dockingCard(summary));
  if (summary.workflow_id === "protein.structure_prediction") cards.push(predictionCard(summary, artifacts));
  const simulation = object(summary.simulation);
  if (simulation.resumed === true && simulation.resume_candidate_label) cards.push(recoveryCard(summary));
  return html`${cards}`;
}
