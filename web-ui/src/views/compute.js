// Compute resources: the two access paths, the configured targets and the
// backend types Quvela can drive.
import { TEXT } from "../texts.js";
import { html, markup } from "../shell/html.js";
import { chip, emptyState, heading } from "../shell/components.js";
import { accessPath, availableProfiles, backendName, liveCheckFailed, profileStatus } from "../shell/format.js";
import { features } from "../shell/features.js";
import { icon, providerMark } from "../shell/icons.js";
import { state } from "../shell/state.js";

// The icons are the page's own SVG.
const svg = (name, cls) => markup(icon(name, cls));

export const BACKEND_ORDER = [
  "local", "ssh", "slurm", "pbs", "lsf", "sge", "htcondor", "custom", "kubernetes", "aws_batch", "gcp_batch", "azure_batch",
];

function pathCard(path) {
  const c = TEXT.compute;
  const info = TEXT.accessPaths[path];
  const profiles = state.profiles.filter((p) => accessPath(p) === path);
  const ready = profiles.some((p) => p.enabled && !p._preview);
  const real = profiles.filter((p) => p.enabled && !p._preview);
  const reachable = availableProfiles(real).length;
  let head = chip(c.notConfigured);
  if (ready && reachable) head = chip(c.connected(reachable), "ready");
  else if (ready && real.some(liveCheckFailed)) head = chip(TEXT.profileStatus.liveCheckFailed, "invalid");
  else if (ready) head = chip(c.notChecked);
  return html`<article class="path-card path-${path}"><header class="path-head"><span class="path-label">${info.label}</span>${head}</header>
<h2>${info.title}</h2><p>${info.description}</p>
<button type="button" class="button" data-action="add-compute">${ready ? c.manage : c.connectResource}${svg("arrow")}</button></article>`;
}

function targetRow(profile) {
  const c = TEXT.compute;
  const status = profileStatus(profile);
  const path = accessPath(profile);
  return html`<button type="button" class="target-row" data-profile="${profile.id}">${markup(providerMark(profile.backend_type))}
<span class="target-text"><span class="target-name">${profile.name}</span><span class="target-type">${html`${backendName(profile.backend_type)} · ${TEXT.accessPaths[path].label}`}</span></span>
<span class="target-chips">${chip(path === "local" ? c.autoDiscover : c.customerManaged)}${chip(status.label === TEXT.profileStatus.needsAttention ? c.contractInvalid : c.contractValid, status.label === TEXT.profileStatus.needsAttention ? "invalid" : "ready")}${chip(status.label, status.tone)}</span>${svg("chevron", "row-chevron")}</button>`;
}

export function computeView() {
  const c = TEXT.compute;
  const addButton = html`<button type="button" class="button primary" data-action="add-compute">${svg("plus")}<span>${c.addResource}</span></button>`;
  const targets = state.profiles.length
    ? html`<div class="target-list">${state.profiles.map(targetRow)}</div>`
    : emptyState(c.emptyTitle, c.emptyText, c.addResource, "add-compute");
  const support = BACKEND_ORDER.map(
    (type) => html`<li class="backend-item">${markup(providerMark(type))}<span>${backendName(type)}</span></li>`,
  );
  return html`<div class="view view-compute">${heading("", c.title, "", addButton)}
<section class="path-grid" aria-label="${c.pathsLabel}">${pathCard("local")}${pathCard("bring_your_own")}</section>
${features.identityPanel ? features.identityPanel() : ""}
<section class="panel targets-panel"><header class="panel-head"><div><p class="eyebrow">${c.configuredProfiles}</p><h2>${c.availableTargets}</h2></div><span class="note">${svg("check")}${c.noRawCredentials}</span></header>${targets}</section>
<section class="panel support-panel"><header class="panel-head"><div><p class="eyebrow">${c.supportEyebrow}</p><h2>${c.supportTitle}</h2></div></header><p class="panel-text">${c.supportText}</p><ul class="backend-list">${support}</ul></section></div>`;
}
