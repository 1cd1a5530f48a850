// @vitest-environment happy-dom
// The two viewers: MOL and PDB parsing, the geometry and colours they draw,
// and one view per host that a clear removes.
import { describe, expect, test } from "vitest";
import {
  clearMoleculeViewer,
  elementColour,
  moleculeScene,
  parseMolBlock,
  renderMoleculeViewer,
} from "../src/studio/molecule-viewer.js";
import {
  backboneSegments,
  CHAIN_COLOURS,
  chainColouring,
  CONFIDENCE_BANDS,
  clearProteinViewer,
  confidenceColour,
  parsePdb,
  backbonePaths,
  BACKBONE_SLICES,
  proteinDrawing,
  proteinScene,
  proteinSvg,
  renderProteinViewer,
} from "../src/studio/protein-viewer.js";
import { rotatePoint } from "../src/studio/scene.js";
import { TEXT } from "../src/texts.js";

const V = TEXT.studio.viewer;
const CONFIDENCE_BANDS_COLOURS = ["#2158a5", "#2b9fbd", "#d4a72c", "#c95d3a"];
const pad = (text, width) => String(text).padStart(width);
const atomLine = (x, y, z, element) => `${pad(x.toFixed(4), 10)}${pad(y.toFixed(4), 10)}${pad(z.toFixed(4), 10)} ${element.padEnd(3)} 0  0  0  0  0  0  0  0  0  0  0  0`;
const bondLine = (a, b, order) => `${pad(a, 3)}${pad(b, 3)}${pad(order, 3)}  0`;

function v2000(atoms, bonds, counts = null) {
  const head = counts ?? `${pad(atoms.length, 3)}${pad(bonds.length, 3)}  0  0  0  0  0  0  0  0999 V2000`;
  return ["ethanol", "  test", "", head, ...atoms.map((a) => atomLine(...a)), ...bonds.map((b) => bondLine(...b)), "M  END", ""].join("\n");
}

function v3000(atoms, bonds, { atomEnd = true } = {}) {
  return [
    "",
    "  test",
    "",
    "  0  0  0     0  0            999 V3000",
    "M  V30 BEGIN CTAB",
    `M  V30 COUNTS ${atoms.length} ${bonds.length} 0 0 0`,
    "M  V30 BEGIN ATOM",
    ...atoms.map(([x, y, z, el], i) => `M  V30 ${i + 1} ${el} ${x} ${y} ${z} 0`),
    ...(atomEnd ? ["M  V30 END ATOM"] : []),
    "M  V30 BEGIN BOND",
    ...bonds.map(([a, b, order], i) => `M  V30 ${i + 1} ${order} ${a} ${b}`),
    "M  V30 END BOND",
    "M  V30 END CTAB",
    "M  END",
  ].join("\n");
}

const TWO = [
  [0, 0, 0, "C"],
  [1.5, 0, 0, "O"],
];

describe("MOL parsing", () => {
  test.each([
    ["no version line", "just text\nM  END", V.noVersion],
    ["zero atoms", v2000([], [], "  0  0  0  0  0  0  0  0  0  0999 V2000"), V.noAtoms],
    ["an unreadable atom count", v2000(TWO, [], " x  1  0  0  0  0  0  0  0  0999 V2000"), V.noAtoms],
    ["V3000 without its atom-block end", v3000(TWO, [[1, 2, 1]], { atomEnd: false }), V.badV3000],
    ["a coordinate that is not a number", v2000(TWO, []).replace("1.5000", "   nan"), V.badCoordinates],
  ])("%s is refused", (_, text, message) => {
    expect(() => parseMolBlock(text)).toThrow(message);
  });

  test("V2000 and V3000 give the same atoms, centred, and bonds", () => {
    const atoms = [
      [0, 0, 0, "C"],
      [1.5, 0, 0, "C"],
      [3, 1, 0, "O"],
    ];
    const bonds = [
      [1, 2, 1],
      [2, 3, 2],
    ];
    const a = parseMolBlock(v2000(atoms, bonds).replace(/\n/g, "\r\n"));
    const b = parseMolBlock(v3000(atoms, bonds));
    for (const parsed of [a, b]) {
      expect(parsed.atoms.map((x) => x.element)).toEqual(["C", "C", "O"]);
      expect(parsed.atoms[0].x).toBeCloseTo(-1.5);
      expect(parsed.atoms[2].y).toBeCloseTo(2 / 3);
      expect(parsed.bonds).toEqual([
        { a: 1, b: 2, order: 1 },
        { a: 2, b: 3, order: 2 },
      ]);
    }
  });

  test("an empty element column is carbon; an unreadable bond order is 1", () => {
    const text = v2000([[0, 0, 0, ""], [1, 0, 0, "N"]], [[1, 2, 1]]).replace("  1  2  1  0", "  1  2  x  0");
    const parsed = parseMolBlock(text);
    expect(parsed.atoms[0].element).toBe("C");
    expect(parsed.bonds[0].order).toBe(1);
  });
});

