"""A small PBS server of our own for the PBS backend's tests: qsub, qstat and
qdel over job records in a state directory, run as
`python3 pbs_fake.py STATE_DIR COMMAND ARGS...` by one wrapper per command.

It behaves as a PBS Professional login host does for the commands and fields
the backend uses: qsub prints "ID.SERVER" and copies the script; the job
starts in the submitter's home directory with PBS_O_WORKDIR naming the
submission directory, its output (joined with "-j oe") goes to the "-o" path
below that directory; `qstat -f ID` prints a "Job Id:" block of "key = value"
lines wrapped onto tab-indented continuation lines; a finished job leaves
`qstat -f` ("Unknown Job Id", exit 153) and stays visible under `-x`; qdel
ends a job's process group. Faults are injected by files in STATE_DIR:
  fail-qsub        qsub prints its content on stderr and exits 1
  fail-qstat       every qstat prints its content on stderr and exits 2
  no-history       the server keeps no history: -x fails as -f does
  comment          put into every job's comment attribute
  queue-seconds    how long a job stays queued (default 0.5)
  hold             jobs stay queued while it exists
"""

import json
import os
import signal
import subprocess
import sys
import time

SERVER = "quvpbs"
UNKNOWN_STATUS = 153


def read_text(path, default=None):
    try:
        with open(path, encoding="utf-8") as handle:
            return handle.read()
    except FileNotFoundError:
        return default


def write_record(state_dir, record):
    path = os.path.join(state_dir, "jobs", record["id"] + ".json")
    temporary = path + ".tmp.%d" % os.getpid()
    with open(temporary, "w", encoding="utf-8") as handle:
        json.dump(record, handle)
    os.replace(temporary, path)


def load_record(state_dir, job_id):
    text = read_text(os.path.join(state_dir, "jobs", job_id + ".json"))
    if text is None and "." not in job_id:
        text = read_text(os.path.join(state_dir, "jobs", job_id + "." + SERVER + ".json"))
    return json.loads(text) if text else None


def update_record(state_dir, job_id, **changes):
    record = load_record(state_dir, job_id)
    # A deleted job stays deleted whatever its runner reports later.
    if record["job_state"] == "X" and changes.get("job_state") != "X":
        return record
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


def directives(script_text):
    found = {}
    for line in script_text.splitlines():
        if not line.startswith("#PBS "):
            continue
        words = line[5:].split(None, 1)
        if len(words) == 2:
            found.setdefault(words[0], []).append(words[1].strip())
    return found


def qsub(state_dir, args):
    failure = read_text(os.path.join(state_dir, "fail-qsub"))
    if failure is not None:
        sys.stderr.write(failure)
        return 1
    if len(args) != 1:
        sys.stderr.write("usage: qsub script\n")
        return 2
    workdir = os.getcwd()
    script_path = os.path.join(workdir, args[0])
    script = read_text(script_path)
    if script is None:
        sys.stderr.write("qsub: script file:: No such file or directory\n")
        return 2
    found = directives(script)
    job_id = "%d.%s" % (next_number(state_dir), SERVER)
    copy = os.path.join(state_dir, "scripts", job_id + ".sh")
    with open(copy, "w", encoding="utf-8") as handle:
        handle.write(script)
    output = found.get("-o", ["%s.o%s" % (found.get("-N", ["STDIN"])[0], job_id.split(".")[0])])[-1]
    record = {
        "id": job_id,
        "Job_Name": found.get("-N", ["STDIN"])[0],
        "Job_Owner": "%s@%s" % (os.environ.get("USER", "quvtest"), os.uname().nodename),
        "job_state": "Q",
        "queue": found.get("-q", ["workq"])[0],
        "Resource_List": found.get("-l", []),
        "workdir": workdir,
        "Output_Path": output if output.startswith("/") else os.path.join(workdir, output),
        "comment": read_text(os.path.join(state_dir, "comment"), "Not Running: waiting for a free node"),
        "pgid": None,
        "Exit_status": None,
    }
    write_record(state_dir, record)
    start_runner(state_dir, job_id)
    print(job_id)
    return 0


def start_runner(state_dir, job_id):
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
        run_job(state_dir, job_id)
    finally:
        os._exit(0)


