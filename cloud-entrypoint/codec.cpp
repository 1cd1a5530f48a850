#include "codec.hpp"

#include "errors.hpp"
#include "json.hpp"
#include "process_text.hpp"

namespace quvela::worker {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

std::string base64url_unpadded(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        for (int shift : {18, 12, 6, 0}) out.push_back(ALPHABET[(v >> shift) & 63]);
    }
    if (bytes.size() - i == 1) {
        const unsigned v = at(i) << 16;
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
    } else if (bytes.size() - i == 2) {
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(ALPHABET[(v >> 6) & 63]);
    }
    return out;
}

bool base64url_decode(const std::string& padded, std::string& out) {
    if (padded.size() % 4 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < padded.size(); i += 4) {
        int v[4];
        int pads = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = padded[i + static_cast<std::size_t>(k)];
            if (c == '=') {
                v[k] = 0;
                ++pads;
                continue;
            }
            if (pads > 0) return false;
            v[k] = sextet(c);
            if (v[k] < 0) return false;
        }
        // A group of one character holds no whole byte.
        if (pads > 2 || (pads > 0 && i + 4 != padded.size())) return false;
        const unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                              (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        out.push_back(static_cast<char>((bits >> 16) & 0xFF));
        if (pads < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
        if (pads < 1) out.push_back(static_cast<char>(bits & 0xFF));
    }
    return true;
}

std::string encode_argv(const std::vector<std::string>& items) {
    if (items.empty()) refuse("cloud argv is missing or invalid");
    for (std::size_t i = 0; i < items.size(); ++i) validate_process_text(items[i], "cloud argv item " + std::to_string(i));
    const std::string json = write_text_array(items);
    if (json.size() > ENCODED_ARGV_JSON_LIMIT) refuse("cloud argv exceeds the encoded command safety limit");
    return base64url_unpadded(json);
}

std::vector<std::string> decode_argv(const std::string& payload) {
    if (payload.empty() || payload.size() > ENCODED_ARGV_TEXT_LIMIT) refuse("encoded cloud argv is missing or too large");
    for (char c : payload)
        if (sextet(c) < 0) refuse("encoded cloud argv contains unsupported characters");
    std::string padded = payload;
    while (padded.size() % 4 != 0) padded.push_back('=');
    std::string bytes;
    if (!base64url_decode(padded, bytes)) refuse("encoded cloud argv is invalid");
    JsonValue value;
    try {
        if (!is_valid_utf8(bytes)) refuse("encoded cloud argv is invalid");
        value = parse_json(bytes);
    } catch (const WorkerError&) {
        refuse("encoded cloud argv is invalid");
    }
    if (bytes.size() > ENCODED_ARGV_JSON_LIMIT || !value.is_array()) refuse("decoded cloud argv is invalid");
    const auto& items = std::get<JsonArray>(value.value);
    if (items.empty() || items.size() > DECODED_ARGV_ITEM_LIMIT) refuse("decoded cloud argv is invalid");
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const JsonValue& item : items) {
        if (!item.is_string()) refuse("decoded cloud argv is invalid");
        out.push_back(std::get<std::string>(item.value));
    }
    for (std::size_t i = 0; i < out.size(); ++i) validate_process_text(out[i], "decoded cloud argv item " + std::to_string(i));
    return out;
}

}  // namespace quvela::worker
