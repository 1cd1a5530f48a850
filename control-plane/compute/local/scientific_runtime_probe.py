# Handed to the scientific Python as a -c program: which scientific packages
# it can import, their versions and OpenMM's platforms, as one JSON line.
import json
import sys

result = {"python": sys.version.split()[0], "platforms": [], "missing": []}


def version_of(module, distribution):
    # A package's own __version__, else that of its installed distribution:
    # PDBFixer states none of its own, but its metadata (Debian's egg-info
    # too) does.
    version = getattr(module, "__version__", None)
    if version:
        return str(version)
    try:
        from importlib import metadata

        return str(metadata.version(distribution))
    except Exception:
        return "unknown"


try:
    import openmm

    result["openmm"] = version_of(openmm, "openmm")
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

for name, key, label, distribution in (
    ("pdbfixer", "pdbfixer", "PDBFixer", "pdbfixer"),
    ("MDAnalysis", "mdanalysis", "MDAnalysis", "MDAnalysis"),
    ("numpy", "numpy", "NumPy", "numpy"),
    ("matplotlib", "matplotlib", "Matplotlib", "matplotlib"),
    ("vina", "vina", "AutoDock Vina", "vina"),
    ("meeko", "meeko", "Meeko", "meeko"),
    ("rdkit", "rdkit", "RDKit", "rdkit"),
    ("ase", "ase", "ASE", "ase"),
    ("mace", "mace", "MACE", "mace-torch"),
    ("torch", "torch", "PyTorch", "torch"),
):
    try:
        module = __import__(name)
        result[key] = version_of(module, distribution)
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
