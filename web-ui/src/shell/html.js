// Markup from a tagged template: every value is escaped as text unless it is
// markup itself (made by `html`, or marked with `markup` where it comes from
// a trusted builder such as the icons). Arrays join their pieces; null and
// undefined give nothing, as escapeHtml does.
import { escapeHtml } from "./format.js";

class Markup {
  constructor(text) {
    this.text = text;
  }

  toString() {
    return this.text;
  }
}

function piece(value) {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map(piece).join("");
  return escapeHtml(value);
}

export function html(strings, ...values) {
  let text = strings[0];
  values.forEach((value, i) => {
    text += piece(value) + strings[i + 1];
  });
  return new Markup(text);
}

// Text that is markup already; only for what the page's own code built.
export function markup(text) {
  return text instanceof Markup ? text : new Markup(String(text ?? ""));
}

export function isMarkup(value) {
  return value instanceof Markup;
}

// The one way markup enters the document: a plain text here is a value that
// escaped nobody's attention, and is refused.
export function setMarkup(element, value) {
  if (!(value instanceof Markup)) throw new TypeError("setMarkup takes markup made by html");
  element.innerHTML = value.text;
}
