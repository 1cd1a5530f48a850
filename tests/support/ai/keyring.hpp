// A real gnome-keyring for the keychain tests: a private session bus, the
// keyring daemon on it unlocked with a known password, and an X server for
// its unlock prompt (private-keyring.sh). One per test process, started on
// first use: this process's D-Bus connection would end the process if its
// bus went away under it, so the peers stop (by their ids) only when this
// process has ended and the script sees its standard input close.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quvela::ai::testing {

class PrivateKeyring {
public:
    // Starts the peers and points this process's DBUS_SESSION_BUS_ADDRESS at
    // the private bus. Fails the test (fatally) when they do not start.
    static PrivateKeyring& shared();

    const std::string& bus_address() const { return bus_address_; }

    // `secret-tool lookup ATTRIBUTE VALUE ...` on the private bus: its exit
    // code and what it printed.
    struct Lookup {
        int exit_code = -1;
        std::string secret;
    };
    Lookup secret_tool_lookup(const std::vector<std::string>& attributes) const;

    // Locks the default collection, as a user's screen lock or a logout does;
    // the next access opens an unlock prompt that nobody answers.
    void lock_default_collection() const;

    // Stops the keyring daemon and starts a new one on the same keyring
    // files (and password), as a crash or a restart of the session's
    // keyring does; returns when the new daemon owns the Secret Service
    // name. The bus itself stays.
    void restart_daemon() const;

private:
    PrivateKeyring() = default;
    // The script, kept (never destroyed) so that its pipe stays open.
    void* script_ = nullptr;
    std::string bus_address_;
    std::filesystem::path work_;
};

// Points this process at no session bus at all.
void forget_session_bus();

}  // namespace quvela::ai::testing
