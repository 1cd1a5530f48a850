// The terminal identity check over HTTP: the five fixed probes under one
// deadline, answered without any text a probe printed.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "api/terminal_identities.hpp"
#include "core/duration.hpp"

namespace quvela::api {

class Application;

using TerminalIdentityProbe = std::function<boost::asio::awaitable<TerminalIdentitySnapshot>()>;

inline constexpr Duration TERMINAL_IDENTITY_DEADLINE{8000};

void register_terminal_identity_routes(Application& app);
// With another probe or deadline (tests).
void register_terminal_identity_routes(Application& app, TerminalIdentityProbe probe, Duration deadline);

}  // namespace quvela::api
