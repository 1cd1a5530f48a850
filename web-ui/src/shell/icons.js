// Inline line icons: stroked paths on a 24-unit grid (the logo on 36).
import { html, markup } from "./html.js";

const PATHS = {
  overview: '<rect x="3" y="3" width="7" height="9" rx="1.5"/><rect x="14" y="3" width="7" height="5" rx="1.5"/><rect x="14" y="12" width="7" height="9" rx="1.5"/><rect x="3" y="16" width="7" height="5" rx="1.5"/>',
  runs: '<path d="M4 6h16M4 12h10M4 18h13"/><circle cx="19" cy="12" r="2"/>',
  workflows: '<circle cx="6" cy="6" r="2.5"/><circle cx="18" cy="18" r="2.5"/><path d="M8.5 6H15a3 3 0 0 1 3 3v6.5M6 8.5V15a3 3 0 0 0 3 3h6.5"/>',
  compute: '<rect x="3" y="4" width="18" height="7" rx="1.5"/><rect x="3" y="13" width="18" height="7" rx="1.5"/><path d="M7 7.5h.01M7 16.5h.01M11 7.5h6M11 16.5h6"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
  assistant: '<path d="M12 3l1.8 4.7L18.5 9.5l-4.7 1.8L12 16l-1.8-4.7L5.5 9.5l4.7-1.8z"/><path d="M18 15l.9 2.1L21 18l-2.1.9L18 21l-.9-2.1L15 18l2.1-.9z"/>',
  settings: '<circle cx="12" cy="12" r="3"/><path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"/>',
  theme: '<circle cx="12" cy="12" r="8"/><path d="M12 4a8 8 0 0 0 0 16z" fill="currentColor" stroke="none"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  refresh: '<path d="M20 11a8 8 0 0 0-14.5-4.5L4 8"/><path d="M4 4v4h4"/><path d="M4 13a8 8 0 0 0 14.5 4.5L20 16"/><path d="M20 20v-4h-4"/>',
  arrow: '<path d="M5 12h14M13 6l6 6-6 6"/>',
  chevron: '<path d="M9 6l6 6-6 6"/>',
  close: '<path d="M6 6l12 12M18 6L6 18"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  helix: '<path d="M7 3c0 5 10 5 10 9s-10 4-10 9M17 3c0 5-10 5-10 9s10 4 10 9"/><path d="M8.5 7h7M8.5 17h7"/>',
  capsule: '<rect x="3" y="8" width="18" height="8" rx="4" transform="rotate(-35 12 12)"/><path d="M9.5 8.5l5 7"/>',
  flask: '<path d="M9 3h6M10 3v6l-5.5 9.5A1.7 1.7 0 0 0 6 21h12a1.7 1.7 0 0 0 1.5-2.5L14 9V3"/><path d="M7.5 15h9"/>',
  orbit: '<circle cx="12" cy="12" r="2.5"/><ellipse cx="12" cy="12" rx="9" ry="4"/><ellipse cx="12" cy="12" rx="9" ry="4" transform="rotate(60 12 12)"/>',
  chart: '<path d="M4 20V4M4 20h16"/><path d="M8 16l3-5 3 3 5-8"/>',
  crystal: '<path d="M12 2l7 5v10l-7 5-7-5V7z"/><path d="M5 7l7 5 7-5M12 12v10"/>',
  dna: '<path d="M6 3c0 6 12 6 12 12M18 3c0 6-12 6-12 12M6 21c0-2 1-3.5 3-4.5M18 21c0-2-1-3.5-3-4.5"/><path d="M8 7h8M8 11h8"/>',
  spark: '<path d="M12 3v5M12 16v5M3 12h5M16 12h5M6.3 6.3l2.8 2.8M14.9 14.9l2.8 2.8M6.3 17.7l2.8-2.8M14.9 9.1l2.8-2.8"/>',
  molecule: '<circle cx="6" cy="17" r="2.5"/><circle cx="18" cy="17" r="2.5"/><circle cx="12" cy="6" r="2.5"/><path d="M7.3 14.8l3.4-6.6M16.7 14.8l-3.4-6.6M8.5 17h7"/>',
};

const LOGO =
  '<svg viewBox="0 0 36 36" width="36" height="36" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false"><rect x="2" y="2" width="32" height="32" rx="9"/><circle cx="17" cy="17" r="7"/><path d="M22 22l6 6"/><circle cx="17" cy="17" r="2" fill="currentColor" stroke="none"/></svg>';

export const ICON_NAMES = ["logo", ...Object.keys(PATHS)];

export function icon(name, classes = "") {
  const cls = ["icon", classes].filter(Boolean).join(" ");
  if (name === "logo") return html`<span class="${cls}">${markup(LOGO)}</span>`;
  const paths = markup(PATHS[name] ?? PATHS.spark);
  return html`<span class="${cls}"><svg viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${paths}</svg></span>`;
}

const CATEGORY_ICONS = {
  protein: "helix",
  drug: "capsule",
  chemistry: "flask",
  sampling: "orbit",
  analysis: "chart",
  materials: "crystal",
  nucleic: "dna",
  enzyme: "spark",
};

export function categoryIcon(category) {
  return CATEGORY_ICONS[category] ?? "spark";
}

// The small mark that stands for a backend type wherever profiles are listed.
const PROVIDER_MARKS = {
  local: "PC",
  ssh: "SSH",
  slurm: "SL",
  pbs: "PBS",
  lsf: "LSF",
  sge: "GE",
  htcondor: "HTC",
  custom: "CU",
  kubernetes: "K8s",
  aws_batch: "AWS",
  gcp_batch: "GCP",
  azure_batch: "AZ",
};

export function providerMark(type) {
  const known = Object.hasOwn(PROVIDER_MARKS, type);
  const text = known ? PROVIDER_MARKS[type] : String(type ?? "?").slice(0, 3).toUpperCase();
  const cls = known ? `provider-mark provider-${type}` : "provider-mark";
  return html`<span class="${cls}" aria-hidden="true">${text}</span>`;
}
