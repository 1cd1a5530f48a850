// The launcher sections of the fourteen workflows beside protein MD, as data:
// step 2's heading and note, the fields with the bounds the catalogue's
// schemas allow, and the body each sends. A check that fails while the body
// is built throws its sentence, which the launcher shows before any request.
import { TEXT } from "../texts.js";
import { fileUriPath } from "./paths.js";
import { ENVIRONMENT_BODY, registerSection, resourceFields, resourcesBody, walltimeField } from "./sections.js";

const F = TEXT.launcher.forms;

// ---- Field builders ---------------------------------------------------------

const file = (name, label, extensions, help, extra = {}) => ({
  name,
  label,
  kind: "file",
  extensions,
  // An explicit undefined pattern keeps the launcher's default, file://.+
  pattern: "pattern" in extra ? extra.pattern : `file://.+\\.${extensions.length > 1 ? `(${extensions.join("|")})` : extensions[0]}$`,
  help,
  ...extra,
});
const whole = (name, label, min, max, value, extra = {}) => ({ name, label, kind: "number", whole: true, min, max, default: value, ...extra });
const decimal = (name, label, min, max, step, value, extra = {}) => ({ name, label, kind: "number", min, max, step, default: value, ...extra });
const select = (name, label, options, value) => ({ name, label, kind: "select", options, default: value });
const text = (name, label, value, extra = {}) => ({ name, label, kind: "text", default: value, ...extra });
const review = (name, label, group, note = "") => ({ name, label, kind: "checkbox", group, note, required: true });
const pairs = (map) => Object.entries(map);
const same = (...values) => values.map((v) => [v, v]);

// The centre and size numbers of a binding box: three centre fields and three
// sizes within the catalogue's (0, 40] Å.
function boxFields(labels, { centerRequired = true } = {}) {
  const axes = ["x", "y", "z"];
  return {
    center: axes.map((a) => decimal(`center_${a}`, labels(`center_${a}`), undefined, undefined, 0.001, 0, { required: centerRequired })),
    size: axes.map((a) => decimal(`size_${a}`, labels(`size_${a}`), 0.1, 40, 0.1, 20, { required: true })),
  };
}

// ---- Body helpers -------------------------------------------------------------

// read(name): the submitted text (null when the control is absent, unticked
// or disabled).
const trimmed = (read, name) => String(read(name) ?? "").trim();
const numberOr = (read, name, fallback) => {
  const value = trimmed(read, name);
  return value === "" ? fallback : Number(value);
};
const textOr = (read, name, fallback) => trimmed(read, name) || fallback;
const ticked = (read, name) => read(name) === "true";

function fail(message) {
  throw new Error(message);
}

function section({ step2, step2Note, fields, advanced = [], inputs = [], parameters, randomSeed }) {
  return {
    step2,
    step2Note,
    fields,
    advanced: (workflowId) => [...resourceFields(workflowId), walltimeField(workflowId), ...advanced],
    body({ workflowId, read, input }) {
      const body = {
        workflow_id: workflowId,
        mode: "real",
        inputs: inputs.map((name) => input(name)),
        parameters: parameters(read),
        resources: resourcesBody(workflowId, read),
        environment: { ...ENVIRONMENT_BODY, modules: [] },
      };
      if (randomSeed) body.random_seed = randomSeed(read);
      return body;
    },
  };
}

// The docking box of the body: every value finite, each size in (0, 40] and
// a volume of at most 27,000 Å³. `emptyAsZero` reads an empty field as 0.
function boxBody(read, { emptyAsZero = false } = {}) {
  const value = (name) => {
    const t = trimmed(read, name);
    return t === "" ? (emptyAsZero ? 0 : Number.NaN) : Number(t);
  };
  return {
    center: ["x", "y", "z"].map((a) => value(`center_${a}`)),
    box_size: ["x", "y", "z"].map((a) => value(`size_${a}`)),
  };
}

