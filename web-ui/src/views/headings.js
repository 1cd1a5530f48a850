// Headings of the molecule and assistant views, shown until their own
// modules supply the views' bodies.
import { TEXT } from "../texts.js";
import { html } from "../shell/html.js";
import { heading } from "../shell/components.js";


export function moleculesHeading() {
  const m = TEXT.molecules;
  return html`<div class="view view-molecules">${heading(m.eyebrow, m.title, m.text)}</div>`;
}

export function assistantHeading() {
  const a = TEXT.assistant;
  const badge = html`<div class="boundary-badge"><p class="readiness-title">${a.boundary}</p><p class="readiness-line">${a.boundaryText}</p></div>`;
  return html`<div class="view view-assistant">${heading(a.eyebrow, a.title, a.text, badge)}</div>`;
}
