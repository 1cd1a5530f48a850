/*
 * Checks the worker's process-text guard, its argv codec and its JSON reader against independent
 * references: ICU's character categories, the control plane's own guard, and a real Python
 * interpreter. The guard tests sweep the code points and then fix the exact messages. The codec
 * tests pass lists both ways through Python, then probe each limit from its two sides. The refusal
 * tests compare whole message texts, so rewording a WorkerError breaks them.
 */
#include <unicode/uchar.h>

#include <gtest/gtest.h>

#include <cmath>

#include "codec.hpp"
#include "core/digest.hpp"
#include "core/guards.hpp"
#include "core/process.hpp"
#include "portable/base64.hpp"
#include "portable/errors.hpp"
#include "portable/json.hpp"
#include "process_text.hpp"

namespace quvela::worker {
namespace {


TEST(ProcessTextTable, AgreesWithIcuOnEveryCodePoint) {
    std::size_t unsafe = 0;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        const auto type = u_charType(c);
        const bool expected = type == U_FORMAT_CHAR || type == U_SURROGATE || type == U_LINE_SEPARATOR ||
                              type == U_PARAGRAPH_SEPARATOR;
        // ASSERT stops at the first disagreement, where EXPECT could report over a million of
        // them.
        ASSERT_EQ(is_unsafe_process_character(static_cast<char32_t>(c)), expected) << c;
        unsafe += expected;
    }
    // The surrogates U+D800 to U+DFFF are 2048 code points, so a strictly greater count shows that
    // another category was found too.
    EXPECT_GT(unsafe, 2048u);  // the surrogates alone
}

// The texts as json.dumps(items, separators=(",", ":"), ensure_ascii=False) writes them.
std::string text_array(const std::vector<std::string>& items) {
    // The array is built from the iterator range, one JSON string per item.
    return write_json(Json(JsonArray(items.begin(), items.end())), JsonFormat::compact_utf8());
}

std::string utf8_of(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

// The worker refuses exactly what the control plane refuses before the
// text is sent.
TEST(ProcessTextGuard, AgreesWithTheControlPlanesGuard) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;  // no UTF-8 form
        const std::string text = "a" + utf8_of(c);
        // The leading "a" puts the tested character after the start of the text, so both guards
        // must look past the first byte.
        ASSERT_TRUE(worker::unsafe_process_character(text) == quvela::unsafe_process_character(text))
            << static_cast<unsigned>(c);
    }
}

TEST(ProcessTextGuard, RefusesWhatMustNotReachAProcess) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Three groups: accepted texts with an empty error, well-formed UTF-8 holding one refused
    // character, and malformed UTF-8. The last group has a byte that UTF-8 never uses, an encoded
    // surrogate (U+D800) and an overlong slash, and gets the general message because no code point
    // can be named. The explicit length 3 keeps the NUL inside the string.
    for (const Case& test : std::vector<Case>{
             {"plain text, tabs\tand newlines\n", ""},
             {"caf\xc3\xa9", ""},
             {std::string("a\0b", 3), "item contains unsupported control character U+0000"},
             {"zero\xe2\x80\x8bwidth", "item contains unsupported control character U+200B"},
             {"line\xe2\x80\xa8sep", "item contains unsupported control character U+2028"},
             {"bom\xef\xbb\xbf", "item contains unsupported control character U+FEFF"},
             {"tag\xf3\xa0\x80\x81", "item contains unsupported control character U+E0001"},
             {"bad\xff", "item is missing or invalid"},
             {"surrogate\xed\xa0\x80", "item is missing or invalid"},
             {"overlong\xc0\xaf", "item is missing or invalid"},
         }) {
        // Stays empty when nothing is thrown, which is what the accepted cases expect.
        std::string error;
        try {
            validate_process_text(test.text, "item");
        } catch (const WorkerError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, test.error) << test.text;
    }
}

// What Debian's python3 makes of the same lists: its encoding, and its
// decoding of ours.
std::string python(const std::string& script, const std::string& input) {
    process::Options options;
    options.executable = QUVELA_TEST_PYTHON;
    options.arguments = {"-c", script};
    options.standard_input = process::Stream::pipe();
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    process::Limits limits;
    limits.time_limit = std::chrono::seconds(60);
    limits.input = input;
    // A non-zero exit is recorded along with Python's error output, but the test goes on with
    // whatever was written.
    const process::Completed done = process::run(options, limits);
    EXPECT_EQ(done.exit_status, 0) << done.error;
    return done.output;
}

