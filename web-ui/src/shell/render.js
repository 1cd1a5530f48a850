// The full render of the page from the state store, the shell around the
// views, and the wiring of the page's controls.
import { TEXT } from "../texts.js";
import { loadOlderRuns, loadWorkspace } from "../api/workspace.js";
import { computeView } from "../views/compute.js";
import { assistantHeading, moleculesHeading } from "../views/headings.js";
import { overviewView } from "../views/overview.js";
import { projectsView } from "../views/projects.js";
import { runsView } from "../views/runs.js";
import { workflowsView } from "../views/workflows.js";
import { openConnectDialog, openProjectDrawer, newProject, submitConnect } from "./actions.js";
import { escapeHtml, relativeTime, RUN_FILTERS } from "./format.js";
import { features } from "./features.js";
import { icon } from "./icons.js";
import { loadStudio, releaseLazyViews } from "./lazy.js";
import { closeOverlay, forgetOverlay, setOverlayControlWiring, wireOverlay } from "./overlay.js";
import { state } from "./state.js";
import { cycleTheme, themeLabel } from "./theme.js";

export const VIEWS = ["overview", "molecules", "assistant", "runs", "workflows", "compute", "projects"];
const NAV_ICONS = {
  overview: "overview",
  molecules: "molecule",
  assistant: "assistant",
  runs: "runs",
  workflows: "workflows",
  compute: "compute",
  projects: "folder",
};

function currentView() {
  return VIEWS.includes(state.view) ? state.view : "overview";
}

function loadingScreen() {
  return `<div class="loading-screen" role="status">${icon("logo", "loading-logo")}<p>${escapeHtml(TEXT.loading)}</p></div>`;
}

function viewMarkup(view) {
  switch (view) {
    case "runs":
      return runsView();
    case "workflows":
      return workflowsView();
    case "compute":
      return computeView();
    case "projects":
      return projectsView();
    case "molecules":
      return features.moleculesView ? features.moleculesView() : moleculesHeading();
    case "assistant":
      return features.assistantView ? features.assistantView() : assistantHeading();
    default:
      return overviewView();
  }
}

function connectionLine() {
  const c = TEXT.connectionLine;
  return state.connected ? c.connected : state.stale ? c.stale : c.preview;
}

function sidebar(view) {
  const items = VIEWS.map(
    (v) =>
      `<button type="button" class="nav-item${v === view ? " active" : ""}" data-view="${v}"${v === view ? ' aria-current="page"' : ""}>${icon(NAV_ICONS[v])}<span class="nav-label">${escapeHtml(TEXT.nav[v])}</span></button>`,
  ).join("");
  return `<aside class="sidebar"><div class="brand">${icon("logo", "brand-mark")}<span class="brand-name">${escapeHtml(TEXT.product)}</span></div>
<nav class="primary-nav" aria-label="${escapeHtml(TEXT.navLabel)}">${items}</nav>
<div class="sidebar-foot"><button type="button" class="nav-item" data-action="open-settings">${icon("settings")}<span class="nav-label">${escapeHtml(TEXT.settings)}</span></button>
<div class="identity"><span class="avatar" aria-hidden="true"></span><span class="identity-text"><span class="identity-name">${escapeHtml(TEXT.identityName)}</span><span class="identity-line">${escapeHtml(connectionLine())}</span></span></div></div></aside>`;
}

function topbar(view) {
  const label = themeLabel();
  const modes = ["basic", "advanced"]
    .map(
      (m) =>
        `<button type="button" data-mode="${m}" aria-pressed="${state.mode === m}"${state.mode === m ? ' class="active"' : ""}>${escapeHtml(TEXT.modes[m])}</button>`,
    )
    .join("");
  return `<header class="topbar"><p class="crumb"><span class="crumb-root">${escapeHtml(TEXT.crumbRoot)}</span><span class="crumb-sep" aria-hidden="true">/</span><span class="crumb-view">${escapeHtml(TEXT.viewTitles[view])}</span></p>
<div class="topbar-actions"><div class="mode-switch" role="group" aria-label="${escapeHtml(TEXT.modeSwitch)}">${modes}</div>
<button type="button" class="icon-button" data-action="cycle-theme" aria-label="${escapeHtml(label)}" title="${escapeHtml(label)}">${icon("theme")}</button>
<button type="button" class="icon-button" data-action="refresh" title="${escapeHtml(TEXT.refresh)}" aria-label="${escapeHtml(TEXT.refresh)}">${icon("refresh")}</button>
<button type="button" class="button primary" data-action="new-run">${icon("plus")}<span class="button-label">${escapeHtml(TEXT.newRun)}</span></button></div></header>`;
}

