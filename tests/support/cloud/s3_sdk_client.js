// The AWS SDK for JavaScript (@aws-sdk/client-s3, pinned in package-lock.json)
// as an independent S3 client: it sends the PutObject and HeadObject calls a
// test lists to the production name of the bucket, as the SDK builds the
// request, over a connection to the stand-in's loopback address that trusts the
// test CA alone. Nothing is looked up by name.
//
//   node s3_sdk_client.js SPEC_JSON
//   {"host", "port", "ca", "region", "access_key", "secret", "session_token"?, "calls": [
//      {"op": "put", "bucket", "key", "body", "checksum_sha256"?,
//       "if_none_match"?, "metadata"?, "owner"?} |
//      {"op": "head", "bucket", "key", "owner"?}]}
//
// Prints one JSON line: for each call {"status", "code"} (code "" when it
// succeeded) and, for a head, its "metadata".
"use strict";
const fs = require("node:fs");
const https = require("node:https");
const tls = require("node:tls");

const { S3Client, PutObjectCommand, HeadObjectCommand } = require("@aws-sdk/client-s3");

async function main() {
  const spec = JSON.parse(process.argv[2]);
  const agent = new https.Agent({ keepAlive: true, ca: fs.readFileSync(spec.ca) });
  // The host map: the SDK's host name stays in the request line, the Host
  // header and the TLS server name; only the socket goes to the stand-in.
  agent.createConnection = (options, callback) =>
    tls.connect({ ...options, host: spec.host, port: spec.port, servername: options.servername || options.host },
                callback);
  const client = new S3Client({
    region: spec.region,
    credentials: { accessKeyId: spec.access_key, secretAccessKey: spec.secret,
                   ...(spec.session_token ? { sessionToken: spec.session_token } : {}) },
    requestHandler: { httpsAgent: agent },
    maxAttempts: 1,
  });
  const results = [];
  for (const call of spec.calls) {
    const input = { Bucket: call.bucket, Key: call.key };
    if (call.owner) input.ExpectedBucketOwner = call.owner;
    let command;
    if (call.op === "put") {
      input.Body = Buffer.from(call.body, "utf8");
      if (call.checksum_sha256) input.ChecksumSHA256 = call.checksum_sha256;
      if (call.if_none_match) input.IfNoneMatch = call.if_none_match;
      if (call.metadata) input.Metadata = call.metadata;
      command = new PutObjectCommand(input);
    } else if (call.op === "head") {
      command = new HeadObjectCommand(input);
    } else {
      throw new Error(`unknown call ${call.op}`);
    }
    try {
      const answer = await client.send(command);
      const result = { status: answer.$metadata.httpStatusCode, code: "" };
      if (call.op === "head") result.metadata = answer.Metadata || {};
      results.push(result);
    } catch (error) {
      if (!error.$metadata) throw error;
      results.push({ status: error.$metadata.httpStatusCode, code: error.Code || error.name });
    }
  }
  agent.destroy();
  console.log(JSON.stringify(results));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
