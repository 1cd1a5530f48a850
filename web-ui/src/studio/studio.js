// The Molecule Studio: the view's markup from the state store, its actions
// (validate, load a SMILES, import, save, export, dock) and the mount of the
// lazily loaded editor and conformer view after each render of the view.
import { TEXT } from "../texts.js";
import { detailText, failureMessage, request, requestBytes } from "../api/client.js";
import { loadWorkspace } from "../api/workspace.js";
import { openConnectDialog } from "../shell/actions.js";
import { heading } from "../shell/components.js";
import { html, markup, setMarkup } from "../shell/html.js";
import { features } from "../shell/features.js";
import { icon } from "../shell/icons.js";
import { loadedModule, loadStudio } from "../shell/lazy.js";
import { render } from "../shell/render.js";
import { getApiRoot, openLauncher, state } from "../shell/state.js";
import { toast } from "../shell/toast.js";

export const RANDOM_SEED = 61453;
export const IMPORT_LIMIT_BYTES = 5000000;
export const DOCKING_WORKFLOW = "drug.protein_ligand";
const IMPORT_ACCEPT = ".mol,.sdf,chemical/x-mdl-molfile,chemical/x-mdl-sdfile";

// Bumped whenever the studio's document changes hands (new, select, load,
// import, validate, save): an answer that arrives after the document moved
// on is dropped.
let documentGeneration = 0;
// Bumped at each mount of the editor: a module load that ends after a later
// render belongs to an editor area that no longer exists.
let mountGeneration = 0;

export function selectedMolecule() {
  return state.molecules.find((m) => m.id === state.selectedMoleculeId) ?? null;
}

export function shownMolecule() {
  return state.moleculeAnalysis ?? selectedMolecule();
}

export function chemistryReady() {
  return Boolean(state.connected && state.chemistryCapability?.available);
}

export function realProjects() {
  return state.projects.filter((p) => !p._preview);
}

// A finite number with two fraction digits (three for QED) and no trailing
// ".00"; anything else a dash.
export function formatDescriptor(value, digits = 2) {
  if (typeof value !== "number" || !Number.isFinite(value)) return TEXT.studio.noValue;
  return value.toFixed(digits).replace(/\.00$/, "");
}

export function formatCharge(value) {
  const text = formatDescriptor(value);
  return typeof value === "number" && value > 0 ? `+${text}` : text;
}

export function sdfFileName(name, revision) {
  return `${String(name).replace(/[^A-Za-z0-9_-]+/g, "-")}-r${revision}.sdf`;
}

// The launcher fields that carry a saved revision as the docking ligand: the
// file URI and the digest fields bound to it.
export function ligandPreset(projectId, ref) {
  const preset = { project_id: projectId, ligand: ref.uri };
  if (ref.uri && ref.sha256) {
    preset.input_bound_uri__ligand = ref.uri;
    preset.input_sha256__ligand = ref.sha256;
    if (Number.isInteger(ref.size_bytes)) preset.input_size_bytes__ligand = ref.size_bytes;
    if (ref.media_type) preset.input_media_type__ligand = ref.media_type;
  }
  return preset;
}

function hasEndLine(text) {
  return String(text).replace(/\r/g, "").split("\n").some((line) => line.trimEnd() === "M  END");
}

// The first record of a MOL or SDF text, up to and including its "M  END".
export function firstRecord(text) {
  const lines = String(text).replace(/\r/g, "").split("\n");
  const end = lines.findIndex((line) => line.trimEnd() === "M  END");
  return end < 0 ? String(text) : `${lines.slice(0, end + 1).join("\n")}\n`;
}

export function isV3000(text) {
  return /V3000/.test(text) && !/V2000/.test(text);
}

function editorInstance() {
  const editor = loadedModule("editor")?.moleculeEditor() ?? null;
  if (!editor) throw new Error(TEXT.studio.editorStillLoading);
  return editor;
}

