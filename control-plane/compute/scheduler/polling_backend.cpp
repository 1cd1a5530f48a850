/*
 * Follows jobs on schedulers reached over SSH by asking for their state again and again, and holds
 * the submit guard, the shape checks and the small parsers that dialects share. A job must be
 * remembered before it can be read, streamed, canceled, fetched or cleaned up, because each of
 * these first takes its settings from jobs_. The stream, cancel and cleanup all build on status,
 * which turns an SSH failure into an unknown, nonterminal state so that a lost connection ends no
 * loop. cancel marks the job in cancel_requested_ and the stream reads that mark, so both report
 * the same end.
 */
#include "compute/scheduler/polling_backend.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "compute/ssh/connection.hpp"
#include "domain/state_machine.hpp"
#include "core/fs_guards.hpp"
#include "core/poll.hpp"
#include "core/text.hpp"

namespace quvela::compute::scheduler {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

BackendStatus make_status(std::string provider_job_id, JobState state, std::string provider_state,
                          std::optional<std::int64_t> exit_code, std::string_view message) {
    BackendStatus status;
    status.provider_job_id = std::move(provider_job_id);
    status.state = state;
    status.provider_state = std::move(provider_state);
    status.exit_code = exit_code;
    // Cut before the record is built, so a scheduler's long text cannot exceed the field's bound
    // there.
    status.message = std::string(text::cut(message, STATUS_MESSAGE_LIMIT));
    return domain::build(std::move(status));
}

// The caller owns the numbering. state is empty for an event that reports no state, such as a
// warning.
BackendEvent job_event(Nat sequence, std::string provider_job_id, BackendEventKind kind,
                       std::optional<JobState> state, std::string_view message) {
    BackendEvent event;
    event.sequence = std::move(sequence);
    event.provider_job_id = std::move(provider_job_id);
    event.kind = kind;
    event.state = state;
    event.message = std::string(text::cut(message, EVENT_MESSAGE_LIMIT));
    return domain::build(std::move(event));
}

// The command is quoted as one word, while the invocation goes in as shell text and may hold
// several words or a redirection. The result has to run in the stage directory, since record, lock
// and script are relative names.
std::string render_submit_guard(std::string_view command, std::string_view invocation) {
    // mkdir either creates the lock or fails, so of several callers at the lock one submits and
    // the others wait up to 60 rounds of a second for the record, then exit with 75. The record is
    // written under a temporary name and moved into place, so a reader never sees half an id. If
    // the command fails, set -e ends the script before a record exists and the trap removes the
    // lock, which lets the next call submit.
    return "#!/bin/sh\n"
           "set -eu\n"
           "record=.quvela-provider-job-id\n"
           "lock=.quvela-submit-lock\n"
           "if test -s \"$record\"; then cat \"$record\"; exit 0; fi\n"
           "if mkdir \"$lock\" 2>/dev/null; then\n"
           "  trap 'rmdir \"$lock\" 2>/dev/null || true' EXIT HUP INT TERM\n"
           "  job_id=\"$(" + ssh::shell_quote(std::string(command)) + " " + std::string(invocation) + ")\"\n"
           "  temporary=\"$record.tmp.$$\"\n"
           "  printf '%s\\n' \"$job_id\" > \"$temporary\"\n"
           "  mv \"$temporary\" \"$record\"\n"
           "  cat \"$record\"\n"
           "  exit 0\n"
           "fi\n"
           "count=0\n"
           "while test \"$count\" -lt 60; do\n"
           "  if test -s \"$record\"; then cat \"$record\"; exit 0; fi\n"
           "  count=$((count + 1)); sleep 1\n"
           "done\n"
           "echo 'submission lock did not resolve' >&2\n"
           "exit 75\n";
}

// Pads but never shortens: 5 gives "05", 100 stays "100".
std::string two_digit_field(std::int64_t value) {
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
}

bool has_directive_shape(std::string_view value) {
    // Tested before begin() + 1 is formed below, which needs at least one character. A letter or
    // digit in front also keeps the value from looking like an option: "-q" is refused.
    if (value.empty() || value.size() > 255 || !text::is_ascii_alnum(value.front())) return false;
    return std::all_of(value.begin() + 1, value.end(), [](char c) {
        return text::is_ascii_alnum(c) || c == '_' || c == '.' || c == ':' || c == '+' || c == '@' || c == '/' || c == '-';
    });
}

// Unlike a directive, a command may begin with any character of the set, as a path begins with
// "/". Blanks, quotes and shell operators are not in the set.
bool has_command_shape(std::string_view value) {
    if (value.empty() || value.size() > 255) return false;
    return std::all_of(value.begin(), value.end(), [](char c) {
        return text::is_ascii_alnum(c) || c == '_' || c == '.' || c == '/' || c == '+' || c == '-';
    });
}

// The whole text must be the number: "-11" gives -11, while "", "-", "+5" and "0 ok" give nothing.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text) {
    std::string_view digits = text;
    // The sign is set aside for the digit check only; the conversion below reads the full text,
    // sign included.
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Too many digits for 64 bits, such as twenty nines, end here as no value instead of a wrapped
    // one.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Keeps the order of the lines, on which callers rely that take the last one as the answer.
std::vector<std::string> nonblank_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (const std::string& line : text::split(text, '\n')) {
        std::string trimmed = text::strip(line);
        if (!trimmed.empty()) lines.push_back(std::move(trimmed));
    }
    return lines;
}

