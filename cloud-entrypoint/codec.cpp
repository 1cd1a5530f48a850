/*
 * Carries a command line as one word of letters, digits, "-" and "_": the arguments become a
 * compact JSON array, and that becomes base64url without padding. For example {"a"} becomes ["a"]
 * and then WyJhIl0. Both directions refuse an empty list and put each item through the same text
 * check, so what encode_argv lets through is also held to decode_argv's rules, which add a limit
 * on the number of items.
 */
#include "codec.hpp"

#include "portable/base64.hpp"
#include "portable/errors.hpp"
#include "process_text.hpp"

namespace quvela::worker {

namespace {

bool url_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string encode_argv(const std::vector<std::string>& items) {
    if (items.empty()) refuse("cloud argv is missing or invalid");
    for (std::size_t i = 0; i < items.size(); ++i) validate_process_text(items[i], "cloud argv item " + std::to_string(i));
    JsonArray texts(items.begin(), items.end());
    const std::string json = write_json(Json(std::move(texts)), JsonFormat::compact_utf8());
    if (json.size() > ENCODED_ARGV_JSON_LIMIT) refuse("cloud argv exceeds the encoded command safety limit");
    return base64url_unpadded(json);
}

std::vector<std::string> decode_argv(const std::string& payload) {
    // The length is checked before decoding, so an oversized payload costs no further work.
    if (payload.empty() || payload.size() > ENCODED_ARGV_TEXT_LIMIT) refuse("encoded cloud argv is missing or too large");
    for (char c : payload)
        if (!url_letter(c)) refuse("encoded cloud argv contains unsupported characters");
    const std::optional<std::string> decoded = base64url_unpadded_decode(payload);
    if (!decoded) refuse("encoded cloud argv is invalid");
    const std::string& bytes = *decoded;
    Json value;
    // Bad UTF-8 and bad JSON end in the same message, as the catch replaces whichever error was
    // raised.
    try {
        if (!is_valid_utf8(bytes)) refuse("encoded cloud argv is invalid");
        value = parse_json_text(bytes);
    } catch (const WorkerError&) {
        refuse("encoded cloud argv is invalid");
    }
    if (bytes.size() > ENCODED_ARGV_JSON_LIMIT || !value.is_array()) refuse("decoded cloud argv is invalid");
    const auto& items = value.as_array();
    if (items.empty() || items.size() > DECODED_ARGV_ITEM_LIMIT) refuse("decoded cloud argv is invalid");
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const Json& item : items) {
        if (!item.is_string()) refuse("decoded cloud argv is invalid");
        out.push_back(item.as_string());
    }
    for (std::size_t i = 0; i < out.size(); ++i) validate_process_text(out[i], "decoded cloud argv item " + std::to_string(i));
    return out;
}

}  // namespace quvela::worker
