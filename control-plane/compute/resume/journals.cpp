/*
 * Keeps file transfers resumable across crashes by means of a small JSON journal that is replaced
 * atomically. A download appends to a hidden partial file, syncs it and records the synced length;
 * once size and digest match, the partial is renamed into place. An upload keeps its session and
 * finished parts in the journal alone. Both start with prepare, which creates or checks the
 * journal, and both bind it to one identity. The coroutines at the end drive a download through
 * prepare, append and finish, and restart it once when finish fails.
 */
#include "compute/resume/journals.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/async.hpp"
#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/fs_guards.hpp"
#include "core/text.hpp"
#include "portable/json.hpp"

namespace quvela::compute::ssh {

namespace fs = std::filesystem;

namespace {

// Lower-cases A to F first, so two spellings of one digest compare equal later, then demands 64
// hexadecimal digits.
std::string checked_digest(std::string digest) {
    for (char& c : digest)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    bool ok = digest.size() == 64;
    for (char c : digest) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) throw ValueError("transfer digest must be a hexadecimal SHA-256 value");
    return digest;
}

bool plain_text_of(std::string_view text, std::size_t max_code_points) {
    return !text.empty() && text.find('\0') == std::string_view::npos && text::is_valid_utf8(text) &&
           text::length(text) <= max_code_points;
}

// What is at `path` without following a link there.
std::optional<struct stat> lstat_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return st;
    // Both codes mean that nothing is there. Other errors are thrown, since a path that cannot be
    // inspected must not pass for an absent one.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw errno_error("cannot inspect", path, errno);
}

// An absent path passes. The check holds for this moment alone, so the opens of the partial file
// also use O_NOFOLLOW.
void refuse_link(const fs::path& path, std::string_view prefix) {
    auto st = lstat_of(path);
    if (st && S_ISLNK(st->st_mode)) throw ValueError(std::string(prefix) + path.string());
}

constexpr std::string_view DOWNLOAD_LINK = "transfer path cannot be a symbolic link: ";
constexpr std::string_view UPLOAD_LINK = "upload journal path cannot be a symbolic link: ";

std::string canonical(const Json& value) { return write_json(value, JsonFormat::canonical_ascii()); }

// Absence counts as success, so an interrupted cleanup can be repeated.
void remove_if_present(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw errno_error("cannot remove", path, errno);
}

std::string file_name_of(const fs::path& path, std::string_view refusal) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") throw ValueError(std::string(refusal));
    return name;
}

}  // namespace

namespace detail {
// Called, when set, after the partial file is synced and before the journal is replaced, the point
// where the two may disagree.
void (*after_partial_sync)() = nullptr;
}  // namespace detail

// ---------------------------------------------------------------- records

TransferIdentity::TransferIdentity(std::string source_, std::int64_t size_, std::string sha256_)
    : source(std::move(source_)), size(size_) {
    if (!plain_text_of(source, 4096)) throw ValueError("transfer source identity is invalid");
    if (size < 0) throw ValueError("transfer size cannot be negative");
    sha256 = checked_digest(std::move(sha256_));
}

UploadIdentity::UploadIdentity(std::string destination_, std::int64_t size_, std::string sha256_)
    : destination(std::move(destination_)), size(size_) {
    if (!plain_text_of(destination, 4096)) throw ValueError("upload destination identity is invalid");
    if (size < 0) throw ValueError("upload size cannot be negative");
    sha256 = checked_digest(std::move(sha256_));
}

UploadPart::UploadPart(std::int64_t number_, std::int64_t offset_, std::int64_t size_, std::string sha256_,
                       std::string provider_tag_)
    : number(number_), offset(offset_), size(size_) {
    if (number < 1 || offset < 0 || size < 0) throw ValueError("upload part coordinates are invalid");
    sha256 = checked_digest(std::move(sha256_));
    if (!plain_text_of(provider_tag_, 4096)) throw ValueError("upload provider tag is invalid");
    provider_tag = std::move(provider_tag_);
}

// ---------------------------------------------------------------- download

