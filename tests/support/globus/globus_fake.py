"""A fake of the Globus command-line client for the tests.

It speaks the command lines and JSON answers the control plane's Globus
client uses (--version, whoami, task generate-submission-id, transfer,
task show [--successful-transfers]) and moves files between local
directories that stand for collections. Its state lives in a folder given
by --fake-state (the installed wrapper passes it first):

  config.json   collections {uuid: {"directory", "path_root"}}, "identity",
                "faults" (each {"command", optional "exit", "stderr",
                "stdout", "output_bytes", "invalid_utf8", "malformed",
                "sleep", "times", "after", "skip": matching runs to let
                pass first}) and "task_plans" (one taken by each new
                task: {"outcome": succeed | fail | cancel | vanish |
                duplicate-success | no-success, "active_polls",
                "fatal_error"})
  calls.jsonl   one line per run: the arguments and the environment seen
  tasks/        one file per task
  submissions.json  submission id -> task id (a repeated submission id
                gives the first task again, as the service does)
"""

import fcntl
import hashlib
import json
import os
import sys
import time
import uuid

COMMANDS_NEEDING_LOGIN = {"whoami", "generate-submission-id", "transfer", "task-show", "successful-transfers"}


def load(path, default):
    try:
        with open(path, encoding="utf-8") as handle:
            return json.load(handle)
    except FileNotFoundError:
        return default


def save(path, value):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as handle:
        json.dump(value, handle, indent=1)
    os.replace(temporary, path)


def usage(message):
    sys.stderr.write("Usage: globus [OPTIONS] COMMAND [ARGS]...\nError: " + message + "\n")
    sys.exit(2)


def command_key(argv):
    if argv[:1] == ["--version"]:
        return "--version"
    if argv[:1] == ["whoami"]:
        return "whoami"
    if argv[:2] == ["task", "generate-submission-id"]:
        return "generate-submission-id"
    if argv[:1] == ["transfer"]:
        return "transfer"
    if argv[:2] == ["task", "show"]:
        return "successful-transfers" if "--successful-transfers" in argv else "task-show"
    usage("No such command: " + " ".join(argv[:2]))


def apply_fault(state, config, key, after=False):
    faults = config.get("faults", [])
    for index, fault in enumerate(faults):
        if fault.get("command") not in (key, "*") or bool(fault.get("after")) != after:
            continue
        if fault.get("skip", 0) > 0:
            fault["skip"] -= 1
            save(os.path.join(state, "config.json"), config)
            return
        if "times" in fault:
            fault["times"] -= 1
            if fault["times"] <= 0:
                faults.pop(index)
            save(os.path.join(state, "config.json"), config)
        if "sleep" in fault:
            time.sleep(fault["sleep"])
        if "output_bytes" in fault:
            out = sys.stdout.buffer
            chunk = b"x" * 65536
            left = fault["output_bytes"]
            while left > 0:
                out.write(chunk[: min(left, len(chunk))])
                left -= len(chunk)
            out.flush()
            sys.exit(fault.get("exit", 0))
        if fault.get("invalid_utf8"):
            sys.stdout.buffer.write(b"\xff\xfe{}")
            sys.exit(0)
        if fault.get("malformed"):
            sys.stdout.write('{"task_id": ')
            sys.exit(0)
        if "exit" in fault or "stderr" in fault or "stdout" in fault:
            sys.stdout.write(fault.get("stdout", ""))
            sys.stderr.write(fault.get("stderr", ""))
            sys.exit(fault.get("exit", 1))
        return


def local_path(config, collection, path):
    entry = config.get("collections", {}).get(collection)
    if entry is None:
        sys.stderr.write("A Transfer API Error Occurred.\nHTTP status: 404\ncode: EndpointNotFound\n"
                         "message: No such collection " + collection + "\n")
        sys.exit(1)
    root = entry.get("path_root", "/").rstrip("/")
    if root and not (path == root or path.startswith(root + "/")):
        return None
    return os.path.join(entry["directory"], path[len(root):].lstrip("/"))


def split_endpoint(text):
    collection, _, path = text.partition(":")
    try:
        collection = str(uuid.UUID(collection))
    except ValueError:
        usage("invalid collection ID: " + collection)
    if not path.startswith("/"):
        usage("paths must be absolute: " + text)
    return collection, path


