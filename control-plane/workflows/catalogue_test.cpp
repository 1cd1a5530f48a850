// The default catalogue against Debian's python3-jsonschema: every schema is a
// valid 2020-12 schema, and seeded generated instances get the same verdict,
// error by error location, from our validator and from Draft202012Validator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "portable/json.hpp"
#include "registry.hpp"
#include "support/python.hpp"

namespace quvela::workflows {
namespace {

struct NamedSchema {
    std::string label;  // "<workflow id> parameters" / "<workflow id> inputs"
    Json schema;
};

// Each definition gives two entries, inputs before parameters, in the registry's own order. A
// schema's position in this list is also its identity in the agreement test, where the compiled
// validators, the Python schemas and the case indexes all have to line up with it.
std::vector<NamedSchema> catalogue_schemas() {
    std::vector<NamedSchema> out;
    for (const auto& definition : default_registry().list()) {
        out.push_back({definition.id + " inputs", definition.input_schema});
        out.push_back({definition.id + " parameters", definition.parameter_schema});
    }
    return out;
}

TEST(CatalogueSchemas, AreValidDraft202012SchemasForTheReferenceValidator) {
    JsonArray schemas;
    for (const NamedSchema& s : catalogue_schemas()) schemas.push_back(s.schema);
    // Two schemas for each of 15 workflows, so adding or removing one moves this number by two.
    // The check also keeps an empty catalogue from passing the loop below without testing
    // anything.
    ASSERT_EQ(schemas.size(), 30u);
    // The final line is printed only after the loop has finished. A wrong "$schema" or an invalid
    // schema raises first, and the expected text never appears.
    const std::string out = quvela::testing::python_output(R"(
import json, sys
from jsonschema import Draft202012Validator
for schema in json.load(sys.stdin):
    assert schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    Draft202012Validator.check_schema(schema)
print("checked all")
)",
                                                           write_json(Json(schemas)));
    EXPECT_EQ(out, "checked all\n");
}

// Instances built from a schema: mostly near its bounds and enumerations,
// sometimes of the wrong kind, sometimes with members missing or extra.
class InstanceGenerator {
public:
    // Every choice draws from this one engine, so a fixed seed repeats the whole run. Adding or
    // removing a single draw changes all later instances. The standard leaves the distributions'
    // algorithms open, so another standard library may produce different instances from the same
    // seed.
    explicit InstanceGenerator(std::uint64_t seed) : rng_(seed) {}

    // Each declared property is kept with probability 0.8 without looking at "required", which is
    // how instances with missing members arise. Only the schema's direct "properties" are read.
    Json object_for(const Json& schema) {
        JsonObject members;
        const Json* properties = schema.find("properties");
        if (properties)
            for (const auto& [name, sub] : properties->as_object())
                if (chance(0.8)) members.emplace_back(name, value_for(sub));
        if (chance(0.1)) members.emplace_back(pick({"unexpected", "engine ", "Label"}), Json(1));
        // Drawn last, so about 3 in 100 instances drop the members built so far and are replaced
        // by a value that is often not even an object.
        if (chance(0.03)) return junk();
        std::shuffle(members.begin(), members.end(), rng_);
        return Json(std::move(members));
    }

private:
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    template <class T>
    T pick(std::initializer_list<T> options) {
        // Both ends of the distribution are included, hence the minus one. The list must not be
        // empty, because size() - 1 would wrap round to a huge index.
        std::uniform_int_distribution<std::size_t> d(0, options.size() - 1);
        return *(options.begin() + d(rng_));
    }
    // For a braced list of literals this non-template overload wins over the template, so callers
    // get a std::string and not a bare pointer.
    std::string pick(std::initializer_list<const char*> options) { return pick<const char*>(options); }
    // Returns 0 to n - 1. n must be at least 1, since 0 - 1 wraps to the largest std::size_t.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    Json junk() {
        switch (below(14)) {
            case 0: return Json();
            case 1: return Json(true);
            case 2: return Json(false);
            case 3: return Json(0);
            case 4: return Json(-1);
            case 5: return Json(1.5);
            // This is 2^64, one more than an unsigned 64-bit integer can hold, so it has to be
            // built from text.
            case 6: return Json::integer_from_text("18446744073709551616");
            case 7: return Json("x");
            case 8: return Json("");
            case 9: return Json::array();
            case 10: return Json::object();
            case 11: return Json::array({Json(1), Json(2), Json(3)});
            case 12: return Json::object({{"a", Json(1)}});
            default: return Json("5");
        }
    }

