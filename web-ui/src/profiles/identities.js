// The terminal identity panel of the compute view: a read-only check of the
// sign-ins that SSH, the cloud command-line tools and kubeconfig already hold.
import { TEXT } from "../texts.js";
import { failureMessage, request } from "../api/client.js";
import { chip } from "../shell/components.js";
import { localeDateTime } from "../shell/format.js";
import { html, markup } from "../shell/html.js";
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
  const cell = (value, cls) => html`<span class="${cls}">${value ?? ""}</span>`;
  return html`<li class="identity-row state-${s.tone}">${cell(result?.label, "identity-label")}${cell(result?.source, "identity-source")}${cell(result?.detail, "identity-detail")}<code class="identity-login">${result?.login_command ?? ""}</code>${markup(chip(s.label, s.tone))}</li>`;
}

export function identityPanel() {
  const enabled = state.connected && !state.stale && !state.identityProbeLoading;
  const checked = state.identityProbe?.checked_at
    ? html`<p class="identity-checked">${I.checked(localeDateTime(state.identityProbe.checked_at))}</p>`
    : "";
  let body;
  if (state.identityProbeError) body = html`<p class="callout error" role="alert">${state.identityProbeError}</p>`;
  else if (state.identityProbeLoading) body = html`<p class="identity-status">${I.checkingText}</p>`;
  else if (Array.isArray(state.identityProbe?.results))
    body = html`<ul class="identity-list">${state.identityProbe.results.map((result) => resultRow(result))}</ul>`;
  else body = html`<p class="identity-status">${I.idleText}</p>`;
  return html`<section class="panel identity-panel"><header class="panel-head"><div><p class="eyebrow">${I.eyebrow}</p><h2>${I.title}</h2></div>
<button type="button" class="button" data-action="probe-identities"${enabled ? "" : html` disabled`}${state.identityProbeLoading ? html` aria-busy="true"` : ""}>${state.identityProbeLoading ? I.running : I.button}</button></header>
<p class="panel-text">${I.text}</p>${checked}<div class="identity-body" aria-live="polite">${body}</div></section>`;
}

features.probeIdentities = probeIdentities;
features.identityPanel = identityPanel;
