"""Report of a molecular dynamics run: one HTML page without active content,
made by the bundle's report renderer (which redacts and escapes every text)
and checked by the bundle's report safety check before it is written."""

import os

from execution import utils

WORKFLOW_ID = "protein.basic_md"


def requirements(config):
    return [
        ("module", "quvela.security", "the bundle's redaction rules"),
        ("module", "quvela.report_safety", "the bundle's report safety check"),
    ]


def run(config, context):
    from quvela.report_safety import render_safe_html_report

    directory = os.path.join(context["output"], "04_report")
    os.makedirs(directory, exist_ok=True)
    images = []
    for plot in context.get("plots", []):
        source = os.path.relpath(plot, directory).replace(os.sep, "/")
        images.append((source, os.path.splitext(os.path.basename(plot))[0].replace("_", " ")))
    data = {
        "workflow_id": WORKFLOW_ID,
        "run_spec_id": config.get("run_spec_id"),
        "preparation": context.get("preparation"),
        "simulation": context.get("simulation"),
        "analysis": context.get("analysis"),
    }
    engine = context["simulation"]["name"]
    text = render_safe_html_report(title="Protein molecular dynamics (" + engine + ")", data=data, images=images)
    path = os.path.join(directory, "report.html")
    utils.write_text_atomic(path, text)
    context["report"] = path
