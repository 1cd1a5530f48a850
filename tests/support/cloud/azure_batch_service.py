"""Azure Batch's REST API as documented (api-version 2022-10-01.16.0), for
the tests of the Batch gateway, on the cloud stand-ins' HTTPS base. Requests
come under the production name ACCOUNT.REGION.batch.azure.com and carry a
bearer token of the Entra ID stand-in (entra_token_service.py): its "aud"
must be the Batch resource (with its trailing "/" or without) and it must not have expired, else 401.

  GET    /pools/P                          Get Pool (404 PoolNotFound)
  POST   /jobs                             Add Job (201; 409 JobExists); a
         job of a pool that does not exist is taken, as Batch takes it, and
         its tasks stay active until the pool is there
  GET    /jobs/J                           Get Job (404 JobNotFound)
  PATCH  /jobs/J                           Update Job's properties (409
         JobCompleted once the job is no longer active)
  DELETE /jobs/J                           Delete Job (202): the job is
         "deleting" and goes at its settings' "delete_polls"-th Get Job
         after the delete (default 1; -1 never)
  POST   /jobs/J/tasks                     Add Task (201; 409 TaskExists;
         409 JobCompleted when the job is no longer active)
  GET    /jobs/J/tasks/T                   Get Task
  POST   /jobs/J/tasks/T/terminate         Terminate Task (204; 409
         TaskCompleted): the task completes with the failure of a task ended
         by the user and settings' "terminate_exit_code" (none by default)
  GET    /jobs/J/tasks/T/files/F           Get Task File, of the range in
         "ocp-range: bytes=A-B" (or whole); 404 FileNotFound while the task
         has written no such file, 416 for a range that begins past its end

A job whose onAllTasksComplete is "terminatejob" completes once it has tasks
and all of them have completed. Bodies are checked as the service reads
them: unknown fields are 400 InvalidRequestBody. Errors are the service's
JSON: {"odata.metadata", "code", "message": {"lang", "value"}}.

What a task does: its output, state and exit code are scripted through
/_batch/task; and once /_batch/worker has named the worker this machine
built, while the settings' "run_commands" is true, a task whose command
line's program is named quvela-cloud-entrypoint (any path) runs it as the
task's image would: the command's words (the tests' mount namespace whose
host map sends the Blob account's name to Azurite, ending in the worker's
path) and then the command line's arguments, its --encoded-argv as the gateway wrote it. The
process gets the task's environmentSettings, the worker's "environment"
and the node's managed identity (IDENTITY_ENDPOINT, IDENTITY_HEADER); the
task is running while it lives, its standard output and error are the task
files stdout.txt and stderr.txt as they arrive, and its exit completes the
task (success at 0, else the failure of a non-zero exit). Terminate Task
kills the process's group. With the worker's "address_space_bytes" the
process runs under that RLIMIT_AS (soft and hard, set by prlimit before the
command's first word), as a node's memory limit would hold it; while it
lives its /proc status and limits are read, and the state answers, per job,
the largest VmPeak seen (KiB) and the address-space limit in force.

Control, no token (POST, JSON bodies):
  /_batch/settings  {"delete_polls", "terminate_exit_code", "run_commands",
                    "update_job_refusals": the next N Update Job requests
                    (-1: all) are refused with 500 InternalError and change
                    nothing, as when the service fails them}
  /_batch/worker    {"command": [...], "identity_endpoint",
                    "identity_header", "environment": {NAME: VALUE},
                    "address_space_bytes"}, merged into what it said before
  /_batch/limited   {"command": [...]}: runs it to its end under the
                    worker's limit, {"exitCode", "stderr"}
  /_batch/pool      a pool as the service holds it ({"id", "state", ...})
  /_batch/job       a job made without Add Job ({"id", "metadata", ...};
                    "task": a task of it, made without Add Task)
  /_batch/task      {"job", "state", "exitCode", "failureMessage",
                    "stdout", "stderr" (Base64 bytes appended to the file)}
  /_batch/state     {"jobs": [...], "received": [{"method", "path", "body"}],
                    "workers": {JOB: {"vmPeakKiB", "addressSpaceLimit"}},
                    "files": {JOB: {NAME: Base64 bytes}}} with the text of
                    each Add Job, Update Job and Add Task body as it arrived
"""
import base64
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_base  # noqa: E402

