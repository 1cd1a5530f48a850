// Markup pieces that several views share: the run table, workflow and
// resource cards, empty states and the form error line.
import { TEXT } from "../texts.js";
import {
  backendName,
  categoryOf,
  escapeHtml,
  executionMode,
  isRunnable,
  jobWorkflowName,
  modeLabel,
  profileStatus,
  progressPercentage,
  relativeTime,
  shortId,
} from "./format.js";
import { categoryIcon, icon, providerMark } from "./icons.js";
import { state } from "./state.js";

export function profileById(id) {
  return state.profiles.find((p) => p.id === id) ?? null;
}

export function modeBadge(mode) {
  const m = executionMode(mode);
  return `<b class="execution-mode-badge mode-${m}">${escapeHtml(TEXT.executionModes[m].label)}</b>`;
}

export function emptyState(title, text, buttonLabel, action) {
  return `<div class="empty-state"><span class="empty-mark">${icon("spark")}</span><h3>${escapeHtml(title)}</h3><p>${escapeHtml(text)}</p>
<button type="button" class="button primary" data-action="${escapeHtml(action)}">${icon("plus")}<span>${escapeHtml(buttonLabel)}</span></button></div>`;
}

export function inlineEmpty(text, linkLabel, view) {
  return `<p class="inline-empty">${escapeHtml(text)} <button type="button" class="link-button" data-view="${escapeHtml(view)}">${escapeHtml(linkLabel)}</button></p>`;
}

export function chip(label, tone = "none") {
  return `<span class="chip tone-${escapeHtml(tone)}">${escapeHtml(label)}</span>`;
}

function runRow(job, now) {
  const name = jobWorkflowName(job, state.workflows);
  const pct = progressPercentage(job);
  const st = String(job.state ?? "");
  const profile = profileById(job.target_profile_id);
  const compute = profile
    ? `${providerMark(profile.backend_type)}<span class="run-compute-name">${escapeHtml(profile.name)}</span>`
    : `<span class="muted">${escapeHtml(TEXT.runTable.notAssigned)}</span>`;
  const label = TEXT.runTable.rowLabel(name, modeLabel(job.mode), st, pct);
  return `<button type="button" class="run-row" data-job="${escapeHtml(job.id)}" aria-label="${escapeHtml(label)}">
<span class="cell cell-run"><span class="state-mark state-${escapeHtml(st)}" aria-hidden="true"></span><span class="run-text"><span class="run-name">${escapeHtml(name)}</span><span class="run-meta">#${escapeHtml(shortId(job.id))} · ${escapeHtml(st)} ${modeBadge(job.mode)}</span></span></span>
<span class="cell cell-compute">${compute}</span>
<span class="cell cell-progress"><span class="progress"><span class="progress-bar state-${escapeHtml(st)}" style="width: ${pct}%"></span></span><span class="progress-value">${pct}%</span></span>
<span class="cell cell-updated">${escapeHtml(relativeTime(job.updated_at, now))}</span>
<span class="cell cell-chevron" aria-hidden="true">${icon("chevron")}</span></button>`;
}

// With `keyed` (an array), the rows are handed over there as [job id,
// markup] and the table's row group is left empty for the render to fill.
export function runTable(jobs, now = Date.now(), keyed = null) {
  if (jobs.length === 0) {
    return emptyState(TEXT.runTable.emptyTitle, TEXT.runTable.emptyText, TEXT.newRun, "new-run");
  }
  const t = TEXT.runTable;
  let rows = "";
  if (keyed) for (const job of jobs) keyed.push([String(job.id), runRow(job, now)]);
  else rows = jobs.map((job) => runRow(job, now)).join("");
  return `<div class="run-table" role="table" aria-label="${escapeHtml(t.label)}">
<div class="run-head" role="row"><span role="columnheader">${escapeHtml(t.run)}</span><span role="columnheader">${escapeHtml(t.compute)}</span><span role="columnheader">${escapeHtml(t.progress)}</span><span role="columnheader">${escapeHtml(t.updated)}</span><span role="columnheader" aria-hidden="true"></span></div>
<div class="run-rows">${rows}</div></div>`;
}

export function workflowCard(workflow, { compact = false } = {}) {
  const runnable = isRunnable(workflow);
  const cls = ["workflow-card", compact ? "compact" : "", runnable ? "" : "planned"].filter(Boolean).join(" ");
  return `<button type="button" class="${cls}" data-workflow="${escapeHtml(workflow.id)}"${runnable ? "" : ' aria-disabled="true"'}>
${icon(categoryIcon(categoryOf(workflow)), "workflow-icon")}<span class="workflow-text"><span class="workflow-name">${escapeHtml(workflow.name)}</span>${compact ? "" : `<span class="workflow-description">${escapeHtml(workflow.description ?? "")}</span>`}</span>
<span class="tag readiness-${escapeHtml(workflow.readiness)}">${escapeHtml(workflow.readiness ?? "")}</span>${icon("chevron", "card-chevron")}</button>`;
}

export function resourceCard(profile) {
  const status = profileStatus(profile);
  return `<button type="button" class="resource-card" data-profile="${escapeHtml(profile.id)}">${providerMark(profile.backend_type)}
<span class="resource-text"><span class="resource-name">${escapeHtml(profile.name)}</span><span class="resource-type">${escapeHtml(backendName(profile.backend_type))}</span></span>${chip(status.label, status.tone)}</button>`;
}

export function heading(eyebrow, title, text, aside = "") {
  return `<header class="view-heading"><div class="view-heading-text">${eyebrow ? `<p class="eyebrow">${escapeHtml(eyebrow)}</p>` : ""}<h1>${escapeHtml(title)}</h1>${text ? `<p class="lede">${escapeHtml(text)}</p>` : ""}</div>${aside}</header>`;
}

// The alert line of a form: shown just before its footer, or removed.
export function formErrorLine(form, text) {
  if (!form) return;
  let line = form.querySelector(".form-error");
  if (!text) {
    line?.remove();
    return;
  }
  if (!line) {
    line = document.createElement("p");
    line.className = "form-error";
    line.setAttribute("role", "alert");
    line.tabIndex = -1;
    const footer = form.querySelector(".drawer-actions");
    if (footer) footer.before(line);
    else form.append(line);
  }
  line.textContent = text;
  line.focus();
}
