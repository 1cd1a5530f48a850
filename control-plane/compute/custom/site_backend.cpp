/*
 * Runs jobs at a site through wrapper commands installed there, called over SSH, and lets them run
 * only when their files hash to the digest pinned in the profile. Discovery, staging, submitting
 * and restoring first pass the profile through require_valid, and submit and restore then remember
 * the job's settings, from which later status, cancel and stream calls work. Two members are
 * shared between those calls: verified_jobs_ marks the jobs whose wrappers this process has
 * hashed, and reviewed_files_ keeps the digests that matched. The first spares repeated hashing,
 * while the second lets a job be cancelled after the other wrapper files have changed.
 */
#include "compute/custom/site_backend.hpp"

#include <algorithm>

#include "core/async.hpp"
#include "compute/custom/attestation.hpp"
#include "compute/protocol/identity.hpp"
#include "compute/ssh/run_script.hpp"
#include "core/digest.hpp"
#include "domain/state_machine.hpp"
#include "core/text.hpp"

namespace quvela::compute::custom {

namespace {

// The name under which staging writes the script and which submit passes as the entrypoint; the
// two must stay the same.
constexpr std::string_view RUN_SCRIPT = "run.sh";
constexpr std::string_view INVALID_PROFILE = "invalid custom-site profile";
constexpr std::string_view METADATA_MISMATCH = "custom-site submission metadata does not match the profile";

// Prints each named command's SHA-256 on a line, found on the login
// shell's search path as the wrapper calls find them.
constexpr std::string_view HASH_WRAPPERS_SCRIPT =
    "for name do\n"
    "  path=$(command -v \"$name\") || { echo \"$name: not found on the search path\" >&2; exit 127; }\n"
    "  case $path in /*) ;; *) echo \"$name: not an installed program\" >&2; exit 126 ;; esac\n"
    "  if command -v sha256sum >/dev/null 2>&1; then digest=$(sha256sum < \"$path\") || exit 1\n"
    "  else digest=$(shasum -a 256 < \"$path\") || exit 1; fi\n"
    "  printf '%s\\n' \"${digest%% *}\"\n"
    "done\n";

// The settings carry the whole site config along with the connection, so that config_of can get it
// back from a job context long after the profile was read.
std::shared_ptr<const scheduler::ProfileJobSettings<CustomSiteProfileConfig>> settings_of(
    const CustomSiteProfileConfig& config) {
    return scheduler::profile_job_settings(config);
}

// Any job context of this backend (whose settings it made).
template <class Context>
const CustomSiteProfileConfig& config_of(const Context& context) {
    return scheduler::profile_config<CustomSiteProfileConfig>(*context.settings);
}

// Both plan_stage and stage take their extra files from here, so the plan shows the same script
// that staging sends.
ssh::ExtraFiles adapter_files(const JobBundle& bundle) {
    return {{std::string(RUN_SCRIPT), ssh::render_ssh_run_script(bundle)}};
}

// Accepts exactly 64 digits in lower case, as sha256sum and shasum print them; an upper-case
// digest is refused.
bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// An absent value is stored as null, which metadata_matches reads back as absent.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

// Absent and null are one: an identity field the profile does not have.
bool metadata_matches(const Json& metadata, std::string_view key, const std::optional<std::string>& expected) {
    // A missing or null entry matches only an empty expectation, so an unsigned profile matches an
    // unsigned submission. A required field such as adapter_id always arrives with a value and
    // fails on a missing entry, as does an entry that is not a string.
    const Json* value = metadata.find(key);
    if (!value || value->is_null()) return !expected;
    return expected && value->is_string() && value->as_string() == *expected;
}

// The codes and sentences that the shared scheduler validation reports for this backend, built
// once at the first call.
const scheduler::ProfileCheckTexts& profile_texts() {
    static const scheduler::ProfileCheckTexts texts{
        .backend_type = ComputeBackendType::custom,
        .type_code = "custom.backend_type",
        .type_message = "CustomSiteSshBackend requires a custom compute profile.",
        .config_code = "custom.profile_config",
        .credential_code = "custom.credential_provider",
        .credential_message = "Custom sites accept only OpenSSH agent credential references.",
    };
    return texts;
}

// The reviewed wrapper files' digests kept in a submission's metadata, when
// they are four digests that add up to the reviewed package digest.
std::optional<std::vector<std::string>> reviewed_file_digests(const Json& metadata,
                                                              const CustomSiteProfileConfig& config) {
    // The stored list is not taken on its word: each entry must look like a digest, and together
    // they must give the pinned package digest. Anything else returns nullopt, and the caller
    // keeps what it already had.
    const Json* listed = metadata.find("wrapper_file_sha256");
    // Digests belong to commands by position, so the count must agree. The check also keeps
    // wrapper_package_digest below from throwing on unequal lengths.
    if (!listed || !listed->is_array() || listed->size() != config.wrapper_commands().size()) return std::nullopt;
    std::vector<std::string> digests;
    for (const Json& digest : listed->as_array()) {
        if (!digest.is_string() || !is_hex_digest(digest.as_string())) return std::nullopt;
        digests.push_back(digest.as_string());
    }
    // The package digest depends on order and content, so a list with swapped or altered entries
    // fails here.
    if (wrapper_package_digest(config.wrapper_commands(), digests) != text::ascii_lower(config.wrapper_sha256))
        return std::nullopt;
    return digests;
}

}  // namespace

// Carries the digests found on the host, not the expected ones, so that poll_stream can find out
// whether the cancel file is among those that changed. As a ValueError it stays apart from
// SshError, which polling treats as passing.
WrapperFilesChangedError::WrapperFilesChangedError(std::vector<std::string> file_digests)
    : ValueError("custom-site installed wrapper files differ from the reviewed digest"),
      file_digests_(std::move(file_digests)) {}

// Hashes a listing of one line per command: the lower-case digest, two spaces, the command name, a
// newline. Commands a and b with digests D1 and D2 hash as "D1  a\nD2  b\n", so renaming or
// reordering commands changes the result even when no file did. Unequal lengths throw, since a
// digest could not be paired with its command.
std::string wrapper_package_digest(const std::vector<std::string>& commands,
                                   const std::vector<std::string>& file_digests) {
    if (commands.size() != file_digests.size()) throw ValueError("one digest per wrapper command is required");
    std::string listing;
    for (std::size_t i = 0; i < commands.size(); ++i)
        listing += text::ascii_lower(file_digests[i]) + "  " + commands[i] + "\n";
    return sha256_hex(listing);
}

// Each wrapper call starts with the same nine arguments: the command and four flag and value pairs
// that say which protocol and package the caller expects. The role's own arguments follow, so a
// status call with --job-id 42 has eleven. The digest is passed in lower case whatever the profile
// holds.
std::vector<std::string> wrapper_argv(const CustomSiteProfileConfig& config, const std::string& command,
                                      std::vector<std::string> role_arguments) {
    std::vector<std::string> argv = {command,
                                     "--schema-version",
                                     std::string(ENVELOPE_SCHEMA_VERSION),
                                     "--adapter-id",
                                     config.adapter_id,
                                     "--wrapper-version",
                                     config.wrapper_version,
                                     "--wrapper-sha256",
                                     text::ascii_lower(config.wrapper_sha256)};
    for (std::string& argument : role_arguments) argv.push_back(std::move(argument));
    return argv;
}

// The base class takes the runner, the workspace and the timing; the methods here reach the first
// two through runner() and workspace(). The texts put the custom site's wording into the shared
// scheduler code.
CustomSiteSshBackend::CustomSiteSshBackend(std::shared_ptr<const ssh::SshRunner> runner,
                                           std::shared_ptr<const ssh::RemoteWorkspace> workspace, Timing timing)
    : SchedulerSshBackend(std::move(runner), std::move(workspace),
                          scheduler::SchedulerTexts{
                              .scheduler_name = "custom",
                              .state_prefix = "",
                              .nonterminal_cleanup = "Cannot clean up a nonterminal custom-site job.",
                              .missing_context = "custom-site context is unavailable; restore the submission first",
                              .missing_remote_root = "custom-site submission metadata does not contain a remote "
                                                     "workspace",
                              .unavailable_status = "Custom-site status is temporarily unavailable.",
                          },
                          std::move(timing)) {}

// Works in two steps: the shared scheduler checks with the site's own parser, then the attestation
// check. The second needs a complete config and runs only when the first produced one.
asio::awaitable<ValidationReport> CustomSiteSshBackend::validate_profile(domain::ComputeProfile profile) {
    std::optional<CustomSiteProfileConfig> parsed;
    ValidationReport report = scheduler::validate_scheduler_profile(profile, profile_texts(), [&](const Json& config) {
        CustomSiteProfileConfig site = read_site_config(config);
        ssh::SshConnectionConfig connection = site.connection_config();
        // Set only after the connection config was built as well, so a config that throws in
        // either step leaves it empty.
        parsed = std::move(site);
        return connection;
    });
    if (parsed) {
        // The closure owns a copy of the config and so does not depend on this frame while offload
        // runs it. An empty result means there is nothing to report.
        auto check = [config = *parsed] { return wrapper_attestation_issue(config); };
        if (std::optional<ValidationIssue> issue = co_await offload(std::move(check)))
            report.issues.push_back(std::move(*issue));
    }
    co_return report;
}

// The gate before any remote work. Each call repeats the attestation check, so a key file that
// changed since the last call is noticed. The caller gets one fixed sentence instead of the single
// issues, which validate_profile reports. The config is parsed again because the report does not
// carry it.
asio::awaitable<CustomSiteProfileConfig> CustomSiteSshBackend::require_valid(const domain::ComputeProfile& profile) {
    ValidationReport report = co_await validate_profile(profile);
    if (!report.ok()) throw ValueError(std::string(INVALID_PROFILE));
    co_return read_site_config(profile.config);
}

// Returns the digests in the order of wrapper_commands(), which the callers rely on to find a role
// by position. Two failures are kept apart: output that is no full list of digests throws
// SshError, which polling waits out, while a full list that gives another package digest throws
// WrapperFilesChangedError, which ends the job.
asio::awaitable<std::vector<std::string>> CustomSiteSshBackend::verify_installed_wrappers(
    const CustomSiteProfileConfig& config, ssh::SshConnectionConfig connection) const {
    const std::vector<std::string> commands = config.wrapper_commands();
    ssh::SshCommand command;
    // After the script, the second "sh" fills $0, so the command names start at $1, where the
    // script's loop begins. Without it the first wrapper would be skipped.
    command.argv = {"sh", "-c", std::string(HASH_WRAPPERS_SCRIPT), "sh"};
    command.argv.insert(command.argv.end(), commands.begin(), commands.end());
    ssh::SshCommandResult result = co_await runner().run(std::move(connection), std::move(command));
    std::vector<std::string> digests = scheduler::nonblank_lines(result.stdout_text);
    // One line per command is expected. With four commands, a fifth line from a login banner or a
    // missing one makes the whole answer unusable, because positions could no longer be trusted to
    // match.
    if (digests.size() != commands.size() || !std::all_of(digests.begin(), digests.end(), is_hex_digest))
        throw ssh::SshError("custom-site wrapper files could not be hashed on the host");
    for (std::string& digest : digests) digest = text::ascii_lower(digest);
    // The profile may write its digest in upper case, so both sides are compared in lower case.
    if (wrapper_package_digest(commands, digests) != text::ascii_lower(config.wrapper_sha256))
        throw WrapperFilesChangedError(std::move(digests));
    co_return digests;
}

asio::awaitable<domain::CapabilitySnapshot> CustomSiteSshBackend::discover_capabilities(
    domain::ComputeProfile profile) {
    CustomSiteProfileConfig config = co_await require_valid(profile);
    ssh::SshConnectionConfig connection = config.connection_config();
    // Must come before the probe, so that a wrapper with another digest is never started. Only the
    // throw matters here; the digests are not kept, as there is no job yet.
    co_await verify_installed_wrappers(config, connection);
    ssh::SshCommand probe;
    probe.argv = wrapper_argv(config, config.probe_command);
    ssh::SshCommandResult result = co_await runner().run(connection, std::move(probe));
    CustomSiteDiscovery discovery = read_discovery(result.stdout_text, config);

    domain::CapabilitySnapshot snapshot;
    snapshot.profile_id = profile.id;
    snapshot.operating_system = discovery.operating_system;
    snapshot.scheduler = discovery.scheduler;
    snapshot.queues = discovery.queues;
    snapshot.accelerators = discovery.accelerators;
    snapshot.engines = discovery.engines;
    snapshot.features = discovery.features;
    // Added whatever the wrapper reports, because the steps above have shown them: the host
    // answered over SSH, the discovery document was read, and the files matched.
    snapshot.features.insert({"ssh", "custom_site_protocol", "verified_wrapper_files"});
    // An attestation in the profile was already checked by require_valid, which would have thrown
    // on a bad one. Without one, the snapshot gets a warning instead.
    if (config.has_wrapper_attestation()) snapshot.features.insert("signed_wrapper_attestation");
    snapshot.warnings = discovery.warnings;
    if (!config.has_wrapper_attestation())
        snapshot.warnings.push_back("Wrapper package identity is reviewed but not independently signed.");
    co_return domain::build(std::move(snapshot));
}

// Neither argument is used and no host is contacted; the answer holds one assumption and no
// figures.
asio::awaitable<Estimate> CustomSiteSshBackend::estimate(domain::RunSpec, domain::CapabilitySnapshot) {
    Estimate estimate;
    estimate.assumptions = {"The custom site wrapper does not expose a calibrated estimate."};
    co_return estimate;
}

// Reads the config directly instead of through require_valid, so planning does not check the
// attestation and a malformed config throws the parser's own error.
ssh::RemoteStagePlan CustomSiteSshBackend::plan_stage(const JobBundle& bundle, const domain::ComputeProfile& profile) {
    const CustomSiteProfileConfig config = read_site_config(profile.config);
    return ssh::plan_remote_stage(bundle, config.connection_config(), adapter_files(bundle));
}

asio::awaitable<StagedJob> CustomSiteSshBackend::stage(JobBundle bundle, domain::ComputeProfile profile) {
    CustomSiteProfileConfig config = co_await require_valid(profile);
    // The stage id and the idempotency key both come from these parts, and submit later hands that
    // key to the wrapper.
    const StageIdentityParts parts = stage_identity_parts(bundle, profile.id);
    // No wrapper runs during staging, so none is hashed. A failed transfer throws here, before a
    // staged job exists.
    std::string root = co_await workspace().stage_bundle(bundle, config.connection_config(), adapter_files(bundle));
    StagedJob staged;
    staged.id = stage_id(ComputeBackendType::custom, parts);
    staged.bundle_id = bundle.id;
    staged.run_spec_id = bundle.run_spec_id;
    staged.idempotency_key = idempotency_key(ComputeBackendType::custom, parts);
    staged.staged_root = std::move(root);
    staged.command = bundle.command;
    staged.resources = bundle.resources;
    staged.environment = bundle.environment;
    co_return domain::build(std::move(staged));
}

// The order matters: check the profile, hash the wrappers, run the submit wrapper, and only then
// record the job, since its id comes from the wrapper's answer.
asio::awaitable<Submission> CustomSiteSshBackend::submit(StagedJob staged, domain::ComputeProfile profile) {
    CustomSiteProfileConfig config = co_await require_valid(profile);
    auto settings = settings_of(config);
    std::vector<std::string> reviewed = co_await verify_installed_wrappers(config, settings->connection);
    ssh::SshCommand command;
    // The job root is "." and the entrypoint a bare file name because the command runs inside the
    // staged directory, set as cwd below.
    command.argv = wrapper_argv(config, config.submit_command,
                                {"--job-root", ".", "--entrypoint", std::string(RUN_SCRIPT), "--idempotency-key",
                                 staged.idempotency_key});
    command.cwd = staged.staged_root;
    // Takes the longer of the two limits, so a site configured with a long connect timeout is not
    // cut short by the submit limit.
    command.timeout_seconds =
        std::max(WRAPPER_SUBMIT_TIMEOUT_SECONDS, static_cast<double>(config.connect_timeout_seconds));
    ssh::SshCommandResult result = co_await runner().run(settings->connection, std::move(command));
    CustomSiteSubmission answer = read_submission(result.stdout_text, config);
    // From here on status and cancel calls can find the job's settings by its id.
    remember(answer.provider_job_id, settings);
    // Hashed just before the submit, in this life of the control plane.
    verified_jobs_.insert(answer.provider_job_id);
    // Copied into the metadata form first, because the vector itself is moved into reviewed_files_
    // just below.
    JsonArray file_digests;
    for (const std::string& digest : reviewed) file_digests.emplace_back(digest);
    reviewed_files_.insert_or_assign(answer.provider_job_id, std::move(reviewed));
    Submission submission;
    submission.staged_job_id = staged.id;
    submission.provider_job_id = answer.provider_job_id;
    // restore_submission compares the adapter, wrapper and attestation entries with the profile,
    // character for character. They are stored as the profile writes them, and absent attestation
    // values become null.
    submission.metadata = Json::object({
        {"remote_root", Json(staged.staged_root)},
        {"adapter_id", Json(config.adapter_id)},
        {"wrapper_version", Json(config.wrapper_version)},
        {"wrapper_sha256", Json(config.wrapper_sha256)},
        {"attestation_key_id", optional_text(config.attestation_key_id)},
        {"attestation_public_key_sha256", optional_text(config.attestation_public_key_sha256)},
        {"provider_state", Json(answer.provider_state)},
        // What each reviewed file hashed to: should the package change, a
        // cancel file still as reviewed may stop the job.
        {"wrapper_file_sha256", Json(std::move(file_digests))},
    });
    co_return domain::build(std::move(submission));
}

asio::awaitable<void> CustomSiteSshBackend::restore_submission(Submission submission,
                                                               domain::ComputeProfile profile) {
    // Nothing here contacts the host: the profile is checked locally and the hashing is left to
    // the job's next wrapper call.
    CustomSiteProfileConfig config = co_await require_valid(profile);
    const Json& metadata = submission.metadata;
    const Json* root = metadata.find("remote_root");
    // The remote root only has to be a string, while the other five entries must equal the
    // profile's. An attestation key added to the profile after the submission is a mismatch too,
    // because the stored null then meets a value.
    const bool matches = root && root->is_string() && metadata_matches(metadata, "adapter_id", config.adapter_id) &&
                         metadata_matches(metadata, "wrapper_version", config.wrapper_version) &&
                         metadata_matches(metadata, "wrapper_sha256", config.wrapper_sha256) &&
                         metadata_matches(metadata, "attestation_key_id", config.attestation_key_id) &&
                         metadata_matches(metadata, "attestation_public_key_sha256",
                                          config.attestation_public_key_sha256);
    // A profile whose wrapper identity or attestation key changed since the
    // submission cannot take over its job.
    if (!matches) throw ValueError(std::string(METADATA_MISMATCH));
    remember(submission.provider_job_id, settings_of(config));
    // The installed files may have changed while no control plane watched:
    // they are hashed again before the job's first wrapper call.
    verified_jobs_.erase(submission.provider_job_id);
    // Without them in the metadata (a submission of an older version), a
    // hashing of this process that added up still knows them.
    if (std::optional<std::vector<std::string>> reviewed = reviewed_file_digests(metadata, config))
        reviewed_files_.insert_or_assign(submission.provider_job_id, std::move(*reviewed));
    co_return;
}

asio::awaitable<void> CustomSiteSshBackend::verify_once(const JobContext& context,
                                                       const std::string& provider_job_id) {
    // A submitted job is already marked, so its first poll takes one SSH command. A restored job
    // takes two, the hashing and the status, and one from then on.
    if (verified_jobs_.contains(provider_job_id)) co_return;
    std::vector<std::string> reviewed =
        co_await verify_installed_wrappers(config_of(context), context.settings->connection);
    // Reached only when the hashing matched. A throw above leaves both members as they were, and
    // the next call hashes again.
    verified_jobs_.insert(provider_job_id);
    reviewed_files_.insert_or_assign(provider_job_id, std::move(reviewed));
}

asio::awaitable<CustomSiteStatus> CustomSiteSshBackend::read_document(const JobContext& context,
                                                                      const std::string& provider_job_id) {
    const CustomSiteProfileConfig& config = config_of(context);
    // Comes before the status wrapper is started, so changed files surface as an exception and not
    // as an answer from code with another digest.
    co_await verify_once(context, provider_job_id);
    ssh::SshCommand command;
    command.argv = wrapper_argv(config, config.status_command, {"--job-id", provider_job_id});
    command.cwd = context.remote_root;
    ssh::SshCommandResult result = co_await runner().run(context.settings->connection, std::move(command));
    CustomSiteStatus document = read_status_document(result.stdout_text, config);
    // An answer about another job would otherwise set this job's state. As a plain ValueError it
    // is caught by none of poll_stream's handlers and reaches that method's caller.
    if (document.provider_job_id != provider_job_id)
        throw ValueError("custom-site status belongs to another provider job");
    co_return document;
}

asio::awaitable<BackendStatus> CustomSiteSshBackend::read_status(const JobContext& context,
                                                                 std::string provider_job_id) {
    // Errors pass through to the caller here, while poll_stream sorts the same ones into final and
    // passing.
    CustomSiteStatus document = co_await read_document(context, provider_job_id);
    co_return scheduler::make_status(document.provider_job_id, document.state, document.provider_state,
                                     document.exit_code, document.message);
}

asio::awaitable<bool> CustomSiteSshBackend::request_cancel(const JobContext& context, std::string provider_job_id) {
    const CustomSiteProfileConfig& config = config_of(context);
    co_await verify_once(context, provider_job_id);
    std::vector<std::string> argv = wrapper_argv(config, config.cancel_command, {"--job-id", provider_job_id});
    // A non-zero exit comes back as a status instead of an exception, so a wrapper that refuses
    // gives false. Changed files and failed connections still throw.
    ssh::SshCommandResult result = co_await run_unchecked(context.settings->connection, std::move(argv),
                                                          context.remote_root);
    co_return result.returncode == 0;
}

// Returns true when the stream is over and false when the caller should poll again. An event is
// sent only for news, and position holds the sequence of the last one.
asio::awaitable<bool> CustomSiteSshBackend::poll_stream(const JobContext& context, const Submission& submission,
                                                        StreamPosition& position, const EventSink& sink) {
    // A document means an answer and unfollowable means the job is given up; with neither, the
    // fault is passing. The handlers only fill these in, because C++ does not allow co_await
    // inside a catch block. They are tried in order, so the host key handler has to stand before
    // the general SshError one.
    std::optional<CustomSiteStatus> document;
    std::optional<std::string> unfollowable;
    std::optional<std::vector<std::string>> installed;
    try {
        document = co_await read_document(context, submission.provider_job_id);
    } catch (const ssh::SshHostKeyError& refused) {
        // A changed or unknown host key is no passing fault: the user
        // must verify it, and the job must not be polled for ever.
        unfollowable = refused.what();
    } catch (const WrapperFilesChangedError& changed) {
        // Unreviewed code answers for the job now.
        unfollowable = std::string(changed.what()) + ".";
        // Set for changed files only. It stays empty after a refused host key, which keeps
        // stop_unfollowable from running anything on that host.
        installed = changed.file_digests();
    } catch (const ssh::SshError&) {
        // An unreachable host or a wrapper that could not answer now:
        // the job's state is not known, and a job that runs for days
        // must not fail for it. Nothing is reported until the wrapper
        // answers again.
    }
    if (unfollowable) {
        // The job ends failed here, and the sentence says what became of it
        // at the site.
        const std::string message =
            co_await stop_unfollowable(context, submission.provider_job_id, *unfollowable, std::move(installed));
        // No document supplied a number, so the event takes the next one: after 7 it is sent as 8.
        position.sequence = position.sequence + Nat(1);
        BackendEvent event = scheduler::job_event(position.sequence, submission.provider_job_id,
                                                  BackendEventKind::state, JobState::failed, message);
        co_await sink(std::move(event));
        co_return true;
    }
    // The position is left as it was, so the next answer is compared with the last one reported.
    if (!document) co_return false;
    const Nat sequence(static_cast<std::uint64_t>(document->sequence));
    // With the position at 7, a document numbered 8 is reported, another 7 is silent, and a 5
    // throws, since reporting it would take the job back to an older state.
    if (sequence < position.sequence) throw ValueError("custom-site status sequence moved backwards");
    if (position.sequence < sequence) {
        // Moved before the sink is awaited, so an event whose delivery throws is not sent again
        // from this position.
        position.sequence = sequence;
        // Built before the co_await: GCC 12 destroys a temporary of a
        // conditional inside a co_await's arguments twice.
        BackendEvent event =
            scheduler::job_event(sequence, submission.provider_job_id, BackendEventKind::state, document->state,
                                 document->message.empty() ? document->provider_state : document->message);
        co_await sink(std::move(event));
    }
    // Stands outside the branch above, so a stream resumed at the final sequence still ends,
    // without a second event.
    co_return domain::is_terminal(document->state);
}

// Builds the final sentence for a job that can no longer be polled and, where the cancel file
// still matches, first asks the site to stop it. Failures to do so go into the text and not into
// an SshError.
asio::awaitable<std::string> CustomSiteSshBackend::stop_unfollowable(
    const JobContext& context, const std::string& provider_job_id, std::string reason,
    std::optional<std::vector<std::string>> installed) {
    const CustomSiteProfileConfig& config = config_of(context);
    std::vector<std::string> cancel = wrapper_argv(config, config.cancel_command, {"--job-id", provider_job_id});
    // The command a person can paste on the host, quoted for the shell. It is made now because the
    // cancel arguments are moved away if the call is tried below.
    const std::string how = "cd " + ssh::shell_quote(context.remote_root) + " && " + ssh::shell_command_line(cancel);
    std::string message = reason + " Job " + provider_job_id + " is no longer followed";
    // Only the reviewed cancel file, on a host whose key still verifies, may
    // be run: a refused key may be another host's, and changed files are
    // code nobody reviewed.
    const auto reviewed = reviewed_files_.find(provider_job_id);
    // Counts on wrapper_commands() listing the cancel command last: with four commands it is index
    // 3.
    const std::size_t cancel_role = config.wrapper_commands().size() - 1;
    // The sizes are compared before either list is indexed. If files 0 to 2 changed but file 3
    // hashes as before, the cancel runs; if file 3 changed, or no earlier digests are known, the
    // user only gets the command.
    const bool cancel_as_reviewed = installed && reviewed != reviewed_files_.end() &&
                                    installed->size() == reviewed->second.size() &&
                                    (*installed)[cancel_role] == reviewed->second[cancel_role];
    if (cancel_as_reviewed) {
        // Three outcomes are kept apart: empty for a host not reached, zero for a cancel accepted,
        // and any other number for a refusal.
        std::optional<std::int64_t> exit_status;
        try {
            ssh::SshCommandResult result =
                co_await run_unchecked(context.settings->connection, std::move(cancel), context.remote_root);
            exit_status = result.returncode;
        } catch (const ssh::SshError&) {
            // Not reached: said below as for any job left running.
        }
        // An empty optional never equals 0, so an unreached host falls through to the wording for
        // a job that may still be running.
        if (exit_status == 0)
            co_return message + "; its cancel wrapper, unchanged since the review, was asked to stop it at the site "
                                "and accepted.";
        message += exit_status ? "; its cancel wrapper, unchanged since the review, refused to stop it (exit " +
                                     std::to_string(*exit_status) + ")"
                               : "; its cancel wrapper, unchanged since the review, could not be reached";
    }
    // The common ending for each path on which no cancel was accepted, whether it was refused, not
    // reached or not tried.
    co_return message + ", and it may still run at the site. To stop it, on " + config.host + " run: " + how;
}

}  // namespace quvela::compute::custom
