/*
 * Copies a bundle into a blob container under one prefix per stage, and reads outputs back from or
 * deletes that same prefix. Staging hashes and uploads the files one after another and writes the
 * index last, so a failed file leaves this run without an index. The profile of a stage is kept in
 * memory under its id; staging or restoring must have put it there before a fetch or a cleanup can
 * run. Blocking client and disk work is handed to worker threads through offload, with the
 * coroutines continuing on the event loop. Writes are create-only, so repeating a staging with
 * equal content succeeds and differing content throws.
 */
#include "compute/cloud/azure/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <cstdio>
#include <set>

#include "core/async.hpp"
#include "core/async_join.hpp"
#include "compute/cloud/azure/errors.hpp"
#include "compute/resume/journals.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "portable/stage_layout.hpp"

namespace quvela::compute::cloud::azure {
namespace fs = std::filesystem;
namespace {

// Serves three ends: the largest file sent in a single put, the block size above that, and the
// chunk size of a fetch. A file of 8388609 bytes therefore becomes two blocks, of 8388608 bytes
// and 1 byte.
constexpr std::int64_t CHUNK = ssh::DEFAULT_TRANSFER_CHUNK_BYTES;
constexpr const char* DIFFERENT_CONTENT = "immutable Azure Blob stage name already exists with different content";
constexpr std::string_view JOURNAL_DIRECTORY = ".quvela-upload-journals";

// A blob without the key gives an empty string, which matches no SHA-256, so the callers treat it
// as other content or as an output without a checksum. Lower-casing makes the comparison
// independent of the writer's case.
std::string metadata_digest(const std::map<std::string, std::string>& metadata) {
    auto it = metadata.find(std::string(stage_layout::AZURE_METADATA_SHA256_KEY));
    return it == metadata.end() ? std::string() : text::ascii_lower(it->second);
}

std::map<std::string, std::string> digest_metadata(const std::string& digest) {
    return {{std::string(stage_layout::AZURE_METADATA_SHA256_KEY), text::ascii_lower(digest)}};
}

}  // namespace

// Azure requires all block ids of one blob to have the same length, hence the zero padding: block
// 10 is 000000000000000a and block 16 is 0000000000000010.
std::string block_id(std::int64_t number) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(number));
    return text;
}