SchedulerSshBackend::SchedulerSshBackend(std::shared_ptr<const ssh::SshRunner> runner,
                                         std::shared_ptr<const ssh::RemoteWorkspace> workspace, SchedulerTexts texts,
                                         Timing timing)
    : runner_(std::move(runner)),
      workspace_(std::move(workspace)),
      texts_(std::move(texts)),
      timing_(std::move(timing)) {}

// Remembering an id again replaces its settings. A call already under way holds its own shared
// pointer and finishes with the old ones.
void SchedulerSshBackend::remember(const std::string& provider_job_id,
                                   std::shared_ptr<const SchedulerJobSettings> settings) {
    jobs_[provider_job_id] = std::move(settings);
}

// Throws LookupError for a job not remembered and ValueError when remote_root is absent or not a
// string, in that order. The returned context shares ownership of the settings, so they live as
// long as the coroutine that holds it.
SchedulerSshBackend::JobContext SchedulerSshBackend::context_of(const Submission& submission) const {
    auto found = jobs_.find(submission.provider_job_id);
    if (found == jobs_.end()) throw LookupError(texts_.missing_context);
    const Json* root = submission.metadata.find("remote_root");
    if (!root || !root->is_string()) throw ValueError(texts_.missing_remote_root);
    return JobContext{found->second, root->as_string()};
}

asio::awaitable<ssh::SshCommandResult> SchedulerSshBackend::run_unchecked(ssh::SshConnectionConfig connection,
                                                                          std::vector<std::string> argv,
                                                                          std::optional<std::string> cwd) const {
    ssh::SshCommand command;
    command.argv = std::move(argv);
    command.cwd = std::move(cwd);
    // A nonzero exit is returned, not thrown, because for a query it may be an answer, for
    // instance that the job is not known.
    command.check = false;
    ssh::SshCommandResult result = co_await runner_->run(std::move(connection), std::move(command));
    // A refused host key is no answer of the scheduler's: it must not read
    // as a job that is missing or a command that failed.
    if (auto refused = ssh::host_key_refusal(result.returncode, result.stderr_text))
        throw ssh::SshHostKeyError(*refused);
    co_return result;
}

// Leaves check at its default, so a failing command is thrown instead of returned.
asio::awaitable<ssh::SshCommandResult> SchedulerSshBackend::run_checked(ssh::SshConnectionConfig connection,
                                                                        std::vector<std::string> argv) const {
    ssh::SshCommand command;
    command.argv = std::move(argv);
    co_return co_await runner_->run(std::move(connection), std::move(command));
}

asio::awaitable<std::string> SchedulerSshBackend::run_submit_guard(ssh::SshConnectionConfig connection,
                                                                   std::string stage_root) const {
    ssh::SshCommand command;
    command.argv = {"sh", "submit-once.sh"};
    // The guard finds its record, its lock and the job script by relative names, so it must start
    // in the stage directory.
    command.cwd = std::move(stage_root);
    // The larger of the two limits, so a profile with a long connect timeout is not cut short by
    // the submit limit. It is worked out before connection is moved into the call below.
    command.timeout_seconds =
        std::max(SUBMIT_TIMEOUT_SECONDS, static_cast<double>(connection.connect_timeout_seconds));
    ssh::SshCommandResult result = co_await runner_->run(std::move(connection), std::move(command));
    co_return result.stdout_text;
}

// submitted is not terminal, so whoever polls goes on, and "UNKNOWN" is the word poll_stream looks
// for. An empty message is replaced by the dialect's own text.
BackendStatus SchedulerSshBackend::unknown_status(const std::string& provider_job_id,
                                                  std::string_view message) const {
    return make_status(provider_job_id, JobState::submitted, "UNKNOWN",
                       std::nullopt, message.empty() ? std::string_view(texts_.unavailable_status) : message);
}

