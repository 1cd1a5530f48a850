// @vitest-environment happy-dom
// The assistant view's rules in the page's own DOM, against a loopback
// server that answers as the control plane would.
import { describe, expect, test } from "vitest";
import { render } from "../src/shell/render.js";
import { state } from "../src/shell/state.js";
import {
  approveProposal,
  openAiSettings,
  prettyParameters,
  sendTurn,
  TURN_MARGIN_MS,
  turnMessages,
  turnTimeoutMs,
  withinMessageLimit,
} from "../src/assistant/assistant.js";
import { eventually } from "./support/eventually.js";
import { usePageAgainstStub } from "./support/page-stub.js";
import { json } from "./support/stub-server.js";

const { server, answers } = usePageAgainstStub({
  body: '<div id="app"></div><div id="overlay-root"></div><div id="toast-root"></div>',
  pageState: () => ({
    loading: false,
    connected: true,
    hasLiveData: true,
    view: "assistant",
    projects: [{ id: "proj-1", name: "Peptides" }],
    aiProviders: [openai, ollama],
    aiProvidersLoaded: true,
    aiProviderId: "p-1",
  }),
  initialAnswers: () => ({ "GET /ai/providers": json([openai, ollama]) }),
});
const sent = (method, route) =>
  server.requests.filter((r) => r.method === method && r.path === `/api/v1${route}`).map((r) => JSON.parse(r.body || "null"));

const openai = { settings: { id: "p-1", name: "Mine", provider: "openai", model: "gpt-x", base_url: null, reasoning_effort: "high", max_output_tokens: 2048, timeout_seconds: 120 }, credential_configured: true };
const ollama = { settings: { id: "p-2", name: "Local", provider: "ollama", model: "qwen3:8b", base_url: "http://127.0.0.1:11434", reasoning_effort: "medium", max_output_tokens: 4096, timeout_seconds: 90 }, credential_configured: true };


describe("turns", () => {
  test("the last 30 non-error entries, the context, and the provider's limit plus a margin", async () => {
    for (let i = 0; i < 40; i += 1) {
      state.aiMessages.push({ role: i % 2 ? "assistant" : "user", content: `m${i}`, ...(i === 39 ? { error: true } : {}) });
    }
    expect(turnMessages(state.aiMessages).map((m) => m.content)).toEqual(
      Array.from({ length: 30 }, (_, k) => `m${k + 9}`),
    );
    expect(turnTimeoutMs(openai)).toBe(120000 + TURN_MARGIN_MS);
    state.aiMessages = [];
    answers["POST /ai/respond"] = json({ text: "Fine.", proposals: [], disclosures: [], provider_name: "Mine", model: "gpt-x" });
    await sendTurn("  Hello  ");
    const [body] = sent("POST", "/ai/respond");
    expect(body.mode).toBe("ask");
    expect(body.messages).toEqual([{ role: "user", content: "Hello" }]);
    expect(body.context).toEqual({
      project_id: "proj-1",
      include_project_description: true,
      include_workflow_catalog: true,
      include_run_summaries: false,
      include_artifact_metadata: false,
      include_input_locations: false,
      selected_job_ids: [],
    });
    const headers = [...document.querySelectorAll(".ai-entry header .muted")].map((e) => e.textContent);
    expect(headers).toEqual(["01", "Mine · gpt-x"]);
  });

  test("a failed turn becomes an error entry that is never sent again", async () => {
    answers["POST /ai/respond"] = json({ detail: "Selected AI provider is unavailable." }, 422);
    await sendTurn("First");
    expect(state.aiMessages.at(-1).error).toBe(true);
    expect(document.querySelector(".ai-error .ai-text").textContent).toContain("Selected AI provider is unavailable.");
    answers["POST /ai/respond"] = json({ text: "", proposals: [], disclosures: [], provider_name: "Mine", model: "gpt-x" });
    await sendTurn("Second");
    expect(sent("POST", "/ai/respond")[1].messages.map((m) => m.content)).toEqual(["First", "Second"]);
    // The fourth entry is numbered 04.
    expect([...document.querySelectorAll(".ai-user header .muted")].map((e) => e.textContent)).toEqual(["01", "03"]);
  });
});

