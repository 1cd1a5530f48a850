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
import re
import subprocess
import sys
import tempfile
import time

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


def package_version(module, distribution):
    """The version of an imported package: its own __version__, else that
    of its installed distribution (PDBFixer states none of its own)."""
    version = getattr(module, "__version__", None)
    if version:
        return str(version)
    try:
        from importlib import metadata

        return metadata.version(distribution)
    except Exception:
        return "unknown"


def software_record(name, version, executable=None):
    """One engine or library a result was computed with, as the result's
    provenance lists them: the program's path or the package's folder."""
    return {"name": name, "version": str(version), "executable": executable}


def package_record(name, module, distribution):
    """The software record of an imported package."""
    return software_record(name, package_version(module, distribution), module_location(module))


def host_platform():
    return platform.system() + "-" + platform.machine()


def module_location(module):
    return os.path.dirname(os.path.realpath(module.__file__))


# Thread counts that a user or a batch scheduler hands a job, in the order
# they are honoured: an explicit OpenMP setting first, then the CPU cores of
# a run on this computer (which the local backend hands its job), then the
# CPU count a scheduler granted (Slurm, PBS Pro, Torque, LSF, Grid Engine).
# HTCondor sets OMP_NUM_THREADS itself.
LOCAL_CPU_VARIABLE = "QUVELA_CPUS"
SCHEDULER_CPU_VARIABLES = ("SLURM_CPUS_PER_TASK", "NCPUS", "PBS_NUM_PPN", "LSB_DJOB_NUMPROC", "NSLOTS")
MAX_DEFAULT_THREADS = 16


def _leading_count(text):
    # The way OpenMP runtimes and GROMACS read OMP_NUM_THREADS: the first
    # number of the list ("4,2" asks for 4 threads at the outer level).
    found = re.match(r"\s*\+?(\d+)", text)
    return int(found.group(1)) if found else 0


def thread_settings(engine_variable=None):
    """(threads, source): the number of CPU threads an engine should use and
    the setting it came from.

    ``engine_variable`` names the engine's own setting (for example
    OPENMM_CPU_THREADS), which wins over every other. An explicit setting is
    taken as it stands; the run's CPU cores or a scheduler's count is held to
    the CPUs this process may run on; without any, every such CPU is used (at
    most 16)."""
    try:
        available = len(os.sched_getaffinity(0))
    except AttributeError:
        available = os.cpu_count() or 1
    available = max(1, available)
    explicit = ([engine_variable] if engine_variable else []) + ["OMP_NUM_THREADS"]
    for name in explicit:
        value = os.environ.get(name)
        if value is None:
            continue
        count = _leading_count(value)
        if count <= 0:
            raise WorkflowFailure(
                name + " is set to " + repr(value) + ", which is not a positive number of threads; "
                "set it to a whole number such as 1 or 4, or unset it",
                EXIT_CONFIGURATION,
            )
        return count, name
    for name in (LOCAL_CPU_VARIABLE,) + SCHEDULER_CPU_VARIABLES:
        count = _leading_count(os.environ.get(name, ""))
        if count > 0:
            return min(count, available), name
    return min(available, MAX_DEFAULT_THREADS), "available CPUs"


def say(text):
    """One line on standard output, which the job's event log receives as it
    is written."""
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def phase_started(name):
    say(name + ": started")


