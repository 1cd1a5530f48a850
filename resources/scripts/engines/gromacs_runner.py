"""GROMACS runner for protein molecular dynamics: topology, solvation,
equilibration and production with periodic checkpoints."""

from execution import utils


def requirements(config):
    return [("executable", "gmx", "GROMACS")]


def run(config, context):
    utils.not_implemented("protein.basic_md", "the GROMACS production run")
