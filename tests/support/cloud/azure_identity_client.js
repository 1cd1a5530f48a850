// The Azure identity library's default credential chain, as an independent
// client of the token stand-ins: asks for one token of the scope given as
// the first argument, with the environment this process was started with,
// and prints {"token", "expires_on"} (epoch milliseconds) as JSON.
"use strict";
const { DefaultAzureCredential } = require("@azure/identity");

async function main() {
  const scope = process.argv[2];
  const token = await new DefaultAzureCredential().getToken(scope);
  process.stdout.write(JSON.stringify({ token: token.token, expires_on: token.expiresOnTimestamp }) + "\n");
}

main().catch((error) => {
  process.stderr.write(`${error.name}: ${error.message}\n`);
  process.exit(1);
});
