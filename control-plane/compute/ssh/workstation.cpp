/*
 * Runs a job on a remote host through short SSH commands, with no session held open between them.
 * stage uploads the bundle with its adapter files, submit runs the launcher there, and read_status
 * and event_page then read the files left in the stage directory. submit and restore_submission
 * put the profile's config into jobs_ under the provider job id; context_of joins that entry with
 * the remote_root in the submission's metadata, and the calls that take a bare submission go
 * through it. One of those two must therefore have run in this process first. stream_events,
 * cancel and cleanup all base their decisions on read_status.
 */
#include "compute/ssh/workstation.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "compute/protocol/identity.hpp"
#include "compute/ssh/host_discovery.hpp"
#include "compute/ssh/run_script.hpp"
#include "domain/record.hpp"
#include "domain/state_machine.hpp"
#include "core/fs_guards.hpp"
#include "core/guards.hpp"
#include "core/poll.hpp"
#include "core/text.hpp"

namespace quvela::compute::ssh {

namespace fs = std::filesystem;
using domain::ComputeProfile;

namespace {

// Must outlast the launch script's own wait: a launcher that finds the lock taken sleeps up to 60
// times for one second, which leaves 15 seconds for connecting and for the commands themselves. A
// shorter limit would cut it off before it can report the stuck lock with exit code 75.
constexpr double LAUNCH_TIMEOUT_SECONDS = 75;
constexpr double PAGE_TIMEOUT_SECONDS = 60;
constexpr std::size_t STATUS_MESSAGE_LIMIT = 4000;
// Links two methods: read_status reports this state when the start-up deadline has passed, and
// stream_events compares against it to decide whether it must make up the final event itself.
const std::string NOT_STARTED_STATE = "SUPERVISOR_NOT_STARTED";

// Programs discovery looks for, by engine key.
bool blank(std::string_view text) { return text::strip(text).empty(); }

// Joins the path of a field error onto "config": a loc of {"python_command"} gives
// "config.python_command", and an empty loc gives plain "config".
std::string field_location(const FieldError& error) {
    std::string location = "config";
    for (const std::string& part : error.loc) location += "." + part;
    return location;
}

SshCommand remote(std::vector<std::string> argv, std::optional<std::string> cwd = {}, bool check = true,
                  std::optional<double> timeout = {}) {
    SshCommand command;
    command.argv = std::move(argv);
    command.cwd = std::move(cwd);
    command.check = check;
    command.timeout_seconds = timeout;
    return command;
}

// A command that may fail: its exit code is judged by the caller, but a host
// key that OpenSSH refused is no absent file.
asio::awaitable<SshCommandResult> run_may_fail(const SshRunner& runner, SshConnectionConfig connection,
                                               SshCommand command) {
    // Overrides the check flag that remote() sets by default, so callers need not pass false and
    // get a nonzero exit code back as a result.
    command.check = false;
    SshCommandResult result = co_await runner.run(std::move(connection), std::move(command));
    // Thrown as its own type so that read_status and event_page can pass it on, while they treat
    // other SSH errors as a host that is not reachable for now.
    if (auto refused = host_key_refusal(result.returncode, result.stderr_text)) throw SshHostKeyError(*refused);
    co_return result;
}

}  // namespace

// ------------------------------------------------------------------ profile

namespace checks {
// Accepts ASCII letters, digits and _ . / + - and leaves the value unchanged:
// "/opt/py3/bin/python3" passes, "python3 -u" fails at the space. An empty string gets through
// this loop; the schema's min_length of 1 is what refuses it.
void python_command(std::string& value) {
    for (char c : value) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '/' || c == '+' || c == '-';
        if (!ok) throw ValueError("python_command must be a command name or absolute path");
    }
}
}  // namespace checks

SshConnectionConfig SshWorkstationProfileConfig::connection_config() const {
    return profile_connection(*this, *this);
}

// ------------------------------------------------------------ adapter files

