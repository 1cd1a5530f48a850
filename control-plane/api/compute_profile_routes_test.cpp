// The compute-profile routes of the assembled application over real HTTP:
// the replace rules in their order, validation and capabilities of a local
// profile, a type without a backend, and the Globus readiness answer and
// profile warning with and without a Globus CLI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "compute/globus/client.hpp"
#include "persistence/repository.hpp"
#include "support/api/route_fixture.hpp"
#include "support/globus/fake_globus.hpp"
#include "support/temp_dir.hpp"

namespace quvela::api {
namespace {

using testing::body_json;
using testing::detail_of;
using testing::ServedApp;

// Needs no configuration beyond its name, and its capabilities can be discovered on the machine
// that runs the test.
domain::ComputeProfile local_profile(const std::string& name) {
    domain::ComputeProfile p;
    p.name = name;
    p.backend_type = domain::ComputeBackendType::local;
    return domain::build(p);
}

// Copies the members one by one and keeps their order. A key that is not there gives an equal
// copy, and nested calls drop several keys.
Json without(const Json& object, std::string_view key) {
    JsonObject members;
    for (const auto& [name, value] : object.as_object())
        if (name != key) members.emplace_back(name, value);
    return Json(std::move(members));
}

class ProfileRoutes : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test, so every test in this class starts with
    // its own application and does not see profiles saved by another.
    ServedApp served_{ServedApp::Assembled{}};
};

TEST_F(ProfileRoutes, CreateListValidateAndCapabilitiesOfALocalProfile) {
    domain::ComputeProfile b = local_profile("beta");
    domain::ComputeProfile a = local_profile("Alpha");
    // Posted with beta first, so that finding Alpha at the head of the list below shows an order
    // by name and not by insertion.
    for (const domain::ComputeProfile& p : {b, a}) {
        testing::Reply created = served_.post("/api/v1/compute-profiles", domain::to_json_text(p));
        ASSERT_EQ(created.status, 201) << created.body;
        EXPECT_EQ(body_json(created), domain::to_json(p));
    }
    Json listed = body_json(served_.get("/api/v1/compute-profiles"));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.at(0).at("name"), Json("Alpha"));

    // Sent without a body: the profile is found by the ID in the path.
    testing::Reply saved = served_.post("/api/v1/compute-profiles/" + a.id.str() + "/validate");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_TRUE(body_json(saved).contains("issues"));
    testing::Reply unsaved = served_.post("/api/v1/compute-profiles/validate", domain::to_json_text(local_profile("x")));
    EXPECT_EQ(unsaved.status, 200) << unsaved.body;
    // The unknown ID stops at the lookup, before any backend is asked to validate.
    EXPECT_EQ(served_.post("/api/v1/compute-profiles/" + Uuid::random_v4().str() + "/validate").status, 404);

    testing::Reply capabilities = served_.get("/api/v1/compute-profiles/" + a.id.str() + "/capabilities");
    ASSERT_EQ(capabilities.status, 200) << capabilities.body;
    Json snapshot = body_json(capabilities);
    EXPECT_EQ(snapshot.at("profile_id"), Json(a.id.str()));
    // The host key audit belongs to the types reached over SSH; a local snapshot must not claim
    // one.
    EXPECT_FALSE(snapshot.contains("host_key_audit"));
}

// The assembled application has a backend for AWS Batch: its profiles are
// judged by their configuration, never refused as not implemented.
TEST_F(ProfileRoutes, AwsBatchProfilesMeetTheirBackend) {
    domain::ComputeProfile aws;
    aws.name = "cloud";
    aws.backend_type = domain::ComputeBackendType::aws_batch;
    aws.config = Json::object({{"region", Json("us-east-1")},
                               {"job_queue", Json("quvela-gpu")},
                               {"job_definition", Json("quvela-runtime:1")},
                               {"s3_bucket", Json("research-quvela-stages")}});
    aws = domain::build(aws);
    // With the four settings well formed the report is empty, so there is not even a warning.
    Json good = body_json(served_.post("/api/v1/compute-profiles/validate", domain::to_json_text(aws)));
    EXPECT_EQ(good.at("issues").size(), 0u) << write_json(good);
    // Changed after the profile was built and not built again, so the malformed region reaches the
    // route and it is the backend that objects. One bad setting gives one issue, whose code starts
    // with the type's name.
    aws.config = aws.config.with("region", Json("Not A Region"));
    Json bad = body_json(served_.post("/api/v1/compute-profiles/validate", domain::to_json_text(aws)));
    ASSERT_EQ(bad.at("issues").size(), 1u) << write_json(bad);
    EXPECT_EQ(bad.at("issues").at(0).at("code"), Json("aws_batch.profile_config"));
}

