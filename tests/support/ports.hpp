// Loopback ports for the servers that tests start as separate programs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace quvela::testing {

// Whether nothing holds 127.0.0.1:`port` now (0: let the kernel pick one);
// the port found is left in `port`.
inline bool loopback_port_is_free(unsigned short& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (bound) port = ntohs(address.sin_port);
    return bound;
}

// A loopback port that was free a moment ago, for a server a test starts.
// It lies below the range the kernel hands out as the local port of every
// outgoing connection (and of a bind to port 0): a port from that range can
// be taken by any client on the machine (another test opening a thousand
// connections, say) between this call and the server's bind, and the server
// then fails to start with "Address already in use".
inline unsigned short free_server_port() {
    constexpr int FIRST = 10000;
    int ephemeral_first = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_first;
    if (ephemeral_first - FIRST >= 1000) {
        std::random_device seed;
        std::mt19937 pick(seed());
        std::uniform_int_distribution<int> ports(FIRST, ephemeral_first - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto port = static_cast<unsigned short>(ports(pick));
            if (loopback_port_is_free(port)) return port;
        }
    }
    unsigned short any = 0;
    return loopback_port_is_free(any) ? any : 0;
}

}  // namespace quvela::testing
