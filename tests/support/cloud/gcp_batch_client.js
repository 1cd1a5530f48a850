// Google's API client for Node (googleapis, Batch v1 and Logging v2) as an
// independent client of the fake Batch and Logging: it creates a job (twice
// under one request id), reads it, lists its task log page by page, deletes
// it through the operation and reads a missing job, over connections to the
// stand-in's loopback address that trust the test CA alone.
//
//   node gcp_batch_client.js SPEC_JSON
//   {"host", "port", "ca", "token", "parent", "job_id", "request_id", "job",
//    "project", "page_size"}
//
// Prints one JSON line: {"created", "repeated", "state", "lines", "pages",
// "deleted", "missing"} or fails with the error on standard error.
"use strict";
const https = require("node:https");

const { google } = require("googleapis");
const { standInAgent } = require("./stand_in_agent");

async function main() {
  const spec = JSON.parse(process.argv[2]);
  // The client's requests take Node's global agent.
  https.globalAgent = standInAgent(spec, false);
  const auth = new google.auth.OAuth2();
  auth.setCredentials({ access_token: spec.token });
  const region = spec.parent.split("/")[3];
  const batch = google.batch({ version: "v1", auth, rootUrl: `https://${region}-batch.googleapis.com/` });
  const logging = google.logging({ version: "v2", auth });

  const create = () => batch.projects.locations.jobs.create({
    parent: spec.parent, jobId: spec.job_id, requestId: spec.request_id, requestBody: spec.job });
  const created = (await create()).data;
  const repeated = (await create()).data;
  const name = created.name;
  const state = (await batch.projects.locations.jobs.get({ name })).data.status.state;

  const lines = [];
  let pages = 0;
  let pageToken;
  do {
    const requestBody = {
      resourceNames: [`projects/${spec.project}`],
      filter: `logName="projects/${spec.project}/logs/batch_task_logs" AND labels.job_uid="${created.uid}"`,
      orderBy: "timestamp asc",
      pageSize: spec.page_size,
    };
    if (pageToken) requestBody.pageToken = pageToken;
    const page = (await logging.entries.list({ requestBody })).data;
    pages += 1;
    for (const entry of page.entries || []) lines.push(entry.textPayload);
    pageToken = page.nextPageToken;
  } while (pageToken);

  let operation = (await batch.projects.locations.jobs.delete({ name })).data;
  while (!operation.done) operation = (await batch.projects.locations.operations.get({ name: operation.name })).data;
  let missing = null;
  try {
    await batch.projects.locations.jobs.get({ name });
  } catch (error) {
    missing = { status: error.status, reason: error.response && error.response.data.error.status };
  }
  process.stdout.write(JSON.stringify({
    created: { name, uid: created.uid, labels: created.labels },
    repeated: { name: repeated.name, uid: repeated.uid },
    state, lines, pages, deleted: operation.done && !operation.error, missing,
  }) + "\n");
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack) + "\n");
  process.exit(1);
});
