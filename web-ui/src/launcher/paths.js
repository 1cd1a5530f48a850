// Local paths from the file dialog as file:// URIs, and the file name a
// status line shows for a field's value.
import { TEXT } from "../texts.js";

function encodeSegments(segments) {
  return segments.map((segment) => encodeURIComponent(segment)).join("/");
}

// Backslashes become "/"; a file:// text is kept as it is; a drive path keeps
// its drive letter and colon unencoded; any other path must be absolute.
export function pathToFileUri(path) {
  const text = String(path ?? "").replace(/\\/g, "/");
  if (/^file:\/\//i.test(text)) return text;
  const drive = /^([A-Za-z]):\/(.*)$/s.exec(text);
  if (drive) return `file:///${drive[1]}:/${encodeSegments(drive[2].split("/"))}`;
  if (!text.startsWith("/")) throw new Error(TEXT.launcher.invalidPath);
  return `file://${encodeSegments(text.split("/"))}`;
}

function safeDecode(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    // A malformed escape in a pasted URI shows as typed.
    return text;
  }
}

export function isFileUri(value) {
  return /^file:\/\//i.test(String(value ?? "").trim());
}

// The path part of a file:// URI (after the authority), without query or
// fragment.
export function fileUriPath(value) {
  const rest = String(value ?? "").trim().slice("file://".length);
  const slash = rest.indexOf("/");
  const path = slash < 0 ? "" : rest.slice(slash);
  return path.replace(/[?#].*$/s, "");
}

export function displayFileName(value) {
  const text = String(value ?? "").trim();
  if (isFileUri(text)) {
    const segments = fileUriPath(text).split("/").filter(Boolean);
    return segments.length ? safeDecode(segments[segments.length - 1]) : "";
  }
  const parts = text.split(/[/\\]/);
  return parts[parts.length - 1];
}
