/*
 * Exercises the record machinery on small records declared here, and the text functions also on
 * RunSpec. Each record lists its fields and rules in a static schema, which reading, building and
 * writing all follow, so the tests compare error locations, error types and key order with the
 * order of declaration. The later tests cover field blocks spliced into several records, and the
 * functions that decide whether stored text is already exactly what writing would give. Many tests
 * are tables: a valid text or value is varied in one respect, and each row names the outcome.
 * Inputs that must fail go through helpers that record a test failure if the read succeeds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include "domain/enums.hpp"
#include "domain/record_impl.hpp"
#include "domain/record_text.hpp"
#include "domain/records.hpp"

namespace quvela::domain {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Small nested record. Its own rules and its record check show how errors of an inner record are
// placed below the field that holds it.
struct Part {
    std::string value;
    std::int64_t weight = 1;

    bool operator==(const Part&) const = default;
    static constexpr auto schema() {
        using R = Part;
        return record<R>("Part",
                         field("value", &R::value, {.required = true, .min_length = 1, .max_length = 4}),
                         field("weight", &R::weight, {.min = 0, .max = 9}))
            .checks(+[](const R& r) {
                // With the default weight of 1, a Part given as just {"value":"zero"} passes its
                // fields and fails here, which yields an error on the record and not on a field.
                if (r.value == "zero" && r.weight != 0) throw ValueError("zero needs weight 0");
            });
    }
};

// Has a field of nearly each supported kind. Every default satisfies the rules except the empty
// name, so a test needs to set just the name to get a valid record.
struct Sample {
    std::string name;
    std::optional<std::string> note;
    std::int64_t count = 1;
    double ratio = 0.5;
    bool flag = false;
    // Random per object, so two default Samples differ. Tests that compare with a fixed text set
    // the id and the time themselves.
    Uuid id = Uuid::random_v4();
    std::optional<Uuid> parent;
    Time at = utc_now();
    Nat cursor;
    Json extra = Json::object();
    ExecutionMode mode = ExecutionMode::real;
    std::vector<std::string> tags;
    std::set<ExecutionMode> modes{ExecutionMode::real};
    Part part{"a", 1};
    std::vector<Part> parts;
    std::string digest = "ab";

    bool operator==(const Sample&) const = default;
    static constexpr auto schema() {
        using R = Sample;
        // Rules on note apply to the text inside the optional, so null passes the length limit.
        // The check on digest normalises instead of refusing.
        return record<R>(
                   "Sample",
                   field("name", &R::name, {.required = true, .pattern = "^[a-z]+$"}),
                   field("note", &R::note, {.max_length = 3}),
                   field("count", &R::count, {.min = 1, .max = 10}),
                   field("ratio", &R::ratio, {.gt = 0, .le = 1}),
                   field("flag", &R::flag),
                   field("id", &R::id),
                   field("parent", &R::parent),
                   field("at", &R::at),
                   field("cursor", &R::cursor, {.min = 0}),
                   field("extra", &R::extra),
                   field("mode", &R::mode),
                   field("tags", &R::tags, {.max_length = 2}),
                   field("modes", &R::modes),
                   field("part", &R::part),
                   field("parts", &R::parts),
                   field("digest", &R::digest,
                         {.check = [](std::string& v) { v = text::lower(v); }}))
            .checks(
                +[](const R& r) {
                    // The two checks overlap on purpose of order: both would refuse a set flag
                    // without a note, and the message tells which one ran first.
                    if (r.flag && !r.note) throw ValueError("flag requires note");
                },
                +[](const R& r) {
                    if (r.flag) throw ValueError("second check");
                });
    }
};

// Turns each error's path into one dotted text, such as parts.1.weight. An error on the top-level
// record has an empty path and gives an empty string.
std::vector<std::string> locs(const ValidationError& e) {
    std::vector<std::string> out;
    for (const FieldError& f : e.errors()) out.push_back(text::join(f.loc, "."));
    return out;
}

// Returns the error so that a test can inspect it after the failing read.
ValidationError read_error(const Json& json) {
    try {
        (void)read<Sample>(json);
    } catch (const ValidationError& e) {
        return e;
    }
    // The non-fatal form is needed because the fatal one returns without a value, which a function
    // with a result cannot do. The empty error below then lets the caller go on to its own
    // expectations.
    ADD_FAILURE() << "read succeeded";
    return ValidationError({});
}

TEST(Record, JsonFormHasEveryFieldInDeclarationOrder) {
    Sample s;
    s.name = "abc";
    // The id and the time would otherwise differ from run to run, and the text below is compared
    // literally.
    s.id = Uuid::parse_or_throw("12345678-1234-4234-8234-123456789abc");
    // 1,700,000,000 seconds after the epoch, in microseconds, is 2023-11-14T22:13:20 UTC.
    s.at = Time::from_utc_micros(1'700'000'000'000'000);
    Json json = to_json(s);
    std::vector<std::string> keys;
    for (const JsonMember& m : json.as_object()) keys.push_back(m.first);
    EXPECT_THAT(keys, ElementsAre("name", "note", "count", "ratio", "flag", "id", "parent", "at",
                                  "cursor", "extra", "mode", "tags", "modes", "part", "parts",
                                  "digest"));
    // The empty optionals appear as null and the nested record as an object. The time has no
    // fraction because its microseconds are zero.
    EXPECT_EQ(to_json_text(s),
              R"({"name":"abc","note":null,"count":1,"ratio":0.5,"flag":false,)"
              R"("id":"12345678-1234-4234-8234-123456789abc","parent":null,)"
              R"("at":"2023-11-14T22:13:20+00:00","cursor":0,"extra":{},"mode":"real","tags":[],)"
              R"("modes":["real"],"part":{"value":"a","weight":1},"parts":[],"digest":"ab"})");
}

TEST(Record, ReadsBackWhatItWrites) {
    Sample s;
    s.name = "abc";
    s.note = "x";
    s.parent = Uuid::random_v4();
    // Far beyond 64 bits, so the round trip fails if the number passes through an int64 or a
    // double.
    s.cursor = Nat::parse("115792089237316195423570985008687907853269984665640564039457584007913129639936");
    s.extra = parse_json(R"({"b":[1,2.5,{"c":null}],"a":"\u00e9"})");
    s.mode = ExecutionMode::dry_run;
    // Two tags are exactly the allowed maximum.
    s.tags = {"t1", "t2"};
    s.modes = {ExecutionMode::demo, ExecutionMode::synthetic};
    // The second Part has weight 0, the lower bound and the one weight its record check allows
    // with this value.
    s.parts = {Part{"p", 2}, Part{"zero", 0}};
    std::string text = to_json_text(s);
    Sample back = read_text<Sample>(text);
    // Equal records alone would not show a difference in the written form, so the text is compared
    // as well.
    EXPECT_EQ(back, s);
    EXPECT_EQ(to_json_text(back), text);
}

TEST(Record, UndeclaredKeyAndWrongTypeAreReportedTogether) {
    // The count is a string of digits: reading does not convert between JSON types, so this is an
    // error and not the number 3.
    ValidationError e = read_error(parse_json(R"({"name":"abc","count":"3","surprise":1})"));
    // Fatal on a wrong count, because the lines below index the errors directly.
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_THAT(e.errors()[0].loc, ElementsAre("count"));
    EXPECT_EQ(e.errors()[0].type, "int_type");
    EXPECT_THAT(e.errors()[1].loc, ElementsAre("surprise"));
    EXPECT_EQ(e.errors()[1].type, "extra_forbidden");
    EXPECT_EQ(e.errors()[1].msg, "Extra inputs are not permitted");
}

TEST(Record, FieldErrorsCarryTheirLocationsInDeclarationOrder) {
    struct Case {
        const char* json;
        std::vector<std::string> locs;
        std::vector<std::string> types;
    };
    // Each row pairs a JSON text with the expected paths and types, position by position. An array
    // instead of an object fails at the top with an empty path. True is no integer although it
    // could convert to 1, and a cursor of 1.0 is refused where a count of 1.0 would be accepted.
    // In the tags row with three entries the elements decode and the length rule fails, so the
    // path is the list itself; with a bad element the path is tags.1 instead.
    const Case cases[] = {
        {R"({})", {"name"}, {"missing"}},
        {R"([])", {""}, {"model_type"}},
        {R"({"name":"ABC"})", {"name"}, {"string_pattern_mismatch"}},
        {R"({"name":"a","note":"four"})", {"note"}, {"string_too_long"}},
        {R"({"name":"a","count":0,"ratio":0})", {"count", "ratio"}, {"greater_than_equal", "greater_than"}},
        {R"({"name":"a","count":true})", {"count"}, {"int_type"}},
        {R"({"name":"a","count":1.5})", {"count"}, {"int_from_float"}},
        {R"({"name":"a","ratio":"0.5"})", {"ratio"}, {"float_type"}},
        {R"({"name":"a","id":"nope","at":"yesterday"})", {"id", "at"}, {"uuid_parsing", "datetime_parsing"}},
        {R"({"name":"a","cursor":-1})", {"cursor"}, {"greater_than_equal"}},
        {R"({"name":"a","cursor":1.0})", {"cursor"}, {"int_type"}},
        {R"({"name":"a","extra":[]})", {"extra"}, {"dict_type"}},
        {R"({"name":"a","mode":"REAL"})", {"mode"}, {"enum"}},
        {R"({"name":"a","tags":["a",2,"c"]})", {"tags.1"}, {"string_type"}},
        {R"({"name":"a","tags":["a","b","c"]})", {"tags"}, {"too_long"}},
        {R"({"name":"a","modes":"real"})", {"modes"}, {"set_type"}},
        {R"({"name":"a","part":{"value":"","x":1}})", {"part.value", "part.x"},
         {"string_too_short", "extra_forbidden"}},
        {R"({"name":"a","parts":[{"value":"ok"},{"weight":10}]})", {"parts.1.value", "parts.1.weight"},
         {"missing", "less_than_equal"}},
        {R"({"name":"a","parts":[{"value":"zero"}]})", {"parts.0"}, {"value_error"}},
    };
    for (const Case& c : cases) {
        // Names the failing row's JSON in the output, since all rows share the same expectations.
        SCOPED_TRACE(c.json);
        ValidationError e = read_error(parse_json(c.json));
        EXPECT_EQ(locs(e), c.locs);
        std::vector<std::string> types;
        for (const FieldError& f : e.errors()) types.push_back(f.type);
        EXPECT_EQ(types, c.types);
    }
}

TEST(Record, MessagesOfTheGenericRules) {
    // The keys stand in a different order than the schema. The messages still come out as note,
    // count, ratio, mode and part.value.
    ValidationError e = read_error(parse_json(
        R"({"name":"a","count":11,"ratio":2,"mode":"x","note":"long","part":{"value":""}})"));
    std::vector<std::string> msgs;
    for (const FieldError& f : e.errors()) msgs.push_back(f.msg);
    // Covers singular and plural: a limit of 3 gives characters, a limit of 1 gives character. The
    // bound of the double field is printed as 1, without a fraction.
    EXPECT_THAT(msgs, ElementsAre("String should have at most 3 characters",
                                  "Input should be less than or equal to 10",
                                  "Input should be less than or equal to 1",
                                  "Input should be 'real', 'demo', 'dry_run' or 'synthetic'",
                                  "String should have at least 1 character"));
}

TEST(Record, RecordChecksRunInOrderOnlyAfterEveryFieldPassed) {
    // The first failing check wins.
    ValidationError first = read_error(parse_json(R"({"name":"a","flag":true})"));
    // Both record checks would refuse this input, so a single error shows that running stops at
    // the first.
    ASSERT_EQ(first.errors().size(), 1u);
    EXPECT_TRUE(first.errors()[0].loc.empty());
    EXPECT_EQ(first.errors()[0].msg, "flag requires note");
    EXPECT_EQ(first.errors()[0].type, "value_error");

    // With a note the first check passes and the second one gets its turn.
    ValidationError second = read_error(parse_json(R"({"name":"a","flag":true,"note":"n"})"));
    ASSERT_EQ(second.errors().size(), 1u);
    EXPECT_EQ(second.errors()[0].msg, "second check");

    // A failing field keeps the record checks from running at all.
    ValidationError field = read_error(parse_json(R"({"name":"A","flag":true})"));
    // The flag without a note would also break a record check, but the upper-case name fails the
    // pattern first and is the one error reported.
    EXPECT_EQ(locs(field), std::vector<std::string>{"name"});
}

TEST(Record, LengthsCountCodePoints) {
    // Two accented letters and one emoji are 3 code points, which just fits the limit. The same
    // text is 8 bytes in UTF-8 and 4 units in UTF-16, so counting either of those would refuse it.
    EXPECT_NO_THROW(read<Sample>(parse_json(R"({"name":"a","note":"\u00e9\u00e9\ud83d\ude00"})")));
    ValidationError e = read_error(parse_json(R"({"name":"a","note":"\u00e9\u00e9\u00e9\u00e9"})"));
    EXPECT_EQ(locs(e), std::vector<std::string>{"note"});
}

TEST(Record, PatternsMatchTheWholeText) {
    // Many regex engines let $ match before a final newline. A search with such an engine would
    // accept this name, while a match of the whole text does not.
    EXPECT_EQ(locs(read_error(parse_json(R"({"name":"abc\n"})"))), std::vector<std::string>{"name"});
}

TEST(Record, FieldChecksNormaliseOnReadAndBuild) {
    // The check is applied to a value from JSON here and to one set in code below; both come back
    // in lower case.
    EXPECT_EQ(read<Sample>(parse_json(R"({"name":"a","digest":"AB"})")).digest, "ab");
    Sample s;
    s.name = "a";
    s.digest = "CD";
    EXPECT_EQ(build(s).digest, "cd");
}

TEST(Record, BuildChecksValuesMadeInCode) {
    Sample s;
    s.name = "a";
    // Constructing a Part in code runs none of its rules, so build has to find the empty value and
    // the weight above 9.
    s.parts = {Part{"", 1}, Part{"ok", 10}};
    s.ratio = 0;
    try {
        (void)build(s);
        FAIL() << "build succeeded";
    } catch (const ValidationError& e) {
        // The errors follow the schema, where ratio stands before parts, and not the order in
        // which the values were assigned.
        EXPECT_EQ(locs(e), (std::vector<std::string>{"ratio", "parts.0.value", "parts.1.weight"}));
    }
    // Starts again from a valid record so that the next refusal has a single cause.
    s = Sample{};
    s.name = "a";
    // The byte 0xff does not occur in valid UTF-8. JSON reading is not involved, so the refusal
    // has to come from build's own look at the text.
    s.note = std::string("\xff");
    EXPECT_THROW(build(s), ValidationError);
    // Clears the bad text first, so that only the NaN is left to refuse.
    s.note.reset();
    s.ratio = std::nan("");
    EXPECT_THROW(build(s), ValidationError);
}

TEST(Record, CopyWithChangesRunsNoChecks) {
    Sample s;
    s.name = "abc";
    // An ordinary copy keeps every field, the id included, and assigning a member runs no rule.
    Sample changed = s;
    changed.name = "NOT VALID";
    EXPECT_EQ(changed.id, s.id);
    // Writing the invalid record works, since to_json does not check; reading the result back
    // refuses it.
    EXPECT_THROW(read<Sample>(to_json(changed)), ValidationError);
}

TEST(Record, AbsentFieldsKeepTheirDefaults) {
    // Only the required field is given, so everything else must come from the member initialisers.
    Sample s = read<Sample>(parse_json(R"({"name":"abc"})"));
    EXPECT_EQ(s.count, 1);
    EXPECT_EQ(s.ratio, 0.5);
    EXPECT_EQ(s.modes, std::set<ExecutionMode>{ExecutionMode::real});
    EXPECT_EQ(s.part, (Part{"a", 1}));
    // The default time is the current one and cannot be compared with a fixed value, so the test
    // asks just whether it carries an offset.
    EXPECT_TRUE(s.at.is_aware());
}

// Two blocks of fields declared once and spliced into a record around its
// own field: the record lists them where it names them, with their rules.
struct Login {
    std::string host;
    std::int64_t port = 22;
    bool operator==(const Login&) const = default;
    // A block offers fields() and no schema(), so it serves as a part of records. Its member
    // pointers name the block's own type, and splice adapts them to the record that derives from
    // it.
    static constexpr auto fields() {
        return FieldBlock{std::tuple(field("host", &Login::host, {.required = true, .max_length = 5}),
                                     field("port", &Login::port, {.min = 1, .max = 65535}))};
    }
};

struct Transfer {
    std::optional<std::string> mode;
    bool operator==(const Transfer&) const = default;
    static constexpr auto fields() {
        // The alternation has no anchors. Since patterns must match the whole text, "sftp" and
        // "rsync" pass and "scp" fails.
        return FieldBlock{std::tuple(field("mode", &Transfer::mode, {.pattern = "sftp|rsync"}))};
    }
};

// Inherits the blocks, so their members are used directly, as in s.host.
struct Spliced : Login, Transfer {
    std::int64_t retries = 0;
    bool operator==(const Spliced&) const = default;
    static constexpr auto schema() {
        using R = Spliced;
        // The schema names Transfer first and Login last, the reverse of the base class order. The
        // key order must follow this list and not the layout of the object.
        return record<R>("Spliced", splice<R, Transfer>(), field("retries", &R::retries, {.max = 3}),
                         splice<R, Login>());
    }
};

TEST(Record, SplicedBlocksStandWhereTheRecordNamesThem) {
    // The block fields appear under their plain names, with nothing to show which block they came
    // from.
    EXPECT_THAT(field_names<Spliced>(), ElementsAre("mode", "retries", "host", "port"));
    Spliced s;
    s.host = "h";
    // Building first shows that the blocks' rules accept the defaults and a short host.
    EXPECT_EQ(write_json(to_json(build(s)), JsonFormat::compact_utf8()),
              R"({"mode":null,"retries":0,"host":"h","port":22})");
    // The keys are given in another order than the schema, which reading accepts.
    const Spliced read_back = read<Spliced>(parse_json(R"({"host":"box","port":2222,"mode":"rsync"})"));
    EXPECT_EQ(read_back.host, "box");
    EXPECT_EQ(read_back.port, 2222);
    EXPECT_EQ(read_back.mode, "rsync");

    struct Case {
        const char* json;
        std::vector<std::string> locs;
    };
    // The second row breaks each field once: "scp" misses the pattern, 4 retries exceed 3,
    // "toolong" has 7 characters for a limit of 5, and port 0 is below 1. The third row shows that
    // splicing is flat: a key named after the block is an extra input.
    const Case cases[] = {
        {R"({})", {"host"}},
        {R"({"host":"toolong","port":0,"mode":"scp","retries":4})", {"mode", "retries", "host", "port"}},
        {R"({"host":"h","login":{}})", {"login"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            (void)read<Spliced>(parse_json(c.json));
            ADD_FAILURE() << "read succeeded";
        } catch (const ValidationError& e) {
            EXPECT_EQ(locs(e), c.locs);
        }
    }
}

// The same block in a record that holds one of its fields to a stricter
// rule: the check runs (and normalises) there, and only there.
void lower_host(std::string& host) {
    // Refusing comes before changing, so a host with a space is reported and left in its original
    // case.
    if (host.find(' ') != std::string::npos) throw ValueError("host must not contain spaces");
    // The cast to unsigned char is required: tolower has undefined behaviour for negative values
    // other than EOF, and a plain char may be negative for bytes above 127.
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

struct CheckedLogin : Login {
    bool operator==(const CheckedLogin&) const = default;
    static constexpr auto schema() {
        using R = CheckedLogin;
        // The check is attached to the block's host field by name for this record. Login itself
        // stays as declared, so Spliced keeps reading hosts unchanged.
        return record<R>("CheckedLogin", with_field_check(splice<R, Login>(), "host", lower_host));
    }
};

TEST(Record, ASplicedFieldTakesTheStricterCheckOfOneRecordOnly) {
    EXPECT_THAT(field_names<CheckedLogin>(), ElementsAre("host", "port"));
    // The same input in two records that share the block: lowered where the check is attached,
    // kept as written where it is not.
    EXPECT_EQ(read<CheckedLogin>(parse_json(R"({"host":"BoX"})")).host, "box");
    EXPECT_EQ(read<Spliced>(parse_json(R"({"host":"BoX"})")).host, "BoX");
    // The host has 3 characters and passes its length limit, so the check is what refuses it. The
    // port breaks a rule that came with the block.
    try {
        (void)read<CheckedLogin>(parse_json(R"({"host":"a b","port":0})"));
        ADD_FAILURE() << "read succeeded";
    } catch (const ValidationError& e) {
        // The block's own rules stay beside the check.
        EXPECT_EQ(locs(e), (std::vector<std::string>{"host", "port"}));
        EXPECT_THAT(e.errors().front().msg, ::testing::HasSubstr("host must not contain spaces"));
    }
    EXPECT_EQ(read<Spliced>(parse_json(R"({"host":"a b"})")).host, "a b");
}

// A record of the field types whose stored text may be served as it stands,
// and a view that extends it with a second record's fields.
struct Entry {
    // Flat record with scalar fields, used to test text that may be recognised without reading it
    // into a record and writing it again.
    std::string schema_version = "1.0";
    Uuid id;
    std::optional<Uuid> parent;
    std::string label = "a";
    std::string digest = "ab";
    std::int64_t count = 1;
    bool flag = false;
    ExecutionMode mode = ExecutionMode::real;
    Time at = Time::from_utc_micros(0);

    bool operator==(const Entry&) const = default;
    static constexpr auto schema() {
        using R = Entry;
        return record<R>("Entry", field("schema_version", &R::schema_version), field("id", &R::id),
                         field("parent", &R::parent), field("label", &R::label, {.min_length = 1, .max_length = 8}),
                         field("digest", &R::digest, {.check = [](std::string& v) { v = text::lower(v); }}),
                         field("count", &R::count, {.min = 0, .max = 99}), field("flag", &R::flag),
                         field("mode", &R::mode), field("at", &R::at))
            .checks(+[](const R& r) {
                // Rejects a combination whose fields are each valid alone, so a test on the text
                // has to run record checks as well.
                if (r.flag && r.count == 0) throw ValueError("flag needs a count");
            });
    }
};

struct Summary {
    std::string workflow;
    std::optional<std::string> note;
    // Written under the key run_mode, which keeps it apart from Entry's mode when both stand in
    // one view.
    ExecutionMode run_mode = ExecutionMode::demo;
    bool operator==(const Summary&) const = default;
    static constexpr auto schema() {
        using R = Summary;
        return record<R>("Summary", field("workflow", &R::workflow), field("note", &R::note),
                         field("run_mode", &R::run_mode));
    }
};

// Adds no members of its own; its written form is the fields of Entry followed by those of Summary
// in one object.
struct EntryView : Entry, Summary {
    bool operator==(const EntryView&) const = default;
    static constexpr auto schema() {
        using R = EntryView;
        return record<R>("EntryView", splice<R, Entry>(), splice<R, Summary>());
    }
};

// Replaces the first occurrence only. A fragment that is not found is recorded as a failure, as
// otherwise a table row would test the unchanged text without anyone noticing.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) ADD_FAILURE() << "no " << from << " in " << text;
    else text.replace(at, from.size(), to);
    return text;
}

TEST(RecordText, InWrittenFormExactlyWhenWritingWhatItReadsGivesItBack) {
    Entry entry;
    entry.id = *Uuid::parse("0b6f8a3e-2c1d-4e5f-8a9b-0c1d2e3f4a5b");
    entry.at = Time::parse("2026-01-02T03:04:05.000006+00:00");
    const std::string written = to_json_text(build(entry));
    // Fatal, because each row below is made by editing this text and would mean nothing if it were
    // different.
    ASSERT_EQ(written,
              R"({"schema_version":"1.0","id":"0b6f8a3e-2c1d-4e5f-8a9b-0c1d2e3f4a5b","parent":null,"label":"a",)"
              R"("digest":"ab","count":1,"flag":false,"mode":"real","at":"2026-01-02T03:04:05.000006+00:00"})");
    struct Case {
        const char* name;
        std::string text;
        bool written_form;
    };
    // Includes the quotes, so it can take the place of null as a complete JSON string.
    const std::string uuid = R"("0b6f8a3e-2c1d-4e5f-8a9b-0c1d2e3f4a5b")";
    // Several false rows are valid JSON that reads without error but is written differently: -0
    // comes back as 0, an escaped letter comes back plain, and spaces between tokens disappear.
    // Others cannot be read as an Entry at all, such as a count of 9223372036854775808, one more
    // than int64 holds. The row with a flag passes because the count is 1; with a count of 0 the
    // record check refuses it.
    const Case cases[] = {
        {"as written", written, true},
        {"a parent", replaced(written, "null", uuid), true},
        {"non-ASCII and DEL kept", replaced(written, R"("label":"a")", "\"label\":\"\xc3\xbc\x7f\""), true},
        {"minus zero", replaced(written, R"("count":1)", R"("count":-0)"), false},
        {"flag with a count", replaced(written, "false", "true"), true},
        {"escaped text", replaced(written, R"("label":"a")", R"("label":"\u0061")"), false},
        {"escaped quote", replaced(written, R"("label":"a")", R"("label":"a\"")"), false},
        {"invalid UTF-8", replaced(written, R"("label":"a")", "\"label\":\"\xc3\"") , false},
        {"too long", replaced(written, R"("label":"a")", R"("label":"abcdefghi")"), false},
        {"empty", replaced(written, R"("label":"a")", R"("label":"")"), false},
        {"a check would change it", replaced(written, R"("digest":"ab")", R"("digest":"AB")"), false},
        {"upper-case UUID", replaced(written, "0b6f8a3e", "0B6F8A3E"), false},
        {"UUID without hyphens", replaced(written, uuid, R"("0b6f8a3e2c1d4e5f8a9b0c1d2e3f4a5b")"), false},
        {"time written otherwise", replaced(written, "+00:00\"", "Z\""), false},
        {"leading zero", replaced(written, R"("count":1)", R"("count":01)"), false},
        {"float count", replaced(written, R"("count":1)", R"("count":1.0)"), false},
        {"out of range", replaced(written, R"("count":1)", R"("count":100)"), false},
        {"beyond int64", replaced(written, R"("count":1)", R"("count":9223372036854775808)"), false},
        {"record check fails", replaced(replaced(written, "false", "true"), R"("count":1)", R"("count":0)"), false},
        {"unknown mode", replaced(written, R"("real")", R"("other")"), false},
        {"keys reordered", replaced(written, R"("label":"a","digest":"ab")", R"("digest":"ab","label":"a")"), false},
        {"a space", replaced(written, R"("count":1)", R"("count": 1)"), false},
        {"a field missing", replaced(written, R"(,"flag":false)", ""), false},
        {"an extra field", replaced(written, "}", R"(,"more":1})"), false},
        {"trailing newline", written + "\n", false},
        {"cut short", written.substr(0, written.size() - 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(in_written_form<Entry>(c.text), c.written_form);
        // Whatever it says, it never says so of a text that reads as
        // anything but itself.
        if (in_written_form<Entry>(c.text)) EXPECT_EQ(to_json_text(read_text<Entry>(c.text)), c.text);
    }
}

// Records within records, lists, doubles and JSON values: the one-pass read
// answers a record exactly when reading the text whole does and writing that
// gives the text back, and then the same record.
TEST(RecordText, ReadWrittenOfNestedRecordsAgreesWithReadingWhole) {
    // RunSpec brings what Entry lacks: nested records, lists of records, doubles and a free JSON
    // value.
    RunSpec spec;
    spec.id = *Uuid::parse("0b6f8a3e-2c1d-4e5f-8a9b-0c1d2e3f4a5b");
    spec.project_id = *Uuid::parse("1b6f8a3e-2c1d-4e5f-8a9b-0c1d2e3f4a5b");
    spec.workflow_id = "basic_md";
    spec.workflow_version = "1.0.0";
    spec.mode = ExecutionMode::demo;
    spec.inputs = {InputRef{"structure", "file:///data/protein.pdb", std::nullopt, 1024, std::nullopt}};
    // Mixes integers, doubles, text, null and a nested list, so that the one-pass read meets each
    // of these inside a JSON value.
    spec.parameters = parse_json(R"({"steps":5000,"temperature_kelvin":300.5,"nested":{"a":[1,2.5,"x",null,true]}})");
    spec.environment.modules = {"gromacs/2024"};
    spec.created_at = Time::parse("2026-01-02T03:04:05+00:00");
    // Built first, so that checks have normalised the record and the text is the written form the
    // rows start from.
    const std::string written = to_json_text(build(spec));
    // Forty nested empty lists, written without spaces. Reading the text whole accepts this depth
    // and the one-pass read gives no answer for it.
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "[";
    for (int i = 0; i < 40; ++i) deep += "]";
    struct Case {
        const char* name;
        std::string text;
        // Separate from whole, since the one-pass read may decline a text that a full read and
        // write would reproduce. The row nested deep is where the two differ.
        bool one_pass;     // read in one pass
        bool whole = true; // in the written form of what reading it whole gives
    };
    // The row without inputs cuts from the first "[{" through the next "}]" and puts an empty list
    // there. A double field is written as 4.0, so 4, 4.00 and 4e0 read as the same number but do
    // not give the text back. Inside the free JSON value, 5000.0 stays a double and is written as
    // it was, so that row passes.
    const Case cases[] = {
        {"as written", written, true},
        {"no inputs", replaced(written, written.substr(written.find("[{"), written.find("}]") + 2 - written.find("[{")), "[]"), true},
        {"no modules", replaced(written, R"(["gromacs/2024"])", "[]"), true},
        {"a double written as an integer", replaced(written, R"("memory_gib":4.0)", R"("memory_gib":4)"), false, false},
        {"a double with a trailing zero", replaced(written, R"("memory_gib":4.0)", R"("memory_gib":4.00)"), false, false},
        {"a double with an exponent", replaced(written, R"("memory_gib":4.0)", R"("memory_gib":4e0)"), false, false},
        {"a double at its bound", replaced(written, R"("memory_gib":4.0)", R"("memory_gib":65536.0)"), true},
        {"a double beyond its bound", replaced(written, R"("memory_gib":4.0)", R"("memory_gib":65536.5)"), false, false},
        {"a JSON integer written as a double", replaced(written, R"("steps":5000)", R"("steps":5000.0)"), true},
        {"a JSON value with a space", replaced(written, R"("steps":5000)", R"("steps": 5000)"), false, false},
        {"a JSON key twice", replaced(written, R"("steps":5000)", R"("steps":5000,"steps":1)"), false, false},
        {"a JSON string escaped", replaced(written, R"("x")", R"("\u0078")"), false, false},
        {"a JSON string with a quote", replaced(written, R"("x")", R"("\"")"), true},
        {"a JSON value a check refuses", replaced(written, R"("steps":5000)", R"("password":5000)"), false, false},
        {"a JSON value nested deep", replaced(written, R"("x")", deep), false, true},
        {"a nested field check fails", replaced(written, R"("retain_latest":2)", R"("retain_latest":3)"), false, false},
        {"a nested record check fails", replaced(written, R"("gpu_type":null)", R"("gpu_type":"a100")"), false, false},
        {"a list item's pattern fails", replaced(written, R"("structure")", R"("Structure")"), false, false},
        {"a list item's check fails", replaced(written, "file:///data/protein.pdb", "file:///data/protein.pdb?x=1"), false, false},
        {"a list's trailing comma", replaced(written, R"(["gromacs/2024"])", R"(["gromacs/2024",])"), false, false},
        {"a list with a space", replaced(written, R"(["gromacs/2024"])", R"([ "gromacs/2024"])"), false, false},
        {"nested keys reordered", replaced(written, R"("cpus":1,"memory_gib":4.0)", R"("memory_gib":4.0,"cpus":1)"), false, false},
        {"a nested field missing", replaced(written, R"("cpus":1,)", ""), false, false},
        {"a nested extra field", replaced(written, R"("nodes":1})", R"("nodes":1,"more":1})"), false, false},
        {"a nested null", replaced(written, R"("retain_latest":2)", R"("retain_latest":null)"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty when the text cannot be read, which makes the comparison below false without
        // a separate case.
        std::optional<RunSpec> whole;
        try {
            whole = read_text<RunSpec>(c.text);
        } catch (const Error&) {
        }
        EXPECT_EQ(whole && to_json_text(*whole) == c.text, c.whole);
        const std::optional<RunSpec> one_pass = read_written<RunSpec>(c.text);
        EXPECT_EQ(one_pass.has_value(), c.one_pass);
        // Agreement on whether there is an answer is not enough: the record from one pass has to
        // equal the one read whole.
        if (one_pass) EXPECT_EQ(one_pass, whole);
    }
}

TEST(RecordText, ViewTextIsTheViewRecordsWrittenForm) {
    EXPECT_THAT(field_names<EntryView>(),
                ElementsAre("schema_version", "id", "parent", "label", "digest", "count", "flag", "mode", "at",
                            "workflow", "note", "run_mode"));
    Entry entry;
    entry.id = Uuid::random_v4();
    // The view is assembled from this stored text and a summary, without turning the text back
    // into an Entry.
    const std::string base = to_json_text(build(entry));
    // The second summary holds a quote, a backslash, a newline, a control byte and a non-ASCII
    // letter, so the appended part must escape exactly as the ordinary writer does.
    for (const Summary& summary : {Summary{"md", std::nullopt, ExecutionMode::demo},
                                   Summary{"quote\" and \\ \n \xc3\xbc", std::string("\x7f\x01"), ExecutionMode::real}}) {
        EntryView view;
        // Assigning through the base references fills the two halves of the view, which serves as
        // the reference for the expected text.
        static_cast<Entry&>(view) = entry;
        static_cast<Summary&>(view) = summary;
        // Starts with a character already in place, which shows that the function appends and does
        // not overwrite.
        std::string out = "[";
        append_view_json<EntryView, Entry, Summary>(out, base, summary);
        EXPECT_EQ(out, "[" + to_json_text(view));
    }
}

TEST(Enumerations, TextsRoundTripInDeclarationOrder) {
    EXPECT_EQ(to_text(JobState::canceling), "canceling");
    EXPECT_EQ(enum_from_text<ComputeBackendType>("azure_batch"), ComputeBackendType::azure_batch);
    // The match is case-sensitive, and an unknown text gives an empty optional instead of an
    // exception.
    EXPECT_EQ(enum_from_text<ComputeBackendType>("Azure_batch"), std::nullopt);
    EXPECT_EQ(enum_values<ArtifactSyncState>().back(), ArtifactSyncState::failed);
    EXPECT_EQ(enum_count<CredentialProvider>(), 5u);
    EXPECT_EQ(to_text(WorkflowReadiness::planned), "planned");
    try {
        // The throwing variant names both the refused text and the enum type in its message.
        enum_from_text_or_throw<JobState>("done");
        // Reached only if no exception was thrown, and then ends the test as failed.
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "'done' is not a valid JobState");
    }
}

}  // namespace
}  // namespace quvela::domain