TEST(ProfileRoutesWithoutABackend, TypeWithoutABackend) {
    // Every type has its backend in this build: one left out, as a build
    // without that provider leaves it.
    ServedApp served{ServedApp::Assembled{}, [](AppOptions& options) {
                          // The entry is present but null, which takes the `!found->second` branch
                          // of the capabilities route. The map overrides just the type it names:
                          // the restart test below passes the same map and still discovers a local
                          // profile.
                          options.compute_backends = jobs::BackendMap{{domain::ComputeBackendType::kubernetes, nullptr}};
                      }};
    domain::ComputeProfile planned;
    planned.name = "cluster";
    planned.backend_type = domain::ComputeBackendType::kubernetes;
    planned = domain::build(planned);
    Json report = body_json(served.post("/api/v1/compute-profiles/validate", domain::to_json_text(planned)));
    ASSERT_EQ(report.at("issues").size(), 1u);
    EXPECT_EQ(report.at("issues").at(0).at("code"), Json("adapter.not_implemented"));
    EXPECT_EQ(report.at("issues").at(0).at("message"),
              Json("The kubernetes adapter is planned but not implemented in this build."));

    // The issue that the validate route reported with status 200 is an error, so creating the same
    // profile is refused with 422.
    testing::Reply refused = served.post("/api/v1/compute-profiles", domain::to_json_text(planned));
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(detail_of(refused).at("message"), Json("Compute profile is invalid."));

    // Written straight to the store because the create route refuses this profile. Without the
    // stored row the capabilities request would end in 404 and never reach the 501 under test.
    served.store().save_compute_profile(planned);
    testing::Reply capabilities = served.get("/api/v1/compute-profiles/" + planned.id.str() + "/capabilities");
    EXPECT_EQ(capabilities.status, 501);
    EXPECT_EQ(detail_of(capabilities), Json("Compute adapter is not implemented in this build."));
}

// The last live check of each profile, failed or passed, is answered again
// by a control plane started afresh over the same data directory; an
// unknown profile is never listed and a replaced profile loses its outcome.
TEST(ProfileLiveChecks, TheLastLiveCheckOfEachProfileSurvivesARestart) {
    // Declared before both applications, so it is destroyed after them: the folder has to survive
    // the first one for the second to read it.
    quvela::testing::TempDir data;
    // A null backend gives a failed check with a known message, and no cluster is needed to
    // produce it.
    const auto without_kubernetes = [](AppOptions& options) {
        options.compute_backends = jobs::BackendMap{{domain::ComputeBackendType::kubernetes, nullptr}};
    };
    domain::ComputeProfile local = local_profile("workstation");
    domain::ComputeProfile cluster;
    cluster.name = "cluster";
    cluster.backend_type = domain::ComputeBackendType::kubernetes;
    cluster = domain::build(cluster);
    const auto capabilities = [](const domain::ComputeProfile& p) {
        return "/api/v1/compute-profiles/" + p.id.str() + "/capabilities";
    };
    // Gathers the answer by profile ID, so the order of the list does not matter. The time of the
    // check differs from run to run, so it is tested for its type alone and left out of the
    // comparison.
    const auto listed = [](ServedApp& served) {
        testing::Reply reply = served.get("/api/v1/compute-profiles/live-checks");
        EXPECT_EQ(reply.status, 200) << reply.body;
        std::map<std::string, std::pair<bool, std::string>> checks;
        // Held in a variable because a temporary inside the loop's range expression could be gone
        // before its items are read.
        const Json body = body_json(reply);
        for (const Json& item : body.as_array()) {
            EXPECT_TRUE(item.at("checked_at").is_string());
            checks[item.at("profile_id").as_string()] = {item.at("ok").as_bool(), item.at("message").as_string()};
        }
        return checks;
    };
    // A passed check has an empty message; a failed one carries the detail text of the HTTP error,
    // here that of the 501.
    const std::map<std::string, std::pair<bool, std::string>> expected{
        {local.id.str(), {true, ""}},
        {cluster.id.str(), {false, "Compute adapter is not implemented in this build."}},
    };
    {
        // The enclosing block ends this application before the second one opens the same folder,
        // which makes it a restart and not two servers side by side.
        ServedApp served{ServedApp::Assembled{}, data.path(), without_kubernetes};
        // Saving a profile is not a live check, so the list is still empty after these two writes.
        // The store is used directly because the create route would refuse the cluster profile.
        served.store().save_compute_profile(local);
        served.store().save_compute_profile(cluster);
        EXPECT_TRUE(listed(served).empty());
        // This 501 is remembered as the cluster's failed check. The 404 that follows belongs to no
        // stored profile and must not add a third entry to the list compared below.
        EXPECT_EQ(served.get(capabilities(cluster)).status, 501);
        EXPECT_EQ(served.get("/api/v1/compute-profiles/" + Uuid::random_v4().str() + "/capabilities").status, 404);
        // The environment check discovers the target too.
        const std::string body = write_json(Json::object({{"profile_id", local.id.str()}}));
        // No capabilities request is made for the local profile in this block, so its entry in
        // `expected` can come from this preflight alone.
        testing::Reply preflight = served.post("/api/v1/workflows/protein.basic_md/preflight", body);
        ASSERT_EQ(preflight.status, 200) << preflight.body;
        EXPECT_EQ(listed(served), expected);
    }
    ServedApp again{ServedApp::Assembled{}, data.path(), without_kubernetes};
    // Compared before the new application has checked anything, so both outcomes must have been
    // read back from the data folder.
    EXPECT_EQ(listed(again), expected);

    // The ID and type stay the same, so the replacement is accepted. Just the name differs, and
    // that is already enough to lose the remembered outcome.
    domain::ComputeProfile renamed = local;
    renamed.name = "renamed";
    testing::Reply replaced =
        again.send("PUT", "/api/v1/compute-profiles/" + local.id.str(), domain::to_json_text(renamed));
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    // The replaced profile is gone from the list while the cluster's outcome stays: forgetting
    // works per profile.
    EXPECT_EQ(listed(again), (std::map<std::string, std::pair<bool, std::string>>{
                                 {cluster.id.str(), expected.at(cluster.id.str())}}));
    // A new discovery puts the profile back on the list, with a pass and an empty message.
    ASSERT_EQ(again.get(capabilities(local)).status, 200);
    EXPECT_EQ(listed(again).at(local.id.str()), std::make_pair(true, std::string()));
}

