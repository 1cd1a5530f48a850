"""Runs one job on an SSH workstation and reports it through files.

The control plane uploads this program into the job's stage directory as
remote-supervisor.py and starts it there once, detached, with the stage
directory as its only argument. It runs the command named by the control
document as a child in a session of its own, journals the child's output and
its own state changes as numbered events, publishes a status document and
honours a cancel request. It writes only inside the stage directory and opens
no network connection.

It needs nothing but the host's own interpreter and keeps to the grammar and
library of Python 3.6, the oldest interpreter found as the system python3 on
the workstations it serves.
"""

import argparse
import datetime
import json
import os
import queue
import re
import signal
import stat
import subprocess
import sys
import threading
import time
import unicodedata

SCHEMA_VERSION = "1.0"
CONTROL_FILE = ".quvela-ssh-control.json"
STATUS_FILE = ".quvela-ssh-status.json"
EVENTS_FILE = ".quvela-ssh-events.jsonl"
CANCEL_FILE = ".quvela-ssh-cancel.request"
FAILED_JOB_ID = "ssh-supervisor-error"
FAILURE_EXIT_STATUS = 125
COMMAND_KEYS = frozenset(("executable", "arguments", "environment"))

MESSAGE_LIMIT = 10000
REDACTED = "[REDACTED]"
# Seconds between looks at the cancel file while the child is silent.
POLL_SECONDS = 0.1
# A child still alive this long after SIGTERM is killed.
KILL_AFTER_SECONDS = 5.0
# How long the output may stay open after the child has exited: a descendant
# that keeps the pipe must not keep the job running for ever.
OUTPUT_CLOSE_SECONDS = 5.0
# Bytes of one output line kept in memory; the rest of a longer line (a
# progress bar redrawn with carriage returns for hours, binary data) is read
# and dropped. Far more than the journaled characters ever need.
LINE_KEEP_BYTES = 1 << 20
READ_BYTES = 65536

SENSITIVE_NAMES = frozenset(
    ("KUBECONFIG", "SSH_AGENT_PID", "SSH_AUTH_SOCK", "GOOGLE_APPLICATION_CREDENTIALS")
)
SECRET_FRAGMENTS = (
    "password",
    "passwd",
    "secret",
    "token",
    "private_key",
    "access_key",
    "api_key",
)
# Identity chains' own variables and key passphrases hold no key word.
SENSITIVE_NAME_FRAGMENTS = SECRET_FRAGMENTS + (
    "credential",
    "authorization",
    "passphrase",
    "connection_string",
    "account_key",
    "storage_key",
    "sas_url",
    "identity_header",
)
UNSAFE_CATEGORIES = frozenset(("Cf", "Cs", "Zl", "Zp"))

ENVIRONMENT_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")

# The control plane's redaction rules, copied here because this program runs
# alone on the workstation: output lines are journaled with their secrets
# replaced, and the rest of each line, a failed job's reason among it, kept.
# The control plane redacts every event again with the same rules when it
# reads the journal; a test holds the copies equal.
_SPACE = (
    "\t-\r\x1c- \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
)


def _any_case(word):
    return "".join("[" + c.upper() + c + "]" if "a" <= c <= "z" else c for c in word)


def _two_words(first, second):
    return _any_case(first) + "[_-]?" + _any_case(second)


_SEPARATOR = "[\"']?[" + _SPACE + "]*[:=][" + _SPACE + "]*[\"']?"
_VALUE = "(?!\\[REDACTED\\])([^\"'" + _SPACE + ",;}\\]]+)"

_AUTHORIZATION = re.compile(
    "((?<!\\w)"
    + _any_case("authorization")
    + _SEPARATOR
    + "(?:"
    + _any_case("bearer")
    + "|"
    + _any_case("basic")
    + "|"
    + _any_case("token")
    + ")["
    + _SPACE
    + "]+)"
    + _VALUE
)

