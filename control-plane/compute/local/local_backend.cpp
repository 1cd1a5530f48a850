#include "compute/local/local_backend.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

#include "core/async.hpp"
#include "compute/protocol/identity.hpp"
#include "compute/local/journal.hpp"
#include "compute/local/scientific_runtime.hpp"
#include "compute/local/stage_watch.hpp"
#include "compute/local/supervisor_files.hpp"
#include "compute/resume/local_filesystem_transport.hpp"
#include "domain/record_impl.hpp"
#include "domain/state_machine.hpp"
#include "core/files.hpp"
#include "core/digest.hpp"
#include "core/fs_guards.hpp"
#include "core/guards.hpp"
#include "core/poll.hpp"
#include "core/process.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"

template struct quvela::domain::RecordIo<quvela::compute::local::LocalProfileConfig>;

namespace quvela::compute::local {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using domain::ComputeProfile;

namespace {

constexpr Duration STARTUP_WAIT = 5s;
constexpr Duration STARTUP_CHECK = 50ms;
constexpr Duration EVENT_POLL = 100ms;
// After a read that found lines, the monitor waits this long before it
// looks for more, so that lines printed together are stored together, and
// then reads as soon as the journal changes (within EVENT_POLL in all).
constexpr Duration LIVE_GATHER = 20ms;
// While a job is quiet its monitor waits for a change in the stage directory
// rather than reading it again and again; a change that no file shows (a
// supervisor killed without a word) is seen within this time. Each look
// reads the journal and the status: at one second, a hundred quiet jobs cost
// the control plane a few percent of a core.
constexpr Duration QUIET_POLL_LIMIT = 3000ms;
constexpr Duration FINAL_EVENT_CHECK = 50ms;
// A terminal status comes just before the final event; how long the stream
// keeps looking for that event before it ends without it.
constexpr Duration FINAL_EVENT_WAIT = 2s;
constexpr Duration CANCEL_WAIT = 10s;
constexpr Duration CANCEL_CHECK = 100ms;

// Writes `value` to a new file that must not exist yet, 0600, synced.
// False when it already exists.
bool write_exclusive_json(const fs::path& path, const Json& value) {
    return files::write_exclusive(path, supervisor_json_text(value), 0600);
}

bool acquire_launch_lock(const fs::path& lock) {
    Json mine = Json::object({{"owner_pid", Json(static_cast<std::int64_t>(::getpid()))}});
    if (write_exclusive_json(lock, mine)) return true;
    Json existing;
    try {
        existing = parse_json(files::read_file_nofollow(lock));
    } catch (const Error&) {
        return false;
    }
    const Json* owner = existing.is_object() ? existing.find("owner_pid") : nullptr;
    if (owner && owner->is_int64() && !process_exists(owner->as_int64())) {
        std::error_code ec;
        fs::remove(lock, ec);
        return write_exclusive_json(lock, mine);
    }
    return false;
}

// Identities recorded in a status file, read leniently: a field that is
// missing or of another type counts as not recorded.
std::optional<std::int64_t> recorded_int(const Json& status, std::string_view name) {
    const Json* value = status.find(name);
    return value && value->is_int64() ? std::optional<std::int64_t>(value->as_int64()) : std::nullopt;
}

// A process recorded with its start in clock ticks since boot is the same
// process exactly when it runs now, in the same boot, with the same start.
// Neither value moves when the wall clock is set.
bool same_process(const Json& status, std::int64_t pid, std::uint64_t recorded_ticks) {
    const Json* boot = status.find("boot_id");
    if (boot && boot->is_string() && !boot->as_string().empty()) {
        const std::string now = current_boot_id();
        if (!now.empty() && now != boot->as_string()) return false;
    }
    const std::optional<std::uint64_t> started = process_start_ticks(pid);
    return started && *started == recorded_ticks;
}

// The arguments a process was started with, from /proc; nothing when they
// cannot be read.
std::optional<std::vector<std::string>> command_line_of(std::int64_t pid) {
    std::optional<std::string> raw;
    try {
        raw = files::read_file_if_exists("/proc/" + std::to_string(pid) + "/cmdline");
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!raw) return std::nullopt;
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw->size()) {
        std::size_t end = raw->find('\0', start);
        if (end == std::string::npos) end = raw->size();
        args.emplace_back(raw->substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Whether the supervisor that wrote a running status still runs. Its pid may
// have been reused (after a reboot, for one), so the process must be the one
// recorded: by its start ticks, or, in a status from a supervisor that
// recorded none, by a command line that supervises this very stage.
bool supervisor_alive(const Json& status, const fs::path& stage_dir) {
    const std::optional<std::int64_t> pid = recorded_int(status, "supervisor_pid");
    if (!pid) return true;  // nothing to judge by
    if (!fs::exists("/proc/self")) return process_exists(*pid);
    if (const std::optional<std::int64_t> ticks = recorded_int(status, "supervisor_start_ticks"); ticks && *ticks >= 0)
        return same_process(status, *pid, static_cast<std::uint64_t>(*ticks));
    if (!process_start_ticks(*pid)) return false;
    const std::optional<std::vector<std::string>> args = command_line_of(*pid);
    if (!args) return process_exists(*pid);
    if (args->size() < 3 || (*args)[args->size() - 2] != "--local-supervisor") return false;
    std::error_code ec;
    return fs::equivalent(args->back(), stage_dir, ec);
}

// The supervisor is gone but the job's process group may still run, with
// nobody reading its output or honouring a cancel. It is ended, but only
// when its leader is the very child the lost supervisor started: by its
// recorded start ticks, or, in a status without them, by leading a group in
// the session that the supervisor led.
void end_orphaned_group(const Json& status) {
    const std::optional<std::int64_t> child = recorded_int(status, "child_pid");
    if (!child || *child <= 1 || *child > std::int64_t{INT_MAX}) return;
    auto pid = static_cast<pid_t>(*child);
    if (!process_start_ticks(pid) || ::getpgid(pid) != pid) return;
    if (const std::optional<std::int64_t> ticks = recorded_int(status, "child_start_ticks"); ticks && *ticks >= 0) {
        if (!same_process(status, pid, static_cast<std::uint64_t>(*ticks))) return;
    } else {
        const std::optional<std::int64_t> supervisor = recorded_int(status, "supervisor_pid");
        if (!supervisor || ::getsid(pid) != *supervisor) return;
    }
    ::kill(-pid, SIGKILL);
}

const std::string LOST_MESSAGE = "Local supervisor is no longer running.";

}  // namespace

namespace checks {
void scientific_python(std::string& value) {
    validate_process_text(value, "scientific_python", false);
    if (!expand_user(value).is_absolute()) throw ValueError("scientific_python must be an absolute path");
}
}  // namespace checks

std::optional<fs::path> find_scientific_python(const LocalProfileConfig& config) {
    std::vector<fs::path> candidates = scientific_python_candidates(config, process_search_path());
    if (candidates.empty()) return std::nullopt;
    return candidates.front();
}

LocalBackend::LocalBackend(Settings settings) {
    fs::create_directories(expand_user(settings.work_root));
    work_root_ = fs::canonical(expand_user(settings.work_root));
    supervisor_program_ =
        settings.supervisor_program.empty() ? fs::read_symlink("/proc/self/exe") : settings.supervisor_program;
    install_settings_ = settings.install;
    journal_limits_ = settings.journal;
    sleep_ = settings.sleep ? std::move(settings.sleep) : timer_sleep();
    now_ = settings.now ? std::move(settings.now) : real_steady_clock();
}

asio::awaitable<ValidationReport> LocalBackend::validate_profile(ComputeProfile profile) {
    ValidationReport report;
    auto issue = [&](std::string code, std::string message, std::string field) {
        report.issues.push_back(ValidationIssue{IssueSeverity::error, std::move(code), std::move(message), std::move(field)});
    };
    if (profile.backend_type != ComputeBackendType::local)
        issue("local.backend_type", "LocalBackend requires a local compute profile.", "backend_type");
    if (!profile.enabled) issue("profile.disabled", "The compute profile is disabled.", "enabled");
    try {
        LocalProfileConfig config = domain::read<LocalProfileConfig>(profile.config);
        if (!find_scientific_python(config))
            issue("local.scientific_python_missing",
                  "No usable scientific Python runtime was found. Configure the absolute interpreter path in "
                  "Advanced connection controls.",
                  "config.scientific_python");
    } catch (const ValidationError& error) {
        for (const FieldError& e : error.errors()) {
            std::string field = "config";
            for (const std::string& part : e.loc) field += "." + part;
            issue("local.profile_config", e.msg, field);
        }
    }
    co_return report;
}

asio::awaitable<void> LocalBackend::require_valid(const ComputeProfile& profile) {
    ValidationReport report = co_await validate_profile(profile);
    if (!report.ok()) throw ValueError("invalid local compute profile");
}

asio::awaitable<domain::CapabilitySnapshot> LocalBackend::discover_capabilities(ComputeProfile profile) {
    co_await require_valid(profile);
    LocalProfileConfig config = domain::read<LocalProfileConfig>(profile.config);
    Uuid profile_id = profile.id;
    auto discover = [config, profile_id] {
        SearchPath search_path = process_search_path();
        auto [python, probe] = probe_first_answering(scientific_python_candidates(config, search_path));
        std::vector<std::pair<std::string, fs::path>> engines;
        std::vector<std::pair<std::string, std::string>> versions;
        for (const auto& [key, name] : ENGINE_PROGRAMS)
            if (auto found = find_engine(name, search_path)) {
                engines.emplace_back(std::string(key), *found);
                if (auto version = program_version(key, *found)) versions.emplace_back(std::string(key), *version);
            }
        return capability_snapshot(profile_id, python, probe, engines, host_names(),
                                   conda_installer_for(probe, search_path), versions);
    };
    co_return co_await offload(std::move(discover));
}

asio::awaitable<std::string> LocalBackend::install_scientific_dependencies(ComputeProfile profile,
                                                                           std::vector<std::string> pip_packages,
                                                                           std::vector<std::string> conda_packages,
                                                                           std::vector<std::string> conda_channels) {
    if (profile.backend_type != ComputeBackendType::local)
        throw ValueError("automatic installation is limited to local profiles");
    ValidationReport report = co_await validate_profile(profile);
    if (!report.ok()) throw ValueError("the local compute profile is invalid");
    std::optional<fs::path> python = find_scientific_python(domain::read<LocalProfileConfig>(profile.config));
    if (!python) throw ValueError("the configured scientific Python is unavailable");
    InstallRequest request{std::move(pip_packages), std::move(conda_packages), std::move(conda_channels)};
    InstallSettings settings = install_settings_;
    auto install = [interpreter = *python, request = std::move(request), settings] {
        return install_into_environment(interpreter, request, settings);
    };
    co_return co_await offload(std::move(install));
}

asio::awaitable<Estimate> LocalBackend::estimate(domain::RunSpec, domain::CapabilitySnapshot) {
    Estimate estimate;
    estimate.assumptions = {"No calibrated runtime model is available for this workflow and hardware."};
    co_return estimate;
}

asio::awaitable<StagedJob> LocalBackend::stage(JobBundle bundle, ComputeProfile profile) {
    co_await require_valid(profile);
    std::optional<fs::path> python = find_scientific_python(domain::read<LocalProfileConfig>(profile.config));
    if (!python) throw ValueError("scientific Python runtime is unavailable");

    StageIdentityParts parts = stage_identity_parts(bundle, profile.id);
    Uuid id = stage_id(ComputeBackendType::local, parts);
    fs::path stage_dir = work_root_ / id.str();
    std::string manifest_digest = text::ascii_lower(bundle.manifest_sha256);

    auto copy_stage = [bundle, stage_dir, manifest_digest, id, work_root = work_root_] {
        fs::path root = fs::path(bundle.root);
        reject_symlinks(root);
        fs::path resolved_root = resolve_path(root);
        fs::path manifest_given = fs::path(bundle.manifest_path);
        if (manifest_given.is_relative()) manifest_given = root / manifest_given;
        fs::path manifest = resolved_within(resolved_root, manifest_given);
        if (!fs::is_regular_file(manifest)) throw FileError("bundle manifest not found: " + manifest.string());
        if (sha256_file(manifest) != manifest_digest) throw ValueError("bundle manifest checksum mismatch");
        fs::path relative = manifest.lexically_relative(resolved_root);

        auto verify_existing = [&] {
            try {
                fs::path staged_manifest = resolved_within(stage_dir, stage_dir / relative);
                if (fs::is_regular_file(staged_manifest) && sha256_file(staged_manifest) == manifest_digest) return;
            } catch (const Error&) {
            }
            throw ValueError("existing local stage does not match the immutable bundle");
        };
        // Stages are assembled beside their place and renamed in: a crash
        // during a copy leaves only a hidden partial directory, never a stage
        // that runs with truncated files. Partials of stagings that died are
        // swept here; a live staging's is locked and kept.
        files::remove_abandoned_partials(work_root);
        if (fs::exists(stage_dir)) {
            verify_existing();
            return;
        }
        files::PartialDirectory partial(work_root, id.str());
        files::copy_tree_synced(resolved_root, partial.path());
        if (!partial.publish(stage_dir)) verify_existing();  // staged meanwhile
    };
    co_await offload(std::move(copy_stage));

    StagedJob staged;
    staged.id = id;
    staged.bundle_id = bundle.id;
    staged.run_spec_id = bundle.run_spec_id;
    staged.idempotency_key = idempotency_key(ComputeBackendType::local, parts);
    staged.staged_root = stage_dir.string();
    staged.command = bundle.command;
    if (staged.command.executable == "python" || staged.command.executable == "python3")
        staged.command.executable = python->string();
    // On this computer nothing else grants the job its CPU cores: the
    // workflow scripts take this as their engines' thread count, held to
    // the CPUs the job may run on.
    staged.command.environment = with_job_cpus(staged.command.environment, bundle.resources.cpus);
    staged.resources = bundle.resources;
    staged.environment = bundle.environment;
    co_return domain::build(staged);
}

asio::awaitable<void> LocalBackend::wait_for_status(fs::path stage_dir, void* process_handle) {
    auto* process = static_cast<process::DetachedProcess*>(process_handle);
    // The status appears by a rename, which ends the wait at once; the
    // supervisor's early exit is looked for between.
    StageWatch* watch = StageWatch::of(co_await asio::this_coro::executor);
    const StageWatch::Held held(watch, stage_dir);
    constexpr auto replacements = StageWatch::Changes::replacements;
    const SteadyTime deadline = now_() + STARTUP_WAIT;
    while (now_() < deadline) {
        const std::uint64_t replaced = held.id ? watch->generation(*held.id, replacements) : 0;
        if (fs::exists(stage_dir / STATUS_FILE)) co_return;
        if (process)
            if (auto code = process->try_wait())
                throw RuntimeError("local supervisor exited during startup: " + std::to_string(*code));
        if (held.id)
            co_await watch->wait(*held.id, replaced, STARTUP_CHECK, sleep_, replacements);
        else
            co_await sleep_(STARTUP_CHECK);
    }
    if (fs::exists(stage_dir / STATUS_FILE)) co_return;
    throw RuntimeError("local supervisor did not publish startup status");
}

asio::awaitable<Submission> LocalBackend::submit(StagedJob staged, ComputeProfile profile) {
    co_await require_valid(profile);
    if (auto known = by_idempotency_.find(staged.idempotency_key); known != by_idempotency_.end())
        co_return known->second;
    fs::path stage_dir = resolved_descendant(work_root_, staged.staged_root);
    if (!fs::is_directory(stage_dir)) throw FileError("staged job directory not found: " + stage_dir.string());

    std::string provider_job_id = std::string(PROVIDER_JOB_PREFIX) + staged.id.str();
    Time submitted_at = utc_now();
    Json command = domain::to_json(staged.command);
    Json control = Json::object({{"command", command},
                                 {"provider_job_id", Json(provider_job_id)},
                                 {"schema_version", Json(std::string(SUPERVISOR_SCHEMA_VERSION))},
                                 {"submitted_at", Json(submitted_at.isoformat())}});
    if (!write_exclusive_json(stage_dir / CONTROL_FILE, control)) {
        Json existing = parse_json(files::read_file_nofollow(stage_dir / CONTROL_FILE));
        const Json* id = existing.is_object() ? existing.find("provider_job_id") : nullptr;
        const Json* stored_command = existing.is_object() ? existing.find("command") : nullptr;
        const Json* stored_at = existing.is_object() ? existing.find("submitted_at") : nullptr;
        if (!id || *id != Json(provider_job_id) || !stored_command || *stored_command != command || !stored_at ||
            !stored_at->is_string())
            throw ValueError("existing local submission control does not match staged job");
        submitted_at = Time::parse(stored_at->as_string());
    }

    if (!fs::exists(stage_dir / STATUS_FILE)) {
        fs::path lock = stage_dir / LAUNCH_LOCK_FILE;
        if (acquire_launch_lock(lock)) {
            std::exception_ptr failure;
            try {
                process::Options options;
                options.executable = supervisor_program_.string();
                options.arguments = {"--local-supervisor", stage_dir.string()};
                options.environment = sanitized_subprocess_environment();
                options.working_directory = stage_dir;
                // A session of its own: it outlives the control plane and no
                // signal to the control plane's group reaches it.
                process::DetachedProcess supervisor = process::spawn_detached(options);
                co_await wait_for_status(stage_dir, &supervisor);
            } catch (...) {
                failure = std::current_exception();
            }
            std::error_code ignored;
            fs::remove(lock, ignored);
            if (failure) std::rethrow_exception(failure);
        } else {
            co_await wait_for_status(stage_dir, nullptr);
        }
    }

    Submission submission;
    submission.staged_job_id = staged.id;
    submission.provider_job_id = provider_job_id;
    submission.submitted_at = submitted_at;
    submission.metadata = Json::object({{"staged_root", Json(stage_dir.generic_string())}});
    submission = domain::build(submission);
    records_[provider_job_id] = ProcessRecord{submission, stage_dir};
    by_idempotency_[staged.idempotency_key] = submission;
    co_return submission;
}

asio::awaitable<void> LocalBackend::restore_submission(Submission submission, ComputeProfile profile) {
    co_await require_valid(profile);
    const Json* root = submission.metadata.find("staged_root");
    if (!root || !root->is_string()) throw ValueError("local submission metadata is missing staged_root");
    fs::path stage_dir = resolved_descendant(work_root_, root->as_string());
    Json control = parse_json(files::read_file_nofollow(stage_dir / CONTROL_FILE));
    const Json* id = control.is_object() ? control.find("provider_job_id") : nullptr;
    if (!id || *id != Json(submission.provider_job_id))
        throw ValueError("local submission control belongs to another provider job");
    if (!fs::exists(stage_dir / STATUS_FILE)) throw RuntimeError("local supervisor has not published a status record");
    records_[submission.provider_job_id] = ProcessRecord{submission, stage_dir};
}

asio::awaitable<std::optional<Submission>> LocalBackend::find_unrecorded_submission(Uuid attempt_id,
                                                                                    ComputeProfile profile) {
    struct Found {
        fs::path stage_dir;
        Uuid stage_id;
        Json control;
    };
    auto find = [work_root = work_root_, attempt_id, profile_id = profile.id]() -> std::optional<Found> {
        std::error_code ec;
        for (fs::directory_iterator it(work_root, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const std::optional<Uuid> id = Uuid::parse(name);
            if (!id || id->str() != name) continue;
            std::error_code type_error;
            if (fs::symlink_status(it->path(), type_error).type() != fs::file_type::directory) continue;
            Json control;
            try {
                const fs::path manifest = it->path() / "manifest.json";
                if (fs::symlink_status(manifest, type_error).type() != fs::file_type::regular) continue;
                const std::string digest = sha256_file(manifest);
                const StageIdentityParts parts{profile_id, attempt_id, digest, Uuid()};
                if (stage_id(ComputeBackendType::local, parts) != *id) continue;
                // Only a copy of the bundle: nothing was started there.
                std::optional<std::string> text = files::read_file_if_exists(it->path() / CONTROL_FILE);
                if (!text || !fs::exists(it->path() / STATUS_FILE)) continue;
                control = parse_json(*text);
            } catch (const Error&) {
                continue;
            }
            return Found{it->path(), *id, std::move(control)};
        }
        return std::nullopt;
    };
    const std::optional<Found> found = co_await offload(std::move(find));
    if (!found) co_return std::nullopt;

    const std::string provider_job_id = std::string(PROVIDER_JOB_PREFIX) + found->stage_id.str();
    const Json* id = found->control.is_object() ? found->control.find("provider_job_id") : nullptr;
    const Json* at = found->control.is_object() ? found->control.find("submitted_at") : nullptr;
    if (!id || *id != Json(provider_job_id) || !at || !at->is_string())
        throw ValueError("existing local submission control does not match staged job");
    Submission submission;
    submission.staged_job_id = found->stage_id;
    submission.provider_job_id = provider_job_id;
    submission.submitted_at = Time::parse(at->as_string());
    submission.metadata = Json::object({{"staged_root", Json(found->stage_dir.generic_string())}});
    submission = domain::build(submission);
    records_[provider_job_id] = ProcessRecord{submission, found->stage_dir};
    co_return submission;
}

const LocalBackend::ProcessRecord& LocalBackend::record_of(const Submission& submission) const {
    auto found = records_.find(submission.provider_job_id);
    if (found == records_.end()) throw LookupError("unknown local submission: " + submission.provider_job_id);
    return found->second;
}

asio::awaitable<BackendStatus> LocalBackend::status(Submission submission) {
    const ProcessRecord& record = record_of(submission);
    std::string provider_job_id = record.submission.provider_job_id;
    fs::path stage_dir = record.stage_dir;
    auto read_status = [provider_job_id, stage_dir] {
        auto read = [&] { return parse_json(files::read_file_nofollow(stage_dir / STATUS_FILE)); };
        Json raw = read();
        auto state_of = [&](const Json& s) {
            const Json* id = s.is_object() ? s.find("provider_job_id") : nullptr;
            if (!id || *id != Json(provider_job_id))
                throw ValueError("local supervisor status belongs to another provider job");
            const Json* state = s.find("state");
            std::optional<JobState> value =
                state && state->is_string() ? domain::enum_from_text<JobState>(state->as_string()) : std::nullopt;
            if (!value) throw ValueError("local supervisor reported an invalid state");
            return *value;
        };
        JobState state = state_of(raw);
        BackendStatus status;
        status.provider_job_id = provider_job_id;
        // A supervisor killed, out of memory or lost in a reboot never writes
        // its final status; without this the job would run forever and a
        // cancel of it would never return.
        if (!is_terminal(state) && !supervisor_alive(raw, stage_dir)) {
            raw = read();  // it may have finished just now
            state = state_of(raw);
            if (!is_terminal(state) && !supervisor_alive(raw, stage_dir)) {
                end_orphaned_group(raw);
                status.state = JobState::failed;
                status.provider_state = "SUPERVISOR_LOST";
                status.message = LOST_MESSAGE;
                return domain::build(status);
            }
        }
        status.state = state;
        const Json* provider_state = raw.find("provider_state");
        status.provider_state = provider_state && provider_state->is_string()
                                    ? provider_state->as_string()
                                    : text::upper(domain::to_text(state));
        const Json* exit_code = raw.find("exit_code");
        if (exit_code && exit_code->is_int64()) status.exit_code = exit_code->as_int64();
        const Json* message = raw.find("message");
        if (message && message->is_string()) status.message = std::string(text::cut(message->as_string(), 4000));
        return domain::build(status);
    };
    co_return co_await offload(std::move(read_status));
}

namespace {

// The event the supervisor would have appended last, made from its terminal
// status when the journal ends without it (the supervisor died between the
// two writes). Numbered right after what the journal holds, so a late
// append of the real one is a replay.
BackendEvent final_event_from_status(const BackendStatus& status, const Nat& after) {
    BackendEvent event;
    event.sequence = after + Nat(1);
    event.provider_job_id = status.provider_job_id;
    event.kind = BackendEventKind::state;
    event.state = status.state;
    if (!status.message.empty())
        event.message = status.message;
    else if (status.exit_code)
        event.message = "Process exited with code " + std::to_string(*status.exit_code);
    else
        event.message = "Process ended " + std::string(domain::to_text(status.state)) + ".";
    return domain::build(event);
}

}  // namespace

asio::awaitable<void> LocalBackend::stream_events(Submission submission, Integer cursor_value,
                                                  EventSink sink) {
    Nat cursor = require_event_cursor(cursor_value);
    const ProcessRecord& record = record_of(submission);
    auto reader = std::make_shared<JournalReader>(record.stage_dir / EVENTS_FILE, record.submission.provider_job_id,
                                                  journal_limits_);
    // Reads the journal after the cursor and hands what it finds to the sink,
    // one bounded batch per read, until the backlog is read; true once a
    // terminal event went out.
    bool found_events = false;
    auto drain = [&]() -> asio::awaitable<bool> {
        found_events = false;
        while (true) {
            Nat after = cursor;
            auto read_journal = [reader, after] { return reader->read_after(after); };
            JournalRead read = co_await offload(std::move(read_journal));
            auto terminal = std::find_if(read.events.begin(), read.events.end(),
                                         [](const BackendEvent& e) { return e.state && is_terminal(*e.state); });
            const bool ended = terminal != read.events.end();
            if (ended) read.events.erase(terminal + 1, read.events.end());
            if (!read.events.empty()) {
                found_events = true;
                cursor = read.events.back().sequence;
                co_await sink(std::move(read.events));
            }
            if (ended) co_return true;
            if (!read.more) co_return false;
        }
    };
    // Changes are counted from before each read, so that one made while the
    // files are read is not waited for.
    StageWatch* watch = StageWatch::of(co_await asio::this_coro::executor);
    const StageWatch::Held held(watch, record.stage_dir);
    const std::optional<int>& watched = held.id;
    Duration quiet_wait = EVENT_POLL;
    while (true) {
        const std::uint64_t seen = watched ? watch->generation(*watched) : 0;
        const std::uint64_t replaced = watched ? watch->generation(*watched, StageWatch::Changes::replacements) : 0;
        if (co_await drain()) co_return;
        BackendStatus observed = co_await status(submission);
        if (is_terminal(observed.state)) {
            // The final status is written just before the final event.
            const SteadyTime deadline = now_() + FINAL_EVENT_WAIT;
            if (reader->terminal_seen()) co_return;
            // The final event's line wakes the wait, if a watch is had.
            std::uint64_t looked = seen;
            do {
                if (watched)
                    co_await watch->wait(*watched, looked, FINAL_EVENT_CHECK, sleep_);
                else
                    co_await sleep_(FINAL_EVENT_CHECK);
                looked = watched ? watch->generation(*watched) : 0;
                if (co_await drain() || reader->terminal_seen()) co_return;
            } while (observed.provider_state != "SUPERVISOR_LOST" && now_() < deadline);
            if (observed.provider_state == "SUPERVISOR_LOST") {
                BackendEvent lost;
                lost.sequence = cursor + Nat(1);
                lost.provider_job_id = submission.provider_job_id;
                lost.kind = BackendEventKind::state;
                lost.state = JobState::failed;
                lost.message = LOST_MESSAGE;
                co_await sink(domain::build(lost));
            } else {
                // Without a terminal event the job would stay where it is
                // for ever, and a cancel of it would never end.
                co_await sink(final_event_from_status(observed, cursor));
            }
            co_return;
        }
        // A job that writes is read again a short gathering pause after its
        // last read, as soon as its journal has grown (or its status was
        // replaced: its end); within the usual pause in any case. A quiet one
        // is read again as soon as its files change.
        if (!watched) {
            co_await sleep_(EVENT_POLL);
        } else if (found_events) {
            quiet_wait = EVENT_POLL;
            if (watch->generation(*watched, StageWatch::Changes::replacements) == replaced)
                co_await sleep_(LIVE_GATHER);
            co_await watch->wait(*watched, seen, EVENT_POLL - LIVE_GATHER, sleep_);
        } else {
            co_await watch->wait(*watched, seen, quiet_wait, sleep_);
            quiet_wait = std::min<Duration>(quiet_wait * 2, QUIET_POLL_LIMIT);
        }
    }
}

asio::awaitable<CancelResult> LocalBackend::cancel(Submission submission) {
    const ProcessRecord& record = record_of(submission);
    fs::path stage_dir = record.stage_dir;
    BackendStatus current = co_await status(submission);
    if (is_terminal(current.state)) co_return CancelResult{false, true, current};
    files::Fd fd(::open((stage_dir / CANCEL_FILE).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw errno_error("cannot request cancellation in", stage_dir, errno);
    fd = files::Fd();
    const auto read = [&]() { return status(submission); };
    current = co_await poll_until_terminal(read, CANCEL_CHECK, CANCEL_WAIT, sleep_, now_);
    co_return CancelResult{true, is_terminal(current.state), current};
}

asio::awaitable<SyncResult> LocalBackend::fetch_artifacts(Submission submission, ArtifactSelection selection,
                                                          fs::path destination) {
    const ProcessRecord& record = record_of(submission);
    fs::path stage_dir = record.stage_dir;
    fs::create_directories(destination);
    std::vector<std::string> names = selection.logical_names;
    if (selection.include_all) {
        auto list_outputs = [stage_dir] {
            std::vector<std::string> found;
            for (auto it = fs::recursive_directory_iterator(stage_dir); it != fs::recursive_directory_iterator(); ++it) {
                std::error_code ec;
                if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
                if (it->path().filename().string().starts_with(".quvela-")) continue;
                found.push_back(it->path().lexically_relative(stage_dir).generic_string());
            }
            std::sort(found.begin(), found.end());
            return found;
        };
        names = co_await offload(std::move(list_outputs));
    }
    LocalFilesystemTransport transport({stage_dir, destination});
    SyncResult result;
    for (const std::string& name : names) {
        SyncResult one = co_await transport.copy_verified(stage_dir / name, destination / name, std::nullopt);
        result.transferred.insert(result.transferred.end(), one.transferred.begin(), one.transferred.end());
        result.bytes_transferred += one.bytes_transferred;
    }
    result.verified = true;
    co_return result;
}

asio::awaitable<CleanupResult> LocalBackend::cleanup(Submission submission) {
    const ProcessRecord& record = record_of(submission);
    fs::path stage_dir = record.stage_dir;
    BackendStatus current = co_await status(submission);
    if (!is_terminal(current.state))
        co_return CleanupResult{false, stage_dir.string(), "Cannot clean up a nonterminal job."};
    fs::path confined = resolved_descendant(work_root_, stage_dir);
    // The status can turn terminal a moment before the supervisor has
    // exited, and its last writes (a status file replaced through a
    // temporary, a journal line) may land while the directory is removed:
    // a removal that meets a new entry is tried again. A removal that still
    // fails is reported, not thrown.
    auto remove_stage = [confined]() -> std::optional<std::string> {
        std::error_code error;
        for (int attempt = 0; attempt < 50; ++attempt) {
            error.clear();
            fs::remove_all(confined, error);
            if (!error || error != std::errc::directory_not_empty) break;
            std::this_thread::sleep_for(Duration(100));
        }
        if (!error) return std::nullopt;
        return error.message();
    };
    std::optional<std::string> failure = co_await offload(std::move(remove_stage));
    if (failure) co_return CleanupResult{false, confined.string(), "Local cleanup failed: " + *failure + "."};
    co_return CleanupResult{true, confined.string(), "Staged job removed."};
}

}  // namespace quvela::compute::local
