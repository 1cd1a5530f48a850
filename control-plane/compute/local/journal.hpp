// The supervisor's append-only event journal: one JSON record per line. The
// records of one append (one, or the output lines that arrived together)
// are written at once and synced before the next append writes anything.
// Readers keep a byte offset and take only complete lines, so a record is
// either whole or not yet there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/protocol/contract_records.hpp"

namespace quvela::compute::local {

class Journal {
public:
    // Reads an existing journal to continue its numbering after the largest
    // sequence found (lines that are not JSON are skipped).
    Journal(std::filesystem::path path, std::string provider_job_id);

    // kind "state" or "stdout"; the message is redacted, then cut. The
    // record is written and synced before this returns.
    void append(std::string_view kind, std::string_view message, std::optional<std::string_view> state = {});
    // One record of that kind (no state) per message, in order: each its own
    // line, all of them written at once and synced once before this returns.
    // The lines a child printed while the last ones were synced go out
    // together, so that a slow sync holds up neither the child nor its live
    // output line by line.
    void append_all(std::string_view kind, const std::vector<std::string>& messages);

    std::int64_t last_sequence() const { return last_sequence_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::string record_line(std::int64_t sequence, std::string_view kind, std::string_view message,
                            std::optional<std::string_view> state) const;
    // Appends complete record lines, syncs them, then counts them.
    void write_synced(std::string lines, std::int64_t last_sequence);

    std::filesystem::path path_;
    std::string provider_job_id_;
    std::int64_t last_sequence_ = 0;
    // A crash can leave a cut final line; the next record must not be glued
    // to it, or that record would be lost with it.
    bool needs_line_end_ = false;
};

struct JournalRead {
    // Events above the cursor, in ascending order.
    std::vector<BackendEvent> events;
    // Complete records are left that this read did not reach: read again at
    // once.
    bool more = false;
};

// Reads one provider job's journal for the backend's stream. The first read
// starts near the cursor rather than at byte 0 (the sequences of a journal
// ascend line by line, so a binary search over line starts finds it), and
// every read takes at most one chunk of the file and a bounded number of
// events, so neither memory nor the time of one read grows with the journal.
class JournalReader {
public:
    struct Limits {
        std::size_t chunk_bytes = std::size_t(1) << 20;
        std::size_t max_events = 1024;
    };

    JournalReader(std::filesystem::path path, std::string provider_job_id);
    JournalReader(std::filesystem::path path, std::string provider_job_id, Limits limits);

    // A line that is not a valid event is skipped (cut by a crash, or not
    // ours to understand); a valid event of another provider job raises
    // ValueError "local event journal contains another provider job".
    JournalRead read_after(const Nat& cursor);

    // A terminal event was read, perhaps at or below the cursor: nothing
    // more will come.
    bool terminal_seen() const { return terminal_seen_; }

private:
    std::uint64_t line_start_near(int fd, std::uint64_t size, const Nat& cursor);
    std::optional<std::int64_t> sequence_of_line_at(int fd, std::uint64_t size, std::uint64_t& position);

    std::filesystem::path path_;
    std::string provider_job_id_;
    Limits limits_;
    std::uint64_t offset_ = 0;
    bool positioned_ = false;
    bool terminal_seen_ = false;
    std::string buffer_;
};

}  // namespace quvela::compute::local