void require_ssh_provider_job_id(std::string_view id) {
    // 40 is the 4 characters of "ssh-" plus the 36 of a UUID's text. Length, prefix and alphabet
    // are checked, not where the hyphens sit; upper-case hex digits are refused.
    bool ok = id.size() == 40 && id.substr(0, 4) == "ssh-";
    // The min keeps substr from throwing out_of_range on an id shorter than four characters, so
    // that such an id also ends in the ValueError below.
    for (char c : id.substr(std::min<std::size_t>(4, id.size())))
        ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
    if (!ok) throw ValueError("invalid SSH provider identifier");
}

std::string render_ssh_launch_script(std::string_view provider_job_id, std::string_view python_command) {
    // The id goes into the script's printf line without quotes, so it has to pass this check
    // before any text is built from it.
    require_ssh_provider_job_id(provider_job_id);
    std::string python = python_command.empty() ? std::string("''") : shell_quote(python_command);
    // sys.exit turns True into exit status 1 and False into 0. With a minimum of 3.6, version
    // 3.5.9 compares below (3, 6) and exits 1, while 3.6.0 is the longer tuple, compares above it
    // and exits 0.
    const std::string version_check = "import sys; sys.exit(sys.version_info < (" +
                                      std::to_string(SSH_SUPERVISOR_MIN_PYTHON_MAJOR) + ", " +
                                      std::to_string(SSH_SUPERVISOR_MIN_PYTHON_MINOR) + "))";
    const std::string minimum =
        std::to_string(SSH_SUPERVISOR_MIN_PYTHON_MAJOR) + "." + std::to_string(SSH_SUPERVISOR_MIN_PYTHON_MINOR);
    std::string s;
    s += "#!/bin/sh\n";
    s += "set -eu\n";
    // The record and lock names are written out here and must stay equal to SSH_RECORD_FILE and
    // SSH_LAUNCH_LOCK; submit names the lock directory from the constant when it reports a stuck
    // launch.
    s += "record=.quvela-ssh-provider-job-id\n";
    s += "lock=.quvela-ssh-launch-lock\n";
    // A repeated launch ends here: it prints the recorded id and starts nothing, so submit can be
    // called again after a lost reply. The -s test also demands that the record is not empty.
    s += "if test -s \"$record\"; then\n";
    s += "  cat \"$record\"\n";
    s += "  exit 0\n";
    s += "fi\n";
    // mkdir creates the directory or fails in a single step, so two launchers cannot hold the lock
    // at the same time. The one that fails goes on to the wait loop below, as does one whose mkdir
    // failed for another reason, since the error text is discarded.
    s += "if mkdir \"$lock\" 2>/dev/null; then\n";
    // Releases the lock on the exits with 69 as well, so that a launch can be tried again once the
    // Python command is put right.
    s += "  trap 'rmdir \"$lock\" 2>/dev/null || true' EXIT HUP INT TERM\n";
    s += "  if ! command -v " + python + " >/dev/null 2>&1; then\n";
    s += "    echo 'configured Python command is unavailable' >&2\n";
    s += "    exit 69\n";
    s += "  fi\n";
    // A supervisor that cannot even be parsed dies before its first write.
    s += "  if ! " + python + " -c '" + version_check + "' >/dev/null 2>&1; then\n";
    s += "    echo 'configured Python command is older than Python " + minimum + "' >&2\n";
    s += "    exit 69\n";
    s += "  fi\n";
    // All three streams are redirected so that the background process holds no end of the SSH
    // channel and the session can close while it runs. Its start-up errors go to /dev/null too,
    // and the script does not wait for it: a printed id means that a start was attempted, and
    // read_status finds out later whether it worked.
    s += "  nohup " + python + " remote-supervisor.py . </dev/null >/dev/null 2>&1 &\n";
    // Written under a name of its own and then renamed within the same directory, so that a
    // waiting launcher sees either no record or a complete one, never half an id.
    s += "  temporary=\"$record.tmp.$$\"\n";
    s += "  printf '%s\\n' " + std::string(provider_job_id) + " > \"$temporary\"\n";
    s += "  mv \"$temporary\" \"$record\"\n";
    s += "  cat \"$record\"\n";
    s += "  exit 0\n";
    s += "fi\n";
    // Waits for the launcher that holds the lock to write the record, looking once a second for 60
    // rounds, and then prints the same id as that launcher. Exit code 75 is reserved for giving up
    // here; submit recognises it.
    s += "count=0\n";
    s += "while test \"$count\" -lt 60; do\n";
    s += "  if test -s \"$record\"; then\n";
    s += "    cat \"$record\"\n";
    s += "    exit 0\n";
    s += "  fi\n";
    s += "  count=$((count + 1))\n";
    s += "  sleep 1\n";
    s += "done\n";
    s += "echo 'remote launch lock did not resolve' >&2\n";
    s += "exit 75\n";
    return s;
}

