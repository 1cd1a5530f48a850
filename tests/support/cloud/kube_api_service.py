"""A Kubernetes API server as documented, on the cloud stand-ins' HTTPS
base, for the tests of the Kubernetes clients and gateway, with a small Job
controller and kubelet.

Authentication: a client certificate signed by --client-ca (its common name
is the user) or "Authorization: Bearer TOKEN" with a token of the settings;
anything else is refused with 401. Served: the discovery documents (/api,
/apis, /api/v1, /apis/GROUP/VERSION) and /version; Namespaces and
PersistentVolumeClaims (get, from the settings; nothing is created in a
namespace that is not among them), Nodes (list, paged by
limit and continue), StorageClasses (list), SelfSubjectAccessReviews
(create, judged by the settings' deny rules, which refuse the call they
describe too: 403 Forbidden, as the authorizer answers), Jobs (create, get, list,
delete), Pods (create, get, list by label selector, delete, log with
timestamps), ConfigMaps (create, get, delete) and Events (list by field
selector). Errors are v1 Status objects with the documented reasons.

The Job controller makes one Pod per Job and runs its only container's
command and arguments as a local process whose working directory stands for
the claim's subPath (VOLUMES/CLAIM/SUBPATH), with the container's
environment. Its merged output becomes the Pod's log, one line per "\n",
each behind an RFC 3339 timestamp with nanoseconds. Counts, conditions and
container states follow the process: waiting ("ContainerCreating"), running,
terminated with the exit code. An image that the settings list as
unpullable stays waiting with ErrImagePull and then ImagePullBackOff (and a
Pod Event), and its log read answers 400. activeDeadlineSeconds and
ttlSecondsAfterFinished run on the stand-in's clock, which a test may set;
they are applied at every request, and so is the start of a Pod whose image
has left the unpullable list; the deadline runs from the Job's start, and
the counts are of Pods, so a Job that never got one fails at its deadline
with every count 0. A namespace that the settings' "exhausted_quotas" map
to a quota name refuses every Pod with 403 "exceeded quota"; a Job there
gets no Pod, only a FailedCreate Event. A Job deleted with propagation
"Background" takes its Pods (and their processes) with it; with
"Foreground" it stays, with deletionTimestamp and the foregroundDeletion
finalizer, its stopped Pods counted as failed, until the first request
"foreground_seconds" (default 0) after the deletion on the stand-in's
clock.

Test hooks (no authentication, under /_state/):
  POST /_state/settings   merges {"tokens": {TOKEN: USER}, "deny": [{"group",
                          "resource", "verb", "subresource"}], "namespaces":
                          [...], "claims": {"NS/NAME": {"accessModes": [...]}},
                          "nodes": [{"name", "capacity"}], "version": {...},
                          "unpullable": [IMAGE, ...]}
  POST /_state/clock      {"now": EPOCH SECONDS} or {"advance": SECONDS};
                          {"now": null} returns to the real clock
  POST /_state/rotate     {"namespace", "pod"}: the kubelet rotates the log;
                          the log endpoint serves only the newest file
  POST /_state/wait       {"namespace", "job"}: waits until the Job's Pod
                          process has ended (up to 60 s)
  POST /_state/reset      forgets every Job, Pod, ConfigMap and Event
  GET  /_state/calls      every API call so far: {"method", "path" (with the
                          query), "user", "body" (parsed JSON or null)}

Pods made directly (POST pods) run their command at once the same way, in
the directory of their claim's mount; an image that the settings list under
"failing" terminates at once with exit code 1 (phase Failed).

Impersonation: the headers Impersonate-User, -Uid, -Group and -Extra-KEY
are logged with each call ("impersonate": {"user", "uid", "groups", "extra"}
or null); a user among the settings' "impersonators" then acts as the
impersonated user (SelfSubjectAccessReviews judge that user, and a deny rule
with a "user" applies to that user alone); anyone else is refused with 403,
and groups, a UID or extras without a user with 500.

Exec (GET pods/NAME/exec, a WebSocket upgrade served with Debian's
python3-websockets): the subprotocols v5.channel.k8s.io and
v4.channel.k8s.io (the settings' "exec_protocols" may narrow them), the
command items of the query run as a local process in the Pod's claim
directory, with every argument that names a mount path (or lies below one)
rewritten to the claim's directory standing for it. Pods and execs find programs on the
settings' "path" (the image's search path). Binary messages carry
the channel in their first byte: 0 standard input, 1 standard output, 2
standard error, 3 the v1 Status of the end, and on v5 255 to close a
channel (255 0 closes standard input). Scripted by the settings' "exec":
  {"stall": COMMAND}            after the upgrade nothing is read or sent
                                (for "exec_stall_seconds", default 30)
  {"cut": COMMAND, "stdin_bytes": N}   forwards N bytes of standard input,
                                closes it, waits for the process, drops
  {"cut": COMMAND, "stdout_bytes": N}  forwards N bytes of standard output,
                                drops the connection
  {"corrupt": COMMAND}          changes one base64 character of the first
                                data line of standard output
  {"trickle": COMMAND, "trickle_seconds": S}  forwards standard output in
                                pieces of 64 KiB, S seconds apart
where COMMAND is the second item of the command (the sub-command); each
applies to the next such exec only, or the next "times" ones. GET
/_state/execs lists the execs: {"pod", "argv", "stdin", "protocol",
"stdin_bytes", "stdin_head"} (the first 512 characters of standard input).
"""
import copy
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_base  # noqa: E402
from websockets.frames import OP_BINARY, OP_CLOSE, OP_CONT, OP_TEXT  # noqa: E402
from websockets.http11 import Request  # noqa: E402
from websockets.server import ServerConnection  # noqa: E402

JSON = "application/json"

