// The Molecule Studio in headless Chromium against the real control plane
// with Debian's RDKit, under the shell's header CSP: the structure editor
// becomes ready, a SMILES is loaded, validated into a conformer, saved twice,
// exported, and an SDF with two records is imported; the editor's own
// dialogs apply their changes without evaluating code.
import { readFileSync } from "node:fs";
import { afterAll, beforeAll, expect, test } from "vitest";
import {
  artifactPath,
  ControlPlane,
  desktopContext,
  launchBrowser,
  PAGE_URL,
  startPageServer,
  toastTexts,
  watchProblems,
} from "../tests/support/harness.js";

const ASPIRIN = "CC(=O)Oc1ccccc1C(=O)O";
// Two records: ethanol first, then benzene.
const TWO_RECORDS = `ethanol
  hand-made

  3  2  0  0  0  0  0  0  0  0999 V2000
    0.0000    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0
    1.2990    0.7500    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0
    2.5981   -0.0000    0.0000 O   0  0  0  0  0  0  0  0  0  0  0  0
  1  2  1  0
  2  3  1  0
M  END
> <name>
ethanol

$$$$
benzene
  hand-made

  6  6  0  0  0  0  0  0  0  0999 V2000
    1.3000    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0
    0.6500    1.1258    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0
   -0.6500    1.1258    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0
   -1.3000    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0
   -0.6500   -1.1258    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0
    0.6500   -1.1258    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0
  1  2  2  0
  2  3  1  0
  3  4  2  0
  4  5  1  0
  5  6  2  0
  6  1  1  0
M  END
$$$$
`;

let browser;
let pageServer;
let cp;
beforeAll(async () => {
  pageServer = await startPageServer();
  browser = await launchBrowser({ pagePort: pageServer.port });
  cp = new ControlPlane();
  await cp.start();
});
afterAll(async () => {
  await browser?.close();
  await pageServer?.close();
  await cp?.dispose();
});

// Console errors besides the editor's structure-service probe, which the
// control plane answers with 501 on purpose, and the browser's own request
// for a favicon that the page does not have.
function watchConsoleErrors(page) {
  const errors = [];
  const failed = [];
  page.on("response", (response) => {
    if (response.status() >= 400) failed.push(`${response.status()} ${new URL(response.url()).pathname}`);
  });
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(`${message.text()} ${message.location()?.url ?? ""}`.trim());
  });
  return () => ({
    errors: errors.filter((text) => !/status of 501/.test(text) && !/status of 404 .*\/favicon\.ico$/.test(text)),
    failed: failed.filter((line) => line !== "501 /api/v1/chemistry/ketcher/info"),
  });
}

// The editor is the page's largest script: on a loaded machine it took more
// than 90 s to start.
async function editorReady(page) {
  await page.locator("#editor-status", { hasText: "Editor ready" }).waitFor({ timeout: 180000 });
}

async function toastShown(page, text) {
  await page.locator("#toast-root .toast-text", { hasText: text }).first().waitFor({ timeout: 60000 });
}

