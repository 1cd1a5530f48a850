// Modules loaded the first time they are needed: the structure editor with
// the molecule viewer (first visit of the Molecule Studio), the protein
// viewer (first structure shown), the shell's bridge and its file dialog.
import { features } from "./features.js";

const loaded = {};

async function load(name, importer) {
  if (!loaded[name]) loaded[name] = await importer();
  return loaded[name];
}

export function loadedModule(name) {
  return loaded[name] ?? null;
}

// One load for the page's lifetime: later calls share it, also when it
// failed, so a failed load is not retried before the page is reloaded.
let studioLoad = null;
export function loadStudio() {
  studioLoad ??= Promise.all([
    load("editor", () => import("../studio/molecule-editor.js")),
    load("moleculeViewer", () => import("../studio/molecule-viewer.js")),
  ]);
  return studioLoad;
}

export function loadProteinViewer() {
  return load("proteinViewer", () => import("../studio/protein-viewer.js"));
}

export function loadBridge() {
  return load("bridge", () => import("../bridge/bridge.js"));
}

export function loadDialog() {
  return load("dialog", () => import("../bridge/dialog.js"));
}

// Before every render: the editor leaves the page and both viewers let go of
// their drawings, as far as their modules were loaded.
export function releaseLazyViews() {
  loaded.editor?.unmountMoleculeEditor();
  loaded.moleculeViewer?.clearMoleculeViewer();
  loaded.proteinViewer?.clearProteinViewer();
}

// The drawers that need these modules reach them through the hooks.
features.loadProteinViewer = loadProteinViewer;
features.loadDialog = loadDialog;
features.clearProteinViewer = () => loaded.proteinViewer?.clearProteinViewer();
