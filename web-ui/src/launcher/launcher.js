// The run launcher: the "New simulation" drawer that turns one catalogue
// workflow into a draft job, and optionally its submission to a compute
// target (or, for custom sites, an exact destination review to approve).
import { TEXT } from "../texts.js";
import { ApiError, failureMessage, request } from "../api/client.js";
import { loadWorkspace } from "../api/workspace.js";
import { formErrorLine, profileById } from "../shell/components.js";
import { accessPath, backendName, executionMode, isRunnable, localeDateTime } from "../shell/format.js";
import { html, markup, setMarkup } from "../shell/html.js";
import { features } from "../shell/features.js";
import { icon, providerMark } from "../shell/icons.js";
import { closeOverlay, openOverlay, overlayMarkup } from "../shell/overlay.js";
import { render } from "../shell/render.js";
import { state } from "../shell/state.js";
import { toast } from "../shell/toast.js";
import { bridgePresent, servedByShell } from "../shell/bootstrap.js";
import { environmentCheck, installEnvironment, launchRefusal, setReadiness } from "./environment.js";
import { drawCheckpointNotice, drawSummary } from "./review.js";
import { boundFieldsMarkup, checkNumber, fieldMarkup, fileStatusText, filterName, flatFields, inputRef } from "./fields.js";
import { displayFileName, fileUriPath, pathToFileUri } from "./paths.js";
import { sectionFor } from "./sections.js";
import "./workflow-sections.js";

const L = TEXT.launcher;
export const MODE_ORDER = ["real", "demo", "dry_run", "synthetic"];

// ---- Execution-mode vocabulary ---------------------------------------------

export function workflowModes(workflow) {
  const supported = Array.isArray(workflow?.supported_modes) ? workflow.supported_modes : [];
  const modes = MODE_ORDER.filter((m) => supported.includes(m));
  return modes.length ? modes : ["real"];
}

export function modeNotice(mode, { compact = false } = {}) {
  const m = executionMode(mode);
  const entry = TEXT.executionModes[m];
  const cls = ["execution-mode-notice", `mode-${m}`, compact ? "compact" : ""].filter(Boolean).join(" ");
  return html`<div class="${cls}" role="${m === "real" ? "status" : "alert"}"><span class="mode-label">${entry.label}</span> <strong>${entry.headline}</strong> <small>${entry.description}</small></div>`;
}

// ---- Markup ------------------------------------------------------------------

function options(list, selected) {
  return html`${list.map(([value, label]) => html`<option value="${value}"${value === selected ? html` selected` : ""}>${label}</option>`)}`;
}

function launchableProfiles() {
  return state.profiles.filter((p) => p.enabled && !p._preview);
}

function profileSelect() {
  const profiles = launchableProfiles();
  const selected = profiles[0]?.id ?? "";
  const groups = ["local", "bring_your_own"].map((path) => {
    const inPath = profiles.filter((p) => accessPath(p) === path);
    if (!inPath.length) return "";
    return html`<optgroup label="${TEXT.accessPaths[path].title}">${options(
      inPath.map((p) => [p.id, L.profileOption(p.name, backendName(p.backend_type))]),
      selected,
    )}</optgroup>`;
  });
  return html`<select id="run-profile" name="profile_id"><option value=""${selected ? "" : html` selected`}>${L.assignLater}</option>${groups}</select>`;
}

function step(number, title, note, body) {
  return html`<section class="launch-step"><header class="step-head"><span class="step-number">${number}</span><div><h3>${title}</h3><p class="note">${note}</p></div></header>${body}</section>`;
}

