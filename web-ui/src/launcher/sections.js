// The workflow sections of the launcher as data: step 2's heading, the
// fields of the form and of its advanced part, and the body each sends.
// A workflow without a section of its own uses protein.basic_md's.
import { TEXT } from "../texts.js";

const L = TEXT.launcher;

// Resource defaults per workflow: CPU cores, memory (GiB), wall time
// (minutes), and the GPU field: null (none), { fixed: true, note } (0,
// disabled) or { label, min, default, fallback }.
const gpu = (label, min, value, fallback) => ({ label, min, max: 1024, default: value, fallback });
const fixedGpu = (note = "") => ({ fixed: true, label: "GPUs", note });
export const RESOURCE_DEFAULTS = {
  "protein.basic_md": { cpus: 4, memory: 8, walltime: 120, gpu: gpu("GPUs", 0, 1, 0) },
  "analysis.trajectory": { cpus: 4, memory: 8, walltime: 120, gpu: fixedGpu(L.gpuNotes.cpuOnly) },
  "drug.protein_ligand": { cpus: 4, memory: 8, walltime: 120, gpu: fixedGpu(L.gpuNotes.vinaCpuOnly) },
  "drug.virtual_screening": { cpus: 8, memory: 16, walltime: 1440, gpu: fixedGpu(L.gpuNotes.vinaCpuOnly) },
  "protein.structure_prediction": { cpus: 4, memory: 16, walltime: 240, gpu: gpu("GPUs", 0, 1, 0) },
  "chemistry.qmmm": { cpus: 4, memory: 8, walltime: 120, gpu: fixedGpu() },
  "sampling.enhanced": { cpus: 4, memory: 16, walltime: 1440, gpu: gpu("GPUs", 0, 1, 0) },
  "protein.design": { cpus: 8, memory: 32, walltime: 1440, gpu: gpu("CUDA GPUs", 1, 1, 1) },
  "protein.membrane": { cpus: 4, memory: 16, walltime: 1440, gpu: gpu("GPUs", 1, 1, 1) },
  "protein.mutation_scan": { cpus: 4, memory: 16, walltime: 1440, gpu: gpu("GPUs for optional MD", 0, 1, 0) },
  "nucleic.aptamer": { cpus: 4, memory: 8, walltime: 240, gpu: null },
  "materials.discovery": { cpus: 2, memory: 4, walltime: 60, gpu: null },
  "materials.wc_co": { cpus: 8, memory: 32, walltime: 720, gpu: gpu("GPUs", 0, 0, 0) },
  "protein.coarse_grained": { cpus: 4, memory: 16, walltime: 1440, gpu: gpu("GPUs", 1, 1, 1) },
  "enzyme.discovery": { cpus: 8, memory: 16, walltime: 720, gpu: null },
};

export function resourceDefaults(workflowId) {
  return RESOURCE_DEFAULTS[workflowId] ?? RESOURCE_DEFAULTS["protein.basic_md"];
}

// The resource fields that open every advanced section (wall time goes
// where the section places it).
export function resourceFields(workflowId) {
  const d = resourceDefaults(workflowId);
  const fields = [
    { name: "cpus", label: L.cpus, kind: "number", whole: true, min: 1, max: 4096, default: d.cpus },
    { name: "memory_gib", label: L.memory, kind: "number", whole: true, min: 1, max: 65536, default: d.memory },
  ];
  if (d.gpu?.fixed) fields.push({ name: "gpus", label: d.gpu.label, kind: "number", fixed: 0, note: d.gpu.note });
  else if (d.gpu) fields.push({ name: "gpus", label: d.gpu.label, kind: "number", whole: true, min: d.gpu.min, max: d.gpu.max, default: d.gpu.default });
  return fields;
}

export function walltimeField(workflowId) {
  return { name: "walltime_minutes", label: L.walltime, kind: "number", whole: true, min: 1, default: resourceDefaults(workflowId).walltime };
}

