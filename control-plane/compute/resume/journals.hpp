// Crash-safe state of resumable transfers, shared by the SSH, object-store
// and volume workspaces: the download journal (a partial file and a JSON
// journal beside the destination; the destination appears only by one rename
// of a verified partial file), the upload journal that binds a provider's
// upload session and acknowledged parts to one payload, and the loop that
// drives a download through ranged reads. They know nothing of SSH or clouds.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/protocol/contract_records.hpp"

namespace quvela::compute::ssh {

inline constexpr std::int64_t DEFAULT_TRANSFER_CHUNK_BYTES = 8388608;

// The remote object a download stands for; a changed object never matches an
// old journal. Checked on construction (ValueError).
struct TransferIdentity {
    TransferIdentity(std::string source, std::int64_t size, std::string sha256);
    std::string source;
    std::int64_t size;
    std::string sha256;  // lower case
};

struct ResumeState {
    std::int64_t offset = 0;
    bool complete = false;
    bool operator==(const ResumeState&) const = default;
};

struct UploadIdentity {
    UploadIdentity(std::string destination, std::int64_t size, std::string sha256);
    std::string destination;
    std::int64_t size;
    std::string sha256;
};

struct UploadPart {
    UploadPart(std::int64_t number, std::int64_t offset, std::int64_t size, std::string sha256,
               std::string provider_tag);
    std::int64_t number;
    std::int64_t offset;
    std::int64_t size;
    std::string sha256;
    std::string provider_tag;
    bool operator==(const UploadPart&) const = default;
};

struct UploadResumeState {
    std::optional<std::string> session_id;
    std::vector<UploadPart> parts;  // ascending number
    bool operator==(const UploadResumeState&) const = default;
};

struct DownloadRecoveryResult {
    bool already_complete = false;
    std::int64_t bytes_transferred = 0;
    bool restarted_after_corruption = false;
    bool operator==(const DownloadRecoveryResult&) const = default;
};

// One download into `destination`: its partial file ".N.quvela.partial" and
// journal ".N.quvela.transfer.json" lie beside it. Synchronous; one transfer
// at a time drives one destination.
//
// The journal records only lengths the partial file was synced at, and a
// resume starts there: bytes after it may be lost or garbage after a crash,
// so they are cut off and fetched again. Appends sync once `sync_bytes` have
// arrived since the last sync, and at the artifact's end, so that many small
// pieces cost one sync per `sync_bytes`, not three each.
class ResumableDownload {
public:
    ResumableDownload(const std::filesystem::path& destination, TransferIdentity identity,
                      std::int64_t sync_bytes = DEFAULT_TRANSFER_CHUNK_BYTES);

    const std::filesystem::path& destination() const { return destination_; }
    const TransferIdentity& identity() const { return identity_; }
    const std::filesystem::path& partial() const { return partial_; }
    const std::filesystem::path& journal() const { return journal_; }

    // Where to continue: complete when the destination is already the artifact.
    ResumeState prepare() const;
    // Appends at `offset` (the partial file's length); syncs and records when
    // enough has arrived or the artifact is complete. Returns the new length.
    std::int64_t append(std::int64_t offset, std::string_view content) const;
    // Syncs the partial file as this process (its appends, or an outside
    // program it ran) left it and records its length, which a resume then
    // trusts; for a transfer that stops while its writer is still alive.
    ResumeState record_partial() const;
    // Verifies the complete partial file and renames it onto the destination.
    std::filesystem::path finish() const;
    void discard() const;

private:
    void write_journal(std::int64_t length) const;
    // The journal's recorded length, after checking its identity.
    std::int64_t read_journal() const;
    std::int64_t recorded() const;

    std::filesystem::path destination_;
    TransferIdentity identity_;
    std::int64_t sync_bytes_;
    std::filesystem::path partial_;
    std::filesystem::path journal_;
    // The length the journal holds, once known: appends compare against it.
    mutable std::optional<std::int64_t> recorded_;
};

// The journal of one multipart upload (mode 0600).
class ResumableUpload {
public:
    ResumableUpload(const std::filesystem::path& journal, UploadIdentity identity);

    const std::filesystem::path& journal() const { return journal_; }
    const UploadIdentity& identity() const { return identity_; }

    UploadResumeState prepare() const;
    UploadResumeState set_session(const std::string& session_id) const;
    UploadResumeState record_part(const UploadPart& part) const;
    void finish() const;

private:
    void write_journal(const UploadResumeState& state) const;
    UploadResumeState read_journal() const;

    std::filesystem::path journal_;
    UploadIdentity identity_;
};

namespace detail {
// Called between syncing the partial file and recording its length in the
// journal (once per sync); null outside the tests that count syncs or stop a
// process there.
extern void (*after_partial_sync)();
}  // namespace detail

// Reads `count` bytes at `offset` of the remote object.
using FetchRange = std::function<boost::asio::awaitable<std::string>(std::int64_t offset, std::int64_t count)>;

// Drives the download through ranged reads of `chunk_bytes`, the journal's
// file work on worker threads; a finished file that fails verification is
// discarded and fetched once more from byte 0.
boost::asio::awaitable<DownloadRecoveryResult> recover_resumable_download(const ResumableDownload& transfer,
                                                                          FetchRange fetch_range,
                                                                          std::int64_t chunk_bytes);

// One output fetched as recover_resumable_download fetches it, its outcome
// added to `result`: the destination under `skipped` when it was already
// complete, else under `transferred` with the bytes moved. A finished file
// that fails its SHA-256 again fails with `checksum_failure` (a ValueError).
boost::asio::awaitable<void> fetch_into_result(const ResumableDownload& transfer, FetchRange fetch_range,
                                               std::int64_t chunk_bytes, std::string checksum_failure,
                                               SyncResult& result);

}  // namespace quvela::compute::ssh