API_VERSION = "2022-10-01.16.0"
BATCH_RESOURCE = "https://batch.core.windows.net/"
HOST = re.compile(r"^[a-z0-9][a-z0-9-]{1,62}\.[a-z0-9][a-z0-9-]{1,62}\.batch\.azure\.com(?::443)?$")
ID = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$")
DURATION = re.compile(r"^P(?:\d+D)?(?:T(?:\d+H)?(?:\d+M)?(?:\d+(?:\.\d+)?S)?)?$")
AS_JSON = [("Content-Type", "application/json;odata=minimalmetadata")]

JOB_FIELDS = {"id", "displayName", "priority", "poolInfo", "metadata", "onAllTasksComplete", "onTaskFailure",
              "constraints", "usesTaskDependencies", "jobManagerTask", "commonEnvironmentSettings"}
TASK_FIELDS = {"id", "displayName", "commandLine", "containerSettings", "environmentSettings", "constraints",
               "resourceFiles", "outputFiles", "userIdentity", "exitConditions", "affinityInfo"}
PATCH_FIELDS = {"priority", "onAllTasksComplete", "constraints", "poolInfo", "metadata"}
COMPLETIONS = {"noaction", "terminatejob"}


class Refused(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.reply = https_base.Reply(status, AS_JSON, json.dumps({
            "odata.metadata": "https://batch/$metadata#Microsoft.Azure.Batch.Protocol.Entities.Container.errors"
                              "/@Element",
            "code": code, "message": {"lang": "en-US", "value": message}}).encode("utf-8"))


def answer(status, value=None, headers=()):
    body = b"" if value is None else json.dumps(value).encode("utf-8")
    return https_base.Reply(status, (AS_JSON if value is not None else []) + list(headers), body)


def token_claims(authorization):
    if not authorization or not authorization.startswith("Bearer "):
        return None
    parts = authorization[len("Bearer "):].split(".")
    if len(parts) != 3:
        return None
    try:
        payload = parts[1] + "=" * (-len(parts[1]) % 4)
        return json.loads(base64.urlsafe_b64decode(payload.encode("ascii")))
    except (ValueError, UnicodeDecodeError):
        return None


def read_object(body, fields, what):
    try:
        value = json.loads(body.decode("utf-8")) if body else None
    except (UnicodeDecodeError, ValueError):
        raise Refused(400, "InvalidRequestBody", "The body of the request is not valid JSON.")
    if not isinstance(value, dict):
        raise Refused(400, "InvalidRequestBody", "The %s must be a JSON object." % what)
    unknown = sorted(set(value) - fields)
    if unknown:
        raise Refused(400, "InvalidRequestBody", "Unknown property %s in the %s." % (unknown[0], what))
    return value


def name_value_list(value, what):
    if value is None:
        return []
    if not isinstance(value, list) or not all(
            isinstance(item, dict) and set(item) == {"name", "value"} and isinstance(item["name"], str)
            and isinstance(item["value"], str) for item in value):
        raise Refused(400, "InvalidPropertyValue", "%s must be a list of name/value text pairs." % what)
    return value


def proc_usage(pid):
    """The largest VmPeak (KiB) and the address-space limit of a live process."""
    found = {}
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmPeak:"):
                    found["vmPeakKiB"] = int(line.split()[1])
        with open("/proc/%d/limits" % pid) as limits:
            for line in limits:
                if line.startswith("Max address space"):
                    found["addressSpaceLimit"] = line.split()[3]
    except (OSError, ValueError, IndexError):
        pass
    return found


class Runner:
    """What happens when a task is added: nothing until the tests say
    (/_batch/task), unless the task runs the worker, /_batch/worker has
    named it and the settings say to run commands. Called and answering under the service's lock."""

    def __init__(self, service):
        self.service = service
        self.worker = None
        self.processes = {}   # (job id, task id) -> the task's process
        self.usage = {}       # job id -> what its worker's /proc showed

    def limited(self, command):
        """`command` under the worker's address-space limit, if it has one."""
        limit = (self.worker or {}).get("address_space_bytes")
        return command if limit is None else ["/usr/bin/prlimit", "--as=%d" % int(limit), "--"] + command

    def start(self, job, task):
        words = task["commandLine"].split(" ")
        # Batch takes a job for a pool that does not exist and runs none of
        # its tasks until one with that id does.
        if (job.get("poolInfo") or {}).get("poolId") not in self.service.pools:
            return
        if (self.worker is None or not self.service.settings.get("run_commands")
                or os.path.basename(words[0]) != "quvela-cloud-entrypoint"):
            return
        command = list(self.worker["command"]) + [word for word in words[1:] if word]
        environment = {"PATH": "/usr/bin:/bin"}
        for pair in task.get("environmentSettings") or []:
            environment[pair["name"]] = pair["value"]
        environment.update(self.worker.get("environment", {}))
        environment["IDENTITY_ENDPOINT"] = self.worker["identity_endpoint"]
        environment["IDENTITY_HEADER"] = self.worker["identity_header"]
        directory = os.path.join(self.service.directory, "tasks", job["id"], task["id"])
        os.makedirs(directory, exist_ok=True)
        environment["HOME"] = directory
        try:
            process = subprocess.Popen(self.limited(command), cwd=directory, env=environment, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        except OSError as failure:
            self.complete(job, task, None, "The task could not start: %s" % failure)
            return
        self.processes[(job["id"], task["id"])] = process
        task["state"] = "running"
        task["executionInfo"] = {"startTime": self.service.now(), "retryCount": 0, "requeueCount": 0}
        threading.Thread(target=self.follow, args=(job, task, process), daemon=True).start()

    def follow(self, job, task, process):
        def forward(pipe, name):
            key = (job["id"], task["id"], name)
            for chunk in iter(lambda: pipe.read1(4096), b""):
                with self.service.lock:
                    if job["id"] in self.service.jobs:
                        self.service.files[key] = self.service.files.get(key, b"") + chunk
            pipe.close()

        readers = [threading.Thread(target=forward, args=(pipe, name), daemon=True)
                   for pipe, name in ((process.stdout, "stdout.txt"), (process.stderr, "stderr.txt"))]
        for reader in readers:
            reader.start()
        # The same process id from prlimit through the mount namespace's
        # shell to the worker, whose image is the one that lives longest.
        usage = {}
        while process.poll() is None:
            seen = proc_usage(process.pid)
            if "vmPeakKiB" in seen:
                seen["vmPeakKiB"] = max(seen["vmPeakKiB"], usage.get("vmPeakKiB", 0))
            usage.update(seen)
            time.sleep(0.02)
        code = process.returncode
        for reader in readers:
            reader.join()
        with self.service.lock:
            self.processes.pop((job["id"], task["id"]), None)
            self.usage[job["id"]] = usage
            if task["state"] != "completed":
                exit_code = code if code >= 0 else 128 - code
                self.complete(job, task, exit_code,
                              None if exit_code == 0 else "The task process exited with an unexpected exit code")

    def complete(self, job, task, exit_code, failure):
        info = {"startTime": (task.get("executionInfo") or {}).get("startTime", self.service.now()),
                "endTime": self.service.now(), "retryCount": 0, "requeueCount": 0,
                "result": "failure" if failure else "success"}
        if exit_code is not None:
            info["exitCode"] = exit_code
        if failure:
            info["failureInfo"] = {"category": "usererror", "code": "FailureExitCode", "message": failure}
        task["state"] = "completed"
        task["executionInfo"] = info
        self.service.settle(job)

    def terminate(self, job, task):
        process = self.processes.get((job["id"], task["id"]))
        if process is not None:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def end_job(self, job_id):
        for (owner, _), process in list(self.processes.items()):
            if owner == job_id:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def end_all(self):
        for process in list(self.processes.values()):
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class AzureBatch(https_base.Service):
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.pools = {}
        self.jobs = {}        # id -> job as the service answers it
        self.tasks = {}       # job id -> {task id -> task}
        self.files = {}       # (job id, task id, name) -> bytes
        self.deleting = {}    # job id -> Get Job reads left
        self.received = []
        self.settings = {}
        self.runner = Runner(self)

    def handle(self, method, path, headers, body, received):
        lowered = {name.lower(): value for name, value in headers}
        try:
            with self.lock:
                if path.startswith("/_batch/"):
                    return self.control(path, json.loads(body.decode("utf-8")) if body else {})
                return self.dispatch(method, path, lowered, body)
        except Refused as refused:
            return refused.reply

    # ---- control ---------------------------------------------------------

    def control(self, path, body):
        if path == "/_batch/settings":
            self.settings = dict(body)
            return answer(200, {})
        if path == "/_batch/worker":
            self.runner.worker = dict(self.runner.worker or {}, **body)
            return answer(200, {})
        if path == "/_batch/pool":
            self.pools[body["id"]] = dict(body)
            return answer(200, body)
        if path == "/_batch/job":
            task = body.pop("task", None)
            job = self.new_job(body)
            if task is not None:
                self.new_task(job, task)
            return answer(200, job)
        if path == "/_batch/task":
            job_id = body["job"]
            task = self.tasks[job_id][body.get("task", "main")]
            for stream in ("stdout", "stderr"):
                if stream in body:
                    key = (job_id, task["id"], stream + ".txt")
                    self.files[key] = self.files.get(key, b"") + base64.b64decode(body[stream])
            if "state" in body:
                task["state"] = body["state"]
                if body["state"] in ("running", "completed"):
                    task["executionInfo"] = task.get("executionInfo") or {"retryCount": 0, "requeueCount": 0}
            info = task.setdefault("executionInfo", {"retryCount": 0, "requeueCount": 0})
            if "exitCode" in body:
                info["exitCode"] = body["exitCode"]
            if "failureMessage" in body:
                info["failureInfo"] = {"category": "usererror", "code": "FailureExitCode",
                                       "message": body["failureMessage"]}
            self.settle(self.jobs[job_id])
            return answer(200, task)
        if path == "/_batch/limited":
            done = subprocess.run(self.runner.limited(list(body["command"])), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
            return answer(200, {"exitCode": done.returncode, "stderr": done.stderr.decode("utf-8", "replace")})
        if path == "/_batch/state":
            files = {}
            for (job_id, task_id, name), data in self.files.items():
                files.setdefault(job_id, {})[name] = base64.b64encode(data).decode("ascii")
            return answer(200, {"jobs": list(self.jobs.values()), "tasks": self.tasks, "received": self.received,
                                "workers": self.runner.usage, "files": files})
        raise Refused(404, "NotFound", "no such control")

    # ---- the service -----------------------------------------------------

    def dispatch(self, method, raw_path, headers, body):
        if not HOST.match(headers.get("host", "")):
            raise Refused(400, "InvalidHost", "The host is not a Batch account endpoint.")
        claims = token_claims(headers.get("authorization"))
        if not claims or claims.get("aud") not in (BATCH_RESOURCE, BATCH_RESOURCE.rstrip("/")) or claims.get("exp", 0) <= time.time():
            raise Refused(401, "AuthenticationFailed", "Server failed to authenticate the request.")
        parsed = urllib.parse.urlsplit(raw_path)
        query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        if query.get("api-version") != [API_VERSION]:
            raise Refused(400, "InvalidQueryParameterValue", "The api-version is missing or not supported.")
        parts = [urllib.parse.unquote(part) for part in parsed.path.split("/")[1:]]
        if len(parts) == 2 and parts[0] == "pools" and method == "GET":
            pool = self.pools.get(parts[1])
            if pool is None:
                raise Refused(404, "PoolNotFound", "The specified pool does not exist.")
            return answer(200, pool)
        if parts == ["jobs"] and method == "POST":
            return self.add_job(raw_path, body)
        if not parts or parts[0] != "jobs" or len(parts) < 2:
            raise Refused(404, "InvalidUri", "The requested URI does not represent any resource on the server.")
        job = self.job(parts[1], reading=len(parts) == 2 and method == "GET")
        if len(parts) == 2:
            if method == "GET":
                return answer(200, job)
            if method == "PATCH":
                return self.patch_job(job, raw_path, body)
            if method == "DELETE":
                self.require_live(job)
                job["state"] = "deleting"
                self.runner.end_job(job["id"])
                self.deleting[job["id"]] = self.settings.get("delete_polls", 1)
                return answer(202)
        if len(parts) == 3 and parts[2] == "tasks" and method == "POST":
            return self.add_task(job, raw_path, body)
        if len(parts) >= 4 and parts[2] == "tasks":
            task = self.tasks.get(job["id"], {}).get(parts[3])
            if task is None:
                raise Refused(404, "TaskNotFound", "The specified task does not exist.")
            if len(parts) == 4 and method == "GET":
                return answer(200, task)
            if len(parts) == 5 and parts[4] == "terminate" and method == "POST":
                return self.terminate(job, task)
            if len(parts) == 6 and parts[4] == "files" and method == "GET":
                return self.task_file(job, task, parts[5], headers.get("ocp-range"))
        raise Refused(404, "InvalidUri", "The requested URI does not represent any resource on the server.")

    def job(self, job_id, reading):
        job = self.jobs.get(job_id)
        if job is None:
            raise Refused(404, "JobNotFound", "The specified job does not exist.")
        if reading and job_id in self.deleting:
            left = self.deleting[job_id]
            if left == 0:
                self.remove(job_id)
                raise Refused(404, "JobNotFound", "The specified job does not exist.")
            if left > 0:
                self.deleting[job_id] = left - 1
                if left - 1 == 0:
                    self.remove(job_id)
                    raise Refused(404, "JobNotFound", "The specified job does not exist.")
        return job

    def remove(self, job_id):
        self.jobs.pop(job_id, None)
        self.tasks.pop(job_id, None)
        self.deleting.pop(job_id, None)
        for key in [key for key in self.files if key[0] == job_id]:
            del self.files[key]

    def require_live(self, job):
        if job["state"] == "deleting":
            raise Refused(409, "JobBeingDeleted", "The specified job has been marked for deletion.")

    def new_job(self, body):
        job = dict(body)
        job.setdefault("metadata", [])
        job.setdefault("onAllTasksComplete", "noaction")
        job.update({"state": job.get("state", "active"), "creationTime": self.now(),
                    "executionInfo": {"startTime": self.now(), "poolId": (body.get("poolInfo") or {}).get("poolId")}})
        self.jobs[job["id"]] = job
        self.tasks[job["id"]] = {}
        return job

    def new_task(self, job, body):
        task = dict(body)
        task.update({"state": task.get("state", "active"), "creationTime": self.now(),
                     "url": "https://batch/jobs/%s/tasks/%s" % (job["id"], body["id"])})
        self.tasks[job["id"]][task["id"]] = task
        return task

    def add_job(self, raw_path, body):
        self.received.append({"method": "POST", "path": raw_path, "body": (body or b"").decode("utf-8", "replace")})
        job = read_object(body, JOB_FIELDS, "job")
        if not isinstance(job.get("id"), str) or not ID.match(job["id"]):
            raise Refused(400, "InvalidPropertyValue", "The job id is missing or invalid.")
        pool = (job.get("poolInfo") or {}).get("poolId")
        if not isinstance(pool, str) or not pool:
            raise Refused(400, "MissingRequiredProperty", "poolInfo.poolId is required.")
        name_value_list(job.get("metadata"), "metadata")
        if job.get("onAllTasksComplete", "noaction") not in COMPLETIONS:
            raise Refused(400, "InvalidPropertyValue", "onAllTasksComplete is not valid.")
        if job["id"] in self.jobs:
            raise Refused(409, "JobExists", "The specified job already exists.")
        self.new_job(job)
        return answer(201, None, [("Location", "https://batch/jobs/%s" % job["id"]), ("DataServiceId", job["id"])])

    def patch_job(self, job, raw_path, body):
        self.received.append({"method": "PATCH", "path": raw_path, "body": (body or b"").decode("utf-8", "replace")})
        fields = read_object(body, PATCH_FIELDS, "job update")
        refusals = self.settings.get("update_job_refusals", 0)
        if refusals:
            if refusals > 0:
                self.settings["update_job_refusals"] = refusals - 1
            raise Refused(500, "InternalError", "The server encountered an internal error. Please retry the request.")
        self.require_live(job)
        if job["state"] != "active":
            raise Refused(409, "JobCompleted", "The specified job is already in a completed state.")
        if "onAllTasksComplete" in fields:
            if fields["onAllTasksComplete"] not in COMPLETIONS:
                raise Refused(400, "InvalidPropertyValue", "onAllTasksComplete is not valid.")
            if job["onAllTasksComplete"] == "terminatejob" and fields["onAllTasksComplete"] != "terminatejob":
                raise Refused(400, "InvalidPropertyValue", "onAllTasksComplete cannot be changed back.")
        if "metadata" in fields:
            name_value_list(fields["metadata"], "metadata")
        job.update(fields)
        self.settle(job)
        return answer(200)

    def add_task(self, job, raw_path, body):
        self.received.append({"method": "POST", "path": raw_path, "body": (body or b"").decode("utf-8", "replace")})
        task = read_object(body, TASK_FIELDS, "task")
        if not isinstance(task.get("id"), str) or not ID.match(task["id"]):
            raise Refused(400, "InvalidPropertyValue", "The task id is missing or invalid.")
        if not isinstance(task.get("commandLine"), str) or not task["commandLine"]:
            raise Refused(400, "MissingRequiredProperty", "commandLine is required.")
        if len(task.get("displayName", "")) > 1024:
            raise Refused(400, "InvalidPropertyValue", "displayName is too long.")
        container = task.get("containerSettings")
        if container is not None and (not isinstance(container, dict) or not isinstance(container.get("imageName"),
                                                                                       str)):
            raise Refused(400, "InvalidPropertyValue", "containerSettings.imageName is required.")
        name_value_list(task.get("environmentSettings"), "environmentSettings")
        constraints = task.get("constraints") or {}
        if "maxWallClockTime" in constraints and not DURATION.match(str(constraints["maxWallClockTime"])):
            raise Refused(400, "InvalidPropertyValue", "maxWallClockTime is not an ISO 8601 duration.")
        if job["state"] != "active":
            raise Refused(409, "JobCompleted", "The specified job is already in a completed state.")
        if task["id"] in self.tasks[job["id"]]:
            raise Refused(409, "TaskExists", "The specified task already exists.")
        made = self.new_task(job, task)
        self.runner.start(job, made)
        return answer(201, None, [("DataServiceId", made["url"])])

    def terminate(self, job, task):
        if task["state"] == "completed":
            raise Refused(409, "TaskCompleted", "The specified task is already completed.")
        info = {"retryCount": 0, "requeueCount": 0, "result": "failure",
                "failureInfo": {"category": "usererror", "code": "TaskEnded",
                                "message": "Task Was Ended by User Request"}}
        if self.settings.get("terminate_exit_code") is not None:
            info["exitCode"] = self.settings["terminate_exit_code"]
        task["state"] = "completed"
        task["executionInfo"] = info
        self.runner.terminate(job, task)
        self.settle(job)
        return answer(204)

    def task_file(self, job, task, name, wanted):
        data = self.files.get((job["id"], task["id"], name))
        if data is None:
            raise Refused(404, "FileNotFound", "The specified file does not exist.")
        if wanted:
            try:
                first, last = https_base.byte_range(wanted, len(data))
            except ValueError:
                raise Refused(416, "InvalidRange", "The range specified is invalid for the current size of the "
                                                   "resource.")
            data = data[first:last + 1]
        return https_base.Reply(200, [("Content-Type", "application/octet-stream"),
                                      ("ocp-batch-file-isdirectory", "False")], data)

    def settle(self, job):
        tasks = self.tasks.get(job["id"], {})
        if job["onAllTasksComplete"] == "terminatejob" and job["state"] == "active" and tasks and all(
                task["state"] == "completed" for task in tasks.values()):
            job["state"] = "completed"
            job["executionInfo"]["terminateReason"] = "AllTasksComplete"

    @staticmethod
    def now():
        return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())


if __name__ == "__main__":
    args = https_base.arguments(__doc__).parse_args()
    service = AzureBatch(args.dir)

    def end_with_tasks(number, frame):
        # The tasks' processes run in sessions of their own, which the end
        # of this one would not reach.
        with service.lock:
            service.runner.end_all()
        os._exit(0)

    signal.signal(signal.SIGTERM, end_with_tasks)
    https_base.serve(service, args)
