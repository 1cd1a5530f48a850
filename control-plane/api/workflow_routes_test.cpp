// The catalogue, schema, FASTA and project routes over real HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "api/route_fixture.hpp"
#include "text.hpp"

namespace quvela::api {
namespace {

using testing::Reply;
using ::testing::HasSubstr;

class WorkflowRoutes : public testing::RouteTest {};

TEST_F(WorkflowRoutes, CatalogueAndSchemas) {
    Json all = parse_json(get("/api/v1/workflows").body);
    Json runnable = parse_json(get("/api/v1/workflows?include_planned=false").body);
    std::size_t planned = 0;
    for (const Json& item : all.as_array()) planned += item.find("readiness")->as_string() == "planned";
    EXPECT_EQ(runnable.as_array().size() + planned, all.as_array().size());
    for (const Json& item : runnable.as_array()) EXPECT_NE(item.find("readiness")->as_string(), "planned");
    // Sorted by name without regard to letter case.
    for (std::size_t i = 1; i < all.as_array().size(); ++i)
        EXPECT_LE(text::casefold(all.as_array()[i - 1].find("name")->as_string()),
                  text::casefold(all.as_array()[i].find("name")->as_string()));
    EXPECT_EQ(get("/api/v1/workflows?include_planned=maybe").status, 422);

    Reply schema = get("/api/v1/workflows/protein.structure_prediction/schema");
    ASSERT_EQ(schema.status, 200);
    Json reply = parse_json(schema.body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.as_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "version", "readiness", "runnable", "supported_modes", "inputs",
                                              "parameters", "limitations"}));
    EXPECT_EQ(reply.find("id")->as_string(), "protein.structure_prediction");
    EXPECT_EQ(reply.find("runnable")->as_bool(), true);
    EXPECT_TRUE(reply.find("inputs")->is_object());

    Reply unknown = get("/api/v1/workflows/no.such.workflow/schema");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"detail":"Workflow not found."})");
}

TEST_F(WorkflowRoutes, FastaInspectionTable) {
    auto write = [&](const std::string& name, const std::string& content) {
        auto path = data_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    };
    std::string residues;
    while (residues.size() < 1234) residues += "MKTAYIAKQRQISFVKSHFSRQ";
    residues.resize(1234);
    auto single = write("single.fasta", ">sp|P1|demo protein\n" + residues.substr(0, 600) + "\n" +
                                            residues.substr(600) + "\n");
    auto pair = write("pair.fasta", ">a\nMKV\n>b\nMKW\n");
    auto latin1 = write("latin1.fasta", ">caf\xe9\nMKV\n");
    auto link = data_ / "link.fasta";
    std::filesystem::create_symlink(single, link);
    const std::string uri = "file://" + single.string();

    struct Case {
        std::string name;
        std::string uri;
        int status;
        std::string message;  // the detail for 422, else the view's message
    };
    const std::vector<Case> cases = {
        {"one protein of 1234 residues", uri, 200, "Ready: 1 protein record with 1,234 residues."},
        {"a query string", uri + "?download=1", 422, "value must be an unqualified local file URI"},
        {"a fragment", uri + "#x", 422, "value must be an unqualified local file URI"},
        {"not a file URI", "https://example.org/single.fasta", 422, "value must be an unqualified local file URI"},
        {"a symbolic link", "file://" + link.string(), 422, "Symbolic-link FASTA inputs are not allowed."},
        {"a missing file", "file://" + (data_ / "gone.fasta").string(), 422,
         "The selected FASTA file is not available."},
        {"invalid UTF-8", "file://" + latin1.string(), 422, "The FASTA must be UTF-8 text."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = post("/api/v1/workflows/protein.structure_prediction/inspect-fasta",
                           write_json(Json::object({{"uri", Json(c.uri)}}), JsonFormat::compact_utf8()));
        ASSERT_EQ(reply.status, c.status) << reply.body;
        Json body = parse_json(reply.body);
        if (c.status == 422) {
            EXPECT_EQ(body.find("detail")->as_string(), c.message);
            continue;
        }
        EXPECT_EQ(body.find("filename")->as_string(), "single.fasta");
        EXPECT_EQ(body.find("record_count")->as_int64(), 1);
        EXPECT_EQ(body.find("total_residues")->as_int64(), 1234);
        EXPECT_EQ(body.find("first_record_residues")->as_int64(), 1234);
        EXPECT_EQ(body.find("accepted")->as_bool(), true);
        EXPECT_EQ(body.find("message")->as_string(), c.message);
    }

    Json two = parse_json(post("/api/v1/workflows/protein.structure_prediction/inspect-fasta",
                               R"({"uri":"file://)" + pair.string() + R"("})")
                              .body);
    EXPECT_EQ(two.find("record_count")->as_int64(), 2);
    EXPECT_EQ(two.find("accepted")->as_bool(), false);
    EXPECT_FALSE(two.find("message")->as_string().empty());

    EXPECT_EQ(post("/api/v1/workflows/protein.structure_prediction/inspect-fasta", R"({"uri":""})").status, 422);
}

TEST_F(WorkflowRoutes, ProjectsAreCreatedAndListedNewestFirst) {
    Reply first = post("/api/v1/projects", R"({"name":"Kinase panel","description":"EGFR variants"})");
    ASSERT_EQ(first.status, 201);
    Json created = parse_json(first.body);
    EXPECT_EQ(created.find("name")->as_string(), "Kinase panel");
    EXPECT_EQ(created.find("created_at")->as_string(), created.find("updated_at")->as_string());
    ASSERT_EQ(post("/api/v1/projects", R"({"name":"Second"})").status, 201);

    Json listed = parse_json(get("/api/v1/projects").body);
    ASSERT_EQ(listed.as_array().size(), 2u);
    EXPECT_EQ(listed.as_array()[0].find("name")->as_string(), "Second");
    EXPECT_EQ(listed.as_array()[1].find("id")->as_string(), created.find("id")->as_string());

    for (std::string body : {R"({"name":""})", R"({"name":"x","owner":"me"})",
                             R"({"name":"Authorization: Bearer abcdef0123456789"})",
                             R"({"name":"ok","description":"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----"})"}) {
        SCOPED_TRACE(body);
        Reply refused = post("/api/v1/projects", body);
        EXPECT_EQ(refused.status, 422);
        EXPECT_THAT(refused.body, ::testing::Not(HasSubstr("abcdef0123456789")));
    }
    EXPECT_EQ(parse_json(get("/api/v1/projects").body).as_array().size(), 2u);
}

}  // namespace
}  // namespace quvela::api
