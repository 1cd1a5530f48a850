// What the end to end tests of the managed batch backends do over HTTP with
// the real control-plane program: a profile made, a demo job submitted and
// waited for, its events read (the provider's each once, in ascending
// order) and its artifacts downloaded and checked against the size and
// digest recorded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "portable/json.hpp"
#include "support/api/server_process.hpp"
#include "support/eventually.hpp"

namespace quvela::e2e::testing {

// A "python3" for the front of a job's PATH: it says it starts (a log line
// of every job), runs the shell lines `first`, waits while `hold` exists (so
// that a test can find its job running) and then runs the lines `then`;
// while `other` exists, the run it starts leaves its result manifest with
// one more byte, as a run that wrote other bytes would.
inline void write_job_python3(const std::filesystem::path& bin, const std::filesystem::path& hold,
                              const std::filesystem::path& other, const std::string& first = "",
                              const std::string& then = "") {
    std::filesystem::create_directories(bin);
    files::write_atomic(bin / "python3",
                        "#!/bin/sh\n"
                        "echo \"the job's python3 starts\"\n" + first +
                        "if test -e " + hold.string() + "; then echo 'waiting for the hold' ; fi\n"
                        "while test -e " + hold.string() + "; do sleep 0.1; done\n" + then +
                        "if test -e " + other.string() + " && test -z \"$QUVELA_E2E_INNER\"; then\n"
                        "  QUVELA_E2E_INNER=1 /usr/bin/python3 \"$@\" || exit $?\n"
                        "  echo ' ' >> result-manifest.json\n"
                        "  exit 0\n"
                        "fi\n"
                        "exec /usr/bin/python3 \"$@\"\n",
                        {.sync = false});
    std::filesystem::permissions(bin / "python3", std::filesystem::perms::owner_all);
}

class ManagedBatchEndToEnd : public ::testing::Test {
protected:
    std::unique_ptr<api::testing::ServerProcess> server;

    static Json body_of(const api::testing::Reply& reply) { return parse_json(reply.body); }

    // The provider's jobs as its stand-in holds them, for failure messages.
    virtual std::string provider_jobs() = 0;

    // A profile of `type` named `name` with `config`; its id.
    std::string create_profile(const std::string& name, const std::string& type, const Json& config) {
        const Json body =
            Json::object({{"name", Json(name)}, {"backend_type", Json(type)}, {"config", config}});
        const api::testing::Reply created = server->post("/api/v1/compute-profiles", write_json(body));
        if (created.status != 201) throw std::runtime_error("profile: " + created.raw);
        return body_of(created).at("id").as_string();
    }

    static constexpr const char* DEMO_INPUTS = R"([{"logical_name":"structure","uri":"pdb:6EQE"}])";

