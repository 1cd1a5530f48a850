"""The docking scripts' own rules: which Vina and which ligand preparer they
use and record, the seed that Vina is given, and the candidate archives and
SMILES libraries they refuse. The docking itself runs through the control
plane in the end-to-end tests, against Vina called directly."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import zipfile

import pytest

RESOURCES = os.environ.get(
    "QUVELA_RESOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "resources")
)
WORKFLOWS = os.path.join(RESOURCES, "scripts", "workflows")
if WORKFLOWS not in sys.path:
    sys.path.insert(0, WORKFLOWS)

import drug_discovery  # noqa: E402
import enzyme_discovery  # noqa: E402
import protein_ligand  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "docking")
RECEPTOR = os.path.join(FIXTURES, "met-enkephalin-receptor.pdbqt")


@pytest.mark.parametrize("seed, engine_seed", [
    (None, 1),  # no seed: the configuration's 0
    (0, 1),  # Vina draws a random seed for 0
    (1, 1),
    (305419896, 305419896),
    (2147483647, 2147483647),
    (2147483648, 2),  # beyond Vina's int: folded, never 0
    (2 ** 64 - 1, 1 + (2 ** 64 - 1) % 2147483647),
])
def test_every_run_seed_gives_vina_a_fixed_non_zero_seed(seed, engine_seed):
    config = {} if seed is None else {"random_seed": seed}
    assert protein_ligand.vina_seed(config, "w") == engine_seed


@pytest.mark.parametrize("seed", [-1, True, 1.5, "7"])
def test_a_seed_that_is_no_whole_number_is_refused(seed):
    with pytest.raises(protein_ligand.Failure) as refused:
        protein_ligand.vina_seed({"random_seed": seed}, "w")
    assert refused.value.status == protein_ligand.EXIT_CONFIGURATION


def _archive(path, members):
    with zipfile.ZipFile(path, "w") as archive:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name)
            info.external_attr = mode << 16
            archive.writestr(info, data)
    return str(path)


RECEPTOR_TEXT = open(RECEPTOR).read()
CSV = "name,receptor\nA,a.pdbqt\n"


@pytest.mark.parametrize("members, refusal", [
    ([("candidates.csv", CSV, 0o100644), ("../a.pdbqt", RECEPTOR_TEXT, 0o100644)], "a path that leaves it"),
    ([("candidates.csv", CSV, 0o100644), ("/a.pdbqt", RECEPTOR_TEXT, 0o100644)], "a path that leaves it"),
    ([("candidates.csv", CSV, 0o100644), ("a.pdbqt", "/etc/passwd", 0o120777)], "a symbolic link"),
    ([("candidates.csv", CSV, 0o100644), ("x/candidates.csv", CSV, 0o100644)], "exactly one candidates.csv"),
    ([("a.pdbqt", RECEPTOR_TEXT, 0o100644)], "exactly one candidates.csv (found 0)"),
    ([("candidates.csv", "name,file\nA,a.pdbqt\n", 0o100644)], "name and receptor columns"),
    ([("candidates.csv", CSV, 0o100644)], "is not in the archive"),
    ([("candidates.csv", "name,receptor\nA,../../a.pdbqt\n", 0o100644), ("a.pdbqt", RECEPTOR_TEXT, 0o100644)],
     "is not in the archive"),
    ([("candidates.csv", "name,receptor\nA,a.pdb\n", 0o100644), ("a.pdb", RECEPTOR_TEXT, 0o100644)],
     "must be a prepared PDBQT file"),
    ([("candidates.csv", "name,receptor\nA,a.pdbqt\nA,a.pdbqt\n", 0o100644), ("a.pdbqt", RECEPTOR_TEXT, 0o100644)],
     "names 'A' twice"),
    ([("candidates.csv", "name,receptor\n", 0o100644)], "lists no candidates"),
])
def test_candidate_archives_that_cannot_be_screened_are_refused(tmp_path, members, refusal):
    path = _archive(tmp_path / "candidates.zip", members)
    with pytest.raises(protein_ligand.Failure) as refused:
        enzyme_discovery.read_archive(path)
    assert refusal in str(refused.value)
    assert str(refused.value).startswith("enzyme.discovery: ")
    assert refused.value.status == protein_ligand.EXIT_CONFIGURATION


def test_receptor_paths_are_read_beside_a_nested_candidates_csv(tmp_path):
    path = _archive(tmp_path / "c.zip", [("screen/candidates.csv", "name,receptor\nA,r/a.pdbqt\n", 0o100644),
                                         ("screen/r/a.pdbqt", RECEPTOR_TEXT, 0o100644)])
    archive, members, rows = enzyme_discovery.read_archive(path)
    archive.close()
    assert rows == [("A", "screen/r/a.pdbqt")]


@pytest.mark.parametrize("text, refusal", [
    ("title,smiles\nA,CCO\n", "name and smiles columns"),
    ("name,smiles\nA,CCO\nA,CCN\n", "names 'A' twice"),
    ("name,smiles\n,CCO\n", "has no name"),
    ("name,smiles\n", "holds no compounds"),
    ("name,smiles\n" + "".join("c%d,C\n" % i for i in range(10001)), "more than 10,000 SMILES"),
])
def test_libraries_that_cannot_be_screened_are_refused(tmp_path, text, refusal):
    path = tmp_path / "library.csv"
    path.write_text(text)
    with pytest.raises(protein_ligand.Failure) as refused:
        drug_discovery.read_library(str(path))
    assert refusal in str(refused.value)
    assert refused.value.status == protein_ligand.EXIT_CONFIGURATION


# A stand-in for the `vina` Python module (Vina 1.2's documented API:
# Vina(sf_name, cpu, seed, verbosity), set_receptor, set_ligand_from_file,
# compute_vina_maps(center, box_size), dock(exhaustiveness, n_poses),
# write_poses(path, n_poses, energy_range, overwrite)) that docks with
# Debian's executable: the module is not packaged here, and these machines
# reach no Python package index.
VINA_STAND_IN = '''
import subprocess
__version__ = "1.2.7"

class Vina:
    def __init__(self, sf_name="vina", cpu=0, seed=0, verbosity=1):
        assert sf_name == "vina" and seed != 0
        self.options = ["--cpu", str(cpu), "--seed", str(seed), "--verbosity", str(verbosity)]

    def set_receptor(self, rigid_pdbqt_filename):
        self.options += ["--receptor", rigid_pdbqt_filename]

    def set_ligand_from_file(self, pdbqt_filename):
        self.options += ["--ligand", pdbqt_filename]

    def compute_vina_maps(self, center, box_size, spacing=0.375):
        for axis, c, s in zip("xyz", center, box_size):
            self.options += ["--center_" + axis, repr(c), "--size_" + axis, repr(s)]

    def dock(self, exhaustiveness=8, n_poses=20):
        self.options += ["--exhaustiveness", str(exhaustiveness), "--num_modes", str(n_poses)]

    def write_poses(self, pdbqt_filename, n_poses=9, energy_range=3.0, overwrite=False):
        subprocess.run(["/usr/bin/vina"] + self.options + ["--energy_range", repr(energy_range), "--out",
                        pdbqt_filename], check=True)
'''


def _dock(root, environment):
    inputs = os.path.join(root, "inputs")
    os.makedirs(inputs)
    shutil.copy(RECEPTOR, inputs)
    shutil.copy(os.path.join(FIXTURES, "phenol.sdf"), inputs)
    config = {"output": "outputs", "execution_mode": "real", "run_spec_id": "r", "gpu": False, "cpus": 1,
              "receptor": "inputs/met-enkephalin-receptor.pdbqt", "ligand": "inputs/phenol.sdf",
              "center": [2.0, 30.85, 33.48], "box_size": [10, 10, 10], "exhaustiveness": 1, "num_modes": 3,
              "energy_range": 3.0, "random_seed": 11}
    with open(os.path.join(root, "config.json"), "w") as handle:
        json.dump(config, handle)
    completed = subprocess.run(["/usr/bin/python3", os.path.join(WORKFLOWS, "protein_ligand.py"), "--config",
                                "config.json"], cwd=root, env=environment, capture_output=True, text=True)
    assert completed.returncode == 0, completed.stderr
    with open(os.path.join(root, "outputs", "docking_results.json")) as handle:
        return json.load(handle)


def test_the_vina_module_where_installed_docks_and_is_recorded_in_place_of_the_executable(tmp_path):
    modules = tmp_path / "modules"
    (modules / "vina").mkdir(parents=True)
    (modules / "vina" / "__init__.py").write_text(textwrap.dedent(VINA_STAND_IN))
    plain = dict(os.environ, OMP_NUM_THREADS="1")
    plain.pop("PYTHONPATH", None)
    executable = _dock(str(tmp_path / "executable"), plain)
    module = _dock(str(tmp_path / "module"), dict(plain, PYTHONPATH=str(modules)))
    assert executable["vina_interface"] == "executable"
    assert executable["engine"]["executable"] == "/usr/bin/vina"
    assert module["vina_interface"] == "module"
    assert module["engine"]["version"] == "1.2.7"
    assert module["engine"]["executable"] == "Python module vina at " + os.path.realpath(str(modules / "vina"))
    # Same seed, box and search through either door: the same modes.
    assert module["poses"] == executable["poses"]
    # The provenance's software list names the Vina that docked, where it
    # lives, and the preparer.
    assert executable["software"][0] == {"name": "AutoDock Vina", "version": "1.2.3", "executable": "/usr/bin/vina"}
    assert module["software"][0] == {"name": "AutoDock Vina", "version": "1.2.7",
                                     "executable": os.path.realpath(str(modules / "vina"))}
    for summary in (executable, module):
        assert [r["name"] for r in summary["software"]] == ["AutoDock Vina", "Open Babel", "Matplotlib"]
        assert summary["software"][1] == {"name": "Open Babel", "version": "3.1.1", "executable": "/usr/bin/obabel"}
        assert summary["engine"]["name"] == "AutoDock Vina"
        assert summary["engine"]["platform"].endswith("; ligand preparation: Open Babel 3.1.1")
        assert summary["random_seed"] == 11