test("draw, validate, save, export and import in the studio", async () => {
  const capability = await cp.api("GET", "/chemistry/capabilities");
  expect(capability.available).toBe(true);
  const context = await desktopContext(browser, { apiRoot: cp.apiRoot, token: cp.token });
  const page = await context.newPage();
  const problems = watchProblems(page);
  const consoleErrors = watchConsoleErrors(page);
  try {
    await page.goto(PAGE_URL);
    await page.getByText("Systems ready").waitFor({ timeout: 60000 });
    await page.locator('.primary-nav [data-view="molecules"]').click();
    expect(await page.locator("#editor-status").textContent()).toBe("Loading editor");
    await editorReady(page);
    expect(await page.locator(".chemistry-status .readiness-title").textContent()).toBe("Chemistry runtime ready");

    // The aspirin SMILES into the editor, then validated into a conformer.
    await page.fill("#molecule-smiles", ASPIRIN);
    await page.getByRole("button", { name: "Load into editor" }).click();
    await toastShown(page, "SMILES loaded into the editor. Validate it before saving.");
    await editorReady(page);
    const analysed = page.waitForResponse((r) => r.url().endsWith("/molecules/analyze") && r.request().method() === "POST");
    await page.getByRole("button", { name: "Validate & build 3D" }).click();
    const analysis = await (await analysed).json();
    await toastShown(page, "Structure validated and a reproducible 3D conformer was generated.");
    expect(await page.locator(".studio-inspector h2").textContent()).toBe("C9H8O4");
    await page.locator("#molecule-viewer svg").waitFor();
    // The conformer is hydrogen-complete; atom_count counts the normalised
    // molecule, so its atoms are the circles that are not hydrogen.
    const conformerAtoms = Number.parseInt(analysis.conformer_molblock.split("\n")[3].slice(0, 3), 10);
    const fills = await page.locator("#molecule-viewer circle.atom").evaluateAll((cs) => cs.map((c) => c.getAttribute("fill")));
    expect(fills).toHaveLength(conformerAtoms);
    expect(fills.filter((f) => f !== "#f8faf8")).toHaveLength(analysis.atom_count);
    expect(await page.locator("#molecule-viewer svg").getAttribute("aria-label")).toBe(
      `Interactive three-dimensional ball-and-stick model with ${conformerAtoms} atoms. Drag to rotate and scroll to zoom.`,
    );
    await editorReady(page);
    await page.screenshot({ path: artifactPath("studio-validated-1280.png"), fullPage: true });

    // The first save creates the Molecule Studio project; the second is revision 2.
    await page.fill("#molecule-name", "Aspirin");
    await page.getByRole("button", { name: "Save molecule" }).click();
    await toastShown(page, "Molecule saved to the local library.");
    const projects = await cp.api("GET", "/projects");
    expect(projects.map((p) => [p.name, p.description])).toEqual([["Molecule Studio", "Structures created in the Quvela desktop app"]]);
    await editorReady(page);
    await page.getByRole("button", { name: "Save revision" }).click();
    await toastShown(page, "Revision 2 saved.");
    await page.locator(".revision-stamp", { hasText: "r2" }).waitFor();
    expect(await cp.api("GET", "/projects")).toHaveLength(1);
    const [saved] = await cp.api("GET", "/molecules");
    expect([saved.name, saved.revision]).toEqual(["Aspirin", 2]);
    expect(await page.locator(".molecule-entry.active .molecule-meta").textContent()).toBe(`Revision 2 · ${saved.atom_count} atoms`);

    // Export SDF: the route's own bytes under the revision's file name.
    const downloading = page.waitForEvent("download");
    await page.getByRole("button", { name: "Export SDF" }).click();
    const download = await downloading;
    expect(download.suggestedFilename()).toBe("Aspirin-r2.sdf");
    const file = artifactPath("Aspirin-r2.sdf");
    await download.saveAs(file);
    const route = await fetch(`${cp.apiRoot}/molecules/${saved.id}/export?format=sdf`, {
      headers: { Authorization: `Bearer ${cp.token}` },
    });
    expect(route.status).toBe(200);
    expect(Buffer.compare(readFileSync(file), Buffer.from(await route.arrayBuffer()))).toBe(0);
    await toastShown(page, "SDF exported with revision identity.");

    // An SDF with two records: the first one reaches the editor.
    await page.getByRole("button", { name: "New molecule" }).click();
    await editorReady(page);
    await page.locator("#molecule-import").setInputFiles({ name: "two.sdf", mimeType: "chemical/x-mdl-sdfile", buffer: Buffer.from(TWO_RECORDS) });
    await toastShown(page, "two.sdf loaded. Validate the structure before saving.");
    await editorReady(page);
    await page.getByRole("button", { name: "Validate & build 3D" }).click();
    await page.locator(".studio-inspector h2", { hasText: "C2H6O" }).waitFor({ timeout: 60000 });
    await page.screenshot({ path: artifactPath("studio-imported-1280.png"), fullPage: true });

    expect(problems).toEqual([]);
    expect(consoleErrors()).toEqual({ errors: [], failed: [] });
  } finally {
    await context.close();
  }
});

