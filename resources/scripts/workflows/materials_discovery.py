"""Metal equation-of-state workflow script (materials.discovery).

Strains an elemental metal crystal isotropically, evaluates each strained cell
with ASE's EMT calculator and fits a zero-temperature Birch-Murnaghan
equation of state: equilibrium volume and lattice constant, bulk modulus and
cohesive energy per atom. Its summary is outputs/workflow-result.json, beside
the energy-volume table and a plot of the fit.

The bundle carries this script alone, so it holds its own small helpers.
Exit statuses: 0 success, 3 an engine is missing, 5 a bad configuration, 6
the fit failed.
"""

import argparse
import importlib.util
import json
import math
import os
import platform
import sys
import tempfile

EXIT_ENGINE_UNAVAILABLE = 3
EXIT_CONFIGURATION = 5
EXIT_ENGINE_FAILED = 6

WORKFLOW_ID = "materials.discovery"
ELEMENTS = ("Al", "Cu", "Ag", "Au", "Ni", "Pd", "Pt")
LATTICES = ("fcc", "bcc")
LIMITATIONS = [
    "ASE EMT is qualitative and supports only the listed elemental metals.",
    "This is a zero-temperature EOS, not general alloy/polymer screening.",
]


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


def _number(config, key, default, low, high):
    value = config.get(key, default)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) \
            or not low <= value <= high:
        raise Failure("workflow configuration " + key + " must be a number from " + str(low) + " to " + str(high),
                      EXIT_CONFIGURATION)
    return value


def _choice(config, key, default, allowed):
    value = config.get(key, default)
    if value not in allowed:
        raise Failure("workflow configuration " + key + " must be one of " + ", ".join(allowed), EXIT_CONFIGURATION)
    return value


def settings(config):
    """The structure and scan, with the defaults of this script for what the
    run left out."""
    element = _choice(config, "element", "Cu", ELEMENTS)
    lattice = _choice(config, "lattice", "fcc", LATTICES)
    from ase.data import atomic_numbers, reference_states

    fcc_constant = reference_states[atomic_numbers[element]]["a"]
    # Without a given constant, a bcc cell starts at the fcc volume per atom.
    default_constant = fcc_constant if lattice == "fcc" else fcc_constant / 2 ** (1.0 / 3.0)
    supercell = int(_number(config, "supercell", 1, 1, 10))
    points = int(_number(config, "strain_points", 9, 5, 31))
    if supercell != config.get("supercell", 1) or points != config.get("strain_points", 9):
        raise Failure("workflow configuration supercell and strain_points must be integers", EXIT_CONFIGURATION)
    return {
        "element": element,
        "lattice": lattice,
        "lattice_constant_angstrom": float(_number(config, "lattice_constant_angstrom", default_constant, 1e-9, 20)),
        "supercell": supercell,
        "strain_points": points,
        "strain_fraction": float(_number(config, "strain_fraction", 0.05, 0.005, 0.15)),
    }


def crystal(chosen, scale=1.0):
    from ase.build import bulk

    atoms = bulk(chosen["element"], chosen["lattice"], a=chosen["lattice_constant_angstrom"], cubic=True)
    atoms = atoms.repeat((chosen["supercell"],) * 3)
    atoms.set_cell(atoms.get_cell() * scale, scale_atoms=True)
    return atoms


def strains(chosen):
    count, fraction = chosen["strain_points"], chosen["strain_fraction"]
    # Written so that the middle point of an odd count is exactly unstrained.
    return [fraction * (2.0 * i / (count - 1) - 1.0) for i in range(count)]


def _plot(path, volumes, energies, fit, v0, element):
    import matplotlib
    import numpy

    matplotlib.use("Agg")
    from matplotlib import pyplot

    figure, axes = pyplot.subplots(figsize=(6.4, 4.0), dpi=100)
    grid = numpy.linspace(min(volumes), max(volumes), 200)
    axes.plot(grid, [fit(v) for v in grid], color="#075f59", linewidth=1.4, label="Birch-Murnaghan fit")
    axes.plot(volumes, energies, "o", color="#8abf4b", label="EMT")
    axes.axvline(v0, color="#cad8d0", linestyle="--")
    axes.set_xlabel("volume per atom (Å³)")
    axes.set_ylabel("energy per atom (eV)")
    axes.set_title(element + " equation of state")
    axes.legend()
    axes.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, format="png", metadata={"Software": None})
    pyplot.close(figure)


def _birch_murnaghan(volume, e0, v0, b0, b1):
    eta = (v0 / volume) ** (2.0 / 3.0)
    return e0 + 9.0 * v0 * b0 / 16.0 * ((eta - 1.0) ** 3 * b1 + (eta - 1.0) ** 2 * (6.0 - 4.0 * eta))