function formMarkup(workflow, workflows, projectId) {
  const projects = state.projects.filter((p) => !p._preview);
  const chosenProject = projects.find((p) => p.id === projectId)?.id ?? projects[0]?.id ?? "";
  const projectOptions = projects.length
    ? options(projects.map((p) => [p.id, p.name]), chosenProject)
    : html`<option value="" selected>${L.createProject}</option>`;
  const modes = workflowModes(workflow);
  const section = sectionFor(workflow.id);
  const field = (id, label, control, note = "") =>
    html`<div class="field"><label class="field-label" for="${id}">${label}</label>${control}${note ? html`<span class="field-help">${note}</span>` : ""}</div>`;
  const step1 = step(
    1,
    L.step1,
    L.step1Note,
    html`<div class="field-grid">${field("run-project", L.project, html`<select id="run-project" name="project_id">${projectOptions}</select>`, L.projectNote)}
${field("run-workflow", L.workflow, html`<select id="run-workflow" name="workflow_id">${options(workflows.map((w) => [w.id, L.workflowOption(w.name, w.readiness)]), workflow.id)}</select>`)}
${field("run-mode", L.executionMode, html`<select id="run-mode" name="execution_mode">${options(modes.map((m) => [m, TEXT.executionModes[m].label]), modes[0])}</select>`, L.modeNote)}</div>`,
  );
  const step2 = step(2, section.step2, section.step2Note, html`<div class="field-grid">${section.fields.map((f) => fieldMarkup(f))}</div>`);
  const step3 = step(3, L.step3, L.step3Note, field("run-profile", L.computeTarget, profileSelect()));
  const advanced = html`<details class="advanced"${state.mode === "advanced" ? html` open` : ""}><summary>${L.advanced} <span class="summary-caption">${L.advancedCaption}</span></summary><div class="field-grid">${section.advanced(workflow.id).map((f) => fieldMarkup(f))}</div></details>`;
  const disabled = state.connected ? "" : html` disabled`;
  return html`<form id="run-form" class="overlay-form launch-form" novalidate data-workflow-id="${workflow.id}">${step1}${step2}${step3}${advanced}
<div id="execution-mode-notice">${modeNotice(modes[0])}</div>
<section id="workflow-environment" class="environment-panel" aria-live="polite"><h3>${L.envChecking}</h3><p>${L.envCheckingText}</p></section>
<section id="launch-review" class="launch-review"></section>
<section id="custom-submission-review" class="custom-review" hidden tabindex="-1"></section>
<footer class="drawer-actions"><button type="button" class="button" data-action="close-overlay">${L.cancel}</button><button type="button" class="button" id="run-save-draft"${disabled}>${L.saveDraft}</button><button type="submit" class="button primary" id="run-submit" disabled>${launchLabel(L.launch)}</button></footer></form>`;
}

function launchLabel(text) {
  return html`<span>${text}</span>${markup(icon("arrow"))}`;
}

// ---- Opening -------------------------------------------------------------------

// Fields described by the section of the form's workflow, by name.
function fieldsOf(form) {
  const workflowId = form.dataset.workflowId;
  const section = sectionFor(workflowId);
  return new Map(flatFields([...section.fields, ...section.advanced(workflowId)]).map((f) => [f.name, f]));
}

function fileFieldNames(form) {
  return [...form.querySelectorAll("[data-file-field]")].map((el) => el.dataset.fileField);
}

export function refreshFileStatus(form, name) {
  const input = form.elements.namedItem(name);
  const status = form.querySelector(`#workflow-file-status-${name}`);
  if (!input || !status) return;
  if (!(name === "fasta" && status.dataset.tone)) status.textContent = fileStatusText(input.value);
  const button = form.querySelector(`[data-file-picker="${name}"]`);
  if (button) button.textContent = /^file:\/\//i.test(input.value.trim()) ? L.changeFile : L.chooseFile;
}

// An edited file field no longer names the bound file: its digest fields go.
function dropStaleBound(form, name) {
  const holder = form.querySelector(`[data-bound-for="${name}"]`);
  const bound = form.elements.namedItem(`input_bound_uri__${name}`);
  const value = form.elements.namedItem(name)?.value.trim() ?? "";
  if (holder && bound && String(bound.value).trim() !== value) holder.replaceChildren();
}

function setBound(form, name, ref) {
  const holder = form.querySelector(`[data-bound-for="${name}"]`);
  if (!holder) return;
  setMarkup(holder, markup(ref && ref.uri && ref.sha256 ? boundFieldsMarkup(name, ref) : ""));
}

