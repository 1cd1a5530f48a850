/*
 * Checks whether the terminal's default SSH, cloud and Kubernetes identities work by running one
 * fixed command for each and judging it by its exit status alone. A constant table supplies the
 * commands and the texts, probe_row turns one row into one result, and probe_terminal_identities
 * joins the five results into a snapshot. The program lookup and the command runner can be passed
 * in; when they are empty, the search path and run_fixed_command are used. A failing probe becomes
 * a state in its own result and leaves the others untouched, but cancellation passes through to
 * the caller.
 */
#include "api/terminal_identities.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <cstdio>

#include "core/async_join.hpp"
#include "domain/record_impl.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/process_async.hpp"
#include "core/sleep.hpp"

// The record templates are instantiated here, where record_impl.hpp is included, for the two types
// this API returns.
template struct quvela::domain::RecordIo<quvela::api::TerminalIdentityResult>;
template struct quvela::domain::RecordIo<quvela::api::TerminalIdentitySnapshot>;

namespace quvela::api {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

struct ProbeRow {
    TerminalIdentityProvider provider;
    std::string_view label;
    std::string_view program;
    // Seven slots are just enough for the AWS row, the longest; a longer command needs a larger
    // array. Since empty slots are skipped, a row cannot pass an empty argument.
    std::array<std::string_view, 7> arguments;  // empty ones are unused
    std::string_view source;
    std::string_view ready_detail;
    std::string_view login_command;
};

// The order matters: probe_terminal_identities picks rows by index and returns results in the same
// order. The AWS and kubectl commands also carry network limits of 4 seconds of their own. Words
// in angle brackets in the login commands are for the user to replace and are never run.
constexpr std::array<ProbeRow, 5> PROBE_ROWS{{
    {TerminalIdentityProvider::ssh, "OpenSSH agent", "ssh-add", {"-l"}, "SSH_AUTH_SOCK and loaded agent keys",
     "The OpenSSH agent has at least one key available. Each remote host still requires strict host-key and "
     "authorization checks.",
     "ssh-add"},
    {TerminalIdentityProvider::aws, "AWS default identity", "aws",
     {"--no-cli-pager", "--cli-connect-timeout", "4", "--cli-read-timeout", "4", "sts", "get-caller-identity"},
     "AWS CLI default profile or identity chain",
     "AWS STS accepted the default terminal identity. A named SDK profile is checked separately when its compute "
     "profile is validated.",
     "aws sso login --profile <profile>"},
    {TerminalIdentityProvider::gcp, "Google Application Default Credentials", "gcloud",
     {"auth", "application-default", "print-access-token", "--quiet"}, "gcloud Application Default Credentials",
     "Application Default Credentials produced a usable access token. The token value was discarded without being "
     "captured.",
     "gcloud auth application-default login"},
    {TerminalIdentityProvider::azure, "Azure CLI identity", "az",
     {"account", "get-access-token", "--output", "none", "--only-show-errors"},
     "Azure CLI cache used by DefaultAzureCredential",
     "Azure CLI produced a usable identity for DefaultAzureCredential. No token or subscription information was "
     "captured.",
     "az login"},
    {TerminalIdentityProvider::kubernetes, "Current Kubernetes context", "kubectl",
     {"get", "--raw=/version", "--request-timeout=4s"}, "Current kubeconfig context and its credential plugin",
     "The current kubeconfig context reached its API server. Namespace, PVC, permissions, and GPU capacity are "
     "checked per compute profile.",
     "kubectl config use-context <context>"},
}};

// 6 for six seconds, 2.5 for two and a half.
std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

// One context serves all five probes by reference, so it must outlive them.
struct ProbeContext {
    double timeout_seconds;
    ProgramResolver resolver;
    CommandRunner runner;
};

// The coroutine keeps only references to its arguments. That holds because the rows are constants
// with static lifetime and the context lives in the frame of the coroutine that awaits the probes.
asio::awaitable<TerminalIdentityResult> probe_row(const ProbeRow& row, const ProbeContext& context) {
    TerminalIdentityResult result;
    result.provider = row.provider;
    result.label = std::string(row.label);
    result.source = std::string(row.source);
    result.login_command = std::string(row.login_command);
    result.cli = std::string(row.program);
    const std::string program(row.program);

    std::optional<std::string> path;
    try {
        path = context.resolver(row.program);
    } catch (const std::exception&) {
        // A lookup that throws is reported like a program that was not found, so it cannot end the
        // other probes.
        path.reset();
    }
    if (!path) {
        result.state = TerminalIdentityState::cli_missing;
        result.detail = program +
                        " is not installed or is outside the desktop process PATH. SDK, environment, or managed "
                        "identities may still work and are verified per compute profile.";
        co_return result;
    }

    std::vector<std::string> arguments;
    for (std::string_view argument : row.arguments)
        if (!argument.empty()) arguments.emplace_back(argument);
    CommandProbeResult outcome;
    std::exception_ptr failure;
    try {
        // Runs the resolved path, not the bare name, so the program started is the one the lookup
        // found.
        outcome = co_await context.runner(*path, std::move(arguments), context.timeout_seconds);
    } catch (const boost::system::system_error& e) {
        // Cancellation of the whole probe must reach the caller.
        if (e.code() == asio::error::operation_aborted) throw;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // A runner that throws and one that reports failure end in the same state; the exception's
    // text is not shown to the user.
    if (failure) outcome = CommandProbeResult{std::nullopt, false, true};

    // Must come before the check for a missing return code: run_fixed_command reports a timeout
    // without one, and the next branch would call it a failed start.
    if (outcome.timed_out) {
        result.state = TerminalIdentityState::timed_out;
        result.detail = "The fixed " + program + " identity check exceeded " + seconds_text(context.timeout_seconds) +
                        " seconds. No command output was captured.";
    } else if (outcome.failed || !outcome.return_code) {
        // Taking results without a return code here guarantees a value for the comparison with 0
        // that follows.
        result.state = TerminalIdentityState::check_failed;
        result.detail = "The fixed " + program + " identity check could not start. No command output was captured.";
    } else if (*outcome.return_code == 0) {
        result.state = TerminalIdentityState::ready;
        result.detail = std::string(row.ready_detail);
    } else {
        // Covers every nonzero exit status, since the discarded output cannot tell causes apart.
        // For example, ssh-add -l exits with 1 when the agent holds no keys and 2 when it cannot
        // reach an agent, and both end here.
        result.state = TerminalIdentityState::login_required;
        result.detail = program +
                        " could not use its default identity. Sign in or refresh the terminal session, then check "
                        "again. No command output was captured.";
    }
    co_return result;
}

}  // namespace

// The strings are taken by value so that they live in the coroutine frame and do not depend on the
// caller's copies.
asio::awaitable<CommandProbeResult> run_fixed_command(std::string program, std::vector<std::string> arguments,
                                                      double timeout_seconds) {
    process::Options options;
    options.executable = std::move(program);
    options.arguments = std::move(arguments);
    // With null input a command cannot wait for an answer typed at a prompt. With null output and
    // error streams, the token that gcloud prints never enters this process.
    options.standard_input = process::Stream::null();
    options.standard_output = process::Stream::null();
    options.standard_error = process::Stream::null();
    // The group also takes in helper processes that the command line tools start.
    options.grouping = process::Grouping::process_group;
    process::Limits limits;
    limits.time_limit = record_seconds(timeout_seconds);
    process::Completed done;
    try {
        done = co_await process::run_async(std::move(options), std::move(limits));
    } catch (const Error&) {
        // Only the project's own Error becomes a failed result here; other exceptions go on to
        // probe_row, which sorts out cancellation.
        co_return CommandProbeResult{std::nullopt, false, true};
    }
    // Tested first so that an exit status left by a command cut off at the limit is not taken for
    // its answer.
    if (done.timed_out) co_return CommandProbeResult{std::nullopt, true, false};
    co_return CommandProbeResult{done.exit_status, false, false};
}

asio::awaitable<TerminalIdentitySnapshot> probe_terminal_identities(double timeout_seconds, ProgramResolver resolver,
                                                                    CommandRunner runner) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. As
    // this is a coroutine, the error appears when the result is awaited, not at the call.
    if (!(timeout_seconds > 0 && timeout_seconds <= 15))
        throw ArgumentError("timeout_seconds must be greater than 0 and at most 15");
    ProbeContext context{timeout_seconds, std::move(resolver), std::move(runner)};
    if (!context.resolver) {
        context.resolver = [](std::string_view name) -> std::optional<std::string> {
            if (auto found = process::find_on_search_path(name)) return found->string();
            return std::nullopt;
        };
    }
    if (!context.runner) context.runner = run_fixed_command;

    TerminalIdentitySnapshot snapshot;
    // Taken before the probes start, so the results can be newer than this time by up to the
    // length of the checks.
    snapshot.checked_at = utc_now();
    snapshot.timeout_seconds = timeout_seconds;
    // Results are matched by position, so the names on the left must follow the order of the
    // table. The context stays in this frame while the probes are awaited.
    auto [ssh, aws, gcp, azure, kubernetes] =
        co_await together(probe_row(PROBE_ROWS[0], context), probe_row(PROBE_ROWS[1], context),
                          probe_row(PROBE_ROWS[2], context), probe_row(PROBE_ROWS[3], context),
                          probe_row(PROBE_ROWS[4], context));
    snapshot.results = {std::move(ssh), std::move(aws), std::move(gcp), std::move(azure), std::move(kubernetes)};
    co_return domain::build(std::move(snapshot));
}

}  // namespace quvela::api
