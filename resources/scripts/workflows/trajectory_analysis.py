"""Trajectory analysis workflow script (analysis.trajectory).

Aligns an existing trajectory on a selection and computes RMSD against the
first analysed frame, per-residue RMSF and the radius of gyration with
MDAnalysis; its summary is outputs/trajectory_analysis.json, beside a CSV
table and a plot per metric.

The bundle carries this script alone, so it holds its own small helpers.
Exit statuses: 0 success, 3 an engine is missing, 5 a bad configuration or
input, 6 the analysis failed.
"""

import argparse
import csv
import importlib.util
import json
import math
import os
import sys
import tempfile
import warnings

EXIT_ENGINE_UNAVAILABLE = 3
EXIT_CONFIGURATION = 5
EXIT_ENGINE_FAILED = 6

WORKFLOW_ID = "analysis.trajectory"
METRICS = ("rmsd", "rmsf", "rg")
LIMITATIONS = [
    "Coordinates are aligned but periodic trajectories are not automatically unwrapped.",
    "This CPU-only workflow calculates RMSD, residue RMSF, and radius of gyration only.",
    "The topology and trajectory must describe the same atoms in the same order.",
]
REQUIREMENTS = (("MDAnalysis", "MDAnalysis>=2.10"), ("numpy", "numpy>=1.26"), ("matplotlib", "matplotlib>=3.8"))


class Failure(Exception):
    def __init__(self, message, status):
        Exception.__init__(self, message)
        self.status = status


def _refuse_constant(name):
    raise ValueError("non-finite number " + name)


def load_config(path):
    try:
        with open(path, "rb") as handle:
            value = json.loads(handle.read().decode("utf-8"), parse_constant=_refuse_constant)
    except (OSError, ValueError) as error:
        raise Failure("workflow configuration is not readable JSON: " + str(error), EXIT_CONFIGURATION)
    if not isinstance(value, dict):
        raise Failure("workflow configuration must be a JSON object", EXIT_CONFIGURATION)
    return value


def write_json_atomic(path, value):
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix=".", suffix=".partial", dir=directory)
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(json.dumps(value, sort_keys=True, separators=(",", ":"), allow_nan=False).encode("ascii"))
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def _missing():
    missing = []
    for module, label in REQUIREMENTS:
        try:
            found = importlib.util.find_spec(module) is not None
        except (ImportError, ValueError):
            found = False
        if not found:
            missing.append(label + " (Python module " + repr(module) + " not importable by " + sys.executable + ")")
    return missing


def _input_file(config, key):
    value = config.get(key)
    if not isinstance(value, str) or not value or os.path.islink(value) or not os.path.isfile(value):
        raise Failure("workflow input " + key + " is not a file in the bundle", EXIT_CONFIGURATION)
    return value


def _integer(config, key, default, minimum):
    value = config.get(key, default)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value != int(value) or value < minimum:
        raise Failure("workflow configuration " + key + " must be an integer of at least " + str(minimum),
                      EXIT_CONFIGURATION)
    return int(value)


def _statistics(values, digits=6):
    return {
        "mean": round(float(values.mean()), digits),
        "minimum": round(float(values.min()), digits),
        "maximum": round(float(values.max()), digits),
    }


def _table(path, header, rows):
    with open(path, "w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(header)
        for row in rows:
            writer.writerow(["%.6f" % v if isinstance(v, float) else v for v in row])


def _library_record(name, module):
    # One library the results were computed with, as the provenance lists it.
    return {"name": name, "version": str(module.__version__),
            "executable": os.path.dirname(os.path.realpath(module.__file__))}


def _plot(path, x, y, xlabel, ylabel, title):
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot

    figure, axes = pyplot.subplots(figsize=(6.4, 3.6), dpi=100)
    axes.plot(x, y, color="#075f59", linewidth=1.4)
    axes.set_xlabel(xlabel)
    axes.set_ylabel(ylabel)
    axes.set_title(title)
    axes.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, format="png", metadata={"Software": None})
    pyplot.close(figure)


