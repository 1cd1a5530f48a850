/*
 * Encodes and strictly decodes base64 in two alphabets that differ in their last two letters.
 * Decoding goes through tables computed at compile time from the same alphabet strings the encoder
 * uses, so both directions agree. base64_decode_append does the decoding work, and the other
 * decoders call it or each other; the unpadded URL forms only strip or restore "=" around the
 * padded ones.
 */
#include "portable/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace quvela {

namespace {

constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

// Maps each byte value to its sextet 0..63, or to -1 outside the alphabet. "=" gets -1 as well,
// which is how misplaced padding is refused.
constexpr Table table_of(const char* alphabet) {
    Table table {};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr Table STANDARD_TABLE = table_of(STANDARD);
constexpr Table URL_TABLE = table_of(URL);

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
    const char* letters = alphabet == Base64Alphabet::standard ? STANDARD : URL;
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8. The
    // code below fills exactly this size.
    out.resize((bytes.size() + 2) / 3 * 4);
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, read as four sextets from the top: "foo" is 0x666F6F, so 25,
        // 38, 61, 47, which is "Zm9v".
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        *o++ = letters[v >> 18];
        *o++ = letters[(v >> 12) & 63];
        *o++ = letters[(v >> 6) & 63];
        *o++ = letters[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes remain and the missing low bits stay zero, as the decoder demands: "f"
        // gives sextets 25 and 32, then "==".
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
        *o++ = letters[v >> 18];
        *o++ = letters[(v >> 12) & 63];
        *o++ = rest == 2 ? letters[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    return out;
}

bool base64_decode_append(std::string_view text, std::string& out, Base64Alphabet alphabet,
                          Base64LineBreaks line_breaks) {
    // Breaks are removed before any group is formed, so they may even split the padding. The call
    // below passes refused, so it recurses only once.
    if (line_breaks == Base64LineBreaks::skipped && text.find_first_of("\r\n") != std::string_view::npos) {
        std::string joined;
        joined.reserve(text.size());
        std::copy_if(text.begin(), text.end(), std::back_inserter(joined), [](char c) { return c != '\r' && c != '\n'; });
        return base64_decode_append(joined, out, alphabet, Base64LineBreaks::refused);
    }
    if (text.size() % 4 != 0) return false;
    const Table& table = alphabet == Base64Alphabet::standard ? STANDARD_TABLE : URL_TABLE;
    const std::size_t start = out.size();
    // Room for the text without padding, trimmed at the end. The resize may move the buffer, so
    // `text` must not point into `out`.
    out.resize(start + text.size() / 4 * 3);
    char* o = out.data() + start;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pads = 0;
        // Padding counts only at the end of the last group. In "Z===" two are taken as padding and
        // the third fails the table lookup.
        if (last && in[i + 3] == '=') pads = in[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (int k = 0; k < 4 - pads; ++k) {
            const int sextet = table[in[i + static_cast<std::size_t>(k)]];
            if (sextet < 0) {
                out.resize(start);
                return false;
            }
            v = (v << 6) | static_cast<std::uint32_t>(sextet);
        }
        if (pads == 2) {
            // Two sextets hold 12 bits, 8 of them data: "Zg==" gives 0x660 and the byte 0x66,
            // while "Zh==" gives 0x661 and is refused.
            if (v & 0xF) {  // bits beyond the one byte the group carries
                out.resize(start);
                return false;
            }
            *o++ = static_cast<char>(v >> 4);
        } else if (pads == 1) {
            // Three sextets hold 18 bits, 16 of them data, so the lowest two must be zero.
            if (v & 0x3) {
                out.resize(start);
                return false;
            }
            *o++ = static_cast<char>(v >> 10);
            *o++ = static_cast<char>((v >> 2) & 0xFF);
        } else {
            *o++ = static_cast<char>(v >> 16);
            *o++ = static_cast<char>((v >> 8) & 0xFF);
            *o++ = static_cast<char>(v & 0xFF);
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return true;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                         Base64LineBreaks line_breaks) {
    std::string out;
    if (!base64_decode_append(text, out, alphabet, line_breaks)) return std::nullopt;
    return out;
}

std::string base64url_unpadded(std::string_view bytes) {
    std::string out = base64_encode(bytes, Base64Alphabet::url);
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::optional<std::string> base64url_unpadded_decode(std::string_view text) {
    // A lone character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1 || text.find('=') != std::string_view::npos) return std::nullopt;
    std::string padded(text);
    // Remainders 2 and 3 get two and one "="; the outer % 4 keeps a whole number of groups from
    // getting four.
    padded.append((4 - text.size() % 4) % 4, '=');
    return base64_decode(padded, Base64Alphabet::url);
}

}  // namespace quvela
