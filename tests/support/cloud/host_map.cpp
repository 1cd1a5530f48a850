#include "support/cloud/host_map.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "files.hpp"

namespace quvela::cloud::testing {

HostMap write_host_map(const std::filesystem::path& dir,
                       const std::vector<std::pair<std::string, std::vector<std::string>>>& addresses) {
    std::filesystem::create_directories(dir);
    HostMap map{dir / "hosts", dir / "resolv.conf"};
    std::string hosts = "127.0.0.1 localhost\n";
    for (const auto& [address, names] : addresses) {
        hosts += address;
        for (const std::string& name : names) hosts += " " + name;
        hosts += "\n";
    }
    files::write_atomic(map.hosts, hosts, {.sync = false});
    // Nothing listens there: a name that is not mapped fails at once.
    files::write_atomic(map.resolv_conf, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", {.sync = false});
    return map;
}

process::Options in_host_map(const HostMap& map, const std::string& program, const std::vector<std::string>& arguments) {
    process::Options options;
    options.executable = "unshare";
    options.arguments = {"-m", "--propagation", "private", "sh", "-c",
                         "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/resolv.conf && shift 2 && "
                         "exec \"$@\"",
                         "sh", map.hosts.string(), map.resolv_conf.string(), program};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    return options;
}

std::string free_loopback_for_443() {
    // Started apart by process, so that test programs running at once
    // rarely try the same address first.
    for (int tried = 0; tried < 253; ++tried) {
        const int n = 2 + (::getpid() + tried) % 253;
        const std::string address = "127.0.0." + std::to_string(n);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(443);
        ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
        ::close(fd);
        if (free) return address;
    }
    return {};
}

}  // namespace quvela::cloud::testing
