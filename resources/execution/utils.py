"""Shared helpers of the workflow and engine scripts that run inside a job bundle.

A workflow script is started by the bundle's entry script as
``python3 <script> --config workflow/config.json`` in the bundle root. It
reads the compiled configuration, writes its results under the configured
output folder, writes its summary file last and exits 0; any other outcome
exits non-zero and writes no summary, so that nothing is ever reported for
work that did not happen.
"""

import argparse
import hashlib
import importlib.util
import json
import math
import os
import platform
import shutil
import subprocess
import sys
import tempfile

# Exit statuses of workflow scripts besides 0 (success).
EXIT_USAGE = 2
EXIT_ENGINE_UNAVAILABLE = 3
EXIT_NOT_IMPLEMENTED = 4
EXIT_CONFIGURATION = 5
EXIT_ENGINE_FAILED = 6


class WorkflowFailure(Exception):
    """Ends a workflow script with a one-line message and a status."""

    def __init__(self, message, status):
        Exception.__init__(self, message)
        self.status = status


def parse_arguments(argv=None, description=None):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--config", required=True, help="path of workflow/config.json")
    return parser.parse_args(argv)


def _refuse_constant(name):
    raise ValueError("non-finite number " + name)


def load_config(path):
    try:
        with open(path, "rb") as handle:
            value = json.loads(handle.read().decode("utf-8"), parse_constant=_refuse_constant)
    except (OSError, ValueError) as error:
        raise WorkflowFailure(
            "workflow configuration " + str(path) + " is not readable JSON: " + str(error),
            EXIT_CONFIGURATION,
        )
    if not isinstance(value, dict):
        raise WorkflowFailure("workflow configuration must be a JSON object", EXIT_CONFIGURATION)
    return value


def require_real_mode(config):
    if config.get("execution_mode") != "real":
        raise WorkflowFailure(
            "workflow script runs only real executions; got execution_mode "
            + repr(config.get("execution_mode")),
            EXIT_CONFIGURATION,
        )


def output_dir(config):
    output = config.get("output")
    if not isinstance(output, str) or output in ("", ".") or os.path.isabs(output):
        raise WorkflowFailure("workflow configuration has no relative output folder", EXIT_CONFIGURATION)
    if ".." in output.replace("\\", "/").split("/"):
        raise WorkflowFailure("workflow configuration output folder escapes the bundle", EXIT_CONFIGURATION)
    return output


def find_executable(name):
    """Absolute path of an executable named in the configuration, or None."""
    if not isinstance(name, str) or not name:
        return None
    if os.sep in name:
        return name if os.path.isfile(name) and os.access(name, os.X_OK) else None
    return shutil.which(name)


def module_available(name):
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


def missing_engines(requirements):
    """Descriptions of the requirements that this target lacks.

    ``requirements`` holds ("executable", name, label) and ("module", name,
    label) entries; the label is what a user installs.
    """
    missing = []
    for kind, name, label in requirements:
        if kind == "executable":
            if find_executable(name) is None:
                missing.append(label + " (executable " + repr(name) + " not found on PATH)")
        elif kind == "module":
            if not module_available(name):
                missing.append(label + " (Python module " + repr(name) + " not importable by " + sys.executable + ")")
        else:
            raise ValueError("unknown requirement kind " + repr(kind))
    return missing


def require_engines(workflow_id, requirements):
    missing = missing_engines(requirements)
    if missing:
        raise WorkflowFailure(
            workflow_id + ": required engine is not available: " + "; ".join(missing),
            EXIT_ENGINE_UNAVAILABLE,
        )


def not_implemented(workflow_id, what):
    raise WorkflowFailure(
        workflow_id + ": " + what + " is not implemented in this Quvela version; no result was produced",
        EXIT_NOT_IMPLEMENTED,
    )


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for chunk in iter(lambda: handle.read(1048576), b""):
            digest.update(chunk)
    return digest.hexdigest()


def fold_seed(seed, low, high):
    """The run's seed (0 to 2**64 - 1) mapped into an engine's seed range
    [low, high], the same seed always giving the same engine seed."""
    if isinstance(seed, bool) or not isinstance(seed, int) or seed < 0:
        raise WorkflowFailure("workflow configuration random_seed must be a non-negative integer",
                              EXIT_CONFIGURATION)
    return low + seed % (high - low + 1)


def finite_number(value, name, minimum=None):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise WorkflowFailure("workflow configuration " + name + " must be a number", EXIT_CONFIGURATION)
    if minimum is not None and value <= minimum:
        raise WorkflowFailure("workflow configuration " + name + " must be above " + str(minimum),
                              EXIT_CONFIGURATION)
    return float(value)


def engine_record(name, version, executable, accelerator, platform_text=None):
    """The engine record that a summary reports about the engine that ran."""
    return {
        "name": name,
        "version": version,
        "executable": executable,
        "platform": platform_text,
        "accelerator": accelerator,
        "executed": True,
    }


def host_platform():
    return platform.system() + "-" + platform.machine()


def module_location(module):
    return os.path.dirname(os.path.realpath(module.__file__))


def _tail(path, lines=12):
    try:
        with open(path, "rb") as handle:
            text = handle.read().decode("utf-8", "replace")
    except OSError:
        return ""
    kept = [line for line in text.splitlines() if line.strip()]
    return " | ".join(kept[-lines:])


def run_engine(workflow_id, argv, cwd, log_name, stdin_text=None, environment=None):
    """Run one engine command (an argument vector, never a shell) with its
    merged output in cwd/log_name; a non-zero status ends the workflow."""
    log_path = os.path.join(cwd, log_name)
    env = dict(os.environ)
    if environment:
        env.update(environment)
    with open(log_path, "wb") as log:
        try:
            completed = subprocess.run(
                argv,
                cwd=cwd,
                env=env,
                input=None if stdin_text is None else stdin_text.encode("utf-8"),
                stdin=subprocess.DEVNULL if stdin_text is None else None,
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        except OSError as error:
            raise WorkflowFailure(
                workflow_id + ": cannot start " + os.path.basename(argv[0]) + ": " + str(error),
                EXIT_ENGINE_UNAVAILABLE,
            )
    if completed.returncode != 0:
        if completed.returncode < 0:
            how = "was ended by signal " + str(-completed.returncode)
        else:
            how = "exited with status " + str(completed.returncode)
        raise WorkflowFailure(
            workflow_id + ": " + " ".join(os.path.basename(a) if i == 0 else a for i, a in enumerate(argv[:2]))
            + " " + how + " (" + log_name + "): " + _tail(log_path),
            EXIT_ENGINE_FAILED,
        )
    return log_path


def write_text_atomic(path, text):
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix=".", suffix=".partial", dir=directory)
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(text.encode("utf-8"))
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def write_json_atomic(path, value):
    """Replace path whole, so that a reader never sees a partial summary."""
    # json.dumps escapes every non-ASCII character, so the UTF-8 text is ASCII.
    write_text_atomic(path, json.dumps(value, sort_keys=True, separators=(",", ":"), allow_nan=False))


def run_main(main):
    """Run a workflow script's main(config) and turn failures into exit statuses."""
    arguments = parse_arguments()
    try:
        config = load_config(arguments.config)
        main(config)
    except WorkflowFailure as failure:
        sys.stderr.write(str(failure) + "\n")
        sys.stderr.flush()
        return failure.status
    return 0
