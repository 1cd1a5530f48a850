#include "core/text.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <cstdint>
#include <optional>
#include <random>
#include <sstream>

#include "core/errors.hpp"
#include "support/python.hpp"

namespace quvela::text {
namespace {

using quvela::testing::python_output;

TEST(Utf8, ValidationTable) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9", true},                  // é
        {"\xe2\x82\xac", true},              // €
        {"\xf0\x9f\x98\x80", true},          // 😀
        {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
        {"\xef\xbf\xbf", true},              // U+FFFF, a noncharacter but valid
        {std::string("a\0b", 3), true},      // NUL is a code point
        {"\xc0\x80", false},                 // overlong NUL
        {"\xc1\xbf", false},                 // overlong
        {"\xe0\x80\xaf", false},             // overlong
        {"\xf0\x80\x80\xaf", false},         // overlong
        {"\xed\xa0\x80", false},             // U+D800, a surrogate
        {"\xed\xbf\xbf", false},             // U+DFFF
        {"\xf4\x90\x80\x80", false},         // U+110000
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\x80", false},                     // lone continuation
        {"\xc3", false},                     // truncated at the end
        {"\xe2\x82", false},
        {"\xe2\x82" "a", false},             // truncated in the middle
        {"\xf0\x9f\x98", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << hex_lower(c.bytes);
        if (c.valid) EXPECT_NO_THROW(require_utf8(c.bytes));
        else EXPECT_THROW(require_utf8(c.bytes, "name"), ValueError) << hex_lower(c.bytes);
    }
    try {
        require_utf8("\xff", "project name");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "project name is not valid UTF-8");
    }
}

TEST(Utf8, LengthAndCutCountCodePoints) {
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
    EXPECT_EQ(length(text), 5u);
    const std::string_view expected[] = {"", "a", "a\xc3\xa9", "a\xc3\xa9\xe2\x82\xac",
                                         "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", text, text};
    for (std::size_t n = 0; n < std::size(expected); ++n) EXPECT_EQ(cut(text, n), expected[n]) << n;
    // Cutting every prefix of every length keeps valid UTF-8 valid.
    for (std::size_t n = 0; n <= 6; ++n) EXPECT_TRUE(is_valid_utf8(cut(text, n)));

    // An invalid byte counts as one code point; a cut never swallows the
    // valid sequence that follows it.
    const std::string broken = "\xe2\x82" "\xc3\xa9";
    EXPECT_EQ(length(broken), 3u);
    EXPECT_EQ(cut(broken, 2), "\xe2\x82");
    EXPECT_EQ(cut(broken, 3), broken);
}

TEST(Utf8, DecodeEncode) {
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    EXPECT_EQ(decode(text), (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
    EXPECT_EQ(encode(decode(text)), text);
    EXPECT_EQ(decode("\xe2\x82" "a\xff"), (std::u32string{0xFFFD, 0xFFFD, U'a', 0xFFFD}));
    // What cannot be UTF-8 is written as U+FFFD rather than as bad bytes.
    EXPECT_EQ(encode(char32_t{0xD800}), "\xef\xbf\xbd");
    EXPECT_EQ(encode(char32_t{0x110000}), "\xef\xbf\xbd");
    EXPECT_EQ(encode(char32_t{0x10FFFF}), "\xf4\x8f\xbf\xbf");
}

// The code points whose case mappings change the length or leave ASCII: the
// ones where a byte-wise or one-to-one mapping goes wrong.
TEST(Utf8, LossyDecodingReplacesEachBadByte) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::string bad = "\xef\xbf\xbd";
    const Case cases[] = {
        {"", ""},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a replacement character already there stays one
        {"\xff", bad},
        {"a\x80" "b", "a" + bad + "b"},
        {"\xc0\x80", bad + bad},                     // overlong: two bad bytes
        {"\xed\xa0\x80", bad + bad + bad},           // a surrogate
        {"\xf4\x90\x80\x80", bad + bad + bad + bad},  // beyond U+10FFFF
        {"\xe2\x82", bad + bad},                     // truncated at the end
        // The byte after a bad one is read again: here it starts a valid sequence.
        {"\xe2\xc3\xa9", bad + "\xc3\xa9"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_valid_utf8(c.bytes), c.text) << hex_lower(c.bytes);
}

TEST(CaseMapping, SpecialCodePoints) {
    struct Case {
        const char* text;
        const char* lower;
        const char* upper;
        const char* casefold;
    };
    const Case cases[] = {
        {"\xc3\x9f", "\xc3\x9f", "SS", "ss"},                 // ß
        {"\xef\xac\x81", "\xef\xac\x81", "FI", "fi"},         // ﬁ
        {"\xc4\xb0", "i\xcc\x87", "\xc4\xb0", "i\xcc\x87"},   // İ lowers to two code points
        {"\xc4\xb1", "\xc4\xb1", "I", "\xc4\xb1"},            // ı
        {"\xc5\xbf", "\xc5\xbf", "S", "s"},                   // ſ
        {"\xe2\x84\xaa", "k", "\xe2\x84\xaa", "k"},           // K KELVIN SIGN
        {"\xce\x90", "\xce\x90", "\xce\x99\xcc\x88\xcc\x81", "\xce\xb9\xcc\x88\xcc\x81"},  // ΐ
        {"Stra\xc3\x9f" "e", "stra\xc3\x9f" "e", "STRASSE", "strasse"},
        {"I", "i", "I", "i"},
        {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82",  // ΟΔΟΣ: final sigma
         "\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x83"},
    };
    std::string input;
    for (const Case& c : cases) {
        EXPECT_EQ(lower(c.text), c.lower) << c.text;
        EXPECT_EQ(upper(c.text), c.upper) << c.text;
        EXPECT_EQ(casefold(c.text), c.casefold) << c.text;
        input += std::string(c.text) + '\0';
    }
    // The table itself is CPython's.
    const std::string expected_by_python = python_output(R"(
import sys
for t in sys.stdin.buffer.read().decode().split('\0')[:-1]:
    sys.stdout.buffer.write(b'\0'.join(s.encode() for s in (t.lower(), t.upper(), t.casefold())) + b'\1')
)", input);
    std::string ours;
    for (const Case& c : cases)
        ours += std::string(c.lower) + '\0' + c.upper + '\0' + c.casefold + '\1';
    EXPECT_EQ(ours, expected_by_python);
}

TEST(CaseMapping, IgnoresTheProcessLocale) {
    const icu::Locale previous = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    // Under a Turkish locale "I" would lower to dotless ı and "i" upper to İ.
    EXPECT_EQ(lower("TITLE \xc3\x89"), "title \xc3\xa9");
    EXPECT_EQ(upper("title \xc3\xa9"), "TITLE \xc3\x89");
    icu::Locale::setDefault(previous, status);
}

TEST(CaseMapping, InvalidBytesBecomeReplacementCharacters) {
    EXPECT_EQ(upper("\xc3\xa9\xff"), "\xc3\x89\xef\xbf\xbd");
    EXPECT_EQ(lower("A\xe2\x82"), "a\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(casefold("\x80"), "\xef\xbf\xbd");
}

TEST(WhiteSpace, PythonSetIsNotIcuNorPcre2) {
    // U+001C..U+001F are white space for Python (not for PCRE2's \s); U+180E
    // and U+200B are not (U+180E is for PCRE2, U+200B for some libraries).
    for (char32_t c : {0x1Cu, 0x1Fu, 0x85u, 0xA0u, 0x2007u, 0x202Fu, 0x3000u}) EXPECT_TRUE(is_space(c)) << static_cast<std::uint32_t>(c);
    for (char32_t c : {0x180Eu, 0x200Bu, 0xFEFFu, 0x00u, 0x7Fu}) EXPECT_FALSE(is_space(c)) << static_cast<std::uint32_t>(c);
    EXPECT_FALSE(is_space(std::string_view{}));
    EXPECT_TRUE(is_space(" \t\xe3\x80\x80"));
    EXPECT_FALSE(is_space(" \xff"));
}

TEST(WhiteSpace, StripTable) {
    struct Case {
        std::string text, strip, lstrip, rstrip;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {"  ", "", "", ""},
        {" a b ", "a b", "a b ", " a b"},
        {"\xe3\x80\x80x\xc2\x85", "x", "x\xc2\x85", "\xe3\x80\x80x"},
        {"\x1fx\x1c", "x", "x\x1c", "\x1fx"},
        {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b",
         "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B stays
        // Invalid bytes are kept, and never taken for white space.
        {" \xff ", "\xff", "\xff ", " \xff"},
        {" \xc2", "\xc2", "\xc2", " \xc2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strip(c.text), c.strip) << hex_lower(c.text);
        EXPECT_EQ(lstrip(c.text), c.lstrip) << hex_lower(c.text);
        EXPECT_EQ(rstrip(c.text), c.rstrip) << hex_lower(c.text);
    }
}

// Every code point against Debian's CPython 3.11 in one process. ICU 72 is
// Unicode 15 while CPython 3.11 is Unicode 14, so code points that Python
// calls unassigned (category Cn) are left out: ICU may know them. Surrogates
// are compared by their properties only, since UTF-8 cannot carry them.
TEST(PythonParity, EveryCodePoint) {
    const std::string out = python_output(R"(
import sys, unicodedata
assert unicodedata.unidata_version == '14.0.0', unicodedata.unidata_version
props = []
cases = []
for cp in range(0x110000):
    c = chr(cp)
    cat = unicodedata.category(c)
    bits = (c.isspace() | c.isdigit() << 1 | c.isdecimal() << 2 | c.isalpha() << 3
            | c.isalnum() << 4 | ((c + 'x' + c).strip() == 'x') << 5 | c.isnumeric() << 6)
    props.append('%s%02x' % (cat, bits))
    if cat not in ('Cn', 'Cs') and (c.lower() != c or c.upper() != c or c.casefold() != c):
        cases.append('%x\t%s\t%s\t%s\n' % (cp, c.lower(), c.upper(), c.casefold()))
out = sys.stdout.buffer
out.write(''.join(props).encode() + b'\n')
out.write(''.join(cases).encode('utf-8'))
)");
    ASSERT_EQ(out.size() > 0x110000 * 4, true);
    const std::string_view props(out.data(), 0x110000 * 4);
    ASSERT_EQ(out[0x110000 * 4], '\n');

    struct Mapped {
        std::string lower, upper, casefold;
    };
    std::vector<std::optional<Mapped>> mapped(0x110000);
    {
        std::istringstream lines(out.substr(0x110000 * 4 + 1));
        std::string line;
        std::size_t count = 0;
        while (std::getline(lines, line)) {
            const std::vector<std::string> f = split(line, '\t');
            ASSERT_EQ(f.size(), 4u) << line;
            mapped[std::stoul(f[0], nullptr, 16)] = Mapped{f[1], f[2], f[3]};
            ++count;
        }
        ASSERT_GT(count, 2000u);
    }

    std::size_t compared = 0, failures = 0;
    auto fail = [&](char32_t cp, std::string_view what, std::string_view ours, std::string_view theirs) {
        if (++failures <= 40)
            ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp) << " " << what
                          << ": ours " << ours << ", Python " << theirs;
    };
    for (char32_t cp = 0; cp < 0x110000; ++cp) {
        const std::string_view p = props.substr(cp * 4, 4);
        const std::string_view category = p.substr(0, 2);
        if (category == "Cn") continue;
        ++compared;
        const unsigned bits = std::stoul(std::string(p.substr(2)), nullptr, 16);
        auto flag = [&](unsigned bit) { return ((bits >> bit) & 1) != 0; };
        const auto yes = [](bool b) { return b ? "true" : "false"; };
        if (general_category(cp) != category) fail(cp, "category", general_category(cp), category);
        if (is_space(cp) != flag(0)) fail(cp, "isspace", yes(is_space(cp)), yes(flag(0)));
        if (is_digit(cp) != flag(1)) fail(cp, "isdigit", yes(is_digit(cp)), yes(flag(1)));
        if (is_decimal(cp) != flag(2)) fail(cp, "isdecimal", yes(is_decimal(cp)), yes(flag(2)));
        if (is_alpha(cp) != flag(3)) fail(cp, "isalpha", yes(is_alpha(cp)), yes(flag(3)));
        if (is_alnum(cp) != flag(4)) fail(cp, "isalnum", yes(is_alnum(cp)), yes(flag(4)));
        if (is_numeric(cp) != flag(6)) fail(cp, "isnumeric", yes(is_numeric(cp)), yes(flag(6)));
        if (category == "Cs") continue;

        const std::string c = encode(cp);
        if (is_space(c) != flag(0)) fail(cp, "isspace(text)", yes(is_space(c)), yes(flag(0)));
        if (is_digit(c) != flag(1)) fail(cp, "isdigit(text)", yes(is_digit(c)), yes(flag(1)));
        if (is_alnum(c) != flag(4)) fail(cp, "isalnum(text)", yes(is_alnum(c)), yes(flag(4)));
        const std::string padded = c + "x" + c;
        const std::string stripped = strip(padded);
        if ((stripped == "x") != flag(5)) fail(cp, "strip", hex_lower(stripped), flag(5) ? "78" : "unchanged");
        if (!flag(5) && stripped != padded) fail(cp, "strip", hex_lower(stripped), hex_lower(padded));

        const Mapped identity{c, c, c};
        const Mapped& expected = mapped[cp] ? *mapped[cp] : identity;
        if (lower(c) != expected.lower) fail(cp, "lower", hex_lower(lower(c)), hex_lower(expected.lower));
        if (upper(c) != expected.upper) fail(cp, "upper", hex_lower(upper(c)), hex_lower(expected.upper));
        if (casefold(c) != expected.casefold)
            fail(cp, "casefold", hex_lower(casefold(c)), hex_lower(expected.casefold));
    }
    EXPECT_EQ(failures, 0u);
    EXPECT_GT(compared, 280'000u);
}

// Seeded random texts mixing cased letters, final-sigma contexts, combining
// marks, digits and white space, against CPython's str methods.
TEST(PythonParity, RandomTexts) {
    const std::vector<std::string> pool = {
        "a", "Z", " ", "\t", "\n", "\x1c", "\xc2\x85", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8",
        "\xce\xa3", "\xcf\x83", "\xcf\x82", "\xce\xb1", "\xce\x91",  // Σ σ ς α Α
        "\xcc\x81", "\xcd\x85", "'", ".", "-",                       // combining acute, ypogegrammeni
        "\xc3\x9f", "\xc4\xb0", "\xc4\xb1", "\xc5\xbf", "\xe2\x84\xaa", "\xef\xac\x81", "\xc7\x85",
        "7", "\xd9\xa3", "\xc2\xb2", "\xe2\x91\xa0", "\xe4\xb8\x83", "\xe2\x85\xa0",  // ٣ ² ① 七 Ⅰ
        "\xf0\x90\x90\x80", "\xf0\x9d\x90\x80", "\xf0\x9f\x98\x80", "\xe2\x80\x8b"};
    std::mt19937 random(20261215);
    std::vector<std::string> texts;
    std::string input;
    for (int i = 0; i < 3000; ++i) {
        std::string t;
        const int n = static_cast<int>(random() % 7);
        for (int j = 0; j < n; ++j) t += pool[random() % pool.size()];
        input += t + '\0';
        texts.push_back(std::move(t));
    }
    const std::string out = python_output(R"(
import sys
res = []
for t in sys.stdin.buffer.read().decode().split('\0')[:-1]:
    flags = ''.join('1' if f else '0' for f in (t.isspace(), t.isdigit(), t.isdecimal(), t.isalpha(), t.isalnum(), t.isnumeric()))
    res.append('\0'.join((t.lower(), t.upper(), t.casefold(), t.strip(), t.lstrip(), t.rstrip(), flags)))
sys.stdout.buffer.write('\1'.join(res).encode())
)", input);
    const std::vector<std::string> records = split(out, '\1');
    ASSERT_EQ(records.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        const std::string flags = std::string(is_space(t) ? "1" : "0") + (is_digit(t) ? "1" : "0") +
                                  (is_decimal(t) ? "1" : "0") + (is_alpha(t) ? "1" : "0") +
                                  (is_alnum(t) ? "1" : "0") + (is_numeric(t) ? "1" : "0");
        const std::vector<std::string> ours = {lower(t), upper(t), casefold(t), strip(t),
                                               lstrip(t), rstrip(t), flags};
        EXPECT_EQ(join(ours, std::string(1, '\0')), records[i]) << hex_lower(t);
    }
}

TEST(Helpers, SplitJoinAsciiHex) {
    EXPECT_EQ(split("", ','), std::vector<std::string>{""});
    EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
    EXPECT_EQ(join({}, ","), "");
    // ASCII helpers leave non-ASCII bytes alone.
    EXPECT_EQ(ascii_lower("Bearer \xc3\x89X"), "bearer \xc3\x89x");
    EXPECT_TRUE(starts_with_ignore_ascii_case("BEARER abc", "Bearer "));
    EXPECT_FALSE(starts_with_ignore_ascii_case("Bear", "Bearer "));
    EXPECT_TRUE(equals_ignore_ascii_case("Content-Type", "content-TYPE"));
    EXPECT_TRUE(equals_ignore_ascii_case("", ""));
    EXPECT_FALSE(equals_ignore_ascii_case("Content-Type", "Content-Typ"));
    EXPECT_FALSE(equals_ignore_ascii_case("\xc3\x89", "\xc3\xa9"));  // É and é: ASCII only
    EXPECT_FALSE(equals_ignore_ascii_case("[", "{"));  // 0x5B and 0x7B differ by the case bit only
    EXPECT_EQ(hex_lower(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
    EXPECT_EQ(hex_lower(""), "");
}

TEST(Helpers, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("token", "token"));
    EXPECT_FALSE(constant_time_equal("token", "tokem"));
    EXPECT_FALSE(constant_time_equal("token", "token "));
    EXPECT_FALSE(constant_time_equal("", "x"));
    EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace quvela::text