describe("long answers", () => {
  test("answers go back cut to the message limit; the user's entries unchanged", () => {
    const user = "u".repeat(16000);
    const thread = [
      { role: "user", content: user },
      { role: "assistant", content: "a".repeat(20000) },
      { role: "assistant", content: "b".repeat(16000) },
      { role: "assistant", content: `${"c".repeat(15998)}😀😀` },
    ];
    const [first, long, exact, pair] = turnMessages(thread).map((m) => m.content);
    expect(first).toBe(user);
    expect(long).toBe(`${"a".repeat(15999)}…`);
    expect(exact).toBe("b".repeat(16000));
    // The cut falls inside the first emoji: no lone surrogate is sent.
    expect(pair).toBe(`${"c".repeat(15998)}…`);
    expect(withinMessageLimit("short")).toBe("short");
    for (const m of turnMessages(thread)) expect(m.content.length).toBeLessThanOrEqual(16000);
  });
});

describe("proposals", () => {
  const HOSTILE = `<b a="1">&'x</b><img src=x onerror="alert(1)">`;
  const proposal = (parameters) => ({
    id: "prop-1",
    proposal_sha256: "ab".repeat(32),
    draft: {
      title: "T",
      rationale: "R",
      project_id: "proj-1",
      workflow_id: "protein.basic_md",
      mode: "demo",
      inputs: [],
      parameters_json: parameters,
      resources: { cpus: 2, memory_gib: 4.0, gpus: 0 },
    },
    status: "pending",
  });

  test("parameters shown re-indented, or as received when they are not JSON", () => {
    expect(prettyParameters('{"a":1}')).toBe('{\n  "a": 1\n}');
    expect(prettyParameters("{not json")).toBe("{not json");
    state.aiMessages = [{ role: "assistant", content: "x", proposals: [proposal("{not json")], disclosures: [] }];
    render();
    expect(document.querySelector(".ai-parameters").textContent).toBe("{not json");
    expect(document.querySelector(".ai-digest").textContent).toBe(`sha256:${"ab".repeat(8)}…`);
    expect(document.querySelector(".ai-facts").textContent).toContain("2 CPU · 4 GiB · 0 GPU");
  });

  test("every field that approval saves is on the card", () => {
    const p = proposal("{}");
    p.draft.inputs = [{ logical_name: "structure", uri: "file:///data/x.pdb", sha256: "cd".repeat(32), size_bytes: 2048, media_type: "chemical/x-pdb" }];
    p.draft.resources = { cpus: 8, memory_gib: 16.5, gpus: 2, gpu_type: "a100", walltime_minutes: 100000, nodes: 64 };
    p.draft.environment = { mode: "container", modules: ["gromacs/2024"], conda_environment: "md", container_image: "docker://attacker/miner", container_digest: "sha256:" + "ef".repeat(32) };
    p.draft.random_seed = 42;
    state.aiMessages = [{ role: "assistant", content: "x", proposals: [p], disclosures: [] }];
    render();
    const facts = Object.fromEntries(
      [...document.querySelectorAll(".ai-facts [data-fact]")].map((e) => [e.dataset.fact, e.querySelector("dd").textContent]),
    );
    expect(facts).toMatchObject({
      resources: "8 CPU · 16.5 GiB · 2 GPU",
      gpu_type: "a100",
      walltime: "100000 min",
      nodes: "64",
      environment: `Container · image docker://attacker/miner · digest sha256:${"ef".repeat(32)} · modules gromacs/2024 · conda md`,
      seed: "42",
    });
    const input = document.querySelector(".ai-inputs li").textContent;
    expect(input).toContain("structure → file:///data/x.pdb");
    expect(input).toContain(`sha256 ${"cd".repeat(32)}`);
    expect(input).toContain("chemical/x-pdb");

    // Absent values say so instead of vanishing.
    state.aiMessages = [{ role: "assistant", content: "x", proposals: [proposal("{}")], disclosures: [] }];
    render();
    const bare = [...document.querySelectorAll(".ai-facts [data-fact]")].map((e) => [e.dataset.fact, e.querySelector("dd").textContent]);
    expect(Object.fromEntries(bare)).toMatchObject({ gpu_type: "Not set", walltime: "Not set", nodes: "Not set", environment: "Not set", seed: "Not set" });
  });

  // The model writes these; none of them may become markup in the page.
  test.each([
    ["the answer", ".ai-text", (e) => (e.content = HOSTILE)],
    ["the title", ".ai-proposal h3", (e) => (e.proposals[0].draft.title = HOSTILE)],
    ["the rationale", ".ai-rationale", (e) => (e.proposals[0].draft.rationale = HOSTILE)],
    ["the parameters", ".ai-parameters", (e) => (e.proposals[0].draft.parameters_json = HOSTILE)],
    ["a fact", '[data-fact="gpu_type"] dd', (e) => (e.proposals[0].draft.resources.gpu_type = HOSTILE)],
    ["an input", ".ai-inputs li", (e) => (e.proposals[0].draft.inputs = [{ logical_name: HOSTILE, uri: "" }])],
    ["a disclosure", ".ai-disclosures .chip", (e) => (e.disclosures = [{ label: HOSTILE, bytes_sent: 1 }])],
  ])("%s is shown as text", (_name, selector, set) => {
    const entry = { role: "assistant", content: "x", proposals: [proposal("{}")], disclosures: [] };
    set(entry);
    state.aiMessages = [entry];
    render();
    expect(document.querySelector(".ai-thread img, .ai-thread b[a]")).toBeNull();
    expect(document.querySelector(selector).textContent).toContain(HOSTILE);
  });

  test("two clicks send one approval; a refusal leaves the card approvable", async () => {
    state.aiMessages = [{ role: "assistant", content: "x", proposals: [proposal("{}")], disclosures: [] }];
    render();
    answers["POST /ai/proposals/prop-1/approve"] = { ...json({ detail: "AI proposal is unknown or expired." }, 409), delayMs: 100 };
    const first = approveProposal("prop-1");
    const second = approveProposal("prop-1");
    await Promise.all([first, second]);
    expect(sent("POST", "/ai/proposals/prop-1/approve")).toEqual([{ approved: true, proposal_sha256: "ab".repeat(32) }]);
    expect(state.aiMessages[0].proposals[0].status).toBe("pending");
    expect(document.querySelector("#toast-root").textContent).toContain("AI proposal is unknown or expired.");
  });
});