// read(name): the submitted text or null. Empty fields take the defaults.
export function resourcesBody(workflowId, read) {
  const d = resourceDefaults(workflowId);
  const number = (name, fallback) => {
    const text = String(read(name) ?? "").trim();
    return text ? Number(text) : fallback;
  };
  const gpus = !d.gpu || d.gpu.fixed ? 0 : number("gpus", d.gpu.fallback);
  return {
    cpus: number("cpus", d.cpus),
    memory_gib: number("memory_gib", d.memory),
    gpus,
    walltime_minutes: number("walltime_minutes", d.walltime),
    nodes: 1,
  };
}

export const ENVIRONMENT_BODY = Object.freeze({ mode: "native", modules: [] });

const B = L.basicMd;
const basicMd = {
  step2: B.step2,
  step2Note: B.step2Note,
  fields: [
    { name: "structure", label: B.structure, kind: "file", extensions: ["pdb", "cif", "mmcif"], pattern: null, help: B.structureHelp, default: "pdb:6EQE", bound: true },
    { name: "engine", label: B.engine, kind: "select", options: [["gromacs", B.engines.gromacs], ["openmm", B.engines.openmm]], default: "gromacs" },
    { name: "duration_ns", label: B.duration, unit: B.ns, kind: "number", required: true, min: 0.001, max: 100000, step: 0.001, default: 1 },
  ],
  advanced: (workflowId) => [
    ...resourceFields(workflowId),
    { name: "equilibration_ns", label: B.equilibration, unit: B.ns, kind: "number", required: true, min: 0.001, max: 1000, step: 0.001, default: 0.1, gromacsOnly: true },
    walltimeField(workflowId),
    // The body carries JSON numbers, which the page holds as doubles: a seed
    // above 2^53 - 1 would be sent as another seed, so it is refused here.
    { name: "random_seed", label: B.randomSeed, kind: "number", whole: true, min: 0, max: Number.MAX_SAFE_INTEGER, default: 20260721 },
    { name: "skip_analysis", label: B.skipAnalysis, kind: "checkbox" },
    { name: "skip_report", label: B.skipReport, kind: "checkbox" },
    { name: "checkpoint", kind: "checkpoint" },
  ],
  // read(name): submitted text or null; input(name): the InputRef of a file field.
  body({ workflowId, mode, read, input }) {
    const engine = String(read("engine") ?? "").trim();
    const parameters = { engine, duration_ns: Number(String(read("duration_ns")).trim()) };
    if (engine === "gromacs" && read("equilibration_ns") !== null) {
      parameters.equilibration_ns = Number(String(read("equilibration_ns")).trim());
    }
    parameters.skip_analysis = read("skip_analysis") === "true";
    parameters.skip_report = read("skip_report") === "true";
    const seedText = String(read("random_seed") ?? "").trim();
    const periodic = read("checkpoint_mode") === "periodic";
    const interval = String(read("checkpoint_interval_minutes") ?? "").trim();
    return {
      workflow_id: workflowId,
      mode: workflowId === "protein.basic_md" ? mode : "real",
      inputs: [input("structure")],
      parameters,
      resources: resourcesBody(workflowId, read),
      environment: { ...ENVIRONMENT_BODY, modules: [] },
      checkpoint_policy: periodic
        ? { mode: "periodic", interval_minutes: interval ? Number(interval) : 15, retain_latest: 2 }
        : { mode: "disabled", interval_minutes: null, retain_latest: 2 },
      random_seed: seedText ? Number(seedText) : 20260721,
    };
  },
};

const SECTIONS = { "protein.basic_md": basicMd };

// The other workflows' sections join here.
export function registerSection(workflowId, section) {
  SECTIONS[workflowId] = section;
}

export function sectionFor(workflowId) {
  return SECTIONS[workflowId] ?? basicMd;
}

export function firstFileField(workflowId) {
  return sectionFor(workflowId).fields.find((f) => f.kind === "file") ?? null;
}
