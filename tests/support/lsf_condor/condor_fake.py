"""A small HTCondor of our own for the HTCondor backend's tests:
condor_submit, condor_q, condor_history, condor_rm and condor_status over job
records in a state directory, run as `python3 condor_fake.py STATE_DIR
COMMAND ARGS...` by one wrapper per command.

It behaves as an HTCondor access point does for what the backend uses:
`condor_submit -terse FILE` reads the submit description, refuses inputs
that do not exist, answers "N.0 - N.0" and runs the job in a scratch
directory of its own holding copies of transfer_input_files; on exit the
named transfer_output_files (files or whole directories) are copied back into
initialdir, and a job whose named output is missing is held; without that
list only new or changed files at the top of the scratch directory come back
(never a subdirectory). `condor_q N -autoformat JobStatus ExitCode
HoldReason` prints the three attributes ("undefined" when unset) while the job
is in the queue and nothing once it has left; `condor_history N -limit 1
...` prints them for jobs that left; condor_rm marks a job removed (status
3), ends it, and lets it leave the queue a moment later.
Faults are injected by files in STATE_DIR:
  fail-submit      condor_submit prints its content on stderr and exits 1
  fail-q           condor_q prints its content on stderr and exits 1
  no-history       condor_history knows no job
  hold             jobs are held (status 5) with its content as HoldReason
                   while it exists
  queue-seconds    how long a job stays idle (default 0.3)
  leave-seconds    how long a removed job stays in the queue (default 0.5)
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

IDLE, RUNNING, REMOVED, COMPLETED, HELD = 1, 2, 3, 4, 5


def read_text(path, default=None):
    try:
        with open(path, encoding="utf-8") as handle:
            return handle.read()
    except FileNotFoundError:
        return default


def fault(state_dir, name):
    return read_text(os.path.join(state_dir, name))


def record_path(state_dir, cluster):
    return os.path.join(state_dir, "jobs", cluster + ".json")


def write_record(state_dir, record):
    path = record_path(state_dir, record["cluster"])
    temporary = path + ".tmp.%d" % os.getpid()
    with open(temporary, "w", encoding="utf-8") as handle:
        json.dump(record, handle)
    os.replace(temporary, path)


def load_record(state_dir, job_id):
    cluster = job_id.split(".")[0]
    if not cluster.isdigit():
        return None
    text = read_text(record_path(state_dir, cluster))
    return json.loads(text) if text else None


def update_record(state_dir, cluster, **changes):
    record = load_record(state_dir, cluster)
    # A removed job stays removed whatever its runner reports later.
    if record["status"] == REMOVED and changes.get("status") not in (None, REMOVED):
        changes.pop("status")
        changes.pop("exit_code", None)
    record.update(changes)
    write_record(state_dir, record)
    return record


def next_number(state_dir):
    counter = os.path.join(state_dir, "counter")
    lock = counter + ".lock"
    while True:
        try:
            os.mkdir(lock)
            break
        except FileExistsError:
            time.sleep(0.01)
    try:
        number = int(read_text(counter, "0")) + 1
        with open(counter, "w", encoding="utf-8") as handle:
            handle.write(str(number))
        return number
    finally:
        os.rmdir(lock)


def submit_description(text):
    values = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#") or line.startswith("queue"):
            continue
        key, _, value = line.partition("=")
        values[key.strip().lower()] = value.strip()
    return values


def listed(value):
    return [item.strip() for item in (value or "").split(",") if item.strip()]


def condor_submit(state_dir, args):
    failure = fault(state_dir, "fail-submit")
    if failure is not None:
        sys.stderr.write(failure)
        return 1
    if len(args) != 2 or args[0] != "-terse":
        sys.stderr.write("usage: condor_submit -terse FILE\n")
        return 1
    text = read_text(args[1])
    if text is None:
        sys.stderr.write("ERROR: Can't open \"%s\"  with flags 00 (No such file or directory)\n" % args[1])
        return 1
    values = submit_description(text)
    initialdir = os.path.abspath(values.get("initialdir", "."))
    for item in listed(values.get("transfer_input_files")):
        if not os.path.exists(os.path.join(initialdir, item)):
            sys.stderr.write("\nERROR: Can't open \"%s\"  with flags 00 (No such file or directory)\n"
                             "Submitting job(s)\nERROR: failed to transfer input files\n"
                             % os.path.join(initialdir, item))
            return 1
    cluster = str(next_number(state_dir))
    record = {
        "cluster": cluster,
        "initialdir": initialdir,
        "values": values,
        "status": IDLE,
        "exit_code": None,
        "hold_reason": None,
        "pid": None,
        "left_queue": False,
    }
    write_record(state_dir, record)
    start_runner(state_dir, cluster)
    print("%s.0 - %s.0" % (cluster, cluster))
    return 0


def start_runner(state_dir, cluster):
    # Detached from the ssh session: its streams closed, a session of its own.
    if os.fork() != 0:
        return
    os.setsid()
    if os.fork() != 0:
        os._exit(0)
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    try:
        run_job(state_dir, cluster)
    finally:
        os._exit(0)


def expand(value, cluster):
    return value.replace("$(Cluster)", cluster).replace("$(Process)", "0")


def snapshot(directory):
    found = {}
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if os.path.isfile(path):
            stat = os.stat(path)
            found[name] = (stat.st_size, stat.st_mtime_ns)
    return found


def copy_entry(source, destination):
    if os.path.isdir(source):
        shutil.copytree(source, destination, dirs_exist_ok=True)
    else:
        shutil.copy2(source, destination)


def run_job(state_dir, cluster):
    time.sleep(float(read_text(os.path.join(state_dir, "queue-seconds"), "0.3")))
    while True:
        record = load_record(state_dir, cluster)
        if record["status"] == REMOVED:
            leave_queue(state_dir, cluster)
            return
        reason = fault(state_dir, "hold")
        if reason is None:
            break
        if record["status"] != HELD:
            update_record(state_dir, cluster, status=HELD, hold_reason=reason.strip() or "held by the test")
        time.sleep(0.05)
    values = record["values"]
    initialdir = record["initialdir"]
    scratch = os.path.join(state_dir, "scratch", cluster + ".0")
    os.makedirs(scratch)
    for item in listed(values.get("transfer_input_files")):
        copy_entry(os.path.join(initialdir, item), os.path.join(scratch, os.path.basename(item.rstrip("/"))))
    before = snapshot(scratch)
    stdout_path = os.path.join(scratch, "_condor_stdout")
    stderr_path = os.path.join(scratch, "_condor_stderr")
    arguments = values.get("arguments", "").split()
    with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
        child = subprocess.Popen(
            [values.get("executable", "/bin/false")] + arguments, cwd=scratch, stdin=subprocess.DEVNULL,
            stdout=out, stderr=err, start_new_session=True,
            env=dict(os.environ, _CONDOR_SCRATCH_DIR=scratch, _CONDOR_JOB_AD=os.path.join(scratch, ".job.ad")))
    record = update_record(state_dir, cluster, status=RUNNING, pid=child.pid, hold_reason=None)
    status = child.wait()
    record = load_record(state_dir, cluster)
    if record["status"] == REMOVED:
        leave_queue(state_dir, cluster)
        return
    exit_code = status if status >= 0 else 128 - status
    # Output and error always come back, under the names the job gave them.
    for key, produced in (("output", stdout_path), ("error", stderr_path)):
        if values.get(key):
            shutil.copy2(produced, os.path.join(initialdir, expand(values[key], cluster)))
    outputs = listed(values.get("transfer_output_files"))
    if outputs:
        for item in outputs:
            source = os.path.join(scratch, item)
            if not os.path.exists(source):
                update_record(state_dir, cluster, status=HELD, exit_code=exit_code, hold_reason=(
                    "Transfer output files failure at execution point slot1@%s while sending files to access "
                    "point: reading from file %s: (errno 2) No such file or directory" % (os.uname().nodename,
                                                                                          source)))
                return
        for item in outputs:
            copy_entry(os.path.join(scratch, item), os.path.join(initialdir, item))
    else:
        after = snapshot(scratch)
        for name, stamp in after.items():
            if name.startswith("_condor_") or before.get(name) == stamp:
                continue
            shutil.copy2(os.path.join(scratch, name), os.path.join(initialdir, name))
    update_record(state_dir, cluster, status=COMPLETED, exit_code=exit_code)
    time.sleep(0.2)
    update_record(state_dir, cluster, left_queue=True)


def leave_queue(state_dir, cluster):
    time.sleep(float(read_text(os.path.join(state_dir, "leave-seconds"), "0.5")))
    update_record(state_dir, cluster, left_queue=True)


def attribute_line(record):
    exit_code = "undefined" if record["exit_code"] is None or record["status"] != COMPLETED else str(
        record["exit_code"])
    reason = record["hold_reason"] if record["status"] == HELD and record["hold_reason"] else "undefined"
    return "%d %s %s" % (record["status"], exit_code, reason)


def query(args, history):
    wanted = ["-autoformat", "JobStatus", "ExitCode", "HoldReason"]
    if history:
        if len(args) != 7 or args[1:3] != ["-limit", "1"] or args[3:] != wanted:
            return None
    elif len(args) != 5 or args[1:] != wanted:
        return None
    return args[0]


def condor_q(state_dir, args):
    failure = fault(state_dir, "fail-q")
    if failure is not None:
        sys.stderr.write(failure)
        return 1
    job_id = query(args, history=False)
    if job_id is None:
        sys.stderr.write("usage: condor_q JOB -autoformat JobStatus ExitCode HoldReason\n")
        return 1
    record = load_record(state_dir, job_id)
    if record is not None and not record["left_queue"]:
        print(attribute_line(record))
    return 0


def condor_history(state_dir, args):
    job_id = query(args, history=True)
    if job_id is None:
        sys.stderr.write("usage: condor_history JOB -limit 1 -autoformat JobStatus ExitCode HoldReason\n")
        return 1
    record = load_record(state_dir, job_id)
    if record is not None and record["left_queue"] and fault(state_dir, "no-history") is None:
        print(attribute_line(record))
    return 0


def condor_rm(state_dir, args):
    if len(args) != 1:
        sys.stderr.write("usage: condor_rm JOB\n")
        return 1
    record = load_record(state_dir, args[0])
    if record is None or record["left_queue"] or record["status"] in (REMOVED, COMPLETED):
        sys.stderr.write("Couldn't find/remove all jobs in cluster %s\n" % args[0])
        return 1
    update_record(state_dir, record["cluster"], status=REMOVED)
    if record["pid"] and record["status"] == RUNNING:
        try:
            os.killpg(record["pid"], signal.SIGTERM)
        except ProcessLookupError:
            pass
    if record["status"] == HELD and record["pid"]:
        # Held after it ran (its outputs did not come back): no runner is
        # left to take it out of the queue.
        if os.fork() == 0:
            os.setsid()
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            try:
                leave_queue(state_dir, record["cluster"])
            finally:
                os._exit(0)
    print("All jobs in cluster %s have been marked for removal" % args[0])
    return 0


def condor_status(state_dir, args):
    if args != ["-schedd", "-af", "Name"]:
        sys.stderr.write("usage: condor_status -schedd -af Name\n")
        return 1
    print("quvschedd@%s" % os.uname().nodename)
    return 0


def main(argv):
    state_dir, command, args = argv[1], argv[2], argv[3:]
    for sub in ("jobs", "scratch"):
        os.makedirs(os.path.join(state_dir, sub), exist_ok=True)
    with open(os.path.join(state_dir, "calls"), "a", encoding="utf-8") as calls:
        calls.write(" ".join([command] + args) + "\n")
    commands = {"condor_submit": condor_submit, "condor_q": condor_q, "condor_history": condor_history,
                "condor_rm": condor_rm, "condor_status": condor_status}
    return commands[command](state_dir, args)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