std::string render_ssh_control_document(std::string_view provider_job_id) {
    Json command = Json::object({{"arguments", Json::array({Json("run.sh")})},
                                 {"environment", Json::object()},
                                 {"executable", Json("bash")}});
    Json control = Json::object({{"command", command},
                                 {"provider_job_id", Json(std::string(provider_job_id))},
                                 {"schema_version", Json("1.0")}});
    return write_json(control, JsonFormat::canonical_utf8());
}

std::string render_workstation_run_script(const JobBundle& bundle) {
    // The CPU variable goes into a copy. The caller's bundle stays as it was, and stage derives
    // its identities and the StagedJob's command from that one.
    JobBundle handed = bundle;
    handed.command.environment = with_job_cpus(bundle.command.environment, bundle.resources.cpus);
    return render_ssh_run_script(handed);
}

// stage and adapter_files each compute this id separately, and submit later compares the
// launcher's answer with it. It must therefore come out the same for the same bundle and profile,
// or a correct launch would be refused.
Uuid ssh_stage_id(const JobBundle& bundle, const Uuid& profile_id) {
    return stage_id(ComputeBackendType::ssh, stage_identity_parts(bundle, profile_id));
}

std::string ssh_provider_job_id(const Uuid& stage_id) { return "ssh-" + stage_id.str(); }

std::string ssh_idempotency_key(const JobBundle& bundle, const Uuid& profile_id) {
    return idempotency_key(ComputeBackendType::ssh, stage_identity_parts(bundle, profile_id));
}

// ------------------------------------------------------------------ backend

SshWorkstationBackend::SshWorkstationBackend(std::shared_ptr<const SshRunner> runner,
                                             std::shared_ptr<const RemoteWorkspace> workspace, Settings settings)
    : runner_(std::move(runner)), workspace_(std::move(workspace)), settings_(std::move(settings)) {
    // Tests the members, not the parameters, which have been moved from by now.
    if (!runner_ || !workspace_) throw ValueError("SSH workstation backend needs a runner and a workspace");
    // A caller can hand over Settings with these callables emptied, which overrides the defaults
    // in the struct; they are filled in again so that later code can call them without asking.
    if (!settings_.sleep) settings_.sleep = timer_sleep();
    if (!settings_.clock) settings_.clock = system_clock();
    if (!settings_.steady_clock) settings_.steady_clock = real_steady_clock();
}