TEST_F(ProfileRoutes, AnSshProfileIsValidatedByTheWorkstationBackend) {
    domain::ComputeProfile ssh;
    ssh.name = "workstation";
    ssh.backend_type = domain::ComputeBackendType::ssh;
    // The space makes the host malformed while the remote root is fine, so exactly one issue is
    // expected and its field must point at config.host.
    ssh.config = Json::object({{"host", Json("bad host")}, {"remote_root", Json("/srv/quvela")}});
    ssh = domain::build(ssh);
    Json report = body_json(served_.post("/api/v1/compute-profiles/validate", domain::to_json_text(ssh)));
    ASSERT_EQ(report.at("issues").size(), 1u) << write_json(report);
    EXPECT_EQ(report.at("issues").at(0).at("code"), Json("ssh.profile_config"));
    EXPECT_EQ(report.at("issues").at(0).at("field"), Json("config.host"));
    // This issue is an error and blocks creation, unlike the Globus warning further down, which
    // leaves a profile storable.
    EXPECT_EQ(served_.post("/api/v1/compute-profiles", domain::to_json_text(ssh)).status, 422);

    // Just the host is replaced; the same profile is now accepted. The name lies in a domain
    // reserved for examples, so creation must not depend on reaching the host.
    ssh.config = ssh.config.with("host", Json("workstation.example.org"));
    testing::Reply created = served_.post("/api/v1/compute-profiles", domain::to_json_text(ssh));
    EXPECT_EQ(created.status, 201) << created.body;
}