DEFAULT_SETTINGS = {
    "tokens": {"quvela-test-token": "token-user"},
    "deny": [],
    "namespaces": ["default", "quvela"],
    "claims": {"quvela/workspace": {"accessModes": ["ReadWriteMany"]},
               "default/workspace": {"accessModes": ["ReadWriteMany"]}},
    "nodes": [{"name": "node-a", "capacity": {"cpu": "8", "memory": "32Gi"}}],
    "storage_classes": [{"name": "standard", "provisioner": "quvela.test/local"}],
    "version": {"major": "1", "minor": "29", "gitVersion": "v1.29.3"},
    "unpullable": [],
    "failing": [],
    "exec_protocols": ["v5.channel.k8s.io", "v4.channel.k8s.io"],
    "exec": {},
    "exec_stall_seconds": 30,
    "path": "/usr/bin:/bin",
    "exhausted_quotas": {},
    "foreground_seconds": 0,
    "impersonators": ["token-user", "certificate-user"],
}

DISCOVERY = {
    "/api": {"kind": "APIVersions", "versions": ["v1"], "serverAddressByClientCIDRs": []},
    "/api/v1": {"kind": "APIResourceList", "groupVersion": "v1", "resources": [
        {"name": "namespaces", "namespaced": False, "kind": "Namespace", "verbs": ["get"]},
        {"name": "nodes", "namespaced": False, "kind": "Node", "verbs": ["list"]},
        {"name": "persistentvolumeclaims", "namespaced": True, "kind": "PersistentVolumeClaim", "verbs": ["get"]},
        {"name": "pods", "namespaced": True, "kind": "Pod", "verbs": ["create", "delete", "get", "list"]},
        {"name": "pods/log", "namespaced": True, "kind": "Pod", "verbs": ["get"]},
        {"name": "pods/exec", "namespaced": True, "kind": "PodExecOptions", "verbs": ["create", "get"]},
        {"name": "configmaps", "namespaced": True, "kind": "ConfigMap", "verbs": ["create", "delete", "get"]},
        {"name": "events", "namespaced": True, "kind": "Event", "verbs": ["list"]}]},
    "/apis": {"kind": "APIGroupList", "apiVersion": "v1", "groups": [
        {"name": group, "versions": [{"groupVersion": group + "/v1", "version": "v1"}],
         "preferredVersion": {"groupVersion": group + "/v1", "version": "v1"}}
        for group in ("batch", "authorization.k8s.io", "storage.k8s.io")]},
    "/apis/batch/v1": {"kind": "APIResourceList", "groupVersion": "batch/v1", "resources": [
        {"name": "jobs", "namespaced": True, "kind": "Job", "verbs": ["create", "delete", "get", "list"]}]},
    "/apis/authorization.k8s.io/v1": {"kind": "APIResourceList", "groupVersion": "authorization.k8s.io/v1",
                                      "resources": [{"name": "selfsubjectaccessreviews", "namespaced": False,
                                                     "kind": "SelfSubjectAccessReview", "verbs": ["create"]}]},
    "/apis/storage.k8s.io/v1": {"kind": "APIResourceList", "groupVersion": "storage.k8s.io/v1", "resources": [
        {"name": "storageclasses", "namespaced": False, "kind": "StorageClass", "verbs": ["list"]}]},
}

WAITING_PULL = ("ErrImagePull", "ImagePullBackOff")


class ApiError(Exception):
    REASONS = {400: "BadRequest", 401: "Unauthorized", 403: "Forbidden", 404: "NotFound", 409: "AlreadyExists",
               422: "Invalid"}

    def __init__(self, code, message, reason=None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.reason = reason or self.REASONS.get(code, "InternalError")


def not_found(kind, name):
    return ApiError(404, '%s "%s" not found' % (kind, name))


def rfc3339(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def rfc3339_nano(nanos):
    seconds, rest = divmod(nanos, 1_000_000_000)
    text = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))
    fraction = ("%09d" % rest).rstrip("0")
    return text + ("." + fraction if fraction else "") + "Z"