// Collects every problem it finds instead of stopping at the first, and looks only at the profile
// and at local files; the remote host is not contacted.
asio::awaitable<ValidationReport> SshWorkstationBackend::validate_profile(ComputeProfile profile) {
    ValidationReport report;
    auto issue = [&](std::string code, std::string message, std::string field) {
        report.issues.push_back(
            ValidationIssue{IssueSeverity::error, std::move(code), std::move(message), std::move(field)});
    };
    if (profile.backend_type != ComputeBackendType::ssh)
        issue("ssh.backend_type", "SshWorkstationBackend requires an ssh compute profile.", "backend_type");
    if (!profile.enabled) issue("profile.disabled", "The compute profile is disabled.", "enabled");
    // A profile without credential references passes, because any_of is false for an empty list.
    const bool foreign_credential = std::any_of(profile.credential_refs.begin(), profile.credential_refs.end(),
                                                [](const domain::CredentialRef& ref) {
                                                    return ref.provider != domain::CredentialProvider::ssh_agent;
                                                });
    if (foreign_credential)
        issue("ssh.credential_provider", "This backend currently accepts only OpenSSH agent credential references.",
              "credential_refs");
    try {
        const auto config = domain::read<SshWorkstationProfileConfig>(profile.config);
        const SshConnectionConfig connection = config.connection_config();
        if (connection.known_hosts_file) {
            std::error_code ec;
            // The error_code overload does not throw: a path that cannot be examined counts as not
            // a regular file and is reported as the same issue.
            if (!fs::is_regular_file(expand_user(*connection.known_hosts_file), ec))
                issue("ssh.known_hosts_missing", "The configured known-hosts file does not exist.",
                      "config.known_hosts_file");
        }
    } catch (const ValidationError& error) {
        // A ValidationError knows its fields and gives one issue for each of them; a plain
        // ValueError has no location and is reported against the config as a whole.
        for (const FieldError& e : error.errors()) issue("ssh.profile_config", e.msg, field_location(e));
    } catch (const ValueError& error) {
        issue("ssh.profile_config", error.what(), "config");
    }
    co_return report;
}

asio::awaitable<SshWorkstationProfileConfig> SshWorkstationBackend::require_valid(const ComputeProfile& profile) {
    // Validates anew on each call, so a profile disabled since the job was submitted, or a
    // known-hosts file that has gone, also stops restore_submission. The single issues are dropped
    // here; a caller that wants them asks validate_profile.
    ValidationReport report = co_await validate_profile(profile);
    if (!report.ok()) throw ValueError("invalid SSH workstation profile");
    co_return domain::read<SshWorkstationProfileConfig>(profile.config);
}

asio::awaitable<domain::CapabilitySnapshot> SshWorkstationBackend::discover_capabilities(ComputeProfile profile) {
    const SshWorkstationProfileConfig config = co_await require_valid(profile);
    const SshConnectionConfig connection = config.connection_config();
    domain::CapabilitySnapshot snapshot;
    snapshot.profile_id = profile.id;
    // The three probes run one after another and their exceptions are passed on, so there is no
    // half-filled snapshot. Scheduler and features are fixed values, not findings.
    snapshot.operating_system = co_await host_operating_system(*runner_, connection);
    snapshot.scheduler = "none";
    snapshot.accelerators = co_await host_accelerators(*runner_, connection, AcceleratorLines::as_printed);
    snapshot.engines = co_await host_engines(*runner_, connection);
    snapshot.features = {"ssh", "restart_recovery", "strict_host_keys", "detached_supervisor"};
    co_return domain::build(snapshot);
}

asio::awaitable<Estimate> SshWorkstationBackend::estimate(domain::RunSpec, domain::CapabilitySnapshot) {
    Estimate estimate;
    estimate.assumptions = {"No calibrated runtime model is available for this remote workstation."};
    co_return estimate;
}

ExtraFiles SshWorkstationBackend::adapter_files(const JobBundle& bundle, const ComputeProfile& profile) const {
    const auto config = domain::read<SshWorkstationProfileConfig>(profile.config);
    // The same id goes into the control document and the launcher: submit checks it in the
    // launcher's output, read_status in the status document.
    const std::string provider_job_id = ssh_provider_job_id(ssh_stage_id(bundle, profile.id));
    return {
        {std::string(SSH_RUN_SCRIPT), render_workstation_run_script(bundle)},
        {std::string(SSH_SUPERVISOR_SCRIPT), settings_.supervisor_script},
        {std::string(SSH_CONTROL_FILE), render_ssh_control_document(provider_job_id)},
        {std::string(SSH_LAUNCH_SCRIPT), render_ssh_launch_script(provider_job_id, config.python_command)},
    };
}

