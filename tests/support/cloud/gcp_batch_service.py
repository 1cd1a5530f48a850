"""Google Cloud Batch v1 and Cloud Logging v2 as documented, for the tests
of the Batch gateway; served by the Google stand-in (gcp_token_service.py),
which checks the bearer token first and hands over requests for
REGION-batch.googleapis.com and logging.googleapis.com.

Batch (JSON as the REST API reads it: either field-name form in requests,
unknown fields refused, camelCase in answers):
  POST   /v1/projects/P/locations/R/jobs?jobId=J&requestId=U   CreateJob
         (R must be the host's region; the job id and label rules are the
         service's; a repeated request id answers the job it created; a
         taken job id is 409 ALREADY_EXISTS)
  GET    /v1/projects/P/locations/R/jobs?pageSize=N&pageToken=T ListJobs
  GET    /v1/projects/P/locations/R/jobs/J                        GetJob
  POST   /v1/projects/P/locations/R/jobs/J:cancel                 CancelJob
  DELETE /v1/projects/P/locations/R/jobs/J                        DeleteJob
  GET    /v1/projects/P/locations/R/operations/O                  GetOperation
  Cancel and delete answer an operation that is not done; the job goes to
  CANCELLATION_IN_PROGRESS (CANCELLED at its next read) or
  DELETION_IN_PROGRESS, and the deletion's operation is done at its
  settings' "delete_polls"-th read (default 1; -1 never), then with
  settings' "delete_error" ({"code", "message"}) or with the job gone.

A project the caller cannot see (any but settings' "projects", default
["quvela-test"], the stand-in's own) is refused as Google refuses a project
that does not exist or is not the caller's: 403 PERMISSION_DENIED.

Logging:
  POST /v2/entries:list {"resourceNames": ["projects/P"], "filter",
       "orderBy": "timestamp asc" | "timestamp desc", "pageSize" (at most
       1000, default 50), "pageToken"}: the filter is comparisons FIELD=VALUE
       (logName, labels.NAME, resource.type, severity; VALUE quoted or
       bare) joined by AND, in parentheses or not; anything else is 400
       INVALID_ARGUMENT. Entries of one timestamp keep the order of their
       insertIds; a page token resumes after the last entry answered, so
       entries that arrive between pages appear where they belong. A page
       holds at most settings' "logging_page" entries.

Control, no token (POST, JSON bodies):
  /_gcp_batch/settings  {"delete_polls", "delete_error", "answer_other_name":
                        CreateJob's answer names another job,
                        "operation_name": DeleteJob's answer names that one}
  /_gcp_batch/create    a job as the service holds it (name, uid, labels,
                        status ...), made without CreateJob
  /_gcp_batch/update    {"name", ...fields}: replaces those fields;
                        "state" sets the status's state and adds a status
                        event (at "at", else now); "script": [states] applied one per GetJob
  /_gcp_batch/state     {"jobs": [...], "created": [{"query", "body"}],
                        "history": {name: [states]}}
  /_gcp_batch/worker    {"command": [...], "metadata_host"}: see below
  /_gcp_batch/rerun     {"name", "job_id", "variables"}: a new job of that
                        one's task groups, its variables added, run at once

With settings' "run_commands" true, a created job's task runs as Batch
would run its container: the first runnable's commands with the task
environment's variables (after settings' "environment", the image's own),
BATCH_JOB_UID, BATCH_TASK_INDEX and BATCH_TASK_COUNT, in a new directory
under DIR/jobs with HOME there. The job moves SCHEDULED, RUNNING while the
process lives, then SUCCEEDED on exit 0, else FAILED with the exit code in
the status event's description. Each line of its standard output and error
becomes a batch_task_logs entry of the job's project, labelled job_uid,
stamped when it was read. A cancel ends the process group; the job is then
CANCELLED. A command whose program is named quvela-cloud-entrypoint runs
the worker this machine built (the command /_gcp_batch/worker gave, by the
production names, ending in the worker's path), with GCE_METADATA_HOST the
metadata server's address.
  /_logging/put         {"project", "log", "labels", "entries": [{"timestamp",
                        "textPayload" | "jsonPayload", "receiveTimestamp"}],
                        or "count", "prefix", "start" (seconds since the
                        epoch), "step" (seconds)}: entries made visible now
  /_logging/state       {"lists": [entries:list request bodies]}
"""
import base64
import bisect
import datetime
import json
import os
import re
import signal
import subprocess
import threading
import urllib.parse
import uuid

import https_base

