// The research assistant view: the providers (keys go to the control plane,
// which keeps them in the keychain), the context the user lets the model
// see, the three modes, the thread with what each answer was sent, and the
// proposal cards whose approval saves a draft job. The thread lives only in
// this page's memory.
import { TEXT } from "../texts.js";
import { failureMessage, request } from "../api/client.js";
import { loadWorkspace } from "../api/workspace.js";
import { formErrorLine, heading, modeBadge } from "../shell/components.js";
import { byteSize } from "../shell/format.js";
import { html } from "../shell/html.js";
import { features } from "../shell/features.js";
import { openConnectDialog } from "../shell/actions.js";
import { closeOverlay, currentOverlayToken, openOverlay, overlayMarkup } from "../shell/overlay.js";
import { render } from "../shell/render.js";
import { state } from "../shell/state.js";
import { toast } from "../shell/toast.js";

const A = TEXT.assistant;
const F = A.form;
export const MAX_MESSAGE = 16000;
export const MAX_TURN_MESSAGES = 30;
export const PROVIDER_TIMEOUT_SECONDS = 90;
// The page waits for a turn as long as the provider may take (the control
// plane holds the whole exchange to the provider's time limit), plus a
// margin for the control plane's own work.
export const TURN_MARGIN_MS = 30000;
export const EFFORTS = ["none", "low", "medium", "high", "xhigh", "max"];

export function presetOf(provider) {
  return A.presets.find((p) => p.provider === provider) ?? A.presets[0];
}

export function activeProvider() {
  return state.aiProviders.find((v) => v.settings.id === state.aiProviderId) ?? state.aiProviders[0] ?? null;
}

export function turnTimeoutMs(provider) {
  const seconds = provider?.settings?.timeout_seconds ?? PROVIDER_TIMEOUT_SECONDS;
  return seconds * 1000 + TURN_MARGIN_MS;
}

export function realProjects() {
  return state.projects.filter((p) => !p._preview);
}

// An answer may be four times as long as a message may be: what goes back
// to the model is its beginning, within the limit (counted in UTF-16 units,
// never fewer than the control plane's characters), without half a
// surrogate pair.
export function withinMessageLimit(text) {
  if (text.length <= MAX_MESSAGE) return text;
  let end = MAX_MESSAGE - A.cutMark.length;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end) + A.cutMark;
}

// The messages of a turn: the thread without its error entries, the last 30,
// the answers cut to the message limit (the user's own are within it).
export function turnMessages(thread) {
  return thread
    .filter((entry) => !entry.error)
    .map((entry) => ({
      role: entry.role,
      content: entry.role === "assistant" ? withinMessageLimit(entry.content) : entry.content,
    }))
    .slice(-MAX_TURN_MESSAGES);
}

export function turnContext(context) {
  return {
    project_id: context.projectId || null,
    include_project_description: context.includeProjectDescription,
    include_workflow_catalog: context.includeWorkflowCatalog,
    include_run_summaries: context.includeRunSummaries,
    include_artifact_metadata: context.includeArtifactMetadata,
    include_input_locations: context.includeInputLocations,
    selected_job_ids: [],
  };
}

// The body of a provider save; the key only when one was typed.
export function providerBody({ name, provider, model, baseUrl, effort, maxTokens, key }) {
  const body = {
    name,
    provider,
    model,
    base_url: baseUrl ? baseUrl : null,
    reasoning_effort: effort,
    max_output_tokens: maxTokens,
    timeout_seconds: PROVIDER_TIMEOUT_SECONDS,
    enabled: true,
  };
  if (key && provider !== "ollama") body.credential = key;
  return body;
}

