// The compute-profile editor drawer: one form per backend type, validation
// before saving, the live capability check after it, and the optional Globus
// result delivery of the SSH-family types.
import { TEXT } from "../texts.js";
import { ApiError, failureMessage, request } from "../api/client.js";
import { loadWorkspace } from "../api/workspace.js";
import { formErrorLine, profileById } from "../shell/components.js";
import { backendName } from "../shell/format.js";
import { html, markup, setMarkup } from "../shell/html.js";
import { features } from "../shell/features.js";
import { providerMark } from "../shell/icons.js";
import { closeOverlay, currentOverlayToken, openOverlay, overlayMarkup } from "../shell/overlay.js";
import { state } from "../shell/state.js";
import { toast } from "../shell/toast.js";
import { BACKEND_TYPES, buildConfiguration, controlValue, isGlobusCapable, profileBody, profileSchema } from "./schema.js";

const P = TEXT.profileEditor;

// Attributes written one after another, each made by html.
const spaced = (attrs) => markup(attrs.join(" "));

function fieldControl(field, id) {
  const attrs = [html`name="${field.name}"`, html`id="${id}"`];
  if (field.required) attrs.push(html`required`);
  if (field.globus) attrs.push(html`data-globus="true"`);
  if (field.kind === "select") {
    const options = field.options.map(
      (o) => html`<option value="${o}"${o === (field.initial ?? "") ? html` selected` : ""}>${o === "" ? P.providerDefault : o}</option>`,
    );
    return html`<select ${spaced(attrs)}>${options}</select>`;
  }
  if (field.kind === "checkbox") return html`<input type="checkbox" value="true" ${spaced(attrs)}>`;
  attrs.push(html`type="${field.kind === "number" ? "number" : "text"}"`, html`autocomplete="off"`);
  if (field.placeholder) attrs.push(html`placeholder="${field.placeholder}"`);
  if (field.initial !== undefined) attrs.push(html`value="${field.initial}"`);
  if (field.min !== undefined) attrs.push(html`min="${field.min}"`);
  if (field.max !== undefined) attrs.push(html`max="${field.max}"`);
  if (field.kind === "number") attrs.push(html`step="${field.step ?? 1}"`);
  return html`<input ${spaced(attrs)}>`;
}

function fieldMarkup(field) {
  const id = `compute-field-${field.name}`;
  const cls = ["field", field.full ? "full" : "", field.globus ? "globus-field" : ""].filter(Boolean).join(" ");
  const required = field.required ? html` <span class="required-mark">${P.required}</span>` : "";
  const help = field.help ? html`<span class="field-help">${field.help}</span>` : "";
  if (field.kind === "checkbox") {
    return html`<div class="${cls}" data-field="${field.name}"><label class="check">${fieldControl(field, id)}<span>${field.label}</span>${required}</label>${help}</div>`;
  }
  return html`<div class="${cls}" data-field="${field.name}"><label class="field-label" for="${id}">${field.label}${required}</label>${fieldControl(field, id)}${help}</div>`;
}

export function connectionFieldsMarkup(type) {
  const schema = profileSchema(type);
  if (!schema) return html`<p class="callout warning">${P.notConfigurable}</p>`;
  const basic = schema.basic.length ? html`<div class="field-grid">${schema.basic.map((f) => fieldMarkup(f))}</div>` : "";
  const advanced = schema.advanced.length
    ? html`<details class="advanced"${state.mode === "advanced" ? html` open` : ""}><summary>${P.advancedTitle} <span class="summary-caption">${P.advancedCaption}</span></summary><div class="field-grid">${schema.advanced.map((f) => fieldMarkup(f))}</div></details>`
    : "";
  const globus = isGlobusCapable(type)
    ? html`<div class="callout globus-readiness" id="globus-readiness" hidden role="status"><strong>${P.globusTitle}</strong><p class="globus-text">${P.globusChecking}</p></div>`
    : "";
  return html`<p class="type-note">${markup(providerMark(type))}<span>${schema.note}</span></p>${basic}${advanced}${globus}`;
}

