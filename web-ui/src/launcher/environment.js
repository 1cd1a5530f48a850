// The environment check as the launcher needs it: whether the chosen target
// can run the workflow, drawn into #workflow-environment, and the readiness
// flag that enables launching. Answers that arrive after a newer check or
// after the drawer closed are dropped (the preflight generation).
import { TEXT } from "../texts.js";
import { failureMessage, request } from "../api/client.js";
import { profileById } from "../shell/components.js";
import { html, setMarkup } from "../shell/html.js";
import { generations, state } from "../shell/state.js";
import { RESOURCE_DEFAULTS } from "./sections.js";
import { refreshEnvironmentLine } from "./review.js";

const E = TEXT.launcher.environment;
const R = TEXT.launcher.preflight;

function panel(form) {
  return form.querySelector("#workflow-environment");
}

function draw(form, tone, heading, text, extra = "") {
  const target = panel(form);
  if (!target) return;
  target.dataset.tone = tone;
  setMarkup(target, html`<h3>${heading}</h3><p>${text}</p>${extra}`);
}

export function setReadiness(form, ready) {
  form.dataset.environmentReady = String(Boolean(ready));
  const button = form.querySelector("#run-submit");
  if (!button || button.getAttribute("aria-busy") === "true") return;
  const profileId = form.elements.namedItem("profile_id")?.value ?? "";
  button.disabled = !(state.connected && profileId && profileById(profileId) && ready);
}

// The parameters that decide a workflow's requirements.
export function preflightParameters(form) {
  const parameters = {};
  const value = (name) => {
    const control = form.elements.namedItem(name);
    return control && !control.disabled ? String(control.value ?? "").trim() : "";
  };
  if (value("engine")) parameters.engine = value("engine");
  parameters.validation_ns = value("validation_ns") ? Number(value("validation_ns")) : 0;
  if (value("md_engine")) parameters.md_engine = value("md_engine");
  if (value("prediction_method")) parameters.prediction_method = value("prediction_method");
  return parameters;
}

// The GPUs the launch would request: the preflight weighs them against what
// the target reports.
export function requestedGpus(form) {
  const control = form.elements.namedItem("gpus");
  if (!control || control.disabled) return 0;
  const gpus = Number(String(control.value ?? "").trim() || 0);
  return Number.isInteger(gpus) && gpus > 0 ? gpus : 0;
}

function environmentBody(form, profileId) {
  return JSON.stringify({ profile_id: profileId, parameters: preflightParameters(form), gpus: requestedGpus(form) });
}

const GPU_REQUEST_CHECK = "gpu_request";

// The missing GPU-request check of a report, if any.
export function gpuRequestCheck(report) {
  return (Array.isArray(report?.checks) ? report.checks : []).find((c) => c?.id === GPU_REQUEST_CHECK && c?.status !== "ready") ?? null;
}

const PIPELINE_CHECK = "pipeline";

// The check that blocks a run whose pipeline this version lacks, if any.
export function pipelineCheck(report) {
  return (Array.isArray(report?.checks) ? report.checks : []).find((c) => c?.id === PIPELINE_CHECK && c?.status !== "ready") ?? null;
}

// The sentence for a GPU request the target cannot meet: a form that allows
// no fewer than one GPU, or a mutation scan with MD validation (which the run
// validation refuses without one), cannot be told to ask for none.
function gpuSentence(form) {
  const least = Number(RESOURCE_DEFAULTS[form.dataset.workflowId ?? ""]?.gpu?.min ?? 0);
  if (least >= 1) return R.gpuRequired;
  if (form.dataset.workflowId === "protein.mutation_scan" && Number(preflightParameters(form).validation_ns) > 0) return R.gpuValidation;
  return R.gpuRequest(requestedGpus(form) || 1);
}

const TARGET_CHECK = "compute_target";