namespace {

// Blocks in flight at once: the service's work on some overlaps the
// reading, hashing and sending of others.
constexpr std::size_t BLOCKS_AT_ONCE = 4;

// The blocks of one file, shared by the lanes that send them. Each lane
// takes the next block nobody has taken, hashes it, sends it from the file
// unless the journal and the service both hold it already, and records it
// in the journal before it takes another: a slow block holds up only its
// own lane, and every block the service acknowledged is journaled whatever
// another lane meets. Lanes take blocks on the event loop; the journal is
// written from the worker threads, one record at a time.
struct BlockLanes {
    std::shared_ptr<BlobServiceClient> blob;
    std::string container;
    std::string name;
    fs::path source;
    std::int64_t size = 0;
    // The two maps and the journal belong to the coroutine that starts the lanes. It waits for
    // every lane to end, so these plain pointers stay valid while a lane runs.
    const std::map<std::int64_t, ssh::UploadPart>* journaled = nullptr;
    // What the service holds uncommitted: block id to size.
    const std::map<std::string, std::int64_t>* held = nullptr;
    const ssh::ResumableUpload* journal = nullptr;
    std::int64_t next_number = 1;
    // Set by the first lane that fails. The others finish the block they hold and then take no
    // more.
    bool failed = false;
    // Guards writes to the journal only; hashing and sending run outside it, so they still
    // overlap.
    std::mutex journal_mutex;
};

asio::awaitable<void> block_lane(BlockLanes& lanes) {
    // No suspension lies between this test and the increment below, so two lanes cannot take the
    // same number. With 8388609 bytes, blocks 1 and 2 start at 0 and 8388608 and pass; block 3
    // would start at 16777216 and ends the loop.
    while (!lanes.failed && (lanes.next_number - 1) * CHUNK < lanes.size) {
        const std::int64_t number = lanes.next_number++;
        const std::int64_t offset = (number - 1) * CHUNK;
        auto work = [&lanes, number, offset] {
            // The last block may be shorter: for 8388609 bytes, block 2 has length min(8388608, 1)
            // = 1.
            const std::int64_t length = std::min(CHUNK, lanes.size - offset);
            const std::string id = block_id(number);
            // Hashed afresh even when the journal knows the block, because the file may have
            // changed since the earlier run. The SHA-256 goes into the journal record and the MD5
            // goes with the block to the service.
            const RangeDigests digests = digest_bundle_range(lanes.source, offset, length, true);
            ssh::UploadPart record(number, offset, length, digests.sha256, id);
            const auto journaled = lanes.journaled->find(number);
            const auto held = lanes.held->find(id);
            // Neither side is enough alone. The service's list gives a size but no content hash,
            // and the journal cannot tell whether the service still keeps the uncommitted block.
            if (journaled != lanes.journaled->end() && journaled->second == record && held != lanes.held->end() &&
                held->second == length)
                return;
            lanes.blob->put_block(lanes.container, lanes.name, id,
                                  https::FileRange(lanes.source, static_cast<std::uint64_t>(offset),
                                                   static_cast<std::uint64_t>(length)),
                                  digests.md5);
            // Reached only when put_block returned without throwing, so a block whose send failed
            // is not recorded by this run.
            std::lock_guard lock(lanes.journal_mutex);
            lanes.journal->record_part(record);
        };
        try {
            co_await offload(std::move(work));
        } catch (...) {
            lanes.failed = true;
            throw;
        }
    }
}

}  // namespace

AzureBlobWorkspace::AzureBlobWorkspace(std::shared_ptr<AzureClientFactory> factory) : factory_(std::move(factory)) {}

AzureBlobWorkspace::Target AzureBlobWorkspace::target(const AzureBatchProfileConfig& profile) const {
    return {factory_->blob(profile), profile.blob_container};
}