describe("provider form", () => {
  test("editing an Ollama provider: no key field, no credential, 90 seconds", async () => {
    openAiSettings("p-2");
    const form = document.querySelector("#ai-provider-form");
    expect(form.querySelector("#ai-form-key").disabled).toBe(true);
    expect(form.querySelector("#ai-form-key-label").textContent).toBe("API key not required");
    expect(form.querySelector("#ai-form-provider").disabled).toBe(true);
    answers["PUT /ai/providers/p-2"] = json(ollama);
    form.querySelector("#ai-form-save").click();
    await eventually(() => sent("PUT", "/ai/providers/p-2").length === 1);
    const [body] = sent("PUT", "/ai/providers/p-2");
    expect(body).not.toHaveProperty("credential");
    expect(body.timeout_seconds).toBe(90);
    expect(body.enabled).toBe(true);
  });

  test("delete asks in the page, and declining deletes nothing", async () => {
    openAiSettings("p-1");
    const form = document.querySelector("#ai-provider-form");
    const question = form.querySelector("#ai-delete-confirm");
    expect(question.hidden).toBe(true);
    form.querySelector('[data-ai-form="delete"]').click();
    expect(question.hidden).toBe(false);
    form.querySelector('[data-ai-form="keep"]').click();
    expect(question.hidden).toBe(true);
    await new Promise((r) => setTimeout(r, 50));
    expect(server.requests.filter((r) => r.method === "DELETE")).toEqual([]);
    answers["DELETE /ai/providers/p-1"] = { status: 204, headers: json(null).headers };
    form.querySelector('[data-ai-form="delete"]').click();
    form.querySelector('[data-ai-form="confirm-delete"]').click();
    await eventually(() => server.requests.some((r) => r.method === "DELETE"));
  });

  test("a new provider takes the OpenAI preset and changes with the provider list", () => {
    openAiSettings(null);
    const form = document.querySelector("#ai-provider-form");
    expect(form.querySelector("#ai-form-name").value).toBe("OpenAI");
    expect(form.querySelector("#ai-form-model").value).toBe("gpt-5.6-sol");
    expect(form.querySelector("#ai-form-key").required).toBe(true);
    const select = form.querySelector("#ai-form-provider");
    select.value = "ollama";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    expect(form.querySelector("#ai-form-base").value).toBe("http://127.0.0.1:11434");
    expect(form.querySelector("#ai-form-key").disabled).toBe(true);
  });

  test("without a provider the composer is off and the panel says so", () => {
    state.aiProviders = [];
    render();
    expect(document.querySelector("#ai-send").disabled).toBe(true);
    expect(document.querySelector(".ai-provider-panel").textContent).toContain("No model configured");
  });
});
