// Markup pieces that several views share: the run table, workflow and
// resource cards, empty states and the form error line.
import { TEXT } from "../texts.js";
import {
  backendName,
  categoryOf,
  executionMode,
  isRunnable,
  jobWorkflowName,
  modeLabel,
  profileStatus,
  progressPercentage,
  relativeTime,
  shortId,
} from "./format.js";
import { html, markup } from "./html.js";
import { categoryIcon, icon, providerMark } from "./icons.js";
import { state } from "./state.js";

export function profileById(id) {
  return state.profiles.find((p) => p.id === id) ?? null;
}

// The icons are the page's own SVG.
const svg = (name, cls) => markup(icon(name, cls));

export function modeBadge(mode) {
  const m = executionMode(mode);
  return html`<b class="execution-mode-badge mode-${m}">${TEXT.executionModes[m].label}</b>`;
}

export function emptyState(title, text, buttonLabel, action) {
  return html`<div class="empty-state"><span class="empty-mark">${svg("spark")}</span><h3>${title}</h3><p>${text}</p>
<button type="button" class="button primary" data-action="${action}">${svg("plus")}<span>${buttonLabel}</span></button></div>`;
}

export function inlineEmpty(text, linkLabel, view) {
  return html`<p class="inline-empty">${text} <button type="button" class="link-button" data-view="${view}">${linkLabel}</button></p>`;
}

export function chip(label, tone = "none") {
  return html`<span class="chip tone-${tone}">${label}</span>`;
}

function runRow(job, now) {
  const name = jobWorkflowName(job, state.workflows);
  const pct = progressPercentage(job);
  const st = String(job.state ?? "");
  const profile = profileById(job.target_profile_id);
  const compute = profile
    ? html`${markup(providerMark(profile.backend_type))}<span class="run-compute-name">${profile.name}</span>`
    : html`<span class="muted">${TEXT.runTable.notAssigned}</span>`;
  const label = TEXT.runTable.rowLabel(name, modeLabel(job.mode), st, pct);
  return html`<button type="button" class="run-row" data-job="${job.id}" aria-label="${label}">
<span class="cell cell-run"><span class="state-mark state-${st}" aria-hidden="true"></span><span class="run-text"><span class="run-name">${name}</span><span class="run-meta">#${shortId(job.id)} · ${st} ${modeBadge(job.mode)}</span></span></span>
<span class="cell cell-compute">${compute}</span>
<span class="cell cell-progress"><span class="progress"><span class="progress-bar state-${st}" style="width: ${pct}%"></span></span><span class="progress-value">${pct}%</span></span>
<span class="cell cell-updated">${relativeTime(job.updated_at, now)}</span>
<span class="cell cell-chevron" aria-hidden="true">${svg("chevron")}</span></button>`;
}

// With `keyed` (an array), the rows are handed over there as [job id,
// markup text] and the table's row group is left empty for the render to fill.
export function runTable(jobs, now = Date.now(), keyed = null) {
  if (jobs.length === 0) {
    return emptyState(TEXT.runTable.emptyTitle, TEXT.runTable.emptyText, TEXT.newRun, "new-run");
  }
  const t = TEXT.runTable;
  let rows = [];
  if (keyed) for (const job of jobs) keyed.push([String(job.id), String(runRow(job, now))]);
  else rows = jobs.map((job) => runRow(job, now));
  return html`<div class="run-table" role="table" aria-label="${t.label}">
<div class="run-head" role="row"><span role="columnheader">${t.run}</span><span role="columnheader">${t.compute}</span><span role="columnheader">${t.progress}</span><span role="columnheader">${t.updated}</span><span role="columnheader" aria-hidden="true"></span></div>
<div class="run-rows">${rows}</div></div>`;
}

export function workflowCard(workflow, { compact = false } = {}) {
  const runnable = isRunnable(workflow);
  const cls = ["workflow-card", compact ? "compact" : "", runnable ? "" : "planned"].filter(Boolean).join(" ");
  return html`<button type="button" class="${cls}" data-workflow="${workflow.id}"${runnable ? "" : markup(' aria-disabled="true"')}>
${svg(categoryIcon(categoryOf(workflow)), "workflow-icon")}<span class="workflow-text"><span class="workflow-name">${workflow.name}</span>${compact ? "" : html`<span class="workflow-description">${workflow.description ?? ""}</span>`}</span>
<span class="tag readiness-${workflow.readiness}">${workflow.readiness ?? ""}</span>${svg("chevron", "card-chevron")}</button>`;
}

export function resourceCard(profile) {
  const status = profileStatus(profile);
  return html`<button type="button" class="resource-card" data-profile="${profile.id}">${markup(providerMark(profile.backend_type))}
<span class="resource-text"><span class="resource-name">${profile.name}</span><span class="resource-type">${backendName(profile.backend_type)}</span></span>${chip(status.label, status.tone)}</button>`;
}

// `aside`: markup beside the heading.
export function heading(eyebrow, title, text, aside = "") {
  return html`<header class="view-heading"><div class="view-heading-text">${eyebrow ? html`<p class="eyebrow">${eyebrow}</p>` : ""}<h1>${title}</h1>${text ? html`<p class="lede">${text}</p>` : ""}</div>${markup(aside)}</header>`;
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