describe("molecule drawing", () => {
  test.each([
    [1, 1],
    [2, 2],
    [3, 3],
    [4, 3],
    [8, 3],
  ])("bond order %i is drawn with %i lines, 2.4 px apart", (order, lines) => {
    const molecule = parseMolBlock(v2000(TWO, [[1, 2, order]]));
    const scene = moleculeScene(molecule, { width: 400, height: 300, yaw: 0, pitch: 0, zoom: 1 });
    expect(scene.bonds).toHaveLength(1);
    const drawn = scene.bonds[0].lines;
    expect(drawn).toHaveLength(lines);
    if (lines > 1) expect(Math.hypot(drawn[1].x1 - drawn[0].x1, drawn[1].y1 - drawn[0].y1)).toBeCloseTo(2.4);
    // Centred on the bond axis.
    const meanY = drawn.reduce((s, l) => s + l.y1, 0) / lines;
    expect(meanY).toBeCloseTo(150);
  });

  test("a bond that names a missing atom is skipped; atoms farthest first", () => {
    const molecule = parseMolBlock(v2000([[0, 0, -2, "C"], [0, 0, 2, "O"]], [[1, 2, 1], [1, 9, 1]]));
    const scene = moleculeScene(molecule, { width: 300, height: 300, yaw: 0, pitch: 0, zoom: 1 });
    expect(scene.bonds).toHaveLength(1);
    expect(scene.atoms.map((a) => a.element)).toEqual(["C", "O"]);
    expect(scene.atoms[0].r).toBeCloseTo(Math.max(5, 7.5 - 0.12 * 2));
  });

  test("rotation is yaw about the vertical axis, then pitch", () => {
    const p = rotatePoint({ x: 1, y: 0, z: 0 }, Math.PI / 2, 0);
    expect([p.x, p.y, p.z].map((v) => Math.round(v * 1e9) / 1e9)).toEqual([0, 0, -1]);
    const q = rotatePoint({ x: 0, y: 1, z: 0 }, 0, Math.PI / 2);
    expect([q.x, q.y, q.z].map((v) => Math.round(v * 1e9) / 1e9)).toEqual([0, 0, 1]);
  });

  test.each([
    ["C", "#4b5960"],
    ["Cl", "#4d9f54"],
    ["Xe", "#a46ca5"],
    ["constructor", "#a46ca5"],
  ])("element %s is filled %s", (element, colour) => {
    expect(elementColour(element)).toBe(colour);
  });

  test("the view in its host: label, hint, one circle per atom, cleared by clear", () => {
    const host = document.createElement("div");
    document.body.append(host);
    const handle = renderMoleculeViewer(host, v2000(TWO, [[1, 2, 2]]));
    const svg = host.querySelector("svg");
    expect(svg.getAttribute("aria-label")).toBe(V.moleculeLabel(2));
    expect(svg.getAttribute("role")).toBe("img");
    expect(host.querySelector(".viewer-hint").textContent).toBe("Drag to rotate · scroll to zoom");
    expect(host.querySelectorAll("circle.atom")).toHaveLength(2);
    expect(host.querySelectorAll("line.bond")).toHaveLength(2);
    expect(svg.getAttribute("viewBox")).toBe("0 0 1 1");
    // A second drawing replaces the first; the module clears the old host.
    const other = document.createElement("div");
    renderMoleculeViewer(other, v2000(TWO, []));
    expect(host.childElementCount).toBe(0);
    expect(handle).toBeTruthy();
    clearMoleculeViewer();
    expect(other.childElementCount).toBe(0);
    expect(renderMoleculeViewer(null, "x")).toBeNull();
  });
});