TEST(ArgvCodec, MatchesPythonsJsonAndBase64BothWays) {
    const std::vector<std::vector<std::string>> lists = {
        {"quvela-cloud-entrypoint", "--stage-uri", "https://acct.blob.core.windows.net/c/p", "--", "python3"},
        {"~~~>>>???", "quote \" backslash \\ tab\t newline\n"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\x01\x1f\x7f", ""},
    };
    std::string input;
    // JSON escapes the newline inside the second list, so each list stays on one line and
    // splitlines gives Python one list at a time.
    for (const auto& list : lists) input += text_array(list) + "\n";
    const std::string script =
        "import base64, json, sys\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    items = json.loads(line)\n"
        "    text = json.dumps(items, separators=(',', ':'), ensure_ascii=False).encode('utf-8')\n"
        "    print(base64.urlsafe_b64encode(text).rstrip(b'=').decode('ascii'))\n";
    const std::string encoded = python(script, input);
    std::vector<std::string> payloads;
    // Cuts at each newline; text after the last newline would be dropped, but print ends every
    // payload with one.
    for (std::size_t start = 0, end; (end = encoded.find('\n', start)) != std::string::npos; start = end + 1)
        payloads.push_back(encoded.substr(start, end - start));
    // Must hold before the loop below, which indexes payloads by the positions of lists.
    ASSERT_EQ(payloads.size(), lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i) {
        EXPECT_EQ(encode_argv(lists[i]), payloads[i]);
        EXPECT_EQ(decode_argv(payloads[i]), lists[i]);
    }
    // Only '-' and '_' differ between the URL-safe and the standard alphabet, so without them in a
    // payload the comparison could not tell the two apart.
    EXPECT_NE(payloads[1].find('-'), std::string::npos);
    EXPECT_NE(payloads[1].find('_'), std::string::npos);

    // Python decodes ours to the same lists.
    std::string ours;
    for (const auto& list : lists) ours += encode_argv(list) + "\n";
    // Our payloads carry no padding, so the script restores it: a line of 7 characters gets -7 % 4
    // = 1 equals sign, one of 8 gets none.
    const std::string decoded = python(
        "import base64, json, sys\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    data = base64.urlsafe_b64decode(line + '=' * (-len(line) % 4))\n"
        "    print(json.dumps(json.loads(data.decode('utf-8')), separators=(',', ':'), ensure_ascii=False))\n",
        ours);
    // Python writes the same compact form as text_array, so the output must equal the first input
    // byte for byte.
    EXPECT_EQ(decoded, input);
}

TEST(ArgvCodec, RefusalsAtTheirLimits) {
    // Returns the message of a WorkerError, or "" when nothing is thrown; an exception of another
    // type escapes and fails the test.
    auto refusal = [](const std::function<void()>& f) -> std::string {
        try {
            f();
            return "";
        } catch (const WorkerError& e) {
            return e.what();
        }
    };
    const std::string ok = encode_argv({"a"});
    struct Case {
        std::string payload;
        std::string error;
    };
    const std::vector<Case> decodes = {
        {"", "encoded cloud argv is missing or too large"},
        {std::string(87386, 'A'), "encoded cloud argv is missing or too large"},
        {base64url_unpadded("[\"x\"]") + "=", "encoded cloud argv contains unsupported characters"},
        {"WyJhIl0+", "encoded cloud argv contains unsupported characters"},
        {"WyJhIl0xx", "encoded cloud argv is invalid"},  // one character over a group
        {base64url_unpadded("[\"a\""), "encoded cloud argv is invalid"},
        {base64url_unpadded("[\"\xff\"]"), "encoded cloud argv is invalid"},
        {base64url_unpadded("{\"a\":1}"), "decoded cloud argv is invalid"},
        {base64url_unpadded("[]"), "decoded cloud argv is invalid"},
        {base64url_unpadded("[1]"), "decoded cloud argv is invalid"},
        {base64url_unpadded("[\"a\",NaN]"), "decoded cloud argv is invalid"},
        {base64url_unpadded("[\"\\u200b\"]"), "decoded cloud argv item 0 contains unsupported control character U+200B"},
        {base64url_unpadded("[\"\\ud800\"]"), "encoded cloud argv is invalid"},
    };
    for (const Case& test : decodes)
        EXPECT_EQ(refusal([&] { decode_argv(test.payload); }), test.error) << test.payload.substr(0, 40);

    // 4097 items of "a" are only 16389 bytes of JSON, far below the byte limit, so it is the item
    // count that refuses them; one item fewer passes.
    std::vector<std::string> many(4097, "a");
    const std::string json = text_array(many);
    EXPECT_EQ(refusal([&] { decode_argv(base64url_unpadded(json)); }), "decoded cloud argv is invalid");
    many.pop_back();
    EXPECT_EQ(decode_argv(encode_argv(many)).size(), 4096u);

    // The largest list the encoder takes gives the longest payload the
    // decoder takes: 65536 bytes of JSON are 87382 characters.
    const std::vector<std::string> largest = {std::string(65536 - 4, 'x')};
    // The brackets and quotes take 4 bytes, so 65532 letters make exactly 65536. That is 21845
    // groups of three and one byte over: 21845 * 4 + 2 = 87382 characters.
    const std::string longest = encode_argv(largest);
    EXPECT_EQ(longest.size(), 87382u);
    EXPECT_EQ(decode_argv(longest), largest);
    // One more letter makes 65537 bytes of JSON, the first size refused.
    EXPECT_EQ(refusal([&] { encode_argv({std::string(65536 - 3, 'x')}); }),
              "cloud argv exceeds the encoded command safety limit");
    EXPECT_EQ(refusal([&] { encode_argv({}); }), "cloud argv is missing or invalid");
    // Items are numbered from 0, so the second one is reported as item 1.
    EXPECT_EQ(refusal([&] { encode_argv({"ok", std::string("a\0", 2)}); }),
              "cloud argv item 1 contains unsupported control character U+0000");
    EXPECT_FALSE(ok.empty());
}

TEST(WorkerJson, ReadsAsPythonDoes) {
    const Json v = parse_json_text(R"( {"a": 1, "b": [true, null, 2.5, "x\u00e9\ud83d\ude00"], "a": 18446744073709551616} )");
    ASSERT_TRUE(v.is_object());
    const auto& members = v.as_object();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].first, "a");  // the last value, at the first key's place
    EXPECT_TRUE(members[0].second.is_big_integer());
    EXPECT_EQ(members[0].second.integer_text(), "18446744073709551616");
    const auto& b = v.at("b").as_array();
    EXPECT_EQ(b[3].as_string(), "x\xc3\xa9\xf0\x9f\x98\x80");
    // Python's reader takes NaN, Infinity and -Infinity in exactly that spelling, so "nan" and
    // "-NaN" are errors; "[Infinity" fails for its missing bracket.
    for (const char* bad : {"", "[1,]", "{\"a\"}", "\"raw\ncontrol\"", "01", "[1] x", "{\"a\":1,}", "\"\\x\"", "nan",
                            "-NaN", "[Infinity", "\"\\ud800\""})
        EXPECT_THROW(parse_json_text(bad), WorkerError) << bad;
}

