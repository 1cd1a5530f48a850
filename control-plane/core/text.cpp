/*
 * Walks UTF-8 one code point at a time through `step` and builds lengths, cuts, strips and
 * whole-text class tests on that walk, so they agree on where a bad byte begins and ends. Case
 * mapping uses a byte loop for ASCII and hands other text to ICU after `to_valid_utf8`. The class
 * tests on a text go through `all_of` to their code-point overloads. No state is kept between
 * calls. `cut` returns a view into its argument, so the caller's bytes must outlive the result.
 */
#include "core/text.hpp"

#include <openssl/crypto.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <array>

#include "core/errors.hpp"
#include "portable/utf8.hpp"

namespace quvela::text {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

struct Step {
    char32_t code_point;
    std::size_t size;  // bytes consumed, at least 1
    // Needed beside `code_point`, because a U+FFFD really present in the text decodes to the same
    // value as a bad byte.
    bool valid;
};

// One code point at `pos`. Overlong forms, surrogates and values beyond
// U+10FFFF are invalid; an invalid sequence consumes exactly one byte so that
// the following bytes are looked at again (they may start a valid sequence).
Step step(std::string_view text, std::size_t pos) {
    // For E2 82 61 this fails at E2 and again at 82, one byte each, then yields 'a'.
    if (const auto decoded = utf8::decode(text, pos)) return {decoded->code_point, decoded->size, true};
    return {REPLACEMENT, 1, false};
}

void append_utf8(std::string& out, char32_t c) { utf8::append(out, c); }

bool is_ascii(std::string_view text) {
    // Plain char may be signed: without the cast a byte such as 0xC3 would be negative and pass
    // for ASCII.
    for (char ch : text)
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    return true;
}

enum class Mapping { lower, upper, fold };

std::string map_case(std::string_view text, Mapping mapping) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& ch : out) {
            // Lowering and folding agree on ASCII, so both take the other branch.
            if (mapping == Mapping::upper) {
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            } else if (ch >= 'A' && ch <= 'Z') {
                ch = static_cast<char>(ch - 'A' + 'a');
            }
        }
        return out;
    }
    // ICU only ever sees well-formed input.
    const std::string input = to_valid_utf8(text);
    std::string out;
    // Only a hint, as a mapping can grow further: upper-casing U+0390 turns 2 bytes into 6.
    out.reserve(input.size() + input.size() / 4);
    icu::StringByteSink<std::string> sink(&out);
    // Must start as success, since ICU functions return without working when handed a failed
    // status.
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece piece(input.data(), static_cast<int32_t>(input.size()));
    // "" is the root locale: no Turkish dotless i or Lithuanian dot rules,
    // whatever the process's default locale is (nullptr would mean that).
    switch (mapping) {
        case Mapping::lower:
            icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
            break;
        case Mapping::upper:
            icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
            break;
        // Folding ignores context where lowering does not: a word-final capital sigma lowers to
        // U+03C2 but folds to U+03C3. Texts compared without case should therefore both be folded,
        // not lowered.
        case Mapping::fold:
            icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece, sink, nullptr, status);
            break;
    }
    // ICU warnings are negative codes and pass this test; only real errors throw.
    if (U_FAILURE(status))
        throw RuntimeError(std::string("case mapping failed: ") + u_errorName(status));
    return out;
}

// Every code point satisfies `pred`; false for empty or invalid text.
template <class Pred>
bool all_of(std::string_view text, Pred pred) {
    // Without this the loop would not run and empty text would satisfy every predicate.
    if (text.empty()) return false;
    for (std::size_t pos = 0; pos < text.size();) {
        const Step s = step(text, pos);
        if (!s.valid || !pred(s.code_point)) return false;
        pos += s.size;
    }
    return true;
}

// The numeric types nest in the callers: '7' is decimal, digit and numeric; superscript two is
// digit and numeric; Roman numeral one (U+2160) is numeric only.
int numeric_type(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return utf8::is_valid(text); }

std::string to_valid_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // A replacement takes three bytes for one, a growth of two, so the spare 8 bytes cover four
    // bad bytes before the string must reallocate.
    out.reserve(bytes.size() + 8);
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Step s = step(bytes, pos);
        append_utf8(out, s.code_point);
        pos += s.size;
    }
    return out;
}

void require_utf8(std::string_view text, std::string_view what) {
    if (!is_valid_utf8(text)) throw ValueError(std::string(what) + " is not valid UTF-8");
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    // Each step consumes at least one byte, so the byte count is an upper bound on the code
    // points.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Step s = step(text, pos);
        out.push_back(s.code_point);
        pos += s.size;
    }
    return out;
}

// Reverses `decode` for valid text only: a bad byte has already become U+FFFD and is written as EF
// BF BD.
std::string encode(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) append_utf8(out, c);
    return out;
}

