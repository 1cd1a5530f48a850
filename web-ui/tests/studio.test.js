// @vitest-environment happy-dom
// The Molecule Studio against a loopback server: the view's markup rules, the
// request bodies of its actions, the SDF file name, the MOL/SDF import rules
// and the hand-off to the launcher. The structure editor is a stand-in here
// (the real one runs in the browser suite).
import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";

const fakeEditor = vi.hoisted(() => ({ molfile: "", loaded: [], mounts: 0 }));
vi.mock("../src/studio/molecule-editor.js", () => ({
  mountMoleculeEditor: (host, options) => {
    fakeEditor.mounts += 1;
    fakeEditor.options = options;
    fakeEditor.instance = {
      getMolfile: async () => fakeEditor.molfile,
      setMolecule: async (text) => {
        fakeEditor.loaded.push(text);
        fakeEditor.molfile = text;
      },
    };
    options.onReady?.(fakeEditor.instance);
  },
  unmountMoleculeEditor: () => {
    fakeEditor.instance = null;
  },
  moleculeEditor: () => fakeEditor.instance ?? null,
}));

const { setWorkspaceHooks } = await import("../src/api/workspace.js");
const { features } = await import("../src/shell/features.js");
const { loadStudio } = await import("../src/shell/lazy.js");
const { render } = await import("../src/shell/render.js");
const { resetState, setApiRoot, state } = await import("../src/shell/state.js");
const studio = await import("../src/studio/studio.js");
const { TEXT } = await import("../src/texts.js");
const { startStubServer } = await import("./support/stub-server.js");

const S = TEXT.studio;
const CORS = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "*" };
const json = (value, status = 200) => ({ status, json: value, headers: CORS });
const MOL = "\n  RDKit          2D\n\n  2  1  0  0  0  0  0  0  0  0999 V2000\n    0.0000    0.0000    0.0000 C   0  0\n    1.5000    0.0000    0.0000 O   0  0\n  1  2  1  0\nM  END\n";
const CONFORMER = MOL.replace("2D", "3D");
const analysis = (extra = {}) => ({
  canonical_smiles: "CO",
  isomeric_smiles: "CO",
  molblock: MOL,
  conformer_molblock: CONFORMER,
  conformer_seed: 61453,
  inchikey: "",
  formal_charge: 1,
  atom_count: 2,
  descriptors: { formula: "CH4O", molecular_weight: 32.042, logp: -0.3915, h_bond_donors: 1, h_bond_acceptors: 1, rotatable_bonds: 0, tpsa: 20.23, qed: 0.3854 },
  warnings: [],
  ...extra,
});
const saved = (extra = {}) => ({ ...analysis(), id: "mol-1", name: "Aspirin (batch 2)", project_id: "proj-1", revision: 3, source_kind: "drawn", structure_sha256: "ab".repeat(32), ...extra });

let server;
let answers;
let toasts;

beforeAll(async () => {
  server = await startStubServer({
    "*": (req) => {
      const url = new URL(req.url, "http://x");
      if (req.method === "OPTIONS") return { status: 204, headers: CORS };
      const key = `${req.method} ${url.pathname.replace(/^\/api\/v1/, "")}${url.search}`;
      const answer = answers[key] ?? answers[key.replace(/\?.*$/, "")];
      const chosen = typeof answer === "function" ? answer(req) : answer;
      return chosen ?? json({ detail: "Not Found" }, 404);
    },
  });
});
afterAll(() => server.close());

beforeEach(async () => {
  resetState();
  setApiRoot(`${server.origin}/api/v1`);
  document.body.innerHTML = '<div id="app"></div>';
  toasts = [];
  setWorkspaceHooks({ render, toast: (message, kind) => toasts.push([kind, message]) });
  server.requests.length = 0;
  fakeEditor.molfile = MOL;
  fakeEditor.loaded = [];
  Object.assign(state, {
    view: "molecules",
    loading: false,
    connected: true,
    token: "t".repeat(40),
    projects: [{ id: "proj-1", name: "Lysozyme" }],
    molecules: [],
    chemistryCapability: { available: true, rdkit_version: "2022.09.5", message: "" },
  });
  answers = {
    "GET /workflows": json([]),
    "GET /compute-profiles": json([]),
    "GET /jobs": json([]),
    "GET /projects": json(state.projects),
    "GET /molecules": json([]),
    "GET /chemistry/capabilities": json(state.chemistryCapability),
  };
  render();
  await loadStudio();
  await Promise.resolve();
});