// A science program's manifest may carry what Python's json.dumps writes
// for a float that is not finite; json.loads reads it back, and so does the
// worker.
TEST(WorkerJson, ReadsPythonsNonFiniteNumbers) {
    // 1e400 is beyond the largest double, about 1.8e308, and must become infinity instead of an
    // error, while the quoted "NaN" stays a string.
    const Json v = parse_json_text(
        R"({"energy": NaN, "bound": [Infinity, -Infinity, 1e400, -1e400], "n": 123456789012345678901, "s": "NaN"})");
    // NaN compares unequal even to itself, so an equality check could never pass here.
    EXPECT_TRUE(std::isnan(v.at("energy").as_double()));
    const auto& bound = v.at("bound").as_array();
    ASSERT_EQ(bound.size(), 4u);
    EXPECT_EQ(bound[0].as_double(), INFINITY);
    EXPECT_EQ(bound[1].as_double(), -INFINITY);
    EXPECT_EQ(bound[2].as_double(), INFINITY);
    EXPECT_EQ(bound[3].as_double(), -INFINITY);
    EXPECT_EQ(v.at("n").integer_text(), "123456789012345678901");
    EXPECT_EQ(v.at("s").as_string(), "NaN");
    // Nesting: 513 levels are read, 514 are not.
    EXPECT_NO_THROW(parse_json_text(std::string(513, '[') + std::string(513, ']')));
    EXPECT_THROW(parse_json_text(std::string(514, '[') + std::string(514, ']')), WorkerError);
}

}  // namespace
}  // namespace quvela::worker
