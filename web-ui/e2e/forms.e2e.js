// The launcher's workflow forms against the real control plane: every
// catalogue workflow's default form saved as a draft, the checks made while
// the body is built, the environment check on this computer (a workflow whose
// package is missing, one whose engine Debian provides, a target switch
// during a slow check) with a real trajectory analysis run, and the studio's
// hand-off of a saved ligand to the docking form.
import { copyFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, test } from "vitest";
import { artifactPath, PAGE_URL, REPO, sleep, tempDir, toastTexts, watchProblems } from "../tests/support/harness.js";
import { browserSuite } from "../tests/support/browser-suite.js";

const suite = browserSuite();
// A real control plane on a loaded machine, and one real analysis run.
const LONG = 600000;
const poll = (fn, timeout = 30000) => expect.poll(fn, { timeout, interval: 100 });
const TRAJECTORY = path.join(REPO, "tests/fixtures/trajectory");

// One small file per input kind; the control plane reads them when it binds
// a draft's inputs, and the FASTA file holds one record.
function fixtureFiles() {
  const dir = tempDir("quvela-forms-");
  const files = {
    "receptor.pdbqt": "ATOM      1  C   ALA A   1       0.000   0.000   0.000  1.00  0.00     0.000 C\n",
    "ligand.sdf": "x\n  hand\n\n  1  0  0  0  0  0  0  0  0  0999 V2000\n    0.0000    0.0000    0.0000 C   0  0\nM  END\n$$$$\n",
    "library.csv": "name,smiles\nethanol,CCO\n",
    "sequence.fasta": ">one\nMKTAYIAKQR\n",
    "mutations.csv": "position,wt_aa,mut_aa\n1,M,A\n",
    "run.tpr": "tpr",
    "system.zip": "zip",
    "candidates.zip": "zip",
    "target.pdb": "END\n",
    "protein.pdb": "END\n",
  };
  for (const [name, text] of Object.entries(files)) writeFileSync(path.join(dir, name), text);
  copyFileSync(path.join(REPO, "tests/fixtures/chemistry/water-oh-stretch.xyz"), path.join(dir, "cluster.xyz"));
  const uri = (name) => `file://${path.join(dir, name)}`;
  return {
    topology: `file://${path.join(TRAJECTORY, "met-enkephalin.pdb")}`,
    trajectory: `file://${path.join(TRAJECTORY, "met-enkephalin.xtc")}`,
    receptor: uri("receptor.pdbqt"),
    ligand: uri("ligand.sdf"),
    library: uri("library.csv"),
    fasta: uri("sequence.fasta"),
    base_fasta: uri("sequence.fasta"),
    mutations: uri("mutations.csv"),
    frames: uri("cluster.xyz"),
    run_input: uri("run.tpr"),
    target: uri("target.pdb"),
    protein: uri("protein.pdb"),
    system_archive: uri("system.zip"),
    candidate_archive: uri("candidates.zip"),
  };
}