asio::awaitable<StagedJob> SshWorkstationBackend::stage(JobBundle bundle, ComputeProfile profile) {
    const SshWorkstationProfileConfig config = co_await require_valid(profile);
    // Refused before anything is uploaded, as an empty script would start and end without ever
    // writing a status.
    if (settings_.supervisor_script.empty()) throw RuntimeError("the remote supervisor script is not available");
    const SshConnectionConfig connection = config.connection_config();
    const Uuid id = ssh_stage_id(bundle, profile.id);
    ExtraFiles extra = adapter_files(bundle, profile);
    const std::string staged_root = co_await workspace_->stage_bundle(bundle, connection, std::move(extra));

    StagedJob staged;
    staged.id = id;
    staged.bundle_id = bundle.id;
    staged.run_spec_id = bundle.run_spec_id;
    staged.idempotency_key = ssh_idempotency_key(bundle, profile.id);
    staged.staged_root = staged_root;
    staged.command = bundle.command;
    staged.resources = bundle.resources;
    staged.environment = bundle.environment;
    co_return domain::build(staged);
}

asio::awaitable<Submission> SshWorkstationBackend::submit(StagedJob staged, ComputeProfile profile) {
    const SshWorkstationProfileConfig config = co_await require_valid(profile);
    const SshConnectionConfig connection = config.connection_config();
    // The larger of the two wins: a connect timeout of 120 seconds gives 120, one of 10 seconds
    // gives 75.
    const double limit = std::max(LAUNCH_TIMEOUT_SECONDS, static_cast<double>(connection.connect_timeout_seconds));
    SshCommandResult launched;
    try {
        // The stage directory has to be the working directory, because the launcher uses relative
        // names for its record, its lock and the supervisor.
        const SshCommand launch = remote({"sh", std::string(SSH_LAUNCH_SCRIPT)}, staged.staged_root, true, limit);
        launched = co_await runner_->run(connection, launch);
    } catch (const SshCommandError& error) {
        // Other codes, such as 69 for an unusable Python command, go on unchanged with the
        // launcher's own message.
        if (error.returncode() != 75) throw;
        // A launcher killed without running its trap leaves the lock for
        // ever; only a person can tell that no launch is under way.
        const std::string lock = remote_child(staged.staged_root, {std::string(SSH_LAUNCH_LOCK)});
        throw SshCommandError(error.argv(), error.returncode(),
                              text::strip(error.stderr_text()) + " (lock directory " + lock +
                                  "; remove it if no launch of this job is running)");
    }
    const std::string expected = ssh_provider_job_id(staged.id);
    if (text::strip(launched.stdout_text) != expected)
        throw ValueError("remote launcher returned an invalid provider identifier");
    // Entered only after the id has matched, so a failed launch leaves no new entry; submitting
    // again overwrites the old one.
    jobs_[expected] = config;

    Submission submission;
    submission.staged_job_id = staged.id;
    submission.provider_job_id = expected;
    // context_of and restore_submission refuse a submission without this string, so it has to be
    // stored along with the submission for the job to be found after a restart.
    submission.metadata = Json::object({{"remote_root", Json(staged.staged_root)}});
    co_return domain::build(submission);
}

asio::awaitable<void> SshWorkstationBackend::restore_submission(Submission submission, ComputeProfile profile) {
    const SshWorkstationProfileConfig config = co_await require_valid(profile);
    const Json* root = submission.metadata.find("remote_root");
    if (!root || !root->is_string()) throw ValueError("SSH submission metadata does not contain a remote workspace");
    // Only local state is rebuilt; whether the job still exists on the host shows at the next
    // status read.
    jobs_[submission.provider_job_id] = config;
}