_KEY_WORDS = "|".join(
    [
        _any_case("password"),
        _any_case("passwd"),
        _any_case("passphrase"),
        _any_case("secret"),
        _any_case("token"),
        _two_words("access", "token"),
        _two_words("refresh", "token"),
        _two_words("id", "token"),
        _two_words("private", "key"),
        _two_words("access", "key"),
        _two_words("api", "key"),
        _two_words("client", "secret"),
        _two_words("account", "key"),
        _two_words("client", "key") + "[_-]?" + _any_case("data"),
    ]
)



def _quoted(quote):
    return (
        quote
        + "(?!\\[REDACTED\\]"
        + quote
        + ")(?=[^"
        + quote
        + "\r\n])[^"
        + quote
        + "\\\\\r\n]*(?:\\\\[^\r\n][^"
        + quote
        + "\\\\\r\n]*)*"
    )


# A quoted value runs to its closing quote (a backslash escapes the next
# character) or to the end of its line, so that a secret holding spaces is
# hidden whole; a bare value ends at the first stop character. The group
# starts with the opening quote when there is one, which the replacement
# keeps.
_QUOTED_OR_BARE_VALUE = (
    "("
    + _quoted('"')
    + "|"
    + _quoted("'")
    + "|(?!\\[REDACTED\\])[^\"'"
    + _SPACE
    + ",;}\\]]+)"
)

# A prefix of word characters lets AWS_SECRET_ACCESS_KEY, DB_PASSWORD and
# GITHUB_TOKEN match as well as the bare key words.
_ASSIGNMENT = re.compile(
    "((?<!\\w)[A-Za-z0-9_]*(?:"
    + _KEY_WORDS
    + ")(?!\\w)[\"']?["
    + _SPACE
    + "]*[:=]["
    + _SPACE
    + "]*)"
    + _QUOTED_OR_BARE_VALUE
)

# A bearer credential outside an authorization header: eight characters at
# least, not all lower-case letters, so that prose such as "bearer token
# missing" or "bearer authentication failed" keeps its words.
_BEARER = re.compile(
    "((?<!\\w)"
    + _any_case("bearer")
    + "["
    + _SPACE
    + "]+)(?!\\[REDACTED\\])(?=[a-z]*[^a-z\"'"
    + _SPACE
    + ",;}\\]])([^\"'"
    + _SPACE
    + ",;}\\]]{8,})"
)

# A flag and its value as a command line gives them; the flag's name ends
# in a key word, so "--password-file path" keeps its value.
_FLAG = re.compile(
    "((?<![\\w-])--?[A-Za-z0-9_-]*?(?:"
    + _KEY_WORDS
    + ")(?![\\w-])["
    + _SPACE
    + "]+)"
    + _QUOTED_OR_BARE_VALUE
)

# "Token abc123": six characters at least, not all lower-case letters, so
# that prose such as "token expired" keeps its words; a word inside a path
# or a name ("PUT /api/token HTTP/1.1") is no scheme.
_TOKEN_WORD = re.compile(
    "((?<![\\w/.-])"
    + _any_case("token")
    + "["
    + _SPACE
    + "]+)(?!\\[REDACTED\\])(?=[a-z]*[^a-z\"'"
    + _SPACE
    + ",;}\\]])([^\"'"
    + _SPACE
    + ",;}\\]]{6,})"
)

# Signatures of pre-signed and shared-access URLs, up to the next query
# parameter.
_SIGNATURE = re.compile(
    "((?<!\\w)(?:"
    + "|".join(_any_case(w) for w in ("sig", "signature", "x-amz-signature", "x-goog-signature"))
    + ")=)(?!\\[REDACTED\\])([^&#\"'"
    + _SPACE
    + ",;}\\]]+)"
)

# The password glued to "-p" on a database client's command line, or after
# sshpass's "-p".
_CLIENT_PASSWORD = re.compile(
    "((?<!\\w)(?:(?:"
    + _any_case("mysql")
    + "|"
    + _any_case("mariadb")
    + ")[\\w-]*[^\r\n]{0,256}?[ \t]-p|"
    + _any_case("sshpass")
    + "[^\r\n]{0,256}?[ \t]-p[ \t]*))(?!\\[REDACTED\\])([^\"'"
    + _SPACE
    + ",;}\\]]+)"
)