def format_duration(seconds):
    seconds = int(round(max(0.0, seconds)))
    if seconds < 120:
        return "%d s" % seconds
    if seconds < 7200:
        return "%d min %02d s" % divmod(seconds, 60)
    hours, rest = divmod(seconds, 3600)
    return "%d h %02d min" % (hours, rest // 60)


class Progress(object):
    """Progress lines of one stepping phase at a bounded rate: step, simulated
    time, speed and estimated time left, at most one line per ``interval``
    seconds (more apart as the phase goes on), and always one when the phase
    ends, reporting the whole phase.

    ``timestep_ps`` is None for phases whose steps are no time (minimisation).
    """

    INTERVAL_SECONDS = 5.0

    def __init__(self, phase, total_steps, timestep_ps=None, first_step=0, interval=None, clock=time.monotonic,
                 out=say):
        self.phase = phase
        self.total = int(total_steps)
        self.timestep_ps = timestep_ps
        self.first = int(first_step)
        self.interval = self.INTERVAL_SECONDS if interval is None else float(interval)
        self.clock = clock
        self.out = out
        self.started = clock()
        self.last_line = None
        self.step = self.first
        text = phase + ": started at step %d of %d" % (self.first, self.total)
        if timestep_ps is not None:
            text += " (%s ps)" % _picoseconds(self.total * timestep_ps)
        out(text)

    def update(self, step):
        """Report ``step`` when the last line is at least an interval old.
        The interval grows with the phase (a sixtieth of its time so far),
        so that a run of days adds hundreds of lines, not tens of thousands."""
        self.step = max(self.step, int(step))
        now = self.clock()
        interval = max(self.interval, (now - self.started) / 60.0)
        if now - (self.started if self.last_line is None else self.last_line) < interval:
            return
        self._line(now, finished=False)

    def finish(self, step=None):
        if step is not None:
            self.step = max(self.step, int(step))
        self._line(self.clock(), finished=True)

    def _line(self, now, finished):
        self.last_line = now
        elapsed = now - self.started
        done = self.step - self.first
        text = self.phase + ": step %d of %d" % (self.step, self.total)
        if self.total > 0:
            text += " (%.1f%%)" % (100.0 * min(self.step, self.total) / self.total)
        if self.timestep_ps is not None:
            text += ", %s of %s ps" % (_picoseconds(self.step * self.timestep_ps),
                                       _picoseconds(self.total * self.timestep_ps))
        rate = done / elapsed if elapsed > 0 and done > 0 else None
        if rate is not None:
            if self.timestep_ps is not None:
                text += ", %.1f ns/day" % (rate * self.timestep_ps * 86400.0 / 1000.0)
            else:
                text += (", %.1f steps/s" if rate < 10 else ", %.0f steps/s") % rate
        if finished:
            text += ", done in " + format_duration(elapsed)
        elif rate is not None:
            text += ", about " + format_duration((self.total - self.step) / rate) + " left"
        self.out(text)


def _picoseconds(value):
    if value >= 10:
        return "%.1f" % value
    text = ("%.3f" % value).rstrip("0")
    return text + "0" if text.endswith(".") else text


def _tail(path, lines=12):
    try:
        with open(path, "rb") as handle:
            text = handle.read().decode("utf-8", "replace")
    except OSError:
        return ""
    kept = [line for line in text.splitlines() if line.strip()]
    return " | ".join(kept[-lines:])


def run_engine(workflow_id, argv, cwd, log_name, stdin_text=None, environment=None, watch=None,
               watch_seconds=1.0):
    """Run one engine command (an argument vector, never a shell) with its
    merged output in cwd/log_name; a non-zero status ends the workflow.

    ``watch``, when given, is called with the log's path about every
    ``watch_seconds`` while the command runs (to report its progress)."""
    log_path = os.path.join(cwd, log_name)
    env = dict(os.environ)
    if environment:
        env.update(environment)
    with open(log_path, "wb") as log:
        try:
            child = subprocess.Popen(
                argv,
                cwd=cwd,
                env=env,
                stdin=subprocess.DEVNULL if stdin_text is None else subprocess.PIPE,
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        except OSError as error:
            raise WorkflowFailure(
                workflow_id + ": cannot start " + os.path.basename(argv[0]) + ": " + str(error),
                EXIT_ENGINE_UNAVAILABLE,
            )
        try:
            if stdin_text is not None:
                try:
                    child.stdin.write(stdin_text.encode("utf-8"))
                    child.stdin.close()
                except BrokenPipeError:
                    pass
            while True:
                try:
                    returncode = child.wait(timeout=watch_seconds if watch is not None else None)
                    break
                except subprocess.TimeoutExpired:
                    watch(log_path)
        except BaseException:
            child.kill()
            child.wait()
            raise
    if returncode != 0:
        if returncode < 0:
            how = "was ended by signal " + str(-returncode)
        else:
            how = "exited with status " + str(returncode)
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


# The bundle root: the folder that holds execution/ and scripts/.
OWN_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _own_file(path):
    # Code run from a text (an exec'd script names "<string>") is no file of ours.
    if not isinstance(path, str) or not os.path.isfile(path):
        return False
    root = os.path.realpath(OWN_ROOT)
    return os.path.commonpath([root, os.path.realpath(path)]) == root


def keep_library_warnings_out():
    """Standard error becomes the job's event log: warnings that libraries
    raise about themselves (a deprecated module they import, a legacy name
    they use) would read as news about the run. Warnings raised in the
    bundle's own files, or attributed to them, still show, and so do errors
    that libraries log.

    The filter sits where a warning is shown, not in the warnings filters:
    libraries add filters of their own (MDAnalysis puts an "once" filter for
    its deprecations in front of every other on import)."""
    import logging
    import warnings

    shown = warnings.showwarning

    def showwarning(message, category, filename, lineno, file=None, line=None):
        if _own_file(filename):
            shown(message, category, filename, lineno, file, line)

    warnings.showwarning = showwarning

    class OwnRecords(logging.Filter):
        def filter(self, record):
            return record.levelno >= logging.ERROR or _own_file(record.pathname)

    # Without a handler of its own the root logger prints every warning a
    # library logs (OpenMM's legacy simtk package logs one when a force
    # field script imports it).
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(message)s"))
    handler.addFilter(OwnRecords())
    logging.getLogger().addHandler(handler)


def run_main(main):
    """Run a workflow script's main(config) and turn failures into exit statuses."""
    keep_library_warnings_out()
    arguments = parse_arguments()
    try:
        config = load_config(arguments.config)
        main(config)
    except WorkflowFailure as failure:
        sys.stderr.write(str(failure) + "\n")
        sys.stderr.flush()
        return failure.status
    return 0
