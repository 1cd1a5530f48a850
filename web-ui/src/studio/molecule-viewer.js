// The conformer view of the Molecule Studio: a MOL block (V2000 or V3000)
// parsed into atoms and bonds and drawn as an interactive ball-and-stick SVG.
// It holds one drawing at a time.
import { TEXT } from "../texts.js";
import { centred, escapeXml, mountView, num, project, viewSlot } from "./scene.js";

export const ELEMENT_COLOURS = {
  H: "#f8faf8",
  C: "#4b5960",
  N: "#356fc2",
  O: "#d74b45",
  F: "#58a55c",
  P: "#e18835",
  S: "#d6a929",
  Cl: "#4d9f54",
  Br: "#9c4b35",
  I: "#744f9a",
};
export const OTHER_ELEMENT_COLOUR = "#a46ca5";
const BOND_STROKE = "#98a6a4";
const ATOM_OUTLINE = "#263235";
const BOND_SPACING = 2.4;
const START = { yaw: -0.55, pitch: 0.35, zoom: 1 };

function field(line, from, to) {
  return line.slice(from - 1, to);
}

// Fixed-column integers and decimals read as their whole trimmed text.
function intField(text) {
  const t = text.trim();
  return /^[+-]?\d+$/.test(t) ? Number.parseInt(t, 10) : Number.NaN;
}

function decimalField(text) {
  const t = text.trim();
  return /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t) ? Number(t) : Number.NaN;
}

function bondOrder(value) {
  return Number.isFinite(value) ? Math.max(1, value) : 1;
}

function parseV2000(lines, at) {
  const counts = lines[at];
  const atomCount = intField(field(counts, 1, 3));
  const bondCount = intField(field(counts, 4, 6));
  if (!Number.isFinite(atomCount) || atomCount < 1) throw new Error(TEXT.studio.viewer.noAtoms);
  const atoms = [];
  for (let i = 0; i < atomCount; i += 1) {
    const line = lines[at + 1 + i] ?? "";
    atoms.push({
      x: decimalField(field(line, 1, 10)),
      y: decimalField(field(line, 11, 20)),
      z: decimalField(field(line, 21, 30)),
      element: field(line, 32, 34).trim() || "C",
    });
  }
  const bonds = [];
  const bondTotal = Number.isFinite(bondCount) ? Math.max(0, bondCount) : 0;
  for (let i = 0; i < bondTotal; i += 1) {
    const line = lines[at + 1 + atomCount + i];
    if (line === undefined) break;
    bonds.push({
      a: intField(field(line, 1, 3)),
      b: intField(field(line, 4, 6)),
      order: bondOrder(intField(field(line, 7, 9))),
    });
  }
  return { atoms, bonds };
}

function v30Fields(line) {
  const rest = line.slice(line.indexOf("V30") + 3).replace(/^\s+/, "");
  return rest.split(/\s+/).filter(Boolean);
}

function block(lines, begin, end) {
  const start = lines.findIndex((l) => l.includes(begin));
  const stop = lines.findIndex((l) => l.includes(end));
  if (start < 0 || stop < 0 || stop < start) return null;
  return lines.slice(start + 1, stop);
}

function parseV3000(lines) {
  const atomLines = block(lines, "V30 BEGIN ATOM", "V30 END ATOM");
  if (!atomLines) throw new Error(TEXT.studio.viewer.badV3000);
  const atoms = atomLines.map((line) => {
    const [, element, x, y, z] = v30Fields(line);
    return { x: decimalField(x ?? ""), y: decimalField(y ?? ""), z: decimalField(z ?? ""), element: element || "C" };
  });
  if (atoms.length === 0) throw new Error(TEXT.studio.viewer.noAtoms);
  const bondLines = block(lines, "V30 BEGIN BOND", "V30 END BOND") ?? [];
  const bonds = bondLines.map((line) => {
    const [, order, a, b] = v30Fields(line);
    return { a: intField(a ?? ""), b: intField(b ?? ""), order: bondOrder(intField(order ?? "")) };
  });
  return { atoms, bonds };
}

