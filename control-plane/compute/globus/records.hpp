// What a Globus transfer of one result file is on disk: the request (one file
// from one collection to another, with its canonical fingerprint), the
// durable record of its submission and task, and the store that keeps one
// record file per transfer so that a transfer survives a restart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/record.hpp"
#include "core/errors.hpp"
#include "core/uuid.hpp"

namespace quvela::compute::globus {

// Every Globus policy, client or integrity failure; its text is shown to users.
QUVELA_ERROR_KIND(GlobusTransferError, RuntimeError);

// "/" first, no NUL, no ".." component; repeated "/" collapsed, "." dropped,
// no trailing "/". ValueError otherwise.
std::string normalize_globus_path(std::string_view path);

struct GlobusTransferRequest;
struct GlobusTransferRecord;

namespace checks {
void globus_path(std::string& value);
void lower_sha256(std::string& value);
void utc_iso_text(std::string& value);
void transfer_request_collections_differ(const GlobusTransferRequest& request);
void transfer_record_task_id(const GlobusTransferRecord& record);
}  // namespace checks

struct GlobusTransferRequest {
    Uuid transfer_id;
    Uuid source_collection;
    Uuid destination_collection;
    std::string source_path;
    std::string destination_path;
    std::int64_t size_bytes = 0;
    std::string sha256;
    bool encrypt_data = true;

    bool operator==(const GlobusTransferRequest&) const = default;
    static constexpr auto schema() {
        using R = GlobusTransferRequest;
        using domain::field;
        return domain::record<R>(
                   "GlobusTransferRequest", field("transfer_id", &R::transfer_id, {.required = true}),
                   field("source_collection", &R::source_collection, {.required = true}),
                   field("destination_collection", &R::destination_collection, {.required = true}),
                   field("source_path", &R::source_path,
                         {.required = true, .min_length = 1, .max_length = 4096, .check = checks::globus_path}),
                   field("destination_path", &R::destination_path,
                         {.required = true, .min_length = 1, .max_length = 4096, .check = checks::globus_path}),
                   field("size_bytes", &R::size_bytes, {.required = true, .min = 0}),
                   field("sha256", &R::sha256, {.required = true, .check = checks::lower_sha256}),
                   field("encrypt_data", &R::encrypt_data))
            .checks(checks::transfer_request_collections_differ);
    }
};

// The lower-case SHA-256 of the request's canonical ASCII JSON without
// transfer_id: the identity a stored record is bound to.
std::string fingerprint(const GlobusTransferRequest& request);

enum class TransferState { submitting, active, succeeded, failed, canceled };
constexpr domain::EnumTable<TransferState, 5> enum_table(TransferState) {
    return {"TransferState", {"submitting", "active", "succeeded", "failed", "canceled"}};
}

struct GlobusTransferRecord {
    Uuid transfer_id;
    std::string request_fingerprint;
    std::string submission_id;
    std::optional<std::string> task_id;
    TransferState state = TransferState::submitting;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> error;

    bool operator==(const GlobusTransferRecord&) const = default;
    static constexpr auto schema() {
        using R = GlobusTransferRecord;
        using domain::field;
        return domain::record<R>(
                   "GlobusTransferRecord", field("transfer_id", &R::transfer_id, {.required = true}),
                   field("request_fingerprint", &R::request_fingerprint,
                         {.required = true, .pattern = "[0-9a-f]{64}"}),
                   field("submission_id", &R::submission_id, {.required = true, .min_length = 1, .max_length = 255}),
                   field("task_id", &R::task_id, {.min_length = 1, .max_length = 255}),
                   field("state", &R::state, {.required = true}),
                   field("created_at", &R::created_at, {.required = true, .check = checks::utc_iso_text}),
                   field("updated_at", &R::updated_at, {.required = true, .check = checks::utc_iso_text}),
                   field("error", &R::error, {.max_length = 2000}))
            .checks(checks::transfer_record_task_id);
    }
};

bool is_final(TransferState state);

// One record file per transfer in `root`: "<transfer id>.json", the record's
// compact JSON in field order. Records are never deleted.
class GlobusTransferStore {
public:
    // Resolves the root (home expanded, links followed) and creates it.
    explicit GlobusTransferStore(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path record_path(const Uuid& transfer_id) const;

    // Nothing when no file exists; a damaged or foreign file is a
    // ValidationError (ValueError for text that is not JSON).
    std::optional<GlobusTransferRecord> load(const Uuid& transfer_id) const;
    // Replaces the record file whole: a reader sees the old or the new one.
    void save(const GlobusTransferRecord& record) const;
    // Publishes a first record only when the transfer has none yet: false,
    // with nothing written, when another caller's record is already there.
    bool create(const GlobusTransferRecord& record) const;

private:
    std::filesystem::path root_;
};

}  // namespace quvela::compute::globus

extern template struct quvela::domain::RecordIo<quvela::compute::globus::GlobusTransferRequest>;
extern template struct quvela::domain::RecordIo<quvela::compute::globus::GlobusTransferRecord>;
