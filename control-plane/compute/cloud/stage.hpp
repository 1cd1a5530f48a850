// The managed-batch contract: the staged-bundle record `CloudStage`, what a
// batch gateway reports, the two protocols the backend drives (the object
// store's workspace and the batch service's gateway), the object-store stage
// layout with its canonical index `stage.json`, the one sorted walk over a
// bundle that every workspace stages from, and the worker's argument vector.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/cloud/profiles.hpp"
#include "compute/protocol/contract.hpp"
#include "compute/resume/journals.hpp"

namespace quvela::compute::cloud {

namespace asio = boost::asio;

struct CloudStage {
    Uuid id;
    Uuid bundle_id;
    std::string uri;
    std::string manifest_sha256;

    bool operator==(const CloudStage&) const = default;
    static constexpr auto schema() {
        using R = CloudStage;
        using domain::field;
        return domain::record<R>("CloudStage", field("id", &R::id, {.required = true}),
                                 field("bundle_id", &R::bundle_id, {.required = true}),
                                 field("uri", &R::uri, {.required = true, .min_length = 1, .max_length = 4096}),
                                 field("manifest_sha256", &R::manifest_sha256,
                                       {.required = true, .pattern = domain::checks::ANY_CASE_HEX64}));
    }
};

struct ManagedBatchDiscovery {
    std::string provider;
    std::vector<std::string> queues;
    std::vector<std::string> accelerators;
    std::vector<std::string> warnings;

    bool operator==(const ManagedBatchDiscovery&) const = default;
    static constexpr auto schema() {
        using R = ManagedBatchDiscovery;
        using domain::field;
        return domain::record<R>("ManagedBatchDiscovery",
                                 field("provider", &R::provider, {.required = true, .min_length = 1, .max_length = 64}),
                                 field("queues", &R::queues), field("accelerators", &R::accelerators),
                                 field("warnings", &R::warnings));
    }
};

struct ManagedBatchSnapshot {
    std::string provider_job_id;
    JobState state = JobState::queued;
    std::string provider_state;
    std::optional<std::int64_t> exit_code;
    std::string message;

