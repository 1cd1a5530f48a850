// A credential store in memory for the assistant service's tests, which are
// about what the service does with keys, not about the keychain (whose own
// tests run a real gnome-keyring). It can be told to fail like an
// unavailable keychain.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "ai/credentials.hpp"

namespace quvela::ai::testing {

class MemoryCredentials : public CredentialStore {
public:
    bool configured(const Uuid& id) const override {
        try {
            return get(id).has_value();
        } catch (const CredentialStoreError&) {
            return false;
        }
    }
    std::optional<std::string> get(const Uuid& id) const override {
        std::lock_guard lock(mutex_);
        if (unavailable) throw CredentialStoreError(std::string(KEYCHAIN_UNAVAILABLE));
        auto it = keys_.find(id);
        if (it == keys_.end()) return std::nullopt;
        return it->second;
    }
    void set(const Uuid& id, std::string_view key) override {
        check_provider_credential(key);
        std::lock_guard lock(mutex_);
        if (unavailable) throw CredentialStoreError(std::string(KEYCHAIN_REJECTED));
        keys_[id] = std::string(key);
    }
    void remove(const Uuid& id) override {
        std::lock_guard lock(mutex_);
        if (unavailable) throw CredentialStoreError(std::string(KEYCHAIN_NOT_REMOVED));
        keys_.erase(id);
    }

    bool unavailable = false;

private:
    mutable std::mutex mutex_;
    std::map<Uuid, std::string> keys_;
};

}  // namespace quvela::ai::testing