# A bare AWS secret access key: 40 characters of base64's alphabet, mixing
# both letter cases with a digit, "/" or "+".
_SECRET_KEY_RUN = re.compile("(?<![A-Za-z0-9/+])[A-Za-z0-9/+]{40}(?![A-Za-z0-9/+=])")


def _secret_key_replacement(match):
    run = match.group(0)
    if (
        any("A" <= c <= "Z" for c in run)
        and any("a" <= c <= "z" for c in run)
        and any(c.isdigit() or c in "/+" for c in run)
    ):
        return REDACTED
    return run


_TOKEN = re.compile(
    "(?<!\\w)(?:"
    "(?:AKIA|ASIA)[A-Z0-9]{16}"
    "|gh[pousr]_[A-Za-z0-9]{32,}"
    "|xox[abprs]-[A-Za-z0-9-]{16,}"
    "|eyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}"
    "|sk-[A-Za-z0-9_-]{20,}"
    "|AIza[A-Za-z0-9_-]{35}"
    ")(?!\\w)"
)

_LABEL_RUN = re.compile("[^\r\n-]*")

# Replacements can make a new match for an earlier rule (a marker completing
# a private-key armour label, for one); the rules repeat until the text is
# stable, and a text that does not settle is replaced whole.
_MAX_PASSES = 8

# A URL with user information is a scheme (at a word start: a letter, then
# letters, digits, "+", "." or "-"), "://", then characters other than "/",
# "@" and white space up to an "@". The scheme is looked for backwards from
# each "://", which keeps the search linear on long lines.
URL_USER_PART = re.compile("://[^/@" + _SPACE + "]+@")
ASCII_LETTERS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
SCHEME_CHARACTERS = ASCII_LETTERS | frozenset("0123456789+.-")


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


def encode(document):
    return json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=True)


def is_sensitive_name(name):
    if name.upper() in SENSITIVE_NAMES:
        return True
    lowered = name.lower()
    return any(fragment in lowered for fragment in SENSITIVE_NAME_FRAGMENTS)


def is_safe_text(value):
    if not isinstance(value, str):
        return False
    for character in value:
        if character == "\x00" or unicodedata.category(character) in UNSAFE_CATEGORIES:
            return False
    return True


def is_word_character(character):
    return character.isalnum() or character == "_"


def holds_scheme_before(text, colon, floor):
    start = colon
    while start > floor and text[start - 1] in SCHEME_CHARACTERS:
        start -= 1
        if text[start] in ASCII_LETTERS and (start == 0 or not is_word_character(text[start - 1])):
            return True
    return False


def _redact_url_users(text):
    out = []
    done = 0
    for match in URL_USER_PART.finditer(text):
        if holds_scheme_before(text, match.start(), done):
            out.append(text[done : match.start() + 3])
            out.append(REDACTED + "@")
            done = match.end()
    if not out:
        return text
    out.append(text[done:])
    return "".join(out)


def _find_armour(text, word, start):
    head = "-----" + word + " "
    at = text.find(head, start)
    while at >= 0:
        label = at + len(head)
        stop = _LABEL_RUN.match(text, label).end()
        if (
            stop - label >= 11
            and text[stop - 11 : stop] == "PRIVATE KEY"
            and text.startswith("-----", stop)
        ):
            return at, stop + 5
        at = text.find(head, at + 1)
    return None


def _redact_private_keys(text):
    out = []
    done = 0
    while True:
        begin = _find_armour(text, "BEGIN", done)
        if begin is None:
            break
        end = _find_armour(text, "END", begin[1])
        if end is None:
            break
        out.append(text[done : begin[0]])
        out.append(REDACTED)
        done = end[1]
    if not out:
        return text
    out.append(text[done:])
    return "".join(out)


def _assignment_replacement(match):
    opening = match.group(2)[0]
    return match.group(1) + (opening if opening in "\"'" else "") + REDACTED


