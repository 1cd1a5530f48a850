/*
 * Decides whether an HTML report may be accepted by parsing it with Gumbo and walking the tree,
 * rather than by searching the text. The file entry point reads the bytes, stops once they pass
 * the size limit, and hands them to the in-memory check. That check tests size, encoding and
 * start-tag count before it pays for a parse. The parser works on a copy of equal length with
 * control characters blanked, so a slice of the copy maps back to the original by offset. The walk
 * gathers three flags, and a refusal carries one fixed message.
 */
#include "jobs/html_safety.hpp"

#include <fcntl.h>
#include <gumbo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"

namespace quvela {

namespace {

// The figure in the text is MAX_HTML_REPORT_BYTES written out, 16 * 1024 * 1024 = 16777216, so the
// two must change together.
constexpr std::string_view TOO_LARGE = "HTML report exceeds the 16 MiB safety limit";
constexpr std::string_view NOT_UTF_8 = "HTML report is not valid UTF-8";
constexpr std::string_view NO_MARKER = "HTML report lacks the Quvela sanitized-report marker";
constexpr std::string_view NO_POLICY = "HTML report lacks the required restrictive CSP";
// Also used for too many start tags and for a parse that yields no output, so this message does
// not prove that an active element was found.
constexpr std::string_view ACTIVE = "HTML report contains active content";

[[noreturn]] void refuse(std::string_view message) {
    throw UnsafeHtmlReportError(std::string(message));
}

std::string_view piece(const GumboStringPiece& p) { return {p.data ? p.data : "", p.length}; }

// Browsers drop leading and trailing C0 controls and spaces and delete tab,
// LF and CR before they read a URL's scheme; Python's white space is trimmed
// as well, which only ever refuses more.
std::u32string normalised_value(std::string_view value) {
    // Works on code points, not bytes, so that a multi-byte space such as U+00A0 is trimmed as one
    // character.
    std::u32string cps = text::decode(value);
    auto trimmed = [](char32_t c) { return c <= 0x20 || text::is_space(c); };
    std::size_t begin = 0, end = cps.size();
    while (begin < end && trimmed(cps[begin])) ++begin;
    while (end > begin && trimmed(cps[end - 1])) --end;
    std::u32string out;
    out.reserve(end - begin);
    // Inside the value only tab, LF and CR go; an inner space stays. "java\tscript:" becomes
    // "javascript:", while "java script:" keeps its space and does not match.
    for (std::size_t i = begin; i < end; ++i)
        if (cps[i] != U'\t' && cps[i] != U'\n' && cps[i] != U'\r') out.push_back(cps[i]);
    return out;
}

// The keyword must be given in lower case, because only the value is folded. The match is on the
// whole value: " Refresh " trims to seven characters and equals "refresh", while "refresh2" fails
// on length.
bool normalised_equals(std::string_view value, std::string_view ascii_keyword) {
    std::u32string v = normalised_value(value);
    if (v.size() != ascii_keyword.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        char32_t c = v[i];
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        if (c != static_cast<unsigned char>(ascii_keyword[i])) return false;
    }
    return true;
}

// Gumbo ignores case in the name and returns null when the attribute is absent. The result belongs
// to the parse tree and is gone once the tree is destroyed.
const GumboAttribute* attribute(const GumboElement& element, const char* name) {
    return gumbo_get_attribute(&element.attributes, name);
}

// Looks at the tag alone and not at its namespace, so a script inside svg counts like one in the
// HTML body.
bool is_active_tag(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_BASE:
        case GUMBO_TAG_FORM:
        case GUMBO_TAG_EMBED:
        case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_OBJECT:
        case GUMBO_TAG_SCRIPT:
            return true;
        default:
            return false;
    }
}

// One hit is enough. Attributes are checked whatever the tag, so a javascript: value is refused in
// a title as well as in an href.
bool is_active_element(const GumboElement& element) {
    if (is_active_tag(element.tag)) return true;
    if (element.tag == GUMBO_TAG_META) {
        if (const GumboAttribute* equiv = attribute(element, "http-equiv");
            equiv && normalised_equals(equiv->value, "refresh"))
            return true;
    }
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        std::string_view name = attr->name;
        // The prefix stands for all event handlers, so no list of event names has to be kept up to
        // date. The price is that a harmless name such as "once" is refused too.
        if (name.size() >= 2 && text::equals_ignore_ascii_case(name.substr(0, 2), "on")) return true;
        if (text::equals_ignore_ascii_case(name, "srcdoc")) return true;
        // Foreign content keeps the prefix only in the original name.
        if (text::equals_ignore_ascii_case(piece(attr->original_name).substr(0, 2), "on")) return true;
        // The parser has already decoded character references in the value, so "&#106;avascript:"
        // arrives here as "javascript:".
        if (is_javascript_url(attr->value)) return true;
    }
    return false;
}

