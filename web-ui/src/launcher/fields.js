// Markup and checks of the launcher's fields: file fields with their status
// lines and bound digests, numeric fields on their grid, and the rest.
import { TEXT } from "../texts.js";
import { html, markup } from "../shell/html.js";
import { displayFileName, isFileUri } from "./paths.js";
import { onGrid } from "./numeric.js";

const L = TEXT.launcher;
export const BOUND_PREFIXES = ["input_bound_uri__", "input_sha256__", "input_size_bytes__", "input_media_type__"];

export function filterName(field) {
  return field.extensions?.length ? field.extensions.map((e) => e.toUpperCase()).join(", ") : L.supportedFiles;
}

// Attributes written one after another, each made by html.
const spaced = (attrs) => markup(attrs.join(" "));

function fileField(field) {
  const name = field.name;
  const pattern = field.pattern === undefined ? "file://.+" : field.pattern;
  const placeholder = field.name === "structure" ? L.structurePlaceholder : L.filePlaceholder;
  return html`<div class="field file-field full" data-file-field="${name}"><label class="field-label" for="workflow-file-${name}">${field.label}</label>
<div class="file-row"><input type="text" id="workflow-file-${name}" name="${name}" required maxlength="4096"${pattern ? html` pattern="${pattern}"` : ""} placeholder="${placeholder}" autocomplete="off" value="${field.default ?? ""}">
<button type="button" class="button" data-file-picker="${name}" aria-label="${L.chooseLabel(field.label)}">${L.chooseFile}</button></div>
<span class="field-help">${field.help ?? ""} ${markup(L.fileHelpTail)}</span>
<span class="file-status" id="workflow-file-status-${name}" aria-live="polite"></span><span class="bound-fields" data-bound-for="${name}"></span></div>`;
}

function numberField(field) {
  const name = field.name;
  const attrs = [html`type="number"`, html`id="field-${name}"`, html`name="${name}"`, html`inputmode="decimal"`];
  if (field.fixed !== undefined) {
    attrs.push(html`value="${field.fixed}"`, html`disabled`);
  } else {
    attrs.push(html`step="${field.step ?? 1}"`, html`data-grid="true"`);
    // The browser counts steps from min when there is one: leave min out when
    // a default exists, so that the default is the base of the arrows' grid,
    // and check the lower bound ourselves.
    if (field.default !== undefined) attrs.push(html`value="${field.default}"`);
    else if (field.min !== undefined) attrs.push(html`min="${field.min}"`);
    if (field.max !== undefined) attrs.push(html`max="${field.max}"`);
    if (field.required) attrs.push(html`required`);
    if (field.placeholder) attrs.push(html`placeholder="${field.placeholder}"`);
  }
  const unit = field.unit ? html`<span class="unit">${field.unit}</span>` : "";
  const note = field.note ? html`<span class="field-help" id="note-${name}">${field.note}</span>` : "";
  return html`<div class="field" data-field="${name}"><label class="field-label" for="field-${name}">${field.label}</label><div class="number-row"><input ${spaced(attrs)}>${unit}</div>${note}</div>`;
}

function selectField(field) {
  const name = field.name;
  const options = field.options.map(
    ([value, label]) => html`<option value="${value}"${value === field.default ? html` selected` : ""}>${label}</option>`,
  );
  return html`<div class="field" data-field="${name}"><label class="field-label" for="field-${name}">${field.label}</label><select id="field-${name}" name="${name}">${options}</select></div>`;
}

function checkbox(field) {
  const name = field.name;
  // A required review box is checked while the body is built, so that its own
  // sentence (not the browser's) says what is missing.
  const attrs = html`${field.checked ? html` checked` : ""}${field.required ? html` aria-required="true"` : ""}`;
  return html`<label class="check"><input type="checkbox" id="field-${name}" name="${name}" value="true"${attrs}><span>${field.label}</span></label>`;
}

function checkboxField(field) {
  const name = field.name;
  if (!field.group) return html`<div class="field" data-field="${name}">${checkbox(field)}</div>`;
  const note = field.note ? html`<span class="field-help">${field.note}</span>` : "";
  return html`<fieldset class="field full field-group" data-field="${name}"><legend class="field-label">${field.group}</legend>${checkbox(field)}${note}</fieldset>`;
}