SshWorkstationBackend::JobContext SshWorkstationBackend::context_of(const Submission& submission) const {
    auto found = jobs_.find(submission.provider_job_id);
    if (found == jobs_.end())
        throw LookupError("SSH submission profile is unavailable; restore the submission first");
    const Json* root = submission.metadata.find("remote_root");
    if (!root || !root->is_string()) throw ValueError("SSH submission metadata does not contain a remote workspace");
    // Returns copies, so a coroutine suspended on a remote command keeps its own config even if
    // the entry in jobs_ is replaced meanwhile.
    return JobContext{found->second, found->second.connection_config(), root->as_string()};
}

asio::awaitable<BackendStatus> SshWorkstationBackend::status(Submission submission) {
    co_return co_await read_status(submission, context_of(submission));
}

asio::awaitable<BackendStatus> SshWorkstationBackend::read_status(Submission submission, JobContext context) {
    BackendStatus status;
    status.provider_job_id = submission.provider_job_id;
    std::optional<SshCommandResult> read;
    try {
        const SshCommand cat = remote({"cat", std::string(SSH_STATUS_FILE)}, context.remote_root);
        read = co_await run_may_fail(*runner_, context.connection, cat);
    } catch (const SshHostKeyError&) {
        throw;
    } catch (const SshError&) {
        // A time-out or an unreachable host: not yet known.
    }
    // Four cases meet here: no answer at all, exit code 255 from ssh itself, cat failing on the
    // file, and a file that is still blank. Only a failing cat proves that the host was reached
    // and gave no document, so only that case can fail the job; the others stay at STARTING
    // however long they last.
    if (!read || read->returncode != 0 || blank(read->stdout_text)) {
        // The host answered and there is no status document: the supervisor
        // writes one at once when it starts, so one that never does has died.
        const bool host_answered = read && read->returncode != 0 && read->returncode != 255;
        // Measured from the stored submission time, so the wait goes on counting across a restart.
        // With the default of 300 seconds a job is still STARTING at exactly 300 and failed after
        // that.
        const auto waited = std::chrono::microseconds(settings_.clock().micros() - submission.submitted_at.micros());
        if (host_answered && waited > settings_.startup_deadline) {
            status.state = JobState::failed;
            status.provider_state = NOT_STARTED_STATE;
            status.message = "Remote supervisor did not start within " +
                             std::to_string(std::chrono::floor<std::chrono::seconds>(settings_.startup_deadline).count()) +
                             " seconds; check that the configured Python command runs remote-supervisor.py.";
            co_return domain::build(status);
        }
        status.state = JobState::submitted;
        status.provider_state = "STARTING";
        status.message = "Remote supervisor status is not available yet.";
        co_return domain::build(status);
    }
    Json document;
    std::optional<JobState> state;
    try {
        document = parse_json(read->stdout_text);
        const Json* value = document.is_object() ? document.find("state") : nullptr;
        if (value && value->is_string()) state = domain::enum_from_text<JobState>(value->as_string());
    } catch (const Error&) {
    }
    // Text that is not JSON, a document that is not an object and an unknown state name all leave
    // state empty and end here. Past this line the document is known to be an object.
    if (!state) throw ValueError("remote supervisor returned an invalid status document");
    // A document without an id is accepted; one with a different id is refused, so that another
    // job's state is not reported as this one's.
    if (const Json* id = document.find("provider_job_id"); id && *id != Json(submission.provider_job_id))
        throw ValueError("remote status belongs to another provider job");
    status.state = *state;
    const Json* provider_state = document.find("provider_state");
    status.provider_state = provider_state && provider_state->is_string() ? provider_state->as_string()
                                                                          : text::upper(domain::to_text(*state));
    if (const Json* code = document.find("exit_code"); code && code->is_int64()) status.exit_code = code->as_int64();
    if (const Json* message = document.find("message"); message && message->is_string())
        status.message = std::string(text::cut(message->as_string(), STATUS_MESSAGE_LIMIT));
    co_return domain::build(status);
}

