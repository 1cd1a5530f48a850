// Google's auth library for Node (google-auth-library, pinned in
// package-lock.json under googleapis) as an independent client of the token
// stand-in: it buys an access token with the key file given, as the library
// builds the grant, over connections to the stand-in's loopback address
// that trust the test CA alone. Nothing is looked up by name.
//
//   node gcp_auth_client.js SPEC_JSON
//   {"host", "port", "ca", "key_file"}
//
// Prints one JSON line: {"token"} or {"error"}.
"use strict";
const https = require("node:https");

const { GoogleAuth } = require("google-auth-library");
const { standInAgent } = require("./stand_in_agent");

async function main() {
  const spec = JSON.parse(process.argv[2]);
  // The library's requests take Node's global agent.
  https.globalAgent = standInAgent(spec, false);
  const auth = new GoogleAuth({
    keyFilename: spec.key_file,
    scopes: ["https://www.googleapis.com/auth/cloud-platform"],
  });
  try {
    const client = await auth.getClient();
    const answer = await client.getAccessToken();
    process.stdout.write(JSON.stringify({ token: answer.token }) + "\n");
  } catch (error) {
    const data = error.response && error.response.data;
    process.stdout.write(JSON.stringify({ error: (data && data.error) || String(error.message) }) + "\n");
  }
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack) + "\n");
  process.exit(1);
});