const pdbLine = ({ record = "ATOM  ", serial = 1, name = " CA ", alt = " ", res = "ALA", chain = "A", seq = 1, icode = " ", x = 0, y = 0, z = 0, b = 90 }) =>
  `${record}${pad(serial, 5)} ${name}${alt}${res} ${chain}${pad(seq, 4)}${icode}   ${pad(x.toFixed(3), 8)}${pad(y.toFixed(3), 8)}${pad(z.toFixed(3), 8)}  1.00${pad(b.toFixed(2), 6)}           C`;

describe("PDB parsing and the backbone", () => {
  test("alternate location B is skipped; HETATM and other atoms are ignored", () => {
    const text = [
      pdbLine({ seq: 1, x: 0 }),
      pdbLine({ seq: 2, alt: "A", x: 3.8 }),
      pdbLine({ seq: 2, alt: "B", x: 30 }),
      pdbLine({ seq: 3, name: " CB ", x: 50 }),
      pdbLine({ record: "HETATM", seq: 4, x: 60 }),
      pdbLine({ seq: 5, x: 7.6, chain: " ", res: "   ", b: Number.NaN }).replace("  NaN", "   ab"),
    ].join("\n");
    const residues = parsePdb(text);
    expect(residues.map((r) => [r.number, r.name, r.chain, r.confidence])).toEqual([
      ["1", "ALA", "A", 90],
      ["2", "ALA", "A", 90],
      ["5", "UNK", "A", 0],
    ]);
    expect(residues[0].x).toBeCloseTo(-3.8);
  });

  test("no CA atom is refused", () => {
    expect(() => parsePdb(pdbLine({ name: " CB " }))).toThrow(V.noResidues);
  });

  test.each([
    ["3.8 Å apart in one chain", [{ x: 0 }, { x: 3.8 }], 1],
    ["a chain break at exactly 5 Å", [{ x: 0 }, { x: 5 }], 0],
    ["4.99 Å apart", [{ x: 0 }, { x: 4.99 }], 1],
    ["different chains", [{ x: 0, chain: "A" }, { x: 3.8, chain: "B" }], 0],
  ])("%s: %i segments", (_, specs, segments) => {
    const residues = parsePdb(specs.map((s, i) => pdbLine({ seq: i + 1, ...s })).join("\n"));
    expect(backboneSegments(residues)).toHaveLength(segments);
  });

  test.each([
    [95, "#2158a5"],
    [90, "#2158a5"],
    [89.99, "#2b9fbd"],
    [70, "#2b9fbd"],
    [69.9, "#d4a72c"],
    [50, "#d4a72c"],
    [49.9, "#c95d3a"],
    [0, "#c95d3a"],
  ])("pLDDT %f is coloured %s", (value, colour) => {
    expect(confidenceColour(value)).toBe(colour);
  });

  test("the view: label with its chain count, legend, hint, keys and wheel", () => {
    const host = document.createElement("div");
    document.body.append(host);
    const text = [pdbLine({ seq: 1 }), pdbLine({ seq: 2, x: 3.8 }), pdbLine({ seq: 1, chain: "B", x: 8 })].join("\n");
    const handle = renderProteinViewer(host, text);
    const svg = host.querySelector("svg");
    expect(svg.getAttribute("aria-label")).toBe(
      "Interactive predicted protein backbone with 3 residues across 2 chains. Drag to rotate and scroll to zoom.",
    );
    expect(V.proteinLabel(1, 1)).toBe(
      "Interactive predicted protein backbone with 1 residues across 1 chain. Drag to rotate and scroll to zoom.",
    );
    expect(host.querySelector(".viewer-legend").getAttribute("aria-label")).toBe("Prediction confidence legend");
    expect([...host.querySelectorAll(".viewer-legend li")].map((li) => li.textContent)).toEqual([
      "Very high ≥90",
      "Confident 70–89",
      "Low 50–69",
      "Very low <50",
    ]);
    expect(host.querySelector(".viewer-hint").textContent).toBe("Drag to rotate · scroll or use +/\u2212 to zoom");
    expect([...host.querySelectorAll("circle.residue")].map((c) => c.dataset.residue).sort()).toEqual(["A:1", "A:2", "B:1"]);
    const key = (k) => svg.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
    expect(key("ArrowRight")).toBe(false);
    expect(handle.view.yaw).toBeCloseTo(-0.6);
    for (let i = 0; i < 40; i += 1) key("+");
    expect(handle.view.zoom).toBe(3.5);
    expect(key("x")).toBe(true);
    for (let i = 0; i < 40; i += 1) svg.dispatchEvent(new WheelEvent("wheel", { deltaY: 100, cancelable: true }));
    expect(handle.view.zoom).toBe(0.45);
    clearProteinViewer();
    expect(host.childElementCount).toBe(0);
  });
  // An experimental file's B-factors (here all 0, as in an NMR entry) are
  // no confidence: it is coloured by chain with a legend of its chains.
  test("an experimental structure: chain colours and a chain legend, no confidence bands", () => {
    const host = document.createElement("div");
    document.body.append(host);
    const text = [pdbLine({ seq: 1, b: 0 }), pdbLine({ seq: 2, x: 3.8, b: 0 }), pdbLine({ seq: 1, chain: "B", x: 8, b: 0 })].join("\n");
    renderProteinViewer(host, text, { predicted: false });
    expect(host.querySelector("svg").getAttribute("aria-label")).toBe(
      "Interactive protein backbone with 3 residues across 2 chains, coloured by chain. Drag to rotate and scroll to zoom.",
    );
    expect(host.querySelector(".viewer-legend").getAttribute("aria-label")).toBe("Chain colour legend");
    expect([...host.querySelectorAll(".viewer-legend li")].map((li) => li.textContent)).toEqual(["Chain A", "Chain B"]);
    const fill = (tag) => host.querySelector(`circle.residue[data-residue="${tag}"]`).getAttribute("fill");
    expect([fill("A:1"), fill("A:2"), fill("B:1")]).toEqual([CHAIN_COLOURS[0], CHAIN_COLOURS[0], CHAIN_COLOURS[1]]);
    const bands = CONFIDENCE_BANDS.map(([, colour]) => colour);
    for (const el of host.querySelectorAll("circle.residue, path.backbone")) {
      expect(bands).not.toContain(el.getAttribute("fill") === "none" ? el.getAttribute("stroke") : el.getAttribute("fill"));
    }
    expect([...host.querySelectorAll("path.backbone")].some((p) => p.getAttribute("d"))).toBe(true);
    clearProteinViewer();
  });

  test("a chain legend names the first twelve chains and counts the rest", () => {
    const chains = "ABCDEFGHIJKLMN".split("");
    const residues = chains.map((chain, i) => ({ chain, confidence: 0, x: i, y: 0, z: 0 }));
    expect(chainColouring(residues).chains.map(([chain]) => chain)).toEqual(chains);
    const host = document.createElement("div");
    document.body.append(host);
    renderProteinViewer(host, chains.map((chain, i) => pdbLine({ seq: 1, chain, x: 8 * i })).join("\n"), { predicted: false });
    const items = [...host.querySelectorAll(".viewer-legend li")].map((li) => li.textContent);
    expect(items).toEqual([...chains.slice(0, 12).map((c) => `Chain ${c}`), "2 more chains"]);
    clearProteinViewer();
  });
});

