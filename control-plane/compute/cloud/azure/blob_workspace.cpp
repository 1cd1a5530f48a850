/*
 * Stages job bundles as immutable blobs, fetches their outputs with checksum verification and
 * deletes stages again. Staging checks the bundle, uploads its files one after another and writes
 * the index blob last; large files go up as journaled blocks that an interrupted run can resume.
 * Each uploaded blob carries its SHA-256 in metadata, and an existing name is accepted only when
 * size and digest match. The stages_ map links a stage id to its profile, so fetching and cleanup
 * need a prior stage_bundle() or restore_stage() on the same object. Blocking client calls are
 * handed to offload() and awaited.
 */
#include "compute/cloud/azure/blob_workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/async.hpp"
#include "core/async_join.hpp"
#include "compute/cloud/azure/errors.hpp"
#include "compute/cloud/endpoints.hpp"
#include "compute/resume/journals.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace quvela::compute::cloud::azure {
namespace fs = std::filesystem;
namespace {

constexpr std::int64_t CHUNK = ssh::DEFAULT_TRANSFER_CHUNK_BYTES;
constexpr const char* DIFFERENT_CONTENT = "immutable Azure Blob stage name already exists with different content";
constexpr std::string_view JOURNAL_DIRECTORY = ".quvela-upload-journals";

// A blob without the key gives an empty string, which cannot equal a real digest, so a blob of
// unknown origin counts as different content. Lower-casing lets digests match whatever case they
// were stored in.
std::string metadata_digest(const std::map<std::string, std::string>& metadata) {
    auto it = metadata.find(std::string(AZURE_METADATA_SHA256_KEY));
    return it == metadata.end() ? std::string() : text::ascii_lower(it->second);
}

std::map<std::string, std::string> digest_metadata(const std::string& digest) {
    return {{std::string(AZURE_METADATA_SHA256_KEY), text::ascii_lower(digest)}};
}

}  // namespace

// Azure wants all block ids of one blob to have the same length, so the number is padded to 16 hex
// digits: 1 becomes 0000000000000001 and 26 becomes 000000000000001a. Resuming looks up
// uncommitted blocks by this text, so a new format would no longer find blocks staged under the
// old one. The client applies the Base64 step.
std::string block_id(std::int64_t number) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(number));
    return text;
}

namespace {

// Blocks in flight at once: the service's work on one overlaps the reading,
// hashing and sending of the next, at most this many blocks in memory.
constexpr std::size_t BLOCKS_AT_ONCE = 4;

struct BlockToStage {
    std::int64_t number = 0;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    // What the journal recorded for this number and the service holds
    // uncommitted under its id (its size), when either has one.
    std::optional<ssh::UploadPart> journaled;
    std::optional<std::int64_t> held;
};

// One block read, hashed and, unless the journal and the service both hold
// it already, sent: the part to record, or none when nothing was sent.
asio::awaitable<std::optional<ssh::UploadPart>> stage_block(std::shared_ptr<BlobServiceClient> blob,
                                                            std::string container, std::string name,
                                                            fs::path source, BlockToStage block) {
    // The work captures copies, so it does not depend on the caller's variables while it runs.
    auto work = [blob, container, name, source, block]() -> std::optional<ssh::UploadPart> {
        std::string bytes = read_bundle_range(source, block.offset, block.length);
        const std::string id = block_id(block.number);
        ssh::UploadPart record(block.number, block.offset, block.length, sha256_hex(bytes), id);
        // Skipping needs both witnesses. The journal entry must equal the record just built,
        // including the hash of the bytes read now, and the service must hold a block of exactly
        // this length. If the file changed or the service dropped the block, it is sent again
        // under the same id, which replaces the earlier uncommitted one.
        if (block.journaled && *block.journaled == record && block.held == block.length) return std::nullopt;
        blob->put_block(container, name, id, bytes);
        return record;
    };
    co_return co_await offload(std::move(work));
}

}  // namespace

AzureBlobWorkspace::AzureBlobWorkspace(std::shared_ptr<AzureClientFactory> factory) : factory_(std::move(factory)) {}

AzureBlobWorkspace::Target AzureBlobWorkspace::target(const AzureBatchProfileConfig& profile) const {
    return {factory_->blob(profile), profile.blob_container};
}

