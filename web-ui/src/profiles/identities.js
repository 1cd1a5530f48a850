// The terminal identity panel of the compute view: a read-only check of the
// sign-ins that SSH, the cloud command-line tools and kubeconfig already hold.
import { TEXT } from "../texts.js";
import { failureMessage, request } from "../api/client.js";
import { chip } from "../shell/components.js";
import { escapeHtml, localeDateTime } from "../shell/format.js";
import { features } from "../shell/features.js";
import { render } from "../shell/render.js";
import { state } from "../shell/state.js";
import { toast } from "../shell/toast.js";

const I = TEXT.identities;

export function identityState(value) {
  return Object.hasOwn(I.states, value)
    ? { label: I.states[value], tone: value }
    : { label: I.unknownState, tone: "check_failed" };
}

export async function probeIdentities() {
  if (!state.connected || state.stale || state.identityProbeLoading) return;
  state.identityProbeLoading = true;
  state.identityProbeError = "";
  render();
  try {
    const snapshot = await request("/terminal-identities/probe", { method: "POST" });
    if (!snapshot || !Array.isArray(snapshot.results) || !snapshot.checked_at) throw new Error(I.incomplete);
    state.identityProbe = snapshot;
    state.identityProbeError = "";
  } catch (error) {
    state.identityProbeError = failureMessage(error);
    toast(state.identityProbeError, "error");
  } finally {
    state.identityProbeLoading = false;
    render();
  }
}

function resultRow(result) {
  const s = identityState(result?.state);
  const cell = (value, cls) => `<span class="${cls}">${escapeHtml(value ?? "")}</span>`;
  return `<li class="identity-row state-${escapeHtml(s.tone)}">${cell(result?.label, "identity-label")}${cell(result?.source, "identity-source")}${cell(result?.detail, "identity-detail")}<code class="identity-login">${escapeHtml(result?.login_command ?? "")}</code>${chip(s.label, s.tone)}</li>`;
}

export function identityPanel() {
  const enabled = state.connected && !state.stale && !state.identityProbeLoading;
  const checked = state.identityProbe?.checked_at
    ? `<p class="identity-checked">${escapeHtml(I.checked(localeDateTime(state.identityProbe.checked_at)))}</p>`
    : "";
  let body;
  if (state.identityProbeError) body = `<p class="callout error" role="alert">${escapeHtml(state.identityProbeError)}</p>`;
  else if (state.identityProbeLoading) body = `<p class="identity-status">${escapeHtml(I.checkingText)}</p>`;
  else if (Array.isArray(state.identityProbe?.results))
    body = `<ul class="identity-list">${state.identityProbe.results.map(resultRow).join("")}</ul>`;
  else body = `<p class="identity-status">${escapeHtml(I.idleText)}</p>`;
  return `<section class="panel identity-panel"><header class="panel-head"><div><p class="eyebrow">${escapeHtml(I.eyebrow)}</p><h2>${escapeHtml(I.title)}</h2></div>
<button type="button" class="button" data-action="probe-identities"${enabled ? "" : " disabled"}${state.identityProbeLoading ? ' aria-busy="true"' : ""}>${escapeHtml(state.identityProbeLoading ? I.running : I.button)}</button></header>
<p class="panel-text">${escapeHtml(I.text)}</p>${checked}<div class="identity-body" aria-live="polite">${body}</div></section>`;
}

features.probeIdentities = probeIdentities;
features.identityPanel = identityPanel;