// Atoms (centred on their mean position) and bonds with 1-based atom numbers.
export function parseMolBlock(text) {
  const lines = String(text).replace(/\r/g, "").split("\n");
  const at = lines.findIndex((l) => l.includes("V2000") || l.includes("V3000"));
  if (at < 0) throw new Error(TEXT.studio.viewer.noVersion);
  const parsed = lines[at].includes("V2000") ? parseV2000(lines, at) : parseV3000(lines);
  if (parsed.atoms.some((a) => !Number.isFinite(a.x) || !Number.isFinite(a.y) || !Number.isFinite(a.z))) {
    throw new Error(TEXT.studio.viewer.badCoordinates);
  }
  return { atoms: centred(parsed.atoms), bonds: parsed.bonds };
}

export function elementColour(element) {
  return Object.hasOwn(ELEMENT_COLOURS, element) ? ELEMENT_COLOURS[element] : OTHER_ELEMENT_COLOUR;
}

// The picture for one view: bonds (each as its parallel lines) and atoms,
// both farthest first.
export function moleculeScene(molecule, { width, height, yaw, pitch, zoom }) {
  const screen = project(molecule.atoms, { width, height, yaw, pitch, zoom, fit: 0.34 });
  const bonds = [];
  for (const bond of molecule.bonds) {
    const p = screen[bond.a - 1];
    const q = screen[bond.b - 1];
    if (!p || !q) continue;
    const depth = (p.z + q.z) / 2;
    const count = bond.order === 1 ? 1 : Math.min(bond.order, 3);
    const dx = q.x - p.x;
    const dy = q.y - p.y;
    const length = Math.hypot(dx, dy) || 1;
    const nx = -dy / length;
    const ny = dx / length;
    const lines = [];
    for (let i = 0; i < count; i += 1) {
      const offset = (i - (count - 1) / 2) * BOND_SPACING;
      lines.push({ x1: p.x + nx * offset, y1: p.y + ny * offset, x2: q.x + nx * offset, y2: q.y + ny * offset });
    }
    bonds.push({ depth, lines, width: Math.max(1.5, 3 + 0.08 * depth) });
  }
  bonds.sort((u, v) => u.depth - v.depth);
  const atoms = screen
    .map((p, i) => ({ x: p.x, y: p.y, z: p.z, element: molecule.atoms[i].element, r: Math.max(5, Math.min(12, 7.5 + 0.12 * p.z)) }))
    .sort((u, v) => u.z - v.z);
  return { bonds, atoms };
}

export function moleculeSvg(scene) {
  const parts = [];
  for (const bond of scene.bonds) {
    for (const l of bond.lines) {
      parts.push(
        `<line class="bond" x1="${num(l.x1)}" y1="${num(l.y1)}" x2="${num(l.x2)}" y2="${num(l.y2)}" stroke="${BOND_STROKE}" stroke-width="${num(bond.width)}" stroke-linecap="round"/>`,
      );
    }
  }
  for (const a of scene.atoms) {
    parts.push(
      `<circle class="atom" cx="${num(a.x)}" cy="${num(a.y)}" r="${num(a.r)}" fill="${elementColour(a.element)}" stroke="${ATOM_OUTLINE}" stroke-opacity="0.58" stroke-width="1"><title>${escapeXml(a.element)}</title></circle>`,
      `<circle class="atom-highlight" aria-hidden="true" cx="${num(a.x - 0.3 * a.r)}" cy="${num(a.y - 0.34 * a.r)}" r="${num(Math.max(1.3, 0.2 * a.r))}" fill="#ffffff" fill-opacity="0.72"/>`,
    );
  }
  return parts.join("");
}

const slot = viewSlot();

export function renderMoleculeViewer(host, text) {
  clearMoleculeViewer();
  if (!host || !text) return null;
  const molecule = parseMolBlock(text);
  const v = TEXT.studio.viewer;
  return slot.hold(mountView(host, {
    label: v.moleculeLabel(molecule.atoms.length),
    hint: v.moleculeHint,
    start: START,
    zoomRange: [0.55, 2.5],
    draw: (view, size) => moleculeSvg(moleculeScene(molecule, { ...size, ...view })),
  }));
}

export function clearMoleculeViewer() {
  slot.clear();
}
