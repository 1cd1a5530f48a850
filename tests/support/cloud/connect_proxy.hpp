// An HTTP CONNECT proxy of the tests (connect_proxy.py) on 127.0.0.1: it
// tunnels to this machine only, by its routes or to 127.0.0.1 as asked, and
// records every tunnel it is asked for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "portable/json.hpp"

namespace quvela::cloud::testing {

class ConnectProxy {
public:
    // `routes`: "HOST:PORT=127.0.0.1:PORT", where CONNECT HOST:PORT goes.
    // With `credentials` ("user:password") it asks for them (407).
    ConnectProxy(const std::filesystem::path& dir, std::vector<std::string> routes = {},
                 std::optional<std::string> credentials = {});
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:PORT".
    std::string url() const;
    // The requests so far, oldest first: {"target", "status",
    // "authorization", "tls"}.
    std::vector<Json> tunnels() const;

private:
    std::filesystem::path dir_;
    process::Child child_;
    unsigned short port_ = 0;
};

}  // namespace quvela::cloud::testing
