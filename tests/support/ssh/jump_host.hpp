// The private sshd once more as a jump host, under the alias "jumphost"
// whose key is looked up as "quvela-jump", so that which known-hosts file
// the hop reads shows in whether it connects. The client program (the
// sshd's own client configuration plus that alias) logs each of its runs,
// the hop's among them, one line of its arguments each.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compute/ssh/runner.hpp"
#include "support/ssh/sshd.hpp"
#include "support/temp_dir.hpp"

namespace quvela::testing {

class JumpHostClient {
public:
    explicit JumpHostClient(const PrivateSshd& sshd) {
        std::ifstream in(sshd.client_config());
        std::stringstream common;
        common << in.rdbuf();
        std::ofstream(dir_ / "ssh_config") << "Host jumphost\n  HostName 127.0.0.1\n  Port " << sshd.port()
                                           << "\n  User quvtest\n  HostKeyAlias quvela-jump\n"
                                           << common.str();
        std::ofstream(dir_ / "ssh") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << (dir_ / "runs").string()
                                    << "\nexec /usr/bin/ssh -F " << (dir_ / "ssh_config").string() << " \"$@\"\n";
        std::filesystem::permissions(dir_ / "ssh", std::filesystem::perms(0755));
        std::ifstream keys(sshd.known_hosts());
        std::getline(keys, target_line_);
    }

    std::string program() const { return (dir_ / "ssh").string(); }
    compute::ssh::OpenSshRunner runner() const { return compute::ssh::OpenSshRunner(program()); }
    // The target's known-hosts line, and the same key for the jump host.
    const std::string& target_line() const { return target_line_; }
    std::string jump_line() const { return "quvela-jump" + target_line_.substr(target_line_.find(' ')); }
    // A known-hosts file holding both, at `name` below directory().
    std::filesystem::path known_hosts(const std::string& name) const {
        const std::filesystem::path file = dir_ / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << target_line_ << "\n" << jump_line() << "\n";
        return file;
    }
    std::vector<std::string> runs() const {
        std::ifstream in(dir_ / "runs");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    const std::filesystem::path& directory() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string target_line_;
};

}  // namespace quvela::testing