asio::awaitable<std::optional<std::vector<BackendEvent>>> SshWorkstationBackend::event_page(Submission submission,
                                                                                            Nat cursor) {
    const JobContext context = context_of(submission);
    const Nat first = cursor + Nat(1);
    const Nat last = cursor + Nat(static_cast<std::uint64_t>(SSH_EVENT_PAGE_LINES));
    // sed's range, then at most SSH_EVENT_PAGE_MAX_BYTES of it: 500 long
    // lines would exceed the runner's output cap, and a page that always
    // fails would hold the stream at the same place for ever.
    const std::string script = "test -f " + std::string(SSH_EVENTS_FILE) + " || exit 1; sed -n \"$1\" " +
                               std::string(SSH_EVENTS_FILE) + " | head -c \"$2\"";
    std::optional<SshCommandResult> read;
    try {
        // Up to 4 MB of journal: more time than a bare command gets.
        const double limit = std::max(PAGE_TIMEOUT_SECONDS, static_cast<double>(context.connection.connect_timeout_seconds));
        // The word "sh" after the script fills $0, so that the range becomes $1 and the byte limit
        // $2; for cursor 0 they are "1,500p" and "4000000". The pipeline's exit code is that of
        // head, so the test at the start of the script is what makes a missing journal show up as
        // a failure.
        const SshCommand page = remote({"sh", "-c", script, "sh", first.to_string() + "," + last.to_string() + "p",
                                        std::to_string(SSH_EVENT_PAGE_MAX_BYTES)},
                                       context.remote_root, false, limit);
        read = co_await run_may_fail(*runner_, context.connection, page);
    } catch (const SshHostKeyError&) {
        throw;
    } catch (const SshError&) {
        // Kept apart from an empty list because stream_events takes an empty page after a terminal
        // status as the end of the journal.
        co_return std::nullopt;
    }
    std::vector<BackendEvent> events;
    if (read->returncode == 255) co_return std::nullopt;  // ssh's own failure
    if (read->returncode != 0) co_return events;           // no journal yet
    std::string_view rest = read->stdout_text;
    while (true) {
        const std::size_t end = rest.find('\n');
        // A line without its line feed is being written or was cut by the
        // byte bound: the next page reads it whole.
        if (end == std::string_view::npos) break;
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        BackendEvent event;
        try {
            event = domain::read<BackendEvent>(parse_json(line));
        } catch (const Error&) {
            continue;
        }
        if (event.provider_job_id != submission.provider_job_id)
            throw ValueError("remote event journal contains another provider job");
        // Lets through only what lies beyond the cursor, so an event already delivered is not sent
        // twice.
        if (event.sequence > cursor) events.push_back(std::move(event));
    }
    co_return events;
}

asio::awaitable<void> SshWorkstationBackend::stream_events(Submission submission, Integer cursor_value,
                                                           EventSink sink) {
    Nat cursor = require_event_cursor(cursor_value);
    const JobContext context = context_of(submission);
    const Duration poll = record_seconds(context.config.poll_interval_seconds);
    // Delivers a page's events up to and including a terminal one; true
    // when that one went out.
    auto deliver = [&](std::vector<BackendEvent> events) -> asio::awaitable<bool> {
        auto terminal = std::find_if(events.begin(), events.end(),
                                     [](const BackendEvent& e) { return e.state && is_terminal(*e.state); });
        const bool ended = terminal != events.end();
        // Nothing is delivered after the first terminal event, even if the page holds more.
        if (ended) events.erase(terminal + 1, events.end());
        if (!events.empty()) {
            // Has to be read before the vector is moved into the sink.
            cursor = events.back().sequence;
            co_await sink(std::move(events));
        }
        co_return ended;
    };
    while (true) {
        std::optional<std::vector<BackendEvent>> page = co_await event_page(submission, cursor);
        // The size is taken before the page is moved away. A page shortened by the byte limit or
        // by skipped lines does not count as full; that costs one status read and perhaps one
        // sleep, but no event.
        const bool full = page && page->size() >= static_cast<std::size_t>(SSH_EVENT_PAGE_LINES);
        if (page && co_await deliver(std::move(*page))) co_return;
        if (full) continue;  // a backlog: read on before looking at the status
        // Read after the page, so events may have been journaled between the two reads. That is
        // why a terminal status leads to another round of pages and not straight to the end.
        const BackendStatus observed = co_await read_status(submission, context);
        bool drained = false;
        if (is_terminal(observed.state)) {
            // The supervisor journals its final event before its final
            // status, so the rest of the journal holds it. A page that could
            // not be read is tried again later: ending here would lose it.
            while (true) {
                std::optional<std::vector<BackendEvent>> rest = co_await event_page(submission, cursor);
                if (!rest) break;
                if (rest->empty()) {
                    drained = true;
                    break;
                }
                if (co_await deliver(std::move(*rest))) co_return;
            }
        }
        if (drained) {
            // A supervisor that never started has journaled no final event, so one is made from
            // the status with the next free number, 1 for cursor 0. In the other terminal states
            // the stream just ends, for instance when the caller resumed from a cursor at the
            // final event.
            if (observed.provider_state == NOT_STARTED_STATE) {
                BackendEvent failed;
                failed.sequence = cursor + Nat(1);
                failed.provider_job_id = submission.provider_job_id;
                failed.kind = BackendEventKind::state;
                failed.state = JobState::failed;
                failed.message = observed.message;
                co_await sink(domain::build(failed));
            }
            co_return;
        }
        co_await settings_.sleep(poll);
    }
}

