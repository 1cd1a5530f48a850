// The structure view of the run inspector: the C-alpha trace of a PDB text
// drawn as an interactive SVG. A predicted structure is coloured by its pLDDT
// confidence (the B-factor column of a predictor's PDB); any other structure
// by chain, since its B-factor column holds crystallographic temperature
// factors or nothing at all (NMR), never a confidence. It holds one drawing
// at a time.
import { TEXT } from "../texts.js";
import { centred, escapeXml, mountView, num, project, viewSlot } from "./scene.js";

export const CONFIDENCE_BANDS = [
  [90, "#2158a5"],
  [70, "#2b9fbd"],
  [50, "#d4a72c"],
  [Number.NEGATIVE_INFINITY, "#c95d3a"],
];
// Distinct from the confidence bands, so that a chain-coloured structure is
// never read as a confidence map.
export const CHAIN_COLOURS = ["#3f7f6e", "#8a5fb0", "#c2703d", "#4d78a8", "#a8a23a", "#b0506e", "#5a9a45", "#7a6550"];
const RESIDUE_OUTLINE = "#f3f5ef";
const CHAIN_BREAK_ANGSTROM = 5;
const START = { yaw: -0.7, pitch: 0.4, zoom: 1 };

export function confidenceColour(value) {
  for (const [floor, colour] of CONFIDENCE_BANDS) if (value >= floor) return colour;
  return CONFIDENCE_BANDS[CONFIDENCE_BANDS.length - 1][1];
}

// How residues and backbone segments are coloured: `colours` lists every
// colour the drawing may use (the backbone is grouped by them).
export const CONFIDENCE_COLOURING = {
  colours: CONFIDENCE_BANDS.map(([, colour]) => colour),
  residue: (r) => confidenceColour(r.confidence),
  segment: (a, b) => confidenceColour((a.confidence + b.confidence) / 2),
};

// The chains in order of first appearance, each with its colour.
export function chainColouring(residues) {
  const chains = new Map();
  for (const r of residues) if (!chains.has(r.chain)) chains.set(r.chain, CHAIN_COLOURS[chains.size % CHAIN_COLOURS.length]);
  const residue = (r) => chains.get(r.chain) ?? CHAIN_COLOURS[0];
  // Segments never join two chains.
  return { colours: CHAIN_COLOURS, residue, segment: (a) => residue(a), chains: [...chains] };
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

export function proteinScene(residues, segments, { width, height, yaw, pitch, zoom }, colouring = CONFIDENCE_COLOURING) {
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
        colour: colouring.segment(residues[i], residues[j]),
      };
    })
    .sort((u, v) => u.depth - v.depth);
  const dots = screen
    .map((p, i) => ({
      x: p.x,
      y: p.y,
      z: p.z,
      r: Math.max(2.1, 3.4 + 0.018 * p.z),
      colour: colouring.residue(residues[i]),
      tag: `${residues[i].chain}:${residues[i].number}${residues[i].insertion}`,
    }))
    .sort((u, v) => u.z - v.z);
  return { lines, dots };
}

// The backbone is drawn as one path per depth slice and colour, far
// slices first: thousands of segments cost the browser a few hundred
// elements instead of one each. A slice is thin (a 48th of the depth the
// backbone spans), so its segments share the mean width of its members and
// only segments of nearly equal depth trade their order by band.
export const BACKBONE_SLICES = 48;

export function backbonePaths(lines, slices = BACKBONE_SLICES, colours = CONFIDENCE_COLOURING.colours) {
  const bands = colours.length;
  const groups = Array.from({ length: slices * bands }, () => ({ d: [], width: 0 }));
  if (lines.length > 0) {
    const low = lines[0].depth;
    const span = lines[lines.length - 1].depth - low;
    for (const l of lines) {
      const slice = span > 0 ? Math.min(slices - 1, Math.floor(((l.depth - low) / span) * slices)) : 0;
      const group = groups[slice * bands + colours.indexOf(l.colour)];
      group.d.push(`M${num(l.x1)} ${num(l.y1)}L${num(l.x2)} ${num(l.y2)}`);
      group.width += l.width;
    }
  }
  return groups.map((g, k) => ({
    d: g.d.join(""),
    colour: colours[k % bands],
    width: g.d.length > 0 ? g.width / g.d.length : 0,
  }));
}

// The attributes that change with the view, in markup order; the fixed ones
// (class, line caps, residue outline) follow them.
const PATH_KEYS = ["d", "stroke-width"];
const DOT_KEYS = ["data-residue", "cx", "cy", "r", "fill"];
const pathValues = (p) => [p.d, num(p.width)];
const dotValues = (d) => [d.tag, num(d.x), num(d.y), num(d.r), d.colour];
const attributes = (keys, values) => keys.map((k, i) => `${k}="${escapeXml(values[i])}"`).join(" ");

