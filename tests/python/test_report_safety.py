import ast
import html
import json
import os
import re
import sys

RESOURCES = os.environ.get(
    "QUVELA_RESOURCE_DIR",
    os.path.join(os.path.dirname(__file__), "..", "..", "resources"),
)
sys.path.insert(0, RESOURCES)

from quvela.report_safety import (  # noqa: E402
    REPORT_CSP,
    REPORT_SAFETY_MARKER,
    render_safe_html_report,
)

SOURCE = os.path.join(RESOURCES, "quvela", "report_safety.py")


def test_parses_as_python_3_8():
    with open(SOURCE, encoding="utf-8") as f:
        ast.parse(f.read(), feature_version=(3, 8))


def test_head_carries_marker_and_escaped_policy_in_order():
    report = render_safe_html_report(title="t", data={})
    lines = report.split("\n")
    assert lines[:6] == [
        "<!doctype html>",
        '<html lang="en">',
        "<head>",
        '<meta charset="UTF-8">',
        REPORT_SAFETY_MARKER,
        '<meta http-equiv="Content-Security-Policy" content="'
        + REPORT_CSP.replace("'", "&#x27;") + '">',
    ]
    assert lines[6] == '<meta name="referrer" content="no-referrer">'
    assert lines[7] == '<meta name="viewport" content="width=device-width,initial-scale=1">'
    assert lines[8] == "<title>t</title>"
    assert lines[9].startswith("<style>") and lines[9].endswith("</style>")


def test_title_and_captions_are_redacted_and_escaped_with_quotes():
    report = render_safe_html_report(
        title='<b>"x"</b> password=hunter2',
        data={},
        images=[("plots/a.png", "it's <i>"), ('p"q.png', "c")],
    )
    assert "<h1>&lt;b&gt;&quot;x&quot;&lt;/b&gt; password=[REDACTED]</h1>" in report
    assert "hunter2" not in report
    assert (
        '<h2>Plots</h2><figure><img src="plots/a.png" alt="" style="max-width:100%">'
        "<figcaption>it&#x27;s &lt;i&gt;</figcaption></figure>\n"
        '<figure><img src="p&quot;q.png"' in report
    )


def test_script_image_sources_are_dropped():
    for source in ["javascript:alert(1)", " JavaScript:x", "\x01java\tscript:x"]:
        report = render_safe_html_report(title="t", data={}, images=[(source, "c")])
        assert '<img src="" alt=""' in report


def test_data_is_redacted_indented_and_cut_to_8000_characters():
    data = {"token": "abc", "rows": ["\u00e9" * 50] * 400, "note": "<&>\"'"}
    report = render_safe_html_report(title="t", data=data)
    pre = re.search(r"<pre>(.*)</pre>", report, re.S).group(1)
    full = json.dumps({"token": "[REDACTED]", "rows": data["rows"], "note": data["note"]},
                      indent=2, ensure_ascii=False)
    assert html.unescape(pre) == full[:8000]
    assert len(full) > 8000
    small = render_safe_html_report(title="t", data={"note": "<&>\"'"})
    assert '"note": "&lt;&amp;&gt;\\"\'"' in small