asio::awaitable<BackendStatus> SchedulerSshBackend::status(Submission submission) {
    // Outside the try, so a job without settings or remote root is an error for the caller. Only
    // an SshError becomes an unknown state.
    JobContext context = context_of(submission);
    std::optional<std::string> failure;
    try {
        co_return co_await read_status(context, submission.provider_job_id);
    } catch (const ssh::SshError& error) {
        // A host that cannot be reached, a refused host key or a command cut
        // at its time limit: the job's state is not known now, and the
        // stream keeps polling.
        failure = error.what();
    }
    co_return unknown_status(submission.provider_job_id, *failure);
}

asio::awaitable<void> SchedulerSshBackend::stream_events(Submission submission, Integer cursor, EventSink sink) {
    StreamPosition position;
    // Numbering goes on from the cursor: with cursor 5 the first event is 6. Nothing has been
    // observed yet, so the current state is always sent first, even if an earlier stream reported
    // it.
    position.sequence = require_event_cursor(cursor);
    JobContext context = context_of(submission);
    while (!co_await poll_stream(context, submission, position, sink))
        co_await timing_.sleep(record_seconds(context.settings->poll_interval_seconds));
}

// One round: reads the state, sends what is new and returns true once a terminal state has been
// delivered. The caller keeps position from round to round.
asio::awaitable<bool> SchedulerSshBackend::poll_stream(const JobContext&, const Submission& submission,
                                                       StreamPosition& position, const EventSink& sink) {
    BackendStatus current = co_await status(submission);
    // A scheduler that ends a job it was told to stop as failed (LSF's
    // EXIT, Grid Engine's accounting) ends it canceled for this stream
    // as for cancel itself.
    if (domain::is_terminal(current.state) && cancel_requested_.count(submission.provider_job_id))
        current = confirmed_cancel(std::move(current));
    // The message is not compared, so a new text alone sends nothing. The provider's state is: a
    // PBS job going from Q to H is queued both times, yet gives an event.
    const std::tuple<JobState, std::string, std::optional<std::int64_t>> observed{
        current.state, current.provider_state, current.exit_code};
    if (!position.last || *position.last != observed) {
        position.last = observed;
        position.sequence = position.sequence + Nat(1);
        // Built before the co_await: GCC 12 destroys a temporary of a
        // conditional inside a co_await's arguments twice.
        const std::string message =
            current.message.empty() ? texts_.state_prefix + current.provider_state : current.message;
        BackendEvent event =
            job_event(position.sequence, submission.provider_job_id, BackendEventKind::state, current.state, message);
        co_await sink(std::move(event));
        // Asked only after the sink has taken the event, so the outcome is delivered before the
        // stream ends.
        if (domain::is_terminal(current.state)) co_return true;
    }
    if (current.provider_state == "UNKNOWN") {
        const auto now = timing_.now();
        // Marks the first unreadable round in a row; later ones keep that time.
        if (!position.unknown_since) position.unknown_since = now;
        // One warning for each unbroken stretch. With a limit of 60 s and rounds at 0, 25, 50 and
        // 75 s it is sent at 75 s and says 75 s. Any readable state resets both fields below, so a
        // later stretch is timed and reported afresh.
        if (!position.unknown_reported && now - *position.unknown_since >= timing_.unknown_warning_after) {
            position.unknown_reported = true;
            position.sequence = position.sequence + Nat(1);
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(now - *position.unknown_since).count();
            const std::string message = "The state of job " + submission.provider_job_id +
                                        " could not be read for " + std::to_string(seconds) + " s and is unknown: " +
                                        (current.message.empty() ? texts_.unavailable_status : current.message);
            // Takes a sequence number of its own but carries no state, since the job's state has
            // not changed.
            BackendEvent warning = job_event(position.sequence, submission.provider_job_id,
                                             BackendEventKind::warning, std::nullopt, message);
            co_await sink(std::move(warning));
        }
    } else {
        position.unknown_since.reset();
        position.unknown_reported = false;
    }
    co_return false;
}

