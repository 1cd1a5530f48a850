/*
 * Turns bytes into hex and percent-encoded text and back, and formats HTTP dates. Both encoders
 * split a byte into its high and low four bits; the two percent decoders share hex_value but
 * differ on malformed escapes, which one keeps as text and the other refuses.
 */
#include "portable/encoding.hpp"

#include <ctime>

namespace quvela::encoding {

namespace {

constexpr char UPPER_DIGITS[] = "0123456789ABCDEF";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The ranges are ASCII and spelled out, so the answer does not depend on the locale, as isalnum's
// would.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool unreserved_or_slash(unsigned char c) { return unreserved(c) || c == '/'; }

}  // namespace

std::string hex_lower(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a negative char would index before the digits.
    for (unsigned char c : bytes) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". A "%" is escaped too unless `keep` admits
// it.
std::string percent_encode(std::string_view text, bool (*keep)(unsigned char)) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (keep(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += UPPER_DIGITS[c >> 4];
            out += UPPER_DIGITS[c & 15];
        }
    }
    return out;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
    return percent_encode(text, keep_slash ? &unreserved_or_slash : &unreserved);
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must exist and be hex; otherwise the "%" is copied as it stands, so "100%"
        // comes back unchanged.
        if (c == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                // Decoded bytes are not looked at again: "%252F" gives "%2F", and "%2B" stays "+"
                // even when plus_is_space is set.
                i += 2;
                continue;
            }
        }
        out += plus_is_space && c == '+' ? ' ' : c;
    }
    return out;
}

// One broken or cut-off escape refuses the whole text; "+" is an ordinary character here.
std::optional<std::string> strict_percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string http_date(std::chrono::system_clock::time_point when) {
    const std::time_t at = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    ::gmtime_r(&at, &parts);
    char text[64];
    // strftime returns the length without the terminating null, which sizes the string. The time
    // is UTC, as the literal GMT requires.
    return std::string(text, std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts));
}

}  // namespace quvela::encoding
