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
#include "support/api/route_fixture.hpp"
#include "support/error_text.hpp"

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

    // The blocking form ends at its limit the same way.
    SystemKeyringCredentialStore blocking(std::chrono::seconds(1));
    EXPECT_EQ(keychain_failure([&] { blocking.get(id); }),
              "CredentialStoreError: The operating-system keychain is unavailable.");
    EXPECT_FALSE(blocking.configured(id));
}

}  // namespace
}  // namespace quvela::ai
