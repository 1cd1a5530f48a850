// Mounts the two-dimensional structure editor into the Molecule Studio and
// keeps its instance. The editor component and its UI runtime live only in
// this lazily loaded chunk; the page reaches them through mount, unmount and
// the instance's setMolecule and getMolfile("v2000").
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { RemoteStructService } from "ketcher-core";
import { Editor } from "ketcher-react";
import "ketcher-react/dist/index.css";
import { TEXT } from "../texts.js";

let root = null;
let instance = null;
let watcher = null;
let mountCount = 0;

// The editor's remote structure service. The component's own provider reads
// its address from the page's query string (?api_path=), which would let a
// crafted link send the bearer token elsewhere: this one always uses the
// address it was built with.
export class FixedStructServiceProvider {
  constructor(apiPath, headers = {}) {
    this.mode = "remote";
    this.apiPath = apiPath.endsWith("/") ? apiPath : `${apiPath}/`;
    this.customHeaders = headers;
  }

  createStructService(options) {
    return new FixedStructService(this.apiPath, options, this.customHeaders);
  }
}

// The component's service asks for `info` without its headers, so the
// control plane (every route behind the token) would answer 401 instead of
// telling it that structure operations are off.
class FixedStructService extends RemoteStructService {
  async info() {
    try {
      const response = await fetch(`${this.apiPath}info`, {
        headers: { Accept: "application/json", ...this.customHeaders },
        credentials: "same-origin",
      });
      const body = await response.json();
      if (!response.ok) throw new Error(body?.error ?? String(response.status));
      return { indigoVersion: body.indigo_version, imagoVersions: body.imago_versions, isAvailable: true };
    } catch {
      return { indigoVersion: "", imagoVersions: [], isAvailable: false };
    }
  }
}

export function structServiceProvider(apiRoot, token) {
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  return new FixedStructServiceProvider(`${apiRoot}/chemistry/ketcher/`, headers);
}

// The editor's markup changes under it; two of its controls need names that
// assistive technology can read.
function labelControls(host) {
  const l = TEXT.studio.editorLabels;
  for (const select of host.querySelectorAll('[data-testid="file-format-list"], [class*="copyFormat"] select, [class*="CopyFormat"]')) {
    if (select.getAttribute("aria-label") !== l.copyFormat) select.setAttribute("aria-label", l.copyFormat);
  }
  for (const area of host.querySelectorAll("textarea.cliparea, textarea[class*=cliparea]")) {
    if (area.getAttribute("aria-label") !== l.clipboard) area.setAttribute("aria-label", l.clipboard);
  }
}

// The editor's hidden clipboard field asks for focus whenever the editor
// mounts, and the page remounts it after every render: left alone, it takes
// the focus from the field the user is in (or the navigation) and scrolls the
// view down to the field's place at the editor's foot. It gets the focus only
// when nothing outside the editor holds it, and never scrolls for it.
let editorHost = null;
let focusGuarded = false;
function guardClipboardFocus() {
  if (focusGuarded || typeof HTMLTextAreaElement !== "function") return;
  focusGuarded = true;
  const focus = HTMLTextAreaElement.prototype.focus;
  HTMLTextAreaElement.prototype.focus = function focusClipboardQuietly(options) {
    if (!this.hasAttribute("data-cliparea")) return focus.call(this, options);
    const active = document.activeElement;
    const elsewhere = active && active !== document.body && active !== this && !(editorHost && editorHost.contains(active));
    if (elsewhere) return undefined;
    return focus.call(this, { ...(options ?? {}), preventScroll: true });
  };
}

export function mountMoleculeEditor(host, { initialStructure = "", apiRoot = "/api/v1", token = "", onReady, onError } = {}) {
  unmountMoleculeEditor();
  if (!host) return null;
  guardClipboardFocus();
  editorHost = host;
  mountCount += 1;
  const mount = mountCount;
  root = createRoot(host);
  let initialised = false;
  const onInit = (ketcher) => {
    // The component may report its instance more than once per mount; the
    // structure is loaded and readiness told once.
    if (mount !== mountCount || initialised) return;
    initialised = true;
    instance = ketcher;
    const loaded = initialStructure ? Promise.resolve().then(() => ketcher.setMolecule(initialStructure)) : Promise.resolve();
    loaded.then(
      () => {
        if (mount === mountCount) onReady?.(ketcher);
      },
      (error) => {
        if (mount === mountCount) onError?.(error);
      },
    );
  };
  root.render(
    createElement(Editor, {
      staticResourcesUrl: "/",
      structServiceProvider: structServiceProvider(apiRoot, token),
      disableMacromoleculesEditor: true,
      errorHandler: () => {},
      onInit,
    }),
  );
  if (typeof MutationObserver === "function") {
    watcher = new MutationObserver(() => labelControls(host));
    watcher.observe(host, { childList: true, subtree: true });
  }
  return root;
}

export function unmountMoleculeEditor() {
  watcher?.disconnect();
  watcher = null;
  mountCount += 1;
  const old = root;
  root = null;
  instance = null;
  editorHost = null;
  old?.unmount();
}

export function moleculeEditor() {
  return instance;
}
