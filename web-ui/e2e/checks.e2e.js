// Checks that tell the truth, against the real control plane and this
// computer's real discovery (no GPU, Debian's python3, no Conda): the
// environment check names what blocks a run and offers only installs that
// can work here; and the page's own views show what is so.
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, test } from "vitest";
import { artifactPath, PAGE_URL, REPO, seedWorkspace, sleep, tempDir, toastTexts, watchProblems } from "../tests/support/harness.js";
import { browserSuite } from "../tests/support/browser-suite.js";
import { eventually } from "../tests/support/eventually.js";
import { TEXT } from "../src/texts.js";

const PDB = path.join(REPO, "tests/fixtures/protein/met-enkephalin.pdb");
const XYZ = path.join(REPO, "tests/fixtures/chemistry/water-oh-stretch.xyz");
const R = TEXT.launcher.preflight;

const suite = browserSuite();

async function controlPlane() {
  const cp = suite.controlPlane();
  await cp.start();
  return cp;
}

async function openPage(cp, { picked = PDB } = {}) {
  const context = await suite.context(cp);
  await context.addInitScript((picked) => {
    window.__QUVELA_FILE_PICKER__ = () => Promise.resolve(picked);
  }, picked);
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

// Answers come from a real control plane and real discovery on a busy machine.
const poll = (fn, timeout = 60000) => expect.poll(fn, { timeout, interval: 100 });

async function openWorkflow(page, workflowId) {
  await page.locator('.primary-nav [data-view="workflows"]').click();
  await page.locator(`[data-workflow="${workflowId}"]`).click();
  await page.locator("#run-form").waitFor();
}

const panel = (page) => page.locator("#workflow-environment");
const heading = (page) => panel(page).locator("h3").textContent();
const checkLines = (page) => panel(page).locator(".env-checks li").allTextContents();

// A control whose section may be collapsed: set as a user's edit would end.
async function setField(page, name, value) {
  await page.locator(`#run-form [name="${name}"]`).evaluate((control, value) => {
    control.value = value;
    control.dispatchEvent(new Event("input", { bubbles: true }));
    control.dispatchEvent(new Event("change", { bubbles: true }));
  }, value);
}

function executable(dir, name, body) {
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  writeFileSync(file, `#!/bin/sh\n${body}`);
  chmodSync(file, 0o755);
  return file;
}

// A virtual environment of Debian's python3 without pip, nor any of the
// system's packages.
async function bareEnvironment() {
  const venv = path.join(tempDir("quvela-e2e-env-"), "env");
  const { execFile } = await import("node:child_process");
  const made = await new Promise((resolve) => execFile("/usr/bin/python3", ["-m", "venv", "--without-pip", venv], (error) => resolve(!error)));
  expect(made).toBe(true);
  return venv;
}

describe("environment check", () => {
  test("a GPU request this computer cannot meet blocks the launch until GPUs is 0", async () => {
    const cp = await controlPlane();
    const profile = await cp.api("POST", "/compute-profiles", { name: "This computer", backend_type: "local" });
    const discovered = await cp.api("GET", `/compute-profiles/${profile.id}/capabilities`);
    // The case is about a computer without any accelerator.
    expect(discovered.accelerators).toEqual([]);
    expect(discovered.engines.gmx).toBeTruthy();
    const { page, problems, requests } = await openPage(cp);
    await openWorkflow(page, "protein.basic_md");
    await page.locator('[data-file-picker="structure"]').click();
    // The table's default stays one GPU; this computer cannot meet it.
    expect(await page.locator('#run-form [name="gpus"]').inputValue()).toBe("1");
    await poll(() => heading(page)).toBe(R.gpuBlocked);
    expect(await panel(page).locator("p").first().textContent()).toBe(R.gpuRequest(1));
    expect(await panel(page).getAttribute("data-tone")).toBe("warning");
    expect(await panel(page).locator("[data-env-install]").count()).toBe(0);
    expect(await page.locator("#run-submit").isDisabled()).toBe(true);
    await page.screenshot({ path: artifactPath("checks-gpu-blocked.png"), fullPage: true });
    const preflights = () => requests.filter((r) => r.path === "/workflows/protein.basic_md/preflight").map((r) => JSON.parse(r.body));
    expect(preflights().at(-1)).toMatchObject({ profile_id: profile.id, gpus: 1 });

    // The service refuses the same submission with the same sentence, and a
    // retry of it, whoever asks.
    const project = await cp.api("POST", "/projects", { name: "Peptides" });
    const created = await cp.api("POST", "/jobs", {
      project_id: project.id,
      workflow_id: "protein.basic_md",
      mode: "real",
      inputs: [{ logical_name: "structure", uri: `file://${PDB}` }],
      resources: { cpus: 1, memory_gib: 2, gpus: 1, walltime_minutes: 30, nodes: 1 },
    });
    const job = created.job ?? created;
    const refused = await fetch(`${cp.apiRoot}/jobs/${job.id}/submit`, {
      method: "POST",
      headers: { Authorization: `Bearer ${cp.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ profile_id: profile.id }),
    });
    expect(refused.status).toBe(409);
    const detail = (await refused.json()).detail;
    expect(detail.message).toBe(R.gpuRequest(1));
    expect(detail.environment_preflight.can_launch).toBe(false);
    expect((await cp.api("GET", `/jobs/${job.id}`)).state).toBe("draft");

    await setField(page, "gpus", "0");
    await poll(() => heading(page)).toBe(TEXT.launcher.environment.ready);
    expect(preflights().at(-1)).toMatchObject({ profile_id: profile.id, gpus: 0 });
    expect(await checkLines(page)).toEqual([`GROMACS ${TEXT.launcher.environment.detected(["gmx"])}`]);
    await poll(() => page.locator("#run-submit").isEnabled()).toBe(true);
    expect(problems).toEqual([]);
  });

  test("automatic and ColabFold structure prediction are not in this version, and the ESMFold API is ready", async () => {
    const cp = await controlPlane();
    await cp.api("POST", "/compute-profiles", { name: "This computer", backend_type: "local" });
    const { page, problems, requests } = await openPage(cp);
    await openWorkflow(page, "protein.structure_prediction");
    expect(await page.locator('#run-form [name="prediction_method"]').inputValue()).toBe("auto");
    // Without a GPU here the request alone would block the run first.
    if (await page.locator('#run-form [name="gpus"]').count()) await setField(page, "gpus", "0");
    for (const method of ["auto", "colabfold"]) {
      await setField(page, "prediction_method", method);
      await poll(() => heading(page)).toBe("Not available in this version");
      expect(await panel(page).locator("[data-env-install]").count()).toBe(0);
      expect(await page.locator("#run-submit").isDisabled()).toBe(true);
    }
    // The ESMFold API needs only Python.
    await setField(page, "prediction_method", "esmfold_api");
    await poll(() => heading(page)).toBe(TEXT.launcher.environment.ready);
    expect(requests.filter((r) => r.path.endsWith("/install"))).toEqual([]);
    expect(problems).toEqual([]);
  });

  test("a workflow whose pipeline is not in this version offers no install into the system's environment", async () => {
    const cp = await controlPlane();
    await cp.api("POST", "/compute-profiles", { name: "This computer", backend_type: "local" });
    const { page, problems, requests } = await openPage(cp);
    // MACE and PyTorch are missing here too, but the WC-Co pipeline is not
    // in this version: the panel says that, whatever an install could add.
    await openWorkflow(page, "materials.wc_co");
    await poll(() => heading(page)).toBe("Not available in this version");
    expect(await panel(page).locator("[data-env-install]").count()).toBe(0);
    expect(await page.locator("#run-submit").isDisabled()).toBe(true);
    expect(requests.filter((r) => r.path.endsWith("/install"))).toEqual([]);
    expect(problems).toEqual([]);
  });

  test("the launch summary shows the versions found here beside the catalogue's minimums, and one below them warns without blocking", async () => {
    const cp = await controlPlane();
    await cp.api("POST", "/compute-profiles", { name: "This computer", backend_type: "local" });
    const { execFileSync } = await import("node:child_process");
    const installed = (module) => execFileSync("/usr/bin/python3", ["-c", `import ${module}; print(${module}.__version__, end="")`]).toString();
    const vina = /AutoDock Vina v([0-9.]+)/.exec(execFileSync("/usr/bin/vina", ["--version"]).toString())[1];
    const below = (version, minimum) => {
      const a = version.split(".").map(Number);
      const b = minimum.split(".").map(Number);
      for (let i = 0; i < Math.max(a.length, b.length); i += 1) if ((a[i] ?? 0) !== (b[i] ?? 0)) return (a[i] ?? 0) < (b[i] ?? 0);
      return false;
    };
    const { page, problems } = await openPage(cp, { picked: PDB });
    const environment = page.locator('#launch-review [data-review-field="environment"] dd');
    const warnings = () => panel(page).locator(".env-warnings li").allTextContents();

    // Debian's MDAnalysis is older than the trajectory analysis's minimum.
    const mdanalysis = installed("MDAnalysis");
    expect(below(mdanalysis, "2.10")).toBe(true);
    await openWorkflow(page, "analysis.trajectory");
    await poll(() => heading(page)).toBe(TEXT.launcher.environment.ready);
    await poll(() => environment.textContent()).toContain(`MDAnalysis>=2.10 (${mdanalysis} installed, below the minimum)`);
    expect(await checkLines(page)).toContain(`MDAnalysis ${TEXT.launcher.environment.detected([`MDAnalysis ${mdanalysis} (Python module)`])}`);
    const trajectoryWarnings = await warnings();
    expect(trajectoryWarnings.some((w) => w.includes(`MDAnalysis ${mdanalysis} is installed`) && w.includes("MDAnalysis>=2.10"))).toBe(true);
    await poll(() => page.locator("#run-submit").isEnabled()).toBe(true);
    await page.locator('#overlay-root [data-action="close-overlay"]').first().click();

    // Docking with Debian's Vina executable and Open Babel in Meeko's place.
    await openWorkflow(page, "drug.protein_ligand");
    await poll(() => heading(page)).toBe(TEXT.launcher.environment.ready);
    const lines = await checkLines(page);
    expect(lines).toContain(`AutoDock Vina ${TEXT.launcher.environment.detected([`AutoDock Vina ${vina} (executable /usr/bin/vina)`])}`);
    expect(lines.find((line) => line.startsWith("Meeko "))).toMatch(/^Meeko Detected Open Babel [0-9.]+ \(executable \/usr\/bin\/obabel\)$/);
    await poll(() => environment.textContent()).toContain(`AutoDock Vina>=1.2.7 (${vina} installed, below the minimum)`);
    expect((await warnings()).some((w) => w.includes(`AutoDock Vina ${vina} is installed`) && w.includes("AutoDock Vina>=1.2.7"))).toBe(true);
    await poll(() => page.locator("#run-submit").isEnabled()).toBe(true);
    await page.screenshot({ path: artifactPath("checks-version-warnings.png"), fullPage: true });
    expect(problems).toEqual([]);
  });

  test("a computing workflow whose packages this environment lacks shows the pip and Conda steps it needs", async () => {
    // A bare virtual environment: no MDAnalysis, NumPy or OpenMM, no pip
    // and no Conda beside it.
    const venv = await bareEnvironment();
    const cp = await controlPlane();
    await cp.api("POST", "/compute-profiles", {
      name: "Research env",
      backend_type: "local",
      config: { scientific_python: path.join(venv, "bin/python3") },
    });
    const { page, problems, requests } = await openPage(cp);
    const guidance = () => panel(page).locator(".env-details code").allTextContents();

    // The trajectory analysis's packages have pip plans, and this Python
    // has no pip.
    await openWorkflow(page, "analysis.trajectory");
    await poll(() => heading(page), 180000).toBe(TEXT.launcher.environment.setupNeeded);
    expect(await checkLines(page)).toEqual([`MDAnalysis ${R.manualSetup}`, `NumPy ${R.manualSetup}`, `Matplotlib ${R.manualSetup}`]);
    expect(await panel(page).locator("[data-env-install]").count()).toBe(0);
    const pip = await guidance();
    expect(pip).toContain(
      "This scientific Python has no pip. Choose an environment with pip as the compute profile's scientific Python, or install MDAnalysis by hand, then check again.",
    );
    expect(pip).toContain("$QUVELA_SCIENTIFIC_PYTHON -m pip install MDAnalysis>=2.10,<3");
    expect(await page.locator("#run-submit").isDisabled()).toBe(true);
    await page.locator('#overlay-root [data-action="close-overlay"]').first().click();

    // OpenMM has a Conda plan, and there is no Conda for this environment.
    await openWorkflow(page, "protein.basic_md");
    await page.locator('[data-file-picker="structure"]').click();
    await setField(page, "gpus", "0");
    await setField(page, "engine", "openmm");
    await poll(() => checkLines(page), 180000).toEqual([`OpenMM ${R.manualSetup}`]);
    expect(await heading(page)).toBe(TEXT.launcher.environment.setupNeeded);
    expect(await panel(page).locator("[data-env-install]").count()).toBe(0);
    expect(await guidance()).toEqual([
      "Conda, Mamba, or Micromamba was not found for this scientific environment. Install one, or choose a Conda environment as the compute profile's scientific Python, then check again.",
      "conda install -c conda-forge openmm",
    ]);
    expect(await page.locator("#run-submit").isDisabled()).toBe(true);
    expect(requests.filter((r) => r.path.endsWith("/install"))).toEqual([]);
    await page.screenshot({ path: artifactPath("checks-conda-guidance.png"), fullPage: true });
    expect(problems).toEqual([]);
  });

  test("a failed install changes the heading and says in one sentence what went wrong and what to do", async () => {
    // The same bare environment with a Conda beside it that fails the way
    // an unreachable channel does.
    const venv = await bareEnvironment();
    executable(path.join(venv, "bin"), "conda", "echo 'CondaHTTPError: HTTP 000 CONNECTION FAILED for url <https://conda.anaconda.org/conda-forge>' >&2\nexit 1\n");
    const cp = await controlPlane();
    await cp.api("POST", "/compute-profiles", {
      name: "Research env",
      backend_type: "local",
      config: { scientific_python: path.join(venv, "bin/python3") },
    });
    const { page, problems, requests } = await openPage(cp);
    await openWorkflow(page, "protein.basic_md");
    await page.locator('[data-file-picker="structure"]').click();
    await setField(page, "gpus", "0");
    await setField(page, "engine", "openmm");
    await poll(() => heading(page), 180000).toBe(R.readyToInstall);
    const install = panel(page).locator("[data-env-install]");
    expect(await install.textContent()).toBe("Install OpenMM");
    await install.click();
    await poll(() => heading(page), 180000).toBe(R.installFailed);
    const text = await panel(page).locator("p").first().textContent();
    const cause = "Scientific software installation failed: conda exited with code 1: CondaHTTPError: HTTP 000 CONNECTION FAILED for url <https://conda.anaconda.org/conda-forge>.";
    // The cause first, in its one sentence; then what the service adds to
    // any answer it could not complete, and what to do.
    expect(text.startsWith(`${cause} `)).toBe(true);
    expect(text.endsWith(R.installFailedText("x").slice(2))).toBe(true);
    expect(await panel(page).locator("p").first().getAttribute("role")).toBe("alert");
    expect(await panel(page).locator("[data-env-install]").count()).toBe(0);
    expect(await panel(page).locator("[data-env-check]").textContent()).toBe(TEXT.launcher.environment.checkAgain);
    expect(await page.locator("#run-submit").isDisabled()).toBe(true);
    // The one install asked for was the plan's, from the allow-listed table.
    const installs = requests.filter((r) => r.path.endsWith("/install"));
    expect(installs.map((r) => r.path)).toEqual(["/workflows/protein.basic_md/install"]);
    await page.screenshot({ path: artifactPath("checks-install-failed.png"), fullPage: true });
    expect(problems).toEqual([]);
  });

  test("an environment with a failing installer is offered no install for a pipeline not in this version", async () => {
    // A scientific environment whose conda installer fails the way an
    // unreachable channel does.
    const root = tempDir("quvela-e2e-env-");
    const cp = await controlPlane();
    const venv = path.join(root, "env");
    const made = await new Promise((resolve) => {
      import("node:child_process").then(({ execFile }) =>
        execFile("/usr/bin/python3", ["-m", "venv", "--without-pip", venv], (error) => resolve(!error)),
      );
    });
    expect(made).toBe(true);
    executable(path.join(venv, "bin"), "conda", "echo 'CondaHTTPError: HTTP 000 CONNECTION FAILED for url <https://conda.anaconda.org/bioconda>' >&2\nexit 1\n");
    await cp.api("POST", "/compute-profiles", {
      name: "Research env",
      backend_type: "local",
      config: { scientific_python: path.join(venv, "bin/python3") },
    });
    const { page, problems, requests } = await openPage(cp);
    // Even where an install could run, a pipeline not in this version is
    // never offered one.
    await openWorkflow(page, "nucleic.aptamer");
    await poll(() => heading(page), 180000).toBe("Not available in this version");
    expect(await panel(page).locator("[data-env-install]").count()).toBe(0);
    expect(await page.locator("#run-submit").isDisabled()).toBe(true);
    expect(requests.filter((r) => r.path.endsWith("/install"))).toEqual([]);
    await page.screenshot({ path: artifactPath("checks-not-in-this-version.png"), fullPage: true });
    expect(problems).toEqual([]);
  });
});

describe("the page's own views", () => {
  test("the Molecules view opens at its top with the name field and Save in view", async () => {
    const cp = await controlPlane();
    const { page, problems } = await openPage(cp);
    await page.locator('.primary-nav [data-view="molecules"]').click();
    await page.locator(".Ketcher-root, [class*=Ketcher-root]").first().waitFor({ timeout: 120000 });
    await sleep(1500);
    const scrolled = () =>
      page.evaluate(() => {
        const tops = [document.scrollingElement.scrollTop];
        for (const el of document.querySelectorAll("*")) if (el.scrollTop) tops.push(el.scrollTop);
        return Math.max(...tops);
      });
    const cliparea = () => page.evaluate(() => Boolean(document.activeElement?.closest?.("[data-cliparea]") || document.activeElement?.matches?.("textarea.cliparea")));
    expect(await scrolled()).toBe(0);
    expect(await cliparea()).toBe(false);
    await expect.poll(() => page.locator("#molecule-name").isVisible()).toBe(true);
    const inView = (selector) =>
      page.locator(selector).first().evaluate((el) => {
        const box = el.getBoundingClientRect();
        return box.top >= 0 && box.bottom <= window.innerHeight;
      });
    expect(await inView("#molecule-name")).toBe(true);
    expect(await inView("#molecule-save")).toBe(true);
    // Typing a name keeps the focus there while the editor settles.
    await page.locator("#molecule-name").click();
    await page.keyboard.type("Aspirin");
    await sleep(500);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("molecule-name");
    expect(await scrolled()).toBe(0);
    // Each visit mounts the editor again, and again nothing moves.
    await page.locator('.primary-nav [data-view="overview"]').click();
    await page.locator('.primary-nav [data-view="molecules"]').click();
    await page.locator(".Ketcher-root, [class*=Ketcher-root]").first().waitFor({ timeout: 120000 });
    await sleep(1500);
    expect(await scrolled()).toBe(0);
    expect(await cliparea()).toBe(false);
    await page.screenshot({ path: artifactPath("checks-molecules-top.png") });
    expect(problems).toEqual([]);
  });

  test("a file that is not MOL or SDF is refused with an error toast", async () => {
    const cp = await controlPlane();
    const { page } = await openPage(cp);
    await page.locator('.primary-nav [data-view="molecules"]').click();
    await page.locator(".Ketcher-root, [class*=Ketcher-root]").first().waitFor({ timeout: 120000 });
    await poll(() => page.evaluate(() => Boolean(document.querySelector("#molecule-import")))).toBe(true);
    await sleep(1000);
    await page.locator("#molecule-import").setInputFiles({ name: "notes.mol", mimeType: "chemical/x-mdl-molfile", buffer: Buffer.from("CCO ethanol, as SMILES\n") });
    await poll(() => toastTexts(page, "error")).toContain(TEXT.studio.importNotMolfile("notes.mol"));
    expect(await toastTexts(page, "success")).toEqual([]);
  });

  test("a profile whose live check failed is neither shown nor counted as connected", async () => {
    const root = tempDir("quvela-e2e-python-");
    // A usable executable that is no Python: the contract holds, the live
    // capability check fails.
    const python = executable(root, "python3", "exit 1\n");
    const cp = await controlPlane();
    const { page, problems } = await openPage(cp);
    await page.locator('.primary-nav [data-view="compute"]').click();
    await page.getByRole("button", { name: "Add resource" }).first().click();
    const drawer = page.locator("#overlay-root .drawer");
    await drawer.locator("summary").click();
    await drawer.locator("#compute-field-scientific_python").fill(python);
    await drawer.locator("#compute-submit").click();
    await page.locator("#overlay-root .drawer").waitFor({ state: "detached", timeout: 60000 });
    await poll(() => toastTexts(page, "warning")).toContainEqual(expect.stringMatching(/^Profile saved\. Live check: /));
    const row = page.locator(".target-row");
    await poll(() => row.locator(".chip").allTextContents()).toEqual(["Auto-discover", "Contract valid", TEXT.profileStatus.liveCheckFailed]);
    expect(await page.locator(".path-card.path-local .path-head .chip").textContent()).toBe(TEXT.profileStatus.liveCheckFailed);
    await page.locator('.primary-nav [data-view="overview"]').click();
    expect(await page.locator(".readiness-line").textContent()).toBe(TEXT.overview.targets(0, false));
    expect(problems).toEqual([]);
  });

  test("the launch summary of the QM cluster scan names its XYZ cluster", async () => {
    const cp = await controlPlane();
    await cp.api("POST", "/compute-profiles", { name: "This computer", backend_type: "local" });
    const { page } = await openPage(cp, { picked: XYZ });
    await openWorkflow(page, "chemistry.qmmm");
    const inputs = page.locator('#launch-review [data-review-field="inputs"] dd, #launch-review [data-review-field="inputs"]').last();
    await poll(() => inputs.textContent()).toContain("XYZ cluster not selected");
    await page.locator('[data-file-picker="frames"]').click();
    await poll(() => inputs.textContent()).toContain(`file://${XYZ}`);
    expect(await inputs.textContent()).not.toContain("structure not selected");
  });

  test("the protein viewer's legend and hint stay inside the viewer", async () => {
    const cp = await controlPlane();
    const { jobs } = await seedWorkspace(cp, { drafts: 0, submitted: 1 });
    const job = jobs[0];
    const succeeded = async () => (await cp.api("GET", `/jobs/${job.id}`)).state === "succeeded";
    await eventually(succeeded, 120000, { pauseMs: 500, message: "the demo run did not succeed" });
    const { page, problems } = await openPage(cp);
    // The run's verified artifacts, with a predicted structure beside them:
    // the layout is the page's own, whatever the workflow was.
    const pdbId = "5b1f5f7e-8f7e-4a57-9d9c-3c1d2b0a9e11";
    const pdb = readFileSync(PDB);
    const cors = { "Access-Control-Allow-Origin": "*" };
    await page.route(new RegExp(`/api/v1/jobs/${job.id}/artifacts$`), async (route) => {
      const response = await route.fetch();
      const listed = await response.json();
      listed.push({ ...listed[0], id: pdbId, logical_name: "outputs/predicted.pdb", size_bytes: pdb.length });
      await route.fulfill({ response, json: listed });
    });
    await page.route(new RegExp(`/api/v1/jobs/${job.id}/artifacts/${pdbId}/download$`), (route) =>
      route.fulfill({ status: 200, contentType: "chemical/x-pdb", headers: cors, body: pdb }),
    );
    await page.locator('.primary-nav [data-view="runs"]').click();
    await page.locator(`.run-row[data-job="${job.id}"]`).click();
    const drawer = page.locator("#overlay-root .drawer");
    await drawer.locator(`[data-artifact-row="${pdbId}"] [data-inspector="view"]`).click();
    const viewer = page.locator("#inspector-structure");
    await viewer.locator(".viewer-svg").waitFor();
    // The drawer slides in: the boxes are read once it has come to rest, and
    // all in one go, so that none is measured at another point of the slide.
    const boxes = await viewer.evaluate(async (el) => {
      const settling = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
      await Promise.all(settling.map((a) => a.finished.catch(() => {})));
      const of = (node) => {
        const r = node.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      };
      return {
        frame: of(el),
        parts: [of(el.querySelector(".viewer-legend")), of(el.querySelector(".viewer-hint"))],
        actions: of(document.querySelector("#overlay-root .drawer .drawer-actions")),
      };
    });
    const { frame, parts, actions } = boxes;
    for (const inner of parts) {
      expect(inner.left).toBeGreaterThanOrEqual(frame.left);
      expect(inner.top).toBeGreaterThanOrEqual(frame.top);
      expect(inner.right).toBeLessThanOrEqual(frame.right);
      expect(inner.bottom).toBeLessThanOrEqual(frame.bottom);
    }
    // Nothing of the viewer lies over the drawer's buttons.
    expect(parts[1].bottom).toBeLessThanOrEqual(actions.top);
    await page.screenshot({ path: artifactPath("checks-protein-viewer.png") });
    expect(problems).toEqual([]);
  });
});