export function prettyParameters(text) {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

const pad2 = (n) => String(n).padStart(2, "0");

// ---- Reading the provider list

export async function loadAiProviders() {
  if (!state.connected) {
    state.aiProviders = [];
    state.aiProvidersLoaded = true;
    state.aiLoading = false;
    state.aiError = A.notConnected;
    render();
    return;
  }
  state.aiLoading = true;
  state.aiError = "";
  render();
  try {
    const list = await request("/ai/providers");
    state.aiProviders = Array.isArray(list) ? list : [];
    if (!state.aiProviders.some((v) => v.settings.id === state.aiProviderId))
      state.aiProviderId = state.aiProviders[0]?.settings.id ?? "";
    state.aiProvidersLoaded = true;
  } catch (error) {
    state.aiError = failureMessage(error);
  } finally {
    state.aiLoading = false;
    render();
  }
}

// ---- The view

function providerPanel() {
  const active = activeProvider();
  let body;
  if (state.aiLoading) {
    body = html`<p class="muted" role="status">${A.readingKeychain}</p>`;
  } else if (active) {
    const options = state.aiProviders.map(
      (v) =>
        html`<option value="${v.settings.id}"${v === active ? " selected" : ""}>${`${v.settings.name} · ${v.settings.model}`}</option>`,
    );
    const ollama = active.settings.provider === "ollama";
    body = html`<div class="field"><label class="field-label" for="ai-provider">${A.activeModel}</label><select id="ai-provider">${options}</select></div>
<p class="ai-credential"><strong>${active.credential_configured ? A.credentialAvailable : A.credentialMissing}</strong> <span class="muted">${ollama ? A.ollamaCaption : A.keychainCaption}</span></p>`;
  } else {
    body = html`<p class="readiness-title">${A.noModel}</p><p class="muted">${A.noModelText}</p><button type="button" class="button primary" data-ai="configure">${A.configureModel}</button>`;
  }
  const error = state.aiError ? html`<p class="callout warning" role="alert">${state.aiError}</p>` : "";
  return html`<section class="panel ai-provider-panel"><header class="panel-head"><div><p class="eyebrow">${A.routeEyebrow}</p><h2>${A.providerTitle}</h2></div>
<button type="button" class="icon-button" data-ai="configure" aria-label="${A.configure}" title="${A.configure}">⚙</button></header>${body}${error}</section>`;
}

function contextPanel() {
  const projects = realProjects();
  if (!state.aiContext.projectId && projects.length) state.aiContext.projectId = projects[0].id;
  const options = [html`<option value="">${A.noProject}</option>`].concat(
    projects.map(
      (p) => html`<option value="${p.id}"${p.id === state.aiContext.projectId ? " selected" : ""}>${p.name}</option>`,
    ),
  );
  const toggles = A.toggles.map(
    (t) =>
      html`<label class="check ai-toggle"><input type="checkbox" data-ai-toggle="${t.key}"${state.aiContext[t.key] ? " checked" : ""}><span>${t.label}</span><span class="field-help">${t.caption}</span></label>`,
  );
  return html`<section class="panel ai-context-panel"><p class="eyebrow">${A.contextEyebrow}</p>
<div class="field"><label class="field-label" for="ai-project">${A.projectLabel}</label><select id="ai-project">${options}</select></div>
${toggles}<p class="field-help">${A.contextNote}</p></section>`;
}

function projectName(id) {
  const p = state.projects.find((x) => x.id === id);
  return p ? p.name : String(id).slice(0, 8);
}

function workflowName(id) {
  const w = state.workflows.find((x) => x.id === id);
  return w ? w.name : id;
}

function environmentText(e) {
  if (!e) return A.notSet;
  const parts = [A.environmentModes[e.mode] ?? String(e.mode)];
  if (e.container_image) parts.push(A.environmentImage(e.container_image));
  if (e.container_digest) parts.push(A.environmentDigest(e.container_digest));
  if (e.modules?.length) parts.push(A.environmentModules(e.modules));
  if (e.conda_environment) parts.push(A.environmentConda(e.conda_environment));
  return parts.join(" · ");
}

const orNotSet = (value) => (value === null || value === undefined || value === "" ? A.notSet : String(value));

function inputLine(i) {
  const extra = [i.sha256 ? A.inputSha(i.sha256) : "", i.size_bytes != null ? byteSize(i.size_bytes) : "", i.media_type ?? ""]
    .filter(Boolean)
    .join(" · ");
  return html`<li>${`${i.logical_name} → ${i.uri}`}${extra ? html`<br><span class="muted">${extra}</span>` : ""}</li>`;
}

// The value is text, or markup such as the mode badge.
const fact = (label, value, key) => html`<div data-fact="${key}"><dt>${label}</dt><dd>${value}</dd></div>`;

// Every field the digest covers is on the card: what approval saves is what
// the user was shown.
function proposalCard(proposal) {
  const d = proposal.draft;
  const r = d.resources ?? {};
  const status = proposal.status ?? "pending";
  const inputs = d.inputs?.length
    ? html`<ul class="ai-inputs">${d.inputs.map(inputLine)}</ul>`
    : html`<p class="muted">${A.noInputs}</p>`;
  const action =
    status === "approved"
      ? html`<button type="button" class="button" data-view="runs">${A.viewDraft}</button>`
      : html`<button type="button" class="button primary" data-ai-approve="${proposal.id}"${status === "approving" ? " disabled" : ""}>${A.approve}</button>`;
  return html`<section class="ai-proposal" role="region" aria-label="${A.proposalRegion}">
<header><p class="eyebrow">${A.proposalEyebrow}</p><h3>${d.title}</h3><span class="chip ai-proposal-status">${A.proposalStatus[status]}</span></header>
<p class="ai-rationale">${d.rationale}</p>
<dl class="ai-facts">${fact(A.factProject, projectName(d.project_id), "project")}
${fact(A.factWorkflow, workflowName(d.workflow_id), "workflow")}
${fact(A.factMode, modeBadge(d.mode), "mode")}
${fact(A.factResources, A.resources(r), "resources")}
${fact(A.factGpuType, orNotSet(r.gpu_type), "gpu_type")}
${fact(A.factWalltime, r.walltime_minutes != null ? A.walltime(r.walltime_minutes) : A.notSet, "walltime")}
${fact(A.factNodes, orNotSet(r.nodes), "nodes")}
${fact(A.factEnvironment, environmentText(d.environment), "environment")}
${fact(A.factSeed, orNotSet(d.random_seed), "seed")}</dl>
<details class="ai-exact"><summary>${A.exactTitle}</summary>${inputs}<pre class="ai-parameters">${prettyParameters(d.parameters_json)}</pre>
<p class="ai-digest" title="${proposal.proposal_sha256}">${`sha256:${proposal.proposal_sha256.slice(0, 16)}…`}</p></details>
<footer><p class="field-help">${A.proposalFoot}</p>${action}</footer></section>`;
}

function entryMarkup(entry, index) {
  const position = pad2(index + 1);
  const body = html`<p class="ai-text">${entry.content}</p>`;
  if (entry.role === "user") {
    return html`<article class="ai-entry ai-user"><header><strong>${A.researcher}</strong> <span class="muted">${position}</span></header>${body}</article>`;
  }
  const who = entry.error ? A.assistantError : A.assistantName;
  const meta = entry.model ? `${entry.providerName} · ${entry.model}` : position;
  const disclosures = entry.disclosures?.length
    ? html`<div class="ai-disclosures" role="group" aria-label="${A.contextDisclosed}"><span class="muted">${A.contextSent}</span>${entry.disclosures.map(
        (d) => html`<span class="chip" title="${byteSize(d.bytes_sent)}">${d.label}</span>`,
      )}</div>`
    : "";
  const cards = (entry.proposals ?? []).map(proposalCard);
  return html`<article class="ai-entry ai-assistant${entry.error ? " ai-error" : ""}"><header><strong>${who}</strong> <span class="muted">${meta}</span></header>${body}${disclosures}${cards}</article>`;
}

function threadMarkup() {
  if (!state.aiMessages.length) {
    const examples = A.examples.map(
      (e, i) => html`<button type="button" class="button" data-ai-example="${i}">${e.label}</button>`,
    );
    return html`<div class="ai-thread" aria-live="polite"><div class="ai-empty"><p class="eyebrow">${A.emptyEyebrow}</p><h2>${A.emptyTitle}</h2><p class="muted">${A.emptyText}</p><div class="ai-examples">${examples}</div></div></div>`;
  }
  const pending = state.aiPending ? html`<p class="muted ai-pending" role="status">${A.reasoning}</p>` : "";
  return html`<div class="ai-thread" aria-live="polite">${state.aiMessages.map(entryMarkup)}${pending}</div>`;
}

export function assistantView() {
  const badge = html`<div class="boundary-badge"><p class="readiness-title">${A.boundary}</p><p class="readiness-line">${A.boundaryText}</p></div>`;
  const mode = A.modes.find((m) => m.mode === state.aiMode) ?? A.modes[0];
  const modes = A.modes.map(
    (m) =>
      html`<button type="button" class="segment" data-ai-mode="${m.mode}" aria-pressed="${m.mode === mode.mode}">${m.button}</button>`,
  );
  const enabled = Boolean(activeProvider()) && state.connected && !state.aiPending;
  const composer = html`<form id="ai-composer" class="ai-composer"><label class="field-label" for="ai-message">${A.messageLabel}</label>
<textarea id="ai-message" name="message" rows="3" required maxlength="${MAX_MESSAGE}" placeholder="${A.placeholder}"${enabled ? "" : " disabled"}></textarea>
<div class="ai-composer-foot"><p class="field-help">${mode.note}</p><button type="submit" class="button primary" id="ai-send"${enabled ? "" : " disabled"}>${state.aiPending ? A.sending : A.send}</button></div></form>`;
  return html`<div class="view view-assistant">${heading(A.eyebrow, A.title, A.text, badge)}
<div class="ai-console" role="region" aria-label="${A.consoleLabel}"><aside class="ai-side">${providerPanel()}${contextPanel()}</aside>
<section class="ai-workbench"><header class="ai-workbench-head"><div class="segmented" role="group" aria-label="${A.modeGroup}">${modes}</div><p class="muted">${mode.caption}</p></header>
${threadMarkup()}${composer}</section></div></div>`;
}

// ---- Turns and approvals

function focusMessage() {
  document.getElementById("ai-message")?.focus();
}

export async function sendTurn(text) {
  if (state.aiPending) return;
  const message = String(text ?? "").trim();
  if (!message) return;
  const provider = activeProvider();
  if (!provider) {
    openAiSettings(null);
    return;
  }
  state.aiMessages.push({ role: "user", content: message });
  state.aiPending = true;
  render();
  const body = {
    provider_id: provider.settings.id,
    mode: state.aiMode,
    messages: turnMessages(state.aiMessages),
    context: turnContext(state.aiContext),
  };
  try {
    const answer = await request("/ai/respond", {
      method: "POST",
      body: JSON.stringify(body),
      timeoutMs: turnTimeoutMs(provider),
    });
    state.aiMessages.push({
      role: "assistant",
      content: answer.text,
      proposals: (answer.proposals ?? []).map((p) => ({ ...p, status: "pending" })),
      disclosures: answer.disclosures ?? [],
      providerName: answer.provider_name,
      model: answer.model,
    });
  } catch (error) {
    state.aiMessages.push({ role: "assistant", content: failureMessage(error), error: true });
  }
  state.aiPending = false;
  render();
  focusMessage();
}

function findProposal(id) {
  for (const entry of state.aiMessages) for (const p of entry.proposals ?? []) if (p.id === id) return p;
  return null;
}

export async function approveProposal(id) {
  const proposal = findProposal(id);
  if (!proposal || proposal.status === "approving" || proposal.status === "approved") return;
  proposal.status = "approving";
  render();
  try {
    const created = await request(`/ai/proposals/${encodeURIComponent(id)}/approve`, {
      method: "POST",
      body: JSON.stringify({ approved: true, proposal_sha256: proposal.proposal_sha256 }),
    });
    proposal.status = "approved";
    proposal.jobId = created.job.id;
    render();
    loadWorkspace({ quiet: true });
    toast(A.draftSaved(created.job.id), "success");
  } catch (error) {
    proposal.status = "pending";
    render();
    toast(failureMessage(error), "error");
  }
}

// ---- The provider form

function formMarkup(view) {
  const edit = Boolean(view);
  const s = view?.settings;
  const preset = presetOf(s?.provider ?? "openai");
  const id = s?.id ?? crypto.randomUUID();
  const ollama = preset.provider === "ollama";
  const providers = A.presets.map(
    (p) => html`<option value="${p.provider}"${p === preset ? " selected" : ""}>${p.label}</option>`,
  );
  const efforts = EFFORTS.map(
    (e) => html`<option value="${e}"${e === (s?.reasoning_effort ?? "medium") ? " selected" : ""}>${e}</option>`,
  );
  const keyLabel = ollama ? F.keyNotRequired : edit ? F.keyReplace : F.key;
  const keyRequired = !edit && !ollama;
  const body = html`<form id="ai-provider-form" class="overlay-form" novalidate>
<input type="hidden" name="provider_id" value="${id}">
<div class="callout"><strong>${F.calloutTitle}</strong><p>${F.calloutText} ${F.calloutKey}</p></div>
<div class="field"><label class="field-label" for="ai-form-provider">${F.provider}</label><select id="ai-form-provider" name="provider"${edit ? " disabled" : ""}>${providers}</select></div>
<div class="field"><label class="field-label" for="ai-form-name">${F.displayName}</label><input type="text" id="ai-form-name" name="name" required maxlength="160" autocomplete="off" value="${s?.name ?? preset.label}"></div>
<div class="field"><label class="field-label" for="ai-form-model">${F.model}</label><input type="text" id="ai-form-model" name="model" required maxlength="200" spellcheck="false" autocomplete="off" value="${s?.model ?? preset.model}"></div>
<div class="field"><label class="field-label" for="ai-form-base">${F.baseUrl}</label><input type="text" id="ai-form-base" name="base_url" maxlength="2048" spellcheck="false" autocomplete="off" placeholder="${F.baseUrlPlaceholder}" value="${s ? (s.base_url ?? "") : preset.baseUrl}"><span class="field-help">${F.baseUrlHelp}</span></div>
<div class="field"><label class="field-label" for="ai-form-key" id="ai-form-key-label">${keyLabel}</label><input type="password" id="ai-form-key" name="credential" autocomplete="off" maxlength="8192" placeholder="${edit ? F.keyKeep : F.keyStored}"${ollama ? " disabled" : ""}${keyRequired ? " required" : ""}></div>
<div class="field"><label class="field-label" for="ai-form-effort">${F.effort}</label><select id="ai-form-effort" name="reasoning_effort">${efforts}</select></div>
<div class="field"><label class="field-label" for="ai-form-tokens">${F.maxTokens}</label><input type="number" id="ai-form-tokens" name="max_output_tokens" min="256" max="131072" step="1" value="${s?.max_output_tokens ?? 4096}"></div>
<div class="ai-confirm callout warning" id="ai-delete-confirm" role="alertdialog" aria-labelledby="ai-delete-question" hidden><p id="ai-delete-question">${F.confirmDelete}</p>
<button type="button" class="button" data-ai-form="keep">${F.confirmNo}</button><button type="button" class="button danger" data-ai-form="confirm-delete">${F.confirmYes}</button></div>
<footer class="drawer-actions">${edit ? html`<button type="button" class="button danger" data-ai-form="delete">${F.delete}</button><button type="button" class="button" data-ai-form="add">${F.addAnother}</button>` : ""}<button type="button" class="button" data-action="close-overlay">${F.cancel}</button><button type="submit" class="button primary" id="ai-form-save">${F.save}</button></footer></form>`;
  return overlayMarkup({ kind: "drawer", eyebrow: F.eyebrow, title: edit ? F.titleEdit : F.titleAdd, titleId: "ai-form-title", body });
}

export function openAiSettings(providerId) {
  if (!state.connected) {
    openConnectDialog();
    return;
  }
  const view = providerId ? state.aiProviders.find((v) => v.settings.id === providerId) : null;
  openOverlay(formMarkup(view ?? null), "#ai-form-name");
}

function onProviderChange(form) {
  const preset = presetOf(form.elements.provider.value);
  form.elements.name.value = preset.label;
  form.elements.model.value = preset.model;
  form.elements.base_url.value = preset.baseUrl;
  const key = form.elements.credential;
  const ollama = preset.provider === "ollama";
  key.disabled = ollama;
  key.required = !ollama;
  if (ollama) key.value = "";
  form.querySelector("#ai-form-key-label").textContent = ollama ? F.keyNotRequired : F.key;
}

async function saveProvider(form) {
  const token = currentOverlayToken();
  const button = form.querySelector("#ai-form-save");
  const values = {
    name: form.elements.name.value.trim(),
    provider: form.elements.provider.value,
    model: form.elements.model.value.trim(),
    baseUrl: form.elements.base_url.value.trim(),
    effort: form.elements.reasoning_effort.value,
    maxTokens: Number(form.elements.max_output_tokens.value),
    key: form.elements.credential.disabled ? "" : form.elements.credential.value,
  };
  if (!form.checkValidity()) {
    form.reportValidity();
    return;
  }
  if (values.key && (values.key.length < 8 || values.key.length > 8192)) {
    formErrorLine(form, F.keyLength);
    return;
  }
  button.disabled = true;
  button.textContent = F.saving;
  formErrorLine(form, "");
  try {
    const saved = await request(`/ai/providers/${encodeURIComponent(form.elements.provider_id.value)}`, {
      method: "PUT",
      body: JSON.stringify(providerBody(values)),
    });
    state.aiProviderId = saved.settings.id;
    if (currentOverlayToken() === token) closeOverlay();
    await loadAiProviders();
    toast(F.saved, "success");
  } catch (error) {
    if (currentOverlayToken() !== token) return;
    button.disabled = false;
    button.textContent = F.save;
    formErrorLine(form, failureMessage(error));
  }
}

// The question is asked inside the drawer: the desktop shell has no confirm
// dialog of its own, and only an answer in the page can stop the delete.
function askDelete(form) {
  form.querySelector("#ai-delete-confirm").hidden = false;
  form.querySelector('[data-ai-form="confirm-delete"]').focus();
}

async function deleteProvider(form) {
  const token = currentOverlayToken();
  const confirm = form.querySelector('[data-ai-form="confirm-delete"]');
  const button = form.querySelector('[data-ai-form="delete"]');
  confirm.disabled = true;
  if (button) button.disabled = true;
  formErrorLine(form, "");
  try {
    await request(`/ai/providers/${encodeURIComponent(form.elements.provider_id.value)}`, { method: "DELETE" });
    if (currentOverlayToken() === token) closeOverlay();
    state.aiProviderId = "";
    await loadAiProviders();
    toast(F.deleted, "success");
  } catch (error) {
    if (currentOverlayToken() !== token) return;
    confirm.disabled = false;
    if (button) button.disabled = false;
    formErrorLine(form, failureMessage(error));
  }
}

function wireForm(overlay) {
  const form = overlay.querySelector("#ai-provider-form");
  if (!form || form.dataset.wired) return;
  form.dataset.wired = "true";
  form.elements.provider.addEventListener("change", () => onProviderChange(form));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    saveProvider(form);
  });
  form.addEventListener("click", (event) => {
    const control = event.target instanceof Element ? event.target.closest("[data-ai-form]") : null;
    if (!control || control.disabled) return;
    const what = control.dataset.aiForm;
    if (what === "delete") askDelete(form);
    else if (what === "keep") form.querySelector("#ai-delete-confirm").hidden = true;
    else if (what === "confirm-delete") deleteProvider(form);
    else if (what === "add") openAiSettings(null);
  });
}