class Pod:
    """One Pod of a Job, with its process and its log files (lists of lines
    as the kubelet writes them: timestamp, blank, text, newline)."""

    def __init__(self, service, namespace, name, manifest):
        self.service = service
        self.namespace = namespace
        self.name = name
        self.object = manifest
        self.files = [[]]
        self.process = None
        self.reader = None
        self.last_nanos = 0
        self.waiting = "ContainerCreating"
        self.pulls = 0
        self.started_at = None
        self.terminated = None  # {"exitCode", "reason", "finishedAt"}
        self.done = threading.Event()

    def container(self):
        return self.object["spec"]["containers"][0]

    def mounts(self, volumes):
        """(mount path, directory standing for it) of each claim mount."""
        out = []
        container = self.container()
        for volume in self.object["spec"].get("volumes", []):
            claim = (volume.get("persistentVolumeClaim") or {}).get("claimName")
            for mount in container.get("volumeMounts", []):
                if claim and mount.get("name") == volume.get("name"):
                    out.append((mount.get("mountPath", ""),
                                os.path.normpath(os.path.join(volumes, claim, mount.get("subPath", "")))))
        return out

    def stamp(self):
        nanos = int(self.service.now() * 1_000_000_000)
        self.last_nanos = max(nanos, self.last_nanos + 1)
        return rfc3339_nano(self.last_nanos)

    def start(self, volumes):
        container = self.container()
        image = container.get("image", "")
        if image in self.service.settings["unpullable"]:
            self.waiting = "ErrImagePull"
            self.service.add_event(self.namespace, "Pod", self.name, "Failed",
                                   'Failed to pull image "%s": not found' % image, "Warning")
            return
        if image in self.service.settings["failing"]:
            self.terminated = {"exitCode": 1, "reason": "Error", "finishedAt": rfc3339(self.service.now())}
            self.done.set()
            return
        workdir = volumes
        for _, directory in self.mounts(volumes):
            workdir = directory
        os.makedirs(workdir, exist_ok=True)
        environment = {"PATH": self.service.settings["path"], "HOME": workdir}
        for entry in container.get("env", []):
            environment[entry["name"]] = entry.get("value", "")
        argv = list(container.get("command", [])) + list(container.get("args", []))
        try:
            self.process = subprocess.Popen(argv, cwd=workdir, env=environment, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        except OSError as error:
            self.waiting = "RunContainerError"
            self.terminated = {"exitCode": 128, "reason": "StartError", "message": str(error),
                               "finishedAt": rfc3339(self.service.now())}
            self.done.set()
            self.service.finish_pod(self)
            return
        self.waiting = None
        self.started_at = rfc3339(self.service.now())
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        pending = b""
        while True:
            chunk = self.process.stdout.read1(1 << 16)
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            with self.service.lock:
                for line in lines:
                    self.files[-1].append(self.stamp().encode() + b" " + line + b"\n")
        code = self.process.wait()
        with self.service.lock:
            if pending:
                self.files[-1].append(self.stamp().encode() + b" " + pending)
            if self.terminated is None:
                self.terminated = {"exitCode": code if code >= 0 else 128 - code,
                                   "reason": "Completed" if code == 0 else "Error",
                                   "finishedAt": rfc3339(self.service.now())}
            self.service.finish_pod(self)
        self.done.set()

    def kill(self):
        if self.process and self.process.poll() is None:
            # In the stand-in's process group, so that ending the group ends them.
            self.process.kill()

    def view(self):
        """The Pod object as the API serves it."""
        container = self.container()
        if self.terminated:
            state = {"terminated": dict(self.terminated, startedAt=self.started_at)}
            phase = "Succeeded" if self.terminated["exitCode"] == 0 else "Failed"
        elif self.waiting:
            reason = self.waiting
            message = None
            if reason in WAITING_PULL:
                # The kubelet alternates between the two while it backs off.
                reason = WAITING_PULL[self.pulls % 2]
                self.pulls += 1
                message = 'Back-off pulling image "%s"' % container.get("image", "")
            state = {"waiting": {"reason": reason}}
            if message:
                state["waiting"]["message"] = message
            phase = "Pending"
        else:
            state = {"running": {"startedAt": self.started_at}}
            phase = "Running"
        out = copy.deepcopy(self.object)
        out["status"] = {"phase": phase, "containerStatuses": [
            {"name": container.get("name", ""), "image": container.get("image", ""), "ready": phase == "Running",
             "restartCount": 0, "state": state}]}
        return out


class KubeApiService(https_base.Service):
    def __init__(self, directory):
        self.directory = directory
        self.volumes = os.path.join(directory, "volumes")
        self.lock = threading.RLock()
        self.settings = copy.deepcopy(DEFAULT_SETTINGS)
        self.fixed_now = None
        self.version = 0
        self.jobs = {}        # (namespace, name) -> Job object
        self.pods = {}        # (namespace, name) -> Pod
        self.configmaps = {}  # (namespace, name) -> ConfigMap object
        self.events = []
        self.calls = []
        self.execs = []
        self.exec_processes = []
        ns = r"/namespaces/(?P<ns>[^/]+)"
        name = r"/(?P<name>[^/]+)"
        self.routes = [
            ("GET", r"/version", self.get_version),
            ("GET", r"(?P<doc>/api|/apis|/api/v1|/apis/[^/]+/v1)", self.get_discovery),
            ("GET", r"/api/v1" + ns, self.get_namespace),
            ("GET", r"/api/v1" + ns + r"/persistentvolumeclaims" + name, self.get_claim),
            ("GET", r"/api/v1/nodes", self.list_nodes),
            ("GET", r"/apis/storage.k8s.io/v1/storageclasses", self.list_storage_classes),
            ("POST", r"/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", self.review),
            ("POST", r"/apis/batch/v1" + ns + r"/jobs", self.create_job),
            ("GET", r"/apis/batch/v1" + ns + r"/jobs", self.list_jobs),
            ("GET", r"/apis/batch/v1" + ns + r"/jobs" + name, self.get_job),
            ("DELETE", r"/apis/batch/v1" + ns + r"/jobs" + name, self.delete_job),
            ("GET", r"/api/v1" + ns + r"/pods", self.list_pods),
            ("POST", r"/api/v1" + ns + r"/pods", self.create_pod),
            ("GET", r"/api/v1" + ns + r"/pods" + name, self.get_pod),
            ("GET", r"/api/v1" + ns + r"/pods" + name + r"/exec", self.exec_pod),
            ("GET", r"/api/v1" + ns + r"/pods" + name + r"/log", self.pod_log),
            ("DELETE", r"/api/v1" + ns + r"/pods" + name, self.delete_pod),
            ("POST", r"/api/v1" + ns + r"/configmaps", self.create_configmap),
            ("GET", r"/api/v1" + ns + r"/configmaps" + name, self.get_configmap),
            ("DELETE", r"/api/v1" + ns + r"/configmaps" + name, self.delete_configmap),
            ("GET", r"/api/v1" + ns + r"/events", self.list_events),
        ]
        self.routes = [(method, re.compile(pattern + r"$"), handler) for method, pattern, handler in self.routes]

    # ---- plumbing ---------------------------------------------------------

    def now(self):
        return self.fixed_now if self.fixed_now is not None else time.time()

    def next_version(self):
        self.version += 1
        return str(self.version)

    @staticmethod
    def reply(status, document):
        return https_base.Reply(status, [("Content-Type", JSON)], json.dumps(document).encode("utf-8"))

    def handle(self, method, path, headers, body, received):
        parts = urllib.parse.urlsplit(path)
        query = {key: values[-1] for key, values in urllib.parse.parse_qs(parts.query).items()}
        if parts.path.startswith("/_state/"):
            return self.state_hook(method, parts.path, body)
        try:
            document = json.loads(body) if body else None
        except ValueError:
            return self.status(ApiError(400, "the request body is not JSON"))
        user = self.authenticate(headers)
        impersonate = self.impersonation(headers)
        with self.lock:
            self.calls.append({"method": method, "path": path, "user": user, "body": document,
                               "impersonate": impersonate})
        if user is None:
            return self.status(ApiError(401, "Unauthorized"))
        if impersonate:
            if not impersonate["user"]:
                return self.status(ApiError(500, "requested impersonation without impersonating a user"))
            if user not in self.settings["impersonators"]:
                return self.status(ApiError(403, 'users "%s" is forbidden: User "%s" cannot impersonate resource '
                                                 '"users" in API group "" at the cluster scope'
                                            % (impersonate["user"], user)))
            user = impersonate["user"]
        route_path = parts.path.rstrip("/") or "/"
        for route_method, pattern, handler in self.routes:
            match = pattern.match(route_path)
            if match and route_method == method:
                try:
                    with self.lock:
                        self.tick()
                        # Nothing is made in a namespace that does not exist.
                        groups = match.groupdict()
                        self.authorize(method, route_path, groups, user)
                        if method == "POST" and "ns" in groups and groups["ns"] not in self.settings["namespaces"]:
                            raise not_found("namespaces", groups["ns"])
                        return handler(query=query, body=document, user=user, raw_path=path, headers=headers,
                                       **groups)
                except ApiError as error:
                    return self.status(error)
        return self.status(ApiError(404, "the server could not find the requested resource"))

    def authorize(self, method, path, groups, user):
        """Refuses a call that a deny rule describes, before anything else
        (a missing namespace included), as the authorizer runs first. Exec
        is left to its own check."""
        words = path.strip("/").split("/")
        group = words[1] if words[0] == "apis" else ""
        rest = words[3:] if words[0] == "apis" else words[2:]
        namespace = groups.get("ns")
        if namespace is not None and rest[:2] == ["namespaces", namespace] and len(rest) > 2:
            rest = rest[2:]
        if not rest or path == "/version" or rest[0] == "selfsubjectaccessreviews":
            return
        resource, name, subresource = rest[0], rest[1] if len(rest) > 1 else None, rest[2] if len(rest) > 2 else ""
        if subresource == "exec":
            return
        verb = {"POST": "create", "DELETE": "delete"}.get(method, "get" if name else "list")
        attributes = {"group": group, "resource": resource, "verb": verb, "subresource": subresource}
        if not any(all(attributes[field] == rule.get(field, "") for field in attributes)
                   and rule.get("user", user) == user
                   for rule in self.settings["deny"]):
            return
        shown = resource + ("/" + subresource if subresource else "")
        where = ' in the namespace "%s"' % namespace if namespace else " at the cluster scope"
        subject = '%s "%s"' % (shown, name) if name else shown
        raise ApiError(403, '%s is forbidden: User "%s" cannot %s resource "%s" in API group "%s"%s'
                       % (subject, user, verb, shown, group, where))

    def authenticate(self, headers):
        subject = getattr(https_base.REQUEST, "client_subject", None)
        if subject:
            return subject
        for name, value in headers:
            if name.lower() == "authorization" and value.startswith("Bearer "):
                return self.settings["tokens"].get(value[len("Bearer "):])
        return None

    @staticmethod
    def impersonation(headers):
        """The Impersonate-* headers: {"user", "uid", "groups", "extra"} (extra
        keys lower-cased and percent-decoded, as the server reads them), or
        None without any."""
        out = {"user": None, "uid": None, "groups": [], "extra": {}}
        seen = False
        for name, value in headers:
            lowered = name.lower()
            if lowered == "impersonate-user":
                out["user"] = value
            elif lowered == "impersonate-uid":
                out["uid"] = value
            elif lowered == "impersonate-group":
                out["groups"].append(value)
            elif lowered.startswith("impersonate-extra-"):
                key = urllib.parse.unquote(lowered[len("impersonate-extra-"):])
                out["extra"].setdefault(key, []).append(value)
            else:
                continue
            seen = True
        return out if seen else None

    def status(self, error):
        return self.reply(error.code, {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                                       "message": error.message, "reason": error.reason, "code": error.code})

    def state_hook(self, method, path, body):
        document = json.loads(body) if body else {}
        with self.lock:
            if path == "/_state/calls":
                return self.reply(200, self.calls)
            if path == "/_state/execs":
                return self.reply(200, self.execs)
            if path == "/_state/settings":
                self.settings.update(document)
                return self.reply(200, self.settings)
            if path == "/_state/clock":
                if "advance" in document:
                    self.fixed_now = self.now() + float(document["advance"])
                else:
                    self.fixed_now = document.get("now")
                return self.reply(200, {"now": self.now()})
            if path == "/_state/rotate":
                pod = self.pods.get((document["namespace"], document["pod"]))
                if pod is None:
                    return self.reply(404, {})
                pod.files.append([])
                return self.reply(200, {})
            if path == "/_state/reset":
                for pod in self.pods.values():
                    pod.kill()
                self.jobs.clear()
                self.pods.clear()
                self.configmaps.clear()
                self.events.clear()
                self.calls.clear()
                del self.execs[:]
                return self.reply(200, {})
            if path == "/_state/wait":
                pods = [pod for pod in self.pods.values() if pod.namespace == document["namespace"]
                        and pod.object["metadata"]["labels"].get("job-name") == document["job"]]
        if path == "/_state/wait":
            for pod in pods:
                pod.done.wait(60)
            with self.lock:
                job = self.jobs.get((document["namespace"], document["job"]))
                return self.reply(200, job or {})
        return self.reply(404, {})

    def new_metadata(self, metadata, namespace):
        metadata = dict(metadata or {})
        metadata["namespace"] = namespace
        metadata["uid"] = str(uuid.uuid4())
        metadata["creationTimestamp"] = rfc3339(self.now())
        metadata["resourceVersion"] = self.next_version()
        return metadata

    def listing(self, kind, items, api_version="v1", extra=None):
        metadata = {"resourceVersion": str(self.version)}
        metadata.update(extra or {})
        return self.reply(200, {"kind": kind, "apiVersion": api_version, "metadata": metadata, "items": items})

    def add_event(self, namespace, kind, name, reason, message, type_="Normal"):
        self.events.append({
            "metadata": {"name": "%s.%x" % (name, len(self.events) + 1), "namespace": namespace},
            "involvedObject": {"kind": kind, "name": name, "namespace": namespace},
            "reason": reason, "message": message, "type": type_, "count": 1,
            "firstTimestamp": rfc3339(self.now()), "lastTimestamp": rfc3339(self.now())})

    @staticmethod
    def selector(text):
        wanted = {}
        for term in filter(None, (text or "").split(",")):
            key, _, value = term.partition("=")
            wanted[key] = value
        return wanted

    # ---- the controller -----------------------------------------------------

    def tick(self):
        now = self.now()
        for pod in list(self.pods.values()):
            # An image that can be pulled again starts at the next round.
            if pod.waiting in WAITING_PULL and pod.container().get("image") not in self.settings["unpullable"]:
                pod.start(self.volumes)
        for key, job in list(self.jobs.items()):
            status = job["status"]
            if job["metadata"].get("deletionTimestamp"):
                if now - job["_deleted_at"] >= self.settings["foreground_seconds"]:
                    self.remove_job(key)
                continue
            deadline = job["spec"].get("activeDeadlineSeconds")
            # The deadline runs from the Job's start, with or without a Pod.
            if "_finished" not in job and deadline and now - job["_start"] >= deadline:
                for pod in self.job_pods(*key):
                    pod.terminated = {"exitCode": 137, "reason": "DeadlineExceeded",
                                      "finishedAt": rfc3339(now)}
                    pod.kill()
                self.finish_job(job, False, "DeadlineExceeded", "Job was active longer than specified deadline")
            ttl = job["spec"].get("ttlSecondsAfterFinished")
            if "_finished" in job and ttl is not None and now - job["_finished"] >= ttl:
                self.remove_job(key)

    def job_pods(self, namespace, name):
        return [pod for (ns, _), pod in self.pods.items()
                if ns == namespace and pod.object["metadata"]["labels"].get("job-name") == name]

    def finish_pod(self, pod):
        key = (pod.namespace, pod.object["metadata"]["labels"].get("job-name"))
        job = self.jobs.get(key)
        # A Job under deletion was counted when its Pods were stopped.
        if job is None or "_finished" in job or job["metadata"].get("deletionTimestamp"):
            return
        if pod.terminated["exitCode"] == 0:
            self.finish_job(job, True, None, None)
        else:
            self.finish_job(job, False, "BackoffLimitExceeded", "Job has reached the specified backoff limit")

    def finish_job(self, job, succeeded, reason, message):
        now = self.now()
        job["_finished"] = now
        status = job["status"]
        status["active"] = 0
        # The counts are of Pods: a Job that never got one fails with all 0.
        outcomes = [pod.terminated["exitCode"] == 0 for pod in self.job_pods(job["metadata"]["namespace"],
                                                                          job["metadata"]["name"]) if pod.terminated]
        for field, outcome in (("succeeded", True), ("failed", False)):
            if outcomes.count(outcome):
                status[field] = outcomes.count(outcome)
        condition = {"type": "Complete" if succeeded else "Failed", "status": "True",
                     "lastProbeTime": rfc3339(now), "lastTransitionTime": rfc3339(now)}
        if reason:
            condition["reason"] = reason
        if message:
            condition["message"] = message
        status.setdefault("conditions", []).append(condition)
        if succeeded:
            status["completionTime"] = rfc3339(now)
        name = job["metadata"]["name"]
        namespace = job["metadata"]["namespace"]
        if succeeded:
            self.add_event(namespace, "Job", name, "Completed", "Job completed")
        else:
            self.add_event(namespace, "Job", name, reason, message, "Warning")

    def remove_job(self, key):
        for pod in self.job_pods(*key):
            pod.kill()
            self.pods.pop((pod.namespace, pod.name), None)
        self.jobs.pop(key, None)

    # ---- handlers ---------------------------------------------------------------

    def get_version(self, **_):
        # Every field of version.Info, as the server always writes them.
        version = {"major": "", "minor": "", "gitVersion": "", "gitCommit": "0" * 40, "gitTreeState": "clean",
                   "buildDate": "2026-01-01T00:00:00Z", "goVersion": "go1.22.0", "compiler": "gc",
                   "platform": "linux/amd64"}
        version.update(self.settings["version"])
        return self.reply(200, version)

    def get_discovery(self, doc, **_):
        return self.reply(200, DISCOVERY[doc]) if doc in DISCOVERY else self.status(not_found("document", doc))

    def get_namespace(self, ns, **_):
        if ns not in self.settings["namespaces"]:
            raise not_found("namespaces", ns)
        return self.reply(200, {"kind": "Namespace", "apiVersion": "v1",
                                "metadata": {"name": ns, "uid": str(uuid.uuid5(uuid.NAMESPACE_URL, ns))},
                                "status": {"phase": "Active"}})

    def get_claim(self, ns, name, **_):
        claim = self.settings["claims"].get(ns + "/" + name)
        if claim is None:
            raise not_found("persistentvolumeclaims", name)
        return self.reply(200, {"kind": "PersistentVolumeClaim", "apiVersion": "v1",
                                "metadata": {"name": name, "namespace": ns},
                                "spec": {"accessModes": claim.get("accessModes", [])},
                                "status": {"phase": "Bound"}})

    def list_nodes(self, query, **_):
        nodes = self.settings["nodes"]
        start = int(query.get("continue") or 0)
        limit = int(query.get("limit") or 0) or len(nodes)
        page = nodes[start:start + limit]
        extra = {"continue": str(start + limit)} if start + limit < len(nodes) else {}
        items = [{"metadata": {"name": node.get("name", "")}, "status": {"capacity": node.get("capacity", {})}}
                 for node in page]
        return self.listing("NodeList", items, extra=extra)

    def list_storage_classes(self, **_):
        items = [{"metadata": {"name": entry["name"]}, "provisioner": entry.get("provisioner", "")}
                 for entry in self.settings["storage_classes"]]
        return self.listing("StorageClassList", items, "storage.k8s.io/v1")

    def review(self, body, user, **_):
        attributes = ((body or {}).get("spec") or {}).get("resourceAttributes") or {}
        # A rule with a "user" denies only that user.
        denied = any(all(attributes.get(field, "") == rule.get(field, "")
                         for field in ("group", "resource", "verb", "subresource"))
                     and rule.get("user", user) == user
                     for rule in self.settings["deny"])
        out = copy.deepcopy(body)
        out["status"] = {"allowed": not denied}
        if denied:
            out["status"]["denied"] = True
            out["status"]["reason"] = "denied by the test's rules"
        return self.reply(201, out)

    @staticmethod
    def named_body(body, kind, resource):
        """The metadata and name of a created object of `kind`."""
        if not isinstance(body, dict) or body.get("kind") != kind:
            raise ApiError(400, "the body is not a %s" % kind)
        metadata = body.get("metadata") or {}
        name = metadata.get("name", "")
        if not name:
            raise ApiError(422, "%s is invalid: metadata.name: Required value" % resource, "Invalid")
        return metadata, name

    def create_job(self, ns, body, **_):
        metadata, name = self.named_body(body, "Job", "Job.batch")
        if metadata.get("namespace", ns) != ns:
            raise ApiError(400, "the namespace of the provided object does not match the namespace sent on the "
                                "request")
        if (ns, name) in self.jobs:
            raise ApiError(409, 'jobs.batch "%s" already exists' % name)
        job = copy.deepcopy(body)
        job["metadata"] = self.new_metadata(metadata, ns)
        job["status"] = {"active": 1, "startTime": rfc3339(self.now())}
        job["_start"] = self.now()
        self.jobs[(ns, name)] = job
        template = job["spec"]["template"]
        pod_name = "%s-%s" % (name, uuid.uuid4().hex[:5])
        try:
            self.check_quota(ns, pod_name)
        except ApiError as refused:
            # The controller makes no Pod and says why in an Event.
            del job["status"]["active"]
            self.add_event(ns, "Job", name, "FailedCreate", "Error creating: " + refused.message, "Warning")
            return self.reply(201, self.job_view(job))
        pod_object = {"apiVersion": "v1", "kind": "Pod", "spec": copy.deepcopy(template["spec"]),
                      "metadata": self.new_metadata(
                          {"name": pod_name, "labels": dict((template.get("metadata") or {}).get("labels") or {},
                                                            **{"job-name": name})}, ns)}
        pod = Pod(self, ns, pod_name, pod_object)
        self.pods[(ns, pod_name)] = pod
        self.add_event(ns, "Job", name, "SuccessfulCreate", "Created pod: " + pod_name)
        pod.start(self.volumes)
        return self.reply(201, self.job_view(job))

    @staticmethod
    def job_view(job):
        return {key: value for key, value in job.items() if not key.startswith("_")}

    def list_jobs(self, ns, **_):
        return self.listing("JobList", [self.job_view(job) for (n, _), job in self.jobs.items() if n == ns],
                            "batch/v1")

    def get_job(self, ns, name, **_):
        job = self.jobs.get((ns, name))
        if job is None:
            raise not_found("jobs.batch", name)
        return self.reply(200, self.job_view(job))

    def delete_job(self, ns, name, body, query, **_):
        job = self.jobs.get((ns, name))
        if job is None:
            raise not_found("jobs.batch", name)
        policy = (body or {}).get("propagationPolicy") or query.get("propagationPolicy") or "Orphan"
        if policy == "Foreground":
            # Kept, marked, while its Pods terminate: they stop at once and
            # count as failed; the controller's first round after the
            # settings' "foreground_seconds" removes the Job and its Pods.
            stopped = 0
            for pod in self.job_pods(ns, name):
                if pod.terminated is None:
                    pod.terminated = {"exitCode": 137, "reason": "Error", "finishedAt": rfc3339(self.now())}
                    stopped += 1
                pod.kill()
            if stopped and "_finished" not in job:
                job["status"]["active"] = 0
                job["status"]["failed"] = job["status"].get("failed", 0) + stopped
            job["metadata"]["deletionTimestamp"] = rfc3339(self.now())
            job["metadata"]["finalizers"] = ["foregroundDeletion"]
            job["_deleted_at"] = self.now()
        elif policy == "Background":
            for pod in self.job_pods(ns, name):
                pod.kill()
                self.pods.pop((ns, pod.name), None)
            del self.jobs[(ns, name)]
        else:
            del self.jobs[(ns, name)]
        return self.reply(200, self.job_view(job))

    def list_pods(self, ns, query, **_):
        wanted = self.selector(query.get("labelSelector"))
        items = [pod.view() for (n, _), pod in self.pods.items()
                 if n == ns and all(pod.object["metadata"].get("labels", {}).get(k) == v for k, v in wanted.items())]
        return self.listing("PodList", items)

    def check_quota(self, ns, pod_name):
        quota = self.settings["exhausted_quotas"].get(ns)
        if quota:
            raise ApiError(403, 'pods "%s" is forbidden: exceeded quota: %s, requested: cpu=1, used: cpu=2, '
                                'limited: cpu=2' % (pod_name, quota))

    def find_pod(self, ns, name):
        pod = self.pods.get((ns, name))
        if pod is None:
            raise not_found("pods", name)
        return pod

    def get_pod(self, ns, name, **_):
        return self.reply(200, self.find_pod(ns, name).view())

    def create_pod(self, ns, body, **_):
        metadata, name = self.named_body(body, "Pod", "Pod")
        if (ns, name) in self.pods:
            raise ApiError(409, 'pods "%s" already exists' % name)
        self.check_quota(ns, name)
        made = copy.deepcopy(body)
        made["metadata"] = self.new_metadata(metadata, ns)
        made["metadata"].setdefault("labels", {})
        pod = Pod(self, ns, name, made)
        self.pods[(ns, name)] = pod
        pod.start(self.volumes)
        return self.reply(201, pod.view())

    def exec_pod(self, ns, name, raw_path, headers, **_):
        pod = self.find_pod(ns, name)
        params = urllib.parse.parse_qs(urllib.parse.urlsplit(raw_path).query)
        container = pod.container().get("name", "")
        if params.get("container", [container])[-1] != container:
            raise ApiError(400, "container %s is not valid for pod %s" % (params["container"][-1], name))
        if pod.view()["status"]["phase"] != "Running":
            raise ApiError(400, "unable to upgrade connection: container not found (\"%s\")" % container)
        argv = params.get("command", [])
        if not argv:
            raise ApiError(400, "you must specify at least 1 command")
        # Read as Go's strconv.ParseBool reads them.
        flags = {key: params.get(key, ["false"])[-1] in ("1", "t", "T", "true", "True", "TRUE")
                 for key in ("stdin", "stdout", "stderr", "tty")}
        mounts = pod.mounts(self.volumes)

        def local(argument):
            for mount, directory in mounts:
                if argument == mount or argument.startswith(mount.rstrip("/") + "/"):
                    return directory + argument[len(mount):]
            return argument
        command = argv[1] if len(argv) > 1 else ""
        script = self.settings["exec"]
        fault = None
        if command in (script.get("stall"), script.get("cut"), script.get("corrupt"), script.get("trickle")):
            fault = dict(script)
            left = script.get("times", 1) - 1
            self.settings["exec"] = dict(script, times=left) if left > 0 else {}
        record = {"pod": name, "argv": argv, "stdin": flags["stdin"], "protocol": None, "stdin_bytes": 0,
                  "stdin_head": ""}
        self.execs.append(record)
        session = ExecSession(self, [local(argument) for argument in argv], flags, mounts[0][1] if mounts else
                              self.volumes, fault, record)
        return https_base.Reply(upgrade=lambda sock, rfile, wfile: session.run(raw_path, headers, sock, rfile, wfile))

    def pod_log(self, ns, name, query, **_):
        pod = self.find_pod(ns, name)
        container = pod.container().get("name", "")
        if query.get("container", container) != container:
            raise ApiError(400, 'container %s is not valid for pod %s' % (query["container"], name))
        if pod.started_at is None:
            reason = "trying and failing to pull image" if pod.waiting in WAITING_PULL else "ContainerCreating"
            raise ApiError(400, 'container "%s" in pod "%s" is waiting to start: %s' % (container, name, reason))
        lines = pod.files[-1]
        if query.get("timestamps") not in ("true", "1"):
            lines = [line.split(b" ", 1)[1] for line in lines]
        return https_base.Reply(200, [("Content-Type", "text/plain")], b"".join(lines))

    def delete_pod(self, ns, name, **_):
        pod = self.find_pod(ns, name)
        pod.kill()
        del self.pods[(ns, name)]
        return self.reply(200, pod.view())

    def create_configmap(self, ns, body, **_):
        name = ((body or {}).get("metadata") or {}).get("name", "")
        if not name:
            raise ApiError(422, "ConfigMap is invalid: metadata.name: Required value", "Invalid")
        if (ns, name) in self.configmaps:
            raise ApiError(409, 'configmaps "%s" already exists' % name)
        made = copy.deepcopy(body)
        made["metadata"] = self.new_metadata(body.get("metadata"), ns)
        self.configmaps[(ns, name)] = made
        return self.reply(201, made)

    def get_configmap(self, ns, name, **_):
        found = self.configmaps.get((ns, name))
        if found is None:
            raise not_found("configmaps", name)
        return self.reply(200, found)

    def delete_configmap(self, ns, name, **_):
        found = self.configmaps.pop((ns, name), None)
        if found is None:
            raise not_found("configmaps", name)
        return self.reply(200, {"kind": "Status", "apiVersion": "v1", "status": "Success"})

    def list_events(self, ns, query, **_):
        wanted = self.selector(query.get("fieldSelector"))
        fields = {"involvedObject.kind": "kind", "involvedObject.name": "name"}

        def matches(event):
            return all(event["involvedObject"].get(fields.get(k, k)) == v for k, v in wanted.items())
        return self.listing("EventList", [e for e in self.events if e["metadata"]["namespace"] == ns and matches(e)])


class ExecSession:
    """One exec connection: the WebSocket, the process and the channels."""

    def __init__(self, service, argv, flags, workdir, fault, record):
        self.service = service
        self.record = record
        self.argv = argv
        self.flags = flags
        self.workdir = workdir
        self.fault = fault or {}
        self.lock = threading.Lock()
        self.connection = None
        self.wfile = None
        self.dropped = False

    def flush(self):
        for data in self.connection.data_to_send():
            if data:
                self.wfile.write(data)
        self.wfile.flush()

    def send(self, channel, data):
        with self.lock:
            if self.dropped:
                return
            try:
                self.connection.send_binary(bytes([channel]) + data)
                self.flush()
            except (OSError, ValueError):
                self.dropped = True

    def drop(self, sock):
        with self.lock:
            self.dropped = True
            try:
                sock.shutdown(2)
            except OSError:
                pass

    def run(self, raw_path, headers, sock, rfile, wfile):
        self.connection = ServerConnection(subprotocols=list(self.service.settings["exec_protocols"]),
                                           max_size=None)
        self.wfile = wfile
        # The base has read the upgrade request; the protocol reads it again
        # as it came, so that its parser then takes frames.
        raw = "GET %s HTTP/1.1\r\n%s\r\n" % (raw_path, "".join("%s: %s\r\n" % (k, v) for k, v in headers))
        self.connection.receive_data(raw.encode("latin-1"))
        request = next(event for event in self.connection.events_received() if isinstance(event, Request))
        response = self.connection.accept(request)
        self.connection.send_response(response)
        self.flush()
        if response.status_code != 101:
            return
        v5 = self.connection.subprotocol == "v5.channel.k8s.io"
        self.record["protocol"] = self.connection.subprotocol
        if "stall" in self.fault:
            time.sleep(float(self.service.settings["exec_stall_seconds"]))
            return
        # A private temporary directory, as a Pod's own /tmp: what a killed
        # helper leaves there goes with the service.
        scratch = os.path.join(self.service.directory, "tmp")
        os.makedirs(scratch, exist_ok=True)
        process = subprocess.Popen(self.argv, cwd=self.workdir,
                                   env={"PATH": self.service.settings["path"], "TMPDIR": scratch},
                                   stdin=subprocess.PIPE if self.flags["stdin"] else subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with self.service.lock:
            self.service.exec_processes.append(process)
        stdout_left = [self.fault.get("stdout_bytes")]
        # "corrupt": one base64 character of the first data line changes, so
        # the stream keeps its length and loses its digest.
        corrupt = ["corrupt" in self.fault, 0, None]  # pending, bytes seen, first line feed

        def pump(stream, channel):
            while True:
                chunk = stream.read1(1 << 16)
                if not chunk:
                    return
                if channel == 1 and corrupt[0]:
                    if corrupt[2] is None and b"\n" in chunk:
                        corrupt[2] = corrupt[1] + chunk.index(b"\n")
                    if corrupt[2] is not None and corrupt[1] + len(chunk) > corrupt[2] + 9:
                        at = corrupt[2] + 9 - corrupt[1]
                        chunk = chunk[:at] + (b"B" if chunk[at:at + 1] == b"A" else b"A") + chunk[at + 1:]
                        corrupt[0] = False
                    corrupt[1] += len(chunk)
                if channel == 1 and stdout_left[0] is not None:
                    chunk = chunk[:stdout_left[0]]
                    stdout_left[0] -= len(chunk)
                    if chunk:
                        self.send(channel, chunk)
                    if stdout_left[0] <= 0:
                        self.drop(sock)
                        process.kill()
                        return
                    continue
                if channel == 1 and "trickle" in self.fault:
                    time.sleep(float(self.fault.get("trickle_seconds", 0.5)))
                self.send(channel, chunk)
        pumps = [threading.Thread(target=pump, args=(process.stdout, 1), daemon=True),
                 threading.Thread(target=pump, args=(process.stderr, 2), daemon=True)]
        for thread in pumps:
            thread.start()
        reader = threading.Thread(target=self.read, args=(sock, rfile, process, v5), daemon=True)
        reader.start()
        code = process.wait()
        for thread in pumps:
            thread.join()
        if code == 0:
            status = {"metadata": {}, "status": "Success"}
        else:
            status = {"metadata": {}, "status": "Failure", "reason": "NonZeroExitCode",
                      "message": "command terminated with non-zero exit code: exit status %d" % code,
                      "details": {"causes": [{"reason": "ExitCode", "message": str(code)}]}}
        self.send(3, json.dumps(status).encode("utf-8"))
        with self.lock:
            if not self.dropped:
                try:
                    self.connection.send_close(1000)
                    self.flush()
                except (OSError, ValueError):
                    pass
        reader.join(5)

    def read(self, sock, rfile, process, v5):
        """Client messages to the process's standard input until the close."""
        stdin_left = self.fault.get("stdin_bytes")
        message, opcode = b"", None
        try:
            while True:
                data = rfile.read1(1 << 16)
                if not data:
                    break
                with self.lock:
                    self.connection.receive_data(data)
                    frames = self.connection.events_received()
                    self.flush()
                for frame in frames:
                    if frame.opcode is OP_CLOSE:
                        return
                    if frame.opcode in (OP_TEXT, OP_BINARY):
                        message, opcode = frame.data, frame.opcode
                    elif frame.opcode is OP_CONT:
                        message += frame.data
                    else:
                        continue
                    if not frame.fin or not message:
                        continue
                    channel, payload = message[0], message[1:]
                    if channel == 255 and v5 and payload[:1] == b"\x00" and process.stdin:
                        process.stdin.close()
                    elif channel == 0 and process.stdin and not process.stdin.closed:
                        with self.service.lock:
                            if len(self.record["stdin_head"]) < 512:
                                self.record["stdin_head"] += payload[:512].decode("ascii", "replace")
                            self.record["stdin_bytes"] += len(payload)
                        if stdin_left is not None:
                            payload = payload[:stdin_left]
                            stdin_left -= len(payload)
                        try:
                            process.stdin.write(payload)
                            process.stdin.flush()
                        except (BrokenPipeError, ValueError):
                            pass
                        if stdin_left is not None and stdin_left <= 0:
                            # Cut: the process sees the end of its input and
                            # finishes before the connection goes.
                            process.stdin.close()
                            process.wait()
                            self.drop(sock)
                            return
        except (OSError, ValueError):
            pass
        finally:
            if process.stdin and not process.stdin.closed:
                try:
                    process.stdin.close()
                except OSError:
                    pass


def main():
    args = https_base.arguments("Kubernetes API stand-in").parse_args()
    service = KubeApiService(args.dir)

    def stop(signum, frame):
        # The Pods' processes end with the stand-in, not after it.
        for pod in list(service.pods.values()):
            pod.kill()
        for process in service.exec_processes:
            if process.poll() is None:
                process.kill()
        os._exit(0)
    signal.signal(signal.SIGTERM, stop)
    https_base.serve(service, args)


if __name__ == "__main__":
    main()
