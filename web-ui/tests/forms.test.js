// @vitest-environment happy-dom
// The launcher's workflow forms against the catalogue's own schemas (the
// files the control plane serves), the environment panel's drawing, install
// and generation rule, the checkpoint notice and the launch summary's lines.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, test } from "vitest";
import { state } from "../src/shell/state.js";
import { TEXT } from "../src/texts.js";
import { buildBody, openLauncher, saveDraft } from "../src/launcher/launcher.js";
import { drawReport, environmentCheck, installEnvironment, joinList, launchRefusal, policySentence } from "../src/launcher/environment.js";
import { flatFields, checkNumber } from "../src/launcher/fields.js";
import { sectionFor } from "../src/launcher/sections.js";
import { checkpointNotice, costLine, destinationLine, outputsLine, preemptionLine, summaryLines } from "../src/launcher/review.js";
import { eventually } from "./support/eventually.js";
import { usePageAgainstStub } from "./support/page-stub.js";
import { json } from "./support/stub-server.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const CATALOGUE_DIR = path.resolve(here, "../../control-plane/workflows/catalogue");
const CATALOGUE = readdirSync(CATALOGUE_DIR)
  .filter((f) => f.endsWith(".json") && f !== "index.json")
  .map((f) => JSON.parse(readFileSync(path.join(CATALOGUE_DIR, f), "utf8")));
const OTHERS = CATALOGUE.filter((w) => w.id !== "protein.basic_md");

const localProfile = { id: "p-local", name: "Here", backend_type: "local", enabled: true, config: {} };
const { server, answers } = usePageAgainstStub({
  pageState: () => ({
    loading: false,
    connected: true,
    hasLiveData: true,
    workflows: CATALOGUE,
    profiles: [localProfile],
    projects: [{ id: "proj-1", name: "Forms" }],
  }),
});
const posted = (route) => server.requests.filter((r) => r.method === "POST" && r.path === `/api/v1${route}`);

const form = () => document.getElementById("run-form");

// ---- A JSON Schema subset: what the catalogue's schemas use ------------------

function schemaErrors(value, schema, where = "") {
  const errors = [];
  const fail = (text) => errors.push(`${where || "/"}: ${text}`);
  if ("const" in schema && value !== schema.const) fail(`not ${JSON.stringify(schema.const)}`);
  if (schema.enum && !schema.enum.includes(value)) fail(`${JSON.stringify(value)} not in enum`);
  const type = schema.type;
  if (type === "object") {
    if (typeof value !== "object" || value === null || Array.isArray(value)) return [`${where}: not an object`];
    for (const key of schema.required ?? []) if (!(key in value)) fail(`missing ${key}`);
    for (const [key, v] of Object.entries(value)) {
      const sub = schema.properties?.[key];
      if (!sub) {
        if (schema.additionalProperties === false) fail(`undeclared ${key}`);
      } else errors.push(...schemaErrors(v, sub, `${where}/${key}`));
    }
  } else if (type === "array") {
    if (!Array.isArray(value)) return [`${where}: not an array`];
    if (schema.minItems !== undefined && value.length < schema.minItems) fail("too few items");
    if (schema.maxItems !== undefined && value.length > schema.maxItems) fail("too many items");
    if (schema.uniqueItems && new Set(value.map((v) => JSON.stringify(v))).size !== value.length) fail("items repeat");
    value.forEach((v, i) => errors.push(...schemaErrors(v, schema.items ?? {}, `${where}/${i}`)));
  } else if (type === "string") {
    if (typeof value !== "string") return [`${where}: not a string`];
    if (schema.minLength !== undefined && [...value].length < schema.minLength) fail("too short");
    if (schema.maxLength !== undefined && [...value].length > schema.maxLength) fail("too long");
    if (schema.pattern && !new RegExp(schema.pattern, "u").test(value)) fail("pattern");
  } else if (type === "integer" || type === "number") {
    if (typeof value !== "number" || !Number.isFinite(value)) return [`${where}: not a number`];
    if (type === "integer" && !Number.isInteger(value)) fail("not an integer");
    if (schema.minimum !== undefined && value < schema.minimum) fail(`below ${schema.minimum}`);
    if (schema.exclusiveMinimum !== undefined && value <= schema.exclusiveMinimum) fail(`not above ${schema.exclusiveMinimum}`);
    if (schema.maximum !== undefined && value > schema.maximum) fail(`above ${schema.maximum}`);
  } else if (type === "boolean" && typeof value !== "boolean") fail("not a boolean");
  return errors;
}

// A form of the workflow with every file field filled and every review ticked.
function filledForm(workflowId) {
  openLauncher({ workflowId });
  const f = form();
  for (const el of f.querySelectorAll("[data-file-field] input[type=text]")) {
    const ext = sectionFor(workflowId).fields.find((x) => x.name === el.name)?.extensions?.[0] ?? "dat";
    el.value = `file:///data/${el.name}.${ext}`;
  }
  const review = f.querySelector("#field-protonation_reviewed");
  if (review) review.checked = true;
  return f;
}