export async function readDrawing() {
  const editor = editorInstance();
  const molfile = await editor.getMolfile("v2000");
  if (typeof molfile !== "string" || !molfile.trim() || !hasEndLine(molfile)) throw new Error(TEXT.studio.drawFirst);
  return molfile;
}

// What the editor can read on its own: its structure service is switched off
// (501), so it parses only single V2000 records; V3000 goes through the
// chemistry service first when the page is connected.
export async function editorText(text) {
  const record = firstRecord(text);
  if (!isV3000(record) || !state.connected) return record;
  const analysis = await request("/molecules/analyze", {
    method: "POST",
    body: JSON.stringify({ input_format: "mol", structure: record, generate_conformer: false, random_seed: RANDOM_SEED }),
  });
  return analysis.molblock;
}

// ---- Markup ----

function chemistryStatus() {
  const s = TEXT.studio;
  const capability = state.chemistryCapability ?? {};
  const ready = chemistryReady();
  const detail = capability.rdkit_version ? s.rdkitVersion(capability.rdkit_version) : capability.message || "";
  return html`<div class="chemistry-status ${ready ? "ready" : "unavailable"}"><p class="readiness-title">${ready ? s.chemistryReady : s.chemistryUnavailable}</p><p class="readiness-line">${detail}</p></div>`;
}

function library() {
  const s = TEXT.studio;
  const entries = state.molecules.length
    ? html`<ul class="molecule-list">${state.molecules.map((m) => {
        const active = m.id === state.selectedMoleculeId;
        return html`<li><button type="button" class="molecule-entry${active ? " active" : ""}" data-studio-molecule="${m.id}"${active ? html` aria-current="true"` : ""}><span class="molecule-formula">${m.descriptors?.formula ?? ""}</span><span class="molecule-name">${m.name}</span><span class="molecule-meta">${s.libraryEntryMeta(m.revision, m.atom_count)}</span></button></li>`;
      })}</ul>`
    : html`<div class="molecule-empty"><p class="molecule-empty-title">${s.noMoleculesTitle}</p><p>${s.noMoleculesText}</p></div>`;
  return html`<section class="studio-library panel"><header class="panel-head"><div><p class="eyebrow">${s.libraryEyebrow}</p><h2>${s.libraryTitle}</h2></div>
<button type="button" class="button" data-studio="new">${markup(icon("plus"))}<span>${s.newMolecule}</span></button></header>${entries}</section>`;
}

export function preselectedProject() {
  const projects = realProjects();
  const selected = selectedMolecule();
  for (const id of [state.moleculeProjectId, selected?.project_id]) {
    if (id && projects.some((p) => p.id === id)) return id;
  }
  return projects[0]?.id ?? "";
}

function documentBar() {
  const s = TEXT.studio;
  const selected = selectedMolecule();
  const name = state.moleculeName || selected?.name || "";
  const chosen = preselectedProject();
  const options = [html`<option value=""${chosen ? "" : html` selected`}>${s.createProjectOption}</option>`].concat(
    realProjects().map((p) => html`<option value="${p.id}"${p.id === chosen ? html` selected` : ""}>${p.name}</option>`),
  );
  const ready = chemistryReady();
  return html`<form id="molecule-form" class="document-bar" novalidate>
<label class="field"><span class="field-label">${s.nameLabel}</span><input type="text" name="name" id="molecule-name" required maxlength="200" placeholder="${s.namePlaceholder}" value="${name}" autocomplete="off"></label>
<label class="field"><span class="field-label">${s.projectLabel}</span><select name="project" id="molecule-project">${options}</select></label>
<button type="submit" class="button primary" id="molecule-save"${ready ? "" : html` disabled`}>${selected ? s.saveRevision : s.saveMolecule}</button></form>`;
}