// Creates the blob only if the name is free. When the name is taken, the stored size and digest
// decide: equal content counts as success, so repeating a finished upload is harmless, and
// different content raises ValueError without overwriting anything.
asio::awaitable<void> AzureBlobWorkspace::_put_immutable(const Target& target, std::string name, std::string payload,
                                                         std::string digest) const {
    // The length is taken before the payload is moved into the work below, since the moved-from
    // string no longer holds it.
    const std::int64_t length = static_cast<std::int64_t>(payload.size());
    auto blob = target.blob;
    auto container = target.container;
    auto work1 = [blob, container, name, payload = std::move(payload), digest]() {
        try {
            blob->put_blob(container, name, payload, digest_metadata(digest), true);
            return false;
        } catch (const std::exception& error) {
            // Only the name-taken answer becomes a result. Other failures, such as a refused
            // login, go on to the caller.
            if (provider_failure(error) == ProviderFailure::exists) return true;
            throw;
        }
    };
    const bool exists = co_await offload(std::move(work1));
    if (!exists) co_return;
    auto work2 = [blob, container, name] { return blob->get_properties(container, name); };
    const BlobProperties properties = co_await offload(std::move(work2));
    if (metadata_digest(properties.metadata) != text::ascii_lower(digest) || properties.size != length)
        throw ValueError(DIFFERENT_CONTENT);
}

// There are three outcomes: false when the blob does not exist, true when size and digest both
// match, and ValueError when the name holds something else. Callers can therefore read false as
// missing and nothing more.
asio::awaitable<bool> AzureBlobWorkspace::_blob_verified(const Target& target, std::string name, std::int64_t size,
                                                         std::string digest) const {
    auto blob = target.blob;
    auto container = target.container;
    auto work3 = [blob, container, name]() -> std::optional<BlobProperties> {
        try {
            return blob->get_properties(container, name);
        } catch (const std::exception& error) {
            if (provider_failure(error) == ProviderFailure::not_found) return std::nullopt;
            throw;
        }
    };
    const std::optional<BlobProperties> properties = co_await offload(std::move(work3));
    if (!properties) co_return false;
    if (properties->size != size || metadata_digest(properties->metadata) != text::ascii_lower(digest))
        throw ValueError(DIFFERENT_CONTENT);
    co_return true;
}

