/*
 * Checks the provenance validator, the engine-name lookup and the GPU text test. Most coverage
 * comes from a JSON case table: each entry lists edits to a shared valid record and run
 * specification, plus the expected error. The helpers apply those edits to copies, recompute the
 * specification's digest in between, and hand both documents to the validator. Smaller tests pin
 * the digest, the error's base class and the two lookup functions.
 */
#include "workflows/provenance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>

#include "support/workflows/bundle_run.hpp"
#include "core/text.hpp"

namespace quvela::workflows {
namespace {

// The same case table drives the bundle-side Python checker
// (tests/python/test_provenance.py), so both copies agree on every text.
const Json& table() {
    // Parsed on the first call and then shared by reference, so cases must edit copies of it.
    static const Json parsed =
        parse_json(testing::slurp(std::string(QUVELA_SOURCE_DIR) + "/tests/data/provenance_cases.json"));
    return parsed;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// `document` with the value at `path` replaced (or removed when `value` is
// empty); an object member that does not exist yet is appended.
Json set_path(const Json& document, const JsonArray& path, std::size_t depth, const std::optional<Json>& value) {
    // The path is used up, so the value itself becomes the result. A removal never gets this far
    // because the parent handles it, which means a removal needs a path of at least one step.
    if (depth == path.size()) return *value;
    const Json& step = path[depth];
    if (step.is_string()) {
        const std::string& key = step.as_string();
        if (depth + 1 == path.size() && !value) {
            JsonObject kept;
            for (const auto& m : document.as_object())
                if (m.first != key) kept.push_back(m);
            return Json(std::move(kept));
        }
        // A missing member starts as a null Json, which the final step replaces.
        const Json* child = document.find(key);
        return document.with(key, set_path(child ? *child : Json(), path, depth + 1, value));
    }
    JsonArray items = document.as_array();
    const auto index = static_cast<std::size_t>(step.as_int64());
    // Erasing moves later items down: after removing index 0 of [a, b, c], index 1 is c for the
    // next edit of the same case. The erase does not check the index, while a replacement goes
    // through at(), which does.
    if (depth + 1 == path.size() && !value) {
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
    } else {
        items.at(index) = set_path(items.at(index), path, depth + 1, value);
    }
    return Json(std::move(items));
}

Json apply(const Json& document, const Json& op) {
    std::optional<Json> value;
    // Only the presence of "delete" counts. A "value" of null still replaces the target with null.
    if (!op.contains("delete")) value = op.at("value");
    return set_path(document, op.at("path").as_array(), 0, value);
}

// An empty `error` means the validator must accept the record.
struct Case {
    std::string name;
    Json record;
    Json run_spec;
    std::optional<std::string> error;
};

Case make_case(const Json& entry) {
    Case c;
    c.name = entry.at("name").as_string();
    c.run_spec = table().at("run_spec");
    c.record = table().at("provenance");
    for (const Json& op : entry.at("ops").as_array())
        if (op.at("on").as_string() == "run_spec") c.run_spec = apply(c.run_spec, op);
    // The digest is taken after the run specification's edits, so such a case is not rejected
    // merely for a stale digest. The record's own edits come last, so a case can still corrupt
    // this digest.
    c.record = set_path(c.record, JsonArray{Json("run_spec"), Json("sha256")}, 0,
                        Json(sha256_hex(write_json(c.run_spec, JsonFormat::canonical_utf8()))));
    for (const Json& op : entry.at("ops").as_array())
        if (op.at("on").as_string() == "provenance") c.record = apply(c.record, op);
    if (!entry.at("error").is_null()) c.error = entry.at("error").as_string();
    return c;
}

TEST(ResultProvenance, CanonicalDigestOfTheTableRunSpecEqualsPythons) {
    EXPECT_EQ(sha256_hex(write_json(table().at("run_spec"), JsonFormat::canonical_utf8())),
              table().at("run_spec_sha256").as_string());
}

TEST(ResultProvenance, MutationTable) {
    for (const Json& entry : table().at("cases").as_array()) {
        const Case c = make_case(entry);
        SCOPED_TRACE(c.name);
        if (!c.error) {
            EXPECT_NO_THROW(validate_result_provenance(c.record, c.run_spec));
            continue;
        }
        try {
            validate_result_provenance(c.record, c.run_spec);
            ADD_FAILURE() << "accepted";
        } catch (const ProvenanceValidationError& error) {
            // The whole message is compared, so rewording an error means changing the table too.
            EXPECT_EQ(error.what(), *c.error);
            EXPECT_EQ(error.kind_name(), "ProvenanceValidationError");
        }
    }
}

TEST(ResultProvenance, ErrorIsOfTheValueKind) {
    try {
        // A default Json is null, not an object. Catching the base class shows that callers
        // handling ValueError also catch this error.
        validate_result_provenance(Json(), table().at("run_spec"));
        FAIL();
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "result provenance must be an object");
    }
}

TEST(ResultProvenance, AcceptedEngineNames) {
    const Json md = Json::object({{"workflow_id", "protein.basic_md"}, {"parameters", Json::object()}});
    EXPECT_THAT(accepted_engine_names(md), ::testing::ElementsAre("gromacs"));
    EXPECT_THAT(accepted_engine_names(md.with("parameters", Json::object({{"engine", "openmm"}}))),
                ::testing::ElementsAre("openmm"));
    EXPECT_THAT(accepted_engine_names(Json::object({{"workflow_id", "protein.structure_prediction"}})),
                ::testing::UnorderedElementsAre("ColabFold", "ESMFold API", "protein.structure_prediction"));
    // A null md_engine adds no engine name, even with validation_ns set.
    EXPECT_THAT(accepted_engine_names(Json::object({{"workflow_id", "protein.mutation_scan"},
                                                    {"parameters", Json::object({{"validation_ns", 0.5},
                                                                                 {"md_engine", nullptr}})}})),
                ::testing::UnorderedElementsAre("ColabFold/ESMFold", "protein.mutation_scan"));
    // Without a workflow_id the result is an empty set, not an error.
    EXPECT_TRUE(accepted_engine_names(Json::object({{"parameters", Json::object()}})).empty());
}

TEST(ResultProvenance, GpuEvidence) {
    // Case is ignored and a match may sit inside a longer word, as "xgpux" shows.
    for (const char* yes : {"CUDA", "provider-managed", "Provider-Managed", "sycl", "OpenCL", "hip", "RTX GPU", "xgpux"})
        EXPECT_TRUE(gpu_evidence(yes)) << yes;
    for (const char* no : {"CPU", "metal", "", "g p u", "not-executed"}) EXPECT_FALSE(gpu_evidence(no)) << no;
}

}  // namespace
}  // namespace quvela::workflows