// Chromium reports each refusal of the page's CSP as an event on the
// document, whether or not the refused code catches the error it throws.
function collectViolations() {
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI} ${event.sourceFile}:${event.lineNumber}`);
  });
}

// The editor's dialogs validate their forms; under a CSP without
// 'unsafe-eval' none of them may compile code to do it.
test("the editor's Settings, bond and atom dialogs apply a change under the CSP", async () => {
  const context = await desktopContext(browser, { apiRoot: cp.apiRoot, token: cp.token });
  await context.addInitScript(collectViolations);
  const page = await context.newPage();
  const problems = watchProblems(page);
  const consoleErrors = watchConsoleErrors(page);
  const dialog = page.locator('[data-testid="info-modal-window"]');
  const apply = async () => {
    await dialog.locator('[data-testid="OK"]').click();
    await dialog.waitFor({ state: "detached" });
  };
  // The editor finds what a double click meant from the item under the
  // pointer, which it learns from mouse moves; on a loaded machine the first
  // double click can land before it has, so the pointer rests and clicks again.
  const openDialogAt = async ([x, y], title) => {
    const header = dialog.locator("header", { hasText: title });
    for (let attempt = 1; ; attempt += 1) {
      await page.mouse.move(x - 3, y - 3);
      await page.mouse.move(x, y, { steps: 3 });
      await page.waitForTimeout(300);
      await page.mouse.dblclick(x, y);
      try {
        await header.waitFor({ timeout: 10000 });
        return;
      } catch (error) {
        if (attempt === 3) throw error;
      }
    }
  };
  try {
    await page.goto(PAGE_URL);
    await page.getByText("Systems ready").waitFor({ timeout: 60000 });
    await page.locator('.primary-nav [data-view="molecules"]').click();
    await editorReady(page);
    // Hydrogen peroxide: two labelled atoms, one bond between them.
    await page.fill("#molecule-smiles", "OO");
    await page.getByRole("button", { name: "Load into editor" }).click();
    await toastShown(page, "SMILES loaded into the editor. Validate it before saving.");
    await editorReady(page);
    await page.locator("#molecule-editor").scrollIntoViewIfNeeded();
    // The centres of the two atoms' labels, in the page's viewport.
    const oxygens = () =>
      page.evaluate(() =>
        [...document.querySelectorAll("#molecule-editor svg text")]
          .filter((t) => t.textContent === "O")
          .map((t) => t.getBoundingClientRect())
          .filter((b) => b.width > 0)
          .map((b) => [b.x + b.width / 2, b.y + b.height / 2]),
      );
    await expect.poll(async () => (await oxygens()).length).toBe(2);
    const [first, second] = await oxygens();

    // Settings: a rotation step of 30 degrees is applied and kept.
    await page.locator('[data-testid="settings-button"]').click();
    await dialog.locator("header", { hasText: "Settings" }).waitFor();
    const step = dialog.locator('input[name="rotationStep"]');
    await step.fill("30");
    await apply();
    await page.locator('[data-testid="settings-button"]').click();
    expect(await dialog.locator('input[name="rotationStep"]').inputValue()).toBe("30");
    await dialog.locator('[data-testid="Cancel"]').click();
    await dialog.waitFor({ state: "detached" });

    // The bond between the two atoms becomes a double bond.
    await openDialogAt([(first[0] + second[0]) / 2, (first[1] + second[1]) / 2], "Bond Properties");
    await dialog.locator('div[data-testid="type"]').click();
    await page.getByRole("option", { name: "Double", exact: true }).click();
    await apply();

    // The first atom becomes sulfur.
    // Where the atom is now: the editor may have redrawn the structure.
    const [atom] = await oxygens();
    await openDialogAt(atom, "Atom Properties");
    await dialog.locator('input[name="label"]').fill("S");
    await apply();

    // What the editor now holds is sulfur monoxide, S=O.
    const analysed = page.waitForRequest((r) => r.url().endsWith("/molecules/analyze") && r.method() === "POST");
    await page.getByRole("button", { name: "Validate & build 3D" }).click();
    const sent = JSON.parse((await analysed).postData());
    const molfile = Object.values(sent).find((v) => typeof v === "string" && v.includes("M  END"));
    const lines = molfile.split("\n");
    const counts = lines[3];
    const atoms = lines.slice(4, 4 + Number.parseInt(counts.slice(0, 3), 10)).map((l) => l.slice(31, 34).trim());
    const bonds = lines.slice(4 + atoms.length, 4 + atoms.length + Number.parseInt(counts.slice(3, 6), 10)).map((l) => Number.parseInt(l.slice(6, 9), 10));
    expect([atoms.sort(), bonds]).toEqual([["O", "S"], [2]]);
    await page.locator(".studio-inspector h2", { hasText: "OS" }).waitFor({ timeout: 60000 });
    await page.screenshot({ path: artifactPath("studio-dialogs-1280.png"), fullPage: true });

    expect(await page.evaluate(() => window.__cspViolations)).toEqual([]);
    expect(problems).toEqual([]);
    expect(consoleErrors()).toEqual({ errors: [], failed: [] });
  } finally {
    await context.close();
  }
});

