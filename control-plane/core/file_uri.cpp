/*
 * Converts between file URIs and local paths, and splits the scheme and authority off a URI.
 * Reading a URI goes in a fixed order: scheme, authority, refusal of query, fragment and
 * parameters, percent-decoding, then expansion of a leading "~". The delimiters are looked for in
 * the encoded text and the path is checked after decoding, so an encoded delimiter counts as part
 * of a file name. Each refusal throws the same ValueError.
 */
#include "core/file_uri.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace quvela {

namespace {

using text::is_ascii_digit;
using text::is_ascii_letter;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text; a "%" cut short at the end, or followed by
        // something other than two hex digits, is kept as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Skips the two digits, and the loop's own step skips the "%": "%20" becomes the
                // one character 2 * 16 + 0 = 32, a space.
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::optional<std::string> home_of(std::string_view user) {
    if (user.empty()) {
        // HOME takes precedence over the password database for the current user. The results are
        // copied into strings because getpwuid and getpwnam may reuse their storage on the next
        // call.
        if (const char* home = std::getenv("HOME")) return std::string(home);
        if (const passwd* pw = getpwuid(getuid())) return std::string(pw->pw_dir);
        return std::nullopt;
    }
    if (const passwd* pw = getpwnam(std::string(user).c_str())) return std::string(pw->pw_dir);
    return std::nullopt;
}

// "~" or "~user" as the first component, as Python's expanduser does; an
// unknown user leaves the path as it is.
std::string expand_user(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    std::size_t slash = path.find('/');
    if (slash == std::string::npos) slash = path.size();
    // For "~bob/x" the slash is at 4 and the name is "bob"; for "~/x" it is at 1 and the name is
    // empty, which means the current user.
    auto home = home_of(std::string_view(path).substr(1, slash - 1));
    if (!home) return path;
    // Trailing slashes are dropped so that a home of "/" turns "~/x" into "/x" and not "//x"; for
    // "~" alone nothing is left, and "/" is returned below.
    std::string root = *home;
    while (!root.empty() && root.back() == '/') root.pop_back();
    std::string expanded = root + path.substr(slash);
    return expanded.empty() ? "/" : expanded;
}

}  // namespace

std::optional<std::string> uri_scheme(std::string_view uri) {
    const std::size_t colon = uri.find(':');
    // Refusing a colon at 0 also guarantees that scheme[0] exists.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view scheme = uri.substr(0, colon);
    if (!is_ascii_letter(scheme[0])) return std::nullopt;
    for (char c : scheme)
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    return text::ascii_lower(scheme);
}

// An absent scheme compares unequal to "file", so text without one gives false.
bool is_file_uri(std::string_view uri) { return uri_scheme(uri) == "file"; }

// Advances `rest` past what it returns: "//localhost/data?x" gives "localhost" and leaves
// "/data?x". Without a leading "//" nothing is consumed and the result is empty, as it also is for
// "///data".
std::string_view take_uri_authority(std::string_view& rest) {
    if (rest.substr(0, 2) != "//") return {};
    std::size_t end = rest.find_first_of("/?#", 2);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view authority = rest.substr(2, end - 2);
    rest.remove_prefix(end);
    return authority;
}

std::filesystem::path file_uri_to_path(std::string_view uri) {
    const ValueError refused("value must be an unqualified local file URI");
    std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos || text::ascii_lower(uri.substr(0, colon)) != "file") throw refused;
    std::string_view rest = uri.substr(colon + 1);
    const std::string_view authority = take_uri_authority(rest);
    if (!authority.empty() && authority != "localhost") throw refused;
    // Only the bare characters are refused; "%3F" and "%23" pass and decode to "?" and "#" in the
    // file name.
    if (rest.find_first_of("?#") != std::string_view::npos) throw refused;
    std::size_t last_slash = rest.rfind('/');
    std::string_view last_segment = last_slash == std::string_view::npos ? rest : rest.substr(last_slash + 1);
    if (last_segment.find(';') != std::string_view::npos) throw refused;
    if (rest.empty()) throw refused;
    std::string decoded = percent_decode(rest);
    // Checked after decoding, because "%00" and "%FF" are harmless ASCII until then.
    if (!text::is_valid_utf8(decoded) || decoded.find('\0') != std::string::npos) throw refused;
    std::string path = expand_user(decoded);
    // A URI without an authority ("file:data/x") would otherwise name a file
    // relative to whatever the working directory happens to be.
    if (path.empty() || path[0] != '/') throw refused;
    return std::filesystem::path(path);
}

std::string file_uri_of(const std::filesystem::path& path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "file://";
    // Unsigned, so that the shift gives an index from 0 to 15 for bytes above 127 too: 0xC3
    // becomes "%C3".
    for (unsigned char c : path.string()) {
        const bool keep = is_ascii_letter(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '/' ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace quvela