function dockingBoxChecks({ center, box_size: size }) {
  const D = F.docking;
  if (![...center, ...size].every(Number.isFinite)) fail(D.notFinite);
  if (!size.every((s) => s > 0 && s <= 40)) fail(D.dimension);
  if (size[0] * size[1] * size[2] > 27000) fail(D.volume);
}

// ---- analysis.trajectory -------------------------------------------------------

const T = F.trajectory;
registerSection("analysis.trajectory", section({
  step2: T.step2,
  step2Note: T.step2Note,
  fields: [
    file("topology", T.topology, ["pdb", "gro", "psf", "prmtop", "parm7", "top", "tpr"], T.topologyHelp, { pattern: undefined }),
    file("trajectory", T.trajectory, ["dcd", "xtc", "trr", "nc", "netcdf", "lammpstrj"], T.trajectoryHelp, { pattern: undefined }),
    {
      name: "metrics",
      label: T.metrics,
      kind: "group",
      note: T.metricsNote,
      fields: pairs(T.metricLabels).map(([name, label]) => ({ name, label, kind: "checkbox", checked: true })),
    },
  ],
  advanced: [
    text("selection", T.selection, T.defaultSelection, { required: true, maxLength: 512 }),
    text("alignment_selection", T.alignmentSelection, T.defaultSelection, { required: true, maxLength: 512 }),
    whole("start_frame", T.startFrame, 0, undefined, 0),
    whole("stop_frame", T.stopFrame, 1, undefined, undefined, { placeholder: T.lastFrame }),
    whole("stride", T.stride, 1, 100000, 1),
    decimal("temperature", F.temperature, 0.1, 1000, 0.1, 298),
    text("label", F.resultLabel, T.defaultLabel, { maxLength: 160 }),
  ],
  inputs: ["topology", "trajectory"],
  parameters(read) {
    const metrics = [["metric_rmsd", "rmsd"], ["metric_rmsf", "rmsf"], ["metric_rg", "rg"]].filter(([name]) => ticked(read, name)).map(([, m]) => m);
    if (!metrics.length) fail(T.noMetric);
    const parameters = {
      metrics,
      selection: textOr(read, "selection", T.defaultSelection),
      alignment_selection: textOr(read, "alignment_selection", T.defaultSelection),
      start_frame: numberOr(read, "start_frame", 0),
    };
    if (trimmed(read, "stop_frame") !== "") {
      parameters.stop_frame = Number(trimmed(read, "stop_frame"));
      if (!(parameters.stop_frame > parameters.start_frame)) fail(T.stopAfterStart);
    }
    parameters.stride = numberOr(read, "stride", 1);
    parameters.temperature = numberOr(read, "temperature", 298);
    parameters.label = textOr(read, "label", T.defaultLabel);
    return parameters;
  },
}));

// ---- drug.protein_ligand -------------------------------------------------------

const D = F.docking;
const dockingBox = boxFields((name) => F.boxAxes[name.slice(-1)]);
registerSection("drug.protein_ligand", section({
  step2: D.step2,
  step2Note: D.step2Note,
  fields: [
    file("receptor", D.receptor, ["pdbqt"], D.receptorHelp),
    file("ligand", D.ligand, ["sdf", "mol", "mol2", "pdbqt"], D.ligandHelp, { bound: true }),
    { name: "center", label: D.center, kind: "group", fields: dockingBox.center },
    { name: "size", label: D.size, kind: "group", note: D.sizeNote, fields: dockingBox.size },
    review("protonation_reviewed", D.review, F.scientificReview, D.reviewNote),
  ],
  advanced: [
    whole("exhaustiveness", F.exhaustiveness, 1, 128, 8),
    whole("num_modes", F.maxPoses, 1, 20, 9),
    decimal("energy_range", D.energyRange, 0.1, 20, 0.1, 3, { unit: D.kcal }),
    text("label", F.resultLabel, D.defaultLabel, { maxLength: 160 }),
    // A seed above 2^31 - 1 is refused by Vina.
    whole("random_seed", F.randomSeed, 0, 2147483647, 20260731),
  ],
  inputs: ["receptor", "ligand"],
  parameters(read) {
    if (!ticked(read, "protonation_reviewed")) fail(D.notReviewed);
    const box = boxBody(read);
    dockingBoxChecks(box);
    return {
      ...box,
      protonation_reviewed: true,
      exhaustiveness: numberOr(read, "exhaustiveness", 8),
      num_modes: numberOr(read, "num_modes", 9),
      energy_range: numberOr(read, "energy_range", 3),
      label: textOr(read, "label", D.defaultLabel),
    };
  },
  randomSeed: (read) => numberOr(read, "random_seed", 20260731),
}));

