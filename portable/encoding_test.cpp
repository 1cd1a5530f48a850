/*
 * Checks each encoder and decoder on fixed texts. One table drives both percent decoders, so each
 * input shows where the lenient one leaves a "%" alone and the strict one gives nothing.
 */
#include "portable/encoding.hpp"

#include <gtest/gtest.h>

namespace quvela::encoding {
namespace {

TEST(Encodings, HexPercentEncodingBothWaysAndTheHttpDate) {
    // The explicit length keeps the leading NUL; from a bare literal the string would end before
    // it.
    EXPECT_EQ(hex_lower(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
    EXPECT_EQ(uri_encode("a b/c~d.e_f-g+h%"), "a%20b%2Fc~d.e_f-g%2Bh%25");
    EXPECT_EQ(uri_encode("a b/c", true), "a%20b/c");
    EXPECT_EQ(uri_encode("\xc3\xa9"), "%C3%A9");
    EXPECT_EQ(percent_encode("a~b c", [](unsigned char c) { return c >= 'a' && c <= 'z'; }), "a%7Eb%20c");

    struct Case {
        std::string text;
        std::string lenient;
        std::optional<std::string> strict;
    };
    for (const Case& c :
         {Case{"a%2Fb", "a/b", "a/b"}, Case{"%41%4a%4A", "AJJ", "AJJ"}, Case{"100%", "100%", {}}, Case{"%4", "%4", {}},
          Case{"%zz", "%zz", {}}, Case{"a+b", "a+b", "a+b"}, Case{"%00", std::string(1, '\0'), std::string(1, '\0')}}) {
        EXPECT_EQ(percent_decode(c.text), c.lenient) << c.text;
        EXPECT_EQ(strict_percent_decode(c.text), c.strict) << c.text;
    }
    // The plus is read as a space only with the flag; the table above keeps "a+b" whole.
    EXPECT_EQ(percent_decode("a+b%20c", true), "a b c");

    EXPECT_EQ(http_date(std::chrono::system_clock::time_point(std::chrono::seconds(1797494400))),
              "Thu, 17 Dec 2026 08:00:00 GMT");
}

}  // namespace
}  // namespace quvela::encoding