std::string encode(char32_t code_point) {
    std::string out;
    append_utf8(out, code_point);
    return out;
}

std::size_t length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) pos += step(text, pos).size;
    return count;
}

std::string_view cut(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    // With "a\xc3\xa9z" and a count of 2, `pos` goes 0, 1, 3 and the result is the first three
    // bytes. A count past the end gives the whole text.
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += step(text, pos).size;
    return text.substr(0, pos);
}

bool is_space(char32_t c) {
    // CPython's white space: bidirectional classes WS, B and S plus category
    // Zs. Neither ICU's u_isspace nor PCRE2's \s is this set.
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The range ends just before U+200B, the zero width space, which Python does not
            // strip.
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_space(std::string_view text) {
    return all_of(text, [](char32_t c) { return is_space(c); });
}

std::string lstrip(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Step s = step(text, pos);
        if (!s.valid || !is_space(s.code_point)) break;
        pos += s.size;
    }
    return std::string(text.substr(pos));
}

std::string rstrip(std::string_view text) {
    // Scanning forward keeps sequence boundaries right without decoding
    // backwards; an invalid byte is never white space.
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Step s = step(text, pos);
        pos += s.size;
        // `pos` has already moved on, so `end` lands just past the last code point to keep. For "a
        // b " it becomes 1, then 3, and the final space leaves it at 3; text of white space alone
        // leaves it at 0.
        if (!s.valid || !is_space(s.code_point)) end = pos;
    }
    return std::string(text.substr(0, end));
}

// The temporary from `lstrip` lives until `rstrip` has copied its result, so the view into it
// stays valid.
std::string strip(std::string_view text) { return rstrip(lstrip(text)); }

std::string lower(std::string_view text) { return map_case(text, Mapping::lower); }
std::string upper(std::string_view text) { return map_case(text, Mapping::upper); }
std::string casefold(std::string_view text) { return map_case(text, Mapping::fold); }

bool is_digit(char32_t c) {
    const int type = numeric_type(c);
    return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool is_decimal(char32_t c) { return numeric_type(c) == U_NT_DECIMAL; }

bool is_numeric(char32_t c) { return numeric_type(c) != U_NT_NONE; }

// Combining marks and letter numbers are not letters: U+2160 fails here and is alphanumeric only
// through `is_numeric`.
bool is_alpha(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
            return true;
        default:
            return false;
    }
}

// CPython: isalpha or isdecimal or isdigit or isnumeric, and every decimal or
// digit is numeric too.
bool is_alnum(char32_t c) { return is_alpha(c) || is_numeric(c); }

bool is_digit(std::string_view text) {
    // The lambda picks the code-point overload; the bare overloaded name could not be deduced as
    // `Pred`.
    return all_of(text, [](char32_t c) { return is_digit(c); });
}
bool is_alnum(std::string_view text) {
    return all_of(text, [](char32_t c) { return is_alnum(c); });
}
bool is_alpha(std::string_view text) {
    return all_of(text, [](char32_t c) { return is_alpha(c); });
}
bool is_decimal(std::string_view text) {
    return all_of(text, [](char32_t c) { return is_decimal(c); });
}
bool is_numeric(std::string_view text) {
    return all_of(text, [](char32_t c) { return is_numeric(c); });
}

std::string general_category(char32_t c) {
    // Indexed by ICU's UCharCategory.
    static constexpr std::array<const char*, U_CHAR_CATEGORY_COUNT> names{
        "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd",
        "Nl", "No", "Zs", "Zl", "Zp", "Cc", "Cf", "Co", "Cs", "Pd",
        "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
    // Checked before the cast, as the largest char32_t values would turn negative in the signed
    // UChar32.
    if (c > 0x10FFFF) return "Cn";
    const auto category = static_cast<std::size_t>(u_charType(static_cast<UChar32>(c)));
    return category < names.size() ? names[category] : "Cn";
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Bytes from 0x80 up pass unchanged, so multi-byte sequences stay whole.
    for (char& ch : out) ch = ascii_lower(ch);
    return out;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
    // Ensures the `substr` below has the full prefix length. An empty prefix matches any text.
    if (text.size() < prefix.size()) return false;
    return ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    // Also keeps `b[i]` in range in the loop, which is bounded by `a` alone.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Yields one part more than there are separators, so the result is never empty. For "a,,b,"
// `start` goes 0, 2, 3, 5; at 5, the size of the text, `substr` is still allowed and adds the last
// empty part.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Undoes `split` when given the same separator. The reverse need not hold: a part containing the
// separator would split further, and an empty list and a list of one empty string both join to "".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // An empty view may hold a null pointer, so it never reaches the comparison.
    if (a.empty()) return true;
    // Reads all the bytes wherever the first difference lies. The result says only equal or not
    // and gives no ordering.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quvela::text
