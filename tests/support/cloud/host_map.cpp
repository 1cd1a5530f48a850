#include "support/cloud/host_map.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/files.hpp"

namespace quvela::cloud::testing {

namespace {

// A 127.0.0.N (N from 2, started apart by process) whose `port` is free for
// `type`: the bound socket, or -1.
int bind_loopback(int type, unsigned short port, std::string& address) {
    for (int tried = 0; tried < 253; ++tried) {
        const int n = 2 + (::getpid() + tried) % 253;
        address = "127.0.0." + std::to_string(n);
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) return fd;
        ::close(fd);
    }
    address.clear();
    return -1;
}

}  // namespace

HostMap::HostMap(std::filesystem::path hosts_file, std::filesystem::path resolv_conf_file, int name_server)
    : hosts(std::move(hosts_file)), resolv_conf(std::move(resolv_conf_file)), name_server_(name_server) {}

HostMap::~HostMap() {
    if (name_server_ >= 0) ::close(name_server_);
}

int HostMap::queries_received() const {
    int count = 0;
    char datagram[1500];
    while (name_server_ >= 0 && ::recv(name_server_, datagram, sizeof datagram, MSG_DONTWAIT) >= 0) ++count;
    return count;
}

HostMap::HostMap(HostMap&& other) noexcept
    : hosts(std::move(other.hosts)), resolv_conf(std::move(other.resolv_conf)), name_server_(other.name_server_) {
    other.name_server_ = -1;
}

HostMap write_host_map(const std::filesystem::path& dir,
                       const std::vector<std::pair<std::string, std::vector<std::string>>>& addresses) {
    std::filesystem::create_directories(dir);
    std::string server;
    const int silent = bind_loopback(SOCK_DGRAM, 53, server);
    EXPECT_GE(silent, 0) << "no 127.0.0.N has port 53 free for a silent name server";
    HostMap map(dir / "hosts", dir / "resolv.conf", silent);
    std::string hosts = "127.0.0.1 localhost\n";
    for (const auto& [address, names] : addresses) {
        hosts += address;
        for (const std::string& name : names) hosts += " " + name;
        hosts += "\n";
    }
    files::write_atomic(map.hosts, hosts, {.sync = false});
    files::write_atomic(map.resolv_conf, "nameserver " + server + "\noptions timeout:1 attempts:1\n", {.sync = false});
    return map;
}

process::Options in_host_map(const HostMap& map, const std::string& program, const std::vector<std::string>& arguments,
                             const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& binds) {
    process::Options options;
    options.executable = "unshare";
    // Every path reaches the script as an argument, never as its text.
    std::string script = "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/resolv.conf && shift 2 && ";
    for (std::size_t i = 0; i < binds.size(); ++i) script += "mount --bind \"$1\" \"$2\" && shift 2 && ";
    script += "exec \"$@\"";
    options.arguments = {"-m", "--propagation", "private", "sh", "-c", script, "sh", map.hosts.string(),
                         map.resolv_conf.string()};
    for (const auto& [source, target] : binds) {
        options.arguments.push_back(source.string());
        options.arguments.push_back(target.string());
    }
    options.arguments.push_back(program);
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    return options;
}

void write_launcher(const std::filesystem::path& path, const process::Options& options) {
    std::vector<std::string> words = {options.executable};
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::string script = "#!/bin/sh\nexec";
    for (const std::string& word : words) {
        std::string quoted = "'";
        for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        script += " " + quoted + "'";
    }
    script += " \"$@\"\n";
    files::write_atomic(path, script, {.sync = false});
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string free_loopback_for_443() {
    std::string address;
    const int fd = bind_loopback(SOCK_STREAM, 443, address);
    if (fd >= 0) ::close(fd);
    return address;
}

}  // namespace quvela::cloud::testing