// Uploads one file so that an interrupted run can continue. It returns early if the blob is
// already right, uses a single put for small files, and otherwise stages blocks, rechecks the
// source file, commits the block list and verifies the result. The blob becomes visible only at
// the commit, so a failure before that leaves no partial content under the name.
asio::awaitable<void> AzureBlobWorkspace::_put_immutable_file(const Target& target, std::string name, fs::path source,
                                                              std::int64_t size, std::string digest,
                                                              fs::path journal_directory) const {
    const std::string identity = target.blob->account_url() + "/" + target.container + "/" + name;
    // The journal file is named by the hash of the blob's full address, which gives each target
    // blob its own journal and keeps slashes out of the file name. Size and digest are part of the
    // upload identity as well, so the journal is tied to this content and not just to the name.
    const ssh::ResumableUpload journal(journal_directory / (sha256_hex(identity) + ".json"),
                                       ssh::UploadIdentity(identity, size, digest));
    auto blob = target.blob;
    auto container = target.container;
    if (co_await _blob_verified(target, name, size, digest)) {
        // A journal can still be here if an earlier run stopped after the commit but before its
        // last step; it is closed now because nothing is left to resume.
        if (fs::exists(journal.journal())) {
            // Capturing the journal by reference works because it lives in this coroutine's frame,
            // which stays alive while the work is awaited.
            auto work4 = [&journal] {
                journal.prepare();
                journal.finish();
            };
            co_await offload(std::move(work4));
        }
        co_return;
    }
    // A file of exactly CHUNK bytes still takes this path; one byte more goes to block staging. No
    // journal is made here, because a single put either stores the whole blob or nothing.
    if (size <= CHUNK) {
        auto work5 = [source, size] { return read_bundle_range(source, 0, size); };
        std::string payload = co_await offload(std::move(work5));
        co_await _put_immutable(target, name, std::move(payload), digest);
        co_return;
    }
    auto work6 = [&journal, journal_directory] {
        files::create_private_directories(journal_directory);
        ssh::UploadResumeState state = journal.prepare();
        // Azure block uploads have no session to open on the service, so a fixed marker fills the
        // journal's session field. A session already recorded is kept.
        if (!state.session_id) state = journal.set_session(std::string(BLOCK_SESSION));
        return state;
    };
    const ssh::UploadResumeState state = co_await offload(std::move(work6));
    // Indexed by block number so the loop below can pair each block with its earlier record.
    std::map<std::int64_t, ssh::UploadPart> parts;
    for (const auto& part : state.parts) parts.emplace(part.number, part);

    auto work7 = [blob, container, name]() -> std::map<std::string, std::int64_t> {
        try {
            return blob->get_block_list(container, name).uncommitted;
        } catch (const std::exception& error) {
            // A name with no blocks yet answers not found. The empty map then makes each block
            // look unsent.
            if (provider_failure(error) == ProviderFailure::not_found) return {};
            throw;
        }
    };
    const std::map<std::string, std::int64_t> uncommitted = co_await offload(std::move(work7));

    std::vector<std::string> ids;
    // Numbers start at 1 and the last block takes the remainder. A file of two and a half chunks
    // gives blocks 1, 2 and 3 at offsets 0, CHUNK and 2 * CHUNK, the third half as long. Ten
    // chunks run as batches of 4, 4 and 2.
    for (std::int64_t offset = 0, number = 1; offset < size;) {
        std::vector<asio::awaitable<std::optional<ssh::UploadPart>>> batch;
        for (; offset < size && batch.size() < BLOCKS_AT_ONCE; offset += CHUNK, ++number) {
            BlockToStage block{number, offset, std::min(CHUNK, size - offset), std::nullopt, std::nullopt};
            if (const auto journaled = parts.find(number); journaled != parts.end()) block.journaled = journaled->second;
            // The id is listed even when the block turns out to be staged already, because the
            // commit must name the whole content in order.
            ids.push_back(block_id(number));
            if (const auto held = uncommitted.find(ids.back()); held != uncommitted.end()) block.held = held->second;
            batch.push_back(stage_block(blob, container, name, source, std::move(block)));
        }
        std::vector<Outcome<std::optional<ssh::UploadPart>>> outcomes = co_await each_to_its_end(std::move(batch));
        // Every block the service acknowledged is recorded, also when another
        // of the batch failed, so that a resume sends only what is missing.
        auto work10 = [&journal, &outcomes] {
            // An empty inner value means the block was skipped and is in the journal already.
            // Recording happens here after the batch has ended, not inside stage_block(), so the
            // journal is not written by several blocks at once.
            for (const auto& outcome : outcomes)
                if (outcome.value && *outcome.value) journal.record_part(**outcome.value);
        };
        co_await offload(std::move(work10));
        // Failures are raised only after the journal is up to date. If several blocks failed, the
        // lowest-numbered one is reported.
        for (const auto& outcome : outcomes)
            if (outcome.failure) std::rethrow_exception(outcome.failure);
    }

    // The blocks were read at different moments, some perhaps in an earlier run, so the file is
    // measured and hashed once more before the commit. Without this, a file edited meanwhile could
    // be published as a mix of old and new blocks under the old digest.
    auto work11 = [source] { return std::pair{bundle_file_size(source), sha256_file(source)}; };
    const auto [size_now, digest_now] = co_await offload(std::move(work11));
    if (size_now != size || digest_now != text::ascii_lower(digest)) {
        auto work12 = [blob, container, name, &journal] {
            try {
                blob->delete_blob(container, name, std::nullopt);
            } catch (const std::exception& error) {
                // With nothing committed under the name, the delete answers not found, which is as
                // good as deleted here.
                if (provider_failure(error) != ProviderFailure::not_found) throw;
            }
            journal.finish();
        };
        co_await offload(std::move(work12));
        throw ValueError("bundle file changed during Azure block staging");
    }
    auto work13 = [blob, container, name, ids, digest] {
        try {
            // The commit joins the staged blocks in the order of ids and attaches the digest
            // metadata, which the verification below reads back.
            blob->put_block_list(container, name, ids, digest_metadata(digest), true);
        } catch (const std::exception& error) {
            // Another writer committed first; the check below judges it.
            if (provider_failure(error) != ProviderFailure::exists) throw;
        }
    };
    co_await offload(std::move(work13));
    // False can only mean that the blob is missing after the commit; wrong content has already
    // thrown inside the call.
    if (!co_await _blob_verified(target, name, size, digest))
        throw ValueError("committed Azure stage blob could not be verified");
    // The journal is closed only after verification, so a stop at an earlier step leaves it for
    // the next run.
    auto work14 = [&journal] { journal.finish(); };
    co_await offload(std::move(work14));
}

