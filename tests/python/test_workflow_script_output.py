"""What the workflow scripts write for the user: the molecular dynamics
report with its plots inside it, and an event log (their standard error)
without the warnings that libraries raise about themselves."""

import base64
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

RESOURCES = os.environ.get(
    "QUVELA_RESOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "resources")
)
if RESOURCES not in sys.path:
    sys.path.insert(0, RESOURCES)

from scripts.utils import report_gen  # noqa: E402

# A text that the redaction rules take for an access key, as base64.
KEY_LIKE = "AAA/AKIA0123456789ABCDEF+AAA"


def _file(path, data):
    with open(path, "wb") as handle:
        handle.write(data)
    return str(path)


@pytest.mark.parametrize("name, data, budget, embedded", [
    ("rmsd.png", b"\x89PNG\r\n\x1a\n" + bytes(range(256)), report_gen.MAX_EMBEDDED_BYTES, True),
    # Beyond the budget the plot is linked, so the report stays below the
    # control plane's size limit.
    ("rmsd.png", b"\x89PNG" + b"\0" * 4000, 1000, False),
    # A redacted data: URI would be a broken image.
    ("rmsd.png", base64.b64decode(KEY_LIKE), report_gen.MAX_EMBEDDED_BYTES, False),
    ("table.csv", b"a,b\n", report_gen.MAX_EMBEDDED_BYTES, False),
])
def test_plot_sources(tmp_path, name, data, budget, embedded):
    os.makedirs(str(tmp_path / "03_analysis"))
    plot = _file(tmp_path / "03_analysis" / name, data)
    [source] = report_gen.image_sources([plot], str(tmp_path / "04_report"), budget)
    if embedded:
        assert source.startswith("data:image/png;base64,")
        assert base64.b64decode(source.split(",", 1)[1]) == data
    else:
        assert source == "../03_analysis/" + name


def test_the_budget_is_shared_by_the_plots_of_one_report(tmp_path):
    plots = [_file(tmp_path / (n + ".png"), b"x" * 300) for n in ("a", "b", "c")]
    one = len(report_gen._data_uri(plots[0]))
    sources = report_gen.image_sources(plots, str(tmp_path), 2 * one)
    assert [s.startswith("data:") for s in sources] == [True, True, False]


def test_the_report_carries_each_plot_whole(tmp_path):
    data = bytes(range(256)) * 8
    plot = _file(tmp_path / "rmsd.png", data)
    context = {"output": str(tmp_path), "plots": [plot], "simulation": {"name": "gromacs"}}
    report_gen.run({"run_spec_id": "r"}, context)
    with open(context["report"], encoding="utf-8") as handle:
        report = handle.read()
    uri = "data:image/png;base64," + base64.b64encode(data).decode("ascii")
    assert '<img src="' + uri + '" alt="" style="max-width:100%"><figcaption>rmsd</figcaption>' in report


# A library outside the bundle that warns about itself, as MDAnalysis and
# OpenMM do: an "once" filter of its own in front of every other, a
# deprecation, a logged warning and error, and a warning about its caller.
NOISY_LIBRARY = textwrap.dedent("""
    import logging
    import warnings

    warnings.filterwarnings("once", category=DeprecationWarning, module="noisy")
    warnings.warn("library deprecation", DeprecationWarning)
    logging.getLogger().warning("library logged warning")
    logging.getLogger("noisy").error("library logged error")


    def risky_call():
        warnings.warn("about the caller", UserWarning, stacklevel=2)
""")

SCRIPT_BODY = textwrap.dedent("""
    import logging
    import warnings

    import noisy
    noisy.risky_call()
    warnings.warn("own warning", UserWarning)
    logging.getLogger().warning("own logged warning")
    # The real ones: MDAnalysis's TPR parser imports xdrlib, and OpenMM's
    # legacy package logs its own deprecation.
    import MDAnalysis
    import simtk.openmm
    print("done")
""")

# How each kind of workflow script puts the filter in place: those that
# carry execution/utils.py through it, the trajectory analysis (alone in its
# bundle) with a copy of its own.
INSTALLERS = {
    "execution utils": ("scripts/workflows/script.py", [("execution", "utils.py")],
                        "import os, sys\n"
                        "sys.path.insert(0, os.getcwd())\n"
                        "from execution import utils\n"
                        "utils.keep_library_warnings_out()\n"),
    "trajectory analysis": ("scripts/workflows/script.py", [("scripts/workflows", "trajectory_analysis.py")],
                            "import os, sys\n"
                            "sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))\n"
                            "import trajectory_analysis\n"
                            "trajectory_analysis._keep_library_warnings_out()\n"),
}


@pytest.mark.parametrize("installer", sorted(INSTALLERS))
def test_library_warnings_stay_out_of_the_event_log(tmp_path, installer):
    script, copies, prologue = INSTALLERS[installer]
    bundle, library = tmp_path / "bundle", tmp_path / "library"
    for folder, name in copies:
        os.makedirs(str(bundle / folder), exist_ok=True)
        shutil.copyfile(os.path.join(RESOURCES, folder, name), str(bundle / folder / name))
    os.makedirs(str(library))
    _file(library / "noisy.py", NOISY_LIBRARY.encode())
    os.makedirs(str((bundle / script).parent), exist_ok=True)
    _file(bundle / script, (prologue + SCRIPT_BODY).encode())
    environment = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "PYTHONPATH": str(library),
                   "PYTHONDONTWRITEBYTECODE": "1", "HOME": str(tmp_path)}
    completed = subprocess.run(["/usr/bin/python3", script], cwd=str(bundle), env=environment,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    said = completed.stderr.decode()
    assert completed.returncode == 0, said
    assert completed.stdout == b"done\n"
    for shown in ("about the caller", "own warning", "own logged warning", "library logged error"):
        assert shown in said
    for hidden in ("library deprecation", "library logged warning", "xdrlib", "simtk"):
        assert hidden not in said
