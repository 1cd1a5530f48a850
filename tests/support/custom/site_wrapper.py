#!/usr/bin/python3
"""A custom site's wrapper package for the tests: one program installed under
the four role names quvela-site-probe, -submit, -status and -cancel (each
optionally followed by the same "-suffix"), reading the common arguments
--schema-version, --adapter-id, --wrapper-version and --wrapper-sha256 and
printing one JSON envelope.

Its identity is its own: the adapter id and version come from the package's
identity.json in the state directory, and the digest is computed from the
four installed files, as sha256sum of the four names piped into sha256sum
prints it. Installed with a suffix ending in "-echo" it is a wrapper that
echoes whatever identity it was handed instead.

The submit wrapper starts `sh ENTRYPOINT` in the job root once per
idempotency key (a detached runner of this program watches it); the status
wrapper numbers the states queued 1, running 2 and the terminal one 3.
Faults are files in the state directory:
  hold          jobs stay queued while it exists
  fail-cancel   the cancel wrapper exits 1 without canceling
"""

import hashlib
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STATE = os.path.join(os.path.dirname(HERE), "site-state")
JOBS = os.path.join(STATE, "jobs")
ROLES = ("probe", "submit", "status", "cancel")
SEQUENCE = {"queued": 1, "running": 2, "succeeded": 3, "failed": 3, "canceled": 3}
TERMINAL = ("succeeded", "failed", "canceled")


def fail(message, status=2):
    sys.stderr.write(message + "\n")
    sys.exit(status)


def role_and_suffix():
    name = os.path.basename(sys.argv[0])
    for role in ROLES:
        prefix = "quvela-site-" + role
        if name == prefix or name.startswith(prefix + "-"):
            return role, name[len(prefix):]
    fail("not a wrapper name: " + name)


def parse_options(arguments):
    options = {}
    if len(arguments) % 2:
        fail("usage: --name value ...")
    for index in range(0, len(arguments), 2):
        if not arguments[index].startswith("--"):
            fail("usage: --name value ...")
        options[arguments[index][2:]] = arguments[index + 1]
    return options


def package_digest(suffix):
    listing = ""
    for role in ROLES:
        name = "quvela-site-" + role + suffix
        with open(os.path.join(HERE, name), "rb") as handle:
            listing += hashlib.sha256(handle.read()).hexdigest() + "  " + name + "\n"
    return hashlib.sha256(listing.encode("utf-8")).hexdigest()


def identity(options, suffix):
    if suffix.endswith("-echo"):
        return {
            "schema_version": options.get("schema-version", ""),
            "adapter_id": options.get("adapter-id", ""),
            "wrapper_version": options.get("wrapper-version", ""),
            "wrapper_sha256": options.get("wrapper-sha256", ""),
        }
    with open(os.path.join(STATE, "identity.json"), encoding="utf-8") as handle:
        declared = json.load(handle)
    return {
        "schema_version": "1.0",
        "adapter_id": declared["adapter_id"],
        "wrapper_version": declared["wrapper_version"],
        "wrapper_sha256": package_digest(suffix),
    }


def log_call(role, arguments):
    with open(os.path.join(STATE, "calls"), "a", encoding="utf-8") as handle:
        handle.write(" ".join([role] + arguments) + "\n")


def record_path(job_id):
    return os.path.join(JOBS, job_id + ".json")


def load(job_id):
    try:
        with open(record_path(job_id), encoding="utf-8") as handle:
            return json.load(handle)
    except FileNotFoundError:
        return None


def save(record):
    temporary = record_path(record["id"]) + ".tmp.%d" % os.getpid()
    with open(temporary, "w", encoding="utf-8") as handle:
        json.dump(record, handle)
    os.replace(temporary, record_path(record["id"]))


class Lock:
    def __init__(self, job_id):
        self.path = record_path(job_id) + ".lock"

    def __enter__(self):
        while True:
            try:
                os.mkdir(self.path)
                return self
            except FileExistsError:
                time.sleep(0.01)

    def __exit__(self, *exc):
        os.rmdir(self.path)


def update(job_id, **changes):
    """Changes a job's record unless it already ended; the record after."""
    with Lock(job_id):
        record = load(job_id)
        if record["state"] not in TERMINAL:
            record.update(changes)
            save(record)
        return record


def run_job(job_id):
    while os.path.exists(os.path.join(STATE, "hold")):
        time.sleep(0.05)
    record = load(job_id)
    if record["state"] in TERMINAL:
        return
    with open(os.path.join(record["root"], "site-job.log"), "ab") as log:
        child = subprocess.Popen(["sh", record["entrypoint"]], cwd=record["root"], stdin=subprocess.DEVNULL,
                                 stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    record = update(job_id, state="running", pgid=child.pid)
    if record["state"] == "canceled":
        os.killpg(child.pid, signal.SIGTERM)
    status = child.wait()
    update(job_id, state="succeeded" if status == 0 else "failed", exit_code=status)


def submit(options, suffix):
    key = options["idempotency-key"]
    job_id = "site." + hashlib.sha256(key.encode("utf-8")).hexdigest()[:16]
    os.makedirs(JOBS, exist_ok=True)
    with Lock(job_id):
        record = load(job_id)
        if record is None:
            record = {"id": job_id, "root": os.path.realpath(options["job-root"]),
                      "entrypoint": options["entrypoint"], "state": "queued", "exit_code": None, "pgid": None}
            save(record)
            subprocess.Popen([sys.executable, os.path.abspath(__file__), "--run-job", job_id],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True, close_fds=True)
    answer = identity(options, suffix)
    answer.update({"provider_job_id": job_id, "provider_state": "ACCEPTED"})
    return answer


def status(options, suffix):
    record = load(options["job-id"])
    if record is None:
        fail("unknown job " + options["job-id"])
    answer = identity(options, suffix)
    answer.update({"provider_job_id": record["id"], "provider_state": record["state"].upper(),
                   "sequence": SEQUENCE[record["state"]], "state": record["state"], "message": ""})
    if record["exit_code"] is not None:
        answer["exit_code"] = record["exit_code"]
    return answer


def cancel(options):
    record = load(options["job-id"])
    if record is None or os.path.exists(os.path.join(STATE, "fail-cancel")):
        fail("cannot cancel " + options["job-id"], 1)
    if record["state"] in TERMINAL:
        return
    record = update(options["job-id"], state="canceled")
    if record.get("pgid"):
        try:
            os.killpg(record["pgid"], signal.SIGTERM)
        except ProcessLookupError:
            pass


def main():
    if sys.argv[1:2] == ["--run-job"]:
        run_job(sys.argv[2])
        return
    role, suffix = role_and_suffix()
    log_call(role, sys.argv[1:])
    options = parse_options(sys.argv[1:])
    if role == "probe":
        answer = identity(options, suffix)
        answer.update({"operating_system": os.uname().sysname, "scheduler": "test-site", "queues": ["main"],
                       "features": ["site_wrapper_fake"]})
    elif role == "submit":
        answer = submit(options, suffix)
    elif role == "status":
        answer = status(options, suffix)
    else:
        cancel(options)
        return
    sys.stdout.write(json.dumps(answer) + "\n")


if __name__ == "__main__":
    main()
