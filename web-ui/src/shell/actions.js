// The frame's own overlays and actions: the Connect dialog, the project
// drawer, and new projects with their in-page name prompt.
import { TEXT } from "../texts.js";
import { failureMessage, request } from "../api/client.js";
import { loadWorkspace } from "../api/workspace.js";
import { projectDrawerBody } from "../views/projects.js";
import { html } from "./html.js";
import { closeOverlay, openOverlay, overlayMarkup } from "./overlay.js";
import { state, TOKEN_SESSION_KEY } from "./state.js";
import { toast } from "./toast.js";

export function openConnectDialog() {
  const c = TEXT.connectDialog;
  const body = html`<form id="connect-form" class="overlay-form">
<label class="field"><span class="field-label">${c.tokenLabel}</span>
<input type="password" name="token" id="connect-token" minlength="32" autocomplete="off" required placeholder="${c.tokenPlaceholder}"></label>
<footer class="drawer-actions"><button type="button" class="button" data-action="close-overlay">${c.cancel}</button><button type="submit" class="button primary">${c.submit}</button></footer></form>`;
  openOverlay(overlayMarkup({ kind: "modal", eyebrow: c.eyebrow, title: c.title, titleId: "connect-title", body }), "#connect-token");
}

export async function submitConnect(form) {
  const input = form.elements.namedItem("token");
  // The browser's own checks (required, 32 characters at least) run first.
  if (typeof form.reportValidity === "function" && !form.reportValidity()) return;
  const token = String(input?.value ?? "");
  state.token = token;
  try {
    sessionStorage.setItem(TOKEN_SESSION_KEY, token);
  } catch {
    // Without session storage the token lives in this page only.
  }
  closeOverlay();
  await loadWorkspace({ quiet: false });
  if (state.connected) toast(TEXT.connectDialog.connected, "success");
}

export function openProjectDrawer(projectId) {
  const project = state.projects.find((p) => p.id === projectId);
  if (!project) {
    toast(TEXT.projects.unavailable, "error");
    return;
  }
  const p = TEXT.projects;
  const actions = html`<button type="button" class="button" data-action="close-overlay" id="project-drawer-close">${p.close}</button><button type="button" class="button primary" data-action="new-run">${TEXT.newRun}</button>`;
  openOverlay(
    overlayMarkup({
      kind: "drawer",
      eyebrow: p.drawerEyebrow,
      title: project.name,
      titleId: "project-drawer-title",
      body: projectDrawerBody(project),
      actions,
    }),
    '.overlay-head [data-action="close-overlay"]',
  );
}

// Asks for one line of text inside the page; resolves to the text, or null
// when the prompt is dismissed.
export function promptText({ title, eyebrow = "", label, submit, cancel }) {
  return new Promise((resolve) => {
    let settled = false;
    const finish = (value) => {
      if (settled) return;
      settled = true;
      resolve(value);
    };
    const body = html`<form id="prompt-form" class="overlay-form">
<label class="field"><span class="field-label">${label}</span><input type="text" name="value" id="prompt-value" autocomplete="off" maxlength="160"></label>
<footer class="drawer-actions"><button type="button" class="button" data-action="close-overlay">${cancel}</button><button type="submit" class="button primary">${submit}</button></footer></form>`;
    openOverlay(overlayMarkup({ kind: "modal", eyebrow, title, titleId: "prompt-title", body }), "#prompt-value", {
      onClose: () => finish(null),
    });
    const form = document.getElementById("prompt-form");
    form?.addEventListener("submit", (event) => {
      event.preventDefault();
      const value = String(form.elements.namedItem("value")?.value ?? "");
      finish(value);
      closeOverlay();
    });
  });
}

export async function newProject() {
  if (!state.connected) {
    openConnectDialog();
    return;
  }
  const p = TEXT.projects;
  const entered = await promptText({
    title: p.promptTitle,
    eyebrow: p.promptEyebrow,
    label: p.promptLabel,
    submit: p.promptSubmit,
    cancel: p.promptCancel,
  });
  const name = (entered ?? "").trim();
  if (!name) return;
  try {
    await request("/projects", { method: "POST", body: JSON.stringify({ name }) });
    await loadWorkspace({ quiet: true });
    toast(p.created, "success");
  } catch (error) {
    toast(failureMessage(error), "error");
  }
}
