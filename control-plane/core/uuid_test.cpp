/*
 * Checks Uuid against Python's own uuid module instead of hand-written results. Each comparison
 * sends its texts through python_lines, which runs a small script and returns its output lines,
 * and then matches line i with text i. Version-5 names and the lenient parse must agree with
 * Python, one test pins inputs where the two differ on purpose, and the last feeds generated
 * version-4 ids back through parse and Python. The pairing is by position, so each script must
 * print exactly one line per input, and the tests assert the counts before indexing.
 */
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "core/errors.hpp"
#include "support/python.hpp"

namespace quvela {
namespace {

// Two digits per byte, high half first: 0xe9 gives "e9". Reading each byte as unsigned char
// matters, because a plain char may be signed and a byte from 0x80 up would then give a negative
// index into digits.
std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Appends one code point as one to four UTF-8 bytes. Shifts bind tighter than & and |, so U+00E9
// gives 0xc0 | 3 = 0xc3 and then 0x80 | 0x29 = 0xa9. Surrogates are not rejected here; the caller
// must keep them out, since Python's strict decoding would raise on them.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// Each text goes to Python as the hex of its bytes, so that any character,
// line breaks included, arrives unchanged.
std::vector<std::string> python_lines(const char* program, const std::vector<std::string>& texts) {
    std::string input;
    // An empty text still sends its own newline, so it arrives as an empty line and keeps its
    // place in the results.
    for (const std::string& t : texts) input += to_hex(t) + "\n";
    std::istringstream out(testing::python_output(program, input));
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

TEST(Uuid, V5UrlEqualsPythonForAsciiAndNonAsciiNames) {
    std::vector<std::string> names = {
        "",
        "local:8a0f3c52-4b1e-4c7e-9a55-1f2e3d4c5b6a:3f6c1e2a-0b9d-4e8f-a7c6-5d4e3f2a1b0c:"
        "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d",
        "https://example.org/a?b=c#d",
        "caf\xc3\xa9",
        "\xe4\xb8\xad\xe6\x96\x87",
        "\xf0\x9f\xa7\xaa flask",
        "line\nbreak\ttab\x7f",
    };
    // A fixed seed starts the generator in the same state on each run, so a failing name can be
    // produced again with the same standard library.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> length(0, 80), kind(0, 3);
    for (int i = 0; i < 400; ++i) {
        std::string name;
        // The length counts code points, not bytes: 80 characters of the four-byte kind make a
        // name of 320 bytes. The four kinds match the four branches of append_utf8.
        for (int n = length(rng); n > 0; --n) {
            switch (kind(rng)) {
                case 0: name.push_back(static_cast<char>(std::uniform_int_distribution<int>(0x20, 0x7e)(rng))); break;
                case 1: append_utf8(name, std::uniform_int_distribution<char32_t>(0x80, 0x7ff)(rng)); break;
                case 2: {
                    char32_t cp = std::uniform_int_distribution<char32_t>(0x800, 0xfffd)(rng);
                    // Moves the surrogate range down onto valid characters, for example 0xd800 to
                    // 0xd000 and 0xdfff to 0xd7ff.
                    if (cp >= 0xd800 && cp <= 0xdfff) cp -= 0x800;  // no surrogates
                    append_utf8(name, cp);
                    break;
                }
                default: append_utf8(name, std::uniform_int_distribution<char32_t>(0x10000, 0x10ffff)(rng));
            }
        }
        names.push_back(name);
    }
    std::vector<std::string> expected = python_lines(R"(
import sys, uuid
for line in sys.stdin:
    print(uuid.uuid5(uuid.NAMESPACE_URL, bytes.fromhex(line.strip()).decode("utf-8")))
)",
                                                     names);
    ASSERT_EQ(expected.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        Uuid id = Uuid::v5_url(names[i]);
        // The message shows the name in hex, since it may hold control characters or line breaks.
        EXPECT_EQ(id.str(), expected[i]) << to_hex(names[i]);
        EXPECT_EQ(id.version(), 5);
    }
}

TEST(Uuid, LenientParseEqualsPython) {
    const std::string canonical = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
    const std::vector<std::string> texts = {
        canonical,
        "6BA7B811-9DAD-11D1-80B4-00C04FD430C8",
        "6ba7b8119dad11d180b400c04fd430c8",
        "{6ba7b811-9dad-11d1-80b4-00c04fd430c8}",
        "{{6ba7b811-9dad-11d1-80b4-00c04fd430c8}",
        "}6ba7b811-9dad-11d1-80b4-00c04fd430c8{",
        "urn:uuid:6ba7b811-9dad-11d1-80b4-00c04fd430c8",
        "URN:UUID:6ba7b811-9dad-11d1-80b4-00c04fd430c8",
        "uuid:6ba7b811-9dad-11d1-80b4-00c04fd430c8",
        "6ba7b811-urn:9dad-11d1-80b4-00c04fd430c8",
        "uurn:rn:6ba7b811-9dad-11d1-80b4-00c04fd430c8",
        "{urn:uuid:6ba7b811-9dad-11d1-80b4-00c04fd430c8}",
        "urn:{6ba7b811-9dad-11d1-80b4-00c04fd430c8}",
        "6-b-a-7b811-9dad-11d1-80b4-00c04fd430c8----",
        "6ba7b811-9dad-11d1-80b4-00c04fd430c",
        "6ba7b811-9dad-11d1-80b4-00c04fd430c88",
        "6ba7b811-9dad-11d1-80b4-00c04fd430cg",
        "6ba7b811-9dad-11d1-80b4-00c04fd430c8\n",
        " 6ba7b811-9dad-11d1-80b4-00c04fd430c8",
        "{6ba7b811-9dad-11d1-80b4-00c04fd430c8",
        "",
        "{}",
        "urn:uuid:",
        "00000000-0000-0000-0000-000000000000",
        "ffffffff-ffff-ffff-ffff-ffffffffffff",
        "6ba7b811-9dad-11d1-80b4-00c04fd430\xc3\xa9",
        "6ba7b81-19dad-11d1-80b4-00c04fd430c8",
        "6ba7b811-9dad-11d1-80b4-00c04fd430C8",
        "6ba7b811-9dad-11d1-80b4-00c04fd430c\x80",
        "6ba7b811-9dad-11d1-80b4-00c04fd430c\xff",
        "6ba7b811-9dad-11d1-80b4-00c04fd430c/",
        "6ba7b811-9dad-11d1-80b4-00c04fd430c:",
        "6ba7b811-9dad-11d1-80b4-00c04fd430c`",
    };
    // The bytes \x80 and \xff are not valid UTF-8 here, so decode raises UnicodeDecodeError. That
    // is a ValueError, so those texts print "refused" like any malformed UUID and the script goes
    // on to the next line.
    std::vector<std::string> expected = python_lines(R"(
import sys, uuid
for line in sys.stdin:
    try:
        print(uuid.UUID(bytes.fromhex(line.strip()).decode("utf-8")))
    except ValueError:
        print("refused")
)",
                                                     texts);
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::optional<Uuid> ours = Uuid::parse(texts[i]);
        EXPECT_EQ(ours ? ours->str() : "refused", expected[i]) << '"' << texts[i] << '"';
        // The strict reading takes exactly the texts the lenient one reads
        // and str() writes back unchanged.
        std::optional<Uuid> canonical_only = Uuid::parse_canonical(texts[i]);
        // An upper-case text parses, but str() gives it back in lower case, so the strict reading
        // must refuse it. A text that parse refuses must be refused here too.
        if (ours && ours->str() == texts[i])
            EXPECT_EQ(canonical_only, ours) << '"' << texts[i] << '"';
        else
            EXPECT_FALSE(canonical_only) << '"' << texts[i] << '"';
    }
    EXPECT_EQ(Uuid::parse_or_throw("{6BA7B811-9DAD-11D1-80B4-00C04FD430C8}").str(), canonical);
    try {
        Uuid::parse_or_throw("not-a-uuid");
        // Reached only when nothing was thrown; without it a call that accepts the text would pass
        // unnoticed.
        ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "badly formed hexadecimal UUID string");
    }
}