TEST_F(ProfileRoutes, ReplaceRulesInOrder) {
    domain::ComputeProfile stored = local_profile("workstation");
    served_.store().save_compute_profile(stored);
    const std::string path = "/api/v1/compute-profiles/" + stored.id.str();
    domain::ComputeProfile renamed = stored;
    renamed.name = "renamed";
    // A complete and valid replacement. The cases below are variations of it or of the profile
    // behind it, so each refusal can be traced to what was changed.
    Json full = domain::to_json(renamed);

    Json other_id = full.with("id", Json(Uuid::random_v4().str()));
    // Carries the configuration of a local profile under the type slurm. The expected 409 about
    // the type, with no validation report, shows that types are compared before the profile is
    // validated.
    domain::ComputeProfile retyped = renamed;
    retyped.backend_type = domain::ComputeBackendType::slurm;

    // Two cases need care. In "missing two" cost_guardrail is removed first, yet config leads the
    // answer because the names are sorted. In "unknown profile" just the first eight characters of
    // the ID become zeros, in the path and the body alike, so it remains a well-formed UUID,
    // passes the ID and field checks and fails at the lookup.
    struct Case {
        std::string what;
        std::string target;
        Json body;
        int status;
        Json detail;
    } cases[] = {
        // The id is checked first, even when fields are missing too.
        {"id mismatch", path, without(other_id, "enabled"), 422, Json("Profile body ID must match the request path.")},
        {"missing enabled", path, without(full, "enabled"), 422,
         Json::object({{"message",
                        "Compute profile replacement must include every persisted field so omitted safety settings "
                        "cannot reset to defaults."},
                       {"missing_fields", Json::array({"enabled"})}})},
        {"missing two", path, without(without(full, "cost_guardrail"), "config"), 422,
         Json::object({{"message",
                        "Compute profile replacement must include every persisted field so omitted safety settings "
                        "cannot reset to defaults."},
                       {"missing_fields", Json::array({"config", "cost_guardrail"})}})},
        {"unknown profile", "/api/v1/compute-profiles/" + renamed.id.str().replace(0, 8, "00000000"),
         full.with("id", Json(renamed.id.str().replace(0, 8, "00000000"))), 404, Json("Compute profile not found.")},
        {"type change", path, domain::to_json(retyped), 409,
         Json("A compute profile cannot change adapter type. Create a new profile for the new compute destination.")},
    };
    for (const Case& c : cases) {
        testing::Reply reply = served_.put(c.target, write_json(c.body));
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        EXPECT_EQ(detail_of(reply), c.detail) << c.what;
    }
    // Not one of the refused requests may have written anything, so the stored profile still
    // equals the one saved at the start.
    EXPECT_EQ(served_.store().get_compute_profile(stored.id), stored);

    // The unaltered body goes through, which shows that the refusals above came from the
    // alterations and not from the body they share.
    testing::Reply replaced = served_.put(path, write_json(full));
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    EXPECT_EQ(served_.store().get_compute_profile(stored.id)->name, "renamed");

    // A job in flight on the profile holds it.
    domain::RunSpec spec;
    spec.project_id = Uuid::random_v4();
    spec.workflow_id = "basic_md";
    spec.workflow_version = "1.0.0";
    domain::Job job = served_.store().create_job(domain::build(spec));
    persistence::TransitionOptions move;
    // The job has no profile when it is created. This transition ties it to the stored one and
    // leaves it in `validating`, a state that is not terminal.
    move.event_kind = "state";
    move.target_profile_id = stored.id;
    served_.store().transition_job(job.id, domain::JobState::validating, move);
    // The body is complete, valid and of the right type, so it passes all the route's own checks.
    // The 409 comes from the repository at the write, and its message tells it apart from the 409
    // for a changed type.
    testing::Reply held = served_.put(path, write_json(full.with("name", Json("again"))));
    EXPECT_EQ(held.status, 409);
    EXPECT_EQ(detail_of(held), Json("compute profile cannot be changed while it has a nonterminal job"));
}

// The readiness route and the profile warning over HTTP, with the client
// pointed at our fake of the Globus CLI or at nothing.
class GlobusReadinessRoutes : public ::testing::Test {
protected:
    // Must stay above `fake`: members are initialized in order of declaration, and the path of the
    // fake is made from this folder.
    quvela::testing::TempDir dir;
    quvela::testing::FakeGlobus fake{dir.path() / "fake"};

    // Keeps a Globus CLI installed on the test machine out of the result: the search path names a
    // folder that is not created here, and the list of fallback places is empty. With no
    // executable given, the client therefore finds nothing.
    std::unique_ptr<ServedApp> serve(std::optional<std::filesystem::path> executable) const {
        compute::globus::GlobusCliClient::Settings settings;
        if (executable) settings.executable = executable->string();
        settings.search_path = (dir.path() / "no-bin").string();
        settings.fallback_executables = std::vector<std::filesystem::path>{};
        auto client = std::make_shared<const compute::globus::GlobusCliClient>(settings);
        // The lambda holds the shared client by value, so the options receive the very client that
        // was set up above.
        return std::make_unique<ServedApp>(ServedApp::Assembled{},
                                           [client](AppOptions& options) { options.globus_client = client; });
    }
    // Expects 200 whether or not the CLI is usable: a transport that is not ready is told in the
    // body, not by the status.
    static Json readiness(ServedApp& served) {
        testing::Reply reply = served.get("/api/v1/artifact-transports/globus/readiness");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return body_json(reply);
    }
    // An SSH profile that fetches artifacts through Globus, with a collection and path root for
    // both ends. It gives no ID and omits other persisted fields; the create and validate routes
    // accept that, while a replacement would be refused with 422.
    static Json globus_profile() {
        return Json::object(
            {{"name", "Workstation"},
             {"backend_type", "ssh"},
             {"config", Json::object({{"host", "login.example.org"},
                                      {"remote_root", "/scratch/q"},
                                      {"artifact_fetch_mode", "globus"},
                                      {"globus_source_collection", "11111111-1111-4111-8111-111111111111"},
                                      {"globus_source_path_root", "/hpc"},
                                      {"globus_destination_collection", "22222222-2222-4222-8222-222222222222"},
                                      {"globus_destination_path_root", "/incoming"},
                                      {"globus_destination_filesystem_root", "/tmp/quvela-artifacts"}})}});
    }
};

