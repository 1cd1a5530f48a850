// The pinned clients load on this Node and build their clients without any
// network; the Blob emulator starts on loopback, and the Blob client writes a
// blob through it and reads the same bytes back.
"use strict";
const assert = require("node:assert");
const crypto = require("node:crypto");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");

const { S3Client } = require("@aws-sdk/client-s3");
const { Storage } = require("@google-cloud/storage");
const { google } = require("googleapis");
const { BlobServiceClient, StorageSharedKeyCredential } = require("@azure/storage-blob");
const { BatchServiceClient, BatchSharedKeyCredentials } = require("@azure/batch");

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves once the emulator says it listens; rejects when it exits first.
function listening(child) {
  return new Promise((resolve, reject) => {
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      if (seen.includes("successfully listens")) resolve();
    });
    child.stderr.on("data", (chunk) => (seen += chunk));
    child.once("exit", (code) => reject(new Error(`azurite-blob exited with ${code} before listening:\n${seen}`)));
  });
}

async function main() {
  new S3Client({ region: "us-east-1", credentials: { accessKeyId: "AKIDQUVELATEST", secretAccessKey: "unused" } });
  new Storage({ projectId: "quvela-test" });
  assert.strictEqual(typeof google.batch({ version: "v1" }).projects.locations.jobs.create, "function");
  new BatchServiceClient(new BatchSharedKeyCredentials("quvela", Buffer.from("unused").toString("base64")),
                         "https://quvela.westeurope.batch.azure.com");

  // An account of this run only, so that no key is written down anywhere.
  const account = "quvelatest";
  const key = crypto.randomBytes(64).toString("base64");
  const location = fs.mkdtempSync(path.join(os.tmpdir(), "quvela-azurite-"));
  const port = await freePort();
  const emulator = spawn(process.execPath,
    [require.resolve("azurite/dist/src/blob/main.js"), "--blobHost", "127.0.0.1", "--blobPort", String(port),
     "--location", location, "--disableTelemetry", "--skipApiVersionCheck"],
    { env: { ...process.env, AZURITE_ACCOUNTS: `${account}:${key}` }, stdio: ["ignore", "pipe", "pipe"] });
  try {
    await listening(emulator);
    const service = new BlobServiceClient(`http://127.0.0.1:${port}/${account}`,
                                          new StorageSharedKeyCredential(account, key));
    const container = service.getContainerClient("stages");
    await container.create();
    const bytes = Buffer.from("quvela stage \u00e9\n");
    await container.getBlockBlobClient("a/b.txt").upload(bytes, bytes.length);
    const back = await container.getBlobClient("a/b.txt").downloadToBuffer();
    assert.ok(back.equals(bytes), "the emulator gave back other bytes");
  } finally {
    // Its files go only once it has ended: a busy emulator still writes them.
    const ended = new Promise((resolve) => (emulator.exitCode !== null || emulator.signalCode !== null
      ? resolve() : emulator.once("exit", resolve)));
    emulator.kill();
    await ended;
    fs.rmSync(location, { recursive: true, force: true });
  }
  console.log("clients load; Azurite round trip ok");
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
