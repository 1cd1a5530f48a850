"""The remote supervisor run as the SSH launcher runs it: Debian's python3 on
remote-supervisor.py in a stage directory of its own, real children, real
signals, and the four files it shares with the control plane read back."""

import ast
import io
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import tokenize

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from eventually import eventually  # noqa: E402

RESOURCES = os.environ.get(
    "QUVELA_RESOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "resources")
)
SCRIPT = os.path.join(RESOURCES, "ssh", "remote_supervisor.py")
PYTHON = sys.executable
JOB_ID = "ssh-0b7e1a52-3c9d-5f04-8e21-6a4d2c9b7f10"
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00\Z")
WAIT = 60.0

CONTROL = ".quvela-ssh-control.json"
STATUS = ".quvela-ssh-status.json"
EVENTS = ".quvela-ssh-events.jsonl"
CANCEL = ".quvela-ssh-cancel.request"


def canonical(document):
    return json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=True)


def control(executable, arguments=(), environment=None, **changes):
    document = {
        "schema_version": "1.0",
        "provider_job_id": JOB_ID,
        "command": {"executable": executable, "arguments": list(arguments), "environment": environment or {}},
    }
    document.update(changes)
    return document


def make_stage(tmp_path, document, files=None):
    stage = tmp_path / "stage"
    stage.mkdir()
    shutil.copyfile(SCRIPT, str(stage / "remote-supervisor.py"))
    if document is not None:
        raw = document if isinstance(document, bytes) else canonical(document).encode("ascii")
        (stage / CONTROL).write_bytes(raw)
    for name, content in (files or {}).items():
        data = content if isinstance(content, bytes) else content.encode("utf-8")
        (stage / name).write_bytes(data)
    return stage


def python_child(program):
    """A control document running `program` under this interpreter."""
    return control(PYTHON, ["-c", program])


def start(stage, arguments=(".",), env=None):
    return subprocess.Popen(
        [PYTHON, "remote-supervisor.py"] + list(arguments),
        cwd=str(stage),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
    )


def run(stage, arguments=(".",), env=None):
    process = start(stage, arguments, env)
    out, err = process.communicate(timeout=WAIT)
    return process.returncode, process.pid, err.decode("utf-8", "replace")


def journal(stage):
    """The journal's events, after checking its encoding line by line."""
    path = stage / EVENTS
    if not path.exists():
        return []
    raw = path.read_bytes()
    assert raw == b"" or raw.endswith(b"\n")
    events = []
    for number, line in enumerate(raw.split(b"\n")[:-1], start=1):
        text = line.decode("ascii")
        event = json.loads(text)
        assert canonical(event) == text
        assert sorted(event) == ["created_at", "kind", "message", "provider_job_id", "sequence", "state"]
        assert event["sequence"] == number
        assert TIME.match(event["created_at"]), event["created_at"]
        events.append(event)
    return events


def status(stage):
    text = (stage / STATUS).read_bytes().decode("ascii")
    document = json.loads(text)
    assert canonical(document) == text
    assert TIME.match(document["updated_at"])
    return document


def stdout_messages(events):
    return [e["message"] for e in events if e["kind"] == "stdout"]


def wait_for(condition, what):
    return eventually(condition, WAIT, pause=0.02, what=what)


def wait_for_message(stage, message):
    return wait_for(lambda: message in stdout_messages(journal(stage)), "the line " + repr(message))


def process_gone(pid):
    """No such process, or only its zombie (PID 1 here reaps orphans late)."""
    try:
        with open("/proc/%d/stat" % pid) as handle:
            return handle.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


# ------------------------------------------------------------------ output


OUTPUT_CASES = [
    # (bytes written by the child, message journaled)
    (b"plain\n", "plain"),
    (b"\n", ""),
    (b"two carriage returns\r\r\n", "two carriage returns"),
    (b"inner\rreturn\n", "inner\rreturn"),
    (b"\xff\xfe invalid \xc3(\n", "\ufffd\ufffd invalid \ufffd("),
    ("caf\u00e9 \U0001f600 \u2028 separator\n".encode("utf-8"), "caf\u00e9 \U0001f600 \u2028 separator"),
    (b"x" * 10001 + b"\n", "x" * 10000),
    ("\u00e9".encode("utf-8") * 10001 + b"\n", "\u00e9" * 10000),
    # Beyond what is kept of one line in memory: cut, and the next line whole.
    (b"progress 1%\r" * 300000 + b"\n", ("progress 1%\r" * 1000)[:10000]),
    (b"after the long line\n", "after the long line"),
    (b"tail without a line feed", "tail without a line feed"),
]


