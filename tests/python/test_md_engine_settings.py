"""What the molecular dynamics scripts take from their surroundings: the
thread count a user or scheduler set, the GROMACS that can run here, and the
rate of their progress lines."""

import os
import stat
import sys

import pytest

RESOURCES = os.environ.get(
    "QUVELA_RESOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "resources")
)
if RESOURCES not in sys.path:
    sys.path.insert(0, RESOURCES)

from execution import utils  # noqa: E402
from scripts.engines import gromacs_runner  # noqa: E402

THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENMM_CPU_THREADS", utils.LOCAL_CPU_VARIABLE) + utils.SCHEDULER_CPU_VARIABLES
CPUS = len(os.sched_getaffinity(0))


@pytest.mark.parametrize("env, engine_variable, expected", [
    ({}, None, (min(CPUS, 16), "available CPUs")),
    ({"OMP_NUM_THREADS": "1"}, None, (1, "OMP_NUM_THREADS")),
    # More than there are CPUs: the user's word stands (mdrun would refuse another).
    ({"OMP_NUM_THREADS": "64"}, None, (64, "OMP_NUM_THREADS")),
    # A nested OpenMP list: its outer level, as OpenMP runtimes and mdrun read it.
    ({"OMP_NUM_THREADS": "4,2"}, None, (4, "OMP_NUM_THREADS")),
    ({"OMP_NUM_THREADS": "3", "SLURM_CPUS_PER_TASK": "2"}, None, (3, "OMP_NUM_THREADS")),
    ({"OPENMM_CPU_THREADS": "2", "OMP_NUM_THREADS": "3"}, "OPENMM_CPU_THREADS", (2, "OPENMM_CPU_THREADS")),
    ({"OPENMM_CPU_THREADS": "2"}, None, (min(CPUS, 16), "available CPUs")),
    ({"SLURM_CPUS_PER_TASK": "1"}, None, (1, "SLURM_CPUS_PER_TASK")),
    ({"NCPUS": "1"}, None, (1, "NCPUS")),
    ({"LSB_DJOB_NUMPROC": "1"}, None, (1, "LSB_DJOB_NUMPROC")),
    # A scheduler's count is held to the CPUs this process may use.
    ({"NSLOTS": "4096"}, None, (CPUS, "NSLOTS")),
    ({"SLURM_CPUS_PER_TASK": ""}, None, (min(CPUS, 16), "available CPUs")),
    # The CPU cores of a run on this computer, which its local backend hands
    # the job: above a scheduler's count (a control plane started inside an
    # allocation), below an explicit setting, held to the CPUs here.
    ({"QUVELA_CPUS": "1", "SLURM_CPUS_PER_TASK": "2"}, None, (1, "QUVELA_CPUS")),
    ({"QUVELA_CPUS": "4096"}, None, (CPUS, "QUVELA_CPUS")),
    ({"QUVELA_CPUS": "1", "OMP_NUM_THREADS": "3"}, None, (3, "OMP_NUM_THREADS")),
    ({"QUVELA_CPUS": "1", "OPENMM_CPU_THREADS": "2"}, "OPENMM_CPU_THREADS", (2, "OPENMM_CPU_THREADS")),
])
def test_thread_settings(monkeypatch, env, engine_variable, expected):
    for name in THREAD_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert utils.thread_settings(engine_variable) == expected


@pytest.mark.parametrize("value", ["", "0", "-2", "all"])
def test_an_unusable_omp_num_threads_is_refused_by_name(monkeypatch, value):
    monkeypatch.setenv("OMP_NUM_THREADS", value)
    with pytest.raises(utils.WorkflowFailure) as failure:
        utils.thread_settings()
    assert failure.value.status == utils.EXIT_CONFIGURATION
    assert str(failure.value).startswith("OMP_NUM_THREADS is set to " + repr(value) + ", which is not")


def _stub_gmx(path, rdtscp):
    with open(path, "w") as handle:
        handle.write("#!/bin/sh\nprintf 'GROMACS version:    2022.5-stub\\nRDTSCP usage:       %s\\n'\n" % rdtscp)
    os.chmod(path, stat.S_IRWXU)
    return path


