// Production names on this machine only: programs under test run in a
// private mount namespace (unshare -m, as root) whose /etc/hosts sends the
// providers' names to stand-ins on 127.0.0.N:443 and whose /etc/resolv.conf
// names only a silent name server of the tests, so that no lookup leaves the
// machine.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/process.hpp"

namespace quvela::cloud::testing {

// The two files, and the name server they name: a UDP socket of this
// process on a loopback address that never answers, so that a lookup of a
// name the map does not hold stays on this machine and fails at its time
// limit, even where a name server of the machine's own listens on 127.0.0.1.
class HostMap {
public:
    HostMap(std::filesystem::path hosts, std::filesystem::path resolv_conf, int name_server);
    ~HostMap();
    HostMap(HostMap&& other) noexcept;
    HostMap(const HostMap&) = delete;
    HostMap& operator=(const HostMap&) = delete;
    HostMap& operator=(HostMap&&) = delete;

    std::filesystem::path hosts;
    std::filesystem::path resolv_conf;

    // The queries the silent name server got since the last call.
    int queries_received() const;

private:
    int name_server_;
};

// The two files in `dir`: each address with the names it answers for.
HostMap write_host_map(const std::filesystem::path& dir,
                       const std::vector<std::pair<std::string, std::vector<std::string>>>& addresses);

// Runs `program` with `arguments` in a new mount namespace with the map's
// files mounted over /etc/hosts and /etc/resolv.conf, and each of `binds`'
// files over its target (such as a test CA over the system's CA bundle).
process::Options in_host_map(const HostMap& map, const std::string& program, const std::vector<std::string>& arguments,
                             const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& binds = {});

// A script at `path` that runs `options`' program with its arguments, and
// the script's own after them: for a program started by a launcher that
// takes one executable.
void write_launcher(const std::filesystem::path& path, const process::Options& options);

// A 127.0.0.N (N from 2) whose port 443 is free now, or empty.
std::string free_loopback_for_443();

}  // namespace quvela::cloud::testing