// The body each default form sends: its inputs and parameter keys, and
// whether it carries a top-level random seed (and which).
const BODIES = {
  "protein.basic_md": { inputs: ["structure"], parameters: ["engine", "duration_ns", "equilibration_ns", "skip_analysis", "skip_report"], seed: 20260721, checkpoint: true },
  "analysis.trajectory": { inputs: ["topology", "trajectory"], parameters: ["metrics", "selection", "alignment_selection", "start_frame", "stride", "temperature", "label"] },
  "drug.protein_ligand": { inputs: ["receptor", "ligand"], parameters: ["center", "box_size", "protonation_reviewed", "exhaustiveness", "num_modes", "energy_range", "label"], seed: 20260731 },
  "drug.virtual_screening": { inputs: ["receptor", "library"], parameters: ["center", "box_size", "filters", "top_n", "protonation_reviewed", "exhaustiveness", "num_modes"], seed: 0 },
  "protein.structure_prediction": { inputs: ["fasta"], parameters: ["method", "num_models", "timeout_seconds"] },
  "chemistry.qmmm": { inputs: ["frames"], parameters: ["gfn", "charge", "uhf", "solvent", "xtb_executable"] },
  "sampling.enhanced": { inputs: ["run_input"], parameters: ["cv", "atoms", "height_kj_mol", "sigma", "pace_steps", "bias_factor", "temperature", "gmx_executable", "plumed_executable"] },
  "protein.design": { inputs: ["target"], parameters: ["contigs", "num_designs", "sequences_per_backbone", "hotspot_residues", "rfdiffusion_script", "rfdiffusion_model_directory", "protein_mpnn_script", "sampling_temperature"], seed: 0 },
  "protein.membrane": { inputs: ["protein"], parameters: ["lipid", "duration_ns", "platform", "temperature", "equilibration_ns", "ph", "ionic_strength_molar"] },
  "protein.mutation_scan": { inputs: ["base_fasta", "mutations"], parameters: ["prediction_method", "validation_ns", "md_engine", "temperature"] },
  "nucleic.aptamer": { inputs: [], parameters: ["na_type", "length", "rounds", "pool_size", "top_n", "rnafold_executable"], seed: 0 },
  "materials.discovery": { inputs: [], parameters: ["element", "lattice", "supercell", "strain_points", "strain_fraction"] },
  "materials.wc_co": { inputs: [], parameters: ["co_wt_percent", "grain_size_um", "temperature", "md_steps"] },
  "protein.coarse_grained": { inputs: ["system_archive"], parameters: ["gmx_executable"] },
  "enzyme.discovery": { inputs: ["candidate_archive", "ligand"], parameters: ["center", "box_size", "protonation_reviewed", "exhaustiveness", "num_modes"], seed: 0 },
};

async function openPage(cp) {
  const context = await suite.context(cp);
  const page = await context.newPage();
  const problems = watchProblems(page);
  const requests = [];
  page.on("request", (r) => {
    if (r.url().startsWith(cp.apiRoot) && r.method() !== "OPTIONS") {
      requests.push({ method: r.method(), path: r.url().slice(cp.apiRoot.length), body: r.postData() });
    }
  });
  await page.goto(PAGE_URL);
  await page.getByText("Systems ready").waitFor({ timeout: 60000 });
  return { page, problems, requests };
}

async function openWorkflow(page, workflowId) {
  await page.locator('.primary-nav [data-view="workflows"]').click();
  await page.locator(`[data-workflow="${workflowId}"]`).first().click();
  await page.locator(`#run-form[data-workflow-id="${workflowId}"]`).waitFor();
}

async function fillFiles(page, files) {
  for (const name of await page.locator("[data-file-field]").evaluateAll((els) => els.map((e) => e.dataset.fileField))) {
    if (files[name]) await page.locator(`#workflow-file-${name}`).fill(files[name]);
  }
}

const creates = (requests) => requests.filter((r) => r.method === "POST" && r.path === "/jobs").map((r) => JSON.parse(r.body));
const errorLine = (page) => page.locator("#overlay-root .form-error");