    // Picks one of the bounds the schema has, or 0 if it has none, and returns a value on it, just
    // beside it or far away. The integral flag matters only in case 12.
    Json number_near(const Json& schema, bool integral) {
        std::vector<Json> anchors;
        for (const char* key : {"minimum", "maximum", "exclusiveMinimum"})
            if (const Json* bound = schema.find(key)) anchors.push_back(*bound);
        if (anchors.empty()) anchors.push_back(Json(0));
        const Json anchor = anchors[below(anchors.size())];
        const double a = anchor.as_double();
        switch (below(14)) {
            case 0: return anchor;
            case 1: return Json(a);  // the same bound written as a double
            case 2: return Json(a + 1);
            case 3: return Json(a - 1);
            // The smallest possible step past the bound: from 1 it gives 1 + 2^-52, which shows up
            // any rounding in the comparison.
            case 4: return Json(std::nextafter(a, 1e308));
            case 5: return Json(std::nextafter(a, -1e308));
            case 6: return Json(a + 0.5);
            // A whole number from the rounded bound up to four above it: a bound of 3 gives 3 to
            // 7, and 0.5 rounds away from zero to give 1 to 5.
            case 7: return Json(static_cast<long long>(std::llround(a)) + static_cast<long long>(below(5)));
            // 2^63, one past the largest signed 64-bit integer; the next case is -2^128.
            case 8: return Json::integer_from_text("9223372036854775808");
            case 9: return Json::integer_from_text("-340282366920938463463374607431768211456");
            case 10: return Json(1e308);
            case 11: return Json(-0.0);
            // For integers this is a whole number held as a double, which JSON Schema still counts
            // as an integer. Otherwise it is the smallest positive double.
            case 12: return integral ? Json(static_cast<double>(below(50))) : Json(std::ldexp(1.0, -1074));
            default: return Json(true);
        }
    }

    std::string random_text(std::size_t length, bool with_pattern_alphabet) {
        static const std::vector<std::string> letters{"a", "Z", "0", "7", " ", "\u00df", "\U0001F600", "e\u0301",
                                                      "\u2013", "-"};
        static const std::vector<std::string> pattern_letters{"0", "1", "2", "9", ",", ".", " ", "\n", "x"};
        const auto& alphabet = with_pattern_alphabet ? pattern_letters : letters;
        std::string out;
        for (std::size_t i = 0; i < length; ++i) out += alphabet[below(alphabet.size())];
        return out;
    }

    Json string_for(const Json& schema) {
        if (const Json* pattern = schema.find("pattern")) {
            (void)pattern;
            // Strings ending in a newline must stay in this list: they are the dependable source
            // of the "$" difference that the agreement test requires to occur.
            if (chance(0.6))
                return Json(pick({"1,2", "5,6,7,8", "10,200", "0,1", "1", "1,2,3,4,5", "1, 2", "1,2\n", "x1,2",
                                  "1,2x", "1,02", "0.1", "0.123", "1.0", "0.", ".5", "0.1\n", "00.1", "a0.1",
                                  "0.1 ", "\n0.1", "0.5\n\n", ""}));
            return Json(random_text(below(9), true));
        }
        const std::int64_t min = schema.contains("minLength") ? schema.at("minLength").as_int64() : 0;
        const std::int64_t max = schema.contains("maxLength") ? schema.at("maxLength").as_int64() : min + 8;
        // Lengths on and either side of both limits. With limits 1 and 200 the choices are 1, 200,
        // 2, 199, 201, 0, 0 and 3; a minimum of 0 gives -1, which is raised to 0 below.
        std::vector<std::int64_t> lengths{min, max, min + 1, max - 1, max + 1, min - 1, 0, 3};
        std::int64_t length = lengths[below(lengths.size())];
        if (length < 0) length = 0;
        // The cap keeps texts small. With a maxLength of 1100 or more, the "max + 1" choice is cut
        // back to 1100 entries.
        return Json(random_text(static_cast<std::size_t>(std::min<std::int64_t>(length, 1100)), false));
    }