// Stages the whole bundle under a prefix derived from profile and stage id. It can be repeated
// with the same stage id: files already stored are verified and skipped, and unfinished ones
// resume from their journals.
asio::awaitable<CloudStage> AzureBlobWorkspace::stage_bundle(JobBundle bundle, ManagedProfileConfig managed,
                                                             Uuid stage_id) {
    const auto* found = std::get_if<AzureBatchProfileConfig>(&managed);
    if (!found) throw ValueError("the Blob workspace needs an Azure Batch profile");
    const AzureBatchProfileConfig profile = *found;
    const Target where = target(profile);

    // The manifest is checked before the first upload, so a damaged bundle leaves nothing in the
    // container.
    auto work15 = [bundle] { return check_bundle(bundle, "bundle manifest checksum mismatch before Blob staging"); };
    const CheckedBundle checked = co_await offload(std::move(work15));
    const fs::path& root = checked.root;
    const std::string prefix = stage_prefix(profile, stage_id);
    // The journals sit beside the bundle root rather than in it, so they do not add files to the
    // bundle being staged.
    const fs::path journals = root.parent_path() / std::string(JOURNAL_DIRECTORY);
    std::vector<StagedFile> staged;
    for (const auto& file : checked.files) {
        // This one digest serves as journal identity, blob metadata and index entry, which keeps
        // the three in agreement.
        auto work17 = [path = file.absolute] { return sha256_file(path); };
        const std::string digest = co_await offload(std::move(work17));
        staged.push_back({file.path, file.size, digest});
        co_await _put_immutable_file(where, bundle_object_name(prefix, file.path), file.absolute,
                                     static_cast<std::int64_t>(file.size), digest, journals);
    }
    std::string index = stage_index_bytes(bundle.id, stage_id, text::ascii_lower(bundle.manifest_sha256), staged);
    const std::string index_digest = sha256_hex(index);
    // The index goes last, so its presence shows that the files it lists were uploaded before it.
    co_await _put_immutable(where, stage_index_object_name(prefix), std::move(index), index_digest);
    // The profile is remembered only after full success; a failed staging adds no entry for later
    // calls to use.
    stages_[stage_id] = profile;
    co_return CloudStage{stage_id, bundle.id, stage_uri(profile, stage_id), bundle.manifest_sha256};
}

// The reference points into stages_, so callers that suspend take a copy first, as fetch_files()
// and cleanup_stage() do.
const AzureBatchProfileConfig& AzureBlobWorkspace::_profile_for(const CloudStage& stage) const {
    const auto it = stages_.find(stage.id);
    if (it == stages_.end()) throw LookupError("Azure Blob stage context is unavailable; restore it first");
    return it->second;
}

// Makes a stage known again, for example after a restart. The URI is recomputed from the profile
// and must equal the recorded one, so a profile for another account or container cannot be
// attached to the stage.
void AzureBlobWorkspace::restore_stage(const CloudStage& stage, const ManagedProfileConfig& managed) {
    const auto* profile = std::get_if<AzureBatchProfileConfig>(&managed);
    if (!profile || stage_uri(*profile, stage.id) != stage.uri)
        throw ValueError("Azure Blob stage URI does not match the compute profile");
    stages_[stage.id] = *profile;
}

// Follows the service's markers until a page has none and returns all items together. A stage with
// no blobs gives an empty list.
asio::awaitable<std::vector<BlobItem>> AzureBlobWorkspace::_list(const Target& target, std::string prefix) const {
    std::vector<BlobItem> items;
    std::optional<std::string> marker;
    auto blob = target.blob;
    auto container = target.container;
    while (true) {
        auto work18 = [blob, container, prefix, marker] { return blob->list_blobs(container, prefix, marker); };
        BlobPage page = co_await offload(std::move(work18));
        for (auto& item : page.items) items.push_back(std::move(item));
        if (!page.next_marker) break;
        // A service that returns the marker it was just given would keep this loop running forever
        // and grow the list with the same page.
        if (page.next_marker == marker) throw RuntimeError("Azure Blob listing did not advance");
        marker = page.next_marker;
    }
    co_return items;
}