def _redact_once(text):
    text = _redact_private_keys(text)
    text = _AUTHORIZATION.sub(lambda m: m.group(1) + REDACTED, text)
    text = _BEARER.sub(lambda m: m.group(1) + REDACTED, text)
    text = _TOKEN_WORD.sub(lambda m: m.group(1) + REDACTED, text)
    text = _ASSIGNMENT.sub(_assignment_replacement, text)
    text = _FLAG.sub(_assignment_replacement, text)
    text = _SIGNATURE.sub(lambda m: m.group(1) + REDACTED, text)
    text = _CLIENT_PASSWORD.sub(lambda m: m.group(1) + REDACTED, text)
    text = _redact_url_users(text)
    text = _TOKEN.sub(REDACTED, text)
    return _SECRET_KEY_RUN.sub(_secret_key_replacement, text)


def redact_text(text):
    for _ in range(_MAX_PASSES):
        redacted = _redact_once(text)
        if redacted == text:
            return text
        text = redacted
    return REDACTED


def journal_message(message):
    return redact_text(message)[:MESSAGE_LIMIT]


def resolve_stage(argument):
    path = os.path.realpath(os.path.expanduser(argument if argument is not None else os.getcwd()))
    mode = os.stat(path).st_mode
    if not stat.S_ISDIR(mode):
        raise NotADirectoryError("stage directory is not a directory")
    return path


def read_control(stage):
    with open(os.path.join(stage, CONTROL_FILE), "rb") as handle:
        raw = handle.read()
    try:
        return json.loads(raw.decode("utf-8"))
    except ValueError:
        # Undecodable bytes and malformed JSON are refused like any other
        # document, under the same class.
        raise ValueError("control document is not UTF-8 JSON")


def checked_command(control):
    if not isinstance(control, dict):
        raise ValueError("control document is not an object")
    if control.get("schema_version") != SCHEMA_VERSION:
        raise ValueError("unsupported control schema version")
    job_id = control.get("provider_job_id")
    if not isinstance(job_id, str) or not job_id.startswith("ssh-"):
        raise ValueError("invalid provider job id")
    command = control.get("command")
    if not isinstance(command, dict) or set(command) != COMMAND_KEYS:
        raise ValueError("command must hold exactly executable, arguments and environment")
    executable = command["executable"]
    if not isinstance(executable, str) or not executable or not is_safe_text(executable):
        raise ValueError("invalid executable")
    arguments = command["arguments"]
    if not isinstance(arguments, list) or not all(is_safe_text(item) for item in arguments):
        raise ValueError("invalid arguments")
    environment = command["environment"]
    if not isinstance(environment, dict):
        raise ValueError("invalid environment")
    for name, value in environment.items():
        if ENVIRONMENT_NAME.match(name) is None or is_sensitive_name(name) or not is_safe_text(value):
            raise ValueError("invalid environment entry")
    return job_id, [executable] + list(arguments), dict(environment)


def child_environment(extra):
    environment = dict((name, value) for name, value in os.environ.items() if not is_sensitive_name(name))
    environment.update(extra)
    return environment


OPEN_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)


class Journal:
    """The append-only event journal: line n holds sequence n."""

    def __init__(self, stage, job_id, sequence):
        self.path = os.path.join(stage, EVENTS_FILE)
        self.job_id = job_id
        self.sequence = sequence

    def append(self, kind, state, message):
        line = encode(
            {
                "sequence": self.sequence + 1,
                "provider_job_id": self.job_id,
                "kind": kind,
                "state": state,
                "message": journal_message(message),
                "created_at": now_text(),
            }
        )
        data = (line + "\n").encode("ascii")
        descriptor = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | OPEN_NOFOLLOW, 0o600)
        try:
            written = 0
            while written < len(data):
                written += os.write(descriptor, data[written:])
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        self.sequence += 1