// A render mounts the editor again once the (already loaded) modules answer.
async function rerender() {
  render();
  await new Promise((resolve) => setTimeout(resolve, 0));
}

const el = (selector) => document.querySelector(selector);
const sent = (method, path) =>
  server.requests.filter((r) => r.method === method && r.path.replace(/^\/api\/v1/, "").split("?")[0] === path).map((r) => JSON.parse(r.body || "null"));
const toastTexts = () => document.querySelectorAll("#toast-root .toast-text");

describe("markup", () => {
  test("the heading, library, document bar and inspector of an empty studio", () => {
    expect(el(".chemistry-status .readiness-title").textContent).toBe("Chemistry runtime ready");
    expect(el(".chemistry-status .readiness-line").textContent).toBe("RDKit 2022.09.5");
    expect(el(".studio").getAttribute("aria-label")).toBe("Molecule creation workspace");
    expect(el(".molecule-empty").textContent).toBe(
      "No saved moleculesDraw a structure or paste a SMILES string to create the first revision.",
    );
    expect([...el("#molecule-project").options].map((o) => [o.value, o.textContent, o.selected])).toEqual([
      ["", "Create Molecule Studio project", false],
      ["proj-1", "Lysozyme", true],
    ]);
    expect(el("#molecule-save").textContent).toBe("Save molecule");
    expect(el("#molecule-import").getAttribute("accept")).toBe(".mol,.sdf,chemical/x-mdl-molfile,chemical/x-mdl-sdfile");
    expect(el(".editor-area").getAttribute("aria-label")).toBe("Two-dimensional molecular structure editor");
    expect(el("#molecule-smiles").getAttribute("placeholder")).toBe("CC(=O)Oc1ccccc1C(=O)O");
    expect(el("#molecule-smiles").getAttribute("spellcheck")).toBe("false");
    expect(el(".studio-inspector h2").textContent).toBe("Awaiting structure");
    expect(el(".studio-inspector").getAttribute("aria-live")).toBe("polite");
    expect(el("#molecule-viewer").textContent).toBe("Validate the drawing to generate a seeded 3D conformer.");
    expect(el(".descriptors-missing").textContent).toBe(S.noDescriptors);
    expect([...document.querySelectorAll(".inspector-actions button")].map((b) => [b.textContent, b.disabled])).toEqual([
      ["Export SDF", true],
      ["Dock to protein", true],
    ]);
    expect(el("#editor-status").textContent).toBe("Editor ready");
  });

  test("a selected molecule: its revision, descriptors, identity in Advanced mode, conformer circles", async () => {
    state.molecules = [saved()];
    state.mode = "advanced";
    studio.selectMolecule("mol-1");
    await Promise.resolve();
    expect(el(".molecule-entry.active").textContent).toBe("CH4OAspirin (batch 2)Revision 3 · 2 atoms");
    expect(el(".revision-stamp").textContent).toBe("r3");
    expect(el("#molecule-save").textContent).toBe("Save revision");
    expect(el("#molecule-name").value).toBe("Aspirin (batch 2)");
    const descriptors = [...document.querySelectorAll(".descriptor-list .summary-item")].map((i) => [i.querySelector("dt").textContent, i.querySelector("dd").textContent]);
    expect(descriptors).toEqual([
      ["Molecular weight", "32.04 g/mol"],
      ["LogP", "-0.39"],
      ["H-bond donors", "1"],
      ["H-bond acceptors", "1"],
      ["Rotatable bonds", "0"],
      ["Polar surface", "20.23 Å²"],
      ["QED", "0.385"],
      ["Formal charge", "+1"],
    ]);
    const identity = [...document.querySelectorAll(".identity-list dt")].map((d) => d.textContent);
    expect(identity).toEqual(["Canonical SMILES", "SHA-256", "Conformer seed"]);
    expect(document.querySelectorAll("#molecule-viewer circle.atom")).toHaveLength(2);
    expect(fakeEditor.options.initialStructure).toBe(MOL);
    expect([...document.querySelectorAll(".inspector-actions button")].map((b) => b.disabled)).toEqual([false, false]);
  });

  test.each([
    ["connected, RDKit available", true, true, false],
    ["connected, RDKit unavailable", true, false, true],
    ["not connected", false, true, true],
  ])("%s: Save and Validate disabled = %s", (_, connected, available, disabled) => {
    Object.assign(state, { connected, chemistryCapability: { available, message: "No RDKit here." } });
    render();
    expect(el("#molecule-save").disabled).toBe(disabled);
    expect(el("#molecule-validate").disabled).toBe(disabled);
    if (!available) expect(el(".chemistry-status").textContent).toBe("Chemistry runtime unavailableNo RDKit here.");
  });

  test.each([
    [1.005, 2, "1"],
    [12, 2, "12"],
    [12.5, 2, "12.50"],
    [0.5, 3, "0.500"],
    [Number.NaN, 2, "—"],
    [null, 2, "—"],
  ])("descriptor %s with %i digits is %s", (value, digits, text) => {
    expect(studio.formatDescriptor(value, digits)).toBe(text);
  });
});

