/*
 * Appends events to a file as numbered JSON lines and reads them back in bounded steps. On the
 * writing side, append and append_all build lines with record_line and hand them to write_synced,
 * which moves the numbering on once the sync has succeeded. On the reading side, read_after places
 * itself once near the cursor by bisection, then keeps a byte offset that moves past complete
 * lines only. The two sides share nothing but the file, and rely on a newline ending each record
 * and on sequences ascending along it.
 */
#include "compute/local/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "compute/local/supervisor_files.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "domain/state_machine.hpp"
#include "portable/json.hpp"

namespace quvela::compute::local {

Journal::Journal(std::filesystem::path path, std::string provider_job_id)
    : path_(std::move(path)), provider_job_id_(std::move(provider_job_id)) {
    std::optional<std::string> existing = files::read_file_if_exists(path_);
    if (!existing || existing->empty()) return;
    needs_line_end_ = existing->back() != '\n';
    std::string_view rest(*existing);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without its newline is still parsed, so a record that lost only that byte
        // keeps its number from being given out again.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        try {
            Json record = parse_json(line);
            const Json* sequence = record.is_object() ? record.find("sequence") : nullptr;
            if (sequence && sequence->is_int64() && sequence->as_int64() > last_sequence_)
                last_sequence_ = sequence->as_int64();
        } catch (const Error&) {
        }
    }
}

std::string Journal::record_line(std::int64_t sequence, std::string_view kind, std::string_view message,
                                 std::optional<std::string_view> state) const {
    // Redaction sees the whole message: cutting first could leave a piece of a sensitive value
    // that no longer matches.
    std::string redacted = redact_sensitive_text(message);
    std::string cut(text::cut(redacted, MAX_EVENT_MESSAGE_CHARACTERS));
    JsonObject record;
    record.emplace_back("created_at", Json(utc_now().isoformat()));
    record.emplace_back("kind", Json(std::string(kind)));
    record.emplace_back("message", Json(std::move(cut)));
    record.emplace_back("provider_job_id", Json(provider_job_id_));
    record.emplace_back("sequence", Json(sequence));
    record.emplace_back("state", state ? Json(std::string(*state)) : Json());
    // The newline marks the record as complete; until it is in the file, read_after leaves the
    // line alone.
    return supervisor_json_text(Json(std::move(record))) + "\n";
}

void Journal::write_synced(std::string lines, std::int64_t last_sequence) {
    // Ends the cut line in the same write as the new records, so the fragment becomes a line of
    // its own that readers skip.
    if (needs_line_end_) lines.insert(0, 1, '\n');
    files::Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) throw errno_error("cannot open", path_, errno);
    // One write: with O_APPEND a reader sees the records whole or a prefix
    // of them (its last line perhaps cut, which it leaves for later), never
    // another writer's bytes in between.
    if (const int error = files::write_all_or_error(fd.get(), lines))
        throw errno_error("cannot append to", path_, error);
    if (::fsync(fd.get()) != 0) throw errno_error("cannot sync", path_, errno);
    // Reached only after write and sync succeeded: an append that throws leaves last_sequence()
    // unchanged.
    needs_line_end_ = false;
    last_sequence_ = last_sequence;
}

void Journal::append(std::string_view kind, std::string_view message, std::optional<std::string_view> state) {
    const std::int64_t sequence = last_sequence_ + 1;
    write_synced(record_line(sequence, kind, message, state), sequence);
}

void Journal::append_all(std::string_view kind, const std::vector<std::string>& messages) {
    // Without this, an empty batch would still open, perhaps create, and sync the file.
    if (messages.empty()) return;
    std::string lines;
    std::int64_t sequence = last_sequence_;
    // With last_sequence_ at 7, three messages become records 8, 9 and 10, and write_synced is
    // given 10.
    for (const std::string& message : messages) lines += record_line(++sequence, kind, message, std::nullopt);
    write_synced(std::move(lines), sequence);
}

// ------------------------------------------------------------------ reader

