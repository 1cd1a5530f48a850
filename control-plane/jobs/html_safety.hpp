// The contract for HTML reports that workflows write on compute targets: a
// report is accepted only when it is bounded, valid UTF-8, carries the
// sanitized-report marker and the restrictive content security policy as real
// elements, and holds no active content as a browser would parse it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace quvela {

inline constexpr std::string_view REPORT_SAFETY_MARKER =
    R"(<meta name="quvela-report-safety" content="sanitized-v1">)";
inline constexpr std::string_view REPORT_CSP =
    "default-src 'none'; img-src 'self' file: data:; style-src 'unsafe-inline'; "
    "base-uri 'none'; form-action 'none'; object-src 'none'; frame-src 'none'";
inline constexpr std::size_t MAX_HTML_REPORT_BYTES = 16777216;
// Reports from the renderer hold a few dozen tags; tree building is quadratic
// in nesting depth, so a document with more start tags than this is refused
// rather than examined.
inline constexpr std::size_t MAX_HTML_REPORT_START_TAGS = 20000;

QUVELA_ERROR_KIND(UnsafeHtmlReportError, ValueError);

// Python's html.escape: & < > always; " and ' (as &#x27;) when quote is set.
std::string html_escape(std::string_view text, bool quote = true);

// Returns when the report file is acceptable; UnsafeHtmlReportError otherwise.
// A file that cannot be read fails with FileError.
void validate_safe_html_report(const std::filesystem::path& path);
// The same check on a document already in memory (no size limit beyond the
// one above).
void validate_safe_html_report_text(std::string_view document);

// True when a URL-valued attribute would run script once a browser has
// stripped the characters its URL parser ignores.
bool is_javascript_url(std::string_view value);

}  // namespace quvela