ResumableDownload::ResumableDownload(const fs::path& destination, TransferIdentity identity,
                                     std::int64_t sync_bytes)
    : identity_(std::move(identity)), sync_bytes_(sync_bytes) {
    if (sync_bytes_ <= 0) throw ValueError("transfer sync interval must be positive");
    // Normalized first, so that a path such as a/b/.. is refused: it reduces to a/, which names no
    // file.
    file_name_of(destination.lexically_normal(), "transfer destination must name a file");
    if (destination.filename().empty()) throw ValueError("transfer destination must name a file");
    destination_ = resolve_path(expand_user(destination));
    const std::string name = file_name_of(destination_, "transfer destination must name a file");
    // Both helper files sit beside the destination, so the rename in finish stays within one
    // directory. For out.bin they are .out.bin.quvela.partial and .out.bin.quvela.transfer.json.
    partial_ = destination_.parent_path() / ("." + name + ".quvela.partial");
    journal_ = destination_.parent_path() / ("." + name + ".quvela.transfer.json");
}

// The length is a promise that this many bytes of the partial are on disk, so a caller that raises
// it syncs the file first. The cached value changes after the write has succeeded.
void ResumableDownload::write_journal(std::int64_t length) const {
    refuse_link(journal_, DOWNLOAD_LINK);
    const Json object = Json::object({{"bytes_written", Json(static_cast<long long>(length))},
                                      {"schema_version", "1.0"},
                                      {"sha256", identity_.sha256},
                                      {"size", Json(static_cast<long long>(identity_.size))},
                                      {"source", identity_.source}});
    // The process's default permissions, as any other file it creates.
    files::write_atomic(journal_, canonical(object), {.mode = 0666, .sync = true, .umask = true});
    recorded_ = length;
}

std::int64_t ResumableDownload::recorded() const {
    if (!recorded_) recorded_ = read_journal();
    return *recorded_;
}

std::int64_t ResumableDownload::read_journal() const {
    refuse_link(journal_, DOWNLOAD_LINK);
    Json value;
    try {
        value = parse_json(files::read_file_nofollow(journal_));
    } catch (const Error&) {
        throw ValueError("transfer journal is invalid");
    }
    if (!value.is_object()) throw ValueError("transfer journal must contain an object");
    const Json* written = value.find("bytes_written");
    const Json* schema = value.find("schema_version");
    const Json* source = value.find("source");
    const Json* size = value.find("size");
    const Json* sha = value.find("sha256");
    // Exactly these five fields, tied to this identity: a journal for another source, size or
    // digest must not let its partial be continued as this artifact.
    bool ok = value.size() == 5 && written && written->is_int64() && schema && schema->is_string() &&
              schema->as_string() == "1.0" && source && source->is_string() &&
              source->as_string() == identity_.source && size && size->is_int64() &&
              size->as_int64() == identity_.size && sha && sha->is_string() && sha->as_string() == identity_.sha256;
    if (!ok) throw ValueError("transfer journal identity or schema does not match");
    recorded_ = written->as_int64();
    return *recorded_;
}