def test_output_lines_are_journaled_in_order_before_the_final_event(tmp_path):
    data = b"".join(raw for raw, _ in OUTPUT_CASES)
    stage = make_stage(tmp_path, control("cat", ["output.bin"]), {"output.bin": data})
    code, pid, _ = run(stage)
    assert code == 0
    events = journal(stage)
    assert [(e["kind"], e["state"], e["message"]) for e in events[:2]] == [
        ("state", "submitted", "Remote process submitted"),
        ("state", "running", "Remote process running"),
    ]
    assert stdout_messages(events) == [message for _, message in OUTPUT_CASES]
    assert all(e["state"] is None for e in events[2:-1])
    assert (events[-1]["kind"], events[-1]["state"], events[-1]["message"]) == (
        "state",
        "succeeded",
        "Process exited with code 0",
    )
    assert {e["provider_job_id"] for e in events} == {JOB_ID}
    raw = (stage / EVENTS).read_bytes()
    assert b"caf\\u00e9 \\ud83d\\ude00 \\u2028" in raw
    document = status(stage)
    assert document == dict(
        document,
        schema_version="1.0",
        provider_job_id=JOB_ID,
        state="succeeded",
        provider_state="SUCCEEDED",
        exit_code=0,
        supervisor_pid=pid,
    )
    assert isinstance(document["child_pid"], int) and document["child_pid"] != pid
    assert "message" not in document
    assert not (stage / ".{}.{}.tmp".format(STATUS, pid)).exists()


def test_a_burst_just_before_exit_is_all_journaled_before_the_final_event(tmp_path):
    program = "import sys\nfor i in range(2000): print('line', i)\nsys.stdout.flush()\nsys.exit(4)\n"
    stage = make_stage(tmp_path, python_child(program))
    code, _, _ = run(stage)
    assert code == 4
    events = journal(stage)
    assert stdout_messages(events) == ["line %d" % i for i in range(2000)]
    assert (events[-1]["state"], events[-1]["message"]) == ("failed", "Process exited with code 4")
    assert (status(stage)["state"], status(stage)["provider_state"], status(stage)["exit_code"]) == (
        "failed",
        "FAILED",
        4,
    )


def test_a_status_read_while_running_shows_the_running_document(tmp_path):
    stage = make_stage(tmp_path, python_child("print('ready', flush=True)\nimport time\ntime.sleep(600)\n"))
    process = start(stage)
    try:
        wait_for_message(stage, "ready")
        document = status(stage)
        assert (document["state"], document["provider_state"], document["exit_code"]) == (
            "running",
            "RUNNING",
            None,
        )
        assert document["supervisor_pid"] == process.pid
        (stage / CANCEL).touch()
        assert process.wait(timeout=WAIT) == 241
    finally:
        if process.poll() is None:
            process.kill()


# --------------------------------------------------------------- redaction


def aws(prefix, length=16):
    return prefix + ("ABCDEFGHJKLMNPQRSTUVWXYZ23456789" * 2)[:length]


def github(prefix, length=32):
    return prefix + ("aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0zA" * 2)[:length]


