// The assistant's peers for the browser suite: a real gnome-keyring on a
// private session bus (tests/support/ai/private-keyring.sh), the stand-in
// HTTPS model server (tests/support/ai/model_server.py) with a certificate
// made by openssl for it, and the test build of the control plane, whose
// provider transport trusts that certificate.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { BUILD_DIR, REPO, tempDir } from "./harness.js";

const SUPPORT = path.join(REPO, "tests/support/ai");
export const TEST_CONTROL_PLANE =
  process.env.QUVELA_TEST_CONTROL_PLANE || path.join(BUILD_DIR, "tests/support/quvela-control-plane-testing");

// The first line a child prints that starts with `prefix`, without it.
function firstLine(child, prefix, limitMs = 60000) {
  return new Promise((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => reject(new Error(`no "${prefix}" line: ${seen}`)), limitMs);
    child.stdout.on("data", (chunk) => {
      seen += chunk.toString();
      const line = seen.split("\n").find((l) => l.startsWith(prefix));
      if (line !== undefined && seen.includes("\n")) {
        clearTimeout(timer);
        resolve(line.slice(prefix.length).trim());
      }
    });
    child.once("exit", (code) => reject(new Error(`exited with ${code} before "${prefix}": ${seen}`)));
  });
}

export async function startKeyring() {
  const work = tempDir("quvela-e2e-keyring-");
  const child = spawn("bash", [path.join(SUPPORT, "private-keyring.sh"), work], { stdio: ["pipe", "pipe", "inherit"] });
  child.stdin.write("quvela-e2e-keyring\n");
  const address = await firstLine(child, "ready ");
  const exited = new Promise((resolve) => child.once("exit", resolve));
  return {
    address,
    // The script stops what it started, by their ids, once its input closes.
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}

export async function startModelServer() {
  const dir = tempDir("quvela-e2e-model-");
  const cert = path.join(dir, "model.pem");
  const key = path.join(dir, "model.key");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=quvela e2e model",
    "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE",
  ], { stdio: "ignore" });
  const served = path.join(dir, "served");
  mkdirSync(served);
  const script = (reply) => {
    writeFileSync(path.join(served, "reply.tmp"), JSON.stringify(reply));
    renameSync(path.join(served, "reply.tmp"), path.join(served, "reply.json"));
  };
  script({ status: 200, body: "{}" });
  const child = spawn("/usr/bin/python3", [path.join(SUPPORT, "model_server.py"), "--dir", served, "--cert", cert, "--key", key], {
    stdio: ["ignore", "pipe", "inherit"],
    detached: true,
  });
  const port = Number(await firstLine(child, "port "));
  return {
    cert,
    origin: `https://127.0.0.1:${port}`,
    script,
    // Every request's bytes so far, in order.
    requests() {
      const out = [];
      for (let n = 1; ; n += 1) {
        try {
          out.push(readFileSync(path.join(served, `request-${n}.bin`), "utf8"));
        } catch {
          return out;
        }
      }
    },
    async stop() {
      const exited = new Promise((resolve) => child.once("exit", resolve));
      process.kill(-child.pid, "SIGTERM");
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A chat-completion reply of the OpenAI-compatible form.
export function chatReply(text, calls = []) {
  const message = { role: "assistant", content: text };
  if (calls.length) {
    message.tool_calls = calls.map((c) => ({
      id: c.id,
      type: "function",
      function: { name: c.name, arguments: JSON.stringify(c.arguments) },
    }));
  }
  return { status: 200, body: JSON.stringify({ id: "chatcmpl-e2e", choices: [{ index: 0, message }] }) };
}