describe("workflow forms", () => {
  test("every workflow's default form is a draft the control plane accepts", async () => {
    const cp = suite.controlPlane();
    await cp.start();
    await cp.api("POST", "/projects", { name: "Forms" });
    const files = fixtureFiles();
    const { page, problems, requests } = await openPage(cp);
    const catalogue = await cp.api("GET", "/workflows?include_planned=false");
    expect(catalogue.map((w) => w.id).sort()).toEqual(Object.keys(BODIES).sort());
    for (const { id } of catalogue) {
      await openWorkflow(page, id);
      await fillFiles(page, files);
      if (await page.locator("#field-protonation_reviewed").count()) await page.locator("#field-protonation_reviewed").check();
      const before = creates(requests).length;
      await page.locator("#run-save-draft").click();
      await poll(() => toastTexts(page, "success")).toContain("Draft saved. No compute target assigned.");
      await page.locator("#run-form").waitFor({ state: "detached" });
      const sent = creates(requests);
      expect(sent.length, id).toBe(before + 1);
      const body = sent.at(-1);
      const expected = BODIES[id];
      const keys = ["project_id", "workflow_id", "mode", "inputs", "parameters", "resources", "environment"];
      if (expected.checkpoint) keys.push("checkpoint_policy");
      if (expected.seed !== undefined) keys.push("random_seed");
      expect(Object.keys(body).sort(), id).toEqual(keys.sort());
      expect(body.inputs.map((i) => i.logical_name), id).toEqual(expected.inputs);
      expect(Object.keys(body.parameters).sort(), id).toEqual([...expected.parameters].sort());
      if (expected.seed !== undefined) expect(body.random_seed, id).toBe(expected.seed);
      expect(Object.keys(body.resources), id).toEqual(["cpus", "memory_gib", "gpus", "walltime_minutes", "nodes"]);
      await page.evaluate(() => document.querySelectorAll("#toast-root .toast").forEach((t) => t.remove()));
    }
    // The split and text-typed values.
    const byId = Object.fromEntries(creates(requests).map((b) => [b.workflow_id, b]));
    expect(byId["drug.virtual_screening"].parameters.filters).toEqual(["lipinski", "veber"]);
    expect(byId["chemistry.qmmm"].parameters.gfn).toBe("2");
    expect(byId["protein.design"].parameters.sampling_temperature).toBe("0.1");
    expect(byId["protein.design"].parameters.hotspot_residues).toBe("");
    expect(byId["analysis.trajectory"].parameters.metrics).toEqual(["rmsd", "rmsf", "rg"]);
    expect(byId["drug.protein_ligand"].parameters).toMatchObject({ center: [0, 0, 0], box_size: [20, 20, 20], protonation_reviewed: true });
    const jobs = await cp.api("GET", "/jobs?limit=100");
    expect(jobs).toHaveLength(catalogue.length);
    expect(new Set(jobs.map((j) => j.state))).toEqual(new Set(["draft"]));
    expect(problems).toEqual([]);
  }, LONG);

  test("each check made while building the body stops with its text", async () => {
    const cp = suite.controlPlane();
    await cp.start();
    await cp.api("POST", "/projects", { name: "Forms" });
    const files = fixtureFiles();
    const { page, problems, requests } = await openPage(cp);
    const cases = [
      ["drug.protein_ligand", { size_x: "30", size_y: "30", size_z: "31" }, true, "Binding-box volume cannot exceed 27,000 Å³."],
      ["drug.protein_ligand", {}, false, "Review and acknowledge the ligand, receptor, and binding-site chemistry before docking."],
      ["drug.virtual_screening", {}, false, "Review receptor and library chemistry before screening."],
      ["enzyme.discovery", {}, false, "Review the candidate and ligand chemistry before screening."],
      ["sampling.enhanced", { cv: "torsion", atoms: "1,2,3" }, false, "torsion requires 4 atom indices."],
      ["analysis.trajectory", { start_frame: "10", stop_frame: "10" }, false, "Stop frame must be greater than start frame."],
      ["analysis.trajectory", { metric_rmsd: false, metric_rmsf: false, metric_rg: false }, false, "Select at least one trajectory metric."],
    ];
    for (const [id, values, review, message] of cases) {
      await openWorkflow(page, id);
      await fillFiles(page, files);
      await page.locator("details.advanced summary").click();
      for (const [name, value] of Object.entries(values)) {
        const control = page.locator(`#field-${name}`);
        if (value === false) await control.uncheck();
        else if (await control.evaluate((el) => el.tagName === "SELECT")) await control.selectOption(value);
        else await control.fill(value);
      }
      if (review) await page.locator("#field-protonation_reviewed").check();
      await page.locator("#run-save-draft").click();
      await poll(() => errorLine(page).textContent()).toBe(message);
      await page.locator('#overlay-root [data-action="close-overlay"]').first().click();
    }
    await openWorkflow(page, "drug.protein_ligand");
    await page.locator('[data-group="size"]').screenshot({ path: artifactPath("forms-docking-box.png") });
    expect(creates(requests)).toEqual([]);
    expect(await cp.api("GET", "/jobs?limit=100")).toEqual([]);
    expect(problems).toEqual([]);
  }, LONG);
});

