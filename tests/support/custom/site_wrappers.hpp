// A custom site's login host for the custom-site tests: site_wrapper.py
// (ours) installed on the private sshd under the four role names, first on
// the remote PATH, with its identity file and state directory beside them.
// Its jobs run as quvtest through the sshd, which stops what they leave.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/ssh/sshd.hpp"

namespace quvela::testing {

class SiteWrappers {
public:
    // Installs the package's identity; wrappers come with install().
    SiteWrappers(const PrivateSshd& sshd, std::string adapter_id, std::string wrapper_version);

    // The four commands quvela-site-ROLE + suffix; a suffix ending in
    // "-echo" makes them echo the identity they are handed.
    void install(const std::string& suffix = "") const;
    // What the installed package's digest is, computed here from its files.
    std::string package_digest(const std::string& suffix = "") const;
    const std::string& adapter_id() const { return adapter_id_; }
    const std::string& wrapper_version() const { return wrapper_version_; }

    // A fault file (hold, fail-cancel) or its removal.
    void inject(const std::string& name) const;
    void clear(const std::string& name) const;
    // Each wrapper call so far: "submit --schema-version 1.0 ...".
    std::vector<std::string> calls() const;
    std::size_t calls_of(const std::string& role) const;

private:
    const PrivateSshd& sshd_;
    std::string adapter_id_;
    std::string wrapper_version_;
    std::filesystem::path state_;
};

}  // namespace quvela::testing
