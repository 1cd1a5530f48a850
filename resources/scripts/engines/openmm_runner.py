"""OpenMM runner for protein molecular dynamics."""

from execution import utils


def requirements(config):
    return [("module", "openmm", "OpenMM")]


def run(config, context):
    utils.not_implemented("protein.basic_md", "the OpenMM production run")
