// A custom site from end to end: the real control-plane program, driven over
// HTTP, runs a demo job through our wrapper package on a private sshd. The
// exact review is created, shown and approved (two approvals at once make
// one job), the wrappers submit it once and it succeeds with verified
// artifacts; a review past its time and one whose profile changed are
// refused and create no job.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/digest.hpp"
#include "core/text.hpp"
#include "portable/json.hpp"
#include "support/api/server_process.hpp"
#include "support/custom/site_wrappers.hpp"
#include "support/eventually.hpp"
#include "support/programs.hpp"
#include "support/ssh/agent.hpp"
#include "support/temp_dir.hpp"

namespace quvela::e2e {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;
using namespace std::chrono_literals;
using api::testing::Reply;
using api::testing::ServerProcess;

// Drives a server process over HTTP and checks its answers against what is left at the site: the
// count of submit calls and the files in the remote directory. The fixture installs the wrappers,
// starts an agent, then launches the server with the agent's environment entry. Each case goes
// from profile to review to approval, because every step needs an id from the one before. Refusals
// are checked by status and exact message, and then by the absence of a job and of a submit.
Json body_of(const Reply& reply) { return parse_json(reply.body); }

// A site's wrappers and a staged bundle take minutes on a loaded machine:
// the wait is long unless a case names its own.
template <class Ready>
bool eventually(Ready ready, std::chrono::seconds limit = 500s) {
    return qt::eventually(ready, limit, 100ms);
}

class CustomSiteEndToEnd : public ::testing::Test {
protected:
    // Members are built from top to bottom, so login must stand before site, which is constructed
    // from it. Destruction runs in reverse: the server goes before the agent whose environment
    // entry it was given, and both go before dir, which holds their paths.
    qt::PrivateSshd& login = qt::shared_sshd();
    qt::SiteWrappers site{login, "quvela-test-site", "3.1.0"};
    qt::TempDir dir;
    std::unique_ptr<qt::SshAgent> agent;
    std::unique_ptr<ServerProcess> server;

    void SetUp() override {
        site.install();
        // exec replaces the shell with the real interpreter, so signals and the exit status pass
        // straight through, and the quoted "$@" keeps arguments with spaces whole.
        login.add_fake_program("python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
        // Must come before the server, whose environment is fixed at launch from this agent's
        // entry.
        agent = std::make_unique<qt::SshAgent>(login, dir.path() / "agent");
        server = std::make_unique<ServerProcess>(qt::control_plane_program(), dir.path() / "cp",
                                                 std::vector<std::string>{agent->environment_entry()});
    }

    // remote_root is sent with a trailing slash and the digest in upper case, while the first case
    // expects plain login.remote_root() and package_digest() back, so the server's normalising is
    // tested too. The connection must have both user and known_hosts_file set, as they are
    // dereferenced unchecked.
    Json site_config() {
        const auto c = login.connection();
        return Json::object({{"host", Json(c.host)},
                             {"user", Json(*c.user)},
                             {"port", Json(c.port)},
                             {"remote_root", Json(c.remote_root + "/")},
                             {"known_hosts_file", Json(*c.known_hosts_file)},
                             {"connect_timeout_seconds", Json(std::int64_t{120})},
                             {"adapter_id", Json(site.adapter_id())},
                             {"wrapper_version", Json(site.wrapper_version())},
                             {"wrapper_sha256", Json(text::upper(site.package_digest()))},
                             {"wrapper_reviewed", Json(true)},
                             {"poll_interval_seconds", Json(0.2)}});
    }

    Json create_profile() {
        const Json body = Json::object({{"name", Json("Site A")}, {"backend_type", Json("custom")}, {"config", site_config()}});
        const Reply created = server->post("/api/v1/compute-profiles", write_json(body));
        // Throws because gtest's ASSERT macros work only in functions returning void; the
        // exception fails the case and carries the raw reply.
        if (created.status != 201) throw std::runtime_error("profile: " + created.raw);
        return body_of(created);
    }

    Reply create_review(const std::string& profile) {
        // The job is nested as a JSON object, not as a quoted string. The ids are pasted in
        // without escaping, so they must hold no character that JSON would escape.
        const std::string job = R"({"project_id":")" + server->project_id() +
                                R"(","workflow_id":"protein.basic_md","mode":"demo","inputs":)"
                                R"([{"logical_name":"structure","uri":"pdb:6EQE"}],"parameters":{}})";
        return server->post("/api/v1/submission-reviews/custom",
                            R"({"profile_id":")" + profile + R"(","job":)" + job + "}");
    }
    Json review(const std::string& profile) {
        const Reply created = create_review(profile);
        if (created.status != 201) throw std::runtime_error("review: " + created.raw);
        return body_of(created);
    }
    // Sends only the review id with an empty body, so the server has to decide from what it
    // stored. The reply comes back whatever its status, since the cases expect 409 as well as 201.
    Reply approve(const Json& review) {
        return server->post("/api/v1/submission-reviews/" + review.at("review_id").as_string() + "/approve", "");
    }