    Json array_for(const Json& schema) {
        const std::int64_t min = schema.contains("minItems") ? schema.at("minItems").as_int64() : 0;
        const std::int64_t max = schema.contains("maxItems") ? schema.at("maxItems").as_int64() : min + 4;
        // With limits 2 and 4 the choices are 2, 4, 1, 5, 0 and 2.
        std::vector<std::int64_t> counts{min, max, min - 1, max + 1, 0, 2};
        const std::int64_t count = std::max<std::int64_t>(0, counts[below(counts.size())]);
        const Json* items = schema.find("items");
        JsonArray out;
        for (std::int64_t i = 0; i < count; ++i) out.push_back(items ? value_for(*items) : junk());
        // The copy comes on top of the chosen count, so an array at its maximum also becomes one
        // item too long.
        if (!out.empty() && chance(0.2)) out.push_back(out[below(out.size())]);  // a duplicate
        return Json(std::move(out));
    }

    // "const" and "enum" are tried before "type", so a schema with both gets values near its fixed
    // choices. There is no branch for "object", so nested objects get junk. Array items come back
    // here through array_for.
    Json value_for(const Json& schema) {
        if (chance(0.08)) return junk();
        if (const Json* constant = schema.find("const"))
            return chance(0.6) ? *constant : pick<Json>({Json(1), Json(false), Json("true"), Json(1.0)});
        if (const Json* options = schema.find("enum")) {
            if (chance(0.75)) return options->at(below(options->size()));
            // Enumeration values must be non-empty strings. All four candidates are built before
            // one is picked, so substr(1) runs every time and would throw on an empty string.
            // "fast" gives "fast ", "FAST", "ast" or 0.
            const std::string some = options->at(below(options->size())).as_string();
            return pick<Json>({Json(some + " "), Json(text_upper(some)), Json(some.substr(1)), Json(0)});
        }
        const std::string type = schema.contains("type") ? schema.at("type").as_string() : "";
        if (type == "number") return number_near(schema, false);
        if (type == "integer") return number_near(schema, true);
        if (type == "string") return string_for(schema);
        if (type == "boolean") return pick<Json>({Json(true), Json(false), Json(0), Json("false")});
        if (type == "array") return array_for(schema);
        return junk();
    }

    static std::string text_upper(std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }

    std::mt19937_64 rng_;
};

