/*
 * Checks the Json value type, its writer and its parser against hand-written tables and against a
 * real Python interpreter. The tables pin single rules of equality, layout, refusal and numeric
 * range. The two bulk tests build seeded random input, send it to Python in one batch through
 * testing::python_output, and walk the answers in the order the input was made. RandomDocuments
 * supplies the documents for the larger one, which writes them in each listed profile, compares
 * the bytes with json.dumps and parses the text back to the starting value.
 */
#include "portable/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "portable/error_kinds.hpp"
#include "support/python.hpp"

namespace quvela {
namespace {

using boost::multiprecision::cpp_int;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Shifts an arbitrary-precision 1, so the digits stay exact where 64-bit integers overflow:
// power_of_two(70) gives "1180591620717411303424".
std::string power_of_two(unsigned bits) {
    cpp_int v = 1;
    v <<= bits;
    return v.str();
}

// ---- values and equality ---------------------------------------------------

TEST(Json, KeepsIntegerWidthsAndDoublesApart) {
    EXPECT_TRUE(Json(5).is_int64());
    EXPECT_TRUE(Json(5.0).is_double());
    // The value decides the kind, not the C++ type: 2^63-1 passed as unsigned still becomes an
    // int64, and one more becomes a big integer.
    EXPECT_TRUE(Json(9223372036854775807ULL).is_int64());
    Json above = Json(9223372036854775808ULL);
    EXPECT_TRUE(above.is_big_integer());
    EXPECT_EQ(above.integer_text(), "9223372036854775808");
    EXPECT_TRUE(Json::integer_from_text("-9223372036854775808").is_int64());
    EXPECT_TRUE(Json::integer_from_text("-9223372036854775809").is_big_integer());
    // Integer text has no negative zero, so the sign is dropped; the double -0.0 keeps its sign.
    EXPECT_EQ(Json::integer_from_text("-0").as_int64(), 0);
    // integer_from_text is laxer than the parser: leading zeros are dropped here, while parse_json
    // refuses 01.
    EXPECT_EQ(Json::integer_from_text("007").as_int64(), 7);
    EXPECT_EQ(Json::integer_from_text("-000" + power_of_two(100)).integer_text(), "-" + power_of_two(100));
    for (const char* bad : {"", "-", "+1", "1.0", "1e3", " 1", "0x10", "--1"})
        EXPECT_THROW(Json::integer_from_text(bad), ValueError) << bad;
    // A big integer never narrows silently: as_int64 throws for 2^70, whereas as_double can return
    // it, a power of two being exact in a double.
    EXPECT_THROW(Json::integer_from_text(power_of_two(70)).as_int64(), ValueError);
    EXPECT_DOUBLE_EQ(Json::integer_from_text(power_of_two(70)).as_double(), std::ldexp(1.0, 70));
    EXPECT_STREQ(Json(true).kind_text(), "boolean");
    EXPECT_STREQ(Json::integer_from_text(power_of_two(70)).kind_text(), "integer");
    EXPECT_STREQ(Json(1.5).kind_text(), "number");
}

// Converting both sides to double would break this: INT64_MAX rounds up to 2^63 and would then
// equal 9223372036854775808.0, which the table forbids. Booleans are no numbers here, so true
// differs from 1, unlike in Python.
TEST(Json, EqualityComparesNumbersByExactValue) {
    Json big63 = Json::integer_from_text(power_of_two(63));
    Json big80 = Json::integer_from_text(power_of_two(80));
    struct Case {
        Json a, b;
        bool equal;
    } cases[] = {
        {Json(10), Json(10.0), true},
        {Json(10), Json(10.5), false},
        {Json(0), Json(-0.0), true},
        {Json(true), Json(1), false},
        {Json(false), Json(0.0), false},
        {Json(nullptr), Json(false), false},
        {big63, Json(9223372036854775808.0), true},
        {big63, Json(std::numeric_limits<std::int64_t>::max()), false},
        {Json(std::numeric_limits<std::int64_t>::max()), Json(9223372036854775808.0), false},
        {big80, Json(std::ldexp(1.0, 80)), true},
        {Json::integer_from_text(power_of_two(80) + "1"), Json(std::ldexp(1.0, 80)), false},
        // 2^80 + 1 rounds to 2^80 as a double, but the values differ.
        {Json::integer_from_text((cpp_int(1) << 80 | 1).str()), Json(std::ldexp(1.0, 80)), false},
        {Json::integer_from_text("-" + power_of_two(80)), Json(-std::ldexp(1.0, 80)), true},
        {big80, Json::integer_from_text(power_of_two(80)), true},
        {Json(std::numeric_limits<double>::quiet_NaN()), Json(std::numeric_limits<double>::quiet_NaN()), false},
        {Json("a"), Json("a"), true},
        {Json("a"), Json("b"), false},
        {Json::array({1, 2}), Json::array({1.0, 2}), true},
        {Json::array({1, 2}), Json::array({2, 1}), false},
        {Json::object({{"a", 1}, {"b", 2}}), Json::object({{"b", 2}, {"a", 1.0}}), true},
        {Json::object({{"a", 1}}), Json::object({{"a", 1}, {"b", 2}}), false},
        {Json::object({{"a", 1}}), Json::object({{"b", 1}}), false},
    };
    for (const Case& c : cases) {
        // The message is built only when the check fails. That matters for the NaN row, since
        // write_json throws on NaN.
        EXPECT_EQ(c.a == c.b, c.equal) << write_json(c.a) << " vs " << write_json(c.b);
        // The swapped order is checked too, because operands of different kinds can take a
        // different path on each side.
        EXPECT_EQ(c.b == c.a, c.equal) << write_json(c.b) << " vs " << write_json(c.a);
    }
}

// Both lists hold k0 to k199 with the same values, one ascending and one descending, so only a
// comparison by key finds them equal.
TEST(Json, BigObjectsCompareWithoutRegardToOrder) {
    JsonObject forward, backward;
    for (int i = 0; i < 200; ++i) forward.emplace_back("k" + std::to_string(i), i);
    for (int i = 199; i >= 0; --i) backward.emplace_back("k" + std::to_string(i), i);
    EXPECT_EQ(Json(forward), Json(backward));
    // Index 7 of the descending list is k192. Size and keys still agree after the change, so the
    // value alone must make the objects differ.
    backward[7].second = Json(-1);
    EXPECT_NE(Json(forward), Json(backward));
}

// A repeated key keeps the slot of its first appearance and takes the value of its last: a, b, a
// gives a=3 before b=2.
TEST(Json, LastDuplicateKeyWinsAtTheFirstPosition) {
    Json small(JsonObject{{"a", 1}, {"b", 2}, {"a", 3}});
    EXPECT_EQ(write_json(small, JsonFormat::compact_utf8()), R"({"a":3,"b":2})");

    JsonObject many;
    // Each key returns every 300 steps: k0 is set at 0, 300, 600 and 900 and ends as 900, while
    // k299 is last set at 899.
    for (int i = 0; i < 1000; ++i) many.emplace_back("k" + std::to_string(i % 300), i);
    Json merged(many);
    ASSERT_EQ(merged.size(), 300u);
    EXPECT_EQ(merged.as_object()[0].first, "k0");
    EXPECT_EQ(merged.at("k0").as_int64(), 900);
    EXPECT_EQ(merged.as_object()[299].first, "k299");
    EXPECT_EQ(merged.at("k299").as_int64(), 899);

    // Parsed text merges by the same rule as construction, even when the later value is of another
    // kind: x goes from a number to an array.
    Json parsed = parse_json(R"({"x":1,"y":{"z":1},"x":[2],"y":0})");
    EXPECT_EQ(write_json(parsed, JsonFormat::compact_utf8()), R"({"x":[2],"y":0})");
}

TEST(Json, AccessorsAndCopies) {
    Json o = Json::object({{"a", 1}, {"b", Json::array({"x"})}});
    EXPECT_EQ(o.at("b").at(0).as_string(), "x");
    // find answers nullptr for a missing key and also for a value that is no object, while at
    // throws LookupError for a missing key or index. Asking for the wrong kind is a ValueError
    // instead.
    EXPECT_EQ(o.find("zz"), nullptr);
    EXPECT_EQ(Json(3).find("a"), nullptr);
    EXPECT_THROW(o.at("zz"), LookupError);
    EXPECT_THROW(o.at("b").at(1), LookupError);
    EXPECT_THROW(o.as_array(), ValueError);
    // Conversion goes one way: the integer 7 widens to 7.0, but 1.5 is not cut to an integer and
    // true is not taken for a number.
    EXPECT_THROW(Json(1.5).as_int64(), ValueError);
    EXPECT_THROW(Json(true).as_double(), ValueError);
    EXPECT_EQ(Json(7).as_double(), 7.0);

    // with returns a new value: an existing key is replaced in its place, a new one is appended,
    // and o stays as it was.
    Json changed = o.with("a", 2).with("c", nullptr);
    EXPECT_EQ(write_json(changed, JsonFormat::compact_utf8()), R"({"a":2,"b":["x"],"c":null})");
    EXPECT_EQ(write_json(o, JsonFormat::compact_utf8()), R"({"a":1,"b":["x"]})");
    // The copy shares the unchanged subtree.
    EXPECT_EQ(&changed.at("b").as_array(), &o.at("b").as_array());
}

// ---- writing ----------------------------------------------------------------

TEST(Json, FloatsAreWrittenAsPythonRepr) {
    // Python's repr is positional from 1e-4 up to just below 1e16 and uses an exponent outside
    // that span, hence the pairs 1e-4 and 1e-5, 1e15 and 1e16. 9999999999999998.0 is the last
    // double below the upper border. The 17-digit literal 0.37977394185333613 must come out with
    // 16 digits, the shortest text that reads back as the same double.
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789.125, "123456789.125"},
        {0.37977394185333613, "0.3797739418533361"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-2.5e100, "-2.5e+100"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const Case& c : cases) EXPECT_EQ(python_float_repr(c.value), c.text) << c.text;
    // JSON has no spelling for infinity or NaN, so the writer throws, also for one nested in an
    // array, although python_float_repr can format both.
    EXPECT_THROW(write_json(Json(std::numeric_limits<double>::infinity())), ValueError);
    EXPECT_THROW(write_json(Json::array({std::nan("")})), ValueError);
}

TEST(Json, ProfilesLayOutTextAsPython) {
    // The keys stand out of sorted order to tell the sorting profiles from the others. The string
    // mixes a two-byte character, DEL, control characters, a four-byte character and a slash,
    // which the profiles treat differently.
    Json v = Json::object({{"b", Json::array({1, 2.5, Json::object(), Json::array()})},
                           {"a", "\xC3\xA9\x7F\n\x01\xF0\x9F\x98\x80/"},
                           {"c", Json::object({{"d", nullptr}})}});
    // The UTF-8 profile escapes the control characters but leaves DEL and everything above ASCII
    // as raw bytes.
    EXPECT_EQ(write_json(v, JsonFormat::canonical_utf8()),
              "{\"a\":\"\xC3\xA9\x7F\\n\\u0001\xF0\x9F\x98\x80/\",\"b\":[1,2.5,{},[]],\"c\":{\"d\":null}}");
    // ASCII output escapes DEL too and splits U+1F600 into a surrogate pair: 0x1F600 - 0x10000 is
    // 0xF600, whose upper ten bits give d83d and lower ten give de00.
    EXPECT_EQ(write_json(v, JsonFormat::canonical_ascii()),
              R"({"a":"\u00e9\u007f\n\u0001\ud83d\ude00/","b":[1,2.5,{},[]],"c":{"d":null}})");
    EXPECT_EQ(write_json(v, JsonFormat::python_default()),
              R"({"b": [1, 2.5, {}, []], "a": "\u00e9\u007f\n\u0001\ud83d\ude00/", "c": {"d": null}})");
    // Empty containers stay on one line even when indenting, as json.dumps writes them.
    EXPECT_EQ(write_json(v, JsonFormat::indent2()),
              "{\n  \"b\": [\n    1,\n    2.5,\n    {},\n    []\n  ],\n"
              "  \"a\": \"\\u00e9\\u007f\\n\\u0001\\ud83d\\ude00/\",\n"
              "  \"c\": {\n    \"d\": null\n  }\n}");
}

TEST(Json, WriterRefusesStringsThatAreNotUtf8) {
    // In turn: a byte that starts no sequence, a cut sequence, an encoded surrogate, an overlong
    // slash and a value above U+10FFFF. The ASCII profile must refuse them as well, not escape
    // them.
    for (const char* bad : {"\xFF", "\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
        EXPECT_THROW(write_json(Json(bad), JsonFormat::canonical_utf8()), ValueError);
        EXPECT_THROW(write_json(Json(bad), JsonFormat::canonical_ascii()), ValueError);
    }
}

TEST(Json, FloatReprEqualsPythonOnManyDoubles) {
    std::mt19937_64 rng(42);
    std::vector<double> values;
    std::string input;
    for (int i = 0; i < 100000; ++i) {
        double v;
        if (i % 2 == 0) {
            // Random bit patterns reach the whole exponent range, subnormals included. Infinities
            // and NaNs are skipped, so fewer than 100000 values may be compared.
            std::uint64_t bits = rng();
            std::memcpy(&v, &bits, sizeof v);
            if (!std::isfinite(v)) continue;
        } else {
            // Decimal-looking values near the layout borders.
            int exponent = static_cast<int>(rng() % 26) - 8;
            v = static_cast<double>(rng() % 100000) * std::pow(10.0, exponent);
        }
        values.push_back(v);
        // The exact bits travel as hex, so Python sees the same double.
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        // Sixteen hex digits and the closing zero. %016llx prints the highest digit first, which
        // matches the big-endian '>d' in the Python program whatever the byte order of this
        // machine.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
        input += hex;
        input += '\n';
    }
    std::string expected = testing::python_output(
        "import struct, sys\n"
        "for line in sys.stdin:\n"
        "    print(repr(struct.unpack('>d', bytes.fromhex(line.strip()))[0]))\n",
        input);
    // Python prints one line for each input line, so the answers are matched to values by position
    // alone; a missing line ends the test.
    std::size_t at = 0;
    int mismatches = 0;
    for (double v : values) {
        std::size_t newline = expected.find('\n', at);
        ASSERT_NE(newline, std::string::npos);
        std::string python = expected.substr(at, newline - at);
        at = newline + 1;
        // Each mismatch is counted, but only the first five are printed, so a broad failure stays
        // readable and the final check still sees the full number.
        if (python_float_repr(v) != python && ++mismatches <= 5)
            ADD_FAILURE() << "ours " << python_float_repr(v) << " python " << python;
    }
    EXPECT_EQ(mismatches, 0);
}

// ---- parsing ----------------------------------------------------------------

TEST(Json, ParserRefusals) {
    // One level beyond the 512 that ParserAcceptsTheEdges shows to be accepted; the object text
    // below does the same with nested members.
    std::string deep_array = std::string(513, '[') + std::string(513, ']');
    std::string deep_object;
    for (int i = 0; i < 513; ++i) deep_object += "{\"a\":";
    deep_object += "1" + std::string(513, '}');
    // The std::string entries with a length carry a raw NUL. Without the length, the text with
    // garbage would end at the NUL and be plain {}, which is valid.
    const std::string cases[] = {
        "",
        "   ",
        "NaN",
        "[NaN]",
        "Infinity",
        "-Infinity",
        "{\"a\":-Infinity}",
        "nan",
        "1e400",
        "-1e400",
        "[1.8e308]",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800\\u0041\"",
        "\"\\ud83d x\"",
        "{\"\\udfff\":1}",
        "\"\xFF\"",
        "\"\xC0\xAF\"",           // overlong "/"
        "\"\xE0\x80\xAF\"",       // overlong "/"
        "\"\xED\xA0\x80\"",       // a surrogate encoded directly
        "\"\xF4\x90\x80\x80\"",   // beyond U+10FFFF
        "\"\xE2\x82\"",           // cut sequence
        "\"\x80\"",               // stray continuation byte
        "\xEF\xBB\xBF{}",         // byte order mark
        "\"a\nb\"",
        "\"\t\"",
        std::string("\"a\0b\"", 5),
        std::string("1\0", 2),
        std::string("{}\0 garbage", 11),
        "{} x",
        "1 2",
        "[1]]",
        "{\"a\":1}}",
        "[1,]",
        "{\"a\":1,}",
        "{'a':1}",
        "{a:1}",
        "01",
        "+1",
        ".5",
        "1.",
        "1e",
        "0x10",
        "tru",
        "True",
        "None",
        "/*c*/1",
        "1 // c",
        "\"\\x41\"",
        "\"\\u12\"",
        "[",
        "{\"a\"",
        "\"open",
        deep_array,
        deep_object,
    };
    for (const std::string& text : cases) {
        // A refusal must be a ValueError with the common prefix; any other exception leaves this
        // block and fails the test. Texts are cut to 40 characters to keep the deep cases out of
        // the output.
        try {
            Json v = parse_json(text);
            ADD_FAILURE() << "accepted: " << text.substr(0, 40) << " -> " << write_json(v);
        } catch (const ValueError& e) {
            EXPECT_THAT(e.what(), StartsWith("invalid JSON: ")) << text.substr(0, 40);
        }
    }
}

TEST(Json, ParseErrorsNameThePlaceAndStayCleanText) {
    try {
        parse_json("{\n  \"a\": [1, \"\xFF\xFE secret\"]\n}");
        FAIL() << "accepted invalid UTF-8";
    } catch (const ValueError& e) {
        std::string message = e.what();
        EXPECT_THAT(message, HasSubstr("ill-formed UTF-8"));
        EXPECT_THAT(message, HasSubstr("line 2"));
        // The message must not quote the input: a copied \xFF would make the message itself
        // ill-formed, and the text behind it could be private.
        EXPECT_EQ(message.find('\xFF'), std::string::npos);
        EXPECT_EQ(message.find("secret"), std::string::npos);
    }
    try {
        // A number too large for a double is an error, not infinity; 1e-400, too small for one, is
        // accepted elsewhere as 0.0.
        parse_json("[1e999]");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("number out of range"));
    }
    try {
        // The brackets are never closed, yet the depth error must win: the limit of 10 is passed
        // at the eleventh bracket, before the text runs out.
        parse_json(std::string(20, '['), JsonParseOptions{10});
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "invalid JSON: nesting deeper than 10 levels");
    }
}

