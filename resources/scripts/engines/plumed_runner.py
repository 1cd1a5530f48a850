"""GROMACS with PLUMED well-tempered metadynamics."""

from execution import utils


def requirements(config):
    return [
        ("executable", config.get("gmx_executable", "gmx"), "GROMACS with PLUMED"),
        ("executable", config.get("plumed_executable", "plumed"), "PLUMED>=2.9"),
    ]


def run(config, output):
    utils.not_implemented("sampling.enhanced", "the metadynamics run")
