// Projects: one card per project, the project drawer and project creation.
import { TEXT } from "../texts.js";
import { html, markup } from "../shell/html.js";
import { emptyState, heading, runTable } from "../shell/components.js";
import { TERMINAL_STATES } from "../shell/format.js";
import { icon } from "../shell/icons.js";
import { state } from "../shell/state.js";

// The icons are the page's own SVG.
const svg = (name, cls) => markup(icon(name, cls));

function projectJobs(id) {
  return state.jobs.filter((j) => j.project_id === id);
}

export function projectsView() {
  const p = TEXT.projects;
  const add = html`<button type="button" class="button primary" data-action="add-project">${svg("plus")}<span>${p.newProject}</span></button>`;
  const cards = state.projects.length
    ? html`<div class="project-grid">${state.projects
        .map(
          (project) => html`<article class="project-card"><header class="project-card-head">${svg("logo", "project-logo")}<span class="project-count">${projectJobs(project.id).length}</span></header>
<p class="eyebrow">${p.cardEyebrow}</p><h2>${project.name}</h2><p class="project-description">${project.description || p.noDescription}</p>
<button type="button" class="link-button" data-project="${project.id}" aria-label="${p.openLabel(project.name)}">${p.open}${svg("arrow")}</button></article>`,
        )
        }</div>`
    : emptyState(p.emptyTitle, p.emptyText, p.newProject, "add-project");
  return html`<div class="view view-projects">${heading(p.eyebrow, p.title, p.text, add)}${cards}</div>`;
}

export function projectDrawerBody(project, now = Date.now()) {
  const p = TEXT.projects;
  const jobs = projectJobs(project.id);
  const active = jobs.filter((j) => !TERMINAL_STATES.includes(j.state)).length;
  const succeeded = jobs.filter((j) => j.state === "succeeded").length;
  const stat = (label, value) => html`<div class="summary-item"><dt>${label}</dt><dd>${value}</dd></div>`;
  return html`<p class="drawer-text">${project.description || p.noDrawerDescription}</p>
<dl class="summary-list">${stat(p.totalRuns, jobs.length)}${stat(p.active, active)}${stat(p.succeeded, succeeded)}</dl>
<section class="drawer-section"><header class="panel-head"><div><p class="eyebrow">${p.historyEyebrow}</p><h3>${p.projectRuns}</h3></div><span class="group-count">${jobs.length}</span></header>
${jobs.length ? runTable(jobs, now) : html`<p class="muted">${p.noRuns}</p>`}</section>`;
}
