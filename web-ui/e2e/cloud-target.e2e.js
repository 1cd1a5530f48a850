// A cloud target that cannot run jobs, as the launcher shows it: the real
// control plane against the Google stand-in, whose bucket goes missing after
// the profile's live check passed. The ctest
// CloudRefusals.TheLauncherNeverCallsATargetWithoutItsBucketReady starts the
// stand-in, runs this file with the variables below and keeps the stand-in
// up while it runs; without them there is no target to reach.
import { writeFileSync } from "node:fs";
import { describe, expect, test } from "vitest";
import { artifactPath, PAGE_URL, REPO, watchProblems } from "../tests/support/harness.js";
import { browserSuite } from "../tests/support/browser-suite.js";
import { TEXT } from "../src/texts.js";

const PROGRAM = process.env.QUVELA_E2E_CLOUD_PROGRAM ?? "";
const CREDENTIALS = process.env.QUVELA_E2E_GCP_CREDENTIALS ?? "";
const STORAGE_SETTINGS = process.env.QUVELA_E2E_GCP_STORAGE_SETTINGS ?? "";
const CONFIG = process.env.QUVELA_E2E_GCP_CONFIG ?? "";
const R = TEXT.launcher.preflight;
const MISSING = "Cloud Storage bucket was not found.";

const suite = browserSuite();
const poll = (fn, timeout = 60000) => expect.poll(fn, { timeout, interval: 100 });

describe.runIf(PROGRAM && CREDENTIALS && STORAGE_SETTINGS && CONFIG)("a cloud target without its bucket", () => {
  test("the launcher names the missing bucket and never says ready", async () => {
    const cp = suite.controlPlane({ program: PROGRAM, env: { GOOGLE_APPLICATION_CREDENTIALS: CREDENTIALS } });
    await cp.start();
    const config = JSON.parse(CONFIG);
    writeFileSync(STORAGE_SETTINGS, "{}");
    const profile = await cp.api("POST", "/compute-profiles", { name: "Google Batch", backend_type: "gcp_batch", config });
    // Checked while the bucket was there: the profile is offered.
    const discovered = await cp.api("GET", `/compute-profiles/${profile.id}/capabilities`);
    expect(discovered.warnings).not.toContain(MISSING);
    writeFileSync(STORAGE_SETTINGS, JSON.stringify({ absent_buckets: [config.gcs_bucket] }));

    const context = await suite.context(cp);
    const picked = `${REPO}/tests/fixtures/protein/met-enkephalin.pdb`;
    await context.addInitScript((picked) => {
      window.__QUVELA_FILE_PICKER__ = () => Promise.resolve(picked);
    }, picked);
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(PAGE_URL);
    await page.getByText("Systems ready").waitFor({ timeout: 60000 });
    await page.locator('.primary-nav [data-view="workflows"]').click();
    await page.locator('[data-workflow="protein.basic_md"]').click();
    await page.locator("#run-form").waitFor();
    expect(await page.locator('#run-form [name="profile_id"]').inputValue()).toBe(profile.id);
    await page.locator('[data-file-picker="structure"]').click();

    const panel = page.locator("#workflow-environment");
    await poll(() => panel.locator("h3").textContent()).toBe(R.targetBlocked);
    expect(await panel.locator("p").first().textContent()).toBe(`${MISSING} ${R.targetTail}`);
    expect(await panel.getAttribute("data-tone")).toBe("warning");
    expect(await panel.textContent()).not.toContain(TEXT.launcher.environment.ready);
    expect(await panel.locator("[data-env-install]").count()).toBe(0);
    expect(await page.locator("#run-submit").isDisabled()).toBe(true);
    await page.screenshot({ path: artifactPath("cloud-target-missing-bucket.png"), fullPage: true });

    // The check that found it is the profile's last live check now.
    const checks = await cp.api("GET", "/compute-profiles/live-checks");
    expect(checks.find((c) => c.profile_id === profile.id)).toMatchObject({ ok: false, message: MISSING });
    expect(problems).toEqual([]);
    writeFileSync(STORAGE_SETTINGS, "{}");
  });
});