// The check that blocks every run on a target whose discovery found it
// cannot run one as configured (a missing bucket, container or queue), if any.
export function targetCheck(report) {
  return (Array.isArray(report?.checks) ? report.checks : []).find((c) => c?.id === TARGET_CHECK && c?.status !== "ready") ?? null;
}

// The capability check's own sentences for such a target.
const targetSentence = (check) => (Array.isArray(check?.guidance) ? check.guidance.map(String).filter(Boolean).join(" ") : "") || R.targetUnusable;

const pipelineSentence = (check) => String((Array.isArray(check?.guidance) ? check.guidance[0] : "") || R.pipelineMissing);

// Why the kept report refuses launching, as the launch's error sentence.
export function launchRefusal(form, fallback) {
  const pipeline = pipelineCheck(form.environmentReport);
  if (pipeline) return pipelineSentence(pipeline);
  const target = targetCheck(form.environmentReport);
  if (target) return targetSentence(target);
  return gpuRequestCheck(form.environmentReport) ? gpuSentence(form) : fallback;
}

// A failure message that ends as a sentence, so that the advice after it
// does not run on.
const sentence = (text) => {
  const trimmed = String(text ?? "").trim();
  return !trimmed || /[.!?…]$/.test(trimmed) ? trimmed : `${trimmed}.`;
};

// "A", "A and B", "A, B, and C".
export function joinList(items) {
  const list = items.map(String);
  if (list.length <= 1) return list[0] ?? "";
  if (list.length === 2) return `${list[0]} and ${list[1]}`;
  return `${list.slice(0, -1).join(", ")}, and ${list[list.length - 1]}`;
}

export function policySentence(policy, labels) {
  const sentence = Object.hasOwn(R.policies, policy) ? R.policies[policy] : null;
  return sentence ? sentence(joinList(labels)) : R.otherPolicy;
}

const missingChecks = (report) => (Array.isArray(report?.checks) ? report.checks : []).filter((c) => c?.status !== "ready");
const pythonOf = (report) => (typeof report?.scientific_python === "string" && report.scientific_python ? report.scientific_python : R.defaultPython);
const labelsOf = (checks) => checks.map((c) => String(c?.label ?? ""));

