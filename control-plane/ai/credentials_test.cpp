#include "ai/credentials.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <future>
#include <memory>

#include "ai/credential_calls.hpp"
#include "api/app.hpp"
#include "api/routes.hpp"
#include "support/ai/keyring.hpp"
#include "support/ai/model_server.hpp"
#include "support/api/route_fixture.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quvela::ai {
namespace {

using testing::PrivateKeyring;

std::string keychain_failure(const std::function<void()>& action) {
    return quvela::testing::error_text(action);
}

TEST(KeychainCredentials, StoreReadReplaceAndRemoveUnderARealKeyring) {
    PrivateKeyring& keyring = PrivateKeyring::shared();
    SystemKeyringCredentialStore store;
    const Uuid id = Uuid::random_v4(), other = Uuid::random_v4();
    const std::vector<std::string> attributes{"service", "app.quvela.ai", "account", "provider:" + id.str()};

    EXPECT_EQ(store.get(id), std::nullopt);
    EXPECT_FALSE(store.configured(id));
    store.set(id, "sk-first key é 12345");
    EXPECT_EQ(store.get(id), "sk-first key é 12345");
    EXPECT_TRUE(store.configured(id));
    EXPECT_FALSE(store.configured(other));
    PrivateKeyring::Lookup seen = keyring.secret_tool_lookup(attributes);
    EXPECT_EQ(seen.exit_code, 0);
    EXPECT_EQ(seen.secret, "sk-first key é 12345");

    store.set(id, std::string(8192, 'k'));
    EXPECT_EQ(store.get(id), std::string(8192, 'k'));
    EXPECT_EQ(keyring.secret_tool_lookup(attributes).secret, std::string(8192, 'k'));

    store.remove(id);
    EXPECT_EQ(store.get(id), std::nullopt);
    EXPECT_NE(keyring.secret_tool_lookup(attributes).exit_code, 0);
    // Removing what is not there succeeds.
    store.remove(id);
    store.remove(other);
}

TEST(KeychainCredentials, RefusesBadKeysBeforeTheKeychainIsTouched) {
    // With no session bus, a key that reached the keychain would fail with
    // another text.
    testing::forget_session_bus();
    SystemKeyringCredentialStore store;
    const std::string refused = "CredentialStoreError: Provider credential must contain 8-8192 characters.";
    for (const std::string& key : {std::string(7, 'k'), std::string(8193, 'k'), std::string("0123456789\n123456789"),
                                   std::string("0123456789\r123456789"), std::string()})
        EXPECT_EQ(keychain_failure([&] { store.set(Uuid::random_v4(), key); }), refused) << key.size();
}

TEST(KeychainCredentials, NoSessionBusIsUnavailable) {
    testing::forget_session_bus();
    SystemKeyringCredentialStore store;
    const Uuid id = Uuid::random_v4();
    const std::string unavailable = "CredentialStoreError: The operating-system keychain is unavailable.";
    EXPECT_EQ(keychain_failure([&] { store.get(id); }), unavailable);
    EXPECT_FALSE(store.configured(id));
    EXPECT_EQ(keychain_failure([&] { store.set(id, "a valid key of some length"); }), unavailable);
    EXPECT_EQ(keychain_failure([&] { store.remove(id); }), unavailable);
}

// A locked collection asks the user for a password through a prompt that
// nobody answers here. The keychain call ends at its time limit, and the
// loop that serves the liveness route never waits for it.
TEST(KeychainCredentials, ALockedCollectionFailsAtTheTimeLimitWhileLivenessAnswers) {
    PrivateKeyring& keyring = PrivateKeyring::shared();
    const Uuid id = Uuid::random_v4();
    SystemKeyringCredentialStore(std::chrono::seconds(10)).set(id, "a stored key 123");
    keyring.lock_default_collection();

    const auto limit = std::chrono::seconds(3);
    auto credentials = std::make_shared<AsyncCredentials>(std::make_shared<SystemKeyringCredentialStore>(limit),
                                                          limit + std::chrono::seconds(2));
    api::testing::ServedApp served([&](api::Application& app) {
        api::register_health_routes(app);
        app.router().add("GET", "/test/keychain",
                         [credentials, id](api::RequestContext&) -> boost::asio::awaitable<api::HttpResponse> {
                             std::string outcome;
                             try {
                                 std::optional<std::string> key = co_await credentials->get(id);
                                 outcome = key ? "found" : "absent";
                             } catch (const CredentialStoreError& e) {
                                 outcome = e.what();
                             }
                             co_return api::HttpResponse::json(200, Json::object({{"outcome", outcome}}));
                         });
    });

    const auto started = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&] { return served.get("/test/keychain"); });
    // The keychain call is waiting on the prompt; the loop answers meanwhile.
    for (int i = 0; i < 5; ++i) {
        api::testing::Reply live = served.get("/api/v1/health/live");
        EXPECT_EQ(live.status, 200);
        EXPECT_EQ(live.body, "{\"status\":\"ok\"}");
    }
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the keychain call ended before the liveness requests were answered";
    api::testing::Reply reply = pending.get();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"outcome\":\"The operating-system keychain is unavailable.\"}");
    // At the store's limit, not at the prompt's leisure (a loose bound: the
    // machine may be busy).
    EXPECT_LT(elapsed, limit + std::chrono::seconds(30));

    // The blocking form fails the same way. (gnome-keyring does not survive
    // the prompt dismissed above; the bus starts a new daemon, whose keyring
    // nobody unlocked and which finds nothing: that too is an unavailable
    // keychain, not a missing key.)
    SystemKeyringCredentialStore blocking(std::chrono::seconds(1));
    EXPECT_EQ(keychain_failure([&] { blocking.get(id); }),
              "CredentialStoreError: The operating-system keychain is unavailable.");
    EXPECT_FALSE(blocking.configured(id));
}

