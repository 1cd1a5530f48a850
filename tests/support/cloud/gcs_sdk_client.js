// Google's Cloud Storage library for Node (@google-cloud/storage, pinned in
// package-lock.json) as an independent client of the fake Cloud Storage:
// it buys its token with the key file given and makes the calls listed, as
// the library builds them, over connections to the stand-in's loopback
// address that trust the test CA alone. Nothing is looked up by name.
//
//   node gcs_sdk_client.js SPEC_FILE
//   {"host", "port", "ca", "key_file", "bucket", "calls": [CALL, ...]}
//   CALL: {"op": "save", "name", "data", "metadata", "ifGenerationMatch"}
//         {"op": "metadata", "name"}
//         {"op": "download", "name", "start", "end"}   (both optional)
//         {"op": "compose", "sources": [names], "destination"}
//         {"op": "list", "prefix"}                      (every page)
//         {"op": "delete", "name", "ifGenerationMatch"}
//         {"op": "upload", "name", "path", "metadata"}    (a local file, create-only)
//         {"op": "download_to", "name", "path"}           (into a local file)
//
// Prints one JSON line: a list with one answer per call, or {"error": code}.
"use strict";
const fs = require("node:fs");
const https = require("node:https");
const tls = require("node:tls");

const { Storage } = require("@google-cloud/storage");

function facts(metadata) {
  return { size: Number(metadata.size), generation: String(metadata.generation), metadata: metadata.metadata || {} };
}

async function perform(bucket, call) {
  const file = call.name === undefined ? null : bucket.file(call.name);
  switch (call.op) {
    case "save": {
      const options = { resumable: false, metadata: { metadata: call.metadata || {} } };
      if (call.ifGenerationMatch !== undefined) options.preconditionOpts = { ifGenerationMatch: call.ifGenerationMatch };
      await file.save(Buffer.from(call.data, "utf8"), options);
      const [metadata] = await file.getMetadata();
      return facts(metadata);
    }
    case "metadata": {
      const [metadata] = await file.getMetadata();
      return facts(metadata);
    }
    case "download": {
      const options = { validation: call.start === undefined ? "md5" : false };
      if (call.start !== undefined) Object.assign(options, { start: call.start, end: call.end });
      const [data] = await file.download(options);
      return { data: data.toString("utf8") };
    }
    case "compose": {
      const [composed] = await bucket.combine(call.sources, call.destination);
      const [metadata] = await composed.getMetadata();
      return facts(metadata);
    }
    case "list": {
      const [files] = await bucket.getFiles({ prefix: call.prefix, autoPaginate: true });
      return { names: files.map((f) => f.name) };
    }
    case "delete": {
      const options = call.ifGenerationMatch === undefined ? {} : { ifGenerationMatch: call.ifGenerationMatch };
      await file.delete(options);
      return { deleted: true };
    }
    case "upload": {
      await bucket.upload(call.path, { destination: call.name, resumable: false,
                                       metadata: { metadata: call.metadata || {} },
                                       preconditionOpts: { ifGenerationMatch: 0 } });
      return { uploaded: true };
    }
    case "download_to": {
      fs.mkdirSync(require("node:path").dirname(call.path), { recursive: true });
      await file.download({ destination: call.path });
      return { downloaded: true };
    }
    default:
      throw new Error("unknown call " + call.op);
  }
}

async function main() {
  // In a file: a thousand calls do not fit one argument.
  const spec = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
  // The host map: the library's host name stays in the request line, the
  // Host header and the TLS server name; only the socket goes to the
  // stand-in. The library keeps agents of its own, so every agent does so.
  const ca = fs.readFileSync(spec.ca);
  https.Agent.prototype.createConnection = (options, callback) =>
    tls.connect({ ...options, host: spec.host, port: spec.port, ca,
                  servername: options.servername || options.host }, callback);
  const storage = new Storage({ keyFilename: spec.key_file, projectId: "quvela-test",
                                retryOptions: { autoRetry: false } });
  const bucket = storage.bucket(spec.bucket);
  const answers = [];
  for (const call of spec.calls) {
    try {
      answers.push(await perform(bucket, call));
    } catch (error) {
      answers.push({ error: error.code === undefined ? String(error.message) : error.code });
    }
  }
  process.stdout.write(JSON.stringify(answers) + "\n");
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack) + "\n");
  process.exit(1);
});
