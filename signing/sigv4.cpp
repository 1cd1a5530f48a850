/*
 * Signs HTTP requests with AWS Signature Version 4 and encodes their paths and queries. sign
 * checks its input, adds the headers the signature needs, and reduces method, path, query, headers
 * and payload hash to one canonical text. The hash of that text goes into the string to sign,
 * which is signed with a key derived from the secret, the day, the region and the service. The
 * service rebuilds the same text from what it receives, so one differing byte invalidates the
 * signature. wire_path and wire_query are therefore the basis of the signed form as well. Nothing
 * is kept between calls.
 */
#include "sigv4.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <stdexcept>

#include "portable/sha256.hpp"

namespace quvela::signing {
namespace {

// Changes A to Z only and ignores the locale, which std::tolower would not.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

// Header values are signed with their ends trimmed and inner runs of spaces
// made one, as the service normalises them before it checks.
std::string normalised_value(std::string_view value) {
    std::string out;
    bool space = false;
    for (char c : value) {
        // A line break would start a new line in the canonical header block and change its
        // meaning.
        if (c == '\r' || c == '\n') throw std::invalid_argument("header value contains a line break");
        if (c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        // A run of blanks is written only once another character follows, and never at the start.
        // So " a \t b " becomes "a b", with no trimming afterwards.
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    // Unsigned, so that bytes from 128 up are refused as too large and do not turn negative. The
    // colon is refused because it separates name and value in the canonical block.
    for (unsigned char c : name) {
        if (c <= 32 || c >= 127 || c == ':') return false;
    }
    return true;
}

bool has_header(const Pairs& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return equals_ignoring_case(header.first, name); });
}

}  // namespace

std::string hex(std::string_view raw) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    // Unsigned, so that the shift gives an index from 0 to 15. Byte 0xAF becomes "af"; the
    // signature needs lower case, unlike the escapes in uri_encode.
    for (unsigned char c : raw) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

// Works byte by byte, so a UTF-8 character becomes several escapes, and a space becomes %20, not a
// plus. A percent sign is escaped too, so encoding twice turns a space into %2520.
std::string uri_encode(std::string_view text, bool keep_slash) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += DIGITS[c >> 4];
            out += DIGITS[c & 15];
        }
    }
    return out;
}

std::string amz_date(std::chrono::system_clock::time_point when) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // Sixteen characters, as in YYYYMMDDTHHMMSSZ, and the closing zero. sign checks for this
    // shape.
    char text[17];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

std::string http_date(std::chrono::system_clock::time_point when) {
    const std::time_t at = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    ::gmtime_r(&at, &parts);
    char text[64];
    // %a and %b follow the locale in force. In the C locale, the default at start-up, they give
    // the English names that HTTP requires.
    return std::string(text, std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts));
}

std::string wire_path(std::string_view path) {
    if (path.empty()) return "/";
    return uri_encode(path, true);
}

std::string wire_query(const Pairs& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query) encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
    // Sorted after encoding, as the signature demands, by name and then by value: b=2, a="x y",
    // a=1 gives a=1&a=x%20y&b=2.
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

// S3 signs the path as it is sent, other services encode it once more: "/a b" is signed as /a%20b
// for S3 and as /a%2520b elsewhere.
std::string canonical_path(std::string_view path, std::string_view service) {
    std::string once = wire_path(path);
    if (service == "s3") return once;
    return uri_encode(once, true);
}

// Each raw digest, not its hex form, is the key of the next step. The result is good only for this
// day, region and service, which must equal those in the credential scope.
std::string signing_key(std::string_view secret, std::string_view day, const Scope& scope) {
    std::string key = hmac_sha256("AWS4" + std::string(secret), day);
    key = hmac_sha256(key, scope.region);
    key = hmac_sha256(key, scope.service);
    return hmac_sha256(key, "aws4_request");
}

Signed sign(const Request& request, const Credentials& credentials, const Scope& scope, std::string_view date) {
    // Checks the shape alone, not the digits. The day is later cut from the first eight
    // characters.
    if (date.size() != 16 || date[8] != 'T' || date[15] != 'Z') throw std::invalid_argument("invalid signing date");
    if (credentials.access_key_id.empty() || credentials.secret_access_key.empty())
        throw std::invalid_argument("AWS credentials are incomplete");
    if (request.payload_hash.empty()) throw std::invalid_argument("the payload hash is missing");
    if (scope.region.empty() || scope.service.empty()) throw std::invalid_argument("the signing scope is incomplete");

    Signed out;
    out.headers = request.headers;
    // Headers the caller has set are kept, in whatever case they are written. An X-Amz-Date given
    // that way has to agree with date.
    if (!has_header(out.headers, "host")) out.headers.insert(out.headers.begin(), {"Host", request.host});
    if (!has_header(out.headers, "x-amz-date")) out.headers.emplace_back("X-Amz-Date", std::string(date));
    if (credentials.session_token && !has_header(out.headers, "x-amz-security-token"))
        out.headers.emplace_back("X-Amz-Security-Token", *credentials.session_token);
    if (scope.service == "s3" && !has_header(out.headers, "x-amz-content-sha256"))
        out.headers.emplace_back("X-Amz-Content-Sha256", request.payload_hash);

    // Values of one name are joined by commas in the order they were given.
    std::map<std::string, std::string> canonical;
    for (const auto& [name, value] : out.headers) {
        if (!valid_header_name(name)) throw std::invalid_argument("invalid header name");
        std::string key = lower(name);
        if (key == "authorization") throw std::invalid_argument("the request is signed already");
        auto [it, fresh] = canonical.emplace(key, normalised_value(value));
        if (!fresh) it->second.append(",").append(normalised_value(value));
    }
    std::string header_block;
    for (const auto& [name, value] : canonical) {
        header_block += name + ":" + value + "\n";
        if (!out.signed_headers.empty()) out.signed_headers += ';';
        out.signed_headers += name;
    }

    // Each header line ends with its own newline, so the extra one after the block yields the
    // empty line that the format demands.
    out.canonical_request = request.method + "\n" + canonical_path(request.path, scope.service) + "\n" +
                            wire_query(request.query) + "\n" + header_block + "\n" + out.signed_headers + "\n" +
                            request.payload_hash;
    std::string day(date.substr(0, 8));
    std::string credential_scope = day + "/" + scope.region + "/" + scope.service + "/aws4_request";
    out.string_to_sign = std::string(ALGORITHM) + "\n" + std::string(date) + "\n" + credential_scope + "\n" +
                         sha256_hex(out.canonical_request);
    out.signature = hex(hmac_sha256(signing_key(credentials.secret_access_key, day, scope), out.string_to_sign));
    out.authorization = std::string(ALGORITHM) + " Credential=" + credentials.access_key_id + "/" + credential_scope +
                        ", SignedHeaders=" + out.signed_headers + ", Signature=" + out.signature;
    // Added last, because it contains the signature and cannot be covered by it. Passing these
    // headers to sign again throws.
    out.headers.emplace_back("Authorization", out.authorization);
    return out;
}

}  // namespace quvela::signing