AS_JSON = [("Content-Type", "application/json; charset=utf-8")]
JOB_ID = re.compile(r"^[a-z](?:[a-z0-9-]{0,61}[a-z0-9])?$")
LABEL_KEY = re.compile(r"^[a-z][a-z0-9_-]{0,62}$")
LABEL_VALUE = re.compile(r"^[a-z0-9_-]{0,63}$")

# The fields of the Job message (and the messages in it) that the tests use.
# A value of None is a map whose keys are free (labels, variables).
SCHEMA = {
    "Job": {"name": None, "uid": None, "priority": None, "taskGroups": ["TaskGroup"],
            "allocationPolicy": "AllocationPolicy", "labels": {}, "status": None, "createTime": None,
            "updateTime": None, "logsPolicy": "LogsPolicy", "notifications": None},
    "TaskGroup": {"name": None, "taskSpec": "TaskSpec", "taskCount": None, "parallelism": None,
                  "schedulingPolicy": None, "taskEnvironments": ["Environment"], "taskCountPerNode": None,
                  "requireHostsFile": None, "permissiveSsh": None, "runAsNonRoot": None},
    "TaskSpec": {"runnables": ["Runnable"], "computeResource": "ComputeResource", "maxRunDuration": None,
                 "maxRetryCount": None, "lifecyclePolicies": None, "environments": {},
                 "volumes": None, "environment": "Environment"},
    "Runnable": {"container": "Container", "script": None, "barrier": None, "displayName": None,
                 "ignoreExitStatus": None, "background": None, "alwaysRun": None,
                 "environment": "Environment", "timeout": None, "labels": {}},
    "Container": {"imageUri": None, "commands": None, "entrypoint": None, "volumes": None, "options": None,
                  "blockExternalNetwork": None, "username": None, "password": None,
                  "enableImageStreaming": None},
    "ComputeResource": {"cpuMilli": None, "memoryMib": None, "bootDiskMib": None},
    "Environment": {"variables": {}, "secretVariables": {}, "encryptedVariables": None},
    "AllocationPolicy": {"location": None, "instances": ["InstancePolicyOrTemplate"],
                         "serviceAccount": "ServiceAccount", "labels": {}, "network": None, "placement": None,
                         "tags": None},
    "InstancePolicyOrTemplate": {"policy": "InstancePolicy", "instanceTemplate": None,
                                 "installGpuDrivers": None, "installOpsAgent": None,
                                 "blockProjectSshKeys": None},
    "InstancePolicy": {"machineType": None, "minCpuPlatform": None, "provisioningModel": None,
                       "accelerators": ["Accelerator"], "bootDisk": None, "disks": None, "reservation": None},
    "Accelerator": {"type": None, "count": None, "installGpuDrivers": None, "driverVersion": None},
    "ServiceAccount": {"email": None, "scopes": None},
    "LogsPolicy": {"destination": None, "logsPath": None, "cloudLoggingOption": None},
}


KNOWN_PROJECTS = ["quvela-test"]


