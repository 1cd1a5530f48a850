// The supervisor's append-only event journal: one JSON record per line, each
// appended and synced before the next. Readers keep a byte offset and take
// only complete lines, so a record is either whole or not yet there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quvela::compute::local {

class Journal {
public:
    // Reads an existing journal to continue its numbering after the largest
    // sequence found (lines that are not JSON are skipped).
    Journal(std::filesystem::path path, std::string provider_job_id);

    // kind "state" or "stdout"; the message is redacted, then cut.
    void append(std::string_view kind, std::string_view message, std::optional<std::string_view> state = {});

    std::int64_t last_sequence() const { return last_sequence_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::string provider_job_id_;
    std::int64_t last_sequence_ = 0;
    // A crash can leave a cut final line; the next record must not be glued
    // to it, or that record would be lost with it.
    bool needs_line_end_ = false;
};

}  // namespace quvela::compute::local