function bodyErrors(workflow, f) {
  const body = buildBody(f, "proj-1");
  const inputs = Object.fromEntries(body.inputs.map((i) => [i.logical_name, i.uri]));
  return [...schemaErrors(inputs, workflow.input_schema, "inputs"), ...schemaErrors(body.parameters, workflow.parameter_schema, "parameters")];
}

// The schema property a form field fills.
function propertyOf(workflow, name) {
  const props = workflow.parameter_schema.properties;
  if (/^center_[xyz]$/.test(name)) return props.center.items;
  if (/^size_[xyz]$/.test(name)) return props.box_size.items;
  if (name === "prediction_method" && workflow.id === "protein.structure_prediction") return props.method;
  return props[name];
}

// Resources and the docking seed are top-level keys of the body.
const RESOURCE_NAMES = new Set(["cpus", "memory_gib", "gpus", "walltime_minutes", "random_seed"]);
function workflowFields(workflowId) {
  const section = sectionFor(workflowId);
  return flatFields([...section.fields, ...section.advanced(workflowId)]).filter((f) => !RESOURCE_NAMES.has(f.name));
}

describe("every workflow's form against its catalogue schema", () => {
  test("each catalogue workflow has its own section", () => {
    for (const w of OTHERS) expect(sectionFor(w.id), w.id).not.toBe(sectionFor("protein.basic_md"));
  });

  test.each(OTHERS.map((w) => [w.id, w]))("%s: the default body, bounds and empty fields", (id, workflow) => {
    const f = filledForm(id);
    expect(bodyErrors(workflow, f)).toEqual([]);
    for (const field of workflowFields(id)) {
      if (field.kind !== "number" && field.kind !== "text") continue;
      const prop = propertyOf(workflow, field.name);
      expect(prop, `${id} ${field.name} is a parameter`).toBeDefined();
      if (field.kind === "number") {
        // The form's bounds lie within the schema's.
        if (prop.minimum !== undefined) expect(field.min, `${id} ${field.name} min`).toBeGreaterThanOrEqual(prop.minimum);
        if (prop.exclusiveMinimum !== undefined) expect(field.min, `${id} ${field.name} min`).toBeGreaterThan(prop.exclusiveMinimum);
        if (prop.maximum !== undefined) expect(field.max, `${id} ${field.name} max`).toBeLessThanOrEqual(prop.maximum);
        if (prop.type === "integer") expect(field.whole, `${id} ${field.name} whole`).toBe(true);
        // The extremes the form accepts make bodies the schema accepts.
        for (const value of [field.min, field.max]) {
          if (value === undefined) continue;
          const fresh = filledForm(id);
          const input = fresh.querySelector(`#field-${field.name}`);
          input.value = String(value);
          if (!checkNumber(input, field)) continue;
          expect(bodyErrors(workflow, fresh), `${id} ${field.name}=${value}`).toEqual([]);
        }
      } else if (prop.maxLength !== undefined) {
        expect(field.maxLength, `${id} ${field.name} maxLength`).toBeLessThanOrEqual(prop.maxLength);
      }
      // An empty field the form lets through is a body the schema accepts.
      const fresh = filledForm(id);
      const input = fresh.querySelector(`#field-${field.name}`);
      input.value = "";
      const accepted = field.kind === "number" ? checkNumber(input, field) : !field.required;
      if (accepted) expect(bodyErrors(workflow, fresh), `${id} ${field.name} empty`).toEqual([]);
    }
    // Many forms are drawn here: slow on a loaded machine.
  }, 180000);

  test("the schemas' required parameters are required fields or always sent", () => {
    for (const w of OTHERS) {
      const f = filledForm(w.id);
      const body = buildBody(f, "proj-1");
      for (const key of w.parameter_schema.required ?? []) expect(body.parameters, `${w.id} ${key}`).toHaveProperty(key);
    }
  });

  test("virtual screening docks at most the catalogue's 100 compounds; aptamer counts are required", () => {
    const top = workflowFields("drug.virtual_screening").find((f) => f.name === "top_n");
    expect(top.max).toBe(100);
    for (const name of ["length", "rounds", "pool_size", "top_n"]) {
      expect(workflowFields("nucleic.aptamer").find((f) => f.name === name).required, name).toBe(true);
    }
  });

  test("the optional fields: absent when empty, present when filled", () => {
    const t = filledForm("analysis.trajectory");
    expect(buildBody(t, "p").parameters).not.toHaveProperty("stop_frame");
    t.querySelector("#field-stop_frame").value = "40";
    expect(buildBody(t, "p").parameters.stop_frame).toBe(40);
    t.querySelector("#field-metric_rmsf").checked = false;
    expect(buildBody(t, "p").parameters.metrics).toEqual(["rmsd", "rg"]);
    const m = filledForm("materials.discovery");
    expect(buildBody(m, "p").parameters).not.toHaveProperty("lattice_constant_angstrom");
    m.querySelector("#field-lattice_constant_angstrom").value = "3.61";
    expect(buildBody(m, "p").parameters.lattice_constant_angstrom).toBe(3.61);
    const s = filledForm("sampling.enhanced");
    s.querySelector("#field-atoms").value = " 1,,2 ";
    expect(buildBody(s, "p").parameters.atoms).toBe("1,2");
    const v = filledForm("drug.virtual_screening");
    v.querySelector("#field-filters").value = "veber";
    expect(buildBody(v, "p").parameters.filters).toEqual(["veber"]);
  });

  test.each([
    ["drug.protein_ligand", { size_x: "30", size_y: "30", size_z: "31" }, "Binding-box volume cannot exceed 27,000 Å³."],
    ["drug.protein_ligand", { size_x: "" }, "Binding-box center and size must contain finite numbers."],
    ["drug.protein_ligand", { size_x: "0" }, "Each binding-box dimension must be greater than 0 and at most 40 Å."],
    ["drug.protein_ligand", { protonation_reviewed: false }, "Review and acknowledge the ligand, receptor, and binding-site chemistry before docking."],
    ["drug.virtual_screening", { protonation_reviewed: false }, "Review receptor and library chemistry before screening."],
    ["enzyme.discovery", { protonation_reviewed: false }, "Review the candidate and ligand chemistry before screening."],
    ["sampling.enhanced", { cv: "torsion", atoms: "1,2,3" }, "torsion requires 4 atom indices."],
    ["sampling.enhanced", { cv: "distance", atoms: "1,2,3" }, "distance requires 2 atom indices."],
    ["analysis.trajectory", { start_frame: "10", stop_frame: "10" }, "Stop frame must be greater than start frame."],
    ["analysis.trajectory", { metric_rmsd: false, metric_rmsf: false, metric_rg: false }, "Select at least one trajectory metric."],
    ["protein.structure_prediction", { fasta: "file:///data/seq.txt" }, "Choose one local .fa, .faa, or .fasta file."],
  ])("%s %j stops with its text and sends nothing", async (id, values, message) => {
    const f = filledForm(id);
    for (const [name, value] of Object.entries(values)) {
      const control = f.elements.namedItem(name);
      if (typeof value === "boolean") control.checked = value;
      else control.value = value;
    }
    expect(() => buildBody(f, "p")).toThrow(message);
    f.reportValidity = () => true;
    await saveDraft(f);
    expect(f.querySelector(".form-error").textContent).toBe(message);
    expect(posted("/jobs")).toEqual([]);
  });
});