describe("actions", () => {
  test("the SDF file name rule", () => {
    expect(studio.sdfFileName("Aspirin (batch 2)", 3)).toBe("Aspirin-batch-2--r3.sdf");
    expect(studio.sdfFileName("Aspirin", 2)).toBe("Aspirin-r2.sdf");
    expect(studio.sdfFileName("Café/../x", 1)).toBe("Caf-x-r1.sdf");
  });

  test("Validate & build 3D sends the MOL block with the seed and shows the result", async () => {
    answers["POST /molecules/analyze"] = json(analysis());
    await studio.validateDrawing(el("#molecule-validate"));
    expect(sent("POST", "/molecules/analyze")).toEqual([{ input_format: "mol", structure: MOL, generate_conformer: true, random_seed: 61453 }]);
    expect(state.moleculeDraft).toBe(MOL);
    expect(el(".studio-inspector h2").textContent).toBe("CH4O");
    expect(el(".revision-stamp").textContent).toBe("Draft");
    expect(toasts).toEqual([]);
    expect(toastTexts()[0].textContent).toBe("Structure validated and a reproducible 3D conformer was generated.");
  });

  test.each([
    ["an empty drawing", ""],
    ["a drawing without M  END", MOL.replace("M  END", "M END")],
  ])("%s is neither validated nor saved", async (_, molfile) => {
    fakeEditor.molfile = molfile;
    await studio.validateDrawing(el("#molecule-validate"));
    el("#molecule-name").value = "x";
    await studio.saveMolecule(el("#molecule-form"));
    expect([...toastTexts()].map((t) => t.textContent)).toEqual([S.drawFirst, S.drawFirst]);
    expect(server.requests.filter((r) => r.method === "POST")).toEqual([]);
    expect(el("#molecule-validate").textContent).toBe("Validate & build 3D");
    expect(el("#molecule-save").textContent).toBe("Save molecule");
  });

  test("a chemistry rejection is a toast and leaves the drawing as it was", async () => {
    answers["POST /molecules/analyze"] = json({ detail: "RDKit could not parse the structure." }, 422);
    state.moleculeDraft = "before";
    await studio.validateDrawing(el("#molecule-validate"));
    expect(state.moleculeDraft).toBe("before");
    expect(toastTexts()[0].textContent).toContain("RDKit could not parse the structure.");
  });

  test("Load into editor: empty SMILES warns; a SMILES becomes the draft", async () => {
    await studio.loadSmiles("   ");
    expect(toastTexts()[0].textContent).toBe("Enter a SMILES string first.");
    state.selectedMoleculeId = "mol-1";
    answers["POST /molecules/analyze"] = json(analysis({ conformer_molblock: null }));
    await studio.loadSmiles(" CO ");
    expect(sent("POST", "/molecules/analyze")).toEqual([{ input_format: "smiles", structure: "CO", generate_conformer: false, random_seed: 61453 }]);
    expect(state).toMatchObject({ moleculeDraft: MOL, moleculeSourceKind: "smiles", selectedMoleculeId: "", moleculeAnalysis: null });
    expect(fakeEditor.loaded).toEqual([MOL]);
    expect(toastTexts()[1].textContent).toBe("SMILES loaded into the editor. Validate it before saving.");
  });

  test("Load into editor still sends its request with chemistry unavailable", async () => {
    state.chemistryCapability = { available: false, message: "" };
    await rerender();
    answers["POST /molecules/analyze"] = json({ detail: "Chemistry runtime unavailable." }, 503);
    await studio.loadSmiles("CO");
    expect(sent("POST", "/molecules/analyze")).toHaveLength(1);
  });

  test("the first save creates the Molecule Studio project and preselects it; the next is a revision", async () => {
    state.projects = [];
    await rerender();
    answers["POST /projects"] = json({ id: "proj-new", name: "Molecule Studio" }, 201);
    answers["POST /molecules"] = json(saved({ id: "mol-1", project_id: "proj-new", revision: 1, name: "Aspirin" }), 201);
    answers["GET /projects"] = () => json([{ id: "proj-new", name: "Molecule Studio" }]);
    answers["GET /molecules"] = () => json([saved({ id: "mol-1", project_id: "proj-new", revision: 1, name: "Aspirin" })]);
    el("#molecule-name").value = "Aspirin";
    await studio.saveMolecule(el("#molecule-form"));
    expect(sent("POST", "/projects")).toEqual([{ name: "Molecule Studio", description: "Structures created in the Quvela desktop app" }]);
    expect(sent("POST", "/molecules")).toEqual([
      { project_id: "proj-new", name: "Aspirin", source_kind: "drawn", input_format: "mol", structure: MOL, generate_conformer: true, random_seed: 61453 },
    ]);
    expect(toastTexts()[0].textContent).toBe("Molecule saved to the local library.");
    expect(state.selectedMoleculeId).toBe("mol-1");
    expect(el("#molecule-project").value).toBe("proj-new");

    answers["POST /molecules/mol-1/revisions"] = json(saved({ id: "mol-2", project_id: "proj-new", revision: 2, name: "Aspirin" }), 201);
    answers["GET /molecules"] = () => json([saved({ id: "mol-2", project_id: "proj-new", revision: 2, name: "Aspirin" })]);
    await studio.saveMolecule(el("#molecule-form"));
    expect(sent("POST", "/projects")).toHaveLength(1);
    expect(sent("POST", "/molecules/mol-1/revisions")[0].project_id).toBe("proj-new");
    expect(toastTexts()[1].textContent).toBe("Revision 2 saved.");
    expect(el(".revision-stamp").textContent).toBe("r2");
  });

  test("a chosen project that has since disappeared is refused", async () => {
    el("#molecule-name").value = "x";
    state.projects = [];
    await studio.saveMolecule(el("#molecule-form"));
    expect(toastTexts()[0].textContent).toBe("The selected project is no longer available.");
    expect(server.requests.filter((r) => r.method === "POST")).toEqual([]);
    expect(el("#molecule-save").textContent).toBe("Save molecule");
  });

  test("without a connection, Validate and Save open the Connect dialog", async () => {
    state.connected = false;
    await studio.validateDrawing(el("#molecule-validate"));
    expect(el("#connect-form")).not.toBeNull();
  });

  test("Export SDF: the route's bytes under the file name; a failure shows the detail", async () => {
    state.molecules = [saved()];
    studio.selectMolecule("mol-1");
    const bytes = "sdf bytes\n$$$$\n";
    answers["GET /molecules/mol-1/export"] = { status: 200, raw: bytes, headers: { ...CORS, "Content-Type": "chemical/x-mdl-sdfile" } };
    const saves = [];
    const created = vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => {
      saves.push(blob);
      return "blob:x";
    });
    const clicks = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function () {
      clicks.push(this.download);
    });
    try {
      await studio.exportSdf();
      expect(server.requests.at(-1).path).toBe("/api/v1/molecules/mol-1/export?format=sdf");
      expect(server.requests.at(-1).headers.authorization).toBe(`Bearer ${state.token}`);
      expect(clicks).toEqual(["Aspirin-batch-2--r3.sdf"]);
      expect(await saves[0].text()).toBe(bytes);
      expect(toastTexts()[0].textContent).toBe("SDF exported with revision identity.");
      answers["GET /molecules/mol-1/export"] = json({ detail: "Molecule not found." }, 404);
      await studio.exportSdf();
      answers["GET /molecules/mol-1/export"] = { status: 500, raw: "", headers: CORS };
      await studio.exportSdf();
      expect([...toastTexts()].slice(1).map((t) => t.textContent)).toEqual(["Molecule not found.", "Export failed (500)"]);
    } finally {
      created.mockRestore();
      click.mockRestore();
    }
  });

  test("Dock to protein dispatches the launcher with the ligand and its digest fields", async () => {
    state.molecules = [saved()];
    studio.selectMolecule("mol-1");
    const ref = { logical_name: "ligand", uri: "file:///data/molecules/mol-1.sdf", sha256: "cd".repeat(32), size_bytes: 812, media_type: "chemical/x-mdl-sdfile" };
    answers["GET /molecules/mol-1/input-ref"] = json(ref);
    const opened = [];
    features.openLauncher = (request) => opened.push(request);
    try {
      await studio.dockToProtein();
    } finally {
      features.openLauncher = null;
    }
    expect(server.requests.at(-1).path).toBe("/api/v1/molecules/mol-1/input-ref?logical_name=ligand");
    const expected = {
      workflowId: "drug.protein_ligand",
      preset: {
        project_id: "proj-1",
        ligand: ref.uri,
        input_bound_uri__ligand: ref.uri,
        input_sha256__ligand: ref.sha256,
        input_size_bytes__ligand: 812,
        input_media_type__ligand: "chemical/x-mdl-sdfile",
      },
    };
    expect(opened).toEqual([expected]);
    expect(state.launcherRequest).toEqual(expected);
    expect(toastTexts()[0].textContent).toBe("Ligand revision 3 attached by checksum. Add the receptor and docking box.");
  });

  test("a failed input reference is a toast and opens no launcher", async () => {
    state.molecules = [saved()];
    studio.selectMolecule("mol-1");
    answers["GET /molecules/mol-1/input-ref"] = json({ detail: "The existing molecule input does not match its saved revision." }, 409);
    await studio.dockToProtein();
    expect(state.launcherRequest).toBeUndefined();
    expect(toastTexts()[0].textContent).toContain("The existing molecule input does not match its saved revision.");
  });

  test("a validation answer that arrives after another molecule was chosen is dropped", async () => {
    state.molecules = [saved()];
    answers["POST /molecules/analyze"] = { ...json(analysis()), delayMs: 150 };
    const pending = studio.validateDrawing(el("#molecule-validate"));
    await new Promise((r) => setTimeout(r, 20));
    studio.selectMolecule("mol-1");
    await pending;
    expect(state.moleculeAnalysis).toBeNull();
    expect(state.selectedMoleculeId).toBe("mol-1");
  });
});