asio::awaitable<CancelResult> SshWorkstationBackend::cancel(Submission submission) {
    const JobContext context = context_of(submission);
    BackendStatus current = co_await read_status(submission, context);
    // The first flag tells whether this call placed a cancel request, the second whether the job
    // has ended. A finished job gets no request.
    if (is_terminal(current.state)) co_return CancelResult{false, true, current};
    // The request is only a file in the stage directory; no signal is sent from here. An SSH error
    // during the touch reaches the caller, whereas read_status would turn it into STARTING.
    const SshCommand touch = remote({"touch", std::string(SSH_CANCEL_FILE)}, context.remote_root);
    const SshCommandResult touched = co_await run_may_fail(*runner_, context.connection, touch);
    if (touched.returncode != 0) {
        current = co_await read_status(submission, context);
        co_return CancelResult{false, false, current};
    }
    // The deadline is on the steady clock: a step of the wall clock while
    // the job winds down must neither cut the wait short nor stretch it.
    const auto read = [&] { return read_status(submission, context); };
    current = co_await poll_until_terminal(read, record_seconds(context.config.poll_interval_seconds),
                                           record_seconds(context.config.cancel_timeout_seconds), settings_.sleep,
                                           settings_.steady_clock);
    // Running out of time is no error: the request stays in place and the result says that the job
    // has not ended yet.
    co_return CancelResult{true, is_terminal(current.state), current};
}

asio::awaitable<SyncResult> SshWorkstationBackend::fetch_artifacts(Submission submission,
                                                                   ArtifactSelection selection,
                                                                   fs::path destination) {
    // The status is not consulted, so files can also be fetched while the job is running.
    const JobContext context = context_of(submission);
    co_return co_await workspace_->fetch_files(context.connection, context.remote_root, std::move(selection),
                                               std::move(destination));
}

asio::awaitable<CleanupResult> SshWorkstationBackend::cleanup(Submission submission) {
    const JobContext context = context_of(submission);
    const BackendStatus current = co_await read_status(submission, context);
    // The directory holds the status and journal of a running job, so it is removed only after a
    // terminal status. An unreachable host reads as STARTING and is refused too, while a
    // supervisor that never started counts as failed and can be cleaned up.
    if (!is_terminal(current.state))
        co_return CleanupResult{false, context.remote_root, "Cannot clean up a nonterminal SSH job."};
    const bool removed = co_await workspace_->cleanup_directory(context.connection, context.remote_root);
    co_return CleanupResult{removed, context.remote_root, removed ? "Remote workspace removed." : "Remote cleanup failed."};
}

}  // namespace quvela::compute::ssh
