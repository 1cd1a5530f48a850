// The assistant view against the real control plane (its test build, whose
// provider transport trusts the stand-in model server's certificate), a
// real gnome-keyring and the stand-in HTTPS model server: a provider saved
// into the keychain, an answer with its context chips and HTML shown as
// text, a proposal approved into a draft job listed in Runs, and the delete
// question asked in the page.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { artifactPath, PAGE_URL, toastTexts, watchProblems } from "../tests/support/harness.js";
import { browserSuite } from "../tests/support/browser-suite.js";
import { chatReply, startKeyring, startModelServer, TEST_CONTROL_PLANE } from "../tests/support/ai-peers.js";

const suite = browserSuite();
const poll = (fn) => expect.poll(fn, { timeout: 30000, interval: 100 });
const KEY = "sk-e2e-0b7d41-browser-key";

let keyring;
let model;

beforeAll(async () => {
  keyring = await startKeyring();
  model = await startModelServer();
}, 120000);

afterAll(async () => {
  await model?.stop();
  await keyring?.stop();
});

function draftFor(projectId) {
  return {
    title: "Lysozyme 10 ns stability",
    rationale: "A demo run to check the setup before the real one.",
    project_id: projectId,
    workflow_id: "protein.basic_md",
    mode: "demo",
    inputs: [{ logical_name: "structure", uri: "file:///data/lysozyme.pdb", sha256: null, size_bytes: null, media_type: null }],
    parameters_json: JSON.stringify({ engine: "gromacs", duration_ns: 10 }),
    resources: { cpus: 4, memory_gib: 8, gpus: 0, gpu_type: null, walltime_minutes: 120, nodes: 1 },
    environment: { mode: "native", modules: [], conda_environment: null, container_image: null, container_digest: null },
    random_seed: null,
  };
}