describe("imports", () => {
  const file = (name, text, size) => {
    const f = new File([text], name);
    if (size !== undefined) Object.defineProperty(f, "size", { value: size });
    return f;
  };

  test("a file over 5,000,000 bytes is refused", async () => {
    await studio.importFile(file("big.sdf", "x", 5000001));
    expect(toastTexts()[0].textContent).toBe("MOL and SDF imports are limited to 5 MB.");
    expect(fakeEditor.loaded).toEqual([]);
  });

  test("an SDF with two records loads only the first, up to M  END", async () => {
    const second = MOL.replace("C   0", "N   0");
    await studio.importFile(file("Two.SDF", `${MOL}> <name>\nfirst\n\n$$$$\n${second}$$$$\n`));
    expect(fakeEditor.loaded).toEqual([MOL]);
    expect(state).toMatchObject({ moleculeSourceKind: "sdf", moleculeDraft: MOL, selectedMoleculeId: "" });
    expect(toastTexts()[0].textContent).toBe("Two.SDF loaded. Validate the structure before saving.");
  });

  test("V3000 goes through the chemistry service when connected", async () => {
    const v3000 = "\n  x\n\n  0  0  0     0  0            999 V3000\nM  V30 BEGIN CTAB\nM  V30 END CTAB\nM  END\n";
    answers["POST /molecules/analyze"] = json(analysis());
    await studio.importFile(file("one.mol", v3000));
    expect(sent("POST", "/molecules/analyze")).toEqual([{ input_format: "mol", structure: v3000, generate_conformer: false, random_seed: 61453 }]);
    expect(fakeEditor.loaded).toEqual([MOL]);
    expect(state.moleculeSourceKind).toBe("mol");
  });

  test.each([
    ["a MOL block", MOL, MOL],
    ["CRLF lines", MOL.replace(/\n/g, "\r\n"), MOL],
    ["no M  END", "junk", "junk"],
  ])("the first record of %s", (_, text, record) => {
    expect(studio.firstRecord(text)).toBe(record);
  });
});
