// The line stream that carries an archive across a text channel: a compact
// JSON header {"schema_version","size","sha256","offset"}, the archive from
// the offset in base64 lines of 48 KiB each, and "END". A receiver syncs
// every line to disk before it reads the next, so a cut stream resumes at
// the size of what it kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/archive.hpp"

namespace quvela::transfer {

inline constexpr std::size_t HEADER_LINE_LIMIT = 8192;
inline constexpr std::size_t DATA_LINE_LIMIT = 2 * CHUNK_BYTES + 16;

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Some bytes, at most `size`; 0 only at the end.
    virtual std::size_t read_some(char* data, std::size_t size) = 0;
};

// Lines as Python's readline(limit) gives them: up to and including the
// next line feed, or `limit` characters, or what is left at the end; empty
// only at the end.
class LineReader {
public:
    explicit LineReader(ByteSource& source) : source_(source), buffer_(65536) {}
    std::string read_line(std::size_t limit);

private:
    ByteSource& source_;
    std::vector<char> buffer_;
    std::size_t start_ = 0, end_ = 0;
    bool at_end_ = false;
};

class LineWriter {
public:
    virtual ~LineWriter() = default;
    // One whole line, its line feed included.
    virtual void write(std::string_view line) = 0;
    virtual void flush() = 0;
};

std::string stream_header(std::int64_t size, std::string_view sha256, std::int64_t offset);

void write_stream_archive(const std::filesystem::path& archive, LineWriter& writer, std::int64_t offset = 0);

struct StreamRequirements {
    std::optional<std::int64_t> size;
    std::optional<std::string> sha256;
    bool from_start = false;  // the header's offset must be 0
};

// Reads one stream into `destination`: from scratch at offset 0, else
// appended to the partial already there, which must hold exactly `offset`
// bytes. Returns what was received once the terminator came and the whole
// file matches the header; a file that does not is deleted.
ArchiveDigest read_stream_archive(LineReader& reader, const std::filesystem::path& destination,
                                  const StreamRequirements& requirements = {});

}  // namespace quvela::transfer