TEST_F(GlobusReadinessRoutes, WithoutACli) {
    const auto served = serve(std::nullopt);
    const Json answer = readiness(*served);
    EXPECT_EQ(answer.at("available"), Json(false));
    EXPECT_EQ(answer.at("authenticated"), Json(false));
    // An empty Json is null: the key is present in the answer but has no value.
    EXPECT_EQ(answer.at("executable"), Json());
    EXPECT_EQ(answer.at("message"), Json("Install the optional Globus CLI to enable this transport."));
    EXPECT_EQ(answer.at("artifact_filesystem_root"), Json(served->app().state().artifact_root.string()));
    testing::Reply validated = served->post("/api/v1/compute-profiles/validate", write_json(globus_profile()));
    ASSERT_EQ(validated.status, 200) << validated.body;
    // The whole array is compared, so this warning must be the sole issue. Its message is the one
    // the readiness route gave above.
    EXPECT_EQ(body_json(validated).at("issues"),
              Json::array({Json::object({{"severity", "warning"},
                                         {"code", "globus.session_not_ready"},
                                         {"message", "Install the optional Globus CLI to enable this transport."},
                                         {"field", "config.artifact_fetch_mode"}})}));
    // A warning leaves the profile valid: it is stored.
    EXPECT_EQ(served->post("/api/v1/compute-profiles", write_json(globus_profile())).status, 201);
}

TEST_F(GlobusReadinessRoutes, WithACliAndWithoutItsLogin) {
    const auto served = serve(fake.executable());
    Json answer = readiness(*served);
    EXPECT_EQ(answer.at("available"), Json(true));
    EXPECT_EQ(answer.at("authenticated"), Json(true));
    // Compared in canonical form, since the temporary folder may be reached through a symbolic
    // link and the client reports the resolved path.
    EXPECT_EQ(answer.at("executable"), Json(std::filesystem::canonical(fake.executable()).string()));
    EXPECT_EQ(answer.at("version"), Json("Installed version:  3.33.0 (fake)"));
    EXPECT_EQ(answer.at("identity"), Json("researcher@example.org"));
    EXPECT_EQ(answer.at("message"), Json("Existing Globus CLI session is ready."));
    testing::Reply validated = served->post("/api/v1/compute-profiles/validate", write_json(globus_profile()));
    EXPECT_EQ(body_json(validated).at("issues"), Json::array());

    // The application and its client stay the same, so the changed answers below show that the
    // session is asked about again and not remembered from the first request.
    fake.set_logged_in(false);
    answer = readiness(*served);
    EXPECT_EQ(answer.at("available"), Json(true));
    EXPECT_EQ(answer.at("authenticated"), Json(false));
    EXPECT_EQ(answer.at("identity"), Json());
    EXPECT_EQ(answer.at("message"), Json("Globus login or collection consent is required"));
    validated = served->post("/api/v1/compute-profiles/validate", write_json(globus_profile()));
    EXPECT_EQ(body_json(validated).at("issues").at(0).at("message"),
              Json("Globus login or collection consent is required"));
    // Profiles delivering over SSH never ask the CLI.
    const std::size_t calls = fake.calls().size();
    Json plain = globus_profile();
    // Replaces the whole configuration, which drops the fetch mode along with the Globus settings.
    // Even with the login still missing, the report has to be empty.
    plain = plain.with("config", Json::object({{"host", "login.example.org"}, {"remote_root", "/scratch/q"}}));
    validated = served->post("/api/v1/compute-profiles/validate", write_json(plain));
    EXPECT_EQ(body_json(validated).at("issues"), Json::array());
    EXPECT_EQ(fake.calls().size(), calls);
}

}  // namespace
}  // namespace quvela::api
