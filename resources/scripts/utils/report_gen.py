"""Report of a molecular dynamics run: one HTML page without active content,
made by the bundle's report renderer (which redacts and escapes every text)
and checked by the bundle's report safety check before it is written.

The plots are embedded in the page as data: URIs, so that the report shows
them wherever it is opened: downloaded alone, the page has no folder of
plots beside it."""

import base64
import os

from execution import utils

WORKFLOW_ID = "protein.basic_md"
# The plots embedded in one report, as their data: URIs, at most; the
# control plane refuses a report above 16 MiB. A plot beyond it is linked
# by its place among the run's outputs instead.
MAX_EMBEDDED_BYTES = 12 * 1024 * 1024


def requirements(config):
    return [
        ("module", "quvela.security", "the bundle's redaction rules"),
        ("module", "quvela.report_safety", "the bundle's report safety check"),
    ]


def _data_uri(path):
    with open(path, "rb") as handle:
        return "data:image/png;base64," + base64.b64encode(handle.read()).decode("ascii")


def image_sources(plots, directory, budget=MAX_EMBEDDED_BYTES):
    """The source of each plot's img element: its data: URI while the
    embedded ones stay within the budget, else its path relative to the
    report's directory."""
    from quvela.security import redact_sensitive_text

    sources = []
    for plot in plots:
        uri = _data_uri(plot) if plot.lower().endswith(".png") else None
        # The renderer redacts every source; base64 could, however rarely,
        # hold a text that looks like a secret, and a redacted image is a
        # broken one.
        if uri is not None and len(uri) <= budget and redact_sensitive_text(uri) == uri:
            budget -= len(uri)
            sources.append(uri)
        else:
            sources.append(os.path.relpath(plot, directory).replace(os.sep, "/"))
    return sources


def run(config, context):
    from quvela.report_safety import render_safe_html_report

    directory = os.path.join(context["output"], "04_report")
    os.makedirs(directory, exist_ok=True)
    plots = context.get("plots", [])
    images = [
        (source, os.path.splitext(os.path.basename(plot))[0].replace("_", " "))
        for plot, source in zip(plots, image_sources(plots, directory))
    ]
    data = {
        "workflow_id": WORKFLOW_ID,
        "run_spec_id": config.get("run_spec_id"),
        "preparation": context.get("preparation"),
        "simulation": context.get("simulation"),
        "analysis": context.get("analysis"),
        "software": context.get("software", []),
    }
    engine = context["simulation"]["name"]
    text = render_safe_html_report(title="Protein molecular dynamics (" + engine + ")", data=data, images=images)
    path = os.path.join(directory, "report.html")
    utils.write_text_atomic(path, text)
    context["report"] = path
