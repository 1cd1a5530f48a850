"""Structure preparation for protein molecular dynamics: cleans the input
structure (waters, chain selection, missing atoms) before the engine builds
its topology."""

from execution import utils


def requirements(config):
    if config.get("engine", "gromacs") == "openmm":
        return [("module", "pdbfixer", "PDBFixer")]
    return []


def run(config, context):
    utils.not_implemented("protein.basic_md", "structure preparation")