// Tries a create-only put first and looks at the existing blob only when the name is taken. An
// existing blob with the same digest and length counts as success, which makes a repeated call
// harmless; anything else throws.
asio::awaitable<void> AzureBlobWorkspace::_put_immutable(const Target& target, std::string name, std::string payload,
                                                         std::string digest) const {
    // Taken before the payload is moved into the work below, since the later size check still
    // needs it.
    const std::int64_t length = static_cast<std::int64_t>(payload.size());
    auto blob = target.blob;
    auto container = target.container;
    auto work1 = [blob, container, name, payload = std::move(payload), digest]() {
        try {
            blob->put_blob(container, name, payload, digest_metadata(digest), true);
            return false;
        } catch (const std::exception& error) {
            // Only a taken name becomes a result. Other failures, such as a refused login, go on
            // to the caller.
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

// Has three outcomes: false when no blob has the name, true when size and digest both match, and
// an exception when the name holds something else. Callers may therefore read false as a free
// name.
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

// Stores one file, or accepts the blob already there. Large files go through a fixed order:
// prepare the journal, ask which blocks the service holds, run the lanes, hash the source again,
// commit the block list, verify the blob, and drop the journal. A failure before the last step
// leaves the journal for the next run, except when the source itself changed.
asio::awaitable<void> AzureBlobWorkspace::_put_immutable_file(const Target& target, std::string name, fs::path source,
                                                              std::int64_t size, std::string digest,
                                                              fs::path journal_directory) const {
    // Account, container and blob name together identify the upload, so the same file staged
    // elsewhere gets its own journal. The identity contains slashes and is hashed to make a plain
    // file name.
    const std::string identity = target.blob->account_url() + "/" + target.container + "/" + name;
    const ssh::ResumableUpload journal(journal_directory / (sha256_hex(identity) + ".json"),
                                       ssh::UploadIdentity(identity, size, digest));
    auto blob = target.blob;
    auto container = target.container;
    if (co_await _blob_verified(target, name, size, digest)) {
        // A run that committed the blob but stopped before dropping its journal leaves one behind;
        // it is cleared here because no upload will follow.
        if (fs::exists(journal.journal())) {
            auto work4 = [&journal] {
                journal.prepare();
                journal.finish();
            };
            co_await offload(std::move(work4));
        }
        co_return;
    }
    // A file of exactly CHUNK bytes still goes in one put, and so does an empty one. The block
    // path below therefore starts with at least two blocks.
    if (size <= CHUNK) {
        auto work5 = [source, size] { return read_bundle_range(source, 0, size); };
        std::string payload = co_await offload(std::move(work5));
        co_await _put_immutable(target, name, std::move(payload), digest);
        co_return;
    }
    auto work6 = [&journal, journal_directory] {
        // The journal file lives in this directory, so it has to exist before the journal is first
        // written.
        files::create_private_directories(journal_directory);
        ssh::UploadResumeState state = journal.prepare();
        // A resumed journal already has its session and keeps it; only a fresh one is given the
        // constant.
        if (!state.session_id) state = journal.set_session(std::string(BLOCK_SESSION));
        return state;
    };
    const ssh::UploadResumeState state = co_await offload(std::move(work6));
    std::map<std::int64_t, ssh::UploadPart> parts;
    for (const auto& part : state.parts) parts.emplace(part.number, part);

    auto work7 = [blob, container, name]() -> std::map<std::string, std::int64_t> {
        try {
            return blob->get_block_list(container, name).uncommitted;
        } catch (const std::exception& error) {
            // When the service knows neither a blob nor uncommitted blocks under the name, it
            // answers not found. That is the normal case for a first upload and means that nothing
            // is held.
            if (provider_failure(error) == ProviderFailure::not_found) return {};
            throw;
        }
    };
    const std::map<std::string, std::int64_t> uncommitted = co_await offload(std::move(work7));

    BlockLanes lanes;
    lanes.blob = blob;
    lanes.container = container;
    lanes.name = name;
    lanes.source = source;
    lanes.size = size;
    lanes.journaled = &parts;
    lanes.held = &uncommitted;
    lanes.journal = &journal;
    std::vector<asio::awaitable<bool>> running;
    // The lanes share this frame's locals by reference. Waiting for each one to end, even after
    // another has failed, keeps those locals alive until no worker uses them.
    for (std::size_t n = 0; n < BLOCKS_AT_ONCE; ++n) running.push_back(completion_of(block_lane(lanes)));
    const std::vector<Outcome<bool>> outcomes = co_await each_to_its_end(std::move(running));
    std::exception_ptr failure;
    // Keeps the first failure in lane order but does not throw yet: the check of the source below
    // decides which error the caller should see.
    for (const auto& outcome : outcomes)
        if (outcome.failure && !failure) failure = outcome.failure;
    std::vector<std::string> ids;
    // The committed content follows the order of this list, not the order in which the lanes sent
    // the blocks. For 16777217 bytes it holds the ids of blocks 1, 2 and 3.
    for (std::int64_t number = 1; (number - 1) * CHUNK < size; ++number) ids.push_back(block_id(number));

    // Blocks are hashed, then sent from the file: a file changed in between
    // has a block refused for its MD5, which is the change and is reported
    // as such.
    auto work11 = [source] { return std::pair{bundle_file_size(source), sha256_file(source)}; };
    const auto [size_now, digest_now] = co_await offload(std::move(work11));
    const bool changed = size_now != size || digest_now != text::ascii_lower(digest);
    // The source is intact, so the fault lay elsewhere. The journal and the acknowledged blocks
    // stay, and the next staging can continue from them.
    if (failure && !changed) std::rethrow_exception(failure);
    if (changed) {
        auto work12 = [blob, container, name, &journal] {
            try {
                blob->delete_blob(container, name, std::nullopt);
            } catch (const std::exception& error) {
                if (provider_failure(error) != ProviderFailure::not_found) throw;
            }
            // Also reached when there was no blob to delete. The journal describes blocks of the
            // former content, so it is dropped and a later staging starts anew.
            journal.finish();
        };
        co_await offload(std::move(work12));
        throw ValueError("bundle file changed during Azure block staging");
    }
    auto work13 = [blob, container, name, ids, digest] {
        try {
            // The digest is attached at the commit because metadata belongs to the blob as a whole
            // and cannot travel with a single block.
            blob->put_block_list(container, name, ids, digest_metadata(digest), true);
        } catch (const std::exception& error) {
            // Another writer committed first; the check below judges it.
            if (provider_failure(error) != ProviderFailure::exists) throw;
        }
    };
    co_await offload(std::move(work13));
    // Judges the blob by what the service now reports, whoever committed it. False here means that
    // the name is empty again; differing content throws inside the call.
    if (!co_await _blob_verified(target, name, size, digest))
        throw ValueError("committed Azure stage blob could not be verified");
    // Dropped only after the blob was verified, so an error in the commit or the check leaves the
    // record of the sent blocks.
    auto work14 = [&journal] { journal.finish(); };
    co_await offload(std::move(work14));
}

// Runs the bundle check over the whole bundle before the first request, then uploads file by file,
// then writes the index. Calling it again with the same bundle and id resumes or confirms what is
// there.
asio::awaitable<CloudStage> AzureBlobWorkspace::stage_bundle(JobBundle bundle, ManagedProfileConfig managed,
                                                             Uuid stage_id) {
    const auto* found = std::get_if<AzureBatchProfileConfig>(&managed);
    if (!found) throw ValueError("the Blob workspace needs an Azure Batch profile");
    const AzureBatchProfileConfig profile = *found;
    const Target where = target(profile);

    auto work15 = [bundle] { return check_bundle(bundle, "bundle manifest checksum mismatch before Blob staging"); };
    const CheckedBundle checked = co_await offload(std::move(work15));
    const fs::path& root = checked.root;
    const std::string prefix = stage_prefix(profile, stage_id);
    // Placed beside the bundle root rather than inside it, so the journals do not become files of
    // the bundle.
    const fs::path journals = root.parent_path() / std::string(JOURNAL_DIRECTORY);
    std::vector<StagedFile> staged;
    for (const auto& file : checked.files) {
        auto work17 = [path = file.absolute] { return sha256_file(path); };
        const std::string digest = co_await offload(std::move(work17));
        staged.push_back({file.path, file.size, digest});
        co_await _put_immutable_file(where, bundle_object_name(prefix, file.path), file.absolute,
                                     static_cast<std::int64_t>(file.size), digest, journals);
    }
    // The index carries the manifest digest in lower case, while the returned stage keeps the case
    // given by the caller.
    std::string index = stage_index_bytes(bundle.id, stage_id, text::ascii_lower(bundle.manifest_sha256), staged);
    const std::string index_digest = sha256_hex(index);
    co_await _put_immutable(where, stage_index_object_name(prefix), std::move(index), index_digest);
    // Entered only once the index is stored, so a staging that throws does not register its id.
    stages_[stage_id] = profile;
    co_return CloudStage{stage_id, bundle.id, stage_uri(profile, stage_id), bundle.manifest_sha256};
}

// The reference points into the map. Callers that suspend copy the profile first, since the entry
// may be replaced or erased in the meantime.
const AzureBatchProfileConfig& AzureBlobWorkspace::_profile_for(const CloudStage& stage) const {
    const auto it = stages_.find(stage.id);
    if (it == stages_.end()) throw LookupError("Azure Blob stage context is unavailable; restore it first");
    return it->second;
}

// Computes the URI anew from the profile and the stage id and demands equality, so a profile that
// leads to another address cannot be attached to the stage. The service is not asked.
void AzureBlobWorkspace::restore_stage(const CloudStage& stage, const ManagedProfileConfig& managed) {
    const auto* profile = std::get_if<AzureBatchProfileConfig>(&managed);
    if (!profile || stage_uri(*profile, stage.id) != stage.uri)
        throw ValueError("Azure Blob stage URI does not match the compute profile");
    stages_[stage.id] = *profile;
}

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
        // A page that names the marker it was asked with would be requested forever. The first
        // request has no marker, so this cannot trigger on the first page.
        if (page.next_marker == marker) throw RuntimeError("Azure Blob listing did not advance");
        marker = page.next_marker;
    }
    co_return items;
}

// Gathers and checks all names first, then handles them one at a time: resolve the local target,
// read the blob's properties, and fetch its ranges under a journal. An error stops the fetch, but
// files finished before it stay in the destination.
asio::awaitable<SyncResult> AzureBlobWorkspace::fetch_files(CloudStage stage, ArtifactSelection selection,
                                                            fs::path destination) {
    const AzureBatchProfileConfig profile = _profile_for(stage);
    const Target where = target(profile);
    const std::string prefix = stage_prefix(profile, stage.id) + "/outputs/";
    // The set drops duplicate names and fixes the order, so data/big.bin comes before
    // result-manifest.json.
    std::set<std::string> names;
    const auto add = [&names](std::string name) {
        if (!normalized_relative_name(name)) throw ValueError("blob name must be a normalized relative path");
        names.insert(std::move(name));
    };
    if (selection.include_all) {
        const std::vector<BlobItem> listed = co_await _list(where, prefix);
        // An item named exactly like the prefix would leave an empty relative name and is passed
        // over.
        for (const auto& item : listed)
            if (item.name.starts_with(prefix) && item.name.size() > prefix.size()) add(item.name.substr(prefix.size()));
    } else {
        for (const auto& name : selection.logical_names) add(name);
    }
    auto work19 = [destination] {
        fs::create_directories(destination);
        // The path is resolved once, after the directory exists, so each target below is checked
        // against the real location and not against a path with links in it.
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
        // Checked before any byte is requested, because without a declared digest the download
        // could not be verified.
        if (!is_lower_hex64(digest)) throw ValueError("Azure Blob output is missing a valid Quvela checksum: " + name);
        // The ETag is part of the transfer's identity: a blob rewritten between two fetches gives
        // a different source string than the one the earlier journal was made for.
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
    // Reached only if no fetch threw; an empty selection gets here as well.
    result.verified = true;
    co_return result;
}

// Lists everything under the stage, then deletes item by item. False means that a delete failed
// and part of the stage may be gone already; the profile is kept, so the call can be repeated and
// lists what is left.
asio::awaitable<bool> AzureBlobWorkspace::cleanup_stage(CloudStage stage) {
    const AzureBatchProfileConfig profile = _profile_for(stage);
    const Target where = target(profile);
    const std::string prefix = stage_prefix(profile, stage.id) + "/";
    const std::vector<BlobItem> items = co_await _list(where, prefix);
    // The whole listing is checked before the first delete, so one unexpected name stops the
    // cleanup with nothing removed.
    for (const auto& item : items)
        if (!item.name.starts_with(prefix)) throw ValueError("Azure Blob cleanup listing escaped the stage prefix");
    auto blob = where.blob;
    auto container = where.container;
    for (const auto& item : items) {
        auto work23 = [blob, container, item] {
            try {
                // The ETag from the listing makes the delete conditional: a blob replaced since
                // then is refused and stays.
                blob->delete_blob(container, item.name, item.etag);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        };
        if (!co_await offload(std::move(work23))) co_return false;
    }
    // The profile is forgotten only when every listed blob is gone. A further cleanup or fetch of
    // this stage then throws until it is restored.
    stages_.erase(stage.id);
    co_return true;
}

}  // namespace quvela::compute::cloud::azure
