"""A small LSF of our own for the LSF backend's tests: bsub, bjobs, bhist,
bkill and bqueues over job records in a state directory, run as
`python3 lsf_fake.py STATE_DIR COMMAND ARGS...` by one wrapper per command.

It behaves as an LSF login host does for what the backend uses: `bsub <
script` reads the job script from standard input, honours its #BSUB
directives (-J, -oo, -eo with %J), answers "Job <N> is submitted to queue
<normal>." and runs the job in the submission directory; `bjobs -noheader -o
"stat exit_code delimiter='|'" N` prints STAT|EXIT_CODE ("-" while there is
no exit code); finished jobs stay in bjobs until forgotten, and `bhist -n 1`
keeps them; bkill ends a job's process group and the job ends as EXIT.
Faults are injected by files in STATE_DIR:
  fail-bsub        bsub prints its content on stderr and exits 255
  fail-bjobs       bjobs prints its content on stderr and exits 255
  forget           finished jobs leave bjobs at once ("Job <N> is not found")
  no-history       bhist knows no job
  ignore-bkill     bkill answers as if it worked and changes nothing
  queue-seconds    how long a job stays pending (default 0.3)
  hold             jobs stay pending while it exists
"""

import json
import os
import signal
import subprocess
import sys
import time


def read_text(path, default=None):
    try:
        with open(path, encoding="utf-8") as handle:
            return handle.read()
    except FileNotFoundError:
        return default


def fault(state_dir, name):
    return read_text(os.path.join(state_dir, name))


def record_path(state_dir, job_id):
    return os.path.join(state_dir, "jobs", job_id + ".json")


def write_record(state_dir, record):
    path = record_path(state_dir, record["id"])
    temporary = path + ".tmp.%d" % os.getpid()
    with open(temporary, "w", encoding="utf-8") as handle:
        json.dump(record, handle)
    os.replace(temporary, path)


def load_record(state_dir, job_id):
    if not job_id.isdigit():
        return None
    text = read_text(record_path(state_dir, job_id))
    return json.loads(text) if text else None


def update_record(state_dir, job_id, **changes):
    record = load_record(state_dir, job_id)
    # A killed job stays killed whatever its runner reports later.
    if record.get("killed") and "killed" not in changes:
        changes.pop("stat", None)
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


def directives(script_text):
    found = {}
    for line in script_text.splitlines():
        if not line.startswith("#BSUB "):
            continue
        words = line[6:].split(None, 1)
        if len(words) == 2:
            found[words[0]] = words[1].strip()
    return found


def bsub(state_dir, args):
    failure = fault(state_dir, "fail-bsub")
    if failure is not None:
        sys.stderr.write(failure)
        return 255
    if args:
        sys.stderr.write("this fake reads the job script from standard input only\n")
        return 255
    script = sys.stdin.read()
    found = directives(script)
    job_id = str(next_number(state_dir))
    with open(os.path.join(state_dir, "scripts", job_id + ".sh"), "w", encoding="utf-8") as handle:
        handle.write(script)
    workdir = os.getcwd()
    queue = found.get("-q", "normal")
    record = {
        "id": job_id,
        "name": found.get("-J", "NONAME"),
        "queue": queue,
        "workdir": workdir,
        "out": os.path.join(workdir, found.get("-oo", "lsf-%J.out").replace("%J", job_id)),
        "err": os.path.join(workdir, found.get("-eo", "lsf-%J.err").replace("%J", job_id)),
        "stat": "PEND",
        "exit_code": None,
        "pgid": None,
        "finished_at": None,
    }
    write_record(state_dir, record)
    start_runner(state_dir, job_id)
    print("Job <%s> is submitted to queue <%s>." % (job_id, queue))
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
    time.sleep(float(read_text(os.path.join(state_dir, "queue-seconds"), "0.3")))
    while os.path.exists(os.path.join(state_dir, "hold")):
        time.sleep(0.05)
    record = load_record(state_dir, job_id)
    if record["stat"] != "PEND":
        return
    environment = dict(os.environ)
    environment.update({"LSB_JOBID": job_id, "LSB_JOBNAME": record["name"]})
    with open(record["out"], "ab") as out, open(record["err"], "ab") as err:
        child = subprocess.Popen(
            ["/bin/bash", os.path.join(state_dir, "scripts", job_id + ".sh")],
            cwd=record["workdir"], env=environment, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
            start_new_session=True)
    update_record(state_dir, job_id, stat="RUN", pgid=child.pid)
    status = child.wait()
    code = status if status >= 0 else 128 - status
    update_record(state_dir, job_id, stat="DONE" if code == 0 else "EXIT", exit_code=code,
                  finished_at=time.time())


