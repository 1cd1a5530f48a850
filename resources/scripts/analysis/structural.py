"""Structural trajectory analysis of a molecular dynamics run (RMSD, RMSF,
radius of gyration)."""

from execution import utils


def requirements(config):
    return [("module", "MDAnalysis", "MDAnalysis"), ("module", "numpy", "NumPy")]


def run(config, context):
    utils.not_implemented("protein.basic_md", "trajectory analysis")