def analyse(config):
    if config.get("execution_mode") != "real" or config.get("gpu", False) is not False:
        raise Failure("workflow script runs only real CPU executions", EXIT_CONFIGURATION)
    output = config.get("output")
    if not isinstance(output, str) or output in ("", ".") or os.path.isabs(output) or ".." in output.split("/"):
        raise Failure("workflow configuration has no relative output folder", EXIT_CONFIGURATION)
    missing = _missing()
    if missing:
        raise Failure("required engine is not available: " + "; ".join(missing), EXIT_ENGINE_UNAVAILABLE)

    import numpy
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import MDAnalysis
        from MDAnalysis.analysis import align, rms

    topology = _input_file(config, "topology")
    trajectory = _input_file(config, "trajectory")
    metrics = config.get("metrics", list(METRICS))
    if (not isinstance(metrics, list) or not metrics or len(set(metrics)) != len(metrics)
            or any(m not in METRICS for m in metrics)):
        raise Failure("workflow configuration metrics must be distinct names among rmsd, rmsf, rg", EXIT_CONFIGURATION)
    selection = config.get("selection", "protein and backbone")
    alignment = config.get("alignment_selection", "protein and backbone")
    start = _integer(config, "start_frame", 0, 0)
    stop = _integer(config, "stop_frame", None, 1)
    stride = _integer(config, "stride", 1, 1)

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            universe = MDAnalysis.Universe(topology, trajectory)
    except Exception as error:  # readers raise many kinds for files they cannot parse
        raise Failure("topology and trajectory could not be read together (" + type(error).__name__ + ": "
                      + str(error) + ")", EXIT_CONFIGURATION)
    try:
        atoms = universe.select_atoms(selection)
        fitted = universe.select_atoms(alignment)
    except Exception as error:  # selection syntax errors
        raise Failure("atom selection is invalid (" + type(error).__name__ + ": " + str(error) + ")",
                      EXIT_CONFIGURATION)
    if len(atoms) == 0 or len(fitted) == 0:
        raise Failure("the selection or the alignment selection matches no atoms", EXIT_CONFIGURATION)
    frames = list(range(len(universe.trajectory)))[start:stop:stride]
    if not frames:
        raise Failure("the frame window selects no frames of the " + str(len(universe.trajectory))
                      + "-frame trajectory", EXIT_CONFIGURATION)

    directory = os.path.join(output, "analysis")
    os.makedirs(directory, exist_ok=True)
    # Superpose every analysed frame on the first one by the alignment selection.
    universe.trajectory[frames[0]]
    reference = fitted.positions.copy()
    times_ps, rmsd_values, rg_values, coordinates = [], [], [], []
    for index in frames:
        timestep = universe.trajectory[index]
        mobile_center = fitted.center_of_geometry()
        rotation, _ = align.rotation_matrix(fitted.positions - mobile_center, reference - reference.mean(axis=0))
        positions = numpy.dot(atoms.positions - mobile_center, rotation.T) + reference.mean(axis=0)
        coordinates.append(positions)
        times_ps.append(float(timestep.time))
        rg_values.append(float(atoms.radius_of_gyration()))
    coordinates = numpy.array(coordinates)
    for positions in coordinates:
        rmsd_values.append(float(rms.rmsd(positions, coordinates[0])))
    times_ns = numpy.array(times_ps) / 1000.0
    summary = {
        "workflow_id": WORKFLOW_ID,
        "run_spec_id": config.get("run_spec_id"),
        "label": config.get("label", "Trajectory analysis"),
        "engine": {
            "name": "MDAnalysis",
            "version": MDAnalysis.__version__,
            "executable": os.path.dirname(os.path.realpath(MDAnalysis.__file__)),
            "platform": None,
            "accelerator": "CPU",
            "executed": True,
        },
        "selection": selection,
        "alignment_selection": alignment,
        "metrics": metrics,
        "atoms_selected": len(atoms),
        "total_frames": len(universe.trajectory),
        "analyzed_frames": len(frames),
        "frame_window": {"start_frame": start, "stop_frame": stop, "stride": stride},
        "temperature_K": config.get("temperature", 298.0),
        "limitations": LIMITATIONS,
    }
    if "rmsd" in metrics:
        rmsd = numpy.array(rmsd_values)
        summary["rmsd_A"] = dict(_statistics(rmsd), final=round(float(rmsd[-1]), 6))
        _table(os.path.join(directory, "rmsd.csv"), ["time_ns", "rmsd_A"], zip(times_ns, rmsd))
        _plot(os.path.join(directory, "rmsd.png"), times_ns, rmsd, "time (ns)", "RMSD (Å)", "RMSD")
    if "rmsf" in metrics:
        mean_positions = coordinates.mean(axis=0)
        per_atom = numpy.sqrt(((coordinates - mean_positions) ** 2).sum(axis=2).mean(axis=0))
        residues = []
        for residue in atoms.residues:
            mask = numpy.isin(atoms.indices, residue.atoms.indices)
            residues.append((int(residue.resid), str(residue.resname), float(per_atom[mask].mean())))
        values = numpy.array([r[2] for r in residues])
        most = residues[int(numpy.argmax(values))]
        summary["rmsf_A"] = dict(_statistics(values), residues=len(residues),
                                 maximum_residue=most[1] + str(most[0]))
        _table(os.path.join(directory, "rmsf.csv"), ["resid", "resname", "rmsf_A"], residues)
        _plot(os.path.join(directory, "rmsf.png"), [r[0] for r in residues], values, "residue", "RMSF (Å)",
              "Residue RMSF")
    if "rg" in metrics:
        radius = numpy.array(rg_values)
        summary["radius_of_gyration_A"] = _statistics(radius)
        _table(os.path.join(directory, "radius_of_gyration.csv"), ["time_ns", "radius_of_gyration_A"],
               zip(times_ns, radius))
        _plot(os.path.join(directory, "radius_of_gyration.png"), times_ns, radius, "time (ns)", "Rg (Å)",
              "Radius of gyration")
    for key in ("rmsd_A", "rmsf_A", "radius_of_gyration_A"):
        for value in summary.get(key, {}).values():
            if isinstance(value, float) and not math.isfinite(value):
                raise Failure("the analysis produced a non-finite " + key, EXIT_ENGINE_FAILED)
    import matplotlib

    # Every engine and library the results were computed with.
    summary["software"] = [_library_record("MDAnalysis", MDAnalysis), _library_record("NumPy", numpy),
                           _library_record("Matplotlib", matplotlib)]
    write_json_atomic(os.path.join(output, "trajectory_analysis.json"), summary)