describe("environment check on this computer", () => {
  test("a pipeline not in this version keeps launch disabled; Debian's MDAnalysis runs a real trajectory analysis", async () => {
    const cp = suite.controlPlane();
    await cp.start();
    await cp.api("POST", "/compute-profiles", { name: "This computer", backend_type: "local" });
    await cp.api("POST", "/projects", { name: "Forms" });
    const files = fixtureFiles();
    const { page, problems } = await openPage(cp);

    // The aptamer screen's pipeline is not in this version: whatever this
    // computer has, the panel says so and offers no install.
    await openWorkflow(page, "nucleic.aptamer");
    const panel = page.locator("#workflow-environment");
    await poll(() => panel.locator("h3").textContent(), 120000).toBe("Not available in this version");
    expect(await panel.locator("[data-env-install]").count()).toBe(0);
    expect(await page.locator("#run-submit").isDisabled()).toBe(true);
    await panel.screenshot({ path: artifactPath("forms-environment-missing.png") });
    await page.locator("#launch-review").screenshot({ path: artifactPath("forms-launch-summary.png") });
    await page.locator('#overlay-root [data-action="close-overlay"]').first().click();

    // analysis.trajectory with Debian's MDAnalysis, NumPy and Matplotlib.
    await openWorkflow(page, "analysis.trajectory");
    // The target's probe imports the packages with a time limit, which a
    // loaded machine can exceed: the panel's own "Check again" asks anew.
    const seen = [];
    for (let attempt = 0; attempt < 4; attempt += 1) {
      await poll(() => panel.locator("h3").textContent(), 180000).not.toBe("Checking scientific environment…");
      const heading = await panel.locator("h3").textContent();
      if (heading === "Environment ready") break;
      seen.push(await panel.textContent());
      await panel.locator("[data-env-check]").last().click();
    }
    expect(await panel.locator("h3").textContent(), seen.join(" | ")).toBe("Environment ready");
    await fillFiles(page, files);
    await poll(() => page.locator("#run-submit").isEnabled()).toBe(true);
    expect(await page.locator('#launch-review [data-review-field="inputs"] dd').textContent()).toBe(`${files.topology} · ${files.trajectory}`);
    await panel.screenshot({ path: artifactPath("forms-environment-ready.png") });
    await page.locator("#run-submit").click();
    await poll(() => toastTexts(page, "success"), 180000).toContain("Simulation accepted for validation.");
    let job;
    await poll(async () => {
      [job] = await cp.api("GET", "/jobs?limit=100");
      return job?.state;
    }, 300000).toMatch(/^(succeeded|failed|canceled)$/);
    if (job.state !== "succeeded") {
      const events = await cp.api("GET", `/jobs/${job.id}/events`).catch(() => null);
      throw new Error(`trajectory analysis ended ${job.state}: ${JSON.stringify(events)?.slice(-3000)}`);
    }
    // The runs view as a fresh start of the page reads it.
    await page.reload();
    await page.getByText("Systems ready").waitFor({ timeout: 60000 });
    await page.locator('.primary-nav [data-view="runs"]').click();
    // The run's row names its state as the runs view does.
    await poll(() => page.locator(`[data-job="${job.id}"]`).first().textContent(), 60000).toContain("· succeeded");
    const artifacts = await cp.api("GET", `/jobs/${job.id}/artifacts`).catch(() => []);
    expect(Array.isArray(artifacts) ? artifacts.length : 0).toBeGreaterThan(0);
    expect(problems).toEqual([]);
  }, LONG);

  test("a target switch during a slow check shows only the newer answer", async () => {
    const cp = suite.controlPlane();
    await cp.start();
    const first = await cp.api("POST", "/compute-profiles", { name: "First computer", backend_type: "local" });
    const second = await cp.api("POST", "/compute-profiles", { name: "Second computer", backend_type: "local" });
    const { page, problems, requests } = await openPage(cp);
    let released;
    const held = new Promise((resolve) => { released = resolve; });
    // The first target's answer is held until the second one is drawn, and
    // then comes back as an installable report that must not show.
    await page.route(/\/workflows\/analysis\.trajectory\/preflight$/, async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      if (route.request().method() !== "POST" || body.profile_id !== first.id) return route.fallback();
      await held;
      await route.fulfill({
        status: 200,
        contentType: "application/json",
        headers: { "Access-Control-Allow-Origin": "*" },
        body: JSON.stringify({
          can_launch: false,
          installation_policy: "user_approved_local",
          scientific_python: "/stale/python",
          checks: [{ label: "Stale answer", status: "missing", detected: [], guidance: [], installation_manager: "pip", installation_packages: ["stale"] }],
        }),
      });
    });
    await openWorkflow(page, "analysis.trajectory");
    expect(await page.locator("#run-profile").inputValue()).toBe(first.id);
    const panel = page.locator("#workflow-environment");
    await poll(() => panel.locator("h3").textContent()).toBe("Checking scientific environment…");
    await page.locator("#run-profile").selectOption(second.id);
    await poll(() => panel.locator("h3").textContent(), 120000).toBe("Environment ready");
    released();
    await poll(() => requests.filter((r) => r.path.endsWith("/preflight")).length).toBe(2);
    await sleep(1500);
    expect(await panel.locator("h3").textContent()).toBe("Environment ready");
    expect(await panel.textContent()).not.toContain("Stale answer");
    expect(await panel.locator("[data-env-install]").count()).toBe(0);
    expect(requests.filter((r) => r.path.endsWith("/install"))).toEqual([]);
    expect(await page.locator('#launch-review [data-review-field="destination"] dd').textContent()).toBe("Second computer · supervised execution on this computer");
    expect(problems).toEqual([]);
  }, LONG);
});