// ---- Environment panel --------------------------------------------------------

describe("environment report", () => {
  const check = (label, manager, packages = ["pkg"], guidance = []) => ({
    label,
    status: "missing",
    detected: [],
    guidance,
    installation_manager: manager,
    installation_packages: packages,
  });
  const ready = (label, detected) => ({ label, status: "ready", detected, guidance: [], installation_manager: null, installation_packages: [] });

  test.each([
    [["A"], "A"],
    [["A", "B"], "A and B"],
    [["A", "B", "C"], "A, B, and C"],
  ])("list %j reads %s", (items, text) => {
    expect(joinList(items)).toBe(text);
  });

  test.each([
    ["user_approved_local", "A and B must be added to this computer before launch."],
    ["administrator_managed_hpc", "Shared HPC software must be provided through administrator-approved modules or containers."],
    ["image_managed", "Select or build a versioned compute image containing the missing software."],
    ["other", "Install the missing software on the selected target."],
  ])("policy %s", (policy, sentence) => {
    expect(policySentence(policy, ["A", "B"])).toBe(sentence);
  });

  function drawn(report) {
    openLauncher({ workflowId: "analysis.trajectory" });
    drawReport(form(), report);
    const panel = form().querySelector("#workflow-environment");
    return {
      heading: panel.querySelector("h3").textContent,
      text: panel.querySelector("p").textContent,
      lines: [...panel.querySelectorAll(".env-checks li")].map((li) => li.textContent),
      install: panel.querySelector("[data-env-install]")?.textContent ?? null,
      details: [...panel.querySelectorAll(".env-details li")].map((li) => [li.querySelector("strong").textContent, li.querySelector("code").textContent]),
      tone: panel.dataset.tone,
    };
  }

  test("a GPU request this computer cannot meet is what the panel names", () => {
    const gpu = { id: "gpu_request", label: "GPU", status: "missing", detected: [], guidance: ["server text"], installation_manager: null, installation_packages: [] };
    const view = drawn({ installation_policy: "user_approved_local", checks: [gpu, ready("GROMACS", ["gmx"])] });
    expect(view.heading).toBe(TEXT.launcher.preflight.gpuBlocked);
    expect(view.text).toBe("This run requests 1 GPU, but this computer reports no GPU. Set GPUs to 0 to run on its CPU cores, or choose a compute target with a GPU.");
    expect(view.install).toBeNull();
    // With software missing too, both are named and nothing is installed.
    const both = drawn({ installation_policy: "user_approved_local", checks: [gpu, check("GROMACS", "conda", ["gromacs"])] });
    expect(both.text).toBe(
      "This run requests 1 GPU, but this computer reports no GPU. Set GPUs to 0 to run on its CPU cores, or choose a compute target with a GPU. GROMACS must be added to this computer before launch. Complete the target-specific setup, then check again.",
    );
    expect(both.install).toBeNull();
    expect(TEXT.launcher.preflight.gpuRequest(2)).toBe("This run requests 2 GPUs, but this computer reports no GPU. Set GPUs to 0 to run on its CPU cores, or choose a compute target with a GPU.");
  });

  test("a target its capability check found unable to run jobs is named by that check's sentence, never ready", () => {
    const container = "Azure Blob container was not found in the configured storage account.";
    const target = { id: "compute_target", label: "Compute target", status: "missing", detected: [], guidance: [container], installation_manager: null, installation_packages: [] };
    const gromacs = { ...check("GROMACS", null, []), guidance: ["Select or build a versioned runtime image containing GROMACS."] };
    const advice = "No fixed GCP machine type is configured; Batch will select capacity.";
    const view = drawn({ installation_policy: "image_managed", checks: [target, gromacs], warnings: [advice] });
    expect(view.heading).toBe(TEXT.launcher.preflight.targetBlocked);
    expect(view.text).toBe(`${container} ${TEXT.launcher.preflight.targetTail}`);
    expect(view.tone).toBe("warning");
    expect(view.install).toBeNull();
    const panel = form().querySelector("#workflow-environment");
    expect([...panel.querySelectorAll(".env-target-warnings li")].map((li) => li.textContent)).toEqual([advice]);
    expect(launchRefusal(form(), "fallback")).toBe(container);
    // Advice that does not stop the run stays beside a ready verdict.
    const fine = drawn({ installation_policy: "image_managed", checks: [ready("GROMACS", ["gmx"])], warnings: [advice] });
    expect(fine.heading).toBe(TEXT.launcher.environment.ready);
    expect([...form().querySelectorAll("#workflow-environment .env-target-warnings li")].map((li) => li.textContent)).toEqual([advice]);
  });

  test("a workflow that needs a GPU is not told to ask for none", () => {
    openLauncher({ workflowId: "protein.membrane" });
    const gpu = { id: "gpu_request", label: "GPU", status: "missing", detected: [], guidance: [], installation_manager: null, installation_packages: [] };
    drawReport(form(), { installation_policy: "user_approved_local", checks: [gpu] });
    const panel = form().querySelector("#workflow-environment");
    expect(panel.querySelector("h3").textContent).toBe(TEXT.launcher.preflight.gpuBlocked);
    expect(panel.querySelector("p").textContent).toBe("This workflow needs a GPU, but this computer reports no GPU. Choose a compute target with a GPU.");
    expect(launchRefusal(form(), "fallback")).toBe(TEXT.launcher.preflight.gpuRequired);
  });

  test("a mutation scan with MD validation is not told to ask for no GPU", () => {
    openLauncher({ workflowId: "protein.mutation_scan" });
    form().elements.namedItem("validation_ns").value = "2";
    const gpu = { id: "gpu_request", label: "GPU", status: "missing", detected: [], guidance: [], installation_manager: null, installation_packages: [] };
    drawReport(form(), { installation_policy: "user_approved_local", checks: [gpu] });
    const panel = form().querySelector("#workflow-environment");
    expect(panel.querySelector("p").textContent).toBe(
      "This run's MD validation needs a GPU, but this computer reports no GPU. Choose a compute target with a GPU, or set the MD validation to 0 ns.",
    );
    expect(launchRefusal(form(), "fallback")).not.toContain("Set GPUs to 0");
  });

  test("a run through the ESMFold API is ready with the word that it needs network access", () => {
    const view = drawn({ installation_policy: "user_approved_local", checks: [{ ...ready("Python for the ESMFold API", ["python"]), id: "esmfold_api" }] });
    expect(view.heading).toBe(TEXT.launcher.environment.ready);
    expect(view.text).toBe(
      "This run sends its sequence to the ESMFold API and needs network access from the compute target. All required scientific software was detected on this compute target. Quvela will check again immediately before launch.",
    );
  });

  test("a pipeline not in this version blocks with its sentence whatever else is missing", () => {
    const pipeline = { id: "pipeline", label: "Workflow pipeline", status: "missing", detected: [], guidance: ["The Protein design pipeline is not in this version of Quvela, so no compute target can run this workflow yet."], installation_manager: null, installation_packages: [] };
    const gpu = { id: "gpu_request", label: "GPU", status: "missing", detected: [], guidance: ["server text"], installation_manager: null, installation_packages: [] };
    const view = drawn({ installation_policy: "user_approved_local", scientific_python: "/usr/bin/python3", checks: [pipeline, gpu, check("PyTorch", "pip", ["torch"], ["pip install torch"]), ready("Python 3", ["python"])] });
    expect(view.heading).toBe("Not available in this version");
    expect(view.text).toBe(pipeline.guidance[0]);
    expect(view.install).toBeNull();
    expect(view.lines).toEqual([]);
    expect(launchRefusal(form(), "fallback")).toBe(pipeline.guidance[0]);
  });

  test("two missing with pip and conda on this computer: ready to install", () => {
    const view = drawn({
      installation_policy: "user_approved_local",
      scientific_python: "/usr/bin/python3",
      checks: [check("Vina", "pip", ["vina"], ["pip install vina"]), check("RNAfold", "conda"), ready("RDKit", ["rdkit"])],
    });
    expect(view).toEqual({
      heading: "Ready to install",
      text: "Vina and RNAfold must be added to this computer before launch. Quvela will install it into /usr/bin/python3 and verify the result. This can take several minutes.",
      lines: ["Vina Install with pip", "RNAfold Install with Conda"],
      install: "Install Vina and RNAfold",
      details: [["Vina", "pip install vina"]],
      tone: "warning",
    });
  });

  test("three missing: the button counts them; no Python named", () => {
    const view = drawn({ installation_policy: "user_approved_local", checks: [check("A", "pip"), check("B", "pip"), check("C", "conda")] });
    expect(view.install).toBe("Install 3 requirements");
    expect(view.text).toContain("Quvela will install it into the configured scientific Python environment and verify");
  });

  test.each([
    ["a check without a manager", { installation_policy: "user_approved_local", checks: [check("A", "pip"), check("B", null, [])] }, "A and B must be added to this computer before launch. Complete the target-specific setup, then check again."],
    ["a cluster target", { installation_policy: "administrator_managed_hpc", checks: [check("A", "pip")] }, "Shared HPC software must be provided through administrator-approved modules or containers. Complete the target-specific setup, then check again."],
  ])("%s is not installable", (_, report, text) => {
    const view = drawn(report);
    expect([view.heading, view.text, view.install]).toEqual(["Software setup needed", text, null]);
    if (report.checks[1]) expect(view.lines[1]).toBe("B Manual setup required");
  });

  test("no check missing", () => {
    const view = drawn({ can_launch: true, checks: [ready("MDAnalysis", ["mdanalysis", "2.4.2"])] });
    expect([view.heading, view.text, view.lines, view.tone]).toEqual([
      "Environment ready",
      "All required scientific software was detected on this compute target. Quvela will check again immediately before launch.",
      ["MDAnalysis Detected mdanalysis, 2.4.2"],
      "ready",
    ]);
  });

  const missingReport = { can_launch: false, installation_policy: "user_approved_local", scientific_python: "/py", checks: [check("Vina", "pip"), check("Meeko", "pip")] };

  test("install: the progress, then the report after it with its notice", async () => {
    answers["POST /workflows/drug.protein_ligand/preflight"] = json(missingReport);
    answers["POST /workflows/drug.protein_ligand/install"] = () => ({ ...json({ preflight: { can_launch: true, checks: [ready("Vina", ["vina"]), ready("Meeko", ["meeko"])] } }), delayMs: 200 });
    openLauncher({ workflowId: "drug.protein_ligand" });
    const f = form();
    const panel = f.querySelector("#workflow-environment");
    await eventually(() => panel.querySelector("[data-env-install]"));
    panel.querySelector("[data-env-install]").click();
    await eventually(() => panel.dataset.tone === "installing");
    expect(panel.querySelector("h3").textContent).toBe("Installing Vina and Meeko…");
    expect(panel.querySelector("p").textContent).toBe("Adding the required software to /py. Keep Quvela open; larger scientific packages can take several minutes.");
    expect(panel.querySelector('[role="progressbar"]').getAttribute("aria-label")).toBe("Installing scientific software");
    await eventually(() => panel.dataset.tone === "ready");
    expect(panel.querySelector("p").textContent).toBe(`Vina and Meeko installed successfully. ${TEXT.launcher.environment.readyText}`);
    expect(f.dataset.environmentReady).toBe("true");
    expect(JSON.parse(posted("/workflows/drug.protein_ligand/install")[0].body)).toEqual({ profile_id: "p-local", parameters: { validation_ns: 0 }, gpus: 0 });
  });

  test("install: incomplete, and failed with the kept report and an alert", async () => {
    answers["POST /workflows/drug.protein_ligand/preflight"] = json(missingReport);
    answers["POST /workflows/drug.protein_ligand/install"] = json({ preflight: missingReport });
    openLauncher({ workflowId: "drug.protein_ligand" });
    const f = form();
    const panel = f.querySelector("#workflow-environment");
    await eventually(() => panel.querySelector("[data-env-install]"));
    expect(await installEnvironment(f)).toBe(false);
    expect(panel.querySelector(".env-notice").textContent).toBe("Installation finished, but one or more requirements were not detected.");
    answers["POST /workflows/drug.protein_ligand/install"] = json({ detail: "Vina cannot be installed automatically on this computer." }, 409);
    expect(await installEnvironment(f)).toBe(false);
    // The heading says the install failed, and the text what to do next.
    expect(panel.querySelector("h3").textContent).toBe("Installation did not complete");
    expect(panel.querySelector('p[role="alert"]').textContent).toBe(
      "Vina cannot be installed automatically on this computer. Install the software by hand as shown under Review installation details, or choose another scientific environment for this compute target, then check again.",
    );
    expect(panel.querySelector("[data-env-install]")).toBeNull();
    expect(panel.querySelector("[data-env-check]").textContent).toBe("Check again");
    expect(f.querySelector("#run-submit").disabled).toBe(true);
    // A message without its full stop still ends as a sentence.
    answers["POST /workflows/drug.protein_ligand/install"] = json({ detail: "Scientific software installation failed: pip exited with code 1" }, 502);
    await installEnvironment(f);
    expect(panel.querySelector('p[role="alert"]').textContent).toMatch(/^Scientific software installation failed: pip exited with code 1\. The control plane could not complete the request\. .* Install the software by hand/);
  });

  test("a target switch during a slow check: only the newer answer counts, and no install for the old one", async () => {
    state.profiles = [localProfile, { id: "p-two", name: "Two", backend_type: "local", enabled: true, config: {} }];
    answers["POST /workflows/drug.protein_ligand/preflight"] = (req) => {
      // The first target answers late with an installable report.
      const first = server.requests.filter((r) => r.path.endsWith("/preflight")).length === 1;
      return first ? { ...json(missingReport), delayMs: 400 } : json({ can_launch: true, checks: [ready("Vina", ["vina"])] });
    };
    openLauncher({ workflowId: "drug.protein_ligand" });
    const f = form();
    const panel = f.querySelector("#workflow-environment");
    await eventually(() => posted("/workflows/drug.protein_ligand/preflight").length === 1);
    const select = f.querySelector("#run-profile");
    select.value = "p-two";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    await eventually(() => panel.dataset.tone === "ready");
    // Long enough for the first target's late answer to have come back.
    await new Promise((r) => setTimeout(r, 1500));
    expect(panel.querySelector("h3").textContent).toBe("Environment ready");
    expect(panel.querySelector("[data-env-install]")).toBeNull();
    // An install asked for with the first target's report kept does not start.
    f.environmentReport = missingReport;
    f.environmentProfileId = "p-local";
    expect(await installEnvironment(f)).toBe(false);
    expect(posted("/workflows/drug.protein_ligand/install")).toEqual([]);
  });

  test("a switch to Demo during a slow real-mode check: the late refusal does not disable the launch", async () => {
    answers["POST /workflows/drug.protein_ligand/preflight"] = () => ({ ...json(missingReport), delayMs: 400 });
    openLauncher({ workflowId: "drug.protein_ligand" });
    const f = form();
    const panel = f.querySelector("#workflow-environment");
    await eventually(() => posted("/workflows/drug.protein_ligand/preflight").length === 1);
    const mode = f.querySelector("#run-mode");
    mode.value = "demo";
    mode.dispatchEvent(new Event("change", { bubbles: true }));
    await eventually(() => panel.querySelector("h3").textContent === "Non-scientific mode");
    // Long enough for the real-mode answer to have come back.
    await new Promise((r) => setTimeout(r, 1000));
    expect(panel.querySelector("h3").textContent).toBe("Non-scientific mode");
    expect(f.dataset.environmentReady).toBe("true");
    expect(f.querySelector("#run-submit").disabled).toBe(false);
  });

  test("a failed check offers Try again", async () => {
    answers["POST /workflows/drug.protein_ligand/preflight"] = json({ detail: "The SSH host key of this target is not trusted." }, 409);
    openLauncher({ workflowId: "drug.protein_ligand" });
    const panel = form().querySelector("#workflow-environment");
    await eventually(() => panel.dataset.tone === "error");
    expect(panel.querySelector("h3").textContent).toBe("Environment could not be verified");
    expect(panel.querySelector("p").textContent).toBe("The SSH host key of this target is not trusted. Launch remains disabled.");
    expect(panel.querySelector("[data-env-check]").textContent).toBe("Try again");
  });

  test("real mode without a target, then dry run", async () => {
    state.profiles = [];
    openLauncher({});
    const f = form();
    const panel = f.querySelector("#workflow-environment");
    expect(panel.querySelector("h3").textContent).toBe("Select a compute target");
    const mode = f.querySelector("#run-mode");
    mode.value = "dry_run";
    mode.dispatchEvent(new Event("change", { bubbles: true }));
    // Without a target the panel still asks for one, and launching stays off.
    expect(await environmentCheck(f)).toBe(false);
    expect(f.querySelector("#run-submit").disabled).toBe(true);
  });
});