// Preset values: `inputs` maps a file field to a URI text or an InputRef;
// `preset` maps any field key of the form to its value, the bound digest
// fields of a file field included (input_sha256__ligand, ...).
function applyPreset(form, { inputs = {}, preset = {} }) {
  const files = new Set(fileFieldNames(form));
  const refs = {};
  for (const [name, value] of Object.entries(inputs ?? {})) {
    if (!files.has(name)) continue;
    refs[name] = typeof value === "string" ? { uri: value } : { ...(value ?? {}) };
  }
  for (const [key, value] of Object.entries(preset ?? {})) {
    if (files.has(key)) refs[key] = { ...(refs[key] ?? {}), uri: value?.uri ?? String(value ?? "") };
  }
  for (const name of files) {
    const digest = preset?.[`input_sha256__${name}`];
    if (digest === undefined) continue;
    refs[name] = {
      ...(refs[name] ?? {}),
      uri: refs[name]?.uri ?? "",
      sha256: String(digest),
      size_bytes: preset[`input_size_bytes__${name}`] === undefined ? refs[name]?.size_bytes : Number(preset[`input_size_bytes__${name}`]),
      media_type: preset[`input_media_type__${name}`] ?? refs[name]?.media_type,
    };
    if (preset[`input_bound_uri__${name}`] !== undefined) refs[name].boundUri = String(preset[`input_bound_uri__${name}`]);
  }
  for (const [name, ref] of Object.entries(refs)) {
    const input = form.elements.namedItem(name);
    if (!input) continue;
    input.value = String(ref.uri ?? "");
    input.removeAttribute("pattern");
    if (ref.sha256) setBound(form, name, { ...ref, uri: ref.boundUri ?? ref.uri });
    refreshFileStatus(form, name);
  }
  for (const [key, value] of Object.entries(preset ?? {})) {
    if (files.has(key) || /^input_(bound_uri|sha256|size_bytes|media_type)__/.test(key)) continue;
    const control = form.elements.namedItem(key);
    if (!control || control.type === "hidden") continue;
    if (control.type === "checkbox") control.checked = value === true || value === "true";
    else control.value = String(value ?? "");
  }
}

export function openLauncher({ workflowId, projectId = "", inputs = {}, preset = {} } = {}) {
  const id = workflowId || "protein.basic_md";
  const known = state.workflows.find((w) => w.id === id);
  if (known && !isRunnable(known)) {
    toast(L.notRunnable, "warning");
    return;
  }
  const workflows = state.workflows.filter(isRunnable);
  const workflow = workflows.find((w) => w.id === id) ?? workflows[0];
  if (!workflow) {
    toast(L.noneRunnable, "error");
    return;
  }
  const first = sectionFor(workflow.id).fields.find((f) => f.kind === "file");
  const focus = first ? `[data-file-picker="${first.name}"]` : "#run-workflow";
  openOverlay(
    overlayMarkup({ kind: "drawer", eyebrow: L.eyebrow, title: L.title, titleId: "run-title", body: formMarkup(workflow, workflows, projectId) }),
    focus,
  );
  const form = document.getElementById("run-form");
  if (!form) return;
  for (const name of fileFieldNames(form)) refreshFileStatus(form, name);
  applyPreset(form, { inputs, preset });
  gromacsRule(form);
  checkpointControls(form);
  drawSummary(form);
  environmentCheck(form);
}

// ---- Rules on change ---------------------------------------------------------------

function gromacsRule(form) {
  const engine = form.elements.namedItem("engine");
  const field = form.elements.namedItem("equilibration_ns");
  if (!engine || !field) return;
  const gromacs = engine.value === "gromacs";
  field.disabled = !gromacs;
  field.closest(".field")?.classList.toggle("dimmed", !gromacs);
  let note = form.querySelector("#note-equilibration_ns");
  if (!note) {
    note = document.createElement("span");
    note.className = "field-help";
    note.id = "note-equilibration_ns";
    field.closest(".field")?.append(note);
  }
  note.textContent = gromacs ? L.basicMd.equilibrationGromacs : L.basicMd.equilibrationOpenmm;
}