describe("the protein picture kept between frames", () => {
  // Two chains that cross in depth, confidences in every band, a chain break.
  const text = Array.from({ length: 24 }, (_, i) =>
    pdbLine({ seq: i + 1, chain: i < 12 ? "A" : "B", x: 3.6 * Math.cos(i), y: 3.6 * Math.sin(i), z: i === 6 ? 40 : (i % 12) * 1.4 - (i < 12 ? 0 : 8), b: (i * 17) % 100 }),
  ).join("\n");
  const residues = parsePdb(text);
  const segments = backboneSegments(residues);
  const svgNs = "http://www.w3.org/2000/svg";
  // Drawn anew as markup and read back, so that both are written out alike.
  const fresh = (view, size) => {
    const svg = document.createElementNS(svgNs, "svg");
    svg.innerHTML = proteinSvg(proteinScene(residues, segments, { ...size, ...view }));
    return svg.innerHTML;
  };

  test.each([
    ["turned by the keys", { yaw: -0.6, pitch: 0.4, zoom: 1 }, { width: 640, height: 480 }],
    ["turned half a turn and tipped over", { yaw: 2.5, pitch: -1.4, zoom: 1 }, { width: 640, height: 480 }],
    ["zoomed in", { yaw: 2.5, pitch: -1.4, zoom: 3.5 }, { width: 640, height: 480 }],
    ["in a resized host", { yaw: 0.3, pitch: 0.9, zoom: 0.45 }, { width: 200, height: 900 }],
  ])("%s: the same markup as drawing it anew", (_, view, size) => {
    const svg = document.createElementNS(svgNs, "svg");
    const draw = proteinDrawing(residues, segments);
    draw(svg, { yaw: -0.7, pitch: 0.4, zoom: 1 }, { width: 640, height: 480 });
    const made = [...svg.children];
    draw(svg, view, size);
    expect(svg.innerHTML).toBe(fresh(view, size));
    // The elements are the ones made at first; a frame only changes them.
    expect([...svg.children].every((el, i) => el === made[i])).toBe(true);
    draw(svg, { yaw: -0.7, pitch: 0.4, zoom: 1 }, { width: 640, height: 480 });
    expect(svg.innerHTML).toBe(fresh({ yaw: -0.7, pitch: 0.4, zoom: 1 }, { width: 640, height: 480 }));
  });

  test("a frame writes only what changed", () => {
    const svg = document.createElementNS(svgNs, "svg");
    const draw = proteinDrawing(residues, segments);
    const view = { yaw: -0.7, pitch: 0.4, zoom: 1 };
    const size = { width: 640, height: 480 };
    draw(svg, view, size);
    let writes = 0;
    for (const el of svg.children) {
      const set = el.setAttribute.bind(el);
      el.setAttribute = (k, v) => {
        writes += 1;
        set(k, v);
      };
    }
    draw(svg, view, size);
    expect(writes).toBe(0);
    draw(svg, { ...view, yaw: view.yaw + 0.012 }, size);
    expect(writes).toBeGreaterThan(0);
  });
});