asio::awaitable<CancelResult> SchedulerSshBackend::cancel(Submission submission) {
    JobContext context = context_of(submission);
    BackendStatus current = co_await status(submission);
    // Already ended: no command is sent, and the answer is not accepted but confirmed. An unknown
    // state is not terminal, so the cancel is still tried then.
    if (domain::is_terminal(current.state)) co_return CancelResult{false, true, current};
    bool accepted = false;
    // Marked before the command runs: the stream may read the job's end
    // before the command's answer is back.
    cancel_requested_.insert(submission.provider_job_id);
    try {
        accepted = co_await request_cancel(context, submission.provider_job_id);
    } catch (const ssh::SshError&) {
        // A command that could not be carried out over SSH counts as a refusal.
        accepted = false;
    }
    if (!accepted) {
        // Without an accepted cancel the mark has to go, or a later failure of the job's own would
        // be reported as canceled. The state is then read again, as the job may have ended in the
        // meantime, which is one reason for a refusal.
        cancel_requested_.erase(submission.provider_job_id);
        BackendStatus fresh = co_await status(submission);
        co_return CancelResult{false, false, fresh};
    }
    // Captures submission by reference; that holds because the polling is awaited here, while this
    // frame is alive.
    const auto read = [&] { return status(submission); };
    current = co_await poll_until_terminal(read, record_seconds(context.settings->poll_interval_seconds),
                                           record_seconds(context.settings->cancel_timeout_seconds), timing_.sleep,
                                           timing_.now);
    // Worked out before current is moved. False means that the job had not ended within
    // cancel_timeout_seconds; the mark stays, so the stream still reports the later end as
    // canceled.
    const bool confirmed = domain::is_terminal(current.state);
    co_return CancelResult{true, confirmed, confirmed_cancel(std::move(current))};
}

// Does not ask for the job's state, so files can be fetched while it is still running.
asio::awaitable<SyncResult> SchedulerSshBackend::fetch_artifacts(Submission submission, ArtifactSelection selection,
                                                                 fs::path destination) {
    JobContext context = context_of(submission);
    co_return co_await workspace_->fetch_files(context.settings->connection, context.remote_root,
                                               std::move(selection), std::move(destination));
}

asio::awaitable<CleanupResult> SchedulerSshBackend::cleanup(Submission submission) {
    JobContext context = context_of(submission);
    BackendStatus current = co_await status(submission);
    // An unknown state also stops here: the job may still be using the directory, so nothing is
    // deleted until its end has been read.
    if (!domain::is_terminal(current.state))
        co_return CleanupResult{false, context.remote_root, texts_.nonterminal_cleanup};
    const bool removed = co_await workspace_->cleanup_directory(context.settings->connection, context.remote_root);
    co_return CleanupResult{removed, context.remote_root,
                            removed ? "Remote workspace removed." : "Remote cleanup failed."};
}

ValidationReport validate_scheduler_profile(
    const domain::ComputeProfile& profile, const ProfileCheckTexts& texts,
    const std::function<ssh::SshConnectionConfig(const Json& config)>& parse_config) {
    // Problems are gathered, not thrown, so one report can name a wrong backend type, a disabled
    // profile and a bad configuration together.
    ValidationReport report;
    auto issue = [&](std::string code, std::string message, std::string field) {
        report.issues.push_back(
            ValidationIssue{IssueSeverity::error, std::move(code), std::move(message), std::move(field)});
    };
    if (profile.backend_type != texts.backend_type) issue(texts.type_code, texts.type_message, "backend_type");
    if (!profile.enabled) issue("profile.disabled", "The compute profile is disabled.", "enabled");
    // Credentials from the SSH agent are the one kind accepted. The loop stops at the first other
    // kind, so several of them give one issue.
    for (const domain::CredentialRef& ref : profile.credential_refs) {
        if (ref.provider == domain::CredentialProvider::ssh_agent) continue;
        issue(texts.credential_code, texts.credential_message, "credential_refs");
        break;
    }
    try {
        ssh::SshConnectionConfig connection = parse_config(profile.config);
        if (connection.known_hosts_file) {
            std::error_code error;
            // With the error code passed in, a path that cannot be examined gives false instead of
            // throwing, and is reported like a missing file.
            if (!fs::is_regular_file(expand_user(*connection.known_hosts_file), error))
                issue("ssh.known_hosts_missing", "The configured known-hosts file does not exist.",
                      "config.known_hosts_file");
        }
    } catch (const ValidationError& error) {
        // Each bad field becomes its own issue, with its location joined by dots: a location of
        // "port" is reported as config.port. A plain ValueError below has no location and is put
        // on config as a whole.
        for (const FieldError& e : error.errors()) {
            std::string field = "config";
            for (const std::string& part : e.loc) field += "." + part;
            issue(texts.config_code, std::string(text::cut(e.msg, 4000)), std::string(text::cut(field, 512)));
        }
    } catch (const ValueError& error) {
        issue(texts.config_code, std::string(text::cut(error.what(), 4000)), "config");
    }
    return report;
}

}  // namespace quvela::compute::scheduler