function canvas() {
  const s = TEXT.studio;
  const shown = shownMolecule();
  const ready = chemistryReady();
  return html`<section class="studio-canvas panel"><header class="canvas-head"><span class="editor-status" id="editor-status" role="status">${state.moleculeEditorReady ? s.editorReady : s.editorLoading}</span>
<label class="button import-button">${markup(icon("plus"))}<span>${s.importFile}</span><input type="file" id="molecule-import" class="visually-hidden" accept="${IMPORT_ACCEPT}"></label></header>
<div class="editor-area" role="group" aria-label="${s.editorAreaLabel}"><div id="molecule-editor" class="editor-host"><p class="editor-placeholder">${s.editorPreparing}</p></div></div>
<div class="entry-row"><label class="field smiles-field"><span class="field-label">${s.smilesLabel}</span><input type="text" id="molecule-smiles" spellcheck="false" autocomplete="off" placeholder="${s.smilesPlaceholder}" value="${shown?.isomeric_smiles ?? ""}"></label>
<button type="button" class="button" data-studio="load-smiles">${s.loadSmiles}</button>
<button type="button" class="button primary" data-studio="validate" id="molecule-validate"${ready ? "" : html` disabled`}>${s.validate}</button></div></section>`;
}

function descriptorList(shown) {
  const s = TEXT.studio;
  const d = shown?.descriptors;
  if (!d) return html`<p class="muted descriptors-missing">${s.noDescriptors}</p>`;
  const k = s.descriptors;
  const rows = [
    [k.molecularWeight, `${formatDescriptor(d.molecular_weight)} ${s.weightUnit}`],
    [k.logp, formatDescriptor(d.logp)],
    [k.donors, formatDescriptor(d.h_bond_donors)],
    [k.acceptors, formatDescriptor(d.h_bond_acceptors)],
    [k.rotatable, formatDescriptor(d.rotatable_bonds)],
    [k.polarSurface, `${formatDescriptor(d.tpsa)} ${s.areaUnit}`],
    [k.qed, formatDescriptor(d.qed, 3)],
    [k.formalCharge, formatCharge(shown.formal_charge)],
  ];
  return html`<dl class="descriptor-list">${rows.map(([label, value]) => html`<div class="summary-item"><dt>${label}</dt><dd>${value}</dd></div>`)}</dl>`;
}

function identity(shown) {
  const s = TEXT.studio;
  const selected = state.moleculeAnalysis ? null : selectedMolecule();
  const rows = [[s.canonicalSmiles, shown.canonical_smiles ?? ""]];
  if (shown.inchikey) rows.push([s.inchikey, shown.inchikey]);
  if (selected?.structure_sha256) rows.push([s.sha256, selected.structure_sha256]);
  if (shown.conformer_seed !== null && shown.conformer_seed !== undefined) rows.push([s.conformerSeed, String(shown.conformer_seed)]);
  return html`<details class="structure-identity" open><summary>${s.identityTitle}</summary><dl class="identity-list">${rows.map(([label, value]) => html`<div><dt>${label}</dt><dd class="mono">${value}</dd></div>`)}</dl></details>`;
}

function inspector() {
  const s = TEXT.studio;
  const shown = shownMolecule();
  const selected = selectedMolecule();
  const stamp = shown
    ? html`<span class="revision-stamp">${state.moleculeAnalysis || !selected ? s.draftStamp : s.revisionStamp(selected.revision)}</span>`
    : "";
  const conformer = shown?.conformer_molblock
    ? html`<div class="conformer-view" id="molecule-viewer"></div>`
    : html`<div class="conformer-view empty" id="molecule-viewer"><p class="muted">${s.conformerMissing}</p></div>`;
  const warnings = shown?.warnings?.length
    ? html`<section class="molecule-warnings"><h3>${s.warningsTitle}</h3><ul>${shown.warnings.map((w) => html`<li>${w}</li>`)}</ul></section>`
    : "";
  const advanced = shown && state.mode === "advanced" ? identity(shown) : "";
  const saved = selected ? "" : html` disabled`;
  return html`<section class="studio-inspector panel" aria-live="polite"><header class="panel-head"><div><p class="eyebrow">${s.inspectorEyebrow}</p><h2>${shown?.descriptors?.formula || s.awaitingStructure}</h2></div>${stamp}</header>
${conformer}${descriptorList(shown)}${warnings}${advanced}
<footer class="inspector-actions"><button type="button" class="button" data-studio="export"${saved}>${s.exportSdf}</button><button type="button" class="button primary" data-studio="dock"${saved}>${s.dock}</button></footer></section>`;
}