// ---- Checkpoint notice, summary lines -----------------------------------------------

describe("checkpoint notice", () => {
  const K = TEXT.launcher.checkpointNotice;
  test.each([
    [{ periodic: true, canCheckpoint: true, preemptible: true, engine: "gromacs", interval: "" }, K.periodic.heading, "gromacs will request a checkpoint every 15 minutes and retain the latest two. A retry may resume only after Quvela discovers and verifies one.", false],
    [{ periodic: true, canCheckpoint: true, preemptible: false, engine: "gromacs", interval: "30" }, K.periodic.heading, K.periodic.text("gromacs", "30"), false],
    [{ periodic: false, canCheckpoint: true, preemptible: true }, "Preemptible target without checkpoints", K.preemptibleCanCheckpoint.text, true],
    [{ periodic: false, canCheckpoint: false, preemptible: true }, "No checkpoint recovery for this selection", K.preemptible.text, true],
    [{ periodic: false, canCheckpoint: true, preemptible: false }, "Checkpointing is optional", K.optional.text, false],
    [{ periodic: false, canCheckpoint: false, preemptible: false }, "Checkpointing unavailable", K.unavailable.text, false],
  ])("%j", (input, heading, text, warning) => {
    expect(checkpointNotice(input)).toEqual({ heading, text, warning });
  });

  test("in the form: OpenMM disables Periodic; a spot profile warns", () => {
    state.profiles = [{ ...localProfile, cost_guardrail: { allow_spot: true } }];
    openLauncher({});
    const f = form();
    const notice = f.querySelector("#checkpoint-notice");
    expect(notice.getAttribute("role")).toBe("status");
    expect(notice.querySelector("strong").textContent).toBe("Preemptible target without checkpoints");
    expect(notice.classList.contains("warning")).toBe(true);
    const engine = f.querySelector("#field-engine");
    engine.value = "openmm";
    engine.dispatchEvent(new Event("change", { bubbles: true }));
    expect(f.querySelector('#field-checkpoint_mode option[value="periodic"]').disabled).toBe(true);
    expect(notice.querySelector("strong").textContent).toBe("No checkpoint recovery for this selection");
  });
});

