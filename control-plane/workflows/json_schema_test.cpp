/*
 * Pins down how JsonSchema judges and reports, and how paths and numbers are ordered, using parsed
 * JSON text throughout. One table of schema, instance and verdict drives is_valid in a single
 * loop, while errors_of flattens the result of validate into pairs so that order, location and
 * wording are matched together. The compile test lists schemas whose construction must throw, and
 * ends with one that must not. The last two tests call path_less, path_text and compare_numbers
 * directly, without a schema.
 */
#include "json_schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quvela::workflows {
namespace {

Json parse(std::string_view text) { return parse_json(text); }

// A 1, sixteen zeros, a 2 and 291 zeros make 309 digits. The double nearest to 10^308 lies about
// 1.1 * 10^291 above it, so the 2 is needed to get past that double; a 1 in its place would stay
// below. Both strings must be defined before SEMANTICS, which stores their c_str() pointers while
// it is being initialised.
const std::string JUST_ABOVE_1E_308 = "1" + std::string(16, '0') + "2" + std::string(291, '0');
// Slightly below the double 1e308, so an exact comparison accepts it against that maximum.
const std::string EXACTLY_1E_308 = "1" + std::string(308, '0');

// Holds bare pointers that are parsed only when the test runs, so the texts must live that long.
// Literals and the two strings above do; c_str() of a temporary would not.
struct Case {
    const char* schema;
    const char* instance;
    bool valid;
};

// Many rows sit where a shortcut would give the opposite verdict. For example 9007199254740993 is
// 2^53 + 1, which no double holds: converted to double it becomes 9007199254740992 and would
// wrongly pass that maximum.
const std::vector<Case> SEMANTICS{
    // An integral number is an integer whatever its written form; a
    // boolean is never a number.
    Case{R"({"type":"integer"})", "5.0", true}, Case{R"({"type":"integer"})", "5.5", false},
    Case{R"({"type":"integer"})", "1e300", true},
    Case{R"({"type":"integer"})", "123456789012345678901234567890", true},
    Case{R"({"type":"integer"})", "true", false}, Case{R"({"type":"number"})", "false", false},
    Case{R"({"type":"number"})", "7", true}, Case{R"({"type":"boolean"})", "0", false},
    Case{R"({"type":["integer","null"]})", "null", true},
    Case{R"({"type":["integer","null"]})", "\"1\"", false},
    // Bounds compare exactly, big integers and doubles included.
    Case{R"({"maximum":9223372036854775807})", "9223372036854775807", true},
    Case{R"({"maximum":9223372036854775807})", "9223372036854775808", false},
    Case{R"({"maximum":9223372036854775807})", "9223372036854775808.0", false},
    Case{R"({"maximum":9223372036854775808.0})", "9223372036854775807", true},
    Case{R"({"maximum":9007199254740992})", "9007199254740993", false},
    Case{R"({"minimum":9007199254740993})", "9007199254740992.0", false},
    // 10^308 + 2 * 10^291 is above the double 1e308, yet rounds to it.
    Case{R"({"maximum":1e308})", JUST_ABOVE_1E_308.c_str(), false},
    Case{R"({"maximum":1e308})", EXACTLY_1E_308.c_str(), true},
    Case{R"({"minimum":-1e308})", "-1e307", true},
    Case{R"({"exclusiveMinimum":0})", "0.0", false}, Case{R"({"exclusiveMinimum":0})", "5e-324", true},
    Case{R"({"exclusiveMinimum":1})", "1", false}, Case{R"({"minimum":0.1})", "0", false},
    Case{R"({"minimum":0.005,"maximum":0.15})", "0.005", true},
    Case{R"({"maximum":40})", "40.0", true}, Case{R"({"maximum":40})", "40.000000000000007", false},
    // Bounds ignore other kinds.
    Case{R"({"minimum":1})", "\"0\"", true}, Case{R"({"minLength":3})", "1", true},
    // Lengths count code points.
    Case{R"({"maxLength":1})", "\"\u00df\"", true}, Case{R"({"maxLength":1})", R"("\ud83d\ude00")", true},
    Case{R"({"maxLength":1})", "\"e\u0301\"", false}, Case{R"({"minLength":1})", "\"\"", false},
    Case{R"({"minLength":0,"maxLength":0})", "\"\"", true},
    // A pattern is a search, but "$" never accepts a final "\n".
    Case{R"({"pattern":"[0-9]"})", "\"abc1\"", true}, Case{R"({"pattern":"^0\\.[0-9]+$"})", "\"0.1\"", true},
    Case{R"({"pattern":"^0\\.[0-9]+$"})", "\"0.1\\n\"", false},
    Case{R"({"pattern":"^0\\.[0-9]+$"})", "\"a0.1\"", false},
    Case{R"({"pattern":"^0\\.[0-9]+$"})", "\"0.1x\"", false},
    Case{R"({"pattern":"^[1-9][0-9]*(,[1-9][0-9]*){1,3}$"})", "\"5,6,7,8\"", true},
    Case{R"({"pattern":"^[1-9][0-9]*(,[1-9][0-9]*){1,3}$"})", "\"1,2,3,4,5\"", false},
    // JSON equality for enum, const and uniqueItems.
    Case{R"({"enum":[1,"a"]})", "1.0", true}, Case{R"({"enum":[1,"a"]})", "true", false},
    Case{R"({"enum":[{"a":[1,2]}]})", R"({"a":[1.0,2]})", true},
    Case{R"({"enum":[[1]]})", "[true]", false},
    Case{R"({"const":true})", "true", true}, Case{R"({"const":true})", "1", false},
    Case{R"({"const":0})", "false", false}, Case{R"({"const":{"a":1,"b":2}})", R"({"b":2,"a":1})", true},
    Case{R"({"uniqueItems":true})", "[1,1.0]", false}, Case{R"({"uniqueItems":true})", "[1,true]", true},
    Case{R"({"uniqueItems":true})", "[0,false,null,\"\"]", true},
    Case{R"({"uniqueItems":true})", R"([{"a":1,"b":2},{"b":2,"a":1}])", false},
    Case{R"({"uniqueItems":true})", "[[1],[true]]", true},
    Case{R"({"uniqueItems":true})", "[\"rmsd\",\"rmsf\",\"rmsd\"]", false},
    Case{R"({"uniqueItems":true})", "[9007199254740993,9007199254740992.0]", true},
    Case{R"({"uniqueItems":false})", "[1,1]", true},
    // Structure.
    Case{R"({"items":{"type":"number"},"minItems":3,"maxItems":3})", "[1,2,3]", true},
    Case{R"({"items":{"type":"number"},"minItems":3,"maxItems":3})", "[1,2]", false},
    Case{R"({"items":{"type":"number"},"minItems":3,"maxItems":3})", "[1,2,true]", false},
    Case{R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"a":"x"})", true},
    Case{R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"b":"x"})", false},
    Case{R"({"additionalProperties":{"type":"integer"}})", R"({"b":2.0})", true},
    Case{R"({"required":["a"]})", "{}", false}, Case{R"({"required":["a"]})", "[]", true},
    Case{"true", "[1]", true}, Case{"false", "null", false},
};