    std::size_t job_count() { return body_of(server->get("/api/v1/jobs")).size(); }
    std::string state_of(const std::string& job) {
        return body_of(server->get("/api/v1/jobs/" + job)).at("state").as_string();
    }
    // Streamed into an ASSERT, this is evaluated only when the assertion fails, so a passing run
    // makes no extra request.
    std::string describe(const std::string& job) {
        return "events: " + server->get("/api/v1/jobs/" + job + "/events").body +
               "\nserver: " + api::testing::read_text_file(dir.path() / "cp" / "server.err");
    }

    // Moves a stored review's expiry into the past, as 15 minutes would.
    void expire_in_store(const std::string& review_id) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / "cp" / "data" / "quvela.db").c_str(), &db), SQLITE_OK);
        // The server is still running on this database, so wait up to 10 s for its lock instead of
        // failing at once with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 10000);
        const std::string past = "2001-01-01T00:00:00+00:00";
        // The expiry is stored twice, in the column and inside the payload JSON. Both are changed
        // so that the two copies still agree.
        const std::string sql = "UPDATE submission_reviews SET expires_at = '" + past +
                                "', payload_json = json_set(payload_json, '$.expires_at', '" + past +
                                "') WHERE id = '" + review_id + "'";
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        // An UPDATE that matches no row still returns SQLITE_OK; only the change count shows that
        // the review was found.
        EXPECT_EQ(sqlite3_changes(db), 1);
        sqlite3_close(db);
    }
};

TEST_F(CustomSiteEndToEnd, AnExactReviewApprovedTwiceRunsOneJobWithVerifiedArtifacts) {
    const Json profile = create_profile();
    const std::string id = profile.at("id").as_string();
    const Json report = body_of(server->post("/api/v1/compute-profiles/" + id + "/validate", ""));
    // Exactly one issue is allowed, so an extra finding fails the case just as a missing one does.
    ASSERT_EQ(report.at("issues").size(), 1u) << write_json(report);
    EXPECT_EQ(report.at("issues").at(0).at("code").as_string(), "custom.unsigned_wrapper_attestation");

    const Reply capabilities = server->get("/api/v1/compute-profiles/" + id + "/capabilities");
    ASSERT_EQ(capabilities.status, 200) << capabilities.raw;
    EXPECT_EQ(body_of(capabilities).at("scheduler").as_string(), "test-site");
    EXPECT_EQ(body_of(capabilities).at("host_key_audit").at("outcome").as_string(), "verified");

    // What the user sees before anything runs at the site.
    const Reply shown = server->get("/api/v1/compute-profiles/" + id + "/submission-review");
    ASSERT_EQ(shown.status, 200) << shown.raw;
    const std::string root = login.remote_root().string();
    const Json details = body_of(shown);
    EXPECT_EQ(details.at("ssh_target").as_string(), "quvtest@127.0.0.1");
    EXPECT_EQ(details.at("remote_root").as_string(), root);
    EXPECT_EQ(details.at("remote_workspace_pattern").as_string(),
              root + "/<run-spec-id>/<attempt-id>-<bundle-fingerprint>");
    EXPECT_EQ(details.at("wrapper_sha256").as_string(), site.package_digest());
    EXPECT_EQ(write_json(details.at("wrapper_commands")),
              R"(["quvela-site-probe","quvela-site-submit","quvela-site-status","quvela-site-cancel"])");
    // Taken before the review is created, so the later comparison counts only this case's submits.
    const std::size_t submits_before = site.calls_of("submit");

    const Json exact = review(id);
    const std::string remote_path = exact.at("remote_path").as_string();
    // The directory ends in the first 16 characters of the fingerprint: run spec r1, attempt a1
    // and a fingerprint starting 0123456789abcdef give root/r1/a1-0123456789abcdef.
    EXPECT_EQ(remote_path, root + "/" + exact.at("run_spec_id").as_string() + "/" +
                               exact.at("attempt_id").as_string() + "-" +
                               exact.at("staging_fingerprint").as_string().substr(0, 16));
    EXPECT_EQ(exact.at("approval_required"), Json(true));
    // The review already names its run spec and attempt, yet no job may exist before approval.
    EXPECT_EQ(job_count(), 0u);

    // Two approvals at once: one job, answered to both.
    Reply first, second;
    // Each thread writes its own Reply and both are read only after join, so they need no lock.
    // The join also has to precede the ASSERTs: one returning early with the thread still joinable
    // would end the whole program.
    std::thread other([&] { second = approve(exact); });
    first = approve(exact);
    other.join();
    ASSERT_EQ(first.status, 201) << first.raw;
    ASSERT_EQ(second.status, 201) << second.raw;
    const std::string job = body_of(first).at("job").at("id").as_string();
    EXPECT_EQ(body_of(second).at("job").at("id").as_string(), job);
    EXPECT_EQ(job_count(), 1u);

    std::string state;
    // Stops at any final state, so a failed job is reported at once instead of using up the wait.
    // The result is judged from state, which after a timeout still holds the last value seen.
    eventually([&] {
        state = state_of(job);
        return state == "succeeded" || state == "failed" || state == "canceled";
    });
    ASSERT_EQ(state, "succeeded") << describe(job);

    // The job ran once, in the reviewed directory, as the reserved attempt.
    EXPECT_EQ(site.calls_of("submit"), submits_before + 1);
    const Json attempts = body_of(server->get("/api/v1/jobs/" + job + "/attempts"));
    ASSERT_EQ(attempts.size(), 1u);
    const Json& attempt = attempts.at(0);
    EXPECT_EQ(attempt.at("id").as_string(), exact.at("attempt_id").as_string());
    EXPECT_EQ(attempt.at("provider_metadata").at("remote_root").as_string(), remote_path);
    EXPECT_EQ(attempt.at("provider_metadata").at("wrapper_sha256").as_string(), site.package_digest());
    // The remote path is looked up directly on the local filesystem, which works because the
    // private sshd runs on this machine.
    EXPECT_TRUE(fs::is_regular_file(fs::path(remote_path) / "run.sh"));

    const Json artifacts = body_of(server->get("/api/v1/jobs/" + job + "/artifacts"));
    ASSERT_GT(artifacts.size(), 0u);
    bool result = false;
    // The server's "verified" is not taken at its word: each artifact is downloaded and hashed
    // here. One name ending in demo-result.json is enough to set result.
    for (const Json& a : artifacts.as_array()) {
        EXPECT_EQ(a.at("sync_state").as_string(), "verified") << write_json(a);
        const Reply bytes = server->get("/api/v1/jobs/" + job + "/artifacts/" + a.at("id").as_string() + "/download");
        ASSERT_EQ(bytes.status, 200);
        EXPECT_EQ(sha256_hex(bytes.body), a.at("sha256").as_string());
        result = result || a.at("logical_name").as_string().ends_with("demo-result.json");
    }
    EXPECT_TRUE(result) << write_json(artifacts);

    // Approved once: it cannot be discarded, and approving again is the same job.
    EXPECT_EQ(server->send("DELETE", "/api/v1/submission-reviews/" + exact.at("review_id").as_string(), "").status,
              409);
    EXPECT_EQ(body_of(approve(exact)).at("job").at("id").as_string(), job);
}