    // A demo job of `inputs` (a JSON list) submitted with `profile`; its id.
    std::string submit(const std::string& profile, const std::string& inputs = DEMO_INPUTS) {
        const std::string body = R"({"project_id":")" + server->project_id() +
                                 R"(","workflow_id":"protein.basic_md","mode":"demo","inputs":)" + inputs +
                                 R"(,"parameters":{}})";
        const api::testing::Reply created = server->post("/api/v1/jobs", body);
        if (created.status != 201) throw std::runtime_error("job: " + created.raw);
        const std::string id = body_of(created).at("job").at("id").as_string();
        const api::testing::Reply submitted =
            server->post("/api/v1/jobs/" + id + "/submit", R"({"profile_id":")" + profile + R"("})");
        if (submitted.status != 200) throw std::runtime_error("submit: " + submitted.raw);
        return id;
    }

    // The profile validates without an issue; its capabilities (checked to
    // be the provider's and the type's, with no warning) as a value.
    Json ready_capabilities(const std::string& profile, const std::string& provider, const std::string& type) {
        const api::testing::Reply validated = server->post("/api/v1/compute-profiles/" + profile + "/validate", "");
        EXPECT_EQ(validated.status, 200) << validated.raw;
        if (validated.status == 200) EXPECT_EQ(body_of(validated).at("issues").size(), 0u) << validated.raw;
        const api::testing::Reply capabilities = server->get("/api/v1/compute-profiles/" + profile + "/capabilities");
        EXPECT_EQ(capabilities.status, 200) << capabilities.raw;
        if (capabilities.status != 200) return Json::object();
        Json snapshot = body_of(capabilities);
        EXPECT_EQ(snapshot.at("operating_system").as_string(), provider) << capabilities.raw;
        EXPECT_EQ(snapshot.at("scheduler").as_string(), type) << capabilities.raw;
        EXPECT_EQ(snapshot.at("warnings").size(), 0u) << capabilities.raw;
        return snapshot;
    }

    struct Followed {
        std::string job;
        std::string state;   // where it ended
        std::string stream;  // the event stream's text, or empty when it did not end
    };
    // A demo job submitted with `profile` and its event stream followed from
    // the submit on, until the job ends (and with it the stream).
    Followed run_followed(const std::string& profile, const std::string& inputs = DEMO_INPUTS) {
        Followed out;
        out.job = submit(profile, inputs);
        auto followed = std::async(std::launch::async, [&] {
            return server->get("/api/v1/jobs/" + out.job + "/events/stream").body;
        });
        out.state = wait_end(out.job);
        if (followed.wait_for(std::chrono::seconds(60)) == std::future_status::ready) out.stream = followed.get();
        return out;
    }

    std::string state_of(const std::string& job) {
        return body_of(server->get("/api/v1/jobs/" + job)).at("state").as_string();
    }
    std::string wait_state(const std::string& job, const std::set<std::string>& wanted) {
        std::string state;
        quvela::testing::eventually(
            [&] {
                state = state_of(job);
                return wanted.contains(state);
            },
            std::chrono::seconds(180), std::chrono::milliseconds(100));
        return state;
    }
    std::string wait_end(const std::string& job) { return wait_state(job, {"succeeded", "failed", "canceled"}); }

    Json events(const std::string& job) { return body_of(server->get("/api/v1/jobs/" + job + "/events")); }
    bool has_event(const std::string& job, const std::string& message) {
        const Json recorded = events(job);
        for (const Json& e : recorded.as_array())
            if (e.at("message").as_string() == message) return true;
        return false;
    }
    std::string describe(const std::string& job) {
        return "events: " + write_json(events(job)) + "\nprovider: " + provider_jobs() +
               "\nserver: " + api::testing::read_text_file(server->dir() / "server.err");
    }

    // The provider's events the job recorded, each once, in ascending
    // order: the job's log lines, then the provider's terminal state.
    std::vector<std::string> provider_messages(const std::string& job) {
        std::vector<std::string> messages;
        std::set<std::string> sequences;
        std::string last;
        const Json recorded = events(job);
        for (const Json& e : recorded.as_array()) {
            const Json* payload = e.find("provider_payload");
            const Json* sequence = payload ? payload->find("provider_sequence") : nullptr;
            if (!sequence) continue;
            const std::string number = sequence->integer_text();
            EXPECT_TRUE(sequences.insert(number).second) << "twice: " << number;
            EXPECT_TRUE(last.empty() || last.size() < number.size() || (last.size() == number.size() && last < number))
                << last << " before " << number;
            last = number;
            messages.push_back(e.at("message").as_string());
        }
        return messages;
    }

    // The sequences a followed stream (its text) handed over are those of
    // every stored event, each once.
    void expect_stream_of_every_event(const std::string& job, const std::string& stream) {
        std::vector<std::string> streamed, stored;
        std::istringstream lines(stream);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("id: ")) streamed.push_back(line.substr(4));
        const Json recorded = events(job);
        for (const Json& e : recorded.as_array()) stored.push_back(e.at("sequence").integer_text());
        EXPECT_EQ(streamed, stored);
    }

    std::string provider_job_id(const std::string& job) {
        const Json attempts = body_of(server->get("/api/v1/jobs/" + job + "/attempts"));
        const Json* id = attempts.size() ? attempts.at(attempts.size() - 1).find("provider_job_id") : nullptr;
        return id && id->is_string() ? id->as_string() : "";
    }

    // Every artifact verified, downloading as the size and digest recorded.
    void expect_verified_artifacts(const std::string& job) {
        const Json artifacts = body_of(server->get("/api/v1/jobs/" + job + "/artifacts"));
        ASSERT_GT(artifacts.size(), 0u);
        bool result = false;
        for (const Json& a : artifacts.as_array()) {
            EXPECT_EQ(a.at("sync_state").as_string(), "verified") << write_json(a);
            const api::testing::Reply bytes =
                server->get("/api/v1/jobs/" + job + "/artifacts/" + a.at("id").as_string() + "/download");
            ASSERT_EQ(bytes.status, 200);
            EXPECT_EQ(static_cast<std::int64_t>(bytes.body.size()), a.at("size_bytes").as_int64()) << write_json(a);
            EXPECT_EQ(sha256_hex(bytes.body), a.at("sha256").as_string()) << write_json(a);
            result = result || a.at("logical_name").as_string().ends_with("demo-result.json");
        }
        EXPECT_TRUE(result) << write_json(artifacts);
    }
};

}  // namespace quvela::e2e::testing