describe("studio hand-off", () => {
  test("Dock to protein presets the ligand with its digest fields, and editing the structure removes them", async () => {
    const cp = suite.controlPlane();
    await cp.start();
    const project = await cp.api("POST", "/projects", { name: "Ligands" });
    const molecule = await cp.api("POST", "/molecules", { input_format: "smiles", structure: "CCO", project_id: project.id, name: "Ethanol", source_kind: "drawn" });
    const { page, problems, requests } = await openPage(cp);
    await page.locator('.primary-nav [data-view="molecules"]').click();
    await page.locator(".molecule-entry").first().click();
    await page.locator('[data-studio="dock"]:not([disabled])').click();
    const form = page.locator('#run-form[data-workflow-id="drug.protein_ligand"]');
    await form.waitFor();
    const ref = await cp.api("GET", `/molecules/${molecule.id ?? molecule.molecule?.id}/input-ref?logical_name=ligand`);
    expect(await page.locator("#workflow-file-ligand").inputValue()).toBe(ref.uri);
    expect(await page.locator("#run-project").inputValue()).toBe(project.id);
    const bound = () => form.locator('[data-bound-for="ligand"] input[type="hidden"]').evaluateAll((els) => Object.fromEntries(els.map((e) => [e.name, e.value])));
    const expected = { input_bound_uri__ligand: ref.uri, input_sha256__ligand: ref.sha256 };
    if (Number.isInteger(ref.size_bytes)) expected.input_size_bytes__ligand = String(ref.size_bytes);
    if (ref.media_type) expected.input_media_type__ligand = ref.media_type;
    expect(await bound()).toEqual(expected);
    expect(Object.keys(expected)).toEqual(["input_bound_uri__ligand", "input_sha256__ligand", "input_size_bytes__ligand", "input_media_type__ligand"]);

    // Saved as it stands, the draft's ligand carries the digest fields.
    const files = fixtureFiles();
    await page.locator("#workflow-file-receptor").fill(files.receptor);
    await page.locator("#field-protonation_reviewed").check();
    await page.locator("#run-save-draft").click();
    await poll(() => toastTexts(page, "success")).toContain("Draft saved. No compute target assigned.");
    const [withDigest] = creates(requests);
    expect(withDigest.inputs[1]).toEqual({ logical_name: "ligand", uri: ref.uri, sha256: ref.sha256, size_bytes: ref.size_bytes, media_type: ref.media_type });

    // Edited by one character, the ligand field loses them, and the body
    // carries the new URI alone.
    await page.locator('.primary-nav [data-view="molecules"]').click();
    await page.locator(".molecule-entry").first().click();
    await page.locator('[data-studio="dock"]:not([disabled])').click();
    await form.waitFor();
    expect(Object.keys(await bound())).toEqual(Object.keys(expected));
    await page.locator("#workflow-file-ligand").press("End");
    await page.locator("#workflow-file-ligand").press("Backspace");
    expect(await bound()).toEqual({});
    await page.locator("#workflow-file-ligand").fill(files.ligand);
    await page.locator("#workflow-file-receptor").fill(files.receptor);
    await page.locator("#field-protonation_reviewed").check();
    await page.locator("#run-save-draft").click();
    await poll(() => creates(requests).length).toBe(2);
    expect(creates(requests)[1].inputs[1]).toEqual({ logical_name: "ligand", uri: files.ligand });
    expect(problems).toEqual([]);
  }, LONG);
});
