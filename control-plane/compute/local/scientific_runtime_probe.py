# Handed to the scientific Python as a -c program: which scientific packages
# it can import, their versions and OpenMM's platforms, as one JSON line.
import json
import sys

result = {"python": sys.version.split()[0], "platforms": [], "missing": []}


def version_of(module):
    version = getattr(module, "__version__", None)
    if version is None:
        return "unknown"
    return str(version)


try:
    import openmm

    result["openmm"] = version_of(openmm)
    try:
        result["platforms"] = [
            openmm.Platform.getPlatform(index).getName()
            for index in range(openmm.Platform.getNumPlatforms())
        ]
    except Exception:
        result["platforms"] = []
except Exception:
    result["openmm"] = None
    result["missing"].append("OpenMM")

for name, key, label in (
    ("pdbfixer", "pdbfixer", "PDBFixer"),
    ("MDAnalysis", "mdanalysis", "MDAnalysis"),
    ("numpy", "numpy", "NumPy"),
    ("matplotlib", "matplotlib", "Matplotlib"),
    ("vina", "vina", "AutoDock Vina"),
    ("meeko", "meeko", "Meeko"),
    ("rdkit", "rdkit", "RDKit"),
    ("ase", "ase", "ASE"),
    ("mace", "mace", "MACE"),
    ("torch", "torch", "PyTorch"),
):
    try:
        module = __import__(name)
        result[key] = version_of(module)
    except Exception:
        result[key] = None
        result["missing"].append(label)



# Whether pip can install into this environment: an interpreter whose
# environment the operating system manages refuses it (EXTERNALLY-MANAGED
# beside its standard library, outside a virtual environment).
def pip_state():
    try:
        import importlib.util
        import os
        import sysconfig

        if sys.prefix == getattr(sys, "base_prefix", sys.prefix):
            stdlib = sysconfig.get_paths().get("stdlib") or ""
            if stdlib and os.path.isfile(os.path.join(stdlib, "EXTERNALLY-MANAGED")):
                return "externally_managed"
        return "available" if importlib.util.find_spec("pip") is not None else "missing"
    except Exception:
        return "missing"


result["pip"] = pip_state()
result["prefix"] = sys.prefix

print(json.dumps(result, sort_keys=True))