function banners() {
  if (state.stale) {
    const ago = state.lastSyncedAt ? relativeTime(state.lastSyncedAt) : "";
    return `<section class="banner banner-stale" aria-label="${escapeHtml(TEXT.connectionStatus)}" aria-live="polite"><div class="banner-text"><strong>${escapeHtml(TEXT.staleTitle)}</strong><span>${escapeHtml(TEXT.staleText(state.connectionError, ago))}</span></div>
<button type="button" class="button" data-action="refresh">${escapeHtml(TEXT.retry)}</button></section>`;
  }
  if (state.previewing) {
    return `<section class="banner banner-preview" aria-label="${escapeHtml(TEXT.connectionStatus)}" aria-live="polite"><div class="banner-text"><strong>${escapeHtml(TEXT.previewTitle)}</strong><span>${escapeHtml(state.connectionError || TEXT.previewDefault)}</span></div>
<button type="button" class="button" data-action="connect">${escapeHtml(TEXT.connect)}</button></section>`;
  }
  return "";
}

export function shellMarkup() {
  const view = currentView();
  const body = state.loading ? loadingScreen() : viewMarkup(view);
  return `<div class="app-shell">${sidebar(view)}<div class="main-column">${topbar(view)}${banners()}
<main id="workspace" class="workspace" tabindex="-1">${body}</main></div>
<div id="overlay-root"></div><div id="toast-root" class="toast-root" aria-live="polite"></div></div>`;
}

export function render(focusView) {
  releaseLazyViews();
  const app = document.getElementById("app");
  if (!app) return;
  const toasts = document.getElementById("toast-root");
  app.innerHTML = shellMarkup();
  // Toasts already shown stay until their own time runs out.
  if (toasts) app.querySelector("#toast-root").replaceWith(toasts);
  forgetOverlay();
  installHandlers(app);
  for (const wire of features.wirePage) wire(app);
  if (focusView) app.querySelector(`.primary-nav [data-view="${focusView}"]`)?.focus();
  if (currentView() === "molecules" && !state.loading) {
    if (features.mountMoleculeStudio) features.mountMoleculeStudio();
    else loadStudio().catch(() => {});
  }
}

function inOverlay(element) {
  return Boolean(element.closest("#overlay-root"));
}

const ACTIONS = {
  "new-run": (control) => {
    if (inOverlay(control)) closeOverlay();
    features.openLauncher?.({});
  },
  refresh: () => loadWorkspace({ quiet: false }),
  "load-more-runs": (control) => {
    control.disabled = true;
    control.setAttribute("aria-busy", "true");
    control.textContent = TEXT.runs.loadingMore;
    return loadOlderRuns();
  },
  connect: () => openConnectDialog(),
  "open-settings": () => {
    if (state.connected && features.openAiSettings) features.openAiSettings(state.aiProviderId);
    else if (!state.connected) openConnectDialog();
  },
  "config-ai": () => features.openAiSettings?.(state.aiProviderId),
  "cycle-theme": () => cycleTheme(),
  "add-compute": () => features.openProfileEditor?.(null),
  "add-project": () => newProject(),
  "probe-identities": () => features.probeIdentities?.(),
};

function onClick(event) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const control = target.closest(
    "[data-view],[data-mode],[data-workflow],[data-job],[data-project],[data-run-filter],[data-profile],[data-action],[data-reconnect-job]",
  );
  if (!control || control.disabled) return;
  const overlay = inOverlay(control);
  const d = control.dataset;
  if (d.job !== undefined) {
    features.openInspector?.(d.job);
  } else if (overlay) {
    if (d.reconnectJob !== undefined) {
      closeOverlay();
      loadWorkspace({ quiet: false });
    } else if (d.action === "new-run") {
      ACTIONS["new-run"](control);
    }
  } else if (d.view !== undefined) {
    state.view = VIEWS.includes(d.view) ? d.view : "overview";
    if (state.view === "assistant" && !state.aiProvidersLoaded) features.loadAiProviders?.();
    render(state.view);
  } else if (d.mode !== undefined) {
    if (d.mode === "basic" || d.mode === "advanced") state.mode = d.mode;
    render();
  } else if (d.workflow !== undefined) {
    if (control.getAttribute("aria-disabled") !== "true") features.openLauncher?.({ workflowId: d.workflow });
  } else if (d.project !== undefined) {
    openProjectDrawer(d.project);
  } else if (d.runFilter !== undefined) {
    state.runFilter = RUN_FILTERS.includes(d.runFilter) ? d.runFilter : "all";
    render();
  } else if (d.profile !== undefined) {
    features.openProfileEditor?.(d.profile);
  } else if (d.action && Object.hasOwn(ACTIONS, d.action)) {
    ACTIONS[d.action](control);
  }
}

function onSubmit(event) {
  const form = event.target;
  if (!(form instanceof HTMLFormElement) || !inOverlay(form)) return;
  if (form.id === "connect-form") {
    event.preventDefault();
    submitConnect(form);
  }
}

// The shell's controls answer through two listeners on #app, which outlives
// every render; the other Parts add their own wiring through the hooks.
function installHandlers(app) {
  if (app.dataset.wired) return;
  app.dataset.wired = "true";
  app.addEventListener("click", onClick);
  app.addEventListener("submit", onSubmit);
}

setOverlayControlWiring((overlay) => {
  for (const wire of features.wireOverlay) wire(overlay);
});

export { wireOverlay };