export function moleculesView() {
  const m = TEXT.molecules;
  const s = TEXT.studio;
  return html`<div class="view view-molecules">${heading(m.eyebrow, m.title, m.text, chemistryStatus())}
<div class="studio" role="region" aria-label="${s.regionLabel}">${library()}<div class="studio-document">${documentBar()}${canvas()}</div>${inspector()}</div></div>`;
}

// ---- Mount after each render of the view ----

function editorFailure(area, error) {
  const message = failureMessage(error);
  console.error(TEXT.studio.editorInitFailed, error);
  if (area?.isConnected) {
    setMarkup(area, html`<div class="editor-unavailable" role="alert"><p>${TEXT.studio.editorUnavailable}</p><p class="muted">${message}</p></div>`);
  }
  toast(TEXT.studio.editorStartFailed(message), "error");
}

function drawConformer(viewer, shown) {
  const host = document.getElementById("molecule-viewer");
  if (!host || !shown?.conformer_molblock) return;
  try {
    viewer.renderMoleculeViewer(host, shown.conformer_molblock);
  } catch (error) {
    console.error(TEXT.studio.viewerInitFailed, error);
    host.classList.add("empty");
    setMarkup(host, html`<p class="muted">${TEXT.studio.conformerFailed}</p>`);
    toast(TEXT.studio.previewFailed(failureMessage(error)), "error");
  }
}

export function mountMoleculeStudio() {
  const generation = ++mountGeneration;
  state.moleculeEditorReady = false;
  // The markup was made before this mount: its head may still say ready.
  const status = document.getElementById("editor-status");
  if (status) status.textContent = TEXT.studio.editorLoading;
  const area = document.getElementById("molecule-editor");
  return loadStudio().then(
    ([editor, viewer]) => {
      if (generation !== mountGeneration || !area?.isConnected) return;
      const selected = selectedMolecule();
      area.replaceChildren();
      editor.mountMoleculeEditor(area, {
        initialStructure: state.moleculeDraft || selected?.molblock || "",
        apiRoot: getApiRoot(),
        token: state.token,
        onReady: () => {
          if (generation !== mountGeneration) return;
          state.moleculeEditorReady = true;
          const status = document.getElementById("editor-status");
          if (status) status.textContent = TEXT.studio.editorReady;
        },
        onError: (error) => {
          if (generation !== mountGeneration) return;
          toast(TEXT.studio.editorLoadFailed(failureMessage(error)), "error");
        },
      });
      drawConformer(viewer, shownMolecule());
    },
    (error) => {
      if (generation !== mountGeneration) return;
      editorFailure(area, error);
    },
  );
}

// ---- Actions ----

function busy(button, label) {
  if (!button) return () => {};
  const previous = button.textContent;
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  button.textContent = label;
  return (restored = previous) => {
    if (!button.isConnected) return;
    button.disabled = false;
    button.removeAttribute("aria-busy");
    button.textContent = restored;
  };
}

export async function validateDrawing(button) {
  if (!state.connected) {
    openConnectDialog();
    return;
  }
  const s = TEXT.studio;
  const restore = busy(button, s.validating);
  const generation = ++documentGeneration;
  try {
    const molfile = await readDrawing();
    const analysis = await request("/molecules/analyze", {
      method: "POST",
      body: JSON.stringify({ input_format: "mol", structure: molfile, generate_conformer: true, random_seed: RANDOM_SEED }),
    });
    if (generation !== documentGeneration) return;
    state.moleculeDraft = molfile;
    state.moleculeAnalysis = analysis;
    render();
    toast(s.validated, "success");
  } catch (error) {
    restore(s.validate);
    if (generation === documentGeneration) toast(failureMessage(error), "error");
  }
}