class Refused(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.reply = answer(status, {"error": {"code": status, "message": message, "status": code}})


def answer(status, value):
    return https_base.Reply(status, AS_JSON, json.dumps(value).encode("utf-8"))


def camel(name):
    head, *rest = name.split("_")
    return head + "".join(part[:1].upper() + part[1:] for part in rest)


def normalised(value, message, where):
    """The value in camelCase field names, as the service reads either form."""
    if not isinstance(value, dict):
        raise Refused(400, "INVALID_ARGUMENT", "Invalid value at '%s', expected an object" % where)
    fields = SCHEMA[message]
    out = {}
    for key, item in value.items():
        name = camel(key)
        if name not in fields:
            raise Refused(400, "INVALID_ARGUMENT",
                          "Invalid JSON payload received. Unknown name \"%s\" at '%s': Cannot find field."
                          % (key, where))
        kind = fields[name]
        if isinstance(kind, dict):
            if not isinstance(item, dict) or not all(isinstance(v, str) for v in item.values()):
                raise Refused(400, "INVALID_ARGUMENT", "Invalid map at '%s.%s'" % (where, name))
            out[name] = dict(item)
        elif isinstance(kind, list):
            if not isinstance(item, list):
                raise Refused(400, "INVALID_ARGUMENT", "Invalid list at '%s.%s'" % (where, name))
            out[name] = [normalised(element, kind[0], "%s.%s[%d]" % (where, name, i))
                         for i, element in enumerate(item)]
        elif kind is None:
            out[name] = item
        else:
            out[name] = normalised(item, kind, "%s.%s" % (where, name))
    return out


def rfc3339(moment):
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def now_text():
    return rfc3339(datetime.datetime.now(datetime.timezone.utc))


def nanos_of(text):
    """Nanoseconds since the epoch of an RFC 3339 time with up to nine
    fractional digits."""
    match = re.match(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)$", text or "")
    if not match:
        raise Refused(400, "INVALID_ARGUMENT", "Invalid timestamp")
    zone = "+00:00" if match.group(3) == "Z" else match.group(3)
    seconds = datetime.datetime.fromisoformat(match.group(1) + zone).timestamp()
    return int(seconds) * 10**9 + int((match.group(2) or "0").ljust(9, "0"))


def read_body(body):
    try:
        value = json.loads(body.decode("utf-8")) if body else {}
    except (UnicodeDecodeError, ValueError):
        raise Refused(400, "INVALID_ARGUMENT", "Invalid JSON payload received.")
    return value


class GoogleBatch:
    def __init__(self, directory=None, logging=None):
        self.directory = directory
        self.logging = logging
        self.worker = None
        self.history = {}      # name -> states it went through
        self.processes = {}    # name -> the running task's process
        self.lock = threading.Lock()
        self.jobs = {}         # name -> job (camelCase)
        self.requests = {}     # request id -> job name
        self.scripts = {}      # name -> states still to come, one per GetJob
        self.operations = {}   # name -> {"job", "kind", "reads", "done"}
        self.created = []      # {"query", "body"} of each CreateJob
        self.settings = {}
        self.count = 0

    def control(self, path, body):
        with self.lock:
            if path == "/_gcp_batch/settings":
                self.settings = dict(body)
                return answer(200, {})
            if path == "/_gcp_batch/create":
                job = self.new_job(body["name"], {k: v for k, v in body.items() if k != "name"})
                for key in ("uid", "status", "labels"):
                    if key in body:
                        job[key] = body[key]
                return answer(200, job)
            if path == "/_gcp_batch/update":
                job = self.jobs[body["name"]]
                for key, value in body.items():
                    if key == "state":
                        self.set_state(job, value, body.get("at"))
                    elif key == "script":
                        self.scripts[job["name"]] = list(value)
                    elif key not in ("name", "at"):
                        job[key] = value
                return answer(200, job)
            if path == "/_gcp_batch/state":
                return answer(200, {"jobs": list(self.jobs.values()), "created": self.created,
                                    "history": self.history})
            if path == "/_gcp_batch/worker":
                self.worker = dict(body)
                return answer(200, {})
            if path == "/_gcp_batch/rerun":
                source = self.jobs[body["name"]]
                groups = json.loads(json.dumps(source.get("taskGroups", [])))
                for group in groups:
                    group.pop("name", None)
                    variables = group.setdefault("taskSpec", {}).setdefault("environment", {}).setdefault(
                        "variables", {})
                    variables.update(body.get("variables", {}))
                job = self.new_job(source["name"].rsplit("/", 1)[0] + "/" + body["job_id"],
                                   {"taskGroups": groups, "labels": dict(source.get("labels", {}))})
                self.start_run(job, force=True)
                return answer(200, job)
        return answer(404, {"error": {"code": 404, "message": "no such control", "status": "NOT_FOUND"}})

    def new_job(self, name, body):
        self.count += 1
        moment = now_text()
        job = dict(body)
        job.update({"name": name, "uid": "%s-%s" % (name.rsplit("/", 1)[1][:40], uuid.uuid4().hex[:8]),
                    "status": {"state": "QUEUED", "statusEvents": []}, "createTime": moment,
                    "updateTime": moment})
        for index, group in enumerate(job.get("taskGroups", [])):
            group.setdefault("name", "%s/taskGroups/group%d" % (name, index))
        self.jobs[name] = job
        return job

    def set_state(self, job, state, moment=None, description=None):
        before = job["status"]["state"]
        moment = moment or now_text()
        job["status"]["state"] = state
        job["status"].setdefault("statusEvents", []).append(
            {"type": "STATUS_CHANGED", "eventTime": moment,
             "description": description or "Job state is set from %s to %s." % (before, state)})
        job["updateTime"] = moment
        self.history.setdefault(job["name"], []).append(state)

    def start_run(self, job, force=False):
        if not (force or self.settings.get("run_commands")) or self.directory is None:
            return
        groups = job.get("taskGroups") or [{}]
        spec = groups[0].get("taskSpec", {})
        runnables = spec.get("runnables") or [{}]
        command = list(runnables[0].get("container", {}).get("commands") or [])
        if not command:
            return
        environment = dict(self.settings.get("environment", {}))
        environment.update(spec.get("environment", {}).get("variables", {}))
        environment.update({"BATCH_JOB_UID": job["uid"], "BATCH_TASK_INDEX": "0", "BATCH_TASK_COUNT": "1"})
        if os.path.basename(command[0]) == "quvela-cloud-entrypoint" and self.worker is not None:
            environment["GCE_METADATA_HOST"] = self.worker["metadata_host"]
            command = list(self.worker["command"]) + command[1:]
        self.set_state(job, "SCHEDULED")
        threading.Thread(target=self.run_task, args=(job, command, environment), daemon=True).start()

    def run_task(self, job, command, environment):
        name = job["name"]
        directory = os.path.join(self.directory, "jobs", job["uid"])
        os.makedirs(directory, exist_ok=True)
        env = {"PATH": "/usr/bin:/bin", "HOME": directory}
        env.update(environment)
        project = name.split("/")[1]
        with self.lock:
            if job["status"]["state"] != "SCHEDULED":
                return  # cancelled before it started
            try:
                process = subprocess.Popen(command, cwd=directory, env=env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            except OSError as failure:
                self.set_state(job, "FAILED", description="Task failed to start: %s" % failure)
                return
            self.processes[name] = process
            self.set_state(job, "RUNNING")

        def forward(line):
            if self.logging is not None:
                with self.logging.lock:
                    self.logging.put({"project": project, "labels": {"job_uid": job["uid"], "task_id":
                                      "task/%s-group0-0/0/0" % job["uid"]},
                                      "entries": [{"timestamp": now_text(), "textPayload": line}]})

        exit_code = https_base.wait_forwarding_lines(process, forward)
        with self.lock:
            self.processes.pop(name, None)
            state = job["status"]["state"]
            if state == "CANCELLATION_IN_PROGRESS":
                self.scripts.pop(name, None)
                self.set_state(job, "CANCELLED")
            elif state == "RUNNING":
                if exit_code == 0:
                    self.set_state(job, "SUCCEEDED")
                else:
                    self.set_state(job, "FAILED", description="Job state is set from RUNNING to FAILED for "
                                   "job %s. Job failed due to task failure. Specifically, task %s-group0-0 "
                                   "failed due to the following task event: \"Task state is updated from "
                                   "RUNNING to FAILED on zones/a/instances/b with exit code %d.\""
                                   % (name, job["uid"], exit_code))

    def stop_all(self):
        with self.lock:
            for process in list(self.processes.values()):
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def handle(self, method, path, host, body):
        try:
            with self.lock:
                return self.dispatch(method, path, host, body)
        except Refused as refused:
            return refused.reply

    def dispatch(self, method, raw_path, host, body):
        parsed = urllib.parse.urlsplit(raw_path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(parsed.query, keep_blank_values=True).items()}
        match = re.match(r"^/v1/(projects/([^/]+)/locations/([^/]+))/(jobs|operations)(?:/([^/:]+))?(:cancel)?$",
                         parsed.path)
        if not match:
            raise Refused(404, "NOT_FOUND", "Method not found.")
        parent, region, collection, item, cancel = (match.group(1), match.group(3), match.group(4),
                                                    match.group(5), match.group(6))
        if host.split(":")[0] != region + "-batch.googleapis.com":
            raise Refused(400, "INVALID_ARGUMENT", "Location %s is not served by this endpoint" % region)
        if match.group(2) not in self.settings.get("projects", KNOWN_PROJECTS):
            raise Refused(403, "PERMISSION_DENIED", "Permission denied on resource project %s." % match.group(2))
        if collection == "operations":
            if method != "GET" or not item:
                raise Refused(404, "NOT_FOUND", "Method not found.")
            return self.get_operation(parent + "/operations/" + item)
        if item is None:
            if method == "POST":
                return self.create(parent, query, body)
            if method == "GET":
                return self.list(parent, query)
            raise Refused(404, "NOT_FOUND", "Method not found.")
        name = parent + "/jobs/" + item
        job = self.jobs.get(name)
        if job is None:
            raise Refused(404, "NOT_FOUND", "Job not found: %s" % name)
        if cancel and method == "POST":
            self.set_state(job, "CANCELLATION_IN_PROGRESS")
            process = self.processes.get(name)
            if process is not None:
                # The job ends CANCELLED once its task's process has.
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            else:
                self.scripts[name] = ["CANCELLED"]
            return answer(200, self.operation(name, "cancel"))
        if method == "GET":
            script = self.scripts.get(name)
            if script:
                self.set_state(job, script.pop(0))
            return answer(200, job)
        if method == "DELETE":
            self.set_state(job, "DELETION_IN_PROGRESS")
            return answer(200, self.operation(name, "delete"))
        raise Refused(404, "NOT_FOUND", "Method not found.")

    def create(self, parent, query, body):
        job_id = query.get("jobId", "")
        request_id = query.get("requestId", "")
        if not JOB_ID.match(job_id):
            raise Refused(400, "INVALID_ARGUMENT", "Job id must match ^[a-z]([a-z0-9-]{0,61}[a-z0-9])?$")
        value = read_body(body)
        self.created.append({"query": query, "body": value})
        job = normalised(value, "Job", "job")
        for key, label in job.get("labels", {}).items():
            if not LABEL_KEY.match(key) or not LABEL_VALUE.match(label):
                raise Refused(400, "INVALID_ARGUMENT", "Invalid label %s" % key)
        name = parent + "/jobs/" + job_id
        if request_id and request_id in self.requests:
            return answer(200, self.jobs[self.requests[request_id]])
        if name in self.jobs:
            raise Refused(409, "ALREADY_EXISTS", "Job %s already exists" % name)
        made = self.new_job(name, job)
        if request_id:
            self.requests[request_id] = name
        self.start_run(made)
        if self.settings.get("answer_other_name"):
            return answer(200, dict(made, name=name + "-other"))
        return answer(200, made)

    def list(self, parent, query):
        names = sorted(n for n in self.jobs if n.startswith(parent + "/jobs/"))
        size = int(query.get("pageSize") or 100)
        start = int(query.get("pageToken") or 0)
        page = {"jobs": [self.jobs[n] for n in names[start:start + size]]}
        if start + size < len(names):
            page["nextPageToken"] = str(start + size)
        return answer(200, page)

    def operation(self, job_name, kind):
        self.count += 1
        name = "%s/operations/operation-%d-%s" % (job_name.split("/jobs/")[0], self.count, uuid.uuid4().hex[:8])
        self.operations[name] = {"job": job_name, "kind": kind, "reads": 0}
        if kind == "delete" and self.settings.get("operation_name"):
            name = self.settings["operation_name"]
        return {"name": name, "done": False,
                "metadata": {"@type": "type.googleapis.com/google.cloud.batch.v1.OperationMetadata",
                             "target": job_name, "verb": kind, "createTime": now_text()}}

    def get_operation(self, name):
        entry = self.operations.get(name)
        if entry is None:
            raise Refused(404, "NOT_FOUND", "Operation not found")
        entry["reads"] += 1
        out = {"name": name, "done": False,
               "metadata": {"@type": "type.googleapis.com/google.cloud.batch.v1.OperationMetadata",
                            "target": entry["job"], "verb": entry["kind"]}}
        polls = self.settings.get("delete_polls", 1) if entry["kind"] == "delete" else 1
        if polls != -1 and entry["reads"] >= polls:
            out["done"] = True
            error = self.settings.get("delete_error") if entry["kind"] == "delete" else None
            if error:
                out["error"] = error
            else:
                out["response"] = {"@type": "type.googleapis.com/google.protobuf.Empty"}
                if entry["kind"] == "delete":
                    self.jobs.pop(entry["job"], None)
        return answer(200, out)


FILTER_TERM = re.compile(r'\s*\(?\s*([A-Za-z_][A-Za-z0-9_.]*)\s*=\s*("(?:[^"\\]|\\.)*"|[^\s()"]+)\s*\)?\s*')


def parse_filter(text):
    """The comparisons of a conjunction, as (field, value) pairs."""
    terms = []
    for part in re.split(r"\s+AND\s+", text.strip()) if text.strip() else []:
        match = FILTER_TERM.fullmatch(part)
        if not match:
            raise Refused(400, "INVALID_ARGUMENT", "Unparseable filter: %s" % part)
        field, value = match.group(1), match.group(2)
        if value.startswith('"'):
            value = json.loads(value)
        if not (field in ("logName", "resource.type", "severity") or field.startswith("labels.")):
            raise Refused(400, "INVALID_ARGUMENT", "Unsupported filter field: %s" % field)
        terms.append((field, value))
    return terms


def field_of(entry, field):
    if field.startswith("labels."):
        return entry.get("labels", {}).get(field[len("labels."):])
    if field == "resource.type":
        return entry.get("resource", {}).get("type")
    return entry.get(field)


class CloudLogging:
    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []   # (timestamp nanos, insert order, entry)
        self.lists = []
        self.settings = {}
        self.count = 0

    def control(self, path, body):
        with self.lock:
            if path == "/_logging/put":
                self.put(body)
                return answer(200, {"entries": len(self.entries)})
            if path == "/_logging/settings":
                self.settings = dict(body)
                return answer(200, {})
            if path == "/_logging/state":
                return answer(200, {"lists": self.lists})
        return answer(404, {"error": {"code": 404, "message": "no such control", "status": "NOT_FOUND"}})

    def put(self, body):
        log = "projects/%s/logs/%s" % (body["project"], body.get("log", "batch_task_logs"))
        items = list(body.get("entries", []))
        start = body.get("start", 0)
        for n in range(body.get("count", 0)):
            moment = datetime.datetime.fromtimestamp(start + n * body.get("step", 0.001), datetime.timezone.utc)
            items.append({"timestamp": rfc3339(moment), "textPayload": "%s%d" % (body.get("prefix", ""), n + 1)})
        for item in items:
            self.count += 1
            entry = {"logName": log, "resource": {"type": "generic_task"}, "labels": dict(body.get("labels", {})),
                     "insertId": "%012d" % self.count, "severity": "INFO",
                     "receiveTimestamp": item.get("receiveTimestamp", now_text())}
            entry.update({k: v for k, v in item.items() if k != "receiveTimestamp"})
            stamp = nanos_of(entry["timestamp"]) if "timestamp" in entry else nanos_of(entry["receiveTimestamp"])
            bisect.insort(self.entries, (stamp, entry["insertId"], entry))

    def handle(self, method, path, body):
        try:
            with self.lock:
                if method != "POST" or urllib.parse.urlsplit(path).path != "/v2/entries:list":
                    raise Refused(404, "NOT_FOUND", "Method not found.")
                return self.list(read_body(body))
        except Refused as refused:
            return refused.reply

    def list(self, request):
        self.lists.append(request)
        unknown = set(request) - {"resourceNames", "filter", "orderBy", "pageSize", "pageToken", "projectIds"}
        if unknown:
            raise Refused(400, "INVALID_ARGUMENT", "Unknown name \"%s\"" % sorted(unknown)[0])
        projects = request.get("resourceNames") or []
        if not projects or not all(re.match(r"^projects/[^/]+$", p) for p in projects):
            raise Refused(400, "INVALID_ARGUMENT", "resourceNames must name projects")
        terms = parse_filter(request.get("filter", ""))
        order = request.get("orderBy", "timestamp asc")
        if order not in ("timestamp asc", "timestamp desc"):
            raise Refused(400, "INVALID_ARGUMENT", "Unsupported order: %s" % order)
        size = int(request.get("pageSize") or 50)
        if not 0 < size <= 1000:
            raise Refused(400, "INVALID_ARGUMENT", "page_size must be at most 1000")
        size = min(size, self.settings.get("logging_page", size))
        descending = order == "timestamp desc"
        # self.entries is kept in (timestamp, insertId) order; a token holds
        # the last place answered.
        index = len(self.entries) - 1 if descending else 0
        token = request.get("pageToken")
        if token:
            try:
                stamp, insert_id = json.loads(base64.urlsafe_b64decode(token.encode("ascii")))
            except (ValueError, TypeError):
                raise Refused(400, "INVALID_ARGUMENT", "Invalid page token")
            if descending:
                index = bisect.bisect_left(self.entries, (stamp, insert_id)) - 1
            else:
                index = bisect.bisect_left(self.entries, (stamp, insert_id))
                while index < len(self.entries) and self.entries[index][:2] <= (stamp, insert_id):
                    index += 1
        step = -1 if descending else 1
        page = []
        more = False
        while 0 <= index < len(self.entries):
            item = self.entries[index]
            index += step
            if not (any(item[2]["logName"].startswith(p + "/logs/") for p in projects)
                    and all(field_of(item[2], f) == v for f, v in terms)):
                continue
            if len(page) == size:
                more = True
                break
            page.append(item)
        out = {"entries": [e[2] for e in page]}
        if more:
            last = [page[-1][0], page[-1][1]]
            out["nextPageToken"] = base64.urlsafe_b64encode(json.dumps(last).encode("ascii")).decode("ascii")
        return answer(200, out)