def format_line(record):
    exit_code = "-" if record["exit_code"] is None or record["stat"] == "DONE" else str(record["exit_code"])
    return "%s|%s" % (record["stat"], exit_code)


def parse_query(args, usage):
    # -noheader -o "stat exit_code delimiter='|'" JOB, as the backend sends it.
    if "-o" not in args or args[args.index("-o") + 1] != "stat exit_code delimiter='|'":
        sys.stderr.write(usage)
        return None
    rest = [a for i, a in enumerate(args) if a not in ("-noheader", "-o") and (i == 0 or args[i - 1] != "-o")]
    if rest[:2] == ["-n", "1"]:
        rest = rest[2:]
    return rest[0] if len(rest) == 1 else None


def bjobs(state_dir, args):
    failure = fault(state_dir, "fail-bjobs")
    if failure is not None:
        sys.stderr.write(failure)
        return 255
    job_id = parse_query(args, "usage: bjobs -noheader -o FORMAT JOB\n")
    if job_id is None:
        return 255
    record = load_record(state_dir, job_id)
    forgotten = record is not None and record["stat"] in ("DONE", "EXIT") and fault(state_dir, "forget") is not None
    if record is None or forgotten:
        sys.stderr.write("Job <%s> is not found\n" % job_id)
        return 255
    print(format_line(record))
    return 0


def bhist(state_dir, args):
    job_id = parse_query(args, "usage: bhist -n 1 -noheader -o FORMAT JOB\n")
    if job_id is None:
        return 255
    record = load_record(state_dir, job_id)
    if record is None or fault(state_dir, "no-history") is not None:
        sys.stderr.write("No matching job found\n")
        return 255
    print(format_line(record))
    return 0


def bkill(state_dir, args):
    if len(args) != 1:
        sys.stderr.write("usage: bkill JOB\n")
        return 255
    record = load_record(state_dir, args[0])
    if record is None:
        sys.stderr.write("Job <%s>: No matching job found\n" % args[0])
        return 255
    if record["stat"] in ("DONE", "EXIT"):
        sys.stderr.write("Job <%s>: Job has already finished\n" % args[0])
        return 255
    print("Job <%s> is being terminated" % args[0])
    if fault(state_dir, "ignore-bkill") is not None:
        return 0
    # Recorded first, so that the runner, which sees its job end, keeps it.
    update_record(state_dir, record["id"], killed=True, stat="EXIT", exit_code=130, finished_at=time.time())
    if record["pgid"]:
        try:
            os.killpg(record["pgid"], signal.SIGTERM)
        except ProcessLookupError:
            pass
    return 0


def bqueues(state_dir, args):
    if args != ["-noheader", "-o", "queue_name"]:
        sys.stderr.write("usage: bqueues -noheader -o queue_name\n")
        return 255
    print("normal")
    print("short")
    return 0


def main(argv):
    state_dir, command, args = argv[1], argv[2], argv[3:]
    for sub in ("jobs", "scripts"):
        os.makedirs(os.path.join(state_dir, sub), exist_ok=True)
    with open(os.path.join(state_dir, "calls"), "a", encoding="utf-8") as calls:
        calls.write(" ".join([command] + args) + "\n")
    commands = {"bsub": bsub, "bjobs": bjobs, "bhist": bhist, "bkill": bkill, "bqueues": bqueues}
    return commands[command](state_dir, args)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