TEST(Json, ParserAcceptsTheEdges) {
    std::string deep = std::string(512, '[') + std::string(512, ']');
    EXPECT_NO_THROW(parse_json(deep));
    EXPECT_EQ(parse_json(" \t\r\n{\"a\" : [ ] } \n"), Json::object({{"a", Json::array()}}));
    // The spelling decides the kind: without a fraction or exponent a number is an integer, so -0
    // loses its sign, while -0.0, 1.0 and 1E2 are doubles even though their values are whole.
    EXPECT_TRUE(parse_json("-0").is_int64());
    EXPECT_TRUE(parse_json("-0.0").is_double());
    // signbit is needed because -0.0 == 0.0 holds and would hide a lost sign.
    EXPECT_TRUE(std::signbit(parse_json("-0.0").as_double()));
    EXPECT_EQ(parse_json("1e-400").as_double(), 0.0);
    EXPECT_TRUE(parse_json("1.0").is_double());
    EXPECT_TRUE(parse_json("1E2").is_double());
    EXPECT_TRUE(parse_json("9223372036854775807").is_int64());
    EXPECT_TRUE(parse_json("-9223372036854775808").is_int64());
    EXPECT_EQ(parse_json("9223372036854775808").integer_text(), "9223372036854775808");
    EXPECT_EQ(parse_json("18446744073709551616").integer_text(), "18446744073709551616");
    EXPECT_EQ(parse_json("-9223372036854775809").integer_text(), "-9223372036854775809");
    // The two escaped surrogates must join into one four-byte character; encoding each by itself
    // would give ill-formed UTF-8.
    EXPECT_EQ(parse_json("\"\\ud83d\\ude00\\u00e9\\/\"").as_string(), "\xF0\x9F\x98\x80\xC3\xA9/");
    EXPECT_EQ(parse_json("\"\xF4\x8F\xBF\xBF\"").as_string(), "\xF4\x8F\xBF\xBF");
    // An escaped NUL is legal and must survive inside the string, whereas ParserRefusals expects a
    // raw one to be refused.
    EXPECT_EQ(parse_json("\"\\u0000\"").as_string(), std::string(1, '\0'));
}

