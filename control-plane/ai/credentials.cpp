#include "ai/credentials.hpp"

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ai/secret_library.hpp"
#include "https/shared_library.hpp"
#include "core/text.hpp"

namespace quvela::ai {

namespace {

// libsecret, loaded at the first keychain call. A program that cannot load
// it has no keychain facility at all; the loader's reason travels nested in
// the error.
const SecretLibrary& keychain_library() {
    try {
        return secret_library();
    } catch (const https::LibraryLoadError&) {
        std::throw_with_nested(CredentialStoreError(std::string(KEYCHAIN_UNSUPPORTED)));
    }
}

// Attributes "service" and "account", so that `secret-tool lookup service
// app.quvela.ai account provider:<id>` finds the entry too.
const SecretSchema* keychain_schema() {
    static const SecretSchema schema = {
        "app.quvela.ai.Credential",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Connects to the session's Secret Service (a cached connection after the
// first call): false when there is no session bus or no keychain on it.
bool open_keychain(const SecretLibrary& secret, GCancellable* cancellable) {
    GError* error = nullptr;
    SecretService* service = secret.service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
    if (error) secret.error_free(error);
    if (!service) return false;
    secret.object_unref(service);
    return true;
}

// Whether the default collection exists and is locked; false when that
// cannot be told.
bool default_collection_locked(const SecretLibrary& secret, GCancellable* cancellable) {
    GError* error = nullptr;
    SecretService* service = secret.service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
    if (error) secret.error_free(error);
    if (!service) return false;
    error = nullptr;
    SecretCollection* collection = secret.collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, cancellable, &error);
    if (error) secret.error_free(error);
    const bool locked = collection && secret.collection_get_locked(collection);
    if (collection) secret.object_unref(collection);
    secret.object_unref(service);
    return locked;
}

// What one libsecret call gave: failed, or done with an optional text.
struct Outcome {
    bool unavailable = false;  // the keychain could not be opened
    bool failed = false;
    bool locked = false;  // found nothing in a locked keyring
    std::optional<std::string> value;
};

// One keychain call on a thread of its own. The caller waits at most the
// time limit; a call still running then is cancelled (which dismisses an
// open prompt) and left to end on its own thread, holding only this state.
class KeychainCall {
public:
    using Work = std::function<Outcome(const SecretLibrary&, GCancellable*)>;

    static std::optional<Outcome> run(const SecretLibrary& secret, Work work, Duration limit) {
        auto call = std::make_shared<KeychainCall>(secret);
        std::thread([call, work = std::move(work)]() mutable {
            const SecretLibrary& secret = call->secret_;
            GCancellable* cancellable = call->cancellable_;
            Outcome outcome;
            {
                // What the work holds is let go before the caller hears of its end.
                Work task = std::move(work);
                outcome = attempt(secret, task, cancellable);
                if ((outcome.unavailable || outcome.failed) && !secret.cancellable_is_cancelled(cancellable)) {
                    // libsecret keeps one service per process, with the session
                    // it opened. After the keyring daemon restarted, that
                    // session is gone and every call through it fails, however
                    // often it is tried: drop it, and try once with a new one.
                    secret.service_disconnect();
                    outcome = attempt(secret, task, cancellable);
                }
            }
            std::lock_guard lock(call->mutex_);
            call->outcome_ = std::move(outcome);
            call->ended_.notify_all();
        }).detach();
        std::unique_lock lock(call->mutex_);
        if (!call->ended_.wait_for(lock, limit, [&] { return call->outcome_.has_value(); })) {
            secret.cancellable_cancel(call->cancellable_);
            return std::nullopt;
        }
        return std::move(call->outcome_);
    }

    explicit KeychainCall(const SecretLibrary& secret) : secret_(secret), cancellable_(secret.cancellable_new()) {}
    ~KeychainCall() { secret_.object_unref(cancellable_); }
    KeychainCall(const KeychainCall&) = delete;
    KeychainCall& operator=(const KeychainCall&) = delete;

private:
    static Outcome attempt(const SecretLibrary& secret, const Work& work, GCancellable* cancellable) {
        Outcome outcome;
        try {
            if (!open_keychain(secret, cancellable)) outcome.unavailable = true;
            else outcome = work(secret, cancellable);
        } catch (...) {
            outcome.failed = true;
        }
        return outcome;
    }

    const SecretLibrary& secret_;
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::optional<Outcome> outcome_;
};

// The outcome of a call, or the failure `text` when it failed or ran out of
// time (a time-out reads as an unavailable keychain).
Outcome settled(std::optional<Outcome> outcome, std::string_view failure_text) {
    if (!outcome) throw CredentialStoreError(std::string(KEYCHAIN_UNAVAILABLE));
    if (outcome->unavailable || outcome->locked) throw CredentialStoreError(std::string(KEYCHAIN_UNAVAILABLE));
    if (outcome->failed) throw CredentialStoreError(std::string(failure_text));
    return std::move(*outcome);
}

}  // namespace

std::string keychain_account(const Uuid& provider_id) { return "provider:" + provider_id.str(); }

void check_provider_credential(std::string_view key) {
    const std::size_t length = text::is_valid_utf8(key) ? text::length(key) : 0;
    if (length < 8 || length > 8192 || key.find_first_of("\r\n") != std::string_view::npos)
        throw CredentialStoreError(std::string(CREDENTIAL_LENGTH));
}

SystemKeyringCredentialStore::SystemKeyringCredentialStore(Duration time_limit) : time_limit_(time_limit) {}

std::optional<std::string> SystemKeyringCredentialStore::get(const Uuid& provider_id) const {
    const SecretLibrary& keychain = keychain_library();
    auto work = [account = keychain_account(provider_id)](const SecretLibrary& library, GCancellable* cancellable) {
        GError* error = nullptr;
        gchar* secret = library.password_lookup_sync(keychain_schema(), cancellable, &error, "service",
                                                     KEYCHAIN_SERVICE.data(), "account", account.c_str(), nullptr);
        Outcome outcome;
        if (error) {
            library.error_free(error);
            outcome.failed = true;
        } else if (secret) {
            outcome.value = std::string(secret);
        } else if (default_collection_locked(library, cancellable)) {
            // A locked keyring that nobody unlocked yet (a daemon the bus
            // started afresh) finds nothing, which is no answer at all.
            // Not tried again: that could only ask the user a second time.
            outcome.locked = true;
        }
        if (secret) library.password_free(secret);
        return outcome;
    };
    return settled(KeychainCall::run(keychain, std::move(work), time_limit_), KEYCHAIN_UNAVAILABLE).value;
}

bool SystemKeyringCredentialStore::configured(const Uuid& provider_id) const {
    try {
        return get(provider_id).has_value();
    } catch (const CredentialStoreError&) {
        return false;
    }
}

void SystemKeyringCredentialStore::set(const Uuid& provider_id, std::string_view key) {
    check_provider_credential(key);
    const SecretLibrary& keychain = keychain_library();
    auto work = [account = keychain_account(provider_id), key = std::string(key)](const SecretLibrary& library,
                                                                                   GCancellable* cancellable) {
        GError* error = nullptr;
        const std::string label = "Quvela AI provider " + account.substr(account.find(':') + 1);
        const gboolean stored =
            library.password_store_sync(keychain_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), key.c_str(),
                                        cancellable, &error, "service", KEYCHAIN_SERVICE.data(), "account",
                                        account.c_str(), nullptr);
        Outcome outcome;
        outcome.failed = error != nullptr || !stored;
        if (error) library.error_free(error);
        return outcome;
    };
    settled(KeychainCall::run(keychain, std::move(work), time_limit_), KEYCHAIN_REJECTED);
}

void SystemKeyringCredentialStore::remove(const Uuid& provider_id) {
    const SecretLibrary& keychain = keychain_library();
    auto work = [account = keychain_account(provider_id)](const SecretLibrary& library, GCancellable* cancellable) {
        GError* error = nullptr;
        // False without an error: there was no such entry, which is success.
        library.password_clear_sync(keychain_schema(), cancellable, &error, "service", KEYCHAIN_SERVICE.data(),
                                    "account", account.c_str(), nullptr);
        Outcome outcome;
        outcome.failed = error != nullptr;
        if (error) library.error_free(error);
        return outcome;
    };
    settled(KeychainCall::run(keychain, std::move(work), time_limit_), KEYCHAIN_NOT_REMOVED);
}

}  // namespace quvela::ai
