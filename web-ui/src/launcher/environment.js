// The environment check as the launcher needs it: whether the chosen target
// can run the workflow, drawn into #workflow-environment, and the readiness
// flag that enables launching. Answers that arrive after a newer check or
// after the drawer closed are dropped (the preflight generation).
import { TEXT } from "../texts.js";
import { failureMessage, request } from "../api/client.js";
import { profileById } from "../shell/components.js";
import { escapeHtml } from "../shell/format.js";
import { generations, state } from "../shell/state.js";

const E = TEXT.launcher.environment;

function panel(form) {
  return form.querySelector("#workflow-environment");
}

function draw(form, tone, heading, text, extra = "") {
  const target = panel(form);
  if (!target) return;
  target.dataset.tone = tone;
  target.innerHTML = `<h3>${escapeHtml(heading)}</h3><p>${escapeHtml(text)}</p>${extra}`;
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

export function drawReport(form, report) {
  const checks = Array.isArray(report?.checks) ? report.checks : [];
  const missing = checks.filter((c) => c?.status !== "ready");
  form.environmentReport = report;
  if (!missing.length) {
    const lines = checks
      .map((c) => `<li><strong>${escapeHtml(c.label)}</strong> ${escapeHtml(E.detected(Array.isArray(c.detected) ? c.detected : []))}</li>`)
      .join("");
    draw(form, "ready", E.ready, E.readyText, `<ul class="env-checks">${lines}</ul><button type="button" class="button" data-env-check>${escapeHtml(E.recheck)}</button>`);
    return true;
  }
  const lines = missing.map((c) => `<li><strong>${escapeHtml(c.label)}</strong> ${escapeHtml(E.missing)}</li>`).join("");
  draw(form, "warning", E.setupNeeded, "", `<ul class="env-checks">${lines}</ul><button type="button" class="button" data-env-check>${escapeHtml(E.checkAgain)}</button>`);
  return false;
}

export async function environmentCheck(form) {
  if (!form.isConnected) return false;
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
  const generation = ++generations.preflight;
  draw(form, "checking", E.checking, E.checkingText);
  setReadiness(form, false);
  const workflowId = form.elements.namedItem("workflow_id")?.value ?? "";
  const current = () => generation === generations.preflight && form.isConnected;
  try {
    const report = await request(`/workflows/${encodeURIComponent(workflowId)}/preflight`, {
      method: "POST",
      body: JSON.stringify({ profile_id: profileId, parameters: preflightParameters(form) }),
      timeoutMs: 120000,
    });
    if (!current()) return false;
    drawReport(form, report);
    const ready = report?.can_launch === true;
    setReadiness(form, ready);
    return ready;
  } catch (error) {
    if (!current()) return false;
    draw(form, "error", E.failed, E.failedText(failureMessage(error)), `<button type="button" class="button" data-env-check>${escapeHtml(E.tryAgain)}</button>`);
    setReadiness(form, false);
    return false;
  }
}
