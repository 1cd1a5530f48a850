/*
 * Checks the report rules through the public functions, comparing the exact refusal message and
 * not just the fact of a refusal. Most cases wrap a small fragment in a complete report that would
 * otherwise pass, so the fragment decides the result. The last two tests go through real files:
 * one stands on the size limit and steps one byte over it, the other runs the Python renderer and
 * expects its reports to be accepted.
 */
#include "jobs/html_safety.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/file_text.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"

namespace quvela {
namespace {

namespace fs = std::filesystem;

// These repeat the texts in html_safety.cpp, where they sit in an unnamed namespace and cannot be
// reached from here. A change of wording there must be made here too.
constexpr std::string_view TOO_LARGE = "HTML report exceeds the 16 MiB safety limit";
constexpr std::string_view NOT_UTF_8 = "HTML report is not valid UTF-8";
constexpr std::string_view NO_MARKER = "HTML report lacks the Quvela sanitized-report marker";
constexpr std::string_view NO_POLICY = "HTML report lacks the required restrictive CSP";
constexpr std::string_view ACTIVE = "HTML report contains active content";

// Escaped with html_escape because the checker compares the source of the attribute; the policy
// with bare ' characters would be refused.
const std::string POLICY_META =
    R"(<meta http-equiv="Content-Security-Policy" content=")" + html_escape(REPORT_CSP) + R"(">)";

// A report laid out as the renderer lays it out, with `head_extra` at the
// end of head and `body` as the body.
std::string report(std::string_view body, std::string_view head_extra = "",
                   std::string marker = std::string(REPORT_SAFETY_MARKER),
                   std::string policy = POLICY_META) {
    // With the default marker and policy and a harmless body this is an accepted report. A test
    // replaces one part and leaves the rest valid, so that the message it gets can come only from
    // that part.
    return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n" + marker +
           "\n" + policy + "\n<title>t</title>\n<style>body{color:#172a2a}</style>\n" +
           std::string(head_extra) + "</head>\n<body>\n" + std::string(body) + "\n</body>\n</html>\n";
}

// Turns acceptance into "ok" and a refusal into its message, so both kinds of case compare as
// strings. An exception of another type is not caught and fails the test.
std::string outcome(std::string_view document) {
    try {
        validate_safe_html_report_text(document);
        return "ok";
    } catch (const UnsafeHtmlReportError& e) {
        return e.what();
    }
}

using quvela::testing::write_file;

// The input holds all five special characters, and an ampersand comes first, so escaping twice
// would show as "&amp;amp;" or "&amp;lt;".
TEST(HtmlReportSafety, PolicyIsEscapedAsTheRendererEscapesIt) {
    EXPECT_EQ(html_escape(R"(a&b<c>"d"'e')"), "a&amp;b&lt;c&gt;&quot;d&quot;&#x27;e&#x27;");
    // With quote off, only & < > change and both kinds of quote stay as they are.
    EXPECT_EQ(html_escape(R"(a&b<c>"d"'e')", false), R"(a&amp;b&lt;c&gt;"d"'e')");
}

// These bodies hold script-like text where the parser makes no element of it: escaped text,
// comments, style and textarea. A plain text search would refuse them. The last body has near
// misses of the scheme: "javascriptx:" differs at the eleventh character, where the colon should
// be, and "/javascript:" at the first.
TEST(HtmlReportSafety, QuietDocumentsPass) {
    const std::string_view bodies[] = {
        "<h1>Title</h1><p style=\"color:red\">inline style</p>",
        "<a href=\"https://example.org/x\">link</a><img src=\"data:image/png;base64,AAAA\" alt=\"\">",
        "<img src=\"plots/rmsd.png\" alt=\"\" style=\"max-width:100%\">",
        "<pre>javascript:alert(1) &lt;script&gt; onerror=</pre>",
        "<p>text mentioning <!-- <script>alert(1)</script> --> a comment</p>",
        "<style>img{border:0} /* <script> */</style>",
        "<textarea><script>not a tag here</script></textarea>",
        "<a href=\"javascriptx:1\">not the scheme</a><a href=\"/javascript:1\">path</a>",
    };
    for (std::string_view body : bodies) EXPECT_EQ(outcome(report(body)), "ok") << body;
}

// Each document breaks a rule in a form that is easy to miss. The onload stands on a second body
// tag, whose attributes the parser merges into the first. In the cases with \x0b the parser sees a
// space and builds a meta element, but the original bytes differ, so it counts as neither marker
// nor policy.
TEST(HtmlReportSafety, HostileReportsFailWithTheirMessage) {
    // The limits are crossed by small margins. 20001 b tags exceed the 20000 allowed before the
    // report's own tags are added, and the oversize body alone fills the 16777216 bytes, so the
    // surrounding markup takes it over.
    struct Case {
        std::string name;
        // Owned by the case, because report() returns a temporary. The expected message can be a
        // view, since the constants live as long as the program.
        std::string document;
        std::string_view expected;
    } cases[] = {
        {"script", report("<script>alert(1)</script>"), ACTIVE},
        {"script in head", report("", "<script src=\"x.js\"></script>"), ACTIVE},
        {"event handler", report("<img src=\"x\" onerror=\"alert(1)\">"), ACTIVE},
        {"event handler upper case", report("<IMG SRC=x OnError=alert(1)>"), ACTIVE},
        {"handler on a merged body", report("<body onload=\"alert(1)\">"), ACTIVE},
        {"srcdoc", report("<div srcdoc=\"&lt;script&gt;\"></div>"), ACTIVE},
        {"mixed-case scheme after spaces", report("<a href=\"   JavaScript:alert(1)\">x</a>"), ACTIVE},
        {"decimal references", report("<a href=\"&#106;&#97;vascript:alert(1)\">x</a>"), ACTIVE},
        {"hex references", report("<a href=\"&#x6A;avascript&#x3A;alert(1)\">x</a>"), ACTIVE},
        {"named colon", report("<a href=\"javascript&colon;alert(1)\">x</a>"), ACTIVE},
        {"leading C0 control", report("<a href=\"\x01javascript:alert(1)\">x</a>"), ACTIVE},
        {"unquoted after a C0 control", report("<a href=\x02javascript:alert(1)>x</a>"), ACTIVE},
        {"trailing C0 controls", report("<a href=\"javascript:alert(1)\x1f\x1e\">x</a>"), ACTIVE},
        {"C0 control by reference", report("<a href=\"&#1;&#31; javascript:alert(1)\">x</a>"), ACTIVE},
        {"tab by reference", report("<a href=\"java&#9;script:alert(1)\">x</a>"), ACTIVE},
        {"newline inside", report("<a href=\"java\nscr\r\nipt:alert(1)\">x</a>"), ACTIVE},
        {"unquoted", report("<a href=javascript:alert(1)>x</a>"), ACTIVE},
        {"svg link", report("<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>"), ACTIVE},
        {"svg script", report("<svg><script>alert(1)</script></svg>"), ACTIVE},
        {"self-closing iframe", report("<iframe/>"), ACTIVE},
        {"object", report("<object data=\"x\"></object>"), ACTIVE},
        {"embed", report("<embed src=\"x\">"), ACTIVE},
        {"base", report("", "<base href=\"https://example.org/\">"), ACTIVE},
        {"form", report("<form><input name=\"q\"></form>"), ACTIVE},
        {"meta refresh", report("", "<meta http-equiv=\"refresh\" content=\"0;url=https://example.org\">"), ACTIVE},
        {"meta refresh padded", report("<meta http-equiv=\" Refresh \" content=\"0\">"), ACTIVE},
        {"inside a template", report("<template><img src=\"x\" onerror=\"alert(1)\"></template>"), ACTIVE},
        {"nested templates", report("<template><div><template><script></script></template></div></template>"), ACTIVE},
        {"too many tags to examine",
         report([] { std::string s; for (int i = 0; i < 20001; ++i) s += "<b>"; return s; }()), ACTIVE},
        {"marker only in a comment", report("", "", "<!-- " + std::string(REPORT_SAFETY_MARKER) + " -->"), NO_MARKER},
        {"marker with single quotes", report("", "", "<meta name='quvela-report-safety' content='sanitized-v1'>"), NO_MARKER},
        {"marker inside a style element", report("", "", "<style>" + std::string(REPORT_SAFETY_MARKER) + "</style>"), NO_MARKER},
        {"marker tag broken by a control", report("", "", "<meta\x0bname=\"quvela-report-safety\" content=\"sanitized-v1\">"), NO_MARKER},
        {"policy tag broken by a control",
         report("", "", std::string(REPORT_SAFETY_MARKER),
                "<meta\x0bhttp-equiv=\"Content-Security-Policy\" content=\"" + html_escape(REPORT_CSP) + "\">"),
         NO_POLICY},
        {"policy only in a comment", report("", "", std::string(REPORT_SAFETY_MARKER), "<!-- " + POLICY_META + " -->"), NO_POLICY},
        {"policy with single quotes",
         report("", "", std::string(REPORT_SAFETY_MARKER),
                "<meta http-equiv=\"Content-Security-Policy\" content='" + std::string(REPORT_CSP) + "'>"),
         NO_POLICY},
        {"policy without http-equiv",
         report("", "", std::string(REPORT_SAFETY_MARKER), "<meta name=\"x\" content=\"" + html_escape(REPORT_CSP) + "\">"),
         NO_POLICY},
        {"weaker policy",
         report("", "", std::string(REPORT_SAFETY_MARKER),
                "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src *\">"),
         NO_POLICY},
        {"policy outside head",
         "<!doctype html><html><head>" + std::string(REPORT_SAFETY_MARKER) +
             "</head><body><p>late</p>" + POLICY_META + "</body></html>",
         NO_POLICY},
        {"invalid UTF-8", report("<p>caf\xe9</p>"), NOT_UTF_8},
        {"encoded surrogate", report("<p>\xed\xa0\x80</p>"), NOT_UTF_8},
        {"oversize", report(std::string(MAX_HTML_REPORT_BYTES, 'a')), TOO_LARGE},
    };
    // The case name is printed on failure, since the document itself may be megabytes long or hold
    // control characters.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.document), c.expected) << c.name;
}

// Controls and spaces are dropped at the ends, but only tab, LF and CR in the middle, so "java
// script:x" is not the scheme. DEL, \x7f, lies above the trimmed range and is not white space, so
// it stays in front and the match fails.
TEST(HtmlReportSafety, SchemeTestStripsWhatBrowsersStrip) {
    struct Case {
        std::string value;
        bool script;
    } cases[] = {
        {"javascript:x", true},     {"JAVASCRIPT:x", true},          {" \t\n javascript:x ", true},
        {"\x01\x1f javascript:x", true}, {"java\tscript:x", true},   {"j\na\rvascript:x", true},
        {"\xc2\xa0javascript:x", true},  // NBSP: trimmed as Python white space (fails closed)
        {"javascript", false},      {"java script:x", false},        {"https://x/javascript:", false},
        {"", false},                {"\x7fjavascript:x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_javascript_url(c.value), c.script) << c.value;
}

// The limit is inclusive: a file of exactly 16777216 bytes is accepted and one more byte is
// refused.
TEST(HtmlReportSafety, SizeLimitOnFiles) {
    testing::TempDir dir;
    // This report has an empty pre element, so its length is the cost of everything but the
    // filler. Filling the element with the limit minus that length gives a document of exactly the
    // limit.
    const std::string base = report("<pre></pre>");
    const std::string at_limit = report("<pre>" + std::string(MAX_HTML_REPORT_BYTES - base.size(), 'a') + "</pre>");
    // Stops the test if the sum is off, since the checks below mean nothing for a file of another
    // size.
    ASSERT_EQ(at_limit.size(), MAX_HTML_REPORT_BYTES);
    write_file(dir / "at-limit.html", at_limit);
    EXPECT_NO_THROW(validate_safe_html_report(dir / "at-limit.html"));
    // The added space comes after the closing html tag and changes nothing in the tree, so only
    // the size can cause the refusal.
    write_file(dir / "over.html", at_limit + " ");
    // Written as a try block, not EXPECT_THROW, because the message is checked as well as the
    // type.
    try {
        validate_safe_html_report(dir / "over.html");
        ADD_FAILURE() << "accepted an oversize report";
    } catch (const UnsafeHtmlReportError& e) {
        EXPECT_EQ(e.what(), TOO_LARGE);
    }
    // A file that cannot be opened is a FileError, so a caller can tell an unreadable report from
    // a refused one.
    EXPECT_THROW(validate_safe_html_report(dir / "missing.html"), FileError);
}

// Runs the renderer and the checker against each other, so a change to one that the other does not
// follow shows up here. The fixed seed makes the script draw the same choices each time, so a
// failing report can be found again by its number.
TEST(HtmlReportSafety, RendererOutputPasses) {
    // The script nests its values at most three levels below the top: at depth 3 it draws only
    // kinds 0 to 2, which are text, integer and float, so the recursion ends. Every twentieth
    // report may have up to 300 table rows instead of 10, which brings in longer documents.
    testing::TempDir dir;
    // Seeded titles, data and images, hostile ones included: the renderer
    // escapes and redacts them, so every report it writes must pass.
    const std::string program = R"PY(
import json, random, sys
from quvela.report_safety import render_safe_html_report
random.seed(20261215)
pieces = ["<script>alert(1)</script>", "\" onerror=\"x", "' onload='y", "&amp;", "</pre>", "</title>",
          "<!--", "-->", "javascript:alert(1)", " JavaScript:x", "\x01javascript:x", "java\tscript:",
          "password=hunter2", "Authorization: Bearer abc.def", "caf\u00e9", "\u4e2d\u6587", "\U0001F600",
          "<img src=x onerror=alert(1)>", "<iframe srcdoc='x'>", "data:image/png;base64,AAAA",
          "plots/rmsd.png", "file:///tmp/x.png", "https://example.org/a.png", "<meta http-equiv=refresh>",
          "&#106;avascript:", "\u2028", "\\", "{}", "]]>", ""]
def text(n):
    return "".join(random.choice(pieces) for _ in range(random.randint(0, n)))
def value(depth):
    kind = random.randint(0, 5 if depth < 3 else 2)
    if kind == 0: return text(4)
    if kind == 1: return random.randint(-10**20, 10**20)
    if kind == 2: return random.random()
    if kind == 3: return [value(depth + 1) for _ in range(random.randint(0, 4))]
    return {text(2) or "k": value(depth + 1) for _ in range(random.randint(0, 4))}
out = sys.argv[1]
for i in range(200):
    table = {"rows": [[text(2), random.random()] for _ in range(random.randint(0, 300 if i % 20 == 0 else 10))],
             "meta": value(0), "token": "secret-value"}
    images = [(text(3), text(3)) for _ in range(random.randint(0, 6))]
    with open(out + "/report-%03d.html" % i, "w", encoding="utf-8") as f:
        f.write(render_safe_html_report(title=text(5), data=table, images=images))
print("done", end="")
)PY";
    // The script prints "done" only after the last report is written. If it stops early the output
    // differs and the test ends here, rather than checking part of the set.
    ASSERT_EQ(testing::python_output(program, {}, {dir.path().string()}), "done");
    // Counted because an empty directory would pass the loop without a single check.
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        ++checked;
        try {
            validate_safe_html_report(entry.path());
        } catch (const UnsafeHtmlReportError& e) {
            // Records the failure and goes on, so one run lists all the refused reports.
            ADD_FAILURE() << entry.path() << ": " << e.what();
        }
    }
    EXPECT_EQ(checked, 200);
}

}  // namespace
}  // namespace quvela
