// The Blob SDK for Node (@azure/storage-blob) as the baseline of Blob
// staging: one file sent by BlockBlobClient.uploadFile in 8 MiB blocks, at
// the given concurrency (its own default when none is given), to the
// account's production name, which the host map it runs in sends to the
// emulator; the test CA stands in for the system's bundle.
//
//   node blob_sdk_upload.js SPEC_JSON
//   {"account_url", "container", "name", "file", "token", "api_version",
//    "concurrency"?}
//
// The requests carry the given service version (the one our client sends):
// the emulator refuses the SDK's newer one.
//
// Prints one JSON line: {"ms": the upload's wall time}.
"use strict";
const { BlobServiceClient } = require("@azure/storage-blob");

const BLOCK = 8 * 1024 * 1024;

async function main() {
  const spec = JSON.parse(process.argv[2]);
  const credential = { getToken: async () => ({ token: spec.token, expiresOnTimestamp: Date.now() + 3600 * 1000 }) };
  const service = new BlobServiceClient(spec.account_url, credential, { retryOptions: { maxTries: 1 } });
  const blob = service.getContainerClient(spec.container).getBlockBlobClient(spec.name);
  blob.storageClientContext.pipeline.addPolicy({
    name: "emulatorServiceVersion",
    sendRequest: (request, next) => {
      request.headers.set("x-ms-version", spec.api_version);
      return next(request);
    },
  });
  const options = { blockSize: BLOCK, maxSingleShotSize: BLOCK };
  if (spec.concurrency) options.concurrency = spec.concurrency;
  const start = process.hrtime.bigint();
  await blob.uploadFile(spec.file, options);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  process.stdout.write(JSON.stringify({ ms }) + "\n");
}

main().catch((error) => {
  // A RestError's stack names no cause: its status and code do.
  const detail = error && (error.statusCode || error.code) ? ` (HTTP ${error.statusCode} ${error.code}: ${error.message})` : "";
  process.stderr.write(String((error && error.stack) || error) + detail + "\n");
  process.exit(1);
});
