// The terminal identity check over HTTP: the five fixed probes under one
// deadline, answered without any text a probe printed.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "api/terminal_identities.hpp"

namespace quvela::api {

class Application;

using TerminalIdentityProbe = std::function<boost::asio::awaitable<TerminalIdentitySnapshot>()>;

inline constexpr std::chrono::milliseconds TERMINAL_IDENTITY_DEADLINE{8000};

void register_terminal_identity_routes(Application& app);
// With another probe or deadline (tests).
void register_terminal_identity_routes(Application& app, TerminalIdentityProbe probe,
                                       std::chrono::milliseconds deadline);

}  // namespace quvela::api