function currentWorkflow(form) {
  return state.workflows.find((w) => w.id === form.dataset.workflowId) ?? null;
}

export function checkpointControls(form) {
  const policy = form.elements.namedItem("checkpoint_mode");
  const interval = form.elements.namedItem("checkpoint_interval_minutes");
  if (!policy) return;
  const mode = form.elements.namedItem("execution_mode")?.value;
  const engine = form.elements.namedItem("engine")?.value ?? "";
  const engines = currentWorkflow(form)?.checkpoint_engines ?? [];
  const canCheckpoint = mode === "real" && Array.isArray(engines) && engines.includes(engine);
  const periodic = policy.querySelector('option[value="periodic"]');
  if (periodic) periodic.disabled = !canCheckpoint;
  if (!canCheckpoint && policy.value === "periodic") policy.value = "disabled";
  if (interval) interval.disabled = policy.value !== "periodic";
  drawCheckpointNotice(form, { canCheckpoint });
}

function showModeNotice(form) {
  const holder = form.querySelector("#execution-mode-notice");
  if (holder) setMarkup(holder, modeNotice(form.elements.namedItem("execution_mode")?.value));
}

function submitButton(form) {
  return form.querySelector("#run-submit");
}

function setSubmitLabel(form, text) {
  const button = submitButton(form);
  if (button) setMarkup(button, launchLabel(text));
}

export function discardReview(form) {
  const reviewId = form.dataset.submissionReviewId ?? "";
  const held = "submissionReviewId" in form.dataset || "reviewedProfileId" in form.dataset;
  if (held) {
    delete form.dataset.submissionReviewId;
    delete form.dataset.reviewedProfileId;
    if (reviewId && state.connected) {
      request(`/submission-reviews/${encodeURIComponent(reviewId)}`, { method: "DELETE" }).catch(() => {});
    }
  }
  const panel = form.querySelector("#custom-submission-review");
  if (panel) {
    panel.hidden = true;
    panel.replaceChildren();
  }
  if (submitButton(form)?.getAttribute("aria-busy") !== "true") setSubmitLabel(form, L.launch);
}

function inputsChanged(form) {
  if (form.dataset.pendingJobId) delete form.dataset.pendingJobId;
  if (form.querySelector(".form-error")) formErrorLine(form, L.inputsChanged);
}

function onInput(form, event) {
  const target = event.target;
  if (target?.name && fileFieldNames(form).includes(target.name)) {
    refreshFileStatus(form, target.name);
    dropStaleBound(form, target.name);
  }
  const field = target?.name ? fieldsOf(form).get(target.name) : null;
  if (field?.kind === "number") checkNumber(target, field);
  else if (target?.name === "checkpoint_interval_minutes") checkNumber(target, { min: 1, max: 1440, default: 15, whole: true });
  discardReview(form);
  inputsChanged(form);
  drawSummary(form);
}

function onChange(form, event) {
  const name = event.target?.name;
  if (name !== "workflow_id") drawSummary(form);
  switch (name) {
    case "workflow_id":
      openLauncher({ workflowId: event.target.value });
      return;
    case "engine":
      gromacsRule(form);
      checkpointControls(form);
      environmentCheck(form);
      return;
    case "execution_mode":
      showModeNotice(form);
      checkpointControls(form);
      environmentCheck(form);
      return;
    case "profile_id":
      checkpointControls(form);
      environmentCheck(form);
      return;
    case "gpus":
    case "validation_ns":
    case "md_engine":
    case "prediction_method":
    // A PDB identifier in place of a file adds the download to the check.
    case "structure":
      environmentCheck(form);
      return;
    case "checkpoint_mode":
    case "checkpoint_interval_minutes":
      checkpointControls(form);
      return;
    case "fasta":
      fastaCheck(form);
      return;
    default:
  }
}

// ---- File picker and FASTA check ---------------------------------------------------

async function pickPath(field) {
  const options = {
    title: L.pickerTitle(field?.label),
    multiple: false,
    directory: false,
  };
  if (field?.extensions?.length) options.filters = [{ name: filterName(field), extensions: field.extensions }];
  const hook = globalThis.window?.__QUVELA_FILE_PICKER__;
  if (typeof hook === "function") return hook(options);
  if (!(servedByShell() || bridgePresent()) || !features.loadDialog) throw new Error(L.pickerUnavailable);
  const dialog = await features.loadDialog();
  return dialog.open(options);
}