def run_job(state_dir, job_id):
    time.sleep(float(read_text(os.path.join(state_dir, "queue-seconds"), "0.5")))
    while os.path.exists(os.path.join(state_dir, "hold")):
        time.sleep(0.05)
    record = load_record(state_dir, job_id)
    if record["job_state"] != "Q":
        return
    home = os.path.expanduser("~")
    environment = dict(os.environ)
    environment.update({"PBS_O_WORKDIR": record["workdir"], "PBS_JOBID": job_id, "PBS_O_HOME": home})
    with open(record["Output_Path"], "ab") as output:
        child = subprocess.Popen(
            ["/bin/bash", os.path.join(state_dir, "scripts", job_id + ".sh")],
            cwd=home, env=environment, stdin=subprocess.DEVNULL, stdout=output, stderr=output,
            start_new_session=True)
    comment = read_text(os.path.join(state_dir, "comment"), "Job run at %s on (%s:ncpus=1)" % (
        time.strftime("%a %b %d at %H:%M"), os.uname().nodename))
    update_record(state_dir, job_id, job_state="R", pgid=child.pid, comment=comment)
    status = child.wait()
    exit_status = status if status >= 0 else 256 - status
    comment = read_text(os.path.join(state_dir, "comment"), "Job run at %s and finished" % time.strftime(
        "%a %b %d at %H:%M"))
    update_record(state_dir, job_id, job_state="F", Exit_status=exit_status, comment=comment)


def wrapped(key, value):
    # qstat -f wraps values at 79 columns onto tab-indented lines.
    line = "    %s = %s" % (key, value)
    lines = []
    while len(line) > 79:
        lines.append(line[:79])
        line = "\t" + line[79:]
    lines.append(line)
    return "\n".join(lines)


def block(record):
    attributes = [
        ("Job_Name", record["Job_Name"]),
        ("Job_Owner", record["Job_Owner"]),
        ("job_state", record["job_state"]),
        ("queue", record["queue"]),
        ("server", SERVER),
        ("Output_Path", "%s:%s" % (os.uname().nodename, record["Output_Path"])),
    ]
    for resource in record["Resource_List"]:
        for part in resource.split(":"):
            if "=" in part:
                name, value = part.split("=", 1)
                attributes.append(("Resource_List." + name, value))
    if record.get("comment"):
        attributes.append(("comment", record["comment"]))
    attributes.append(("Variable_List", "PBS_O_HOME=%s,PBS_O_LANG=C.UTF-8,PBS_O_LOGNAME=%s,PBS_O_WORKDIR=%s,"
                                        "PBS_O_SYSTEM=Linux,PBS_O_QUEUE=%s,PBS_O_HOST=%s" % (
                                            os.path.expanduser("~"), os.environ.get("USER", "quvtest"),
                                            record["workdir"], record["queue"], os.uname().nodename)))
    if record["Exit_status"] is not None:
        attributes.append(("Exit_status", str(record["Exit_status"])))
    return "Job Id: %s\n%s\n" % (record["id"], "\n".join(wrapped(k, v) for k, v in attributes))


def qstat(state_dir, args):
    failure = read_text(os.path.join(state_dir, "fail-qstat"))
    if failure is not None:
        sys.stderr.write(failure)
        return 2
    if args == ["-Q"]:
        print("Queue              Max   Tot Ena Str   Que   Run   Hld   Wat   Trn   Ext Type")
        print("---------------- ----- ----- --- --- ----- ----- ----- ----- ----- ----- ----")
        print("workq                0     0 yes yes     0     0     0     0     0     0 Exec")
        print("gpuq                 0     0 yes yes     0     0     0     0     0     0 Exec")
        return 0
    history = "-x" in args
    rest = [a for a in args if a not in ("-x", "-f")]
    if "-f" not in args or len(rest) != 1:
        sys.stderr.write("usage: qstat [-x] -f job_identifier\n")
        return 2
    if history and os.path.exists(os.path.join(state_dir, "no-history")):
        history = False
    record = load_record(state_dir, rest[0])
    if record is None or (record["job_state"] in ("F", "X") and not history):
        sys.stderr.write("qstat: Unknown Job Id %s\n" % rest[0])
        return UNKNOWN_STATUS
    sys.stdout.write(block(record))
    return 0


def qdel(state_dir, args):
    if len(args) != 1:
        sys.stderr.write("usage: qdel job_identifier\n")
        return 2
    record = load_record(state_dir, args[0])
    if record is None or record["job_state"] in ("F", "X"):
        sys.stderr.write("qdel: Unknown Job Id %s\n" % args[0])
        return UNKNOWN_STATUS
    # Recorded first, so that the runner, which sees its job end, keeps it.
    update_record(state_dir, record["id"], job_state="X", Exit_status=271, comment="Job deleted by qdel")
    if record["pgid"]:
        try:
            os.killpg(record["pgid"], signal.SIGTERM)
        except ProcessLookupError:
            pass
    return 0


def main(argv):
    state_dir, command, args = argv[1], argv[2], argv[3:]
    for sub in ("jobs", "scripts"):
        os.makedirs(os.path.join(state_dir, sub), exist_ok=True)
    with open(os.path.join(state_dir, "calls"), "a", encoding="utf-8") as calls:
        calls.write(" ".join([command] + args) + "\n")
    return {"qsub": qsub, "qstat": qstat, "qdel": qdel}[command](state_dir, args)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
