// The run record as the export route wrote it, laid out with two-space
// indentation. The text is re-indented token by token rather than parsed:
// JSON.parse would turn integers beyond 2^53 (provider cursors go up to
// 2^256) into rounded floats.

function skipString(text, start) {
  let i = start + 1;
  while (i < text.length) {
    const c = text[i];
    if (c === "\\") i += 2;
    else if (c === '"') return i + 1;
    else i += 1;
  }
  throw new SyntaxError("Unterminated string in JSON text.");
}

const SCALAR_END = /[\s,:[\]{}"]/;

// Re-indents JSON text as JSON.stringify(value, null, 2) lays it out; strings,
// numbers and literals keep their exact characters.
export function reindentJson(text) {
  const source = String(text);
  const out = [];
  let depth = 0;
  const newline = () => "\n" + "  ".repeat(depth);
  let i = 0;
  while (i < source.length) {
    const c = source[i];
    if (c === " " || c === "\t" || c === "\n" || c === "\r") {
      i += 1;
    } else if (c === '"') {
      const end = skipString(source, i);
      out.push(source.slice(i, end));
      i = end;
    } else if (c === "{" || c === "[") {
      let j = i + 1;
      while (j < source.length && /\s/.test(source[j])) j += 1;
      const close = c === "{" ? "}" : "]";
      if (source[j] === close) {
        out.push(c + close);
        i = j + 1;
      } else {
        depth += 1;
        out.push(c + newline());
        i += 1;
      }
    } else if (c === "}" || c === "]") {
      depth -= 1;
      if (depth < 0) throw new SyntaxError("Unbalanced brackets in JSON text.");
      out.push(newline() + c);
      i += 1;
    } else if (c === ",") {
      out.push("," + newline());
      i += 1;
    } else if (c === ":") {
      out.push(": ");
      i += 1;
    } else {
      let j = i;
      while (j < source.length && !SCALAR_END.test(source[j])) j += 1;
      if (j === i) j += 1;
      out.push(source.slice(i, j));
      i = j;
    }
  }
  if (depth !== 0) throw new SyntaxError("Unbalanced brackets in JSON text.");
  return out.join("");
}