REDACTION_CASES = [
    # (line, as journaled): the secret is replaced, the rest of the line kept
    ("nothing to see here", "nothing to see here"),
    ("a Token appears", "a Token appears"),
    ("PASSWORD=hunter2", "PASSWORD=[REDACTED]"),
    ("passwd file", "passwd file"),
    ("top SECRET", "top SECRET"),
    ("ACCESS_KEY=x", "ACCESS_KEY=[REDACTED]"),
    ('db connect failed: password="correct horse battery" rejected', 'db connect failed: password="[REDACTED]" rejected'),
    ("Authorization: Bearer abc.def rest", "Authorization: Bearer [REDACTED] rest"),
    ("curl -H 'Bearer eyJhbGciOiJIUzI1NiJ9' failed", "curl -H 'Bearer [REDACTED]' failed"),
    ("the last word is bearer", "the last word is bearer"),
    (
        "-----BEGIN RSA PRIVATE KEY-----MIIB-----END RSA PRIVATE KEY----- loaded",
        "[REDACTED] loaded",
    ),
    ("-----END OPENSSH PRIVATE KEY-----", "-----END OPENSSH PRIVATE KEY-----"),
    ("clone https://user:pw@example.org/repo", "clone https://[REDACTED]@example.org/repo"),
    ("HTTPS://USER@EXAMPLE.ORG", "HTTPS://[REDACTED]@EXAMPLE.ORG"),
    ("git+ssh://git@host/x", "git+ssh://[REDACTED]@host/x"),
    ("mailto:someone@example.org", "mailto:someone@example.org"),
    ("https://example.org/a@b", "https://example.org/a@b"),
    ("x://a b@c", "x://a b@c"),
    ("1http://user@host", "1http://user@host"),
    (aws("AKIA"), "[REDACTED]"),
    ("key " + aws("ASIA") + " used", "key [REDACTED] used"),
    (aws("AKIA", 15), aws("AKIA", 15)),
    (aws("AKIA", 17), aws("AKIA", 17)),
    ("x" + aws("AKIA"), "x" + aws("AKIA")),
    (aws("akia"), aws("akia")),
    (github("ghp_"), "[REDACTED]"),
    (github("gho_", 40), "[REDACTED]"),
    ("(" + github("ghr_") + ")", "([REDACTED])"),
    (github("ghp_", 31), github("ghp_", 31)),
    (github("ghx_"), github("ghx_")),
    (github("ghp_") + "_more", github("ghp_") + "_more"),
    ("openai key sk-proj-Ab12_cd34-EF56gh78IJ90 refused", "openai key [REDACTED] refused"),
    ("y" * 15000 + " token=abc", ("y" * 15000)[:10000]),
    ("token=abc " + "y" * 15000, ("token=[REDACTED] " + "y" * 15000)[:10000]),
    # What a failing job prints: its reason reads whole, only a secret goes.
    ("Traceback (most recent call last):", "Traceback (most recent call last):"),
    ("KeyError: 'api_token'", "KeyError: 'api_token'"),
    ("ValueError: max_tokens must be positive, got -1", "ValueError: max_tokens must be positive, got -1"),
    (
        "Fatal error: Invalid token 'coulombtype' in topol.top, line 12",
        "Fatal error: Invalid token 'coulombtype' in topol.top, line 12",
    ),
    (
        "RuntimeError: cannot open https://alice:s3cr3t@data.example.org/set.tar (password rejected)",
        "RuntimeError: cannot open https://[REDACTED]@data.example.org/set.tar (password rejected)",
    ),
    (
        "psql: error: FATAL: authentication failed, secret=hunter2 user=alice",
        "psql: error: FATAL: authentication failed, secret=[REDACTED] user=alice",
    ),
    # A flag's value, a glued database password, a signed URL's signature:
    # the command that failed still reads whole.
    ("+ mdrun --password hunter2 -deffnm md", "+ mdrun --password [REDACTED] -deffnm md"),
    ("+ mysql -uroot -phunter2 results", "+ mysql -uroot -p[REDACTED] results"),
    ("curl: (22) 403 for https://a.blob.core.windows.net/c?sp=r&sig=abc%3D&se=1", "curl: (22) 403 for https://a.blob.core.windows.net/c?sp=r&sig=[REDACTED]&se=1"),
    ("retry with Token abc123", "retry with Token [REDACTED]"),
    ("keys AKIAIOSFODNN7EXAMPLE wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "keys [REDACTED] [REDACTED]"),
]


def test_output_lines_are_journaled_with_only_their_secrets_redacted(tmp_path):
    data = "".join(line + "\n" for line, _ in REDACTION_CASES).encode("utf-8")
    stage = make_stage(tmp_path, control("cat", ["output.bin"]), {"output.bin": data})
    assert run(stage)[0] == 0
    assert stdout_messages(journal(stage)) == [expected for _, expected in REDACTION_CASES]


def test_a_failed_job_keeps_its_reason_in_the_journal(tmp_path):
    script = (
        "import sys\n"
        "print('loading parameters')\n"
        "sys.stderr.write(\"ValueError: the token 'LJ' is not a known atom type; api_key=k-123 ignored\\n\")\n"
        "sys.exit(3)\n"
    )
    stage = make_stage(tmp_path, control(PYTHON, ["fail.py"]), {"fail.py": script.encode("utf-8")})
    run(stage)
    events = journal(stage)
    assert stdout_messages(events) == [
        "loading parameters",
        "ValueError: the token 'LJ' is not a known atom type; api_key=[REDACTED] ignored",
    ]
    assert events[-1]["state"] == "failed"
    assert events[-1]["message"] == "Process exited with code 3"


def load_supervisor():
    import importlib.util

    spec = importlib.util.spec_from_file_location("remote_supervisor", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_url_rule_matches_its_definition_on_seeded_texts():
    # The definition as one regular expression, which backtracks
    # quadratically on long lines; the supervisor's search must agree with it.
    definition = re.compile(r"((?<!\w)[A-Za-z][A-Za-z0-9+.\-]*://)[^/@\s]+@")
    supervisor = load_supervisor()
    pieces = ["a", "Z", "1", ".", "-", "+", "_", "\u00e9", "\u0663", " ", "\t", "/", "@", "@", ":", "://", "://"]
    random_texts = random.Random(30)
    hits = 0
    for _ in range(50000):
        text = "".join(random_texts.choice(pieces) for _ in range(random_texts.randint(0, 12)))
        expected = definition.sub(lambda m: m.group(1) + "[REDACTED]@", text)
        hits += expected != text
        assert supervisor._redact_url_users(text) == expected, repr(text)
    assert hits > 200


def test_the_redaction_rules_match_the_bundle_copy_on_seeded_texts():
    # The control plane's own rules equal the bundle copy (their parity test);
    # this copy must equal it too, or the journal and the stored events differ.
    sys.path.insert(0, RESOURCES)
    try:
        from quvela import security
    finally:
        sys.path.remove(RESOURCES)
    supervisor = load_supervisor()
    pieces = [
        "password", "PassWord", "token", "api-key", "client_secret", "DB_PASSWORD", "secret",
        "Authorization", "Bearer ", "bearer\t", "basic ", "=", ":", " ", "\t", "\u3000", '"', "'", "\\",
        ",", ";", "}", "]", "two words", "abcdefgh1234", "[REDACTED]", "https://", "u:p@", "/", "@", "://",
        "git+ssh://", "_", "\u00e9", "sk-", "sk-proj-Ab12_cd34-EF56gh78IJ90", "AIzaSyA1234567890abcdefghijklmnopqrstuv",
        "AKIAIOSFODNN7EXAMPLE", "ghp_" + "a1" * 16, "xoxb-1234567890abcdef", "eyJhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSM",
        "-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----", "\n", "\r\n", "x", "0",
        "sig=", "&", "X-Amz-Signature=", "AccountKey=", "client-key-data: ", "--password ", "-token ", "Token ",
        "abc123", "mysql -u ", " -phunter2", "sshpass -p ", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "+",
    ]
    random_texts = random.Random(44)
    changed = 0
    for _ in range(50000):
        text = "".join(random_texts.choice(pieces) for _ in range(random_texts.randint(0, 14)))
        expected = security.redact_sensitive_text(text)
        changed += expected != text
        assert supervisor.redact_text(text) == expected, repr(text)
    assert changed > 5000


def test_a_long_line_of_many_word_starts_is_journaled_promptly(tmp_path):
    # Half a million word starts before one "://": the supervisor must not
    # look for a scheme from each of them.
    data = b"a." * 500000 + b"://user@host\n" + b"next\n"
    stage = make_stage(tmp_path, control("cat", ["output.bin"]), {"output.bin": data})
    assert run(stage)[0] == 0
    assert stdout_messages(journal(stage)) == [("a." * 500000 + "://[REDACTED]@host")[:10000], "next"]


SUPERVISOR_ENVIRONMENT = {
    # name: kept in the child's environment
    "KUBECONFIG": False,
    "kubeconfig": False,
    "SSH_AGENT_PID": False,
    "SSH_AUTH_SOCK": False,
    "GOOGLE_APPLICATION_CREDENTIALS": False,
    "MY_PASSWORD": False,
    "DB_PASSWD": False,
    "AWS_SECRET_ACCESS_KEY": False,
    "GITHUB_TOKEN": False,
    "MY_PRIVATE_KEY": False,
    "MY_ACCESS_KEY": False,
    "service_api_key": False,
    "HTTP_AUTHORIZATION": False,
    "X_CREDENTIAL_FILE": False,
    "IDENTITY_HEADER": False,
    "AZURE_STORAGE_CONNECTION_STRING": False,
    "AZURE_STORAGE_KEY": False,
    "SAS_URL": False,
    "PASSPHRASE": False,
    "IDENTITY_ENDPOINT": True,
    "PRIVATE-KEY": True,
    "API-KEY": True,
    "SSH_AUTH_SOCKET": True,
    "KEYS": True,
    "PLAIN": True,
}


def test_the_child_environment_holds_no_sensitive_name(tmp_path):
    program = "import json, os\nopen('env.json', 'w').write(json.dumps(dict(os.environ)))\n"
    document = control(PYTHON, ["-c", program], {"PLAIN": "from control", "EXTRA_1": "x y"})
    stage = make_stage(tmp_path, document)
    env = dict(os.environ)
    env.update((name, "value") for name in SUPERVISOR_ENVIRONMENT)
    assert run(stage, env=env)[0] == 0
    seen = json.loads((stage / "env.json").read_text())
    assert {name: name in seen for name in SUPERVISOR_ENVIRONMENT} == SUPERVISOR_ENVIRONMENT
    assert (seen["PLAIN"], seen["EXTRA_1"]) == ("from control", "x y")


# ---------------------------------------------------------- failure path


def failed_status(stage, job_id, message, pid):
    document = status(stage)
    assert document == {
        "schema_version": "1.0",
        "provider_job_id": job_id,
        "state": "failed",
        "provider_state": "SUPERVISOR_FAILED",
        "exit_code": 125,
        "supervisor_pid": pid,
        "child_pid": None,
        "updated_at": document["updated_at"],
        "message": message,
    }


def with_command(**changes):
    document = control("bash", ["run.sh"])
    document["command"] = dict(document["command"], **changes)
    return document


REFUSED_CONTROL = [
    # (case, control document, job id reported, error class)
    ("a fourth command key", with_command(shell=True), JOB_ID, "ValueError"),
    ("no command", {"schema_version": "1.0", "provider_job_id": JOB_ID}, JOB_ID, "ValueError"),
    ("command not an object", control("bash", command=["bash"]), JOB_ID, "ValueError"),
    ("schema 1.1", control("bash", schema_version="1.1"), JOB_ID, "ValueError"),
    ("schema as a number", control("bash", schema_version=1.0), JOB_ID, "ValueError"),
    ("id without ssh-", control("bash", provider_job_id="job-1"), "ssh-supervisor-error", "ValueError"),
    ("id not text", control("bash", provider_job_id=7), "ssh-supervisor-error", "ValueError"),
    ("empty executable", with_command(executable=""), JOB_ID, "ValueError"),
    ("executable with NUL", with_command(executable="ba\u0000sh"), JOB_ID, "ValueError"),
    ("arguments not a list", with_command(arguments="run.sh"), JOB_ID, "ValueError"),
    ("argument not text", with_command(arguments=["run.sh", 3]), JOB_ID, "ValueError"),
    ("argument with a format character", with_command(arguments=["run\u200b.sh"]), JOB_ID, "ValueError"),
    ("argument with a line separator", with_command(arguments=["a\u2028b"]), JOB_ID, "ValueError"),
    ("argument with a paragraph separator", with_command(arguments=["a\u2029b"]), JOB_ID, "ValueError"),
    ("environment not an object", with_command(environment=[]), JOB_ID, "ValueError"),
    ("environment name with a digit first", with_command(environment={"1X": "v"}), JOB_ID, "ValueError"),
    ("environment name with a hyphen", with_command(environment={"A-B": "v"}), JOB_ID, "ValueError"),
    ("environment name not ASCII", with_command(environment={"\u00c9T\u00c9": "v"}), JOB_ID, "ValueError"),
    ("sensitive environment name", with_command(environment={"DB_PASSWORD": "v"}), JOB_ID, "ValueError"),
    ("environment value not text", with_command(environment={"A": 1}), JOB_ID, "ValueError"),
    ("environment value with a NUL", with_command(environment={"A": "x\u0000"}), JOB_ID, "ValueError"),
    ("not an object", b"[]", "ssh-supervisor-error", "ValueError"),
    ("not JSON", b"{\"provider_job_id\": \"ssh-1\"", "ssh-supervisor-error", "ValueError"),
    ("not UTF-8", b"{\"provider_job_id\": \"ssh-\xff\"}", "ssh-supervisor-error", "ValueError"),
    ("no control document", None, "ssh-supervisor-error", "FileNotFoundError"),
    ("an executable that is not there", control("./no-such-program"), JOB_ID, "FileNotFoundError"),
]


@pytest.mark.parametrize("case, document, job_id, error", REFUSED_CONTROL, ids=[c[0] for c in REFUSED_CONTROL])
def test_a_refused_start_ends_in_the_failure_path(tmp_path, case, document, job_id, error):
    raw = document
    if isinstance(document, dict):
        # Lone surrogates and NUL reach the supervisor through JSON escapes.
        raw = canonical(document).encode("ascii")
    stage = make_stage(tmp_path, raw, {CANCEL: "stale"})
    code, pid, err = run(stage)
    assert code == 125, err
    message = "Remote supervisor failed ({}).".format(error)
    assert [(e["sequence"], e["kind"], e["state"], e["message"], e["provider_job_id"]) for e in journal(stage)] == [
        (1, "state", "failed", message, job_id)
    ]
    failed_status(stage, job_id, message, pid)


def test_a_lone_surrogate_in_an_environment_value_is_refused(tmp_path):
    raw = canonical(with_command(environment={"A": "x"})).replace('"x"', '"\\ud800"').encode("ascii")
    stage = make_stage(tmp_path, raw)
    code, pid, _ = run(stage)
    assert code == 125
    assert journal(stage)[0]["message"] == "Remote supervisor failed (ValueError)."


def journal_lines(*lines):
    return b"".join(line + b"\n" for line in lines)


def event_line(sequence):
    return canonical(
        {
            "sequence": sequence,
            "provider_job_id": JOB_ID,
            "kind": "stdout",
            "state": None,
            "message": "earlier",
            "created_at": "2026-01-01T12:00:00+00:00",
        }
    ).encode("ascii")


EARLIER_JOURNALS = [
    # (case, journal left by an earlier run, sequence of the failed event)
    ("forty events", journal_lines(*[event_line(n) for n in range(1, 41)]), 41),
    (
        "unreadable lines among them",
        journal_lines(
            event_line(1),
            b"not json",
            b"\xff\xfe",
            b"",
            b"[7]",
            b'{"sequence": true}',
            b'{"sequence": "99"}',
            b'{"sequence": 7}',
            event_line(3),
        )
        + b'{"sequence": 50',
        8,
    ),
    ("an empty journal", b"", 1),
]


@pytest.mark.parametrize("case, earlier, sequence", EARLIER_JOURNALS, ids=[c[0] for c in EARLIER_JOURNALS])
def test_the_failed_event_continues_an_earlier_journal(tmp_path, case, earlier, sequence):
    stage = make_stage(tmp_path, with_command(shell=True), {EVENTS: earlier})
    code, pid, _ = run(stage)
    assert code == 125
    raw = (stage / EVENTS).read_bytes()
    assert raw.startswith(earlier)
    # A last line left open is ended first: the failed event has a line of its own.
    added = raw[len(earlier) :]
    if earlier and not earlier.endswith(b"\n"):
        assert added.startswith(b"\n")
        added = added[1:]
    assert added.endswith(b"\n") and added.count(b"\n") == 1
    last = json.loads(added.decode("ascii"))
    assert (last["sequence"], last["state"], last["message"]) == (
        sequence,
        "failed",
        "Remote supervisor failed (ValueError).",
    )


def test_a_failure_after_forty_events_journals_event_forty_one(tmp_path):
    # The child blocks the final status write: its temporary name becomes a
    # directory, so the supervisor fails after journaling the final event.
    # It waits for the running status first, which the supervisor writes
    # under the same temporary name once the child has started.
    program = (
        "import os, time\n"
        "deadline = time.time() + 60\n"
        "while not os.path.exists('.quvela-ssh-status.json') and time.time() < deadline:\n"
        "    time.sleep(0.01)\n"
        "os.mkdir('..quvela-ssh-status.json.%d.tmp' % os.getppid())\n"
        "for i in range(37): print('line', i)\n"
    )
    stage = make_stage(tmp_path, python_child(program))
    code, pid, _ = run(stage)
    assert code == 125
    events = journal(stage)
    assert len(events) == 41
    assert (events[39]["state"], events[39]["message"]) == ("succeeded", "Process exited with code 0")
    assert (events[40]["state"], events[40]["message"]) == ("failed", "Remote supervisor failed (IsADirectoryError).")
    # The status write failed again on the failure path: the running document stays.
    assert status(stage)["state"] == "running"


def test_a_missing_stage_directory_writes_nothing_and_ends_with_125(tmp_path):
    stage = make_stage(tmp_path, control("true"))
    code, _, _ = run(stage, ["missing"])
    assert code == 125
    assert not (stage / "missing").exists()
    assert not (stage / EVENTS).exists() and not (stage / STATUS).exists()


# ------------------------------------------------------------ command line


@pytest.mark.parametrize(
    "arguments", [[], ["."], ["link"], ["--", "."]], ids=["no argument", "dot", "symbolic link", "after --"]
)
def test_the_stage_directory_comes_from_the_argument_or_the_working_directory(tmp_path, arguments):
    stage = make_stage(tmp_path, control("true"))
    os.symlink(str(stage), str(stage / "link"))
    assert run(stage, arguments)[0] == 0
    assert journal(stage)[-1]["state"] == "succeeded"
    assert status(stage)["state"] == "succeeded"


@pytest.mark.parametrize("arguments", [[".", "."], ["--no-such-option"]], ids=["two stages", "an option"])
def test_a_malformed_command_line_is_a_usage_error_that_writes_nothing(tmp_path, arguments):
    stage = make_stage(tmp_path, control("true"))
    code, _, err = run(stage, arguments)
    assert code == 2
    assert err.startswith("usage: ")
    assert sorted(os.listdir(str(stage))) == [CONTROL, "remote-supervisor.py"]


# ------------------------------------------------------- signals and cancel


def cancel_when_ready(stage, process, ready="ready"):
    wait_for_message(stage, ready)
    (stage / CANCEL).touch()
    return process.wait(timeout=WAIT)


def final(stage):
    events = journal(stage)
    document = status(stage)
    return (
        [e["state"] for e in events if e["kind"] == "state"],
        events[-1]["message"],
        document["state"],
        document["provider_state"],
        document["exit_code"],
    )


SIGNAL_CASES = [
    # (case, child program, cancel, exit status, journaled states, final message, status state, provider state, code)
    (
        "a child ended by SIGTERM of its own",
        "import os, signal\nos.kill(os.getpid(), signal.SIGTERM)\n",
        False,
        241,
        ["submitted", "running", "failed"],
        "Process exited with code -15",
        "failed",
        "FAILED",
        -15,
    ),
    (
        "a cancelled child",
        "import time\nprint('ready', flush=True)\ntime.sleep(600)\n",
        True,
        241,
        ["submitted", "running", "canceling", "canceled"],
        "Process exited with code -15",
        "canceled",
        "CANCELED",
        -15,
    ),
    (
        "a cancelled child that exits 0 on SIGTERM",
        "import signal, sys, time\nsignal.signal(signal.SIGTERM, lambda *a: sys.exit(0))\n"
        "print('ready', flush=True)\ntime.sleep(600)\n",
        True,
        0,
        ["submitted", "running", "canceling", "canceled"],
        "Process exited with code 0",
        "canceled",
        "CANCELED",
        0,
    ),
    (
        "a cancelled child that exits 3 on SIGTERM",
        "import signal, sys, time\nsignal.signal(signal.SIGTERM, lambda *a: sys.exit(3))\n"
        "print('ready', flush=True)\ntime.sleep(600)\n",
        True,
        3,
        ["submitted", "running", "canceling", "canceled"],
        "Process exited with code 3",
        "canceled",
        "CANCELED",
        3,
    ),
]


@pytest.mark.parametrize("case, program, cancel, code, states, message, state, provider, exit_code", SIGNAL_CASES,
                         ids=[c[0] for c in SIGNAL_CASES])
def test_signals_and_cancel(tmp_path, case, program, cancel, code, states, message, state, provider, exit_code):
    stage = make_stage(tmp_path, python_child(program))
    process = start(stage)
    try:
        got = cancel_when_ready(stage, process) if cancel else process.wait(timeout=WAIT)
    finally:
        if process.poll() is None:
            process.kill()
    assert got == code
    assert final(stage) == (states, message, state, provider, exit_code)
    if cancel:
        assert [e["message"] for e in journal(stage) if e["state"] == "canceling"] == ["Cancellation requested"]


def test_cancel_reaches_the_whole_group(tmp_path):
    # The job's shell waits for a grandchild; SIGTERM to the group ends both.
    script = "sleep 600 &\necho \"grandchild $!\"\necho ready\nwait\n"
    stage = make_stage(tmp_path, control("bash", ["run.sh"]), {"run.sh": script})
    process = start(stage)
    try:
        assert cancel_when_ready(stage, process) == 241
    finally:
        if process.poll() is None:
            process.kill()
    grandchild = int([m for m in stdout_messages(journal(stage)) if m.startswith("grandchild ")][0].split()[1])
    wait_for(lambda: process_gone(grandchild), "the grandchild to end")
    assert final(stage)[2:] == ("canceled", "CANCELED", -15)


def test_a_group_that_ignores_sigterm_is_killed_five_seconds_after_the_cancel(tmp_path):
    # Child and grandchild both ignore SIGTERM; the grandchild holds the pipe.
    script = "trap '' TERM\nsleep 600 &\necho \"grandchild $!\"\necho ready\nsleep 600\n"
    stage = make_stage(tmp_path, control("bash", ["run.sh"]), {"run.sh": script})
    process = start(stage)
    try:
        wait_for_message(stage, "ready")
        began = time.monotonic()
        (stage / CANCEL).touch()
        assert process.wait(timeout=WAIT) == 247
        assert time.monotonic() - began >= 5.0
    finally:
        if process.poll() is None:
            process.kill()
    grandchild = int([m for m in stdout_messages(journal(stage)) if m.startswith("grandchild ")][0].split()[1])
    wait_for(lambda: process_gone(grandchild), "the grandchild to be killed")
    assert final(stage) == (
        ["submitted", "running", "canceling", "canceled"],
        "Process exited with code -9",
        "canceled",
        "CANCELED",
        -9,
    )


DESCENDANTS = [
    # (case, the background part of run.sh)
    ("a quiet one", "(sleep 1; echo late; exec sleep 600) &"),
    ("one that keeps writing", "(sleep 1; echo late; while :; do echo more; sleep 0.001; done) &"),
]


@pytest.mark.parametrize("case, background", DESCENDANTS, ids=[c[0] for c in DESCENDANTS])
def test_a_descendant_holding_the_output_does_not_keep_the_job_running(tmp_path, case, background):
    # The child exits at once; its background grandchild keeps the pipe open
    # for ever but still gets a line in before the supervisor stops waiting.
    script = background + "\necho \"grandchild $!\"\nexit 0\n"
    stage = make_stage(tmp_path, control("bash", ["run.sh"]), {"run.sh": script})
    process = start(stage)
    grandchild = None
    try:
        wait_for_message(stage, "late")
        grandchild = int(stdout_messages(journal(stage))[0].split()[1])
        assert process.wait(timeout=WAIT) == 0
    finally:
        if process.poll() is None:
            process.kill()
        if grandchild is not None:
            try:
                group = os.getpgid(grandchild)
                if group != os.getpgrp():
                    os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass
    assert stdout_messages(journal(stage))[1] == "late"
    assert set(stdout_messages(journal(stage))[2:]) <= {"more"}
    assert final(stage) == (["submitted", "running", "succeeded"], "Process exited with code 0", "succeeded",
                            "SUCCEEDED", 0)


def test_a_stale_cancel_request_is_removed_at_start(tmp_path):
    script = "test ! -e .quvela-ssh-cancel.request && echo 'no request'\nsleep 0.5\necho done\n"
    stale = journal_lines(event_line(1), event_line(2), event_line(3))
    stage = make_stage(tmp_path, control("bash", ["run.sh"]), {"run.sh": script, CANCEL: "", EVENTS: stale})
    assert run(stage)[0] == 0
    assert stdout_messages(journal(stage)) == ["no request", "done"]
    assert final(stage) == (["submitted", "running", "succeeded"], "Process exited with code 0", "succeeded",
                            "SUCCEEDED", 0)


def test_a_cancel_after_the_child_has_exited_is_ignored(tmp_path):
    # The child exits 3 while a grandchild keeps the output open until the
    # test has made its request.
    script = "(while test ! -e release; do sleep 0.02; done) &\necho \"child $$\"\nexit 3\n"
    stage = make_stage(tmp_path, control("bash", ["run.sh"]), {"run.sh": script})
    process = start(stage)
    try:
        wait_for(lambda: stdout_messages(journal(stage)), "the child's line")
        child = int(stdout_messages(journal(stage))[0].split()[1])
        wait_for(lambda: process_gone(child), "the child to exit")
        (stage / CANCEL).touch()
        time.sleep(0.3)
        (stage / "release").touch()
        assert process.wait(timeout=WAIT) == 3
    finally:
        if process.poll() is None:
            process.kill()
    assert final(stage) == (["submitted", "running", "failed"], "Process exited with code 3", "failed", "FAILED", 3)


# ------------------------------------------------------------ grammar gate

# The oldest interpreter the supervisor serves. ast.parse's feature_version
# refuses the newer grammar (assignment expressions, positional-only
# parameters, parenthesised context managers, match, except*); the walk
# below refuses what it lets through and an older interpreter would not run.
FLOOR = (3, 6)

# What the library gained after the floor: modules, attributes (also when
# imported by name), builtins, and keyword arguments of subprocess.
NEWER_MODULES = {"dataclasses", "contextvars", "zoneinfo", "graphlib", "tomllib"}
NEWER_ATTRIBUTES = {
    "fromisoformat",
    "monotonic_ns",
    "time_ns",
    "perf_counter_ns",
    "nullcontext",
    "SimpleQueue",
    "isascii",
    "register_at_fork",
    "prod",
    "isqrt",
    "cached_property",
    "removeprefix",
    "removesuffix",
    "waitstatus_to_exitcode",
    "pidfd_open",
    "is_relative_to",
    "pairwise",
}
NEWER_BUILTINS = {"breakpoint", "aiter", "anext"}
NEWER_KEYWORDS = {"capture_output", "text"}
RUNTIME_GENERICS = {"list", "dict", "tuple", "set", "frozenset", "type"}
# An f-string replacement field ending in "=" (3.8), with or without a
# conversion and a format: {x=}, {x = !r:>10}; not ==, !=, <= or >=.
FSTRING_DEBUG = re.compile(r"\{[^{}!:]*[^=!<>]=\s*(![rsa])?(:[^{}]*)?\}")


def grammar_faults(source, floor=FLOOR):
    try:
        tree = ast.parse(source, feature_version=floor)
    except SyntaxError as error:
        return ["syntax: " + str(error.msg)]
    faults = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            faults += ["import " + a.name for a in node.names if a.name.split(".")[0] in NEWER_MODULES]
        if isinstance(node, ast.ImportFrom):
            if node.module == "__future__":
                faults += ["future " + a.name for a in node.names if a.name == "annotations"]
            if node.module and node.module.split(".")[0] in NEWER_MODULES:
                faults.append("import " + node.module)
            faults += ["import " + a.name for a in node.names if a.name in NEWER_ATTRIBUTES]
        if isinstance(node, ast.Attribute) and node.attr in NEWER_ATTRIBUTES:
            faults.append("attribute " + node.attr)
        if isinstance(node, ast.Name) and node.id in NEWER_BUILTINS:
            faults.append("builtin " + node.id)
        if isinstance(node, ast.keyword) and node.arg in NEWER_KEYWORDS:
            faults.append("keyword " + node.arg)
        if isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name) and node.value.id in RUNTIME_GENERICS:
            faults.append("subscripted builtin " + node.value.id)
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if token.type == tokenize.STRING and re.match(r"(?i)[rb]*f", token.string):
            if FSTRING_DEBUG.search(token.string):
                faults.append("f-string with =")
    return faults


def test_the_supervisor_keeps_to_the_oldest_grammar_and_library():
    with open(SCRIPT, encoding="utf-8") as handle:
        assert grammar_faults(handle.read()) == []


NEWER_SNIPPETS = [
    "if (n := 3): pass\n",
    "def f(a, /): pass\n",
    "match x:\n    case 1: pass\n",
    "with (open('a') as a, open('b') as b): pass\n",
    "try: pass\nexcept* ValueError: pass\n",
    "x = f'{value=}'\n",
    "x = f'{value = !r:>10}'\n",
    "def f(x: list[int]): pass\n",
    "y = dict[str, int]\n",
    "from __future__ import annotations\n",
    "import dataclasses\n",
    "from zoneinfo import ZoneInfo\n",
    "from contextlib import nullcontext\n",
    "subprocess.run(['x'], capture_output=True)\n",
    "time.monotonic_ns()\n",
    "'abc'.removeprefix('a')\n",
    "os.waitstatus_to_exitcode(0)\n",
    "breakpoint()\n",
]


@pytest.mark.parametrize("snippet", NEWER_SNIPPETS)
def test_the_gate_refuses_what_the_oldest_interpreter_cannot_run(snippet):
    assert grammar_faults(snippet) != []


@pytest.mark.parametrize(
    "snippet", ["x = f'{value}'\n", "x = f'{a == b}'\n", "x = f'{a!r:>{w}}'\n", "x: int = 3\n", "d = {}['k']\n"]
)
def test_the_gate_admits_what_the_oldest_interpreter_runs(snippet):
    assert grammar_faults(snippet) == []