TEST_F(CustomSiteEndToEnd, AnExpiredReviewAndAChangedProfileAreRefused) {
    const Json profile = create_profile();
    const std::string id = profile.at("id").as_string();
    const std::size_t submits_before = site.calls_of("submit");

    const Json expired = review(id);
    expire_in_store(expired.at("review_id").as_string());
    const Reply late = approve(expired);
    EXPECT_EQ(late.status, 409) << late.raw;
    // The wording tells the two refusals apart: this one meets a review whose expiry has merely
    // passed, the later one a review already marked as expired.
    EXPECT_EQ(body_of(late).at("detail").as_string(), "submission review expired");
    // The next review expires it for good.
    const Json changed = review(id);
    // The review just created has a second use: it is still within its time, so its own refusal
    // below can come only from the profile change.
    const Reply again = approve(expired);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(body_of(again).at("detail").as_string(), "Submission review is expired.");

    // The profile changes after the review: its stored digest no longer
    // matches the reserved one.
    const Json renamed = profile.with("name", Json("Site A (renamed)"));
    // The whole profile is sent back with nothing but the name altered, so even a change that
    // leaves the site's config alone must void the review.
    const Reply replaced = server->send("PUT", "/api/v1/compute-profiles/" + id, write_json(renamed));
    ASSERT_EQ(replaced.status, 200) << replaced.raw;
    const Reply refused = approve(changed);
    EXPECT_EQ(refused.status, 409) << refused.raw;
    EXPECT_EQ(body_of(refused).at("detail").as_string(), "compute profile changed after submission review");

    // A plain zero works for jobs, because each case starts its own server with its own data
    // directory; submits are compared with the earlier count.
    EXPECT_EQ(job_count(), 0u);
    EXPECT_EQ(site.calls_of("submit"), submits_before);
}

}  // namespace
}  // namespace quvela::e2e