export function proteinSvg(scene, colouring = CONFIDENCE_COLOURING) {
  const parts = [];
  for (const p of backbonePaths(scene.lines, BACKBONE_SLICES, colouring.colours)) {
    parts.push(`<path class="backbone" ${attributes(PATH_KEYS, pathValues(p))} fill="none" stroke="${p.colour}" stroke-linecap="round"/>`);
  }
  for (const d of scene.dots) {
    parts.push(`<circle class="residue" ${attributes(DOT_KEYS, dotValues(d))} stroke="${RESIDUE_OUTLINE}" stroke-width="0.75"/>`);
  }
  return parts.join("");
}

// Elements in a picture written from their values, each attribute set only
// when its text changes.
function keptElements(elements, keys) {
  const current = elements.map((el) => keys.map((k) => el.getAttribute(k)));
  return (k, values) => {
    const el = elements[k];
    const now = current[k];
    for (let a = 0; a < keys.length; a += 1) {
      if (now[a] !== values[a]) {
        now[a] = values[a];
        el.setAttribute(keys[a], values[a]);
      }
    }
  };
}

// The picture as `proteinSvg` writes it, but made once: a frame writes each
// backbone path again and the k-th farthest residue into the k-th circle, so
// that rotating changes attributes instead of parsing and laying out
// thousands of new elements.
export function proteinDrawing(residues, segments, colouring = CONFIDENCE_COLOURING) {
  let kept = null;
  return (svg, view, size) => {
    const scene = proteinScene(residues, segments, { ...size, ...view }, colouring);
    if (!kept || kept.svg !== svg) {
      svg.innerHTML = proteinSvg(scene, colouring);
      kept = {
        svg,
        path: keptElements([...svg.querySelectorAll("path.backbone")], PATH_KEYS),
        dot: keptElements([...svg.querySelectorAll("circle.residue")], DOT_KEYS),
      };
      return;
    }
    backbonePaths(scene.lines, BACKBONE_SLICES, colouring.colours).forEach((p, k) => kept.path(k, pathValues(p)));
    scene.dots.forEach((d, k) => kept.dot(k, dotValues(d)));
  };
}

const swatch = (colour, text) =>
  `<li><span class="legend-swatch" style="background:${colour}" aria-hidden="true"></span>${escapeXml(text)}</li>`;

function confidenceLegend() {
  const v = TEXT.studio.viewer;
  const items = v.legend.map((text, i) => swatch(CONFIDENCE_BANDS[i][1], text)).join("");
  return `<ul class="viewer-legend" aria-label="${escapeXml(v.legendLabel)}">${items}</ul>`;
}

// One entry per chain, the colours repeating past eight chains; a large
// assembly lists its first chains and how many more there are.
const CHAIN_LEGEND_ENTRIES = 12;

function chainLegend(chains) {
  const v = TEXT.studio.viewer;
  const items = chains.slice(0, CHAIN_LEGEND_ENTRIES).map(([chain, colour]) => swatch(colour, v.chainEntry(chain)));
  if (chains.length > CHAIN_LEGEND_ENTRIES) items.push(`<li>${escapeXml(v.moreChains(chains.length - CHAIN_LEGEND_ENTRIES))}</li>`);
  return `<ul class="viewer-legend" aria-label="${escapeXml(v.chainLegendLabel)}">${items.join("")}</ul>`;
}

const slot = viewSlot();

// `predicted`: the structure came from a structure predictor, so its
// B-factor column is pLDDT.
export function renderProteinViewer(host, text, { predicted = true } = {}) {
  clearProteinViewer();
  if (!host || !text) return null;
  const residues = parsePdb(text);
  const segments = backboneSegments(residues);
  const chains = new Set(residues.map((r) => r.chain)).size;
  const v = TEXT.studio.viewer;
  const byChain = predicted ? null : chainColouring(residues);
  return slot.hold(mountView(host, {
    label: predicted ? v.proteinLabel(residues.length, chains) : v.structureLabel(residues.length, chains),
    frameBefore: predicted ? confidenceLegend() : chainLegend(byChain.chains),
    hint: v.proteinHint,
    start: START,
    zoomRange: [0.45, 3.5],
    keys: true,
    update: proteinDrawing(residues, segments, byChain ?? CONFIDENCE_COLOURING),
  }));
}

export function clearProteinViewer() {
  slot.clear();
}