describe("launch summary lines", () => {
  test.each([
    [{}, "Provider price estimate unavailable before validation; confirmation above USD 0.00 · no configured monetary hard limit."],
    [{ currency: "EUR", confirmation_threshold: 5, hard_limit: 12.5 }, "Provider price estimate unavailable before validation; confirmation above EUR 5.00 · hard limit EUR 12.50."],
  ])("cost %j", (guardrail, line) => {
    expect(costLine({ ...localProfile, cost_guardrail: guardrail })).toBe(line);
  });

  test("no profile: cost, preemption and destination", () => {
    expect([costLine(null), preemptionLine(null), destinationLine(null)]).toEqual([
      "No target selected; no provider cost estimate is available.",
      "No target selected.",
      "No compute target selected.",
    ]);
  });

  test.each([
    [{ backend_type: "gcp_batch", config: { provisioning_model: "SPOT" } }, "Spot/preemptible capacity is permitted; review checkpoint compatibility below."],
    [{ backend_type: "local", cost_guardrail: { allow_spot: true } }, "Spot/preemptible capacity is permitted; review checkpoint compatibility below."],
    [{ backend_type: "local", cost_guardrail: { allow_spot: false } }, "Standard/non-preemptible capacity is required by this profile."],
  ])("preemption %j", (profile, line) => {
    expect(preemptionLine({ name: "x", config: {}, ...profile })).toBe(line);
  });

  const ssh = { user: "ana", host: "login.example.org", port: 2222, remote_root: "/scratch/ana" };
  test.each([
    ["local", {}, "Here · supervised execution on this computer"],
    ["ssh", ssh, "ana@login.example.org:2222 · root /scratch/ana"],
    ["ssh", {}, "host not configured:22 · root not configured"],
    ["slurm", { ...ssh, partition: "gpu" }, "ana@login.example.org:2222 · root /scratch/ana · Slurm partition gpu"],
    ["pbs", ssh, "ana@login.example.org:2222 · root /scratch/ana · PBS queue site default"],
    ["lsf", { ...ssh, queue: "normal" }, "ana@login.example.org:2222 · root /scratch/ana · LSF queue normal"],
    ["sge", ssh, "ana@login.example.org:2222 · root /scratch/ana · Grid Engine queue site default"],
    ["htcondor", ssh, "ana@login.example.org:2222 · root /scratch/ana · HTCondor pool"],
    ["custom", ssh, "ana@login.example.org:2222 · root /scratch/ana · adapter not configured"],
    ["kubernetes", {}, "current context · namespace default · PVC not configured"],
    ["kubernetes", { context: "lab", namespace: "md", persistent_volume_claim: "work" }, "lab · namespace md · PVC work"],
    ["aws_batch", {}, "region not configured · queue not configured · definition not configured"],
    ["gcp_batch", { project_id: "p1", region: "europe-west4" }, "p1 · europe-west4 · Google Cloud Batch"],
    ["azure_batch", { account_url: "https://a.batch", pool_id: "pool" }, "https://a.batch · pool pool"],
    ["other_type", {}, "Here · other_type"],
  ])("destination %s %j", (type, config, line) => {
    expect(destinationLine({ name: "Here", backend_type: type, config })).toBe(line);
  });

  test.each([
    ["protein.basic_md", [], "prepared structure, trajectory, trajectory analyses, engine/provenance record, report, checksum-bound result manifest."],
    ["protein.basic_md", ["skip_analysis"], "prepared structure, trajectory, engine/provenance record, report, checksum-bound result manifest."],
    ["protein.basic_md", ["skip_analysis", "skip_report"], "prepared structure, trajectory, engine/provenance record, checksum-bound result manifest."],
    ["drug.protein_ligand", [], "Ranked affinities, docked poses, score table/plot, scientific summary, provenance, and checksum-bound result manifest."],
    ["analysis.trajectory", [], "Metric CSV/JSON, plots, scientific summary, provenance, and checksum-bound result manifest."],
    ["materials.wc_co", [], "Workflow result JSON, native engine artifacts and logs, provenance, and a checksum-bound result manifest."],
  ])("outputs %s %j", (id, ticked, line) => {
    expect(outputsLine(id, (name) => ticked.includes(name))).toBe(line);
  });

  test("the ten lines of a docking form", () => {
    openLauncher({ workflowId: "drug.protein_ligand" });
    const f = form();
    const docking = CATALOGUE.find((w) => w.id === "drug.protein_ligand");
    const lines = summaryLines(f);
    expect(lines).toEqual({
      science: `${docking.name} · Real · AutoDock Vina · 9 poses · seed 20260731`,
      inputs: "receptor not selected · ligand not selected",
      environment: `Native · ${docking.required_engines.join(", ")}`,
      resources: "4 CPU · 8 GiB · 0 GPU · 1 node",
      destination: "Here · supervised execution on this computer",
      outputs: TEXT.launcher.summary.outputs["drug.protein_ligand"],
      limitations: docking.limitations.length ? docking.limitations.join(" ") : "No workflow-specific limitations declared.",
      runtime: "120 minute requested wall-time ceiling; provider queue and completion time are not predicted before validation.",
      cost: "Provider price estimate unavailable before validation; confirmation above USD 0.00 · no configured monetary hard limit.",
      preemption: "Standard/non-preemptible capacity is required by this profile.",
    });
    const panel = f.querySelector("#launch-review");
    expect([...panel.querySelectorAll("[data-review-field]")].map((el) => el.dataset.reviewField)).toEqual(Object.keys(lines));
    expect(panel.querySelector(".eyebrow").textContent).toBe("Final review");
    expect(panel.querySelector("h3").textContent).toBe("Complete launch summary");
    expect(panel.querySelector(".review-closing").innerHTML).toBe(TEXT.launcher.summary.closing);
    // Redrawn on input: a changed pose count shows at once.
    const poses = f.querySelector("#field-num_modes");
    poses.value = "4";
    poses.dispatchEvent(new Event("input", { bubbles: true }));
    expect(panel.querySelector('[data-review-field="science"] dd').textContent).toBe(`${docking.name} · Real · AutoDock Vina · 4 poses · seed 20260731`);
  });

  test.each([
    ["analysis.trajectory", "Real · RMSD, RMSF, radius of gyration · stride 1", "topology not selected · trajectory not selected"],
    ["protein.structure_prediction", "Real · auto · 5 model(s)", "protein sequence not selected"],
    ["chemistry.qmmm", "Real · GFN2-xTB · charge 0", "XYZ cluster not selected"],
    ["sampling.enhanced", "Real · distance metadynamics", "GROMACS run input not selected"],
    ["protein.design", "Real · 10 RFdiffusion backbone(s)", "target structure not selected"],
    ["protein.membrane", "Real · POPC · 10 ns", "oriented protein not selected"],
    ["protein.mutation_scan", "Real · auto · 0 ns validation", "FASTA not selected · mutation CSV not selected"],
    ["nucleic.aptamer", "Real · 500 sequences · 8 rounds", "Generated deterministic sequence pool"],
    ["materials.discovery", "Real · Cu fcc", "Generated elemental crystal"],
    ["materials.wc_co", "Real · 10 wt% Co", "Generated WC–Co interface model"],
    ["protein.coarse_grained", "Real · reviewed Martini bundle", "Martini system archive not selected"],
    ["enzyme.discovery", "Real · AutoDock Vina candidate screen", "candidate archive not selected · ligand not selected"],
    ["drug.virtual_screening", "Real · 25 compounds docked after RDKit filtering", "receptor not selected · library not selected"],
    ["protein.basic_md", "Real · gromacs · 1 ns", "pdb:6EQE"],
  ])("%s: science and inputs of the default form", (id, science, inputs) => {
    openLauncher({ workflowId: id });
    const lines = summaryLines(form());
    const name = CATALOGUE.find((w) => w.id === id).name;
    expect([lines.science, lines.inputs]).toEqual([`${name} · ${science}`, inputs]);
  });
});
