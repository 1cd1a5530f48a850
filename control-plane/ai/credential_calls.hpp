// The credential store's operations for code on the event loop: each runs on
// a thread of its own (never the worker pool, whose threads the loop needs
// for hashing and copies), and the loop only looks at its outcome between
// short timer waits, so a call blocked in the keychain holds neither the loop
// nor a pool thread. A call still unanswered at the time limit fails as an
// unavailable keychain; its thread ends on its own later, touching nothing
// of the loop, so stopping the loop is safe while one runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ai/credentials.hpp"
#include "core/duration.hpp"

namespace quvela::ai {

class AsyncCredentials {
public:
    // `time_limit` bounds each call as the loop sees it; give it a little
    // more than the store's own limit, which ends the keychain's part.
    explicit AsyncCredentials(std::shared_ptr<CredentialStore> store,
                              Duration time_limit = DEFAULT_KEYCHAIN_TIME_LIMIT + std::chrono::seconds(5));

    boost::asio::awaitable<bool> configured(Uuid provider_id) const;
    boost::asio::awaitable<std::optional<std::string>> get(Uuid provider_id) const;
    boost::asio::awaitable<void> set(Uuid provider_id, std::string key) const;
    boost::asio::awaitable<void> remove(Uuid provider_id) const;

    const std::shared_ptr<CredentialStore>& store() const { return store_; }

private:
    std::shared_ptr<CredentialStore> store_;
    Duration time_limit_;
};

}  // namespace quvela::ai