// Downloads selected outputs, or all of them, into the destination and checks each against the
// digest in its metadata. An error stops the run without returning a result; files finished before
// it stay on disk.
asio::awaitable<SyncResult> AzureBlobWorkspace::fetch_files(CloudStage stage, ArtifactSelection selection,
                                                            fs::path destination) {
    const AzureBatchProfileConfig profile = _profile_for(stage);
    const Target where = target(profile);
    const std::string prefix = stage_prefix(profile, stage.id) + "/outputs/";
    // The set drops duplicate names, so a name selected twice is fetched once, and it fixes the
    // order of downloads.
    std::set<std::string> names;
    const auto add = [&names](std::string name) {
        // Listed and requested names pass the same test. A name that is not a normalized relative
        // path is refused before it can be turned into a local path.
        if (!normalized_relative_name(name)) throw ValueError("blob name must be a normalized relative path");
        names.insert(std::move(name));
    };
    if (selection.include_all) {
        const std::vector<BlobItem> listed = co_await _list(where, prefix);
        for (const auto& item : listed)
            if (item.name.starts_with(prefix) && item.name.size() > prefix.size()) add(item.name.substr(prefix.size()));
    } else {
        for (const auto& name : selection.logical_names) add(name);
    }
    auto work19 = [destination] {
        // The directory must exist first, because canonical() fails on a missing path.
        fs::create_directories(destination);
        return fs::canonical(destination);
    };
    const fs::path root = co_await offload(std::move(work19));
    SyncResult result;
    auto blob = where.blob;
    auto container = where.container;
    for (const auto& name : names) {
        auto work20 = [root, name] { return checked_artifact_target(root, name); };
        const fs::path target_path = co_await offload(std::move(work20));
        const std::string blob_name = prefix + name;
        auto work21 = [blob, container, blob_name] { return blob->get_properties(container, blob_name); };
        const BlobProperties properties = co_await offload(std::move(work21));
        const std::string digest = metadata_digest(properties.metadata);
        // The digest is what the download is checked against, so an output without a well-formed
        // one is refused before its content is requested.
        if (!is_lower_hex64(digest)) throw ValueError("Azure Blob output is missing a valid Quvela checksum: " + name);
        // The ETag is part of the download's identity. If the output is overwritten between two
        // runs, the identity changes and no longer matches progress made on the older blob.
        const std::string source = blob->account_url() + "/" + container + "/" + blob_name + "#etag=" +
                                   properties.etag.value_or("unknown");
        const ssh::ResumableDownload download(target_path, ssh::TransferIdentity(source, properties.size, digest));
        ssh::FetchRange reader = [blob, container, blob_name](std::int64_t offset,
                                                              std::int64_t count) -> asio::awaitable<std::string> {
            auto work22 = [blob, container, blob_name, offset, count] {
                return blob->get_range(container, blob_name, offset, count);
            };
            co_return co_await offload(std::move(work22));
        };
        const std::string checksum_failure = "Azure Blob artifact checksum verification failed: " + name;
        co_await ssh::fetch_into_result(download, std::move(reader), CHUNK, checksum_failure, result);
    }
    // Reached only when each download returned without throwing. A selection that yields no names
    // also ends here as verified.
    result.verified = true;
    co_return result;
}

// Deletes the blobs of a stage and forgets it. It returns false at the first delete that fails,
// leaving later items and the stages_ entry in place, so the call can be repeated.
asio::awaitable<bool> AzureBlobWorkspace::cleanup_stage(CloudStage stage) {
    const AzureBatchProfileConfig profile = _profile_for(stage);
    const Target where = target(profile);
    // The closing slash keeps out names that merely begin with the same text as this stage's
    // prefix.
    const std::string prefix = stage_prefix(profile, stage.id) + "/";
    const std::vector<BlobItem> items = co_await _list(where, prefix);
    // All names are checked before the first delete, so one unexpected name stops the cleanup with
    // nothing removed.
    for (const auto& item : items)
        if (!item.name.starts_with(prefix)) throw ValueError("Azure Blob cleanup listing escaped the stage prefix");
    auto blob = where.blob;
    auto container = where.container;
    for (const auto& item : items) {
        auto work23 = [blob, container, item] {
            try {
                // Passing the listed ETag makes the delete conditional: a blob replaced since the
                // listing is kept, and the cleanup reports false. An item listed without an ETag
                // is deleted unconditionally.
                blob->delete_blob(container, item.name, item.etag);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        };
        if (!co_await offload(std::move(work23))) co_return false;
    }
    stages_.erase(stage.id);
    co_return true;
}

}  // namespace quvela::compute::cloud::azure