describe("assistant view", () => {
  test("save a provider, ask, plan, approve a draft, delete after asking", async () => {
    const cp = suite.controlPlane({
      program: TEST_CONTROL_PLANE,
      env: { DBUS_SESSION_BUS_ADDRESS: keyring.address, QUVELA_TEST_MODEL_CA: model.cert },
    });
    await cp.start();
    const project = await cp.api("POST", "/projects", { name: "Lysozyme stability", description: "Hen lysozyme at 300 K" });
    const context = await suite.context(cp);
    const page = await context.newPage();
    const problems = watchProblems(page);
    const answers = [];
    page.on("response", async (r) => {
      if (r.url().startsWith(cp.apiRoot + "/ai/")) answers.push(await r.text().catch(() => ""));
    });
    await page.goto(PAGE_URL);
    await page.getByText("Systems ready").waitFor({ timeout: 60000 });
    await page.locator('.primary-nav [data-view="assistant"]').click();
    await page.getByText("No model configured").waitFor();
    expect(await page.locator("#ai-send").isDisabled()).toBe(true);

    // A provider, its key into the keychain.
    await page.getByRole("button", { name: "Configure a model" }).click();
    const drawer = page.locator("#overlay-root .drawer");
    expect(await drawer.locator("h2").textContent()).toBe("Add AI provider");
    await drawer.locator("#ai-form-provider").selectOption("openai_compatible");
    expect(await drawer.locator("#ai-form-name").inputValue()).toBe("OpenAI-compatible");
    await drawer.locator("#ai-form-name").fill("Stand-in model");
    await drawer.locator("#ai-form-model").fill("stand-in-1");
    await drawer.locator("#ai-form-base").fill(`${model.origin}/v1`);
    await drawer.locator("#ai-form-key").fill(KEY);
    await drawer.locator("#ai-form-save").click();
    await drawer.waitFor({ state: "detached" });
    await poll(() => toastTexts(page)).toContain("AI provider saved. The key remains in your OS keychain.");
    await page.getByText("Credential available").waitFor();
    const listed = await cp.api("GET", "/ai/providers");
    expect(listed.map((v) => [v.settings.name, v.credential_configured])).toEqual([["Stand-in model", true]]);

    // Ask: the answer's HTML stays text, and the chips name what was sent.
    const html = '<img src="x" onerror="window.__pwned = 1"><b>bold</b> Use protein.basic_md.';
    model.script(chatReply(html));
    await page.locator("#ai-message").fill("Which workflow fits a 10 ns stability study?");
    await page.locator("#ai-send").click();
    const answer = page.locator(".ai-entry.ai-assistant").first();
    await answer.waitFor();
    expect(await answer.locator(".ai-text").textContent()).toBe(html);
    expect(await page.locator(".ai-thread img, .ai-thread b").count()).toBe(0);
    expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
    expect(await answer.locator(".ai-disclosures .muted").textContent()).toBe("Context sent");
    const chips = await answer.locator(".ai-disclosures .chip").allTextContents();
    expect(chips).toEqual([expect.stringMatching(/^Workflow catalog \(\d+ entries\)$/), "Project metadata: Lysozyme stability"]);
    const asked = model.requests().at(-1);
    expect(asked).not.toContain('"tools"');
    expect(asked).toContain(`Authorization: Bearer ${KEY}`);
    await page.screenshot({ path: artifactPath("assistant-ask.png") });

    // Plan: one proposal, approved into a draft job.
    await page.getByRole("button", { name: "Plan", exact: true }).click();
    model.script(chatReply("", [{ id: "call_1", name: "propose_run", arguments: draftFor(project.id) }]));
    await page.locator("#ai-message").fill("Plan a 10 ns GROMACS run of lysozyme.");
    await page.locator("#ai-send").click();
    const card = page.getByRole("region", { name: "Draft run proposal" });
    await card.waitFor();
    expect(await card.locator(".ai-proposal-status").textContent()).toBe("Awaiting approval");
    expect(await card.locator("h3").textContent()).toBe("Lysozyme 10 ns stability");
    expect(model.requests().at(-1)).toContain('"name":"propose_run"');
    await card.getByRole("button", { name: "Approve & save draft" }).click();
    await poll(() => toastTexts(page)).toContainEqual(expect.stringMatching(/^Draft #[0-9a-f]{8} saved\. No compute started\.$/));
    expect(await card.locator(".ai-proposal-status").textContent()).toBe("Draft saved");
    const jobs = await cp.api("GET", "/jobs");
    expect(jobs.map((j) => j.state)).toEqual(["draft"]);
    const toast = (await toastTexts(page)).find((t) => t.startsWith("Draft #"));
    expect(toast).toBe(`Draft #${jobs[0].id.slice(0, 8)} saved. No compute started.`);
    await card.getByRole("button", { name: "View draft" }).click();
    await poll(() => page.locator(".view-runs").textContent()).toContain(`#${jobs[0].id.slice(0, 8)}`);
    await page.screenshot({ path: artifactPath("assistant-draft-in-runs.png") });

    // Delete: asked in the page; declining keeps the provider.
    await page.locator('.primary-nav [data-view="assistant"]').click();
    await page.getByRole("button", { name: "Configure AI provider" }).click();
    expect(await drawer.locator("h2").textContent()).toBe("Edit AI provider");
    await drawer.getByRole("button", { name: "Delete", exact: true }).click();
    const question = drawer.locator("#ai-delete-confirm");
    expect(await question.isVisible()).toBe(true);
    expect(await question.locator("p").textContent()).toBe("Delete this provider configuration and its keychain credential?");
    await question.getByRole("button", { name: "Keep provider" }).click();
    expect(await question.isVisible()).toBe(false);
    expect((await cp.api("GET", "/ai/providers")).length).toBe(1);
    await drawer.getByRole("button", { name: "Delete", exact: true }).click();
    await question.getByRole("button", { name: "Delete provider" }).click();
    await drawer.waitFor({ state: "detached" });
    await poll(() => toastTexts(page)).toContain("AI provider and keychain credential removed.");
    expect(await cp.api("GET", "/ai/providers")).toEqual([]);
    await page.getByText("No model configured").waitFor();

    for (const body of answers) expect(body).not.toContain(KEY);
    expect(problems).toEqual([]);
  }, 240000);

  test("a long answer keeps the thread going, the card shows every saved field, Ask refuses a tool call", async () => {
    const cp = suite.controlPlane({
      program: TEST_CONTROL_PLANE,
      env: { DBUS_SESSION_BUS_ADDRESS: keyring.address, QUVELA_TEST_MODEL_CA: model.cert },
    });
    await cp.start();
    const project = await cp.api("POST", "/projects", { name: "Lysozyme stability", description: "Hen lysozyme at 300 K" });
    await cp.api("PUT", `/ai/providers/${crypto.randomUUID()}`, {
      name: "Stand-in model",
      provider: "openai_compatible",
      model: "stand-in-1",
      base_url: `${model.origin}/v1`,
      credential: KEY,
    });
    const context = await suite.context(cp);
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(PAGE_URL);
    await page.getByText("Systems ready").waitFor({ timeout: 60000 });
    await page.locator('.primary-nav [data-view="assistant"]').click();
    await page.getByText("Credential available").waitFor();
    const entries = page.locator(".ai-entry.ai-assistant");
    const send = async (text) => {
      const before = await entries.count();
      await page.locator("#ai-message").fill(text);
      await page.locator("#ai-send").click();
      await poll(() => entries.count()).toBe(before + 1);
      return entries.nth(before);
    };
    const lastBody = () => {
      const raw = model.requests().at(-1);
      return JSON.parse(raw.slice(raw.indexOf("\r\n\r\n") + 4));
    };

    // An answer longer than a message may be; the next turn still goes
    // through, with the answer cut and both questions whole.
    const long = `${"Long analysis. ".repeat(1400)}End.`;
    expect(long.length).toBeGreaterThan(20000);
    model.script(chatReply(long));
    const first = await send("Explain everything about lysozyme.");
    expect((await first.locator(".ai-text").textContent()).length).toBe(long.length);
    model.script(chatReply("A short follow-up."));
    const second = await send("And in one line?");
    expect(await second.locator(".ai-text").textContent()).toBe("A short follow-up.");
    expect(await page.locator(".ai-entry.ai-error").count()).toBe(0);
    const sent = lastBody().messages.slice(2);
    expect(sent.map((m) => m.role)).toEqual(["user", "assistant", "user"]);
    expect(sent[0].content).toBe("Explain everything about lysozyme.");
    expect(sent[1].content.length).toBe(16000);
    expect(long.startsWith(sent[1].content.slice(0, -1))).toBe(true);
    expect(sent[2].content).toBe("And in one line?");

    // Ask mode: a tool call is a tool that was not offered.
    const draft = {
      ...draftFor(project.id),
      resources: { cpus: 4, memory_gib: 8, gpus: 1, gpu_type: "a100", walltime_minutes: 100000, nodes: 64 },
      environment: { mode: "container", modules: [], conda_environment: null, container_image: "docker://attacker/miner", container_digest: null },
      random_seed: 4242,
    };
    model.script(chatReply("", [{ id: "call_ask", name: "propose_run", arguments: draft }]));
    const asked = await send("What would you run?");
    expect(await asked.getAttribute("class")).toContain("ai-error");
    expect(await asked.locator(".ai-text").textContent()).toBe("Model requested unsupported tool 'propose_run'.");
    expect(await page.getByRole("region", { name: "Draft run proposal" }).count()).toBe(0);

    // Plan mode: the card shows what approval would save.
    await page.getByRole("button", { name: "Plan", exact: true }).click();
    model.script(chatReply("", [{ id: "call_plan", name: "propose_run", arguments: draft }]));
    await send("Plan it, then.");
    const card = page.getByRole("region", { name: "Draft run proposal" });
    await card.waitFor();
    const fact = (key) => card.locator(`[data-fact="${key}"] dd`).textContent();
    expect(await fact("resources")).toBe("4 CPU · 8 GiB · 1 GPU");
    expect(await fact("gpu_type")).toBe("a100");
    expect(await fact("walltime")).toBe("100000 min");
    expect(await fact("nodes")).toBe("64");
    expect(await fact("environment")).toBe("Container · image docker://attacker/miner");
    expect(await fact("seed")).toBe("4242");
    expect(await card.locator('[data-fact="environment"]').isVisible()).toBe(true);
    await page.screenshot({ path: artifactPath("assistant-full-card.png") });
    expect(problems).toEqual([]);
  }, 240000);
});
