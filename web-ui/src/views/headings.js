// Headings of the molecule and assistant views, shown until their own
// modules supply the views' bodies.
import { TEXT } from "../texts.js";
import { heading } from "../shell/components.js";
import { escapeHtml } from "../shell/format.js";

export function moleculesHeading() {
  const m = TEXT.molecules;
  return `<div class="view view-molecules">${heading(m.eyebrow, m.title, m.text)}</div>`;
}

export function assistantHeading() {
  const a = TEXT.assistant;
  const badge = `<div class="boundary-badge"><p class="readiness-title">${escapeHtml(a.boundary)}</p><p class="readiness-line">${escapeHtml(a.boundaryText)}</p></div>`;
  return `<div class="view view-assistant">${heading(a.eyebrow, a.title, a.text, badge)}</div>`;
}
