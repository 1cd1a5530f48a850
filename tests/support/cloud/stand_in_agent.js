// The host map of the Node clients: an HTTPS agent whose connections go to
// the stand-in's loopback address and trust the test CA alone, while the
// client's host name stays in the request line, the Host header and the TLS
// server name. Nothing is looked up by name.
"use strict";
const fs = require("node:fs");
const https = require("node:https");
const tls = require("node:tls");

// spec: {"host", "port", "ca"}.
function standInAgent(spec, keepAlive) {
  const agent = new https.Agent({ keepAlive, ca: fs.readFileSync(spec.ca) });
  agent.createConnection = (options, callback) =>
    tls.connect({ ...options, host: spec.host, port: spec.port, servername: options.servername || options.host },
                callback);
  return agent;
}

module.exports = { standInAgent };
