// Projects: one card per project, the project drawer and project creation.
import { TEXT } from "../texts.js";
import { emptyState, heading, runTable } from "../shell/components.js";
import { escapeHtml, TERMINAL_STATES } from "../shell/format.js";
import { icon } from "../shell/icons.js";
import { state } from "../shell/state.js";

function projectJobs(id) {
  return state.jobs.filter((j) => j.project_id === id);
}

export function projectsView() {
  const p = TEXT.projects;
  const add = `<button type="button" class="button primary" data-action="add-project">${icon("plus")}<span>${escapeHtml(p.newProject)}</span></button>`;
  const cards = state.projects.length
    ? `<div class="project-grid">${state.projects
        .map(
          (project) => `<article class="project-card"><header class="project-card-head">${icon("logo", "project-logo")}<span class="project-count">${projectJobs(project.id).length}</span></header>
<p class="eyebrow">${escapeHtml(p.cardEyebrow)}</p><h2>${escapeHtml(project.name)}</h2><p class="project-description">${escapeHtml(project.description || p.noDescription)}</p>
<button type="button" class="link-button" data-project="${escapeHtml(project.id)}" aria-label="${escapeHtml(p.openLabel(project.name))}">${escapeHtml(p.open)}${icon("arrow")}</button></article>`,
        )
        .join("")}</div>`
    : emptyState(p.emptyTitle, p.emptyText, p.newProject, "add-project");
  return `<div class="view view-projects">${heading(p.eyebrow, p.title, p.text, add)}${cards}</div>`;
}

export function projectDrawerBody(project, now = Date.now()) {
  const p = TEXT.projects;
  const jobs = projectJobs(project.id);
  const active = jobs.filter((j) => !TERMINAL_STATES.includes(j.state)).length;
  const succeeded = jobs.filter((j) => j.state === "succeeded").length;
  const stat = (label, value) => `<div class="summary-item"><dt>${escapeHtml(label)}</dt><dd>${value}</dd></div>`;
  return `<p class="drawer-text">${escapeHtml(project.description || p.noDrawerDescription)}</p>
<dl class="summary-list">${stat(p.totalRuns, jobs.length)}${stat(p.active, active)}${stat(p.succeeded, succeeded)}</dl>
<section class="drawer-section"><header class="panel-head"><div><p class="eyebrow">${escapeHtml(p.historyEyebrow)}</p><h3>${escapeHtml(p.projectRuns)}</h3></div><span class="group-count">${jobs.length}</span></header>
${jobs.length ? runTable(jobs, now) : `<p class="muted">${escapeHtml(p.noRuns)}</p>`}</section>`;
}