export async function loadSmiles(text) {
  const s = TEXT.studio;
  const smiles = String(text ?? "").trim();
  if (!smiles) {
    toast(s.enterSmiles, "warning");
    return;
  }
  const generation = ++documentGeneration;
  try {
    const editor = editorInstance();
    const analysis = await request("/molecules/analyze", {
      method: "POST",
      body: JSON.stringify({ input_format: "smiles", structure: smiles, generate_conformer: false, random_seed: RANDOM_SEED }),
    });
    if (generation !== documentGeneration) return;
    await editor.setMolecule(analysis.molblock);
    if (generation !== documentGeneration) return;
    Object.assign(state, {
      moleculeDraft: analysis.molblock,
      moleculeSourceKind: "smiles",
      selectedMoleculeId: "",
      moleculeAnalysis: null,
    });
    render();
    toast(s.smilesLoaded, "success");
  } catch (error) {
    if (generation === documentGeneration) toast(failureMessage(error), "error");
  }
}

export async function importFile(file) {
  const s = TEXT.studio;
  if (!file) return;
  if (file.size > IMPORT_LIMIT_BYTES) {
    toast(s.importTooLarge, "error");
    return;
  }
  const generation = ++documentGeneration;
  try {
    const editor = editorInstance();
    const text = await file.text();
    // The editor reads SMILES and other notations too; an import must be a
    // MOL or SDF record with its end line.
    if (!hasEndLine(firstRecord(text))) throw new Error(s.importNotMolfile(file.name));
    const structure = await editorText(text);
    if (generation !== documentGeneration) return;
    await editor.setMolecule(structure);
    const molfile = await editor.getMolfile("v2000");
    if (generation !== documentGeneration) return;
    if (typeof molfile !== "string" || !hasEndLine(molfile)) throw new Error(s.importNotMolfile(file.name));
    Object.assign(state, {
      moleculeDraft: molfile,
      moleculeSourceKind: /\.sdf$/i.test(file.name) ? "sdf" : "mol",
      selectedMoleculeId: "",
      moleculeAnalysis: null,
    });
    render();
    toast(s.imported(file.name), "success");
  } catch (error) {
    if (generation === documentGeneration) toast(failureMessage(error), "error");
  }
}

export function newMolecule() {
  documentGeneration += 1;
  Object.assign(state, {
    selectedMoleculeId: "",
    moleculeAnalysis: null,
    moleculeDraft: "",
    moleculeName: "",
    moleculeSourceKind: "drawn",
  });
  render();
  document.getElementById("molecule-name")?.focus();
}

export function selectMolecule(id) {
  const molecule = state.molecules.find((m) => m.id === id);
  if (!molecule) return;
  documentGeneration += 1;
  Object.assign(state, {
    selectedMoleculeId: molecule.id,
    moleculeDraft: molecule.molblock ?? "",
    moleculeName: molecule.name ?? "",
    moleculeProjectId: molecule.project_id ?? "",
    moleculeSourceKind: molecule.source_kind ?? "drawn",
    moleculeAnalysis: null,
  });
  render();
}

