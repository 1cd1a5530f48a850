// Provider API keys in the operating system's keychain: one entry per
// provider (service "app.quvela.ai", account "provider:" and the provider's
// id), never in a file, the database, a log or a reply.
//
// A keychain call can wait on the user: a locked collection opens an unlock
// prompt, and nothing answers it until someone types a password. Every call
// of SystemKeyringCredentialStore therefore runs on a thread of its own and is
// given up (and its prompt dismissed) at a time limit, which fails as an
// unavailable keychain. credential_calls.hpp runs the operations off the
// event loop.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/duration.hpp"
#include "core/errors.hpp"
#include "core/uuid.hpp"

namespace quvela::ai {

// Every failure of a credential store; its texts are fixed sentences that
// never hold a key.
QUVELA_ERROR_KIND(CredentialStoreError, RuntimeError);

inline constexpr std::string_view KEYCHAIN_SERVICE = "app.quvela.ai";
inline constexpr std::string_view KEYCHAIN_UNSUPPORTED = "OS keychain support is unavailable in this build.";
inline constexpr std::string_view KEYCHAIN_UNAVAILABLE = "The operating-system keychain is unavailable.";
inline constexpr std::string_view KEYCHAIN_REJECTED = "The operating-system keychain rejected the credential.";
inline constexpr std::string_view KEYCHAIN_NOT_REMOVED = "The operating-system keychain could not remove the credential.";
inline constexpr std::string_view CREDENTIAL_LENGTH = "Provider credential must contain 8-8192 characters.";

// "provider:" and the id in its canonical lower-case hyphenated form.
std::string keychain_account(const Uuid& provider_id);
// 8 to 8192 characters without a carriage return or line feed, else a
// CredentialStoreError.
void check_provider_credential(std::string_view key);

// The keys of the configured providers, keyed by provider id.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Whether a key is stored; false, never an error, when the store cannot
    // be read.
    virtual bool configured(const Uuid& provider_id) const = 0;
    virtual std::optional<std::string> get(const Uuid& provider_id) const = 0;
    // Stores the key, replacing any earlier one.
    virtual void set(const Uuid& provider_id, std::string_view key) = 0;
    // Removes the key; a key that is not there is success.
    virtual void remove(const Uuid& provider_id) = 0;
};

inline constexpr Duration DEFAULT_KEYCHAIN_TIME_LIMIT{20000};

// The Secret Service (libsecret) of the user's session. No state of its own
// besides the time limit; the keychain keeps entries consistent.
class SystemKeyringCredentialStore : public CredentialStore {
public:
    explicit SystemKeyringCredentialStore(Duration time_limit = DEFAULT_KEYCHAIN_TIME_LIMIT);

    bool configured(const Uuid& provider_id) const override;
    std::optional<std::string> get(const Uuid& provider_id) const override;
    void set(const Uuid& provider_id, std::string_view key) override;
    void remove(const Uuid& provider_id) override;

    Duration time_limit() const { return time_limit_; }

private:
    Duration time_limit_;
};

}  // namespace quvela::ai