export async function chooseFile(form, name) {
  const button = form.querySelector(`[data-file-picker="${name}"]`);
  const field = fieldsOf(form).get(name) ?? { name, label: "" };
  if (button) {
    button.disabled = true;
    button.setAttribute("aria-busy", "true");
  }
  try {
    let answer = await pickPath(field);
    if (Array.isArray(answer)) answer = answer[0];
    if (answer === null || answer === undefined || answer === "") return;
    const uri = pathToFileUri(answer);
    const input = form.elements.namedItem(name);
    if (!input || !form.isConnected) return;
    input.value = uri;
    input.dispatchEvent(new Event("input", { bubbles: true }));
    refreshFileStatus(form, name);
    if (name === "fasta") fastaCheck(form);
    if (name === "structure") environmentCheck(form);
    input.focus();
  } catch (error) {
    toast(failureMessage(error), "error");
  } finally {
    if (button) {
      button.disabled = false;
      button.removeAttribute("aria-busy");
    }
  }
}

function fastaStatus(form, text, tone) {
  const status = form.querySelector("#workflow-file-status-fasta");
  if (!status) return;
  status.textContent = text;
  status.dataset.tone = tone;
}

// Answers true when the FASTA field holds one accepted local FASTA file.
export async function fastaCheck(form) {
  const input = form.elements.namedItem("fasta");
  if (!input || !form.querySelector("#workflow-file-status-fasta")) return true;
  const value = input.value.trim();
  const fail = (message) => {
    fastaStatus(form, message, "error");
    input.setCustomValidity(message);
    return false;
  };
  if (!/^file:\/\//i.test(value) || !/\.(fa|faa|fasta)$/i.test(fileUriPath(value))) return fail(L.fastaInvalid);
  fastaStatus(form, L.fastaInspecting, "checking");
  try {
    const hook = globalThis.window?.__QUVELA_FASTA_INSPECTOR__;
    const answer =
      typeof hook === "function"
        ? await hook(value)
        : await request("/workflows/protein.structure_prediction/inspect-fasta", { method: "POST", body: JSON.stringify({ uri: value }) });
    if (input.value.trim() !== value) return false;
    if (answer?.accepted === true) {
      fastaStatus(form, L.fastaAccepted(answer.filename || displayFileName(value), String(answer.message ?? "")), "success");
      input.setCustomValidity("");
      return true;
    }
    return fail(String(answer?.message ?? ""));
  } catch (error) {
    return fail(failureMessage(error));
  }
}

// ---- Body building ---------------------------------------------------------------

function reader(form) {
  const data = new FormData(form);
  return (name) => (data.has(name) ? String(data.get(name)) : null);
}

async function resolveProject(form) {
  const chosen = form.elements.namedItem("project_id")?.value ?? "";
  const projects = state.projects.filter((p) => !p._preview);
  if (chosen) {
    if (!projects.some((p) => p.id === chosen)) throw new Error(L.projectGone);
    return chosen;
  }
  if (projects.length) return projects[0].id;
  const created = await request("/projects", { method: "POST", body: JSON.stringify(L.defaultProject) });
  // The project exists from now on: later attempts of this form use it.
  state.projects = [...state.projects, created];
  const select = form.elements.namedItem("project_id");
  if (select && created?.id) {
    setMarkup(select, html`<option value="${created.id}" selected>${created.name ?? L.defaultProject.name}</option>`);
  }
  return created.id;
}

export function buildBody(form, projectId) {
  const read = reader(form);
  const workflowId = form.dataset.workflowId;
  const mode = executionMode(read("execution_mode"));
  const section = sectionFor(workflowId);
  const body = section.body({ workflowId, mode, read, input: (name) => inputRef(name, read) });
  return { project_id: projectId, ...body };
}

function validForm(form) {
  for (const [name, field] of fieldsOf(form)) {
    if (field.kind === "number") checkNumber(form.elements.namedItem(name), field);
  }
  const interval = form.elements.namedItem("checkpoint_interval_minutes");
  if (interval) checkNumber(interval, { min: 1, max: 1440, default: 15, whole: true, required: true });
  return typeof form.reportValidity !== "function" || form.reportValidity();
}

// The drawer closes, the runs view shows, and the workspace is read again
// before the toast: a render removes any overlay, so the load must have
// ended before the user can open the next one.
async function afterSuccess(form, message, kind = "success") {
  if (!form.isConnected) {
    await loadWorkspace({ quiet: true });
    return;
  }
  closeOverlay();
  state.view = "runs";
  render("runs");
  await loadWorkspace({ quiet: true });
  toast(message, kind);
}

// ---- Save draft -------------------------------------------------------------------

export async function saveDraft(form) {
  const button = form.querySelector("#run-save-draft");
  if (!button || button.disabled) return;
  if (!validForm(form)) return;
  formErrorLine(form, "");
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  button.textContent = L.savingDraft;
  discardReview(form);
  try {
    const projectId = await resolveProject(form);
    const body = buildBody(form, projectId);
    await request("/jobs", { method: "POST", body: JSON.stringify(body) });
    await afterSuccess(form, L.draftSaved);
  } catch (error) {
    if (!form.isConnected) return;
    button.disabled = !state.connected;
    button.removeAttribute("aria-busy");
    button.textContent = L.saveDraft;
    formErrorLine(form, failureMessage(error));
  }
}

// ---- Validate & launch --------------------------------------------------------------

function reviewPanel(review) {
  const R = L.review;
  const code = (v) => html`<code>${v ?? ""}</code>`;
  const rows = [
    [R.sshDestination, code(`${review.ssh_target ?? ""}:${review.port ?? ""}`)],
    review.proxy_jump ? [R.proxyJump, code(review.proxy_jump)] : null,
    [R.approvedRoot, code(review.remote_root)],
    [R.exactPath, code(review.remote_path)],
    [R.runAttempt, html`${code(review.run_spec_id)} ${code(review.attempt_id)}`],
    [R.bundle, code(`sha256:${review.manifest_sha256 ?? ""}`)],
    [R.stage, code(`sha256:${review.staging_fingerprint ?? ""}`)],
    [R.adapter, code(`${review.adapter_id ?? ""} · v${review.wrapper_version ?? ""}`)],
    [R.wrapper, code(`sha256:${review.wrapper_sha256 ?? ""}`)],
    [R.allowedWrappers, markup((Array.isArray(review.wrapper_commands) ? review.wrapper_commands : []).map((v) => code(v)).join(" "))],
    [R.transport, review.transport ?? ""],
    [R.expires, localeDateTime(review.expires_at)],
  ].filter(Boolean);
  return html`<header class="panel-head"><div><p class="eyebrow">${R.eyebrow}</p><h3>${R.title}</h3></div>${markup(providerMark("custom"))}</header>
<p>${R.text}</p><dl class="review-list">${rows.map(([term, value]) => html`<dt>${term}</dt><dd>${value}</dd>`)}</dl>
<p class="callout warning">${R.warning}</p>`;
}

function reviewInvalidated(message) {
  return /expired|changed|canceled|no longer matches/i.test(message);
}

// A submission cut off by a time-out or a lost connection may still have
// been accepted: the job's own state says which.
async function submittedState(jobId) {
  try {
    const job = await request(`/jobs/${encodeURIComponent(jobId)}`);
    return typeof job?.state === "string" ? job.state : "";
  } catch {
    return "";
  }
}

export async function launch(form) {
  const button = submitButton(form);
  if (!button || button.disabled) return;
  if (!validForm(form)) return;
  formErrorLine(form, "");
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  setSubmitLabel(form, L.validating);
  let approving = false;
  try {
    const profileId = form.elements.namedItem("profile_id")?.value ?? "";
    const profile = profileId ? profileById(profileId) : null;
    if (!profile || profile._preview) throw new Error(L.selectTarget);
    if (form.dataset.workflowId === "protein.structure_prediction" && !(await fastaCheck(form))) {
      throw new Error(form.elements.namedItem("fasta")?.validationMessage || L.fastaInvalid);
    }
    if (!(await environmentCheck(form))) throw new Error(launchRefusal(form, L.environmentBlocked));
    button.setAttribute("aria-busy", "true");
    button.disabled = true;
    const projectId = await resolveProject(form);
    const body = buildBody(form, projectId);
    if (profile.backend_type === "custom") {
      if (form.dataset.reviewedProfileId !== profile.id || !form.dataset.submissionReviewId) {
        const review = await request("/submission-reviews/custom", {
          method: "POST",
          body: JSON.stringify({ profile_id: profile.id, job: body }),
        });
        if (!form.isConnected) return;
        const panel = form.querySelector("#custom-submission-review");
        setMarkup(panel, reviewPanel(review ?? {}));
        panel.hidden = false;
        form.dataset.reviewedProfileId = profile.id;
        form.dataset.submissionReviewId = String(review?.review_id ?? review?.id ?? "");
        button.removeAttribute("aria-busy");
        button.disabled = false;
        setSubmitLabel(form, L.approveLaunch);
        panel.focus();
        return;
      }
      approving = true;
      await request(`/submission-reviews/${encodeURIComponent(form.dataset.submissionReviewId)}/approve`, { method: "POST" });
      delete form.dataset.submissionReviewId;
      delete form.dataset.reviewedProfileId;
    } else {
      if (!form.dataset.pendingJobId) {
        const created = await request("/jobs", { method: "POST", body: JSON.stringify(body) });
        form.dataset.pendingJobId = String(created?.job?.id ?? "");
      }
      const jobId = form.dataset.pendingJobId;
      try {
        await request(`/jobs/${encodeURIComponent(jobId)}/submit`, { method: "POST", body: JSON.stringify({ profile_id: profile.id }) });
      } catch (error) {
        if (!(error instanceof ApiError) || (error.code !== "timeout" && error.code !== "network")) throw error;
        const now = await submittedState(jobId);
        if (!now || now === "draft") throw error;
        delete form.dataset.pendingJobId;
        await afterSuccess(form, L.submitOutcome(now), ["failed", "canceled"].includes(now) ? "warning" : "success");
        return;
      }
      delete form.dataset.pendingJobId;
    }
    await afterSuccess(form, L.accepted);
  } catch (error) {
    if (!form.isConnected) return;
    const message = failureMessage(error);
    if (approving && reviewInvalidated(message)) discardReview(form);
    button.removeAttribute("aria-busy");
    setReadiness(form, form.dataset.environmentReady === "true");
    setSubmitLabel(form, form.dataset.submissionReviewId ? L.retryApproval : L.launch);
    formErrorLine(form, form.dataset.pendingJobId ? L.draftKept + message : message);
  }
}

// ---- Wiring -------------------------------------------------------------------------

function wireRunForm(overlay) {
  const form = overlay.querySelector("#run-form");
  if (!form || form.dataset.wired) return;
  form.dataset.wired = "true";
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    launch(form);
  });
  form.addEventListener("input", (event) => onInput(form, event));
  form.addEventListener("change", (event) => onChange(form, event));
  form.addEventListener("click", (event) => {
    const control = event.target instanceof Element ? event.target.closest("[data-file-picker],[data-env-check],[data-env-install],#run-save-draft") : null;
    if (!control || control.disabled) return;
    if (control.id === "run-save-draft") saveDraft(form);
    else if (control.dataset.filePicker !== undefined) chooseFile(form, control.dataset.filePicker);
    else if (control.dataset.envCheck !== undefined) environmentCheck(form);
    else if (control.dataset.envInstall !== undefined) installEnvironment(form);
  });
}

const previousBeforeClose = features.beforeOverlayClose;
features.beforeOverlayClose = (overlay) => {
  previousBeforeClose?.(overlay);
  const form = overlay.querySelector("#run-form");
  if (form) discardReview(form);
};
features.openLauncher = openLauncher;
features.wireOverlay.push(wireRunForm);