// Brings the partial and the journal into agreement and returns the offset to continue from. Call
// it before the first append, because it creates the journal that append reads.
ResumeState ResumableDownload::prepare() const {
    fs::create_directories(destination_.parent_path());
    refuse_link(destination_, DOWNLOAD_LINK);
    refuse_link(partial_, DOWNLOAD_LINK);
    refuse_link(journal_, DOWNLOAD_LINK);

    // An existing destination is either the wanted artifact or refused; it is not overwritten. The
    // size is compared first to spare hashing. A match also clears what a stop between the rename
    // and the journal removal in finish leaves behind.
    if (auto st = lstat_of(destination_)) {
        if (!S_ISREG(st->st_mode)) throw ValueError("transfer destination is not a regular file");
        if (st->st_size == identity_.size && sha256_file(destination_) == identity_.sha256) {
            remove_if_present(partial_);
            remove_if_present(journal_);
            return {identity_.size, true};
        }
        throw ValueError("existing destination does not match the requested artifact");
    }
    auto partial = lstat_of(partial_);
    const bool has_journal = lstat_of(journal_).has_value();
    // prepare creates the journal before the first byte is appended, so a partial alone did not
    // come from this order of calls and nothing vouches for its content.
    if (partial && !has_journal) throw ValueError("unowned partial transfer exists without its journal");
    if (!has_journal) write_journal(0);
    const std::int64_t synced = read_journal();

    std::int64_t length = 0;
    if (partial) {
        if (!S_ISREG(partial->st_mode)) throw ValueError("partial transfer is not a regular file");
        length = partial->st_size;
    }
    if (length > identity_.size) throw ValueError("partial transfer exceeds the expected artifact size");
    if (length > synced) {
        // Written after the last sync: a crash may have lost those bytes or
        // left garbage in their place, so none of them is trusted.
        files::Fd fd(::open(partial_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) throw errno_error("cannot open", partial_, errno);
        // Example: with 10 bytes in the file and 8 in the journal, the file is cut to 8 and the
        // transfer goes on from there.
        if (::ftruncate(fd.get(), static_cast<off_t>(synced)) != 0) throw errno_error("cannot truncate", partial_, errno);
        if (::fsync(fd.get()) != 0) throw errno_error("cannot sync", partial_, errno);
        length = synced;
    } else if (length < synced) {
        // The file is shorter than recorded, so the journal is lowered to what exists: 8 recorded
        // and 4 present gives a restart at 4.
        write_journal(length);
    }
    // An empty artifact needs no append, so the file that finish renames has to be created here.
    // O_EXCL fails if something appeared at the path since it was inspected.
    if (identity_.size == 0 && !partial) {
        files::Fd fd(::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) throw errno_error("cannot create", partial_, errno);
        if (::fsync(fd.get()) != 0) throw errno_error("cannot sync", partial_, errno);
    }
    return {length, false};
}

// Accepts content just at the current end of the partial, so a repeated or skipped chunk is
// refused. Returns the new length, which is the next offset.
std::int64_t ResumableDownload::append(std::int64_t offset, std::string_view content) const {
    if (offset < 0 || offset > identity_.size) throw ValueError("transfer append offset is out of bounds");
    auto partial = lstat_of(partial_);
    if (partial && S_ISLNK(partial->st_mode)) throw ValueError(std::string(DOWNLOAD_LINK) + partial_.string());
    const std::int64_t current = partial ? static_cast<std::int64_t>(partial->st_size) : 0;
    if (current != offset) throw ValueError("transfer append offset does not match the partial file");
    if (offset + static_cast<std::int64_t>(content.size()) > identity_.size)
        throw ValueError("transfer content exceeds the expected artifact size");
    {
        files::Fd fd(::open(partial_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) {
            if (errno == ELOOP) throw ValueError(std::string(DOWNLOAD_LINK) + partial_.string());
            throw errno_error("cannot open", partial_, errno);
        }
        files::write_all(fd.get(), content, partial_);
        const std::int64_t length = offset + static_cast<std::int64_t>(content.size());
        // Syncing waits until sync_bytes_ new bytes have gathered or the artifact is full. With an
        // interval of 8, a size of 20 and chunks of 5, the lengths 5 and 15 return here, while 10
        // and 20 are synced and recorded.
        if (length < identity_.size && length - recorded() < sync_bytes_) return length;
        if (::fsync(fd.get()) != 0) throw errno_error("cannot sync", partial_, errno);
    }
    if (detail::after_partial_sync) detail::after_partial_sync();
    const std::int64_t length = offset + static_cast<std::int64_t>(content.size());
    // Must follow the fsync. The other way round, a crash could leave a journal that vouches for
    // bytes that were lost.
    write_journal(length);
    return length;
}

// Saves the progress of an interrupted transfer. Bytes appended since the last sync would
// otherwise be cut off by the next prepare, which goes by the journal's length.
ResumeState ResumableDownload::record_partial() const {
    refuse_link(partial_, DOWNLOAD_LINK);
    refuse_link(journal_, DOWNLOAD_LINK);
    const std::int64_t synced = read_journal();
    auto partial = lstat_of(partial_);
    if (partial && !S_ISREG(partial->st_mode)) throw ValueError("partial transfer is not a regular file");
    const std::int64_t length = partial ? static_cast<std::int64_t>(partial->st_size) : 0;
    if (length > identity_.size) throw ValueError("partial transfer exceeds the expected artifact size");
    if (length == synced) return {length, false};
    if (partial) {
        files::Fd fd(::open(partial_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) throw errno_error("cannot open", partial_, errno);
        if (::fsync(fd.get()) != 0) throw errno_error("cannot sync", partial_, errno);
    }
    if (detail::after_partial_sync) detail::after_partial_sync();
    write_journal(length);
    return {length, false};
}

fs::path ResumableDownload::finish() const {
    auto partial = lstat_of(partial_);
    if (partial && S_ISLNK(partial->st_mode)) throw ValueError(std::string(DOWNLOAD_LINK) + partial_.string());
    if (!partial || !S_ISREG(partial->st_mode) || partial->st_size != identity_.size)
        throw ValueError("partial transfer is not complete");
    // Verified before the rename, so an artifact with the wrong digest does not appear under the
    // destination's name.
    if (sha256_file(partial_) != identity_.sha256)
        throw ValueError("completed transfer failed SHA-256 verification");
    if (::rename(partial_.c_str(), destination_.c_str()) != 0)
        throw FileError(errno_message("cannot move " + partial_.string() + " into place", errno));
    refuse_link(journal_, DOWNLOAD_LINK);
    // Removed after the rename, not before: a stop in between leaves a finished destination and a
    // journal, which prepare clears. The other order could leave a partial without a journal,
    // which prepare refuses.
    remove_if_present(journal_);
    // Makes the rename and the removal themselves durable, as both are changes to the directory.
    files::sync_directory(destination_.parent_path());
    return destination_;
}

// The partial goes first. A stop before the journal is removed leaves a journal alone, which the
// next prepare lowers to 0; a partial alone would be refused.
void ResumableDownload::discard() const {
    refuse_link(partial_, DOWNLOAD_LINK);
    remove_if_present(partial_);
    refuse_link(journal_, DOWNLOAD_LINK);
    remove_if_present(journal_);
}

// ------------------------------------------------------------------ upload

namespace {

Json part_json(const UploadPart& part) {
    return Json::object({{"number", Json(static_cast<long long>(part.number))},
                         {"offset", Json(static_cast<long long>(part.offset))},
                         {"provider_tag", part.provider_tag},
                         {"sha256", part.sha256},
                         {"size", Json(static_cast<long long>(part.size))}});
}

// Used for writing and for the check in read_journal, so a field added here becomes part of what a
// valid journal must hold.
Json upload_json(const UploadIdentity& identity, const UploadResumeState& state) {
    JsonArray parts;
    for (const auto& part : state.parts) parts.push_back(part_json(part));
    return Json::object({{"destination", identity.destination},
                         {"parts", Json(std::move(parts))},
                         {"schema_version", "1.0"},
                         {"session_id", state.session_id ? Json(*state.session_id) : Json(nullptr)},
                         {"sha256", identity.sha256},
                         {"size", Json(static_cast<long long>(identity.size))}});
}

bool valid_session(const std::string& session) { return plain_text_of(session, 4096); }

void sort_parts(std::vector<UploadPart>& parts) {
    std::stable_sort(parts.begin(), parts.end(),
                     [](const UploadPart& a, const UploadPart& b) { return a.number < b.number; });
}

}  // namespace

ResumableUpload::ResumableUpload(const fs::path& journal, UploadIdentity identity) : identity_(std::move(identity)) {
    fs::path expanded = expand_user(journal);
    journal_ = fs::absolute(expanded);
    file_name_of(journal_, "upload journal must name a file");
}

void ResumableUpload::write_journal(const UploadResumeState& state) const {
    fs::create_directories(journal_.parent_path());
    refuse_link(journal_, UPLOAD_LINK);
    // Sorts a copy: read_journal refuses parts that are out of order, and the caller's state is
    // left alone.
    UploadResumeState sorted = state;
    sort_parts(sorted.parts);
    // The one atomic-write helper: its temporary is created exclusively
    // (never through a link) and removed when the write fails.
    files::write_atomic(journal_, canonical(upload_json(identity_, sorted)), {.mode = 0600, .sync = true});
}

UploadResumeState ResumableUpload::read_journal() const {
    refuse_link(journal_, UPLOAD_LINK);
    Json value;
    try {
        value = parse_json(files::read_file_nofollow(journal_));
    } catch (const Error&) {
        throw ValueError("upload journal is invalid");
    }
    auto text_is = [&](std::string_view key, const std::string& expected) {
        const Json* v = value.find(key);
        return v && v->is_string() && v->as_string() == expected;
    };
    const Json* size = value.is_object() ? value.find("size") : nullptr;
    if (!value.is_object() || !text_is("schema_version", "1.0") || !text_is("destination", identity_.destination) ||
        !text_is("sha256", identity_.sha256) || !size || !size->is_int64() || size->as_int64() != identity_.size)
        throw ValueError("upload journal identity or schema does not match");

    UploadResumeState state;
    const Json* session = value.find("session_id");
    if (!session || !(session->is_null() || (session->is_string() && valid_session(session->as_string()))))
        throw ValueError("upload journal session is invalid");
    if (session->is_string()) state.session_id = session->as_string();

    const Json* parts = value.find("parts");
    if (!parts || !parts->is_array() || parts->size() > 10000) throw ValueError("upload journal parts are invalid");
    for (const Json& entry : parts->as_array()) {
        auto integer = [&](std::string_view key) -> std::optional<std::int64_t> {
            const Json* v = entry.find(key);
            if (!v || !v->is_int64()) return std::nullopt;
            return v->as_int64();
        };
        const Json* sha = entry.find("sha256");
        const Json* tag = entry.find("provider_tag");
        auto number = integer("number"), offset = integer("offset"), part_size = integer("size");
        if (!entry.is_object() || entry.size() != 5 || !number || !offset || !part_size || !sha || !sha->is_string() ||
            !tag || !tag->is_string())
            throw ValueError("upload journal parts are invalid");
        // The part's own constructor checks ranges, digest and tag; its messages are folded into
        // one for the journal.
        try {
            UploadPart part(*number, *offset, *part_size, sha->as_string(), tag->as_string());
            if (part.offset + part.size > identity_.size) throw ValueError("beyond the payload");
            state.parts.push_back(std::move(part));
        } catch (const ValueError&) {
            throw ValueError("upload journal parts are invalid");
        }
    }
    std::vector<std::int64_t> numbers;
    for (const auto& part : state.parts) numbers.push_back(part.number);
    std::sort(numbers.begin(), numbers.end());
    // Sorting puts equal numbers side by side, so 1, 3, 1 becomes 1, 1, 3 and the pair is found.
    if (std::adjacent_find(numbers.begin(), numbers.end()) != numbers.end())
        throw ValueError("upload journal contains duplicate part numbers");
    sort_parts(state.parts);
    // Building the JSON again from the parsed state must give the same value. This catches what
    // the field checks let through, such as extra top-level fields, parts out of order or a part
    // digest in upper case.
    if (!(value == upload_json(identity_, state))) throw ValueError("upload journal is not canonical");
    return state;
}

UploadResumeState ResumableUpload::prepare() const {
    fs::create_directories(journal_.parent_path());
    refuse_link(journal_, UPLOAD_LINK);
    if (!lstat_of(journal_)) write_journal({});
    return read_journal();
}

UploadResumeState ResumableUpload::set_session(const std::string& session_id) const {
    if (!valid_session(session_id)) throw ValueError("upload session is invalid");
    UploadResumeState state = prepare();
    // Recorded parts belong to the session they were uploaded under, so another session is
    // refused; repeating the same one is accepted.
    if (state.session_id && *state.session_id != session_id)
        throw ValueError("upload journal already belongs to another session");
    state.session_id = session_id;
    write_journal(state);
    return state;
}

// Loads the journal anew each time and writes it whole, so the file is the single copy of the
// state. Call set_session first.
UploadResumeState ResumableUpload::record_part(const UploadPart& part) const {
    if (part.offset + part.size > identity_.size) throw ValueError("upload part exceeds the payload size");
    UploadResumeState state = prepare();
    if (!state.session_id) throw ValueError("upload session must be recorded before its parts");
    for (const auto& recorded : state.parts) {
        if (recorded.number != part.number) continue;
        // Recording a part twice is accepted if the two records compare equal, so a retry after a
        // crash works; the same number with other content throws.
        if (!(recorded == part)) throw ValueError("upload part record conflicts with existing journal state");
        return state;
    }
    state.parts.push_back(part);
    sort_parts(state.parts);
    write_journal(state);
    return state;
}

// Drops the journal without looking at its parts; calling it before the upload is complete loses
// the record needed to resume.
void ResumableUpload::finish() const {
    refuse_link(journal_, UPLOAD_LINK);
    remove_if_present(journal_);
}

// ------------------------------------------------------------------ recovery

boost::asio::awaitable<DownloadRecoveryResult> recover_resumable_download(const ResumableDownload& transfer,
                                                                          FetchRange fetch_range,
                                                                          std::int64_t chunk_bytes) {
    if (chunk_bytes <= 0) throw ValueError("download chunk size must be positive");
    DownloadRecoveryResult result;
    // The second pass exists for a download whose finish failed; it starts again from 0 after
    // discard.
    for (int pass = 0; pass < 2; ++pass) {
        auto prepare = [&transfer] { return transfer.prepare(); };
        ResumeState state = co_await offload(prepare);
        if (state.complete) {
            result.already_complete = true;
            co_return result;
        }
        std::int64_t offset = state.offset;
        const std::int64_t size = transfer.identity().size;
        std::exception_ptr cut;
        try {
            while (offset < size) {
                // The last request is shortened to fit: size 10 with chunks of 4 asks for 4, 4 and
                // 2.
                const std::int64_t count = std::min(chunk_bytes, size - offset);
                std::string bytes = co_await fetch_range(offset, count);
                // Checked before append, so a short or long answer leaves no bytes in the partial.
                if (static_cast<std::int64_t>(bytes.size()) != count)
                    throw ValueError("ranged download returned an unexpected byte count");
                auto append = [&transfer, offset, &bytes] { return transfer.append(offset, bytes); };
                offset = co_await offload(append);
                // Counts what was fetched in this call, over both passes, not the artifact's size.
                // A transfer of 10 resumed at 6 adds 4.
                result.bytes_transferred += count;
            }
        } catch (const std::exception&) {
            // co_await is not allowed inside a handler, so the failure is kept and dealt with
            // after it.
            cut = std::current_exception();
        }
        if (cut) {
            // What was appended stays for the next call.
            // The fetch's failure is the one to report, not a failure to record.
            auto record = [&transfer] {
                try {
                    transfer.record_partial();
                } catch (const std::exception&) {
                }
            };
            co_await offload(record);
            std::rethrow_exception(cut);
        }
        std::exception_ptr finish_failure;
        try {
            auto finish = [&transfer] { return transfer.finish(); };
            co_await offload(finish);
            co_return result;
        } catch (const std::exception&) {
            finish_failure = std::current_exception();
        }
        auto discard = [&transfer] { transfer.discard(); };
        // The digest covers the whole file and cannot tell which bytes are wrong, so all of them
        // go. The same is done for whatever exception finish raised.
        co_await offload(discard);
        if (pass == 1) std::rethrow_exception(finish_failure);
        result.restarted_after_corruption = true;
    }
    co_return result;
}


// Runs the recovery and adds its outcome to result, which is touched after the download has
// succeeded, so a failed one leaves no entry there.
boost::asio::awaitable<void> fetch_into_result(const ResumableDownload& transfer, FetchRange fetch_range,
                                               std::int64_t chunk_bytes, std::string checksum_failure,
                                               SyncResult& result) {
    DownloadRecoveryResult outcome;
    try {
        outcome = co_await recover_resumable_download(transfer, std::move(fetch_range), chunk_bytes);
    } catch (const ValueError& error) {
        // The digest failure is recognized by the text of finish's message, so that wording and
        // this search must be changed together. Other ValueErrors pass through unchanged.
        if (std::string_view(error.what()).find("SHA-256") != std::string_view::npos)
            throw ValueError(checksum_failure);
        throw;
    }
    if (outcome.already_complete) {
        result.skipped.push_back(transfer.destination().string());
    } else {
        result.transferred.push_back(transfer.destination().string());
        result.bytes_transferred += outcome.bytes_transferred;
    }
}

}  // namespace quvela::compute::ssh