    bool operator==(const ManagedBatchSnapshot&) const = default;
    static constexpr auto schema() {
        using R = ManagedBatchSnapshot;
        using domain::field;
        return domain::record<R>(
            "ManagedBatchSnapshot",
            field("provider_job_id", &R::provider_job_id, {.required = true, .min_length = 1, .max_length = 1024}),
            field("state", &R::state, {.required = true}),
            field("provider_state", &R::provider_state, {.required = true, .min_length = 1, .max_length = 255}),
            field("exit_code", &R::exit_code), field("message", &R::message, {.max_length = 4000}));
    }
};

// The object store of one provider. Operations run on the event loop; the
// blocking provider calls inside go to the worker pool.
class CloudObjectWorkspace {
public:
    virtual ~CloudObjectWorkspace() = default;
    // Writes every regular file of the bundle, then the stage index; a
    // repeat for the same bundle and stage id changes nothing.
    virtual asio::awaitable<CloudStage> stage_bundle(JobBundle bundle, ManagedProfileConfig profile,
                                                     Uuid stage_id) = 0;
    // The selected objects below "outputs/", each verified by size and SHA-256.
    virtual asio::awaitable<SyncResult> fetch_files(CloudStage stage, ArtifactSelection selection,
                                                    std::filesystem::path destination) = 0;
    // True when every object below the stage prefix was removed.
    virtual asio::awaitable<bool> cleanup_stage(CloudStage stage) = 0;
    // Whether restore_stage does anything: a workspace without it needs no
    // restoration after a restart.
    virtual bool restores_stages() const { return false; }
    // Registers a persisted stage with its configuration; refuses a stage
    // whose URI is not the one this configuration gives its id.
    virtual void restore_stage(const CloudStage& stage, const ManagedProfileConfig& profile);
};

// The batch service of one provider.
class ManagedBatchGateway {
public:
    virtual ~ManagedBatchGateway() = default;
    virtual asio::awaitable<ManagedBatchDiscovery> discover(ManagedProfileConfig profile) = 0;
    // The provider's request of a staged job (a pure function of its
    // arguments); ValueError for a job the provider cannot run.
    virtual Json build_request(const StagedJob& staged, const CloudStage& stage,
                               const ManagedProfileConfig& profile) const = 0;
    // Create-or-verify under the idempotency key: a repeat with the same
    // request gives the first job's id; another request under the key is
    // refused; an outcome it cannot settle fails and is never resubmitted.
    virtual asio::awaitable<std::string> submit(ManagedProfileConfig profile, Json request,
                                                std::string idempotency_key) = 0;
    virtual asio::awaitable<ManagedBatchSnapshot> status(ManagedProfileConfig profile,
                                                         std::string provider_job_id) = 0;
    // The job's events with sequences above the cursor, ascending.
    virtual asio::awaitable<std::vector<BackendEvent>> events(ManagedProfileConfig profile,
                                                              std::string provider_job_id, Nat cursor) = 0;
    // True when a cancellation was requested, false when the job was terminal.
    virtual asio::awaitable<bool> cancel(ManagedProfileConfig profile, std::string provider_job_id) = 0;
    virtual asio::awaitable<bool> cleanup(ManagedProfileConfig profile, std::string provider_job_id) = 0;
    // True: the gateway itself delivers the terminal state event, and only
    // after the job's log events are exhausted.
    virtual bool authoritative_terminal_events() const { return false; }
    // The sequence of that terminal event, when the gateway numbers it the
    // same for every job: a stream whose cursor is at or past it after a
    // terminal status has nothing more to receive.
    virtual std::optional<Nat> terminal_event_sequence() const { return std::nullopt; }
};

// ------------------------------------------------------------ stage layout

inline constexpr std::string_view METADATA_SHA256_KEY = "quvela-sha256";
inline constexpr std::string_view STAGE_INDEX_SCHEMA_VERSION = "1.0";
inline constexpr std::size_t STAGE_INDEX_MAX_BYTES = 16777216;
inline constexpr std::size_t STAGE_INDEX_MAX_FILES = 100000;

// OBJECT_PREFIX/stages/STAGE_ID
std::string stage_prefix(const ManagedProfileConfig& profile, const Uuid& stage_id);
// s3://BUCKET/PREFIX, gs://BUCKET/PREFIX or BLOB_ACCOUNT_URL/CONTAINER/PREFIX.
std::string stage_uri(const ManagedProfileConfig& profile, const Uuid& stage_id);
std::string bundle_object_name(std::string_view stage_prefix, std::string_view path);
std::string stage_index_object_name(std::string_view stage_prefix);
std::string output_object_name(std::string_view stage_prefix, std::string_view name);

// One file of a bundle as the stage lists it.
struct StagedFile {
    std::string path;  // below the bundle root, "/"-separated
    std::uint64_t size = 0;
    std::string sha256;  // lower case
};

// Orders bundle paths component by component, each by code point (so
// "a/b" comes before "a.txt").
bool bundle_path_less(std::string_view a, std::string_view b);

// The stage index's exact bytes: canonical JSON (sorted keys, "," and ":",
// non-ASCII as \u escapes, no trailing newline), files in bundle path
// order whatever order they are given in.
std::string stage_index_bytes(const Uuid& bundle_id, const Uuid& stage_id, std::string_view manifest_sha256,
                              std::vector<StagedFile> files);

// A regular file found below a bundle root.
struct BundleFile {
    std::string path;  // relative, "/"-separated
    std::filesystem::path absolute;
    std::uint64_t size = 0;
};

// Every regular file below `root`, hidden ones included, in bundle path
// order. A symbolic link anywhere, another kind of file, or a name that is
// not UTF-8 is refused with a ValueError; so is a bundle without
// manifest.json at its root or with more than STAGE_INDEX_MAX_FILES files.
std::vector<BundleFile> walk_bundle(const std::filesystem::path& root);
// The walk with each file's digest, read without following links (blocking).
std::vector<StagedFile> hash_bundle(const std::filesystem::path& root);

// A bundle as every workspace stages it: its resolved root and its files.
// The root and the manifest must resolve, the manifest must lie within the
// root ("bundle manifest escapes the bundle root") and carry the bundle's
// digest (else `mismatch`), and the walk refuses a symbolic link anywhere
// ("bundle staging rejects symbolic links"). Blocking.
struct CheckedBundle {
    std::filesystem::path root;
    std::vector<BundleFile> files;
};
CheckedBundle check_bundle(const JobBundle& bundle, std::string_view mismatch);

// `length` bytes of a bundle file from `offset`, opened without following a
// link, and a file's size as lstat gives it. Blocking.
std::string read_bundle_range(const std::filesystem::path& path, std::int64_t offset, std::int64_t length);
std::int64_t bundle_file_size(const std::filesystem::path& path);

// The digests of such a range, read in 1 MiB pieces through one buffer, so
// that a block or part can be sent from the file afterwards without a copy
// of its own in memory: the SHA-256 (hexadecimal) and, when asked, the raw
// MD5 of the same bytes, which the service checks against what it got (a
// file changed in between is refused there). Blocking.
struct RangeDigests {
    std::string sha256;
    std::string md5;
};
RangeDigests digest_bundle_range(const std::filesystem::path& path, std::int64_t offset, std::int64_t length,
                                 bool with_md5);

// 64 lower-case hexadecimal digits: a digest as the stage metadata holds it.
bool is_lower_hex64(std::string_view text);

// An output's name below "outputs/": not empty, not ".", not absolute, no
// empty, "." or ".." component, no NUL (so equal to its normalized form).
bool normalized_relative_name(std::string_view name);
// The object-name rule of outputs: a normalised relative path, else
// ValueError "object name must be a normalized relative path".
void check_object_name(std::string_view name);
// The local file of output `name` under the resolved destination `root`,
// its parent directories made: a symbolic link on the way or at the file,
// or a parent outside `root`, is refused with ValueError "artifact
// destination escapes the selected directory" before anything is made
// where a link points.
std::filesystem::path checked_artifact_target(const std::filesystem::path& root, std::string_view name);

// The worker's argument vector: the executable, "--stage-uri" URI,
// "--manifest-sha256" DIGEST (lower case), then, for AWS with an expected
// bucket owner only, "--expected-bucket-owner" ACCOUNT, then "--" and the
// staged job's command.
std::vector<std::string> _bootstrap_arguments(const StagedJob& staged, const CloudStage& stage,
                                              const std::string& executable,
                                              const std::optional<std::string>& expected_bucket_owner = {});

}  // namespace quvela::compute::cloud

extern template struct quvela::domain::RecordIo<quvela::compute::cloud::CloudStage>;
extern template struct quvela::domain::RecordIo<quvela::compute::cloud::ManagedBatchDiscovery>;
extern template struct quvela::domain::RecordIo<quvela::compute::cloud::ManagedBatchSnapshot>;
