// Short messages at the bottom right; each stays for 4200 ms, renders or not.
import { html, setMarkup } from "./html.js";

export const TOAST_MS = 4200;
const KINDS = ["info", "success", "warning", "error"];

export function toastRoot() {
  let root = document.getElementById("toast-root");
  if (!root) {
    root = document.createElement("div");
    root.id = "toast-root";
    root.className = "toast-root";
    root.setAttribute("aria-live", "polite");
    document.body.append(root);
  }
  return root;
}

export function toast(message, kind = "info") {
  const tone = KINDS.includes(kind) ? kind : "info";
  const element = document.createElement("div");
  element.className = `toast ${tone}`;
  setMarkup(element, html`<span class="toast-dot" aria-hidden="true"></span><span class="toast-text">${message}</span>`);
  toastRoot().append(element);
  setTimeout(() => element.remove(), TOAST_MS);
  return element;
}