// EXPECT lets the later rows run after a mismatch, and the streamed texts identify the row, which
// has no name of its own.
TEST(JsonSchemaSemantics, JudgeAsJsonSchemaDoes) {
    for (const Case& c : SEMANTICS) {
        // A schema that does not compile throws here and ends the test, so rows must hold valid
        // schemas; refusals belong in the compile test.
        const JsonSchema schema(parse(c.schema));
        EXPECT_EQ(schema.is_valid(parse(c.instance)), c.valid) << c.schema << " against " << c.instance;
    }
}

// Keeps the order in which validate returns the errors, because ElementsAre matches by position.
// An error at the root gets an empty string as its path.
std::vector<std::pair<std::string, std::string>> errors_of(const char* schema, const char* instance) {
    std::vector<std::pair<std::string, std::string>> out;
    // The returned vector lives as long as the loop, although the temporary JsonSchema does not;
    // each error owns its path and message.
    for (const SchemaError& e : JsonSchema(parse(schema)).validate(parse(instance)))
        out.emplace_back(path_text(e.path), e.message);
    return out;
}

// The errors under "properties" are expected first because that keyword precedes "required" and
// "additionalProperties" in the schema text. Moving keywords in the schema changes the expected
// list.
TEST(JsonSchemaErrors, CarryTheirInstancePath) {
    using ::testing::ElementsAre;
    using ::testing::Pair;
    using ::testing::StartsWith;
    const char* schema = R"({
        "type": "object",
        "properties": {
            "box_size": {"type": "array", "items": {"type": "number", "maximum": 40}},
            "label": {"type": "string", "minLength": 1}
        },
        "required": ["center"],
        "additionalProperties": false})";
    // In box_size, 1 passes, 41 breaks the maximum at position 1, and "x" at position 2 fails the
    // type alone, since a maximum ignores strings. The unexpected members are named in the
    // instance's order, "z" before "y".
    EXPECT_THAT(errors_of(schema, R"({"box_size": [1, 41, "x"], "label": "", "z": 1, "y": 2})"),
                ElementsAre(Pair("box_size.1", "41 is greater than the maximum of 40"),
                            Pair("box_size.2", "\"x\" is not of type \"number\""),
                            Pair("label", "\"\" is shorter than 1 character"),
                            Pair("", "\"center\" is a required property"),
                            Pair("", "Additional properties are not allowed (\"z\", \"y\" were unexpected)")));
    // A long instance value is cut inside the message.
    const std::string long_text = "\"" + std::string(500, 'a') + "\"";
    auto errors = JsonSchema(parse(R"({"maxLength": 3})")).validate(parse(long_text));
    // ASSERT stops the test on a wrong count, since the next lines read errors[0].
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0].message, StartsWith("\"aaaa"));
    EXPECT_LT(errors[0].message.size(), 140u);
}

