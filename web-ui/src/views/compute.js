// Compute resources: the two access paths, the configured targets and the
// backend types Quvela can drive.
import { TEXT } from "../texts.js";
import { chip, emptyState, heading } from "../shell/components.js";
import { accessPath, availableProfiles, backendName, escapeHtml, profileStatus } from "../shell/format.js";
import { features } from "../shell/features.js";
import { icon, providerMark } from "../shell/icons.js";
import { state } from "../shell/state.js";

export const BACKEND_ORDER = [
  "local", "ssh", "slurm", "pbs", "lsf", "sge", "htcondor", "custom", "kubernetes", "aws_batch", "gcp_batch", "azure_batch",
];

function pathCard(path) {
  const c = TEXT.compute;
  const info = TEXT.accessPaths[path];
  const profiles = state.profiles.filter((p) => accessPath(p) === path);
  const ready = profiles.some((p) => p.enabled && !p._preview);
  const reachable = availableProfiles(profiles).filter((p) => !p._preview).length;
  const head = !ready ? chip(c.notConfigured) : reachable ? chip(c.connected(reachable), "ready") : chip(TEXT.profileStatus.liveCheckFailed, "invalid");
  return `<article class="path-card path-${path}"><header class="path-head"><span class="path-label">${escapeHtml(info.label)}</span>${head}</header>
<h2>${escapeHtml(info.title)}</h2><p>${escapeHtml(info.description)}</p>
<button type="button" class="button" data-action="add-compute">${escapeHtml(ready ? c.manage : c.connectResource)}${icon("arrow")}</button></article>`;
}

function targetRow(profile) {
  const c = TEXT.compute;
  const status = profileStatus(profile);
  const path = accessPath(profile);
  return `<button type="button" class="target-row" data-profile="${escapeHtml(profile.id)}">${providerMark(profile.backend_type)}
<span class="target-text"><span class="target-name">${escapeHtml(profile.name)}</span><span class="target-type">${escapeHtml(`${backendName(profile.backend_type)} · ${TEXT.accessPaths[path].label}`)}</span></span>
<span class="target-chips">${chip(path === "local" ? c.autoDiscover : c.customerManaged)}${chip(status.label === TEXT.profileStatus.needsAttention ? c.contractInvalid : c.contractValid, status.label === TEXT.profileStatus.needsAttention ? "invalid" : "ready")}${chip(status.label, status.tone)}</span>${icon("chevron", "row-chevron")}</button>`;
}

export function computeView() {
  const c = TEXT.compute;
  const addButton = `<button type="button" class="button primary" data-action="add-compute">${icon("plus")}<span>${escapeHtml(c.addResource)}</span></button>`;
  const targets = state.profiles.length
    ? `<div class="target-list">${state.profiles.map(targetRow).join("")}</div>`
    : emptyState(c.emptyTitle, c.emptyText, c.addResource, "add-compute");
  const support = BACKEND_ORDER.map(
    (type) => `<li class="backend-item">${providerMark(type)}<span>${escapeHtml(backendName(type))}</span></li>`,
  ).join("");
  return `<div class="view view-compute">${heading("", c.title, "", addButton)}
<section class="path-grid" aria-label="${escapeHtml(c.pathsLabel)}">${pathCard("local")}${pathCard("bring_your_own")}</section>
${features.identityPanel ? features.identityPanel() : ""}
<section class="panel targets-panel"><header class="panel-head"><div><p class="eyebrow">${escapeHtml(c.configuredProfiles)}</p><h2>${escapeHtml(c.availableTargets)}</h2></div><span class="note">${icon("check")}${escapeHtml(c.noRawCredentials)}</span></header>${targets}</section>
<section class="panel support-panel"><header class="panel-head"><div><p class="eyebrow">${escapeHtml(c.supportEyebrow)}</p><h2>${escapeHtml(c.supportTitle)}</h2></div></header><p class="panel-text">${escapeHtml(c.supportText)}</p><ul class="backend-list">${support}</ul></section></div>`;
}