function editorMarkup(profile, type) {
  const edit = Boolean(profile);
  const types = BACKEND_TYPES.map((t) => html`<option value="${t}"${t === type ? html` selected` : ""}>${backendName(t)}</option>`);
  const name = profile ? profile.name : P.defaultName;
  const body = html`<form id="compute-form" class="overlay-form" novalidate>
${edit ? html`<input type="hidden" name="profile_id" value="${profile.id}">` : ""}
<div class="field"><label class="field-label" for="compute-type">${P.typeLabel}</label><select id="compute-type" name="backend_type"${edit ? html` disabled` : ""}>${types}</select>${edit ? html`<span class="field-help">${P.typeFixed}</span>` : ""}</div>
<div class="field"><label class="field-label" for="compute-name">${P.nameLabel} <span class="required-mark">${P.required}</span></label><input type="text" id="compute-name" name="name" required maxlength="160" autocomplete="off" value="${name}"></div>
<div id="compute-fields" class="connection-fields">${connectionFieldsMarkup(type)}</div>
<div class="callout"><strong>${P.credentialsTitle}</strong><p>${P.credentialsText}</p></div>
<footer class="drawer-actions"><button type="button" class="button" data-action="close-overlay">${P.cancel}</button><button type="submit" class="button primary" id="compute-submit"${state.connected ? "" : html` disabled`}>${P.submit(edit)}</button></footer></form>`;
  return overlayMarkup({ kind: "drawer", eyebrow: P.eyebrow, title: edit ? P.titleEdit : P.titleAdd, titleId: "compute-title", body });
}

function fillFromStored(form, type, stored) {
  if (!stored || typeof stored !== "object") return;
  const schema = profileSchema(type);
  if (!schema) return;
  for (const field of [...schema.basic, ...schema.advanced]) {
    if (!Object.hasOwn(stored, field.name)) continue;
    const control = form.elements.namedItem(field.name);
    if (!control) continue;
    const given = controlValue(field, stored[field.name]);
    if (!given) continue;
    if ("checked" in given) control.checked = given.checked;
    else control.value = given.value;
  }
}

// Editing state of the drawer on show: the profile being edited (null for a
// new one), so that a form that was saved once keeps editing that record.
const editing = new WeakMap();

export function openProfileEditor(profileId) {
  const profile = profileId ? profileById(profileId) : null;
  if (profile?._preview) {
    toast(P.previewNotEditable, "warning");
    return;
  }
  const type = profile?.backend_type ?? "local";
  openOverlay(editorMarkup(profile, type), "#compute-type");
  const form = document.getElementById("compute-form");
  if (!form) return;
  editing.set(form, { profile, type });
  if (profile) fillFromStored(form, type, profile.config);
  applyGlobus(form);
}

function globusMode(form) {
  const delivery = form.elements.namedItem("artifact_fetch_mode");
  return Boolean(delivery) && delivery.value === "globus";
}

export function applyGlobus(form) {
  const delivery = form.elements.namedItem("artifact_fetch_mode");
  if (!delivery) return;
  const on = globusMode(form);
  for (const wrapper of form.querySelectorAll(".globus-field")) {
    wrapper.hidden = !on;
    const control = wrapper.querySelector("input, select");
    if (control) {
      control.disabled = !on;
      control.required = on;
    }
  }
  const callout = form.querySelector("#globus-readiness");
  if (callout) callout.hidden = !on;
  checkGlobusReadiness(form);
}

export async function checkGlobusReadiness(form) {
  const callout = form.querySelector("#globus-readiness");
  if (!callout || !globusMode(form)) return;
  const text = callout.querySelector(".globus-text");
  const setCallout = (message, warning) => {
    callout.classList.toggle("warning", warning);
    text.textContent = message;
  };
  if (!state.connected) {
    setCallout(P.globusOffline, true);
    return;
  }
  setCallout(P.globusChecking, false);
  const token = currentOverlayToken();
  const current = () => token === currentOverlayToken() && form.isConnected && globusMode(form);
  try {
    const answer = await request("/artifact-transports/globus/readiness");
    if (!current()) return;
    const authenticated = answer?.authenticated === true;
    const message = String(answer?.message ?? "");
    setCallout(authenticated ? P.globusAuthenticated(message, answer?.identity) : message, !authenticated);
    const root = form.elements.namedItem("globus_destination_filesystem_root");
    if (root && !root.value.trim() && answer?.artifact_filesystem_root) root.value = String(answer.artifact_filesystem_root);
  } catch (error) {
    if (token !== currentOverlayToken() || !form.isConnected) return;
    setCallout(P.globusFailed(failureMessage(error)), true);
  }
}

function changeType(form) {
  const info = editing.get(form);
  if (!info || info.profile) return;
  const type = form.elements.namedItem("backend_type").value;
  info.type = type;
  setMarkup(form.querySelector("#compute-fields"), connectionFieldsMarkup(type));
  form.elements.namedItem("name").value = backendName(type);
  applyGlobus(form);
}

function readForm(form) {
  const data = new FormData(form);
  return (name) => (data.has(name) ? String(data.get(name)) : null);
}

function validationFailure(report) {
  const errors = (Array.isArray(report?.issues) ? report.issues : []).filter((i) => i?.severity === "error");
  if (!errors.length) return "";
  return errors
    .slice(0, 4)
    .map((i) => `${i.field ? `${i.field}: ` : ""}${i.message ?? ""}`)
    .join(" · ");
}