def transfer(state, config, argv):
    words = argv[1:]
    if len(words) < 2:
        usage("transfer needs a source and a destination")
    source, destination = split_endpoint(words[0]), split_endpoint(words[1])
    options = {}
    flags = set()
    rest = words[2:]
    i = 0
    while i < len(rest):
        word = rest[i]
        if word in ("--no-recursive", "--verify-checksum", "--encrypt-data"):
            flags.add(word)
            i += 1
        elif word in ("--submission-id", "--sync-level", "--external-checksum", "--checksum-algorithm",
                      "--notify", "--format"):
            if i + 1 >= len(rest):
                usage("option " + word + " requires an argument")
            options[word] = rest[i + 1]
            i += 2
        else:
            usage("no such option: " + word)
    expected = {"--sync-level": "checksum", "--checksum-algorithm": "SHA256", "--notify": "off", "--format": "json"}
    for name, value in expected.items():
        if options.get(name) != value:
            usage(name + " must be " + value)
    if "--no-recursive" not in flags or "--verify-checksum" not in flags:
        usage("--no-recursive and --verify-checksum are required")
    submission = options.get("--submission-id")
    checksum = options.get("--external-checksum", "")
    if not submission or len(checksum) != 64:
        usage("a submission ID and an external checksum are required")

    submissions = load(os.path.join(state, "submissions.json"), {})
    if submission in submissions:
        task_id = submissions[submission]
        code = "Duplicate"
    else:
        task_id = str(uuid.uuid4())
        plans = config.get("task_plans", [])
        plan = plans.pop(0) if plans else {}
        save(os.path.join(state, "config.json"), config)
        task = {
            "task_id": task_id,
            "submission_id": submission,
            "source": source,
            "destination": destination,
            "checksum": checksum,
            "encrypt_data": "--encrypt-data" in flags,
            "plan": plan,
            "polls": 0,
            "status": "ACTIVE",
        }
        save(os.path.join(state, "tasks", task_id + ".json"), task)
        submissions[submission] = task_id
        save(os.path.join(state, "submissions.json"), submissions)
        code = "Accepted"
    print(json.dumps({
        "DATA_TYPE": "transfer_result",
        "code": code,
        "message": "The transfer has been accepted and a task has been created and queued for execution",
        "request_id": uuid.uuid4().hex[:9],
        "submission_id": submission,
        "task_id": task_id,
    }, indent=2))


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def run_task(config, task):
    plan = task["plan"]
    outcome = plan.get("outcome", "succeed")
    if outcome == "fail":
        task["status"] = "FAILED"
        task["nice_status"] = plan.get("nice_status", "PERMISSION_DENIED")
        task["fatal_error"] = plan.get("fatal_error", {"code": "PERMISSION_DENIED",
                                                        "description": "permission denied on the source"})
        return
    if outcome == "cancel":
        task["status"] = "CANCELED"
        task["nice_status"] = None
        return
    source = local_path(config, *task["source"])
    target = local_path(config, *task["destination"])
    if source is None or target is None or not os.path.isfile(source):
        task["status"] = "FAILED"
        task["fatal_error"] = {"code": "FILE_NOT_FOUND", "description": "No such file or directory"}
        return
    if sha256_of(source) != task["checksum"]:
        task["status"] = "FAILED"
        task["fatal_error"] = {"code": "CHECKSUM_MISMATCH", "description": "checksum verification failed"}
        return
    os.makedirs(os.path.dirname(target), exist_ok=True)
    temporary = target + ".globus-partial"
    with open(source, "rb") as reader, open(temporary, "wb") as writer:
        for block in iter(lambda: reader.read(1 << 20), b""):
            writer.write(block)
    os.replace(temporary, target)
    task["status"] = "SUCCEEDED"
    task["nice_status"] = None


def not_found(task_id):
    sys.stderr.write("A Transfer API Error Occurred.\nHTTP status: 404\nrequest_id: 4f2a9c1d0\n"
                     "code: ClientError.NotFound\nmessage: Task ID " + task_id + " not found\n")
    sys.exit(1)


def task_show(state, config, argv):
    words = [w for w in argv[2:] if w not in ("--successful-transfers",)]
    if len(words) != 3 or words[1:] != ["--format", "json"]:
        usage("task show TASK_ID [--successful-transfers] --format json")
    task_id = words[0]
    path = os.path.join(state, "tasks", task_id + ".json")
    task = load(path, None)
    if task is None or task["plan"].get("outcome") == "vanish":
        not_found(task_id)
    if task["status"] == "ACTIVE":
        task["polls"] += 1
        if task["polls"] > task["plan"].get("active_polls", 0):
            run_task(config, task)
        save(path, task)
    if "--successful-transfers" in argv:
        items = []
        outcome = task["plan"].get("outcome", "succeed")
        if task["status"] == "SUCCEEDED" and outcome != "no-success":
            item = {"DATA_TYPE": "successful_transfer", "source_path": task["source"][1],
                    "destination_path": task["destination"][1]}
            items = [item, item] if outcome == "duplicate-success" else [item]
        print(json.dumps({"DATA_TYPE": "successful_transfers_paginated", "DATA": items, "next_marker": None}))
        return
    answer = {
        "DATA_TYPE": "task",
        "task_id": task_id,
        "type": "TRANSFER",
        "status": task["status"],
        "source_endpoint_id": task["source"][0],
        "destination_endpoint_id": task["destination"][0],
        "encrypt_data": task["encrypt_data"],
        "nice_status": task.get("nice_status", "Queued" if task["status"] == "ACTIVE" else None),
    }
    if "fatal_error" in task:
        answer["fatal_error"] = task["fatal_error"]
    print(json.dumps(answer, indent=2))


def main():
    argv = sys.argv[1:]
    if argv[:1] != ["--fake-state"] or len(argv) < 2:
        usage("the fake needs --fake-state DIR first")
    state = argv[1]
    argv = argv[2:]
    with open(os.path.join(state, "lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(os.path.join(state, "calls.jsonl"), "a", encoding="utf-8") as calls:
            calls.write(json.dumps({"argv": argv, "env": dict(os.environ)}) + "\n")
        config = load(os.path.join(state, "config.json"), {})
        key = command_key(argv)
        apply_fault(state, config, key)
        if key in COMMANDS_NEEDING_LOGIN and not config.get("logged_in", True):
            sys.stderr.write("MissingLoginError: Missing login for Globus Transfer.\n"
                             "Please run:\n\n  globus login\n\nto ensure that you are logged in.\n")
            sys.exit(4)
        if key == "--version":
            print("Installed version:  3.33.0 (fake)")
        elif key == "whoami":
            print(config.get("identity", "researcher@example.org"))
        elif key == "generate-submission-id":
            print(str(uuid.uuid4()))
        elif key == "transfer":
            transfer(state, config, argv)
        else:
            task_show(state, config, argv)
        sys.stdout.flush()
        # Faults marked "after" strike once the command has done its work
        # (a submission whose answer is lost, for one).
        apply_fault(state, load(os.path.join(state, "config.json"), {}), key, after=True)


if __name__ == "__main__":
    main()