describe("the backbone drawn in depth slices", () => {
  // Segments as the scene gives them, farthest first.
  const line = (depth, colour, x = 0) => ({ x1: x, y1: 0, x2: x + 1, y2: 1, depth, width: Math.max(2.5, 5 + 0.025 * depth), colour });
  const drawn = (lines, slices) =>
    backbonePaths(lines, slices)
      .map((p, k) => [k, p.colour, p.d.split("M").length - 1, Number(p.width.toFixed(4))])
      .filter(([, , count]) => count > 0);

  test.each([
    ["one segment", [line(0, "#2158a5")], 4, [[0, "#2158a5", 1, 5]]],
    ["equal depths share the first slice", [line(3, "#c95d3a"), line(3, "#c95d3a", 5)], 4, [[3, "#c95d3a", 2, 5.075]]],
    [
      "far to near, one band per path, slices in depth order",
      [line(-200, "#2b9fbd"), line(-100, "#2b9fbd"), line(0, "#d4a72c"), line(100, "#2158a5"), line(200, "#2158a5")],
      4,
      [
        [1, "#2b9fbd", 1, 2.5],
        [5, "#2b9fbd", 1, 2.5],
        [10, "#d4a72c", 1, 5],
        [12, "#2158a5", 2, 8.75],
      ],
    ],
    ["the nearest segment falls in the last slice", [line(0, "#2158a5"), line(40, "#2158a5")], 2, [[0, "#2158a5", 1, 5], [4, "#2158a5", 1, 6]]],
  ])("%s", (_, lines, slices, expected) => {
    expect(drawn(lines, slices)).toEqual(expected);
  });

  test("every segment is drawn once, whatever the slice count", () => {
    const lines = Array.from({ length: 300 }, (_, i) => line(i * 1.7 - 250, CONFIDENCE_BANDS_COLOURS[i % 4], i)).sort((a, b) => a.depth - b.depth);
    const paths = backbonePaths(lines);
    expect(paths).toHaveLength(BACKBONE_SLICES * 4);
    expect(paths.reduce((n, p) => n + p.d.split("M").length - 1, 0)).toBe(300);
  });
});