// The PDB identifier of a real run's structure input, when it has one: the
// control plane downloads that entry while it stages the run.
export function downloadedEntry(form) {
  if ((form.elements.namedItem("execution_mode")?.value ?? "real") !== "real") return "";
  const control = form.elements.namedItem("structure");
  if (!control || control.disabled) return "";
  const match = /^pdb:(?:\/\/)?([^/?#\s]+)$/i.exec(String(control.value ?? "").trim());
  return match ? match[1] : "";
}

function networkNote(form) {
  const entry = downloadedEntry(form);
  return entry ? html`<p class="env-network" role="note">${E.needsNetwork(entry)}</p>` : "";
}

export function installable(report) {
  const missing = missingChecks(report);
  return (
    report?.installation_policy === "user_approved_local" &&
    missing.length > 0 &&
    missing.every((c) => (c.installation_manager === "pip" || c.installation_manager === "conda") && Array.isArray(c.installation_packages) && c.installation_packages.length > 0)
  );
}

// What a ready check found: the product, its version and how it is there
// when the target reported them, else the capability keys detected.
const foundText = (c) => E.detected(typeof c?.found === "string" && c.found ? [c.found] : Array.isArray(c?.detected) ? c.detected : []);

// Ready checks whose version is below the catalogue's minimum: warnings,
// shown beside the verdict and never in its place.
function versionWarnings(checks) {
  const warnings = checks.filter((c) => c?.status === "ready" && typeof c?.warning === "string" && c.warning);
  return warnings.length
    ? html`<div class="env-warnings" role="note"><h4>${E.versionWarnings}</h4><ul>${warnings.map((c) => html`<li><strong>${c.label}</strong> ${c.warning}</li>`)}</ul></div>`
    : "";
}

// What the target's discovery warned of that does not stop the run: beside
// the verdict, never in its place.
function targetWarnings(report) {
  const warnings = (Array.isArray(report?.warnings) ? report.warnings : []).filter((w) => typeof w === "string" && w);
  return warnings.length ? html`<div class="env-warnings env-target-warnings" role="note"><h4>${R.targetWarnings}</h4><ul>${warnings.map((w) => html`<li>${w}</li>`)}</ul></div>` : "";
}

// Draws a report with an optional notice and error text; answers whether it
// allows launching by its checks (the caller sets readiness from can_launch).
export function drawReport(form, report, options = {}) {
  drawReportPanel(form, report, options);
  // The launch summary names the versions this report found.
  refreshEnvironmentLine(form);
  return !missingChecks(report).length;
}

function drawReportPanel(form, report, { notice = "", error = "", installFailed = false } = {}) {
  const checks = Array.isArray(report?.checks) ? report.checks : [];
  const missing = missingChecks(report);
  form.environmentReport = report;
  if (!missing.length) {
    // The ESMFold API folds on a public service: the check says what the
    // run will need that no engine shows.
    if (checks.some((c) => c?.id === "esmfold_api")) notice = notice ? `${notice} ${R.networkNeeded}` : R.networkNeeded;
    const lines = checks.map((c) => html`<li><strong>${c.label}</strong> ${foundText(c)}</li>`);
    draw(form, "ready", E.ready, R.readyText(notice), html`<ul class="env-checks">${lines}</ul>${versionWarnings(checks)}${targetWarnings(report)}${networkNote(form)}<button type="button" class="button" data-env-check>${E.recheck}</button>`);
    return true;
  }
  const pipeline = pipelineCheck(report);
  if (pipeline) {
    // Nothing on any target makes the run possible: no engine list, no
    // install, only the reason.
    draw(form, "warning", R.pipelineBlocked, pipelineSentence(pipeline));
    return false;
  }
  const target = targetCheck(report);
  if (target) {
    // Whatever is installed, nothing runs there until the target is mended:
    // the capability check's sentences, and no install.
    draw(form, "warning", R.targetBlocked, `${sentence(targetSentence(target))} ${R.targetTail}`, html`${targetWarnings(report)}<div class="env-actions"><button type="button" class="button" data-env-check>${E.checkAgain}</button></div>`);
    return false;
  }
  const gpu = gpuRequestCheck(report);
  const software = missing.filter((c) => c !== gpu);
  const labels = labelsOf(gpu ? software : missing);
  const canInstall = !installFailed && installable(report);
  let heading = canInstall ? R.readyToInstall : E.setupNeeded;
  let text = `${policySentence(report?.installation_policy, labels)} ${canInstall ? R.installTail(pythonOf(report)) : R.setupTail}`;
  if (gpu) {
    // The request, not the software, is what blocks the run.
    heading = R.gpuBlocked;
    text = gpuSentence(form);
    if (software.length) text += ` ${policySentence(report?.installation_policy, labels)} ${R.setupTail}`;
  } else if (installFailed) {
    heading = R.installFailed;
    text = R.installFailedText(sentence(error));
  }
  const extra = [networkNote(form)];
  if (notice) extra.push(html`<p class="env-notice">${notice}</p>`);
  if (error && !installFailed) extra.push(html`<p class="env-error" role="alert">${sentence(error)}</p>`);
  const manager = (c) => (c.installation_manager === "pip" || c.installation_manager === "conda" ? R.installWith[c.installation_manager] : R.manualSetup);
  extra.push(html`<ul class="env-checks">${missing.map((c) => html`<li><strong>${c.label}</strong> ${manager(c)}</li>`)}</ul>`);
  const warnings = versionWarnings(checks);
  if (warnings) extra.push(warnings);
  const advice = targetWarnings(report);
  if (advice) extra.push(advice);
  const guidance = missing.flatMap((c) => (Array.isArray(c.guidance) ? c.guidance.map((g) => [c.label, g]) : []));
  if (guidance.length) {
    extra.push(html`<details class="env-details"><summary>${R.details}</summary><ul>${guidance.map(([label, g]) => html`<li><strong>${label}</strong> <code>${g}</code></li>`)}</ul></details>`);
  }
  const install = canInstall ? html`<button type="button" class="button primary" data-env-install>${R.installButton(joinList(labels), labels.length)}</button>` : "";
  extra.push(html`<div class="env-actions">${install}<button type="button" class="button" data-env-check>${E.checkAgain}</button></div>`);
  draw(form, "warning", heading, text, html`${extra}`);
  if (installFailed) panel(form)?.querySelector("p")?.setAttribute("role", "alert");
  return false;
}

// Installs what the kept report lacks on this computer, then draws the
// report taken after the install.
export async function installEnvironment(form) {
  const report = form.environmentReport;
  if (!form.isConnected || !report || !panel(form)) return false;
  const profileId = form.elements.namedItem("profile_id")?.value ?? "";
  if (!profileId || form.environmentProfileId !== profileId) return false;
  const labels = joinList(labelsOf(missingChecks(report)));
  const python = pythonOf(report);
  const generation = ++generations.preflight;
  const workflowId = form.dataset.workflowId ?? "";
  draw(
    form,
    "installing",
    R.installing(labels),
    R.installingText(python),
    html`<div class="progress indeterminate" role="progressbar" aria-label="${R.installingLabel}"><span></span></div>`,
  );
  setReadiness(form, false);
  const current = () => generation === generations.preflight && form.isConnected;
  try {
    const answer = await request(`/workflows/${encodeURIComponent(workflowId)}/install`, {
      method: "POST",
      body: environmentBody(form, profileId),
      timeoutMs: 900000,
    });
    if (!current()) return false;
    const after = answer?.preflight;
    const ready = after?.can_launch === true;
    drawReport(form, after, { notice: ready ? R.installed(labels) : R.installIncomplete });
    setReadiness(form, ready);
    return ready;
  } catch (error) {
    if (!current()) return false;
    drawReport(form, report, { error: failureMessage(error), installFailed: true });
    setReadiness(form, false);
    return false;
  }
}

export async function environmentCheck(form) {
  if (!form.isConnected) return false;
  // Every check takes its generation first: one that needs no request (no
  // target, a mode without the scientific runtime) still supersedes an
  // earlier check whose answer is on its way.
  const generation = ++generations.preflight;
  const profileId = form.elements.namedItem("profile_id")?.value ?? "";
  if (!profileId) {
    draw(form, "none", E.selectTarget, E.selectTargetText);
    setReadiness(form, false);
    return false;
  }
  const mode = form.elements.namedItem("execution_mode")?.value ?? "real";
  if (mode !== "real") {
    draw(form, "none", E.nonScientific, E.nonScientificText);
    setReadiness(form, true);
    return true;
  }
  draw(form, "checking", E.checking, E.checkingText);
  setReadiness(form, false);
  const workflowId = form.dataset.workflowId ?? "";
  const current = () => generation === generations.preflight && form.isConnected;
  try {
    const report = await request(`/workflows/${encodeURIComponent(workflowId)}/preflight`, {
      method: "POST",
      body: environmentBody(form, profileId),
      timeoutMs: 120000,
    });
    if (!current()) return false;
    // An install acts only for the target whose report is on show.
    form.environmentProfileId = profileId;
    drawReport(form, report);
    const ready = report?.can_launch === true;
    setReadiness(form, ready);
    return ready;
  } catch (error) {
    if (!current()) return false;
    draw(form, "error", E.failed, E.failedText(failureMessage(error)), html`<button type="button" class="button" data-env-check>${E.tryAgain}</button>`);
    setReadiness(form, false);
    return false;
  }
}
