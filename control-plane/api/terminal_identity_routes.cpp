#include "api/terminal_identity_routes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/app.hpp"

namespace quvela::api {

namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> deadline_passes(Duration deadline) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

// The probe's failure as a value: the race with the deadline waits for the
// first success, so a failure that stayed an exception would wait for the
// deadline too.
struct ProbeOutcome {
    std::optional<TerminalIdentitySnapshot> snapshot;
};

asio::awaitable<ProbeOutcome> guarded(TerminalIdentityProbe probe) {
    ProbeOutcome outcome;
    try {
        outcome.snapshot = co_await probe();
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
    } catch (...) {
    }
    co_return outcome;
}

asio::awaitable<TerminalIdentitySnapshot> default_probe() {
    ProgramResolver search_path;
    CommandRunner fixed_command;
    co_return co_await probe_terminal_identities(6, std::move(search_path), std::move(fixed_command));
}

}  // namespace

void register_terminal_identity_routes(Application& app, TerminalIdentityProbe probe, Duration deadline) {
    app.router().add(
        "POST", "/api/v1/terminal-identities/probe",
        [probe, deadline](RequestContext&) -> asio::awaitable<HttpResponse> {
            // Whatever failed, no text of it is answered: it may hold what a
            // command printed.
            std::optional<TerminalIdentitySnapshot> snapshot;
            bool failed = false;
            try {
                // The loser of the race is cancelled, which kills the
                // probe's children.
                auto outcome = co_await (guarded(probe) || deadline_passes(deadline));
                if (outcome.index() == 0) {
                    snapshot = std::move(std::get<0>(outcome).snapshot);
                    failed = !snapshot;
                }
            } catch (...) {
                failed = true;
            }
            if (failed)
                throw HttpError(503, "Terminal identity checks could not be completed. No command output was retained.");
            if (!snapshot)
                throw HttpError(504,
                                "Terminal identity checks exceeded the control-plane deadline. No command output was "
                                "retained.");
            co_return HttpResponse::json(200, domain::to_json(*snapshot));
        });
}

void register_terminal_identity_routes(Application& app) {
    register_terminal_identity_routes(app, default_probe, TERMINAL_IDENTITY_DEADLINE);
}

}  // namespace quvela::api