// ---- drug.virtual_screening ------------------------------------------------------

const S = F.screening;
const screeningBox = boxFields((name) => F.boxFields[name]);
registerSection("drug.virtual_screening", section({
  step2: S.step2,
  step2Note: S.step2Note,
  fields: [
    file("receptor", D.receptor, ["pdbqt"], S.receptorHelp),
    file("library", S.library, ["csv"], S.libraryHelp),
    { name: "box", label: S.box, kind: "group", fields: [...screeningBox.center, ...screeningBox.size] },
    select("filters", S.filters, pairs(S.filterOptions), "lipinski,veber"),
    // The catalogue docks at most 100 compounds.
    whole("top_n", S.topN, 1, 100, 25),
    review("protonation_reviewed", S.review, F.scientificReview),
  ],
  advanced: [whole("exhaustiveness", F.exhaustiveness, 1, 128, 8), whole("num_modes", F.maxPoses, 1, 20, 9)],
  inputs: ["receptor", "library"],
  parameters(read) {
    if (!ticked(read, "protonation_reviewed")) fail(S.notReviewed);
    return {
      ...boxBody(read),
      filters: trimmed(read, "filters").split(",").map((f) => f.trim()).filter(Boolean),
      top_n: numberOr(read, "top_n", 25),
      protonation_reviewed: true,
      exhaustiveness: numberOr(read, "exhaustiveness", 8),
      num_modes: numberOr(read, "num_modes", 9),
    };
  },
  randomSeed: () => 0,
}));

// ---- protein.structure_prediction -------------------------------------------------

