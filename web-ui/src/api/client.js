// The one request function of the page: JSON in and out, the bearer token,
// a time limit, and one error type whose message is a finished sentence.
import { TEXT } from "../texts.js";
import { getApiRoot, pageConfig, state } from "../shell/state.js";

export const DEFAULT_TIMEOUT_MS = 30000;
export const MAX_TIMEOUT_MS = 900000;

export class ApiError extends Error {
  constructor(message, { status = 0, code = "request_failed", data = null } = {}) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.data = data;
  }
}

export function requestLimit(timeoutMs) {
  let limit = DEFAULT_TIMEOUT_MS;
  const configured = pageConfig().requestTimeoutMs;
  if (typeof timeoutMs === "number" && Number.isFinite(timeoutMs) && timeoutMs > 0) limit = timeoutMs;
  else if (typeof configured === "number" && configured > 0) limit = configured;
  return Math.min(limit, MAX_TIMEOUT_MS);
}

function issueText(entry) {
  if (typeof entry === "string") return entry;
  return entry && typeof entry === "object" && typeof entry.message === "string" ? entry.message : "";
}

// One entry of the request-validation list: where (without the leading
// "body", "path" or "query") and what.
function validationText(entry) {
  if (typeof entry === "string") return entry;
  if (!entry || typeof entry !== "object") return "";
  const message = typeof entry.msg === "string" ? entry.msg : issueText(entry);
  if (!message) return "";
  const loc = Array.isArray(entry.loc) ? entry.loc.map(String) : [];
  if (["body", "path", "query"].includes(loc[0])) loc.shift();
  return loc.length ? `${loc.join(".")}: ${message}` : message;
}

// The server's own words: a text detail, an object's message followed by up
// to four of its issues, or up to four entries of a validation list.
export function detailText(detail) {
  if (Array.isArray(detail)) return detail.slice(0, 4).map(validationText).filter(Boolean).join(" · ");
  const isObject = detail !== null && typeof detail === "object";
  const head = typeof detail === "string" ? detail : isObject ? issueText(detail) : "";
  const issues =
    isObject && Array.isArray(detail.issues)
      ? detail.issues.slice(0, 4).map(issueText).filter(Boolean).join(" · ")
      : "";
  return [head, issues].filter(Boolean).join(" ");
}

function retryAfterSeconds(response) {
  const value = (response.headers.get("retry-after") || "").trim();
  return /^\d+$/.test(value) ? value : "";
}

export function statusMessage(status, detail, retryAfter = "") {
  if (status === 401) return TEXT.api.unauthorized;
  if (status === 403) return TEXT.api.forbidden;
  if (status === 429) return TEXT.api.tooMany(retryAfter);
  if (status >= 500) return TEXT.api.serverError(detail);
  return TEXT.api.otherStatus(detail, status);
}

async function readBody(response) {
  if (response.status === 204) return null;
  const text = await response.text();
  try {
    return JSON.parse(text);
  } catch {
    return {};
  }
}

// One exchange with the control plane: the bearer token, the time limit
// (which covers the body as well), and one ApiError for every failure.
// `read` takes a successful response's body; `refused(status, detail,
// retryAfter)` words a refused one. Downloads send no content type, so a
// plain GET stays a simple request.
async function exchange(path, options, { json, read, refused }) {
  const { timeoutMs, headers: extraHeaders, ...fetchOptions } = options;
  const headers = new Headers(json ? { "Content-Type": "application/json" } : {});
  new Headers(extraHeaders ?? {}).forEach((value, name) => headers.set(name, value));
  if (state.token) headers.set("Authorization", `Bearer ${state.token}`);

  const limit = requestLimit(timeoutMs);
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, limit);
  try {
    const response = await fetch(getApiRoot() + path, {
      ...fetchOptions,
      method: fetchOptions.method ?? "GET",
      headers,
      signal: controller.signal,
    });
    if (response.status >= 200 && response.status <= 299) return await read(response);
    const body = await readBody(response);
    const detail = body && typeof body === "object" && "detail" in body ? body.detail : null;
    throw new ApiError(refused(response.status, detail, retryAfterSeconds(response)), {
      status: response.status,
      code: `http_${response.status}`,
      data: detail ?? null,
    });
  } catch (error) {
    if (error instanceof ApiError) throw error;
    if (timedOut) {
      throw new ApiError(TEXT.api.timeout(Math.ceil(limit / 1000)), { status: 0, code: "timeout" });
    }
    throw new ApiError(TEXT.api.network, { status: 0, code: "network" });
  } finally {
    clearTimeout(timer);
  }
}

const readJson = (response) => readBody(response);
const readText = (response) => response.text();
const readBlob = (response) => response.blob();
const jsonRefusal = (status, detail, retryAfter) => statusMessage(status, detailText(detail), retryAfter);

export async function request(path, options = {}) {
  // `text: true` answers a success with the body's text as it came (the run
  // record export keeps its number tokens exactly).
  const { text: asText = false, ...rest } = options;
  return exchange(path, rest, { json: true, read: asText ? readText : readJson, refused: jsonRefusal });
}

// A download: the body's bytes as a Blob (or its text with `text: true`),
// through the same token, time limit and failures as `request`. A download
// whose refusal the page words itself passes `refused(status, detail)`.
export async function requestBytes(path, options = {}) {
  const { text: asText = false, refused = jsonRefusal, ...rest } = options;
  return exchange(path, rest, { json: false, read: asText ? readText : readBlob, refused });
}

// The message of any failure, as the page shows it.
export function failureMessage(error) {
  return error instanceof Error ? error.message : String(error);
}