TEST(Json, IntegersBeyondTheDoubleRangeStayExact) {
    // Doubles end just below 2^1024, so neither this number nor 2^1100 can pass through one on the
    // way.
    std::string huge = power_of_two(1500);  // 452 digits
    // The string element holds long runs of digits around an escaped quote. They must stay text,
    // even though they look like the big integers beside them.
    std::string text = "{\"a\":[" + huge + ",-" + huge + ",\"1" + std::string(30, '7') + "\\\"" +
                       std::string(25, '8') + "\",1.5e3,123456789012345678901," + power_of_two(1100) + "],\"b\":1e2}";
    Json v = parse_json(text);
    const JsonArray& a = v.at("a").as_array();
    ASSERT_EQ(a.size(), 6u);
    EXPECT_EQ(a[0].integer_text(), huge);
    EXPECT_EQ(a[1].integer_text(), "-" + huge);
    EXPECT_EQ(a[2].as_string(), "1" + std::string(30, '7') + "\"" + std::string(25, '8'));
    EXPECT_EQ(a[3], Json(1500.0));
    EXPECT_EQ(a[4].integer_text(), "123456789012345678901");
    EXPECT_EQ(a[5].integer_text(), power_of_two(1100));
    EXPECT_TRUE(v.at("b").is_double());
    // Writing, parsing and writing again must give the same text, so no digit is lost in either
    // direction.
    EXPECT_EQ(write_json(parse_json(write_json(v))), write_json(v));
    // An integer beyond the range must not be clamped to the largest double when compared, nor
    // turned into infinity by as_double, which throws.
    EXPECT_NE(a[0], Json(std::numeric_limits<double>::max()));
    EXPECT_THROW(a[0].as_double(), ValueError);
    EXPECT_DOUBLE_EQ(Json::integer_from_text(power_of_two(1000)).as_double(), std::ldexp(1.0, 1000));

    // The second reading reports places in the original text.
    try {
        // On the second line a space takes column 1, the 452 digits take 2 to 453, the comma and
        // space follow, and x stands at 456, which is the digit count plus 4.
        parse_json("[" + huge + ",\n " + huge + ", x]");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("line 2, column " + std::to_string(huge.size() + 4)));
    }
    // Size excuses nothing: a leading zero, a fraction or exponent that leaves the double range,
    // and a missing comma are still refused around a huge integer.
    for (std::string bad : {"[-0" + huge + "]", "[" + huge + ".5e999]", "[" + huge + "e1]", "[" + huge + " " + huge + "]"})
        EXPECT_THROW(parse_json(bad), ValueError) << bad.substr(0, 10);
}