const P = F.prediction;
registerSection("protein.structure_prediction", section({
  step2: P.step2,
  step2Note: P.step2Note,
  fields: [
    file("fasta", P.fasta, ["fa", "faa", "fasta"], P.fastaHelp),
    select("prediction_method", F.predictionMethod, pairs(P.methods), "auto"),
    whole("num_models", P.models, 1, 5, 5),
  ],
  advanced: [whole("timeout_seconds", P.timeout, 30, 1800, 300)],
  inputs: ["fasta"],
  parameters(read) {
    // The field's value must name a local FASTA file, for drafts as well.
    const fasta = trimmed(read, "fasta");
    if (!/^file:\/\//i.test(fasta) || !/\.(fa|faa|fasta)$/i.test(fileUriPath(fasta))) fail(TEXT.launcher.fastaInvalid);
    return {
    method: trimmed(read, "prediction_method"),
    num_models: numberOr(read, "num_models", 5),
    timeout_seconds: numberOr(read, "timeout_seconds", 300),
    };
  },
}));

// ---- chemistry.qmmm ------------------------------------------------------------------

const Q = F.qmmm;
registerSection("chemistry.qmmm", section({
  step2: Q.step2,
  step2Note: Q.step2Note,
  fields: [
    file("frames", Q.frames, ["xyz"], Q.framesHelp),
    select("gfn", Q.gfn, ["2", "1", "0"].map((v) => [v, Q.gfnOptions[v]]), "2"),
    whole("charge", Q.charge, -20, 20, 0),
    whole("uhf", Q.uhf, 0, 20, 0),
  ],
  advanced: [text("solvent", Q.solvent, "water", { maxLength: 40 }), text("xtb_executable", Q.xtb, "xtb", { maxLength: 512 })],
  inputs: ["frames"],
  parameters: (read) => ({
    gfn: trimmed(read, "gfn"),
    charge: numberOr(read, "charge", 0),
    uhf: numberOr(read, "uhf", 0),
    solvent: textOr(read, "solvent", "water"),
    xtb_executable: textOr(read, "xtb_executable", "xtb"),
  }),
}));

// ---- sampling.enhanced -------------------------------------------------------------------

const M = F.metadynamics;
const CV_ATOMS = { distance: 2, angle: 3, torsion: 4 };
registerSection("sampling.enhanced", section({
  step2: M.step2,
  step2Note: M.step2Note,
  fields: [
    file("run_input", M.runInput, ["tpr"], M.runInputHelp),
    select("cv", M.cv, pairs(M.cvOptions), "distance"),
    text("atoms", M.atoms, "1,2", { required: true, pattern: "[1-9][0-9]*(,[1-9][0-9]*){1,3}" }),
  ],
  advanced: [
    decimal("height_kj_mol", M.height, 0.001, 100, 0.001, 1.2),
    decimal("sigma", M.sigma, 0.000001, 10, 0.001, 0.05),
    whole("pace_steps", M.pace, 1, 1000000, 500),
    decimal("bias_factor", M.biasFactor, 1.001, 1000, 0.1, 10),
    decimal("temperature", F.temperature, 0.1, 1000, 1, 298),
    text("gmx_executable", F.gmxExecutable, "gmx", { maxLength: 512 }),
    text("plumed_executable", M.plumed, "plumed", { maxLength: 512 }),
  ],
  inputs: ["run_input"],
  parameters(read) {
    const cv = trimmed(read, "cv");
    const atoms = trimmed(read, "atoms").split(",").map((a) => a.trim()).filter(Boolean);
    const needed = CV_ATOMS[cv];
    if (needed !== undefined && atoms.length !== needed) fail(M.atomCount(cv, needed));
    return {
      cv,
      atoms: atoms.join(","),
      height_kj_mol: numberOr(read, "height_kj_mol", 1.2),
      sigma: numberOr(read, "sigma", 0.05),
      pace_steps: numberOr(read, "pace_steps", 500),
      bias_factor: numberOr(read, "bias_factor", 10),
      temperature: numberOr(read, "temperature", 298),
      gmx_executable: textOr(read, "gmx_executable", "gmx"),
      plumed_executable: textOr(read, "plumed_executable", "plumed"),
    };
  },
}));

// ---- protein.design -----------------------------------------------------------------------

const G = F.design;
registerSection("protein.design", section({
  step2: G.step2,
  step2Note: G.step2Note,
  fields: [
    file("target", G.target, ["pdb"], G.targetHelp, { bound: true }),
    text("contigs", G.contigs, "70-100/0 B1-100", { required: true, maxLength: 1000, note: G.contigsNote }),
    whole("num_designs", G.designs, 1, 1000, 10),
    whole("sequences_per_backbone", G.sequences, 1, 1000, 1),
  ],
  advanced: [
    text("hotspot_residues", G.hotspots, "", { maxLength: 1000, placeholder: "A51,A52,A50" }),
    text("rfdiffusion_script", G.rfdiffusionScript, "/opt/RFdiffusion/scripts/run_inference.py", { required: true, maxLength: 1024 }),
    text("rfdiffusion_model_directory", G.rfdiffusionModels, "/opt/RFdiffusion/models", { required: true, maxLength: 1024 }),
    text("protein_mpnn_script", G.mpnnScript, "/opt/ProteinMPNN/protein_mpnn_run.py", { required: true, maxLength: 1024 }),
    text("sampling_temperature", G.samplingTemperature, "0.1", { pattern: "0\\.[0-9]+" }),
  ],
  inputs: ["target"],
  parameters: (read) => ({
    contigs: trimmed(read, "contigs"),
    num_designs: numberOr(read, "num_designs", 10),
    sequences_per_backbone: numberOr(read, "sequences_per_backbone", 1),
    hotspot_residues: trimmed(read, "hotspot_residues"),
    rfdiffusion_script: trimmed(read, "rfdiffusion_script"),
    rfdiffusion_model_directory: trimmed(read, "rfdiffusion_model_directory"),
    protein_mpnn_script: trimmed(read, "protein_mpnn_script"),
    sampling_temperature: textOr(read, "sampling_temperature", "0.1"),
  }),
  randomSeed: () => 0,
}));

// ---- protein.membrane ------------------------------------------------------------------------

const N = F.membrane;
registerSection("protein.membrane", section({
  step2: N.step2,
  step2Note: N.step2Note,
  fields: [
    file("protein", N.protein, ["pdb"], N.proteinHelp),
    select("lipid", N.lipid, same("POPC", "POPE"), "POPC"),
    decimal("duration_ns", N.duration, 0.001, 100000, 0.001, 10, { unit: F.ns }),
  ],
  advanced: [
    select("platform", N.platform, same("OpenCL", "CUDA"), "OpenCL"),
    decimal("temperature", F.temperature, 0.1, 1000, 1, 310),
    decimal("equilibration_ns", N.equilibration, 0.001, 1000, 0.001, 1, { unit: F.ns }),
    decimal("ph", N.ph, 0, 14, 0.1, 7),
    decimal("ionic_strength_molar", N.ionicStrength, 0, 5, 0.01, 0.15),
  ],
  inputs: ["protein"],
  parameters: (read) => ({
    lipid: trimmed(read, "lipid"),
    duration_ns: numberOr(read, "duration_ns", 10),
    platform: trimmed(read, "platform"),
    temperature: numberOr(read, "temperature", 310),
    equilibration_ns: numberOr(read, "equilibration_ns", 1),
    ph: numberOr(read, "ph", 7),
    ionic_strength_molar: numberOr(read, "ionic_strength_molar", 0.15),
  }),
}));

// ---- protein.mutation_scan ---------------------------------------------------------------------

const U = F.mutation;
registerSection("protein.mutation_scan", section({
  step2: U.step2,
  step2Note: U.step2Note,
  fields: [
    file("base_fasta", U.baseFasta, ["fa", "faa", "fasta"], U.baseFastaHelp),
    file("mutations", U.mutations, ["csv"], U.mutationsHelp),
    select("prediction_method", F.predictionMethod, pairs(U.methods), "auto"),
    decimal("validation_ns", U.validation, 0, 1000, 0.001, 0, { unit: F.ns }),
  ],
  advanced: [select("md_engine", U.mdEngine, pairs(U.mdEngines), "gromacs"), decimal("temperature", F.temperature, 0.1, 1000, 1, 298)],
  inputs: ["base_fasta", "mutations"],
  parameters: (read) => ({
    prediction_method: trimmed(read, "prediction_method"),
    validation_ns: numberOr(read, "validation_ns", 0),
    md_engine: trimmed(read, "md_engine"),
    temperature: numberOr(read, "temperature", 298),
  }),
}));

// ---- nucleic.aptamer -------------------------------------------------------------------------------

// The catalogue refuses a missing count as 0, so the four numbers are required.
const A = F.aptamer;
registerSection("nucleic.aptamer", section({
  step2: A.step2,
  step2Note: A.step2Note,
  fields: [
    select("na_type", A.naType, same("RNA", "DNA"), "RNA"),
    whole("length", A.length, 10, 200, 40, { required: true }),
    whole("rounds", A.rounds, 1, 30, 8, { required: true }),
    whole("pool_size", A.poolSize, 10, 10000, 500, { required: true }),
    whole("top_n", A.topN, 1, 1000, 20, { required: true }),
  ],
  advanced: [text("rnafold_executable", A.rnafold, "RNAfold", { required: true, maxLength: 512 })],
  parameters: (read) => ({
    na_type: trimmed(read, "na_type"),
    length: numberOr(read, "length", 0),
    rounds: numberOr(read, "rounds", 0),
    pool_size: numberOr(read, "pool_size", 0),
    top_n: numberOr(read, "top_n", 0),
    rnafold_executable: trimmed(read, "rnafold_executable"),
  }),
  randomSeed: () => 0,
}));

// ---- materials.discovery ------------------------------------------------------------------------------

const X = F.materials;
registerSection("materials.discovery", section({
  step2: X.step2,
  step2Note: X.step2Note,
  fields: [
    select("element", X.element, same("Al", "Cu", "Ag", "Au", "Ni", "Pd", "Pt"), "Cu"),
    select("lattice", X.lattice, pairs(X.lattices), "fcc"),
    whole("supercell", X.supercell, 1, 10, 2),
  ],
  advanced: [
    // Steps of 2 from the default 9: odd values only.
    whole("strain_points", X.strainPoints, 5, 31, 9, { step: 2 }),
    decimal("strain_fraction", X.strainFraction, 0.005, 0.15, 0.005, 0.06),
    decimal("lattice_constant_angstrom", X.latticeConstant, 0.001, 20, 0.001, undefined, { placeholder: X.aseDefault }),
  ],
  parameters(read) {
    const parameters = {
      element: trimmed(read, "element"),
      lattice: trimmed(read, "lattice"),
      supercell: numberOr(read, "supercell", 2),
      strain_points: numberOr(read, "strain_points", 9),
      strain_fraction: numberOr(read, "strain_fraction", 0.06),
    };
    if (trimmed(read, "lattice_constant_angstrom") !== "") parameters.lattice_constant_angstrom = Number(trimmed(read, "lattice_constant_angstrom"));
    return parameters;
  },
}));

// ---- materials.wc_co ----------------------------------------------------------------------------------------

const W = F.wcco;
registerSection("materials.wc_co", section({
  step2: W.step2,
  step2Note: W.step2Note,
  fields: [
    decimal("co_wt_percent", W.co, 1, 40, 0.1, 10),
    decimal("grain_size_um", W.grain, 0.001, 1000, 0.01, 0.8),
    decimal("temperature", F.temperature, 0.1, 3000, 1, 300),
  ],
  advanced: [whole("md_steps", W.mdSteps, 10, 10000000, 500)],
  parameters: (read) => ({
    co_wt_percent: numberOr(read, "co_wt_percent", 10),
    grain_size_um: numberOr(read, "grain_size_um", 0.8),
    temperature: numberOr(read, "temperature", 300),
    md_steps: numberOr(read, "md_steps", 500),
  }),
}));

// ---- protein.coarse_grained ----------------------------------------------------------------------------------

const C = F.coarseGrained;
registerSection("protein.coarse_grained", section({
  step2: C.step2,
  step2Note: C.step2Note,
  fields: [file("system_archive", C.archive, ["zip"], C.archiveHelp)],
  advanced: [text("gmx_executable", F.gmxExecutable, "gmx", { required: true, maxLength: 512 })],
  inputs: ["system_archive"],
  parameters: (read) => ({ gmx_executable: textOr(read, "gmx_executable", "gmx") }),
}));

// ---- enzyme.discovery -------------------------------------------------------------------------------------------

// The sizes are required: the catalogue refuses a box dimension of 0, which
// an empty size would send.
const E = F.enzyme;
const enzymeBox = boxFields((name) => F.boxFields[name], { centerRequired: false });
registerSection("enzyme.discovery", section({
  step2: E.step2,
  step2Note: E.step2Note,
  fields: [
    file("candidate_archive", E.archive, ["zip"], E.archiveHelp),
    file("ligand", E.ligand, ["sdf", "mol", "mol2", "pdbqt"], E.ligandHelp),
    { name: "box", label: E.box, kind: "group", fields: [...enzymeBox.center, ...enzymeBox.size] },
    review("protonation_reviewed", E.review, F.scientificReview),
  ],
  advanced: [whole("exhaustiveness", F.exhaustiveness, 1, 128, 8), whole("num_modes", F.maxPoses, 1, 20, 9)],
  inputs: ["candidate_archive", "ligand"],
  parameters(read) {
    if (!ticked(read, "protonation_reviewed")) fail(E.notReviewed);
    return {
      ...boxBody(read, { emptyAsZero: true }),
      protonation_reviewed: true,
      exhaustiveness: numberOr(read, "exhaustiveness", 8),
      num_modes: numberOr(read, "num_modes", 9),
    };
  },
  randomSeed: () => 0,
}));