// Writes each error location as compact JSON, such as ["items",0], to match the text the Python
// side produces with its separators and ensure_ascii=False. Sorting removes the order of reporting
// but keeps repeated locations, so the number of errors is compared too. Byte order of UTF-8
// agrees with Python's code point order.
std::vector<std::string> sorted_paths(const std::vector<SchemaError>& errors) {
    std::vector<std::string> out;
    for (const SchemaError& e : errors) {
        JsonArray path;
        for (const JsonPathElement& element : e.path) {
            // Names stay strings and indexes stay numbers, so member "0" and element 0 remain
            // different locations.
            if (const auto* name = std::get_if<std::string>(&element)) path.emplace_back(*name);
            else path.emplace_back(static_cast<long long>(std::get<std::size_t>(element)));
        }
        out.push_back(write_json(Json(std::move(path)), JsonFormat::compact_utf8()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// For each case: the reference validator's error locations, and the same
// with "$" meaning the very end ("\Z"), which is how ours reads patterns.
constexpr const char* PYTHON_JUDGE = R"(
import json, sys
from jsonschema import Draft202012Validator

def end_only(schema):
    if isinstance(schema, dict):
        out = {k: end_only(v) for k, v in schema.items()}
        if isinstance(out.get("pattern"), str) and out["pattern"].endswith("$"):
            out["pattern"] = out["pattern"][:-1] + "\\Z"
        return out
    return schema

def paths(validator, instance):
    return sorted(json.dumps(list(e.absolute_path), separators=(",", ":"), ensure_ascii=False)
                  for e in validator.iter_errors(instance))

batch = json.load(sys.stdin)
stock = [Draft202012Validator(s) for s in batch["schemas"]]
ours = [Draft202012Validator(end_only(s)) for s in batch["schemas"]]
result = [[paths(stock[i], instance), paths(ours[i], instance)] for i, instance in batch["cases"]]
sys.stdout.write(json.dumps(result, ensure_ascii=True))
)";

TEST(CatalogueSchemas, OurValidatorAgreesWithTheReferenceValidator) {
    const std::vector<NamedSchema> schemas = catalogue_schemas();
    std::vector<JsonSchema> compiled;
    JsonArray schema_texts;
    for (const NamedSchema& s : schemas) {
        compiled.emplace_back(s.schema);
        schema_texts.push_back(s.schema);
    }
    constexpr int CASES_PER_SCHEMA = 300;
    InstanceGenerator generate(20260301);
    JsonArray cases;
    std::vector<std::vector<std::string>> ours;
    std::vector<std::size_t> schema_of;
    for (std::size_t i = 0; i < schemas.size(); ++i) {
        for (int n = 0; n < CASES_PER_SCHEMA; ++n) {
            const Json instance = generate.object_for(schemas[i].schema);
            // The index goes with the instance so that the Python side can choose the matching
            // validator.
            cases.push_back(Json::array({Json(static_cast<long long>(i)), instance}));
            ours.push_back(sorted_paths(compiled[i].validate(instance)));
            schema_of.push_back(i);
        }
    }
    const Json batch = Json::object({{"schemas", Json(schema_texts)}, {"cases", Json(cases)}});
    const Json verdicts = parse_json(quvela::testing::python_output(PYTHON_JUDGE, write_json(batch)));
    // Must stop the test on a mismatch, as the loop below indexes both lists by the same position.
    ASSERT_EQ(verdicts.size(), cases.size());

    std::size_t valid = 0, invalid = 0, newline_differences = 0;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        std::vector<std::string> stock, end_only;
        for (const Json& p : verdicts.at(c).at(0).as_array()) stock.push_back(p.as_string());
        for (const Json& p : verdicts.at(c).at(1).as_array()) end_only.push_back(p.as_string());
        SCOPED_TRACE(schemas[schema_of[c]].label + ": " + write_json(cases[c].at(1)));
        // Full agreement is demanded against the "\Z" reading, not the stock one.
        EXPECT_EQ(ours[c], end_only);
        if (stock != end_only) {
            // The one known difference: the reference lets "$" accept a
            // final "\n"; ours refuses it.
            ++newline_differences;
            // Where the stock reading accepts a final newline, ours has to report at least one
            // additional error.
            EXPECT_GT(ours[c].size(), stock.size());
        }
        (ours[c].empty() ? valid : invalid) += 1;
    }
    // The generator must reach both verdicts and the documented difference.
    EXPECT_GT(valid, cases.size() / 10);
    // With 30 schemas there are 9000 cases, so each verdict has to occur at least 901 times.
    EXPECT_GT(invalid, cases.size() / 10);
    EXPECT_GT(newline_differences, 0u);
    RecordProperty("valid", static_cast<int>(valid));
    RecordProperty("invalid", static_cast<int>(invalid));
}

}  // namespace
}  // namespace quvela::workflows
