// The one drawer or modal the page may show: inert page behind it, a focus
// trap inside it, and focus given back to whatever opened it.
import { TEXT } from "../texts.js";
import { html, markup as markupOf, setMarkup } from "./html.js";
import { features } from "./features.js";
import { icon } from "./icons.js";
import { generations } from "./state.js";

const INERT_SELECTORS = [".sidebar", ".main-column"];
const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [href], [tabindex]:not([tabindex="-1"])';

let current = null; // { element, returnFocus, onClose, token }
let overlayToken = 0;
let wireControls = () => {};

// The page's own wiring of overlay controls (data-job, forms, ...), given by
// the render module so that this one stays free of views.
export function setOverlayControlWiring(fn) {
  wireControls = fn;
}

export function overlayRoot() {
  return document.getElementById("overlay-root");
}

export function isOverlayOpen() {
  return current !== null && current.element.isConnected;
}

// Token of the overlay on show; an async handler compares it with the one it
// started under before it writes into the overlay.
export function currentOverlayToken() {
  return isOverlayOpen() ? current.token : 0;
}

export function overlayElement() {
  return isOverlayOpen() ? current.element : null;
}

// The body and actions are markup made by html; a plain text there is shown
// as text.
export function overlayMarkup({ kind = "drawer", narrow = false, eyebrow = "", title, titleId, body, actions = "" }) {
  const id = titleId || `overlay-title-${overlayToken + 1}`;
  const cls = kind === "modal" ? "modal" : narrow ? "drawer narrow" : "drawer";
  return html`<div class="overlay"><section class="${cls}" role="dialog" aria-modal="true" aria-labelledby="${id}">
<header class="overlay-head"><div>${eyebrow ? html`<p class="eyebrow">${eyebrow}</p>` : ""}<h2 id="${id}">${title}</h2></div>
<button type="button" class="icon-button" aria-label="${TEXT.close}" data-action="close-overlay">${icon("close")}</button></header>
<div class="overlay-body">${body}</div>${actions ? html`<footer class="drawer-actions">${actions}</footer>` : ""}</section></div>`;
}

export function openOverlay(markup, focusSelector, { onClose } = {}) {
  const root = overlayRoot();
  if (!root) return;
  const replaced = isOverlayOpen() ? current : null;
  const active = document.activeElement;
  const returnFocus = replaced
    ? replaced.returnFocus
    : active && active !== document.body && active !== document.documentElement
      ? active
      : null;
  for (const selector of INERT_SELECTORS) {
    for (const el of document.querySelectorAll(selector)) el.toggleAttribute("inert", true);
  }
  setMarkup(root, markupOf(markup));
  overlayToken += 1;
  current = { element: root.firstElementChild, returnFocus, onClose, token: overlayToken };
  replaced?.onClose?.();
  wireOverlay();
  const target = focusSelector ? root.querySelector(focusSelector) : null;
  (target ?? root.querySelector(FOCUSABLE))?.focus();
}

export function wireOverlay() {
  if (!isOverlayOpen()) return;
  const backdrop = current.element;
  if (!backdrop.dataset.wired) {
    backdrop.dataset.wired = "true";
    backdrop.addEventListener("click", (event) => {
      if (event.target === backdrop) closeOverlay();
    });
  }
  for (const control of backdrop.querySelectorAll('[data-action="close-overlay"]')) {
    if (control.dataset.wired) continue;
    control.dataset.wired = "true";
    control.addEventListener("click", (event) => {
      event.preventDefault();
      closeOverlay();
    });
  }
  wireControls(backdrop);
}

export function closeOverlay() {
  generations.preflight += 1;
  features.clearProteinViewer?.();
  if (!current) return;
  const closing = current;
  current = null;
  if (closing.element.isConnected) features.beforeOverlayClose?.(closing.element);
  const root = overlayRoot();
  if (root) root.replaceChildren();
  for (const selector of INERT_SELECTORS) {
    for (const el of document.querySelectorAll(selector)) el.removeAttribute("inert");
  }
  if (closing.returnFocus?.isConnected) closing.returnFocus.focus();
  closing.onClose?.();
}

// A render rebuilds the overlay root, which drops the overlay without its
// close steps; the page then forgets it.
export function forgetOverlay() {
  if (current && !current.element.isConnected) {
    const dropped = current;
    current = null;
    dropped.onClose?.();
  }
}

function visibleFocusables(container) {
  return [...container.querySelectorAll(FOCUSABLE)].filter((el) => {
    if (el.closest("[hidden]")) return false;
    const rects = typeof el.getClientRects === "function" ? el.getClientRects() : [];
    return rects.length > 0 && (el.offsetWidth > 0 || el.offsetHeight > 0);
  });
}

export function handleOverlayKeydown(event) {
  if (!isOverlayOpen()) return;
  if (event.key === "Escape") {
    event.preventDefault();
    closeOverlay();
    return;
  }
  if (event.key !== "Tab") return;
  const items = visibleFocusables(current.element);
  if (items.length === 0) {
    event.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const inside = current.element.contains(document.activeElement);
  if (event.shiftKey && (document.activeElement === first || !inside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (document.activeElement === last || !inside)) {
    event.preventDefault();
    first.focus();
  }
}
