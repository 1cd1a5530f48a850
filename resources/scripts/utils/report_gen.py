"""Report of a molecular dynamics run: an HTML page without active content,
its texts redacted with the bundle's copy of the redaction rules and checked
with the bundle's report safety check before it is written."""

from execution import utils


def requirements(config):
    return [
        ("module", "quvela.security", "the bundle's redaction rules"),
        ("module", "quvela.report_safety", "the bundle's report safety check"),
    ]


def run(config, context):
    utils.not_implemented("protein.basic_md", "report generation")