@pytest.mark.parametrize("on_path, cpu_has_rdtscp, chosen", [
    ("enabled", True, "path"),
    ("enabled", None, "path"),      # the CPU's flags are unknown: mdrun itself will tell
    ("enabled", False, "prefix"),   # Debian's build on a CPU without rdtscp
    ("disabled", False, "path"),
    (None, False, "prefix"),
])
def test_the_first_gmx_that_can_run_mdrun_here_is_chosen(tmp_path, monkeypatch, on_path, cpu_has_rdtscp, chosen):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    if on_path:
        _stub_gmx(str(bin_dir / "gmx"), on_path)
    prefix = _stub_gmx(str(tmp_path / "prefix-gmx"), "disabled")
    monkeypatch.setenv("PATH", str(bin_dir))
    monkeypatch.setattr(gromacs_runner, "FIXED_PREFIX_GMX", prefix)
    monkeypatch.setattr(gromacs_runner, "cpu_reports_rdtscp", lambda: cpu_has_rdtscp)
    gmx, facts = gromacs_runner._gmx()
    assert gmx == (str(bin_dir / "gmx") if chosen == "path" else prefix)
    assert facts["version"] == "2022.5-stub"
    assert gromacs_runner.requirements({}) == [
        ("executable", str(bin_dir / "gmx") if on_path else prefix, "GROMACS")]


def test_no_gmx_that_can_run_mdrun_is_an_unavailable_engine(tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    _stub_gmx(str(bin_dir / "gmx"), "enabled")
    monkeypatch.setenv("PATH", str(bin_dir))
    monkeypatch.setattr(gromacs_runner, "FIXED_PREFIX_GMX", str(tmp_path / "absent"))
    monkeypatch.setattr(gromacs_runner, "cpu_reports_rdtscp", lambda: False)
    with pytest.raises(utils.WorkflowFailure) as failure:
        gromacs_runner._gmx()
    assert failure.value.status == utils.EXIT_ENGINE_UNAVAILABLE
    assert "needs the rdtscp instruction" in str(failure.value)


class Clock(object):
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def test_progress_lines_come_at_a_bounded_rate_and_end_on_the_whole_phase():
    clock, lines = Clock(), []
    progress = utils.Progress("Production", 20000, 0.002, clock=clock, out=lines.append)
    times = []
    for tick in range(1, 400):  # 60 s of updates every 0.15 s
        clock.now = 100.0 + tick * 0.15
        before = len(lines)
        progress.update(tick * 50)
        if len(lines) > before:
            times.append(clock.now)
    progress.finish(20000)
    assert lines[0] == "Production: started at step 0 of 20000 (40.0 ps)"
    assert 10 <= len(times) <= 12
    assert all(b - a >= utils.Progress.INTERVAL_SECONDS for a, b in zip(times, times[1:]))
    assert times[0] - 100.0 >= utils.Progress.INTERVAL_SECONDS
    # Each line: step, simulated time, speed and the time left.
    assert lines[1].startswith("Production: step 1700 of 20000 (8.5%), 3.4 of 40.0 ps, ")
    assert lines[1].endswith(" ns/day, about 55 s left")
    assert lines[-1].startswith("Production: step 20000 of 20000 (100.0%), 40.0 of 40.0 ps, ")
    assert lines[-1].endswith(", done in 60 s")


def test_progress_lines_of_a_long_phase_grow_apart():
    clock, lines = Clock(), []
    progress = utils.Progress("Production", 10 ** 9, 0.002, clock=clock, out=lines.append)
    for second in range(1, 10 * 86400, 2):  # ten days of updates every two seconds
        clock.now = 100.0 + second
        progress.update(second * 1000)
    assert 300 < len(lines) < 600


def test_a_resumed_phase_counts_its_speed_from_its_first_step():
    clock, lines = Clock(), []
    progress = utils.Progress("Production", 20000, 0.002, first_step=15000, clock=clock, out=lines.append)
    clock.now += 10.0
    progress.update(17000)  # 200 steps/s since the checkpoint: 34.6 ns/day
    assert lines == ["Production: started at step 15000 of 20000 (40.0 ps)",
                     "Production: step 17000 of 20000 (85.0%), 34.0 of 40.0 ps, 34.6 ns/day, about 15 s left"]
