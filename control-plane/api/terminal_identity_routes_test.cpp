// The identity-probe route: its deadline, its failure answer and the
// default probe with none of the five programs installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "api/terminal_identity_routes.hpp"
#include "support/api/route_fixture.hpp"
#include "support/chemistry/fake_interpreter.hpp"

namespace quvela::api {
namespace {

using testing::body_json;
using testing::detail_of;
using testing::ServedApp;
using ::testing::HasSubstr;
using ::testing::Not;

// Waits far longer than the deadline the test sets. Cancellation makes async_wait throw, so the
// snapshot is returned only if nobody cancels the wait.
asio::awaitable<TerminalIdentitySnapshot> slow_probe() {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::chrono::seconds(30));
    co_await timer.async_wait(asio::use_awaitable);
    co_return TerminalIdentitySnapshot{};
}

// The co_return is never reached, but it makes this function a coroutine. The exception therefore
// appears when the probe is awaited, not when it is called.
asio::awaitable<TerminalIdentitySnapshot> broken_probe() {
    throw std::runtime_error("aws printed AKIAEXAMPLESECRET");
    co_return TerminalIdentitySnapshot{};
}

TEST(TerminalIdentityRoute, NoProgramsInstalledAnswersEveryRowMissing) {
    quvela::testing::TempDir empty;
    // The default probe passes an empty resolver, which means the search path. An empty directory
    // there hides the tools installed on the test machine.
    chemistry::testing::ScopedEnv path("PATH", empty.path().string());
    ServedApp served([](Application& app) { register_terminal_identity_routes(app); });
    testing::Reply reply = served.post("/api/v1/terminal-identities/probe");
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json snapshot = body_json(reply);
    EXPECT_EQ(snapshot.at("timeout_seconds"), Json(6));
    ASSERT_EQ(snapshot.at("results").size(), 5u);
    std::vector<std::string> providers;
    for (const Json& row : snapshot.at("results").as_array()) {
        EXPECT_EQ(row.at("state"), Json("cli_missing"));
        providers.push_back(row.at("provider").as_string());
    }
    // ElementsAre also fixes the order of the rows, not just which providers appear.
    EXPECT_THAT(providers, ::testing::ElementsAre("ssh", "aws", "gcp", "azure", "kubernetes"));
}

TEST(TerminalIdentityRoute, DeadlineAndFailureAnswers) {
    ServedApp slow([](Application& app) {
        register_terminal_identity_routes(app, slow_probe, std::chrono::milliseconds(300));
    });
    auto started = std::chrono::steady_clock::now();
    testing::Reply late = slow.post("/api/v1/terminal-identities/probe");
    // The bound is generous against the 300 ms deadline but well below the probe's 30 seconds, so
    // it shows that the answer did not wait for the probe to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(late.status, 504);
    EXPECT_EQ(detail_of(late),
              Json("Terminal identity checks exceeded the control-plane deadline. No command output was retained."));

    ServedApp broken([](Application& app) {
        // With this long deadline a 503 shows that the failure ended the race by itself. A failure
        // that lost to the deadline would be answered with 504.
        register_terminal_identity_routes(app, broken_probe, std::chrono::milliseconds(8000));
    });
    testing::Reply failed = broken.post("/api/v1/terminal-identities/probe");
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(detail_of(failed),
              Json("Terminal identity checks could not be completed. No command output was retained."));
    // Only the start of the thrown text is searched for, so a shortened copy of it would be caught
    // too.
    EXPECT_THAT(failed.body, Not(HasSubstr("AKIA")));
}

}  // namespace
}  // namespace quvela::api