def _keep_library_warnings_out():
    """Standard error is the job's event log: what MDAnalysis and the
    libraries below it warn about themselves stays out of it; warnings of
    this script's own lines still show, as do errors that libraries log.
    (The same rule as the other workflow scripts' execution/utils.py, which
    this bundle does not carry.)"""
    import logging

    root = os.path.realpath(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

    def own(path):
        return (isinstance(path, str) and os.path.isfile(path)
                and os.path.commonpath([root, os.path.realpath(path)]) == root)

    shown = warnings.showwarning

    def showwarning(message, category, filename, lineno, file=None, line=None):
        if own(filename):
            shown(message, category, filename, lineno, file, line)

    warnings.showwarning = showwarning

    class OwnRecords(logging.Filter):
        def filter(self, record):
            return record.levelno >= logging.ERROR or own(record.pathname)

    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(message)s"))
    handler.addFilter(OwnRecords())
    logging.getLogger().addHandler(handler)


def main(argv=None):
    _keep_library_warnings_out()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", required=True, help="path of workflow/config.json")
    arguments = parser.parse_args(argv)
    try:
        analyse(load_config(arguments.config))
    except Failure as failure:
        sys.stderr.write(WORKFLOW_ID + ": " + str(failure) + "\n")
        sys.stderr.flush()
        return failure.status
    return 0


if __name__ == "__main__":
    sys.exit(main())
