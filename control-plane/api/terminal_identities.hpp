// Which identities the user's terminal tools hold: five fixed, harmless
// commands (ssh-add, aws, gcloud, az, kubectl) run at once with their
// standard streams on the null device, so that nothing they print is ever
// read or kept; each result comes from the exit status alone.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/record.hpp"
#include "core/time.hpp"

namespace quvela::api {

enum class TerminalIdentityProvider { ssh, aws, gcp, azure, kubernetes };
constexpr domain::EnumTable<TerminalIdentityProvider, 5> enum_table(TerminalIdentityProvider) {
    return {"TerminalIdentityProvider", {"ssh", "aws", "gcp", "azure", "kubernetes"}};
}

enum class TerminalIdentityState { ready, login_required, cli_missing, timed_out, check_failed };
constexpr domain::EnumTable<TerminalIdentityState, 5> enum_table(TerminalIdentityState) {
    return {"TerminalIdentityState", {"ready", "login_required", "cli_missing", "timed_out", "check_failed"}};
}

struct TerminalIdentityResult {
    TerminalIdentityProvider provider = TerminalIdentityProvider::ssh;
    std::string label;
    TerminalIdentityState state = TerminalIdentityState::cli_missing;
    std::string source;
    std::string detail;
    std::string login_command;
    std::string cli;

    bool operator==(const TerminalIdentityResult&) const = default;
    static constexpr auto schema() {
        using R = TerminalIdentityResult;
        using domain::field;
        return domain::record<R>(
            "TerminalIdentityResult", field("provider", &R::provider, {.required = true}),
            field("label", &R::label, {.required = true, .min_length = 1, .max_length = 80}),
            field("state", &R::state, {.required = true}),
            field("source", &R::source, {.required = true, .min_length = 1, .max_length = 120}),
            field("detail", &R::detail, {.required = true, .min_length = 1, .max_length = 500}),
            field("login_command", &R::login_command, {.required = true, .min_length = 1, .max_length = 200}),
            field("cli", &R::cli, {.required = true, .min_length = 1, .max_length = 40}));
    }
};

struct TerminalIdentitySnapshot {
    Time checked_at = utc_now();
    double timeout_seconds = 6;
    std::vector<TerminalIdentityResult> results;

    bool operator==(const TerminalIdentitySnapshot&) const = default;
    static constexpr auto schema() {
        using R = TerminalIdentitySnapshot;
        using domain::field;
        return domain::record<R>("TerminalIdentitySnapshot", field("checked_at", &R::checked_at),
                                 field("timeout_seconds", &R::timeout_seconds, {.gt = 0, .le = 15}),
                                 field("results", &R::results));
    }
};

// The runner's answer for one command.
struct CommandProbeResult {
    std::optional<int> return_code;
    bool timed_out = false;
    bool failed = false;
};

// Program name to its full path, or nullopt when it is not installed.
using ProgramResolver = std::function<std::optional<std::string>(std::string_view)>;
// Program path, arguments, time-out in seconds.
using CommandRunner = std::function<boost::asio::awaitable<CommandProbeResult>(
    std::string, std::vector<std::string>, double)>;

// Runs the program with every standard stream on the null device and the
// control plane's environment; past the time-out its process group is
// killed and the result is a time-out. A program that cannot start failed.
boost::asio::awaitable<CommandProbeResult> run_fixed_command(std::string program, std::vector<std::string> arguments,
                                                             double timeout_seconds);

// The five rows at once, each under `timeout_seconds` (above 0, at most 15;
// ArgumentError otherwise). Empty resolver or runner: the search path and
// run_fixed_command.
boost::asio::awaitable<TerminalIdentitySnapshot> probe_terminal_identities(double timeout_seconds,
                                                                           ProgramResolver resolver,
                                                                           CommandRunner runner);

}  // namespace quvela::api

extern template struct quvela::domain::RecordIo<quvela::api::TerminalIdentityResult>;
extern template struct quvela::domain::RecordIo<quvela::api::TerminalIdentitySnapshot>;