TEST(Json, TwoToThe256RoundTripsExactly) {
    std::string text = power_of_two(256);
    // Pins the helper itself to known digits, so the round trip below does not rest on
    // power_of_two alone.
    ASSERT_EQ(text, "115792089237316195423570985008687907853269984665640564039457584007913129639936");
    Json first = parse_json("{\"sequence\":" + text + "}");
    ASSERT_TRUE(first.at("sequence").is_big_integer());
    std::string written = write_json(first);
    EXPECT_EQ(written, "{\"sequence\":" + text + "}");
    Json second = parse_json(written);
    EXPECT_EQ(second.at("sequence").integer_text(), text);
    EXPECT_EQ(second, first);
    // The "1" is appended as a digit, not added, so the other number is about ten times as large.
    EXPECT_NE(second.at("sequence"), Json::integer_from_text(power_of_two(256) + "1"));
}

// ---- parity with CPython ------------------------------------------------------

class RandomDocuments {
public:
    // The engine is the only state and each draw advances it. Adding or removing a draw anywhere
    // changes all the documents that follow.
    explicit RandomDocuments(std::uint64_t seed) : rng_(seed) {}

    Json document() { return value(0); }

private:
    // Gives 0 to n - 1. n must be at least 1, since 0 would wrap to the largest size_t. The
    // standard fixes the engine's numbers but not the distribution's, so one seed may give other
    // documents with another standard library.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    Json value(int depth) {
        // From depth 4 on only picks 0 to 5 remain, all scalars. This ends the recursion and keeps
        // the documents far below the parser's depth limit.
        std::size_t pick = below(depth >= 4 ? 6 : 9);
        switch (pick) {
            case 0: return Json(nullptr);
            case 1: return Json(below(2) == 1);
            case 2: return integer();
            case 3: return number();
            case 4:
            case 5: return Json(text());
            case 6:
            case 7: {
                JsonArray items;
                for (std::size_t n = below(6); n > 0; --n) items.push_back(value(depth + 1));
                return Json(std::move(items));
            }
            default: {
                JsonObject members;
                // C++ leaves open whether key() or value() draws first, so the documents for one
                // seed can also differ between compilers. Repeated keys are merged by the Json
                // constructor, so an object may end with fewer members than drawn.
                for (std::size_t n = below(7); n > 0; --n) members.emplace_back(key(), value(depth + 1));
                return Json(std::move(members));
            }
        }
    }

    Json integer() {
        switch (below(5)) {
            // The cast comes before the subtraction because below() is unsigned: a draw of 0 has
            // to become -1000, not wrap around.
            case 0: return Json(static_cast<std::int64_t>(below(2001)) - 1000);
            case 1: return Json(static_cast<std::int64_t>(rng_()));
            case 2: {
                static const char* edges[] = {"9223372036854775807", "-9223372036854775808",
                                              "9223372036854775808", "-9223372036854775809",
                                              "18446744073709551615", "18446744073709551616"};
                return Json::integer_from_text(edges[below(6)]);
            }
            default: {
                // Up to 2^300, both signs.
                unsigned bits = 64 + static_cast<unsigned>(below(237));
                cpp_int v = 1;
                v <<= bits;
                // One time in four the exact power of two stays. Otherwise 64-bit draws are joined
                // and masked: for 100 bits, two draws give 128 bits and the mask keeps the lower
                // 100.
                if (below(4) != 0) {
                    cpp_int random = 0;
                    for (unsigned i = 0; i < bits; i += 64) random = (random << 64) | cpp_int(rng_());
                    v = random & ((cpp_int(1) << bits) - 1);
                }
                std::string text = v.str();
                return Json::integer_from_text(below(2) ? "-" + text : text);
            }
        }
    }

    Json number() {
        // 9007199254740993.0 is 2^53 + 1, which no double holds; it is stored as 9007199254740992.
        static const double specials[] = {0.0, -0.0, 0.1, 1e15, 1e16, 1e17, 1e-7, 1e-4, 1e-5,
                                          9999999999999998.0, 0.37977394185333613, 5e-324,
                                          1.7976931348623157e308, 2.0, -1.0, 123456789012345680.0,
                                          9007199254740993.0, 0.30000000000000004};
        switch (below(5)) {
            case 0: return Json(specials[below(std::size(specials))]);
            case 1: {
                double mantissa = std::uniform_real_distribution<double>(1.0, 10.0)(rng_);
                int exponent = static_cast<int>(below(25)) - 7;  // 1e-7 .. 1e17
                double v = mantissa * std::pow(10.0, exponent);
                return Json(below(2) ? -v : v);
            }
            // Shifting by 11 leaves 53 bits, which a double holds exactly, and ldexp by up to 11
            // more keeps the value whole and exact, below 2^64.
            case 2: {
                // Integral doubles around the positional/exponent border.
                double v = std::ldexp(static_cast<double>(rng_() >> 11), static_cast<int>(below(12)));
                return Json(v);
            }
            case 3: {
                // Few significant digits: the shortest form matters most here.
                double v = static_cast<double>(below(100000)) * std::pow(10.0, static_cast<int>(below(30)) - 12);
                return Json(v);
            }
            default: {
                // Only patterns whose exponent bits are all ones are rejected, about one in 2048,
                // so the loop ends quickly.
                for (;;) {
                    std::uint64_t bits = rng_();
                    double v;
                    std::memcpy(&v, &bits, sizeof v);
                    if (std::isfinite(v)) return Json(v);
                }
            }
        }
    }

    // Encodes without the library under test. U+00E9 takes the two-byte branch: 0xE9 >> 6 is 3,
    // giving C3, and the low six bits 0x29 give A9. Surrogates are not checked here; code_point()
    // must not produce them, as the writer would throw.
    void append_code_point(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::uint32_t code_point() {
        switch (below(10)) {
            case 0: return static_cast<std::uint32_t>(below(0x20));  // control
            case 1: return 0x7F;                                     // DEL
            // The literal has eight characters, so the index never reaches its closing zero.
            case 2: return "\"\\/ aZ09"[below(8)];
            case 3: return 0x80 + static_cast<std::uint32_t>(below(0x780));
            // Stops at U+D7FF, and the next case starts at U+E000, which leaves out the surrogates
            // between them.
            case 4: return 0x800 + static_cast<std::uint32_t>(below(0xD800 - 0x800));
            case 5: return 0xE000 + static_cast<std::uint32_t>(below(0x2000));  // up to U+FFFF
            case 6: return 0x10000 + static_cast<std::uint32_t>(below(0x100000));  // astral
            default: return 0x20 + static_cast<std::uint32_t>(below(0x5F));
        }
    }

    std::string text() {
        std::string out;
        for (std::size_t n = below(12); n > 0; --n) append_code_point(out, code_point());
        return out;
    }

    std::string key() {
        // A small pool makes keys collide and share prefixes, so sorting and
        // duplicate merging both get exercised.
        static const char* pool[] = {"a", "A", "b", "aa", "a\xC3\xA9", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", ""};
        // The pool holds U+FFFF and U+10000 because they expose the sort order: by code point, as
        // Python sorts, U+FFFF comes first, while by UTF-16 units U+10000 would, as it starts with
        // D800.
        if (below(3) == 0) return pool[below(std::size(pool))];
        return text();
    }

    std::mt19937_64 rng_;
};

TEST(Json, RandomDocumentsMatchPythonInEveryProfile) {
    // python_arguments are the keyword arguments that make json.dumps produce the same layout as
    // format, so the two must be changed together.
    struct Profile {
        const char* name;
        JsonFormat format;
        const char* python_arguments;
    };
    const Profile profiles[] = {
        {"canonical_utf8", JsonFormat::canonical_utf8(), "sort_keys=True, separators=(',', ':'), ensure_ascii=False"},
        {"canonical_ascii", JsonFormat::canonical_ascii(), "sort_keys=True, separators=(',', ':')"},
        {"compact_utf8", JsonFormat::compact_utf8(), "separators=(',', ':'), ensure_ascii=False"},
        {"compact_ascii", JsonFormat::compact_ascii(), "separators=(',', ':')"},
        {"python_default", JsonFormat::python_default(), ""},
        {"indent2", JsonFormat::indent2(), "indent=2"},
        {"indent2_utf8", JsonFormat::indent2_utf8(), "indent=2, ensure_ascii=False"},
        {"indent2_sorted", JsonFormat::indent2_sorted(), "sort_keys=True, indent=2"},
    };
    std::string program =
        "import json, sys\n"
        "profiles = [";
    // Each entry becomes a dict(...) in the Python list; the empty arguments give dict(), which
    // means the defaults of json.dumps.
    for (const Profile& p : profiles) program += std::string("dict(") + p.python_arguments + "), ";
    // Each answer is its byte length, a newline and then the bytes, since indented JSON contains
    // newlines itself and cannot be split by line. The text {} arrives as 2, a newline and {}.
    program +=
        "]\n"
        "out = sys.stdout.buffer\n"
        "for line in sys.stdin.buffer:\n"
        "    value = json.loads(line)\n"
        "    for p in profiles:\n"
        "        b = json.dumps(value, **p).encode('utf-8')\n"
        "        out.write(b'%d\\n' % len(b))\n"
        "        out.write(b)\n";

    constexpr int count = 10000;
    RandomDocuments random(20261215);
    std::vector<Json> documents;
    std::string input;
    for (int i = 0; i < count; ++i) {
        documents.push_back(random.document());
        // Insertion order survives json.loads, so the unsorted profiles can
        // be compared too.
        input += write_json(documents.back(), JsonFormat::compact_ascii());
        // Compact ASCII escapes newlines inside strings, so a raw one can only end a document and
        // Python can read line by line.
        input += '\n';
    }
    std::string expected = testing::python_output(program, input);
    ASSERT_FALSE(expected.empty());

    // at marks the start of the next length line. The loops must run documents outside and
    // profiles inside, as the Python program writes them, or lengths and texts would be paired
    // with the wrong profile.
    std::size_t at = 0;
    int mismatches = 0, unequal = 0;
    for (int i = 0; i < count; ++i) {
        for (const Profile& p : profiles) {
            std::size_t newline = expected.find('\n', at);
            ASSERT_NE(newline, std::string::npos) << "Python output ends early at document " << i;
            std::size_t length = std::stoul(expected.substr(at, newline - at));
            std::string python = expected.substr(newline + 1, length);
            at = newline + 1 + length;
            std::string ours = write_json(documents[i], p.format);
            if (ours != python && ++mismatches <= 5)
                ADD_FAILURE() << p.name << " differs on document " << i << "\n ours:   " << ours
                              << "\n python: " << python;
            // Each profile must also parse back to the starting document. The sorted ones pass
            // because object equality ignores the order of members.
            Json back = parse_json(ours);
            if (!(back == documents[i]) && ++unequal <= 5)
                ADD_FAILURE() << p.name << " does not parse back to the same value: " << ours;
        }
    }
    // Bytes left over would mean that Python wrote more answers than were compared.
    EXPECT_EQ(at, expected.size());
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(unequal, 0);
}

}  // namespace
}  // namespace quvela