function textField(field) {
  const name = field.name;
  const attrs = [html`type="text"`, html`id="field-${name}"`, html`name="${name}"`, html`autocomplete="off"`, html`value="${field.default ?? ""}"`];
  if (field.maxLength) attrs.push(html`maxlength="${field.maxLength}"`);
  if (field.required) attrs.push(html`required`);
  if (field.pattern) attrs.push(html`pattern="${field.pattern}"`);
  if (field.placeholder) attrs.push(html`placeholder="${field.placeholder}"`);
  const note = field.note ? html`<span class="field-help" id="note-${name}">${field.note}</span>` : "";
  return html`<div class="field" data-field="${name}"><label class="field-label" for="field-${name}">${field.label}</label><input ${spaced(attrs)}>${note}</div>`;
}

// A titled group of fields (the metric boxes, a binding box's numbers).
function groupField(field) {
  const note = field.note ? html`<span class="field-help">${field.note}</span>` : "";
  const inner = field.fields.map((f) => (f.kind === "checkbox" ? checkbox(f) : fieldMarkup(f)));
  return html`<fieldset class="field full field-group" data-group="${field.name}"><legend class="field-label">${field.label}</legend><div class="group-fields">${inner}</div>${note}</fieldset>`;
}

// The fields of a list with the members of its groups in their place.
export function flatFields(fields) {
  return fields.flatMap((f) => (f.kind === "group" ? f.fields : [f]));
}

function checkpointField() {
  const B = L.basicMd;
  return html`<div class="field" data-field="checkpoint_mode"><label class="field-label" for="field-checkpoint_mode">${B.checkpointPolicy}</label><select id="field-checkpoint_mode" name="checkpoint_mode"><option value="disabled" selected>${B.checkpointModes.disabled}</option><option value="periodic">${B.checkpointModes.periodic}</option></select></div>
${numberField({ name: "checkpoint_interval_minutes", label: B.checkpointInterval, unit: B.minutes, whole: true, min: 1, max: 1440, default: 15 })}
<p class="checkpoint-notice" id="checkpoint-notice" role="status" aria-live="polite"></p>`;
}

export function fieldMarkup(field) {
  switch (field.kind) {
    case "file":
      return fileField(field);
    case "number":
      return numberField(field);
    case "select":
      return selectField(field);
    case "checkbox":
      return checkboxField(field);
    case "text":
      return textField(field);
    case "group":
      return groupField(field);
    case "checkpoint":
      return checkpointField();
    default:
      return html``;
  }
}

// The grid rule for one numeric control, from its field description.
export function numberRule(field) {
  return { min: field.min, max: field.max, step: field.step ?? 1, base: field.default ?? field.min, whole: Boolean(field.whole) };
}

export function gridMessage(field) {
  return L.numberRule(numberRule(field));
}

export function checkNumber(input, field) {
  if (!input || input.disabled) return true;
  const text = input.value.trim();
  const ok = text === "" ? !field.required : onGrid(text, numberRule(field));
  input.setCustomValidity(ok ? "" : gridMessage(field));
  return ok;
}

export function fileStatusText(value) {
  const text = String(value ?? "").trim();
  if (!text) return L.noFile;
  if (isFileUri(text)) return L.fileSelected(displayFileName(text));
  return L.usingIdentifier;
}

// The bound digest fields of a file field, from an InputRef with a URI and a
// digest.
export function boundFieldsMarkup(name, ref) {
  const hidden = (prefix, value) => html`<input type="hidden" name="${prefix + name}" value="${value}">`;
  const inputs = [hidden("input_bound_uri__", ref.uri), hidden("input_sha256__", ref.sha256)];
  if (Number.isInteger(ref.size_bytes)) inputs.push(hidden("input_size_bytes__", String(ref.size_bytes)));
  if (ref.media_type) inputs.push(hidden("input_media_type__", ref.media_type));
  return html`${inputs}`;
}

// The InputRef a file field sends: its trimmed URI, and the bound digest
// fields while the visible value still equals the bound URI.
export function inputRef(name, read) {
  const uri = String(read(name) ?? "").trim();
  const ref = { logical_name: name, uri };
  const bound = read(`input_bound_uri__${name}`);
  const digest = read(`input_sha256__${name}`);
  if (bound !== null && digest !== null && uri === String(bound).trim()) {
    ref.sha256 = digest;
    const size = read(`input_size_bytes__${name}`);
    if (size !== null && size !== "") ref.size_bytes = Number(size);
    const media = read(`input_media_type__${name}`);
    if (media !== null && media !== "") ref.media_type = media;
  }
  return ref;
}
