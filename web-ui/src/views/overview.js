// The overview: readiness, the workspace summary, recent runs, a guided
// start and the compute strip.
import { TEXT } from "../texts.js";
import { html, markup } from "../shell/html.js";
import { emptyState, inlineEmpty, resourceCard, runTable, workflowCard } from "../shell/components.js";
import { availableProfiles, isRunnable, QUEUED_STATES } from "../shell/format.js";
import { icon } from "../shell/icons.js";
import { state } from "../shell/state.js";

// The icons are the page's own SVG.
const svg = (name, cls) => markup(icon(name, cls));

export function greetingPart(date = new Date()) {
  const hour = date.getHours();
  const o = TEXT.overview;
  return hour < 12 ? o.morning : hour < 18 ? o.afternoon : o.evening;
}

function metric(label, value, caption) {
  return html`<article class="metric-card"><p class="metric-label">${label}</p><p class="metric-value">${value}</p><p class="metric-caption">${caption}</p></article>`;
}

export function overviewView(now = Date.now()) {
  const o = TEXT.overview;
  const enabled = availableProfiles(state.profiles);
  const readiness = state.connected ? o.ready : state.stale ? o.interrupted : o.previewMode;
  const tone = state.connected ? "ready" : state.stale ? "warning" : "none";
  const jobs = state.jobs;
  const count = (states) => jobs.filter((j) => states.includes(j.state)).length;
  const types = new Set(enabled.map((p) => p.backend_type)).size;
  const workflows = state.workflows.filter(isRunnable).slice(0, 4);
  const profiles = state.profiles.slice(0, 5);

  return html`<div class="view view-overview">
<header class="view-heading overview-heading"><div class="view-heading-text"><p class="eyebrow">${o.eyebrow}</p><h1>${o.greeting(greetingPart(new Date(now)))}</h1><p class="lede">${o.text}</p></div>
<div class="readiness tone-${tone}"><span class="readiness-dot" aria-hidden="true"></span><div><p class="readiness-title">${readiness}</p><p class="readiness-line">${o.targets(enabled.length, state.stale)}</p></div></div></header>
<section class="metric-grid" aria-label="${o.summary}">
${metric(o.runningNow, count(["running", "finalizing"]), o.runningCaption)}
${metric(o.inQueue, count(QUEUED_STATES), o.queueCaption)}
${metric(o.completed, count(["succeeded"]), o.completedCaption)}
${metric(o.compute, enabled.length, o.computeCaption(types))}
</section>
<div class="overview-grid">
<section class="panel recent-panel"><header class="panel-head"><div><p class="eyebrow">${o.liveActivity}</p><h2>${o.recentRuns}</h2></div><button type="button" class="link-button" data-view="runs">${o.viewAll}</button></header>
${runTable(jobs.slice(0, 5), now)}</section>
<section class="panel launch-panel"><header class="panel-head"><div><p class="eyebrow">${o.guidedStart}</p><h2>${o.launchTitle}</h2></div></header>
<p class="panel-text">${o.launchText}</p><div class="workflow-list compact">${workflows.map((w) => workflowCard(w, { compact: true }))}</div>
<button type="button" class="button wide" data-view="workflows">${o.browseWorkflows}${svg("arrow")}</button></section>
</div>
<section class="panel resources-panel"><header class="panel-head"><div><p class="eyebrow">${o.computeFabric}</p><h2>${o.yourResources}</h2></div><button type="button" class="link-button" data-view="compute">${o.manageCompute}</button></header>
${profiles.length ? html`<div class="resource-strip">${profiles.map(resourceCard)}</div>` : inlineEmpty(o.noProfiles, o.addTarget, "compute")}</section>
</div>`;
}

export { emptyState };
