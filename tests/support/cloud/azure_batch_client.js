// The Batch SDK for Node (@azure/batch) as an independent client of the fake
// Azure Batch: it reads the pool, adds a job with metadata and its task,
// sets the job to end with its tasks, reads both back, reads a prepared
// task's stdout.txt by ranges (one past the end, one of a missing file),
// terminates that task and deletes its job, over connections to the
// stand-in's loopback address that trust the test CA alone.
//
//   node azure_batch_client.js SPEC_JSON
//   {"host", "port", "ca", "token", "account_url", "pool_id", "job_id",
//    "prepared_job_id", "task"}
//
// Prints one JSON line: {"pool", "job", "task", "range", "past_end",
// "missing", "terminated", "deleted"} or fails with the error on standard
// error.
"use strict";
const msRest = require("@azure/ms-rest-js");
const { BatchServiceClient } = require("@azure/batch");
const { standInAgent } = require("./stand_in_agent");

async function text(stream) {
  const pieces = [];
  for await (const piece of stream) pieces.push(piece);
  return Buffer.concat(pieces).toString("utf8");
}

async function failure(call) {
  try {
    await call();
    return null;
  } catch (error) {
    return { status: error.statusCode, code: error.code };
  }
}

async function main() {
  const spec = JSON.parse(process.argv[2]);
  const agent = standInAgent(spec, false);
  const client = new BatchServiceClient(new msRest.TokenCredentials(spec.token), spec.account_url,
                                        { agentSettings: { http: agent, https: agent }, noRetryPolicy: true });
  const pool = await client.pool.get(spec.pool_id);
  await client.job.add({ id: spec.job_id, poolInfo: { poolId: spec.pool_id },
                         metadata: [{ name: "quvela-request-sha256", value: "r" },
                                    { name: "quvela-idempotency-sha256", value: "i" }] });
  await client.task.add(spec.job_id, spec.task);
  await client.job.patch(spec.job_id, { onAllTasksComplete: "terminatejob" });
  const job = await client.job.get(spec.job_id);
  const task = await client.task.get(spec.job_id, "main");

  const prepared = spec.prepared_job_id;
  const read = (range, name = "stdout.txt") =>
    client.file.getFromTask(prepared, "main", name, { fileGetFromTaskOptions: { ocpRange: range } });
  const range = await text((await read("bytes=2-5")).readableStreamBody);
  const pastEnd = await failure(() => read("bytes=100-8291"));
  const missing = await failure(() => read("bytes=0-8191", "stderr.txt"));
  await client.task.terminate(prepared, "main");
  const terminated = await client.task.get(prepared, "main");
  await client.job.deleteMethod(prepared);
  const deleted = await failure(() => client.job.get(prepared));

  process.stdout.write(JSON.stringify({
    pool: { id: pool.id, state: pool.state },
    job: { id: job.id, metadata: job.metadata, onAllTasksComplete: job.onAllTasksComplete,
           poolId: job.poolInfo.poolId },
    task: { id: task.id, displayName: task.displayName, commandLine: task.commandLine, state: task.state,
            imageName: task.containerSettings.imageName, environment: task.environmentSettings },
    range,
    past_end: pastEnd,
    missing,
    terminated: { state: terminated.state, failure: terminated.executionInfo.failureInfo.code },
    deleted,
  }) + "\n");
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + "\n");
  process.exit(1);
});
