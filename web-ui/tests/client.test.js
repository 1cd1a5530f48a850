// The request function against a real loopback server: every failure becomes
// one sentence, and time limits are counted as the page promises.
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { ApiError, request, requestBytes } from "../src/api/client.js";
import { TEXT } from "../src/texts.js";
import { resetState, setApiRoot, state } from "../src/shell/state.js";
import { startStubServer } from "./support/stub-server.js";

const SERVER_FAILED =
  "The control plane could not complete the request. Your entries were kept; retry when the service is available.";
const FIVE_ISSUES = ["first issue", { message: "second issue" }, "", { message: "fourth issue" }, "fifth issue", "sixth"];

// Every byte value once, and a UTF-8 sequence cut in half: a download that
// went through a text decoder would change them.
const BINARY = Buffer.concat([Buffer.from(Array.from({ length: 256 }, (_, i) => i)), Buffer.from("é").subarray(0, 1)]);

let server;
beforeAll(async () => {
  server = await startStubServer({
    "/api/v1/s401": { status: 401, json: { detail: "Missing or invalid launch token." } },
    "/api/v1/s403": { status: 403, json: { detail: "no" } },
    "/api/v1/s429-retry": { status: 429, headers: { "Retry-After": "7" }, json: { detail: "slow down" } },
    "/api/v1/s429-date": { status: 429, headers: { "Retry-After": "Wed, 21 Oct 2026 07:28:00 GMT" }, json: {} },
    "/api/v1/s429": { status: 429, json: {} },
    "/api/v1/s504": {
      status: 504,
      json: {
        detail:
          "Scientific software installation exceeded 14 minutes and was stopped. Check the network connection, then try again.",
      },
    },
    "/api/v1/s500": { status: 500, raw: "Internal Server Error" },
    "/api/v1/s502": { status: 502, json: { detail: "Scientific software installation failed: conda exited with code 1" } },
    "/api/v1/s418": { status: 418 },
    "/api/v1/s409": {
      status: 409,
      json: {
        detail: {
          message: "Required scientific software is missing on this compute target.",
          environment_preflight: { ready: false },
        },
      },
    },
    "/api/v1/s422-list": {
      status: 422,
      json: { detail: [{ type: "missing", loc: ["body", "name"], msg: "Field required" }] },
    },
    "/api/v1/s422-long-list": {
      status: 422,
      json: {
        detail: [
          { type: "string_too_long", loc: ["body", "messages", 2, "content"], msg: "String should have at most 16000 characters" },
          { type: "enum", loc: ["body", "mode"], msg: "Input should be 'ask', 'plan' or 'operate'" },
          { type: "missing", loc: ["body"], msg: "Field required" },
          "x: y",
          { type: "missing", loc: ["body", "fifth"], msg: "not shown" },
        ],
      },
    },
    "/api/v1/s422-object": {
      status: 422,
      json: { detail: { message: "Workflow inputs or parameters are invalid.", issues: FIVE_ISSUES } },
    },
    "/api/v1/s422-issues-only": { status: 422, json: { detail: { issues: ["only issue"] } } },
    "/api/v1/s204": { status: 204 },
    "/api/v1/not-json": { status: 200, raw: "<html>hello</html>" },
    "/api/v1/ok": { status: 200, json: { answer: 42 } },
    "/api/v1/hang": { hang: true },
    "/api/v1/bytes": { status: 200, raw: BINARY, headers: { "Content-Type": "chemical/x-pdb" } },
  });
});
afterAll(() => server.close());
afterEach(() => {
  vi.useRealTimers();
  resetState();
  delete globalThis.window;
});

function atServer() {
  setApiRoot(`${server.origin}/api/v1`);
}

async function failure(path, options, call = request) {
  try {
    await call(path, options);
  } catch (error) {
    return error;
  }
  throw new Error(`${path} did not fail`);
}

describe("status sentences", () => {
  test.each([
    ["/s401", 401, TEXT.api.unauthorized, "Missing or invalid launch token."],
    ["/s403", 403, "This session is not allowed to perform that action. Check access and try again; your entries were kept.", "no"],
    ["/s429-retry", 429, "The control plane is receiving too many requests. Wait 7 seconds before retrying. Your entries were kept.", "slow down"],
    ["/s429", 429, "The control plane is receiving too many requests. Wait briefly before retrying. Your entries were kept.", null],
    ["/s429-date", 429, "The control plane is receiving too many requests. Wait briefly before retrying. Your entries were kept.", null],
    [
      "/s504",
      504,
      `Scientific software installation exceeded 14 minutes and was stopped. Check the network connection, then try again. ${SERVER_FAILED}`,
      "Scientific software installation exceeded 14 minutes and was stopped. Check the network connection, then try again.",
    ],
    ["/s500", 500, SERVER_FAILED, null],
    // A detail without its stop gets one before the sentence that follows.
    ["/s502", 502, `Scientific software installation failed: conda exited with code 1. ${SERVER_FAILED}`, "Scientific software installation failed: conda exited with code 1"],
    ["/s418", 418, "Request failed (418). Your entries were kept.", null],
    ["/s409", 409, "Required scientific software is missing on this compute target.", expect.objectContaining({ environment_preflight: { ready: false } })],
    ["/s422-list", 422, "name: Field required", [{ type: "missing", loc: ["body", "name"], msg: "Field required" }]],
    [
      "/s422-long-list",
      422,
      "messages.2.content: String should have at most 16000 characters · mode: Input should be 'ask', 'plan' or 'operate' · Field required · x: y",
      expect.any(Array),
    ],
    [
      "/s422-object",
      422,
      "Workflow inputs or parameters are invalid. first issue · second issue · fourth issue",
      expect.objectContaining({ message: "Workflow inputs or parameters are invalid." }),
    ],
    ["/s422-issues-only", 422, "only issue", { issues: ["only issue"] }],
  ])("%s", async (path, status, message, data) => {
    atServer();
    const error = await failure(path);
    expect(error).toBeInstanceOf(ApiError);
    expect(error.name).toBe("ApiError");
    expect(error.message).toBe(message);
    expect(error.status).toBe(status);
    expect(error.code).toBe(`http_${status}`);
    expect(error.data).toEqual(data);
  });
});