function wireView(root) {
  const view = root.querySelector(".view-assistant .ai-console");
  if (!view || view.dataset.wired) return;
  view.dataset.wired = "true";
  view.addEventListener("click", (event) => {
    const control = event.target instanceof Element ? event.target.closest("[data-ai],[data-ai-mode],[data-ai-example],[data-ai-approve]") : null;
    if (!control || control.disabled) return;
    const d = control.dataset;
    if (d.ai === "configure") openAiSettings(activeProvider()?.settings.id ?? null);
    else if (d.aiMode) {
      state.aiMode = d.aiMode;
      render();
    } else if (d.aiExample !== undefined) {
      const box = document.getElementById("ai-message");
      if (box) {
        box.value = A.examples[Number(d.aiExample)].prompt;
        box.focus();
      }
    } else if (d.aiApprove) approveProposal(d.aiApprove);
  });
  view.addEventListener("change", (event) => {
    const target = event.target;
    if (!(target instanceof HTMLElement)) return;
    if (target.id === "ai-provider") {
      state.aiProviderId = target.value;
      render();
    } else if (target.id === "ai-project") {
      state.aiContext.projectId = target.value;
    } else if (target.dataset.aiToggle) {
      state.aiContext[target.dataset.aiToggle] = target.checked;
    }
  });
  view.querySelector("#ai-composer")?.addEventListener("submit", (event) => {
    event.preventDefault();
    const box = event.target.elements.message;
    sendTurn(box.value);
  });
}

features.assistantView = assistantView;
features.loadAiProviders = loadAiProviders;
features.openAiSettings = openAiSettings;
features.wirePage.push(wireView);
features.wireOverlay.push(wireForm);
