// The predicted-structure view of the run inspector: the C-alpha trace of a
// PDB text drawn as an interactive SVG coloured by pLDDT confidence. It holds
// one drawing at a time.
import { TEXT } from "../texts.js";
import { centred, escapeXml, mountView, num, project, viewSlot } from "./scene.js";

export const CONFIDENCE_BANDS = [
  [90, "#2158a5"],
  [70, "#2b9fbd"],
  [50, "#d4a72c"],
  [Number.NEGATIVE_INFINITY, "#c95d3a"],
];
const RESIDUE_OUTLINE = "#f3f5ef";
const CHAIN_BREAK_ANGSTROM = 5;
const START = { yaw: -0.7, pitch: 0.4, zoom: 1 };

export function confidenceColour(value) {
  for (const [floor, colour] of CONFIDENCE_BANDS) if (value >= floor) return colour;
  return CONFIDENCE_BANDS[CONFIDENCE_BANDS.length - 1][1];
}

function decimal(text) {
  const t = text.trim();
  return /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t) ? Number(t) : Number.NaN;
}

// Every model's C-alpha atoms in file order, alternate locations other than
// A left out, centred on their mean position.
export function parsePdb(text) {
  const residues = [];
  for (const line of String(text).replace(/\r/g, "").split("\n")) {
    if (!line.startsWith("ATOM  ")) continue;
    if (line.slice(12, 16).trim() !== "CA") continue;
    const altLoc = line.charAt(16);
    if (altLoc !== "" && altLoc !== " " && altLoc !== "A") continue;
    const confidence = decimal(line.slice(60, 66));
    const residue = {
      name: line.slice(17, 20).trim() || "UNK",
      chain: line.charAt(21).trim() || "A",
      number: line.slice(22, 26).trim(),
      insertion: line.charAt(26).trim(),
      x: decimal(line.slice(30, 38)),
      y: decimal(line.slice(38, 46)),
      z: decimal(line.slice(46, 54)),
      confidence: Number.isFinite(confidence) ? confidence : 0,
    };
    if (![residue.x, residue.y, residue.z].every(Number.isFinite)) continue;
    residues.push(residue);
  }
  if (residues.length === 0) throw new Error(TEXT.studio.viewer.noResidues);
  return centred(residues);
}

// Pairs of neighbours in file order that the backbone joins.
export function backboneSegments(residues) {
  const segments = [];
  for (let i = 0; i + 1 < residues.length; i += 1) {
    const a = residues[i];
    const b = residues[i + 1];
    if (a.chain !== b.chain) continue;
    if (Math.hypot(a.x - b.x, a.y - b.y, a.z - b.z) >= CHAIN_BREAK_ANGSTROM) continue;
    segments.push([i, i + 1]);
  }
  return segments;
}

export function proteinScene(residues, segments, { width, height, yaw, pitch, zoom }) {
  const screen = project(residues, { width, height, yaw, pitch, zoom, fit: 0.39 });
  const lines = segments
    .map(([i, j]) => {
      const p = screen[i];
      const q = screen[j];
      const depth = (p.z + q.z) / 2;
      return {
        x1: p.x,
        y1: p.y,
        x2: q.x,
        y2: q.y,
        depth,
        width: Math.max(2.5, 5 + 0.025 * depth),
        colour: confidenceColour((residues[i].confidence + residues[j].confidence) / 2),
      };
    })
    .sort((u, v) => u.depth - v.depth);
  const dots = screen
    .map((p, i) => ({
      x: p.x,
      y: p.y,
      z: p.z,
      r: Math.max(2.1, 3.4 + 0.018 * p.z),
      colour: confidenceColour(residues[i].confidence),
      tag: `${residues[i].chain}:${residues[i].number}${residues[i].insertion}`,
    }))
    .sort((u, v) => u.z - v.z);
  return { lines, dots };
}

export function proteinSvg(scene) {
  const parts = [];
  for (const l of scene.lines) {
    parts.push(
      `<line class="backbone" x1="${num(l.x1)}" y1="${num(l.y1)}" x2="${num(l.x2)}" y2="${num(l.y2)}" stroke="${l.colour}" stroke-width="${num(l.width)}" stroke-linecap="round"/>`,
    );
  }
  for (const d of scene.dots) {
    parts.push(
      `<circle class="residue" data-residue="${escapeXml(d.tag)}" cx="${num(d.x)}" cy="${num(d.y)}" r="${num(d.r)}" fill="${d.colour}" stroke="${RESIDUE_OUTLINE}" stroke-width="0.75"/>`,
    );
  }
  return parts.join("");
}

function legend() {
  const v = TEXT.studio.viewer;
  const items = v.legend
    .map((text, i) => `<li><span class="legend-swatch" style="background:${CONFIDENCE_BANDS[i][1]}" aria-hidden="true"></span>${escapeXml(text)}</li>`)
    .join("");
  return `<ul class="viewer-legend" aria-label="${escapeXml(v.legendLabel)}">${items}</ul>`;
}

const slot = viewSlot();

export function renderProteinViewer(host, text) {
  clearProteinViewer();
  if (!host || !text) return null;
  const residues = parsePdb(text);
  const segments = backboneSegments(residues);
  const chains = new Set(residues.map((r) => r.chain)).size;
  const v = TEXT.studio.viewer;
  return slot.hold(mountView(host, {
    label: v.proteinLabel(residues.length, chains),
    frameBefore: legend(),
    hint: v.proteinHint,
    start: START,
    zoomRange: [0.45, 3.5],
    keys: true,
    draw: (view, size) => proteinSvg(proteinScene(residues, segments, { ...size, ...view })),
  }));
}

export function clearProteinViewer() {
  slot.clear();
}