def write_status(stage, document):
    target = os.path.join(stage, STATUS_FILE)
    temporary = os.path.join(stage, "." + STATUS_FILE + "." + str(os.getpid()) + ".tmp")
    data = encode(document).encode("ascii")
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | OPEN_NOFOLLOW, 0o600)
    try:
        written = 0
        while written < len(data):
            written += os.write(descriptor, data[written:])
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
    os.replace(temporary, target)
    try:
        directory = os.open(stage, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(directory)
    except OSError:
        pass
    finally:
        os.close(directory)


def status_document(job_id, state, provider_state, exit_code, child_pid):
    return {
        "schema_version": SCHEMA_VERSION,
        "provider_job_id": job_id,
        "state": state,
        "provider_state": provider_state,
        "exit_code": exit_code,
        "supervisor_pid": os.getpid(),
        "child_pid": child_pid,
        "updated_at": now_text(),
    }


def remove_if_present(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


END_OF_OUTPUT = object()


def read_lines(descriptor, lines):
    """Reader thread: the child's output as byte lines, then END_OF_OUTPUT."""
    pending = bytearray()
    dropping = False
    try:
        while True:
            chunk = os.read(descriptor, READ_BYTES)
            if not chunk:
                break
            start = 0
            while True:
                end = chunk.find(b"\n", start)
                if end < 0:
                    break
                if not dropping:
                    pending.extend(chunk[start:end])
                lines.put(bytes(pending[:LINE_KEEP_BYTES]))
                pending = bytearray()
                dropping = False
                start = end + 1
            if not dropping:
                pending.extend(chunk[start:])
                if len(pending) > LINE_KEEP_BYTES:
                    del pending[LINE_KEEP_BYTES:]
                    dropping = True
        if pending or dropping:
            lines.put(bytes(pending))
    except Exception:
        pass
    finally:
        lines.put(END_OF_OUTPUT)


def decode_line(raw):
    return raw.decode("utf-8", "replace").rstrip("\r\n")


class Child:
    """The job's process, leader of its own process group.

    Its exit is looked for without reaping it where the platform allows, so
    that its group id stays reserved for as long as signals may go to the
    group; it is reaped once supervision is over.
    """

    def __init__(self, argv, stage, environment):
        self.process = subprocess.Popen(
            argv,
            cwd=stage,
            env=environment,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            close_fds=True,
            start_new_session=True,
        )
        self.pid = self.process.pid
        self.exited = False

    def has_exited(self):
        if not self.exited:
            if hasattr(os, "waitid") and hasattr(os, "WNOWAIT"):
                flags = os.WEXITED | os.WNOHANG | os.WNOWAIT
                self.exited = os.waitid(os.P_PID, self.pid, flags) is not None
            else:
                self.exited = self.process.poll() is not None
        return self.exited

    def signal_group(self, number):
        try:
            os.killpg(self.pid, number)
        except (ProcessLookupError, PermissionError):
            pass

    def exit_code(self):
        return self.process.wait()


def supervise(stage):
    job_id, argv, extra_environment = checked_command(read_control(stage))
    remove_if_present(os.path.join(stage, CANCEL_FILE))
    remove_if_present(os.path.join(stage, EVENTS_FILE))
    journal = Journal(stage, job_id, 0)
    cancel_path = os.path.join(stage, CANCEL_FILE)

    child = Child(argv, stage, child_environment(extra_environment))
    write_status(stage, status_document(job_id, "running", "RUNNING", None, child.pid))
    journal.append("state", "submitted", "Remote process submitted")
    journal.append("state", "running", "Remote process running")

    lines = queue.Queue()
    reader = threading.Thread(target=read_lines, args=(child.process.stdout.fileno(), lines))
    reader.daemon = True
    reader.start()

    output_closed = False
    canceled = False
    cancel_started = 0.0
    killed = False
    exit_seen = None
    while True:
        exited = child.has_exited()
        if exited and output_closed:
            break
        if exited and exit_seen is None:
            exit_seen = time.monotonic()
        if exited and time.monotonic() - exit_seen >= OUTPUT_CLOSE_SECONDS:
            # Journal what has been read so far (a descendant that keeps
            # writing must not keep this going either), then stop waiting.
            for _ in range(lines.qsize()):
                item = lines.get_nowait()
                if item is END_OF_OUTPUT:
                    break
                journal.append("stdout", None, decode_line(item))
            break
        try:
            item = lines.get(timeout=POLL_SECONDS)
        except queue.Empty:
            item = None
        if item is END_OF_OUTPUT:
            output_closed = True
        elif item is not None:
            journal.append("stdout", None, decode_line(item))
        if not canceled and os.path.exists(cancel_path) and not child.has_exited():
            canceled = True
            cancel_started = time.monotonic()
            journal.append("state", "canceling", "Cancellation requested")
            child.signal_group(signal.SIGTERM)
        if canceled and not killed and time.monotonic() - cancel_started >= KILL_AFTER_SECONDS:
            # The child, or a descendant that still holds its output.
            if not (child.has_exited() and output_closed):
                child.signal_group(signal.SIGKILL)
                killed = True

    exit_code = child.exit_code()
    if canceled:
        state, provider_state = "canceled", "CANCELED"
    elif exit_code == 0:
        state, provider_state = "succeeded", "SUCCEEDED"
    else:
        state, provider_state = "failed", "FAILED"
    journal.append("state", state, "Process exited with code " + str(exit_code))
    write_status(stage, status_document(job_id, state, provider_state, exit_code, child.pid))
    return exit_code % 256


def stage_for_failure(argument):
    path = os.path.expanduser(argument if argument is not None else ".")
    try:
        return os.path.realpath(path)
    except Exception:
        return path


def failure_job_id(stage):
    try:
        with open(os.path.join(stage, CONTROL_FILE), "rb") as handle:
            control = json.loads(handle.read().decode("utf-8"))
    except Exception:
        return FAILED_JOB_ID
    if isinstance(control, dict):
        job_id = control.get("provider_job_id")
        if isinstance(job_id, str) and job_id.startswith("ssh-"):
            return job_id
    return FAILED_JOB_ID


def end_open_line(stage):
    """Ends a last journal line left without its line feed (a write cut short
    by a full disk), so that the failed event gets a line of its own."""
    path = os.path.join(stage, EVENTS_FILE)
    try:
        descriptor = os.open(path, os.O_RDWR | os.O_APPEND | OPEN_NOFOLLOW)
    except FileNotFoundError:
        return
    try:
        size = os.fstat(descriptor).st_size
        if size > 0 and os.pread(descriptor, 1, size - 1) != b"\n":
            os.write(descriptor, b"\n")
    finally:
        os.close(descriptor)


def highest_sequence(stage):
    highest = 0
    try:
        with open(os.path.join(stage, EVENTS_FILE), "rb") as handle:
            for raw in handle:
                try:
                    event = json.loads(raw.decode("utf-8"))
                except ValueError:
                    continue
                if not isinstance(event, dict):
                    continue
                sequence = event.get("sequence")
                if isinstance(sequence, int) and not isinstance(sequence, bool) and sequence > highest:
                    highest = sequence
    except OSError:
        pass
    return highest


def fail(argument, error):
    """The failure path: one failed event, then the failed status, then 125."""
    try:
        stage = stage_for_failure(argument)
        job_id = failure_job_id(stage)
        message = "Remote supervisor failed (" + type(error).__name__ + ")."
        end_open_line(stage)
        Journal(stage, job_id, highest_sequence(stage)).append("state", "failed", message)
        document = status_document(job_id, "failed", "SUPERVISOR_FAILED", FAILURE_EXIT_STATUS, None)
        document["message"] = message
        write_status(stage, document)
    except Exception:
        pass
    return FAILURE_EXIT_STATUS


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="remote-supervisor.py",
        description="Run one staged job and report it through files in its stage directory.",
    )
    parser.add_argument("stage_directory", nargs="?", help="the stage directory (default: the current directory)")
    arguments = parser.parse_args(argv)
    try:
        return supervise(resolve_stage(arguments.stage_directory))
    except Exception as error:
        return fail(arguments.stage_directory, error)


if __name__ == "__main__":
    sys.exit(main())