// A body the control plane refused field by field (422 with a list): each
// field named as the form names it, with the control plane's message, so
// that a refused value (a credential-like display name, say) is found.
export function bodyErrorText(error) {
  if (!(error instanceof ApiError) || error.status !== 422 || !Array.isArray(error.data)) return failureMessage(error);
  const parts = error.data
    .slice(0, 4)
    .map((entry) => {
      const loc = Array.isArray(entry?.loc) ? entry.loc.filter((part, i) => !(i === 0 && part === "body")).join(".") : "";
      const msg = String(entry?.msg ?? "");
      return loc ? `${loc}: ${msg}` : msg;
    })
    .filter(Boolean);
  return parts.length ? parts.join(" · ") : failureMessage(error);
}

function blockingHostKey(error) {
  const audit = error?.data && typeof error.data === "object" ? error.data.host_key_audit : null;
  return Boolean(audit && audit.blocking);
}

export async function submitProfile(form) {
  const info = editing.get(form);
  const button = form.querySelector("#compute-submit");
  if (!info || !button || button.disabled) return;
  if (typeof form.reportValidity === "function" && !form.reportValidity()) return;
  let label = button.textContent;
  formErrorLine(form, "");
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  button.textContent = P.checking;
  try {
    if (info.profile && !profileById(info.profile.id)) throw new Error(P.unavailable);
    const config = buildConfiguration(info.type, readForm(form), info.profile?.config ?? null);
    const body = profileBody({ profile: info.profile, name: form.elements.namedItem("name").value, type: info.type, config });
    const report = await request("/compute-profiles/validate", { method: "POST", body: JSON.stringify(body) });
    const failure = validationFailure(report);
    if (failure) throw new Error(failure);
    const warning = (Array.isArray(report?.issues) ? report.issues : []).find((i) => i?.severity === "warning");
    button.textContent = P.saving;
    const saved = info.profile
      ? await request(`/compute-profiles/${encodeURIComponent(info.profile.id)}`, { method: "PUT", body: JSON.stringify(body) })
      : await request("/compute-profiles", { method: "POST", body: JSON.stringify(body) });
    // From here on the form edits the stored record: a second Save after a
    // blocked live check replaces it instead of adding a duplicate.
    if (saved && typeof saved === "object" && saved.id) {
      if (!info.profile) {
        form.elements.namedItem("backend_type").disabled = true;
        form.closest(".drawer")?.querySelector("#compute-title")?.replaceChildren(P.titleEdit);
        label = P.submit(true);
      }
      info.profile = saved;
      if (!state.profiles.some((p) => p.id === saved.id)) state.profiles = [...state.profiles, saved];
      else state.profiles = state.profiles.map((p) => (p.id === saved.id ? { ...p, ...saved } : p));
    }
    let liveCheck = "";
    let hostKeyMessage = "";
    try {
      const snapshot = await request(`/compute-profiles/${encodeURIComponent(saved.id)}/capabilities`);
      const warnings = Array.isArray(snapshot?.warnings) ? snapshot.warnings : [];
      liveCheck = warnings.join(" ");
      if (snapshot?.host_key_audit?.outcome === "verified") hostKeyMessage = String(snapshot.host_key_audit.message ?? "");
      state.liveChecks = { ...state.liveChecks, [saved.id]: { ok: true, message: "" } };
    } catch (error) {
      if (blockingHostKey(error)) throw error;
      liveCheck = failureMessage(error);
      state.liveChecks = { ...state.liveChecks, [saved.id]: { ok: false, message: liveCheck } };
    }
    closeOverlay();
    await loadWorkspace({ quiet: true });
    const parts = [];
    if (warning) parts.push(String(warning.message ?? ""));
    if (liveCheck) parts.push(P.liveCheck(liveCheck));
    if (parts.length) toast(P.savedWarning(parts), "warning");
    else toast(P.connected(hostKeyMessage), "success");
  } catch (error) {
    if (!form.isConnected) return;
    button.disabled = !state.connected;
    button.removeAttribute("aria-busy");
    button.textContent = label;
    formErrorLine(form, bodyErrorText(error));
  }
}

function wireComputeForm(overlay) {
  const form = overlay.querySelector("#compute-form");
  if (!form || form.dataset.wired) return;
  form.dataset.wired = "true";
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    submitProfile(form);
  });
  form.addEventListener("change", (event) => {
    const target = event.target;
    if (target?.name === "backend_type") changeType(form);
    else if (target?.name === "artifact_fetch_mode") applyGlobus(form);
  });
}

features.openProfileEditor = openProfileEditor;
features.wireOverlay.push(wireComputeForm);
