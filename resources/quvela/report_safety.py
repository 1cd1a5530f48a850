"""Sanitized HTML reports for workflows that run on a compute target.

The control plane accepts a report as a result artifact only when it carries
the marker and the restrictive content security policy below and no active
content; this renderer writes exactly such documents.
"""

import html
import json

from quvela.security import redact_sensitive_text, redact_sensitive_value

REPORT_SAFETY_MARKER = '<meta name="quvela-report-safety" content="sanitized-v1">'
REPORT_CSP = (
    "default-src 'none'; img-src 'self' file: data:; style-src 'unsafe-inline'; "
    "base-uri 'none'; form-action 'none'; object-src 'none'; frame-src 'none'"
)
MAX_HTML_REPORT_BYTES = 16777216
MAX_DATA_CHARACTERS = 8000

_STYLE = (
    "body{font-family:ui-sans-serif,system-ui,sans-serif;max-width:1100px;margin:40px auto;"
    "padding:0 20px;color:#172a2a;background:#f8faf6}"
    "h1{color:#075f59;border-bottom:3px solid #8abf4b;padding-bottom:10px}"
    "figure{margin:20px 0}"
    "img{border:1px solid #cad8d0;border-radius:4px}"
    "pre{background:#edf3ef;padding:16px;border-radius:4px;overflow:auto;font-size:.8em;"
    "white-space:pre-wrap}"
)

def _trimmed(character):
    # What a browser's URL parser drops around a URL, and Python's white space.
    return character <= " " or character.isspace()


def _runs_script(source):
    begin, end = 0, len(source)
    while begin < end and _trimmed(source[begin]):
        begin += 1
    while end > begin and _trimmed(source[end - 1]):
        end -= 1
    text = "".join(c for c in source[begin:end] if c not in "\t\n\r")
    scheme = "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text[:11])
    return scheme == "javascript:"


def _figure(source, caption):
    source = redact_sensitive_text(str(source))
    # A script URL would make the report active; the check refuses such a
    # report, so the image is left without a source instead.
    if _runs_script(source):
        source = ""
    return (
        '<figure><img src="' + html.escape(source, quote=True)
        + '" alt="" style="max-width:100%"><figcaption>'
        + html.escape(redact_sensitive_text(str(caption)), quote=True)
        + "</figcaption></figure>"
    )


def render_safe_html_report(*, title, data, images=()):
    """The report as text: redacted, escaped, without active content."""
    safe_title = html.escape(redact_sensitive_text(str(title)), quote=True)
    data_text = json.dumps(redact_sensitive_value(data), indent=2, ensure_ascii=False)
    safe_data = html.escape(data_text[:MAX_DATA_CHARACTERS], quote=False)
    figures = "\n".join(_figure(source, caption) for source, caption in images)
    lines = [
        "<!doctype html>",
        '<html lang="en">',
        "<head>",
        '<meta charset="UTF-8">',
        REPORT_SAFETY_MARKER,
        '<meta http-equiv="Content-Security-Policy" content="'
        + html.escape(REPORT_CSP, quote=True) + '">',
        '<meta name="referrer" content="no-referrer">',
        '<meta name="viewport" content="width=device-width,initial-scale=1">',
        "<title>" + safe_title + "</title>",
        "<style>" + _STYLE + "</style>",
        "</head>",
        "<body>",
        "<h1>" + safe_title + "</h1>",
        "<h2>Plots</h2>" + figures,
        "<h2>Raw Data</h2>",
        "<pre>" + safe_data + "</pre>",
        "</body>",
        "</html>",
    ]
    return "\n".join(lines) + "\n"