// The keyring daemon restarted (a crash, a new session) while the control
// plane runs on: its keys are still on disk and `secret-tool` finds them, and
// the control plane must find them too, without a restart of its own.
TEST(KeychainCredentials, AKeyringRestartedUnderARunningControlPlaneIsReadAgain) {
    PrivateKeyring& keyring = PrivateKeyring::shared();
    quvela::testing::TempDir tmp;
    testing::ModelServer model(tmp / "server", nullptr);
    api::testing::ServedApp served(api::testing::ServedApp::Assembled{});
    const Uuid id = Uuid::random_v4();
    const std::string path = "/api/v1/ai/providers/" + id.str();
    const std::vector<std::string> attributes{"service", "app.quvela.ai", "account", "provider:" + id.str()};
    auto provider = [&](std::optional<std::string> key) {
        JsonObject body{{"name", Json("Stand-in")},
                        {"provider", Json("openai_compatible")},
                        {"model", Json("stand-in-1")},
                        {"base_url", Json(model.origin() + "/v1")},
                        {"timeout_seconds", Json(30)}};
        if (key) body.emplace_back("credential", Json(*key));
        return write_json(Json(std::move(body)), JsonFormat::compact_utf8());
    };
    auto configured = [&] {
        api::testing::Reply listed = served.send("GET", "/api/v1/ai/providers");
        EXPECT_EQ(listed.status, 200) << listed.body;
        return api::testing::body_json(listed).at(0).at("credential_configured").as_bool();
    };

    api::testing::Reply saved = served.send("PUT", path, provider("sk-before-restart-0001"));
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_TRUE(configured());

    keyring.restart_daemon();
    EXPECT_EQ(keyring.secret_tool_lookup(attributes).secret, "sk-before-restart-0001");
    EXPECT_TRUE(configured());

    model.script(testing::chat_completion_reply("Still here."));
    const std::string turn = write_json(
        Json::object({{"provider_id", Json(id.str())},
                      {"messages", Json::array({Json::object({{"role", "user"}, {"content", "Hello?"}})})},
                      {"context", Json::object({{"include_workflow_catalog", false}})}}),
        JsonFormat::compact_utf8());
    api::testing::Reply answered = served.send("POST", "/api/v1/ai/respond", turn);
    ASSERT_EQ(answered.status, 200) << answered.body;
    EXPECT_EQ(api::testing::body_json(answered).at("text").as_string(), "Still here.");
    ASSERT_FALSE(model.requests().empty());
    EXPECT_NE(model.requests().back().find("Authorization: Bearer sk-before-restart-0001"), std::string::npos);

    // Once more, now for writing and removing.
    keyring.restart_daemon();
    api::testing::Reply replaced = served.send("PUT", path, provider("sk-after-restart-0002"));
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    EXPECT_EQ(keyring.secret_tool_lookup(attributes).secret, "sk-after-restart-0002");
    keyring.restart_daemon();
    EXPECT_EQ(served.send("DELETE", path).status, 204);
    EXPECT_NE(keyring.secret_tool_lookup(attributes).exit_code, 0);
}

}  // namespace
}  // namespace quvela::ai