describe("answers", () => {
  test("a 204 gives none and a body that is not JSON gives an empty object", async () => {
    atServer();
    expect(await request("/s204", { method: "DELETE" })).toBeNull();
    expect(await request("/not-json")).toEqual({});
    expect(await request("/ok")).toEqual({ answer: 42 });
  });

  test("headers: JSON type always, the caller's over it, the token last", async () => {
    atServer();
    state.token = "t".repeat(40);
    await request("/ok", { method: "POST", body: "{}", headers: { "content-type": "text/plain", "X-Extra": "1", Authorization: "Bearer caller" } });
    const seen = server.requests.at(-1);
    expect(seen.method).toBe("POST");
    expect(seen.headers["content-type"]).toBe("text/plain");
    expect(seen.headers["x-extra"]).toBe("1");
    expect(seen.headers.authorization).toBe(`Bearer ${"t".repeat(40)}`);

    state.token = "";
    await request("/ok");
    const plain = server.requests.at(-1);
    expect(plain.method).toBe("GET");
    expect(plain.headers["content-type"]).toBe("application/json");
    expect(plain.headers.authorization).toBeUndefined();
  });

  test("a closed port is the network sentence with status 0", async () => {
    const closed = await startStubServer({});
    const origin = closed.origin;
    await closed.close();
    setApiRoot(`${origin}/api/v1`);
    const error = await failure("/ok");
    expect(error).toMatchObject({ message: TEXT.api.network, status: 0, code: "network", data: null });
  });
});

describe("time limits", () => {
  test("1,500 ms is reported as 2 seconds", async () => {
    atServer();
    const started = Date.now();
    const error = await failure("/hang", { timeoutMs: 1500 });
    expect(Date.now() - started).toBeGreaterThanOrEqual(1400);
    expect(error).toMatchObject({
      message: "The request timed out after 2 seconds. Your entries were kept; check the connection and try again.",
      status: 0,
      code: "timeout",
    });
  });

  test("the window's requestTimeoutMs replaces the default; a call's own limit replaces both", async () => {
    atServer();
    globalThis.window = { __QUVELA_CONFIG__: { requestTimeoutMs: 300 } };
    expect((await failure("/hang")).message).toContain("after 1 seconds");
    globalThis.window.__QUVELA_CONFIG__.requestTimeoutMs = -5;
    const error = await failure("/hang", { timeoutMs: 2100 });
    expect(error.message).toContain("after 3 seconds");
  });

  test.each([
    ["a limit above the ceiling is cut to 900 s", { timeoutMs: 2000000 }, 900000],
    ["without any limit the default is 30 s", {}, 30000],
    ["a limit that is not finite falls back to the default", { timeoutMs: Infinity }, 30000],
  ])("%s", async (_name, options, limit) => {
    atServer();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    let settled = null;
    const pending = request("/hang", options).catch((error) => (settled = error));
    await vi.advanceTimersByTimeAsync(limit - 1);
    expect(settled).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    await pending;
    expect(settled.code).toBe("timeout");
    expect(settled.message).toBe(TEXT.api.timeout(limit / 1000));
  });
});

describe("downloads", () => {
  test("the bytes as sent, with the token and no content type", async () => {
    atServer();
    state.token = "d".repeat(40);
    const blob = await requestBytes("/bytes");
    expect(Buffer.from(await blob.arrayBuffer()).equals(BINARY)).toBe(true);
    const seen = server.requests.at(-1);
    expect(seen.method).toBe("GET");
    expect(seen.headers.authorization).toBe(`Bearer ${"d".repeat(40)}`);
    expect(seen.headers["content-type"]).toBeUndefined();
    expect(await requestBytes("/not-json", { text: true })).toBe("<html>hello</html>");
  });

  const bytesFailure = (path, options) => failure(path, options, requestBytes);

  const worded = (status, detail) => (typeof detail === "string" ? `own: ${detail}` : `own ${status}`);
  test.each([
    ["a refusal in the request's words", "/s401", {}, { message: TEXT.api.unauthorized, status: 401, code: "http_401" }],
    ["a refusal without a body", "/s418", {}, { message: "Request failed (418). Your entries were kept.", status: 418 }],
    ["a refusal the caller words, with the detail", "/s403", { refused: worded }, { message: "own: no", status: 403, data: "no" }],
    ["a refusal the caller words, without one", "/s500", { refused: worded }, { message: "own 500", status: 500, data: null }],
    ["a time limit", "/hang", { timeoutMs: 300 }, { message: TEXT.api.timeout(1), status: 0, code: "timeout" }],
  ])("%s", async (_name, path, options, expected) => {
    atServer();
    const error = await bytesFailure(path, options);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject(expected);
  });

  test("a closed port is the network sentence", async () => {
    const closed = await startStubServer({});
    const origin = closed.origin;
    await closed.close();
    setApiRoot(`${origin}/api/v1`);
    expect(await bytesFailure("/bytes")).toMatchObject({ message: TEXT.api.network, status: 0, code: "network" });
  });
});