// Gumbo's original_value includes the quotes around an attribute, so the expected text has them as
// well. Each 'none' in the policy is spelled &#x27;none&#x27; here.
const std::string& escaped_policy_attribute() {
    static const std::string text = "\"" + html_escape(REPORT_CSP, true) + "\"";
    return text;
}

// The parser sees a copy of the document in which C0 controls are spaces (see
// below); these elements must stand in the report exactly as they were seen.
struct Source {
    std::string_view original, seen;
    std::string_view text(const GumboStringPiece& p) const {
        // Gives text only for a piece that lies wholly inside the parsed copy and has the same
        // bytes at the same offsets in the original. A control character blanked within the piece
        // makes the two differ, and the empty result matches neither marker nor policy.
        if (!p.data || p.data < seen.data() || p.data + p.length > seen.data() + seen.size())
            return {};
        std::size_t at = static_cast<std::size_t>(p.data - seen.data());
        std::string_view as_seen = seen.substr(at, p.length);
        return original.substr(at, p.length) == as_seen ? as_seen : std::string_view{};
    }
};

// The source of the whole tag must match byte for byte, so other quotes, another attribute order
// or an extra space all fail. Where the element stands in the tree does not matter, unlike for the
// policy.
bool is_marker(const GumboElement& element, const Source& source) {
    return element.tag == GUMBO_TAG_META && source.text(element.original_tag) == REPORT_SAFETY_MARKER;
}

// A policy in a meta element binds the document only as a child of head.
bool is_policy(const GumboNode& node, const Source& source) {
    // Reading v.element is valid because the walk passes only element and template nodes; for the
    // parent, the type is tested first.
    const GumboElement& element = node.v.element;
    if (element.tag != GUMBO_TAG_META || source.text(element.original_tag).empty()) return false;
    if (!node.parent || node.parent->type != GUMBO_NODE_ELEMENT ||
        node.parent->v.element.tag != GUMBO_TAG_HEAD)
        return false;
    const GumboAttribute* equiv = attribute(element, "http-equiv");
    if (!equiv || !normalised_equals(equiv->value, "content-security-policy")) return false;
    const GumboAttribute* content = attribute(element, "content");
    // Both spellings are compared: the source text must be escaped exactly as html_escape does it,
    // and the decoded value must be the policy itself.
    return content && source.text(content->original_name) == "content" &&
           source.text(content->original_value) == escaped_policy_attribute() &&
           std::string_view(content->value) == REPORT_CSP;
}

// Counts each '<' followed by an ASCII letter, even in comments and style text, so it may count
// high but needs no parse. "<b></b><!-- <i> -->" gives 2: the end tag and the comment opener are
// not counted.
std::size_t count_start_tags(std::string_view document) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < document.size(); ++i) {
        if (document[i] != '<') continue;
        char c = text::ascii_lower(document[i + 1]);
        if (c >= 'a' && c <= 'z') ++count;
    }
    return count;
}

// Owns the parse tree. The options are kept because Gumbo frees the tree with the deallocator they
// name, and copying is deleted because two owners would free it twice. The tree points into the
// text it was built from, which must outlive this object.
struct ParsedDocument {
    GumboOptions options = kGumboDefaultOptions;
    GumboOutput* output = nullptr;
    explicit ParsedDocument(std::string_view document) {
        // Recorded parse errors each copy the open-element stack.
        options.max_errors = 0;
        output = gumbo_parse_with_options(&options, document.data(), document.size());
    }
    ~ParsedDocument() {
        if (output) gumbo_destroy_output(&options, output);
    }
    ParsedDocument(const ParsedDocument&) = delete;
    ParsedDocument& operator=(const ParsedDocument&) = delete;
};

}  // namespace