namespace {

// How much the reader looks at to place itself; a record is far shorter.
constexpr std::size_t PROBE_BYTES = 64 * 1024;

// Reads up to `want` bytes at `offset` into `buffer` (resized to what came).
void read_at(int fd, std::string& buffer, std::uint64_t offset, std::size_t want, const std::filesystem::path& path) {
    buffer.resize(want);
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::pread(fd, buffer.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw errno_error("cannot read", path, errno);
        // End of file before `want` bytes: the final resize drops the unread tail.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buffer.resize(got);
}

}  // namespace

JournalReader::JournalReader(std::filesystem::path path, std::string provider_job_id)
    : JournalReader(std::move(path), std::move(provider_job_id), Limits{}) {}

JournalReader::JournalReader(std::filesystem::path path, std::string provider_job_id, Limits limits)
    : path_(std::move(path)), provider_job_id_(std::move(provider_job_id)), limits_(limits) {
    limits_.chunk_bytes = std::max<std::size_t>(limits_.chunk_bytes, 4096);
    // At least one event per read, or the loop in read_after would take no line and the offset
    // would never move.
    limits_.max_events = std::max<std::size_t>(limits_.max_events, 1);
}

// The sequence of the first line that starts at or after `position`, which is
// moved to that line's start; lines that are not records are passed over.
// Nothing when no record starts within the probe's reach.
std::optional<std::int64_t> JournalReader::sequence_of_line_at(int fd, std::uint64_t size, std::uint64_t& position) {
    std::string window;
    // Looks one byte back so that a position already at a line start is kept: for 100 with a
    // newline at 99, the newline is found at index 0 and begin 1 gives 100 again.
    const std::uint64_t from = position == 0 ? 0 : position - 1;
    read_at(fd, window, from, static_cast<std::size_t>(std::min<std::uint64_t>(PROBE_BYTES, size - from)), path_);
    std::size_t begin = 0;
    if (position != 0) {
        auto end = window.find('\n');
        if (end == std::string::npos) return std::nullopt;
        begin = end + 1;
    }
    while (begin < window.size()) {
        auto end = window.find('\n', begin);
        if (end == std::string::npos) return std::nullopt;
        try {
            Json record = parse_json(std::string_view(window).substr(begin, end - begin));
            const Json* sequence = record.is_object() ? record.find("sequence") : nullptr;
            // Only positive sequences count, which also makes the cast to unsigned in
            // line_start_near exact.
            if (sequence && sequence->is_int64() && sequence->as_int64() > 0) {
                position = from + begin;
                return sequence->as_int64();
            }
        } catch (const Error&) {
        }
        begin = end + 1;
    }
    return std::nullopt;
}

// The start of a line at or before the record holding `cursor` and at most
// about a chunk before it, found by bisection over byte offsets.
std::uint64_t JournalReader::line_start_near(int fd, std::uint64_t size, const Nat& cursor) {
    std::uint64_t low = 0;  // a line start whose record is at or below the cursor (or the file's start)
    std::uint64_t high = size;
    while (high - low > limits_.chunk_bytes) {
        std::uint64_t probe = low + (high - low) / 2;
        std::optional<std::int64_t> sequence = sequence_of_line_at(fd, size, probe);
        // Only a record at or below the cursor moves `low`. Finding no record counts as too far,
        // which at worst starts the reading earlier and rereads old events, but skips none above
        // the cursor.
        if (sequence && Nat(static_cast<std::uint64_t>(*sequence)) <= cursor && probe > low) {
            low = probe;
        } else {
            // The midpoint is computed again because the call may have moved `probe` forward to a
            // line start.
            high = low + (high - low) / 2;
        }
    }
    return low;
}

// The cursor chooses the starting place once; on later calls it only filters, so passing a lower
// one does not bring back events already passed.
JournalRead JournalReader::read_after(const Nat& cursor) {
    JournalRead out;
    files::Fd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // The journal may not exist yet. positioned_ stays false, so the placing happens once
        // there is a file.
        if (errno == ENOENT) return out;
        throw errno_error("cannot open", path_, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw FileError("not a regular file: " + path_.string());
    // Bytes appended after this point are left for the next call.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!positioned_) {
        if (cursor > Nat(0) && size > limits_.chunk_bytes) offset_ = line_start_near(fd.get(), size, cursor);
        positioned_ = true;
    }
    if (size <= offset_) return out;

    const std::uint64_t started_at = offset_;
    read_at(fd.get(), buffer_, offset_, static_cast<std::size_t>(std::min<std::uint64_t>(limits_.chunk_bytes, size - offset_)),
            path_);
    auto last = buffer_.rfind('\n');
    if (last == std::string::npos) {
        if (buffer_.size() < limits_.chunk_bytes) return out;  // a record still being written
        // A line longer than any record: pass over it whole.
        std::uint64_t scan = offset_ + buffer_.size();
        while (scan < size) {
            read_at(fd.get(), buffer_, scan, static_cast<std::size_t>(std::min<std::uint64_t>(limits_.chunk_bytes, size - scan)),
                    path_);
            auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                offset_ = scan + end + 1;
                out.more = offset_ < size;
                return out;
            }
            scan += buffer_.size();
        }
        // The long line has no end yet; offset_ stays at its start and the next call scans it
        // again.
        return out;
    }
    std::string_view complete(buffer_.data(), last + 1);
    std::size_t taken = 0;
    while (taken < complete.size() && out.events.size() < limits_.max_events) {
        auto end = complete.find('\n', taken);
        std::string line = text::to_valid_utf8(complete.substr(taken, end - taken));
        taken = end + 1;
        BackendEvent event;
        try {
            event = domain::read<BackendEvent>(parse_json(line));
        } catch (const Error&) {
            continue;
        }
        // Checked before the terminal flag is set, so another job's record cannot end this stream.
        // The throw also comes before offset_ moves, so a further call meets the same line.
        if (event.provider_job_id != provider_job_id_)
            throw ValueError("local event journal contains another provider job");
        if (event.state && domain::is_terminal(*event.state)) terminal_seen_ = true;
        // Older events do not count towards max_events, so a read may return no events with `more`
        // set; callers must go by `more`, not by an empty list.
        if (event.sequence > cursor) out.events.push_back(std::move(event));
    }
    // Counts only the lines taken; those beyond max_events and a cut tail are read again next
    // time.
    offset_ += taken;
    std::sort(out.events.begin(), out.events.end(),
              [](const BackendEvent& a, const BackendEvent& b) { return a.sequence < b.sequence; });
    // What remains may be just a cut line; the next read then finds no newline and returns with
    // `more` false, which ends a caller's loop.
    out.more = offset_ > started_at && offset_ < size;
    // Swapping with an empty string gives the memory back, where clear() would usually keep the
    // capacity.
    if (buffer_.capacity() > 2 * limits_.chunk_bytes) std::string().swap(buffer_);
    return out;
}

}  // namespace quvela::compute::local