export async function saveMolecule(form) {
  if (!state.connected) {
    openConnectDialog();
    return;
  }
  const s = TEXT.studio;
  const nameInput = form.elements.namedItem("name");
  if (typeof form.reportValidity === "function" && !form.reportValidity()) return;
  const selected = selectedMolecule();
  const button = form.querySelector('[type="submit"]');
  const restore = busy(button, s.saving);
  const generation = ++documentGeneration;
  try {
    const structure = await readDrawing();
    const name = String(nameInput?.value ?? "").trim();
    let projectId = String(form.elements.namedItem("project")?.value ?? "");
    if (projectId) {
      if (!realProjects().some((p) => p.id === projectId)) throw new Error(s.projectGone);
    } else {
      const project = await request("/projects", {
        method: "POST",
        body: JSON.stringify({ name: s.projectName, description: s.projectDescription }),
      });
      projectId = project.id;
      state.moleculeProjectId = projectId;
    }
    const body = {
      project_id: projectId,
      name,
      source_kind: state.moleculeSourceKind,
      input_format: "mol",
      structure,
      generate_conformer: true,
      random_seed: RANDOM_SEED,
    };
    const path = selected ? `/molecules/${encodeURIComponent(selected.id)}/revisions` : "/molecules";
    const document_ = await request(path, { method: "POST", body: JSON.stringify(body) });
    if (generation !== documentGeneration) return;
    Object.assign(state, {
      selectedMoleculeId: document_.id,
      moleculeDraft: document_.molblock ?? structure,
      moleculeName: document_.name ?? name,
      moleculeProjectId: document_.project_id ?? projectId,
      moleculeSourceKind: document_.source_kind ?? state.moleculeSourceKind,
      moleculeAnalysis: null,
    });
    // The saved revision joins the library before the reload brings it.
    if (!state.molecules.some((m) => m.id === document_.id)) state.molecules = [document_, ...state.molecules];
    await loadWorkspace({ quiet: true });
    toast(selected ? s.revisionSaved(document_.revision) : s.moleculeSaved, "success");
  } catch (error) {
    restore(selected ? s.saveRevision : s.saveMolecule);
    if (generation === documentGeneration) toast(failureMessage(error), "error");
  }
}

// Saves bytes under a file name through the page's download.
export function saveBytes(name, blob) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.rel = "noopener";
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

export async function exportSdf() {
  const s = TEXT.studio;
  const molecule = selectedMolecule();
  if (!molecule) return;
  try {
    const bytes = await requestBytes(`/molecules/${encodeURIComponent(molecule.id)}/export?format=sdf`, {
      refused: (status, detail) => detailText(detail) || s.exportFailed(status),
    });
    saveBytes(sdfFileName(molecule.name, molecule.revision), bytes);
    toast(s.exported("sdf"), "success");
  } catch (error) {
    toast(failureMessage(error), "error");
  }
}

export async function dockToProtein() {
  const molecule = selectedMolecule();
  if (!molecule) return;
  try {
    const ref = await request(`/molecules/${encodeURIComponent(molecule.id)}/input-ref?logical_name=ligand`);
    openLauncher({ workflowId: DOCKING_WORKFLOW, preset: ligandPreset(molecule.project_id, ref) });
    toast(TEXT.studio.ligandAttached(molecule.revision), "success");
  } catch (error) {
    toast(failureMessage(error), "error");
  }
}

const CLICKS = {
  new: () => newMolecule(),
  "load-smiles": () => loadSmiles(document.getElementById("molecule-smiles")?.value),
  validate: (button) => validateDrawing(button),
  export: () => exportSdf(),
  dock: () => dockToProtein(),
};

function wireStudio(app) {
  const view = app.querySelector(".view-molecules .studio");
  if (!view) return;
  view.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target : null;
    const control = target?.closest("[data-studio],[data-studio-molecule]");
    if (!control || control.disabled) return;
    if (control.dataset.studioMolecule !== undefined) selectMolecule(control.dataset.studioMolecule);
    else if (Object.hasOwn(CLICKS, control.dataset.studio)) CLICKS[control.dataset.studio](control);
  });
  const form = view.querySelector("#molecule-form");
  form?.addEventListener("submit", (event) => {
    event.preventDefault();
    saveMolecule(form);
  });
  view.querySelector("#molecule-name")?.addEventListener("input", (event) => {
    state.moleculeName = event.target.value;
  });
  view.querySelector("#molecule-project")?.addEventListener("change", (event) => {
    state.moleculeProjectId = event.target.value;
  });
  const picker = view.querySelector("#molecule-import");
  picker?.addEventListener("change", () => {
    const file = picker.files?.[0];
    picker.value = "";
    importFile(file);
  });
}

features.moleculesView = moleculesView;
features.mountMoleculeStudio = mountMoleculeStudio;
features.wirePage.push(wireStudio);