// Makes a single pass over the input, so the ampersand of an inserted entity is not escaped again:
// "<" becomes "&lt;" and not "&amp;lt;".
std::string html_escape(std::string_view text, bool quote) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += quote ? "&quot;" : "\""; break;
            case '\'': out += quote ? "&#x27;" : "'"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// A prefix test on the normalised value: the first eleven characters must be the scheme with its
// colon, and anything may follow. "javascript" without the colon is one short and returns false.
bool is_javascript_url(std::string_view value) {
    static constexpr std::u32string_view scheme = U"javascript:";
    std::u32string v = normalised_value(value);
    if (v.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char32_t c = v[i];
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        if (c != scheme[i]) return false;
    }
    return true;
}

void validate_safe_html_report_text(std::string_view document) {
    if (document.size() > MAX_HTML_REPORT_BYTES) refuse(TOO_LARGE);
    if (!text::is_valid_utf8(document)) refuse(NOT_UTF_8);
    // Exactly the limit still passes. The test has to stand before the parse, since the cost of
    // building the tree is what it bounds.
    if (count_start_tags(document) > MAX_HTML_REPORT_START_TAGS) refuse(ACTIVE);

    // The parser turns C0 controls into U+FFFD where browsers keep them (and
    // strip them around URLs); as spaces they are trimmed the same way.
    std::string seen(document);
    // Each control is replaced by one byte, which keeps the offsets that Source relies on. Going
    // byte by byte cannot damage a multi-byte character, because UTF-8 uses no byte below 0x80
    // inside one.
    for (char& c : seen) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x01 && b <= 0x1f && b != '\t' && b != '\n' && b != '\f' && b != '\r') c = ' ';
    }
    // From here on seen must not change: both source and the parse tree point into it.
    const Source source{document, seen};
    ParsedDocument parsed(seen);
    if (!parsed.output) refuse(ACTIVE);
    // The flags are settled only after the whole walk, so the message does not depend on where
    // things stand. A report that lacks the marker and also has a script is refused for the
    // marker.
    bool marker = false, policy = false, active = false;
    // Iterative: hostile documents nest deeply. Template contents are children
    // of the template node and are visited like any other element.
    std::vector<const GumboNode*> pending{parsed.output->document};
    while (!pending.empty()) {
        const GumboNode* node = pending.back();
        pending.pop_back();
        const GumboVector* children = nullptr;
        if (node->type == GUMBO_NODE_DOCUMENT) {
            children = &node->v.document.children;
        } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            const GumboElement& element = node->v.element;
            marker = marker || is_marker(element, source);
            policy = policy || is_policy(*node, source);
            active = active || is_active_element(element);
            children = &element.children;
        }
        // Text and comment nodes stop here, which is why a script tag written inside a comment
        // does no harm to the result.
        if (!children) continue;
        for (unsigned i = children->length; i-- > 0;)
            pending.push_back(static_cast<const GumboNode*>(children->data[i]));
    }
    if (!marker) refuse(NO_MARKER);
    if (!policy) refuse(NO_POLICY);
    if (active) refuse(ACTIVE);
}

void validate_safe_html_report(const std::filesystem::path& path) {
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw errno_error("cannot open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw errno_error("cannot read", path, errno);
    // Saves reading a file already known to be too large. The loop tests again, because this size
    // holds only for the moment of the call.
    if (static_cast<std::uint64_t>(st.st_size) > MAX_HTML_REPORT_BYTES) refuse(TOO_LARGE);
    // Read until the end, but never past the limit: the file may grow.
    std::string document;
    document.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A read interrupted by a signal has delivered nothing, so it is simply repeated.
        if (n < 0) {
            if (errno == EINTR) continue;
            throw errno_error("cannot read", path, errno);
        }
        if (n == 0) break;
        document.append(buffer, static_cast<std::size_t>(n));
        // Tested after each append, so the string passes the limit by at most one buffer, 65536
        // bytes, before the refusal.
        if (document.size() > MAX_HTML_REPORT_BYTES) refuse(TOO_LARGE);
    }
    validate_safe_html_report_text(document);
}

}  // namespace quvela
