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
import { relativeTime, RUN_FILTERS } from "./format.js";
import { html, markup, setMarkup } from "./html.js";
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
  return html`<div class="loading-screen" role="status">${svg("logo", "loading-logo")}<p>${TEXT.loading}</p></div>`;
}

function viewMarkup(view, keyed) {
  switch (view) {
    case "runs":
      return runsView(Date.now(), keyed);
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

// The icons are the page's own SVG.
const svg = (name, cls) => markup(icon(name, cls));

function sidebar(view) {
  const items = VIEWS.map(
    (v) =>
      html`<button type="button" class="nav-item${v === view ? " active" : ""}" data-view="${v}"${v === view ? markup(' aria-current="page"') : ""}>${svg(NAV_ICONS[v])}<span class="nav-label">${TEXT.nav[v]}</span></button>`,
  );
  return html`<aside class="sidebar"><div class="brand">${svg("logo", "brand-mark")}<span class="brand-name">${TEXT.product}</span></div>
<nav class="primary-nav" aria-label="${TEXT.navLabel}">${items}</nav>
<div class="sidebar-foot"><button type="button" class="nav-item" data-action="open-settings">${svg("settings")}<span class="nav-label">${TEXT.settings}</span></button>
<div class="identity"><span class="avatar" aria-hidden="true"></span><span class="identity-text"><span class="identity-name">${TEXT.identityName}</span><span class="identity-line">${connectionLine()}</span></span></div></div></aside>`;
}

function topbar(view) {
  const label = themeLabel();
  const modes = ["basic", "advanced"].map(
    (m) =>
      html`<button type="button" data-mode="${m}" aria-pressed="${state.mode === m}"${state.mode === m ? markup(' class="active"') : ""}>${TEXT.modes[m]}</button>`,
  );
  return html`<header class="topbar"><p class="crumb"><span class="crumb-root">${TEXT.crumbRoot}</span><span class="crumb-sep" aria-hidden="true">/</span><span class="crumb-view">${TEXT.viewTitles[view]}</span></p>
<div class="topbar-actions"><div class="mode-switch" role="group" aria-label="${TEXT.modeSwitch}">${modes}</div>
<button type="button" class="icon-button" data-action="cycle-theme" aria-label="${label}" title="${label}">${svg("theme")}</button>
<button type="button" class="icon-button" data-action="refresh" title="${TEXT.refresh}" aria-label="${TEXT.refresh}">${svg("refresh")}</button>
<button type="button" class="button primary" data-action="new-run">${svg("plus")}<span class="button-label">${TEXT.newRun}</span></button></div></header>`;
}

function banners() {
  if (state.stale) {
    const ago = state.lastSyncedAt ? relativeTime(state.lastSyncedAt) : "";
    return html`<section class="banner banner-stale" aria-label="${TEXT.connectionStatus}" aria-live="polite"><div class="banner-text"><strong>${TEXT.staleTitle}</strong><span>${TEXT.staleText(state.connectionError, ago)}</span></div>
<button type="button" class="button" data-action="refresh">${TEXT.retry}</button></section>`;
  }
  if (state.previewing) {
    return html`<section class="banner banner-preview" aria-label="${TEXT.connectionStatus}" aria-live="polite"><div class="banner-text"><strong>${TEXT.previewTitle}</strong><span>${state.connectionError || TEXT.previewDefault}</span></div>
<button type="button" class="button" data-action="connect">${TEXT.connect}</button></section>`;
  }
  return "";
}

// `keyed`: an array that takes the runs view's rows (see runTable) instead
// of the markup.
export function shellMarkup(keyed = null) {
  const view = currentView();
  const body = state.loading ? loadingScreen() : viewMarkup(view, keyed);
  return html`<div class="app-shell">${sidebar(view)}<div class="main-column">${topbar(view)}${banners()}
<main id="workspace" class="workspace" tabindex="-1">${body}</main></div>
<div id="overlay-root"></div><div id="toast-root" class="toast-root" aria-live="polite"></div></div>`;
}

// The run rows on show, by job id: their markup and element. A render of the
// runs view over the runs view parses only the rows whose markup changed and
// leaves the others in place, so that a state change costs what changed
// rather than every loaded job.
let shownRows = null; // { container, rows: Map<id, { markup, element }> }

const ROWS = ".view-runs .run-rows";

function fillRows(app, keyed) {
  shownRows = null;
  const container = keyed ? app.querySelector(ROWS) : null;
  if (!container) return;
  setMarkup(container, markup(keyed.map(([, row]) => row).join("")));
  const rows = new Map();
  keyed.forEach(([id, row], i) => rows.set(id, { markup: row, element: container.children[i] }));
  shownRows = { container, rows };
}

function updateRows(keyed) {
  const { container, rows: old } = shownRows;
  const rows = new Map();
  const parser = document.createElement("template");
  const order = [];
  for (const [id, rowMarkup] of keyed) {
    const kept = old.get(id);
    let element;
    if (kept && kept.markup === rowMarkup && !rows.has(id)) {
      element = kept.element;
    } else {
      setMarkup(parser, markup(rowMarkup));
      element = parser.content.firstElementChild;
    }
    rows.set(id, { markup: rowMarkup, element });
    order.push(element);
  }
  // The rows that leave go first, so that the ones that stay are moved only
  // when their order changed.
  const staying = new Set(order);
  for (const child of [...container.children]) if (!staying.has(child)) child.remove();
  let at = container.firstElementChild;
  for (const element of order) {
    if (element === at) at = at.nextElementSibling;
    else container.insertBefore(element, at);
  }
  shownRows = { container, rows };
}

// The live tree is made equal to the freshly parsed one node by node, so
// what did not change stays as it is. The toast area keeps its live toasts,
// and the run rows are left to updateRows.
function morphChildren(live, fresh) {
  const given = [...fresh.childNodes];
  let node = live.firstChild;
  given.forEach((next, i) => {
    // A banner that comes or goes shifts what follows it: a live node that a
    // later fresh one matches waits for it, and a live node that nothing
    // matches makes room.
    while (node && !alike(node, next) && !given.slice(i + 1).some((later) => alike(node, later)) && laterAlike(node, next)) {
      const following = node.nextSibling;
      node.remove();
      node = following;
    }
    if (!node) {
      live.append(next);
    } else if (alike(node, next)) {
      const following = node.nextSibling;
      morphNode(node, next);
      node = following;
    } else if (given.slice(i + 1).some((later) => alike(node, later))) {
      live.insertBefore(next, node);
    } else {
      const following = node.nextSibling;
      live.replaceChild(next, node);
      node = following;
    }
  });
  while (node) {
    const following = node.nextSibling;
    node.remove();
    node = following;
  }
}

function alike(a, b) {
  if (a.nodeType !== b.nodeType) return false;
  if (a.nodeType !== Node.ELEMENT_NODE) return true;
  return a.tagName === b.tagName && a.id === b.id && a.getAttribute("class") === b.getAttribute("class");
}

// Whether a live sibling after `node` matches the fresh node.
function laterAlike(node, fresh) {
  for (let later = node.nextSibling; later; later = later.nextSibling) if (alike(later, fresh)) return true;
  return false;
}

function morphNode(live, fresh) {
  if (live.nodeType !== Node.ELEMENT_NODE) {
    if (live.nodeValue !== fresh.nodeValue) live.nodeValue = fresh.nodeValue;
    return;
  }
  if (live.id === "toast-root") return;
  for (const { name } of [...live.attributes]) if (!fresh.hasAttribute(name)) live.removeAttribute(name);
  for (const { name, value } of fresh.attributes) if (live.getAttribute(name) !== value) live.setAttribute(name, value);
  if (live === shownRows?.container) return;
  morphChildren(live, fresh);
}

function place(app, keyed) {
  if (keyed && shownRows && app.contains(shownRows.container)) {
    // What a whole replacement does besides: focus leaves the page's
    // controls (each render hands it on as before).
    if (document.activeElement instanceof HTMLElement && app.contains(document.activeElement)) document.activeElement.blur();
    const fresh = document.createElement("template");
    setMarkup(fresh, shellMarkup(keyed));
    morphChildren(app, fresh.content);
    if (app.contains(shownRows.container) && app.querySelector(ROWS) === shownRows.container) {
      updateRows(keyed);
      return;
    }
    fillRows(app, keyed);
    return;
  }
  const toasts = document.getElementById("toast-root");
  setMarkup(app, shellMarkup(keyed));
  // Toasts already shown stay until their own time runs out.
  if (toasts) app.querySelector("#toast-root").replaceWith(toasts);
  fillRows(app, keyed);
}

// The view the page last drew: a different one opens at its top, not at the
// depth the reader had scrolled the previous one to.
let drawnView = null;

export function render(focusView) {
  releaseLazyViews();
  const app = document.getElementById("app");
  if (!app) return;
  place(app, currentView() === "runs" && !state.loading ? [] : null);
  if (drawnView !== null && drawnView !== currentView()) window.scrollTo(0, 0);
  drawnView = currentView();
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
