"""GFN-xTB single points along an ordered XYZ scan."""

from execution import utils


def requirements(config):
    return [("executable", config.get("xtb_executable", "xtb"), "xTB")]


def run(config, output):
    utils.not_implemented("chemistry.qmmm", "the xTB cluster scan")