// Three keywords give two errors, because minLength does not apply to a number.
TEST(JsonSchemaErrors, EveryFailingKeywordReportsOnce) {
    // As the reference validator does: type and enum both fail for 5.
    auto errors = errors_of(R"({"type":"string","enum":["a"],"minLength":2})", "5");
    EXPECT_EQ(errors.size(), 2u);
}

// Covers unsupported keywords, also nested under properties and items, known keywords with
// ill-formed values, a pattern that is no regular expression, schemas that are neither object nor
// boolean, and a $schema naming another draft.
TEST(JsonSchemaCompile, RefusesWhatItDoesNotImplement) {
    for (const char* schema :
         {R"({"format":"uri"})", R"({"$ref":"#/x"})", R"({"exclusiveMaximum":3})", R"({"prefixItems":[]})",
          R"({"properties":{"a":{"oneOf":[]}}})", R"({"items":{"default":1}})", R"({"minimum":"1"})",
          R"({"minLength":-1})", R"({"minLength":1.5})", R"({"type":"float"})", R"({"type":[]})",
          R"({"type":["string","string"]})", R"({"required":["a","a"]})", R"({"required":"a"})",
          R"({"enum":"a"})", R"({"uniqueItems":1})", R"({"pattern":"("})", R"({"items":3})", "[]", "1",
          R"({"$schema":"http://json-schema.org/draft-07/schema#"})"}) {
        EXPECT_THROW(JsonSchema{parse(schema)}, InvalidSchemaError) << schema;
    }
    // A minLength of 2.0 is integral and therefore accepted, unlike the 1.5 above.
    EXPECT_NO_THROW(JsonSchema{parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","minLength":2.0})")});
}

TEST(JsonPathOrder, NamesByCodePointPositionsNumericallyPrefixesFirst) {
    // Strictly ascending, so an index is also the expected rank. Position 2 stands before 10,
    // which a comparison as text would reverse.
    const std::vector<JsonPath> sorted{
        {},
        {std::string("a")},
        {std::string("a"), std::size_t{2}},
        {std::string("a"), std::size_t{10}},
        {std::string("b")},
        {std::string("b_")},
        {std::string("\xc3\x9f")},  // U+00DF after every ASCII name
    };
    // Takes each ordered pair, an element with itself included, so it also shows that path_less is
    // a strict order, as std::sort requires.
    for (std::size_t i = 0; i < sorted.size(); ++i)
        for (std::size_t j = 0; j < sorted.size(); ++j)
            EXPECT_EQ(path_less(sorted[i], sorted[j]), i < j) << i << " " << j;
    EXPECT_EQ(path_text({std::string("box_size"), std::size_t{1}}), "box_size.1");
}

TEST(CompareNumbers, IsExactAcrossKinds) {
    EXPECT_EQ(compare_numbers(parse("10"), parse("10.0")), 0);
    // 2^64 - 1 against 2^64: the second no longer fits 64 bits, and arithmetic that wrapped it to
    // 0 would reverse the sign.
    EXPECT_LT(compare_numbers(parse("18446744073709551615"), parse("18446744073709551616")), 0);
    // 2^64 + 1 rounds to 2^64 as a double, so converting the integer first would report equality.
    EXPECT_GT(compare_numbers(parse("18446744073709551617"), parse("18446744073709551616.0")), 0);
    EXPECT_LT(compare_numbers(parse("-18446744073709551617"), parse("-18446744073709551616.0")), 0);
    // Rounding -2.5 down to -3 would make this pair equal, and cutting it to -2 would make the
    // next pair equal, so together they require the fraction to count.
    EXPECT_LT(compare_numbers(parse("-3"), parse("-2.5")), 0);
    EXPECT_GT(compare_numbers(parse("-2"), parse("-2.5")), 0);
}

}  // namespace
}  // namespace quvela::workflows