// Python's last step is int(hex, 16), which also takes a sign, "0x",
// underscores, surrounding white space and non-ASCII digits. No identifier
// holds those; they stay refused here.
TEST(Uuid, RefusesWhatOnlyPythonsIntWouldTake) {
    // Every text is 32 characters long, so Python's length check lets it through to int(). The
    // last one is 33 bytes, as its first digit takes two, and its literal is split so that "ba" is
    // not read as part of the hex escape.
    const std::vector<std::string> texts = {
        "0x6ba7b8119dad11d180b400c04fd430",
        "+6ba7b8119dad11d180b400c04fd430c",
        " 6ba7b8119dad11d180b400c04fd430c",
        "6ba7b811_9dad11d180b400c04fd430c",
        "\xd9\xa1" "ba7b8119dad11d180b400c04fd430c8",
    };
    std::vector<std::string> python = python_lines(R"(
import sys, uuid
for line in sys.stdin:
    try:
        print(uuid.UUID(bytes.fromhex(line.strip()).decode("utf-8")))
    except ValueError:
        print("refused")
)",
                                                   texts);
    ASSERT_EQ(python.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Confirms that Python really accepts the text; otherwise the refusal below would show no
        // difference between the two.
        EXPECT_NE(python[i], "refused") << texts[i];
        EXPECT_FALSE(Uuid::parse(texts[i])) << texts[i];
    }
}

TEST(Uuid, RandomV4IsVersionFourVariantRfcAndUnique) {
    std::set<Uuid> seen;
    std::vector<std::string> texts;
    for (int i = 0; i < 2000; ++i) {
        Uuid id = Uuid::random_v4();
        // insert reports false for a value already in the set, so a repeated id fails at once.
        EXPECT_TRUE(seen.insert(id).second);
        EXPECT_EQ(id.version(), 4);
        // The top two bits of byte 8 must be 10, so the byte lies between 0x80 and 0xbf.
        EXPECT_EQ(id.bytes()[8] & 0xc0, 0x80);
        EXPECT_EQ(Uuid::parse(id.str()), id);
        EXPECT_EQ(Uuid::parse(id.hex()), id);
        // All 2000 ids are checked here, but only the first 50 also go to Python.
        if (i < 50) texts.push_back(id.str());
    }
    std::vector<std::string> python = python_lines(R"(
import sys, uuid
for line in sys.stdin:
    u = uuid.UUID(bytes.fromhex(line.strip()).decode())
    print(u.version, u.variant == uuid.RFC_4122, str(u) == bytes.fromhex(line.strip()).decode())
)",
                                                   texts);
    ASSERT_EQ(python.size(), texts.size());
    for (const std::string& line : python) EXPECT_EQ(line, "4 True True");
    EXPECT_TRUE(Uuid().is_nil());
    EXPECT_FALSE(Uuid::random_v4().is_nil());
    EXPECT_EQ(Uuid().str(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace quvela