def compute(config):
    if config.get("execution_mode") != "real":
        raise Failure("workflow script runs only real executions", EXIT_CONFIGURATION)
    output = config.get("output")
    if not isinstance(output, str) or output in ("", ".") or os.path.isabs(output) or ".." in output.split("/"):
        raise Failure("workflow configuration has no relative output folder", EXIT_CONFIGURATION)
    missing = []
    for module, label in (("ase", "ASE (EMT calculator)"), ("numpy", "NumPy"), ("scipy", "SciPy"),
                          ("matplotlib", "Matplotlib")):
        try:
            found = importlib.util.find_spec(module) is not None
        except (ImportError, ValueError):
            found = False
        if not found:
            missing.append(label + " (Python module " + repr(module) + " not importable by " + sys.executable + ")")
    if missing:
        raise Failure("required engine is not available: " + "; ".join(missing), EXIT_ENGINE_UNAVAILABLE)

    import ase
    import numpy
    from ase.calculators.emt import EMT
    from ase.units import GPa
    from scipy.optimize import curve_fit

    chosen = settings(config)
    rows = []
    for strain in strains(chosen):
        atoms = crystal(chosen, 1.0 + strain)
        atoms.calc = EMT()
        energy = float(atoms.get_potential_energy())
        rows.append({
            "linear_strain": round(strain, 12),
            "volume_per_atom_A3": atoms.get_volume() / len(atoms),
            "energy_per_atom_eV": energy / len(atoms),
            "total_energy_eV": energy,
            "atoms": len(atoms),
        })
    volumes = numpy.array([r["volume_per_atom_A3"] for r in rows])
    energies = numpy.array([r["energy_per_atom_eV"] for r in rows])
    # Start from a parabola through the points, then fit the full form.
    a, b, c = numpy.polyfit(volumes, energies, 2)
    guess_v0 = -b / (2.0 * a)
    guess = (a * guess_v0 ** 2 + b * guess_v0 + c, guess_v0, 2.0 * a * guess_v0, 4.0)
    try:
        (e0, v0, b0, b1), _ = curve_fit(_birch_murnaghan, volumes, energies, p0=guess, maxfev=20000)
    except (RuntimeError, ValueError) as error:
        raise Failure("the Birch-Murnaghan fit did not converge: " + str(error), EXIT_ENGINE_FAILED)
    residual = float(numpy.sqrt(numpy.mean((_birch_murnaghan(volumes, e0, v0, b0, b1) - energies) ** 2)))
    if not (min(volumes) <= v0 <= max(volumes)) or b0 <= 0 or not all(map(math.isfinite, (e0, v0, b0, b1))):
        raise Failure("the energy minimum lies outside the strained volumes or the fit is unphysical; "
                      "widen strain_fraction or adjust lattice_constant_angstrom", EXIT_ENGINE_FAILED)
    per_cell = 4 if chosen["lattice"] == "fcc" else 2
    lattice_constant = (v0 * per_cell) ** (1.0 / 3.0)

    directory = os.path.join(output, "equation_of_state")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "energy_volume.csv"), "w", encoding="utf-8") as handle:
        handle.write("linear_strain,volume_per_atom_A3,energy_per_atom_eV\n")
        for r in rows:
            handle.write("%.6f,%.8f,%.10f\n" % (r["linear_strain"], r["volume_per_atom_A3"], r["energy_per_atom_eV"]))
    _plot(os.path.join(directory, "equation_of_state.png"), volumes, energies,
          lambda v: _birch_murnaghan(v, e0, v0, b0, b1), v0, chosen["element"])
    import ase.calculators.emt as emt_module
    import matplotlib
    import scipy

    return {
        "workflow_id": WORKFLOW_ID,
        "run_spec_id": config.get("run_spec_id"),
        "status": "succeeded",
        "engine": {
            "name": "ASE EMT",
            "version": ase.__version__,
            "executable": os.path.realpath(emt_module.__file__),
            "platform": platform.system() + "-" + platform.machine(),
            "accelerator": "CPU",
            "executed": True,
        },
        # Every engine and library the results were computed with.
        "software": [_library_record("ASE", ase), _library_record("NumPy", numpy),
                     _library_record("SciPy", scipy), _library_record("Matplotlib", matplotlib)],
        "structure": dict(chosen, atoms_per_cell=rows[0]["atoms"]),
        "points": rows,
        "equation_of_state": "Birch-Murnaghan",
        "equilibrium_volume_per_atom_A3": round(float(v0), 8),
        "equilibrium_lattice_constant_angstrom": round(float(lattice_constant), 8),
        "minimum_energy_per_atom_eV": round(float(e0), 10),
        "bulk_modulus_GPa": round(float(b0 / GPa), 6),
        "bulk_modulus_pressure_derivative": round(float(b1), 6),
        "fit_rms_residual_eV": residual,
        "limitations": LIMITATIONS,
    }


def _library_record(name, module):
    # One library the results were computed with, as the provenance lists it.
    return {"name": name, "version": str(module.__version__),
            "executable": os.path.dirname(os.path.realpath(module.__file__))}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", required=True, help="path of workflow/config.json")
    arguments = parser.parse_args(argv)
    try:
        config = load_config(arguments.config)
        summary = compute(config)
        write_json_atomic(os.path.join(config["output"], "workflow-result.json"), summary)
    except Failure as failure:
        sys.stderr.write(WORKFLOW_ID + ": " + str(failure) + "\n")
        sys.stderr.flush()
        return failure.status
    return 0


if __name__ == "__main__":
    sys.exit(main())
