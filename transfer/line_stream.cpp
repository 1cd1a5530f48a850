/*
 * Moves an archive over a line-based text channel: one JSON header line, then lines of base64,
 * then END. The sender hashes the whole archive, announces size, digest and starting offset, and
 * sends the bytes from that offset on. The receiver checks the header against the caller's
 * requirements, appends the decoded bytes to a partial file, and accepts the result only if total
 * size and SHA-256 both match the header. A non-zero offset resumes an earlier partial, whose
 * bytes are hashed again first, so the digest covers the whole file either way.
 */
#include "transfer/line_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "portable/base64.hpp"
#include "portable/sha256.hpp"
#include "transfer/transfer_io.hpp"

namespace quvela::transfer {

namespace fs = std::filesystem;

// Returns the next line with its newline, or at most limit bytes of it; the rest of a longer line
// comes with the next call. An empty result for a non-zero limit means end of input. A last line
// without a newline is returned as it is.
std::string LineReader::read_line(std::size_t limit) {
    std::string line;
    while (line.size() < limit) {
        if (start_ == end_) {
            if (at_end_) break;
            start_ = 0;
            end_ = source_.read_some(buffer_.data(), buffer_.size());
            if (end_ == 0) {
                // Remembered across calls, so the source is not read again once it has returned
                // zero bytes.
                at_end_ = true;
                break;
            }
        }
        const std::size_t take = std::min(end_ - start_, limit - line.size());
        const char* begin = buffer_.data() + start_;
        const void* feed = std::memchr(begin, '\n', take);
        const std::size_t n = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - begin) + 1 : take;
        line.append(begin, n);
        start_ += n;
        if (feed) break;
    }
    return line;
}

std::string stream_header(std::int64_t size, std::string_view sha256, std::int64_t offset) {
    return R"({"schema_version":"1.0","size":)" + std::to_string(size) + R"(,"sha256":)" + json_string(sha256) +
           R"(,"offset":)" + std::to_string(offset) + "}";
}

void write_stream_archive(const fs::path& archive, LineWriter& writer, std::int64_t offset) {
    const Fd in = open_file(archive, O_RDONLY);
    // The digest covers the whole archive even on a resume, because the receiver checks the
    // completed file and not just the part sent now.
    const ArchiveDigest whole = file_digest(in.get());
    if (offset < 0 || offset > whole.size) refuse("PVC transfer stream offset is out of bounds");
    writer.write(stream_header(whole.size, whole.sha256, offset) + "\n");
    std::string chunk(CHUNK_BYTES, '\0');
    for (std::int64_t at = offset; at < whole.size;) {
        check_interruption();
        // A full chunk of 49152 bytes is a multiple of 3, so it encodes to 65536 characters
        // without padding. With size 100000 and offset 49152, the lines carry 49152 and then 1696
        // bytes.
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(whole.size - at, CHUNK_BYTES));
        const std::size_t n = pread_full(in.get(), chunk.data(), want, at);
        if (n != want) fail_os("read", EIO);  // the archive shrank under us
        std::string line = base64_encode(std::string_view(chunk.data(), n));
        line.push_back('\n');
        writer.write(line);
        at += static_cast<std::int64_t>(n);
    }
    writer.write("END\n");
    writer.flush();
}

namespace {

// An integer member that is no boolean, or nothing.
std::optional<std::int64_t> integer_member(const Json& header, std::string_view key, bool& present) {
    const Json* value = header.find(key);
    // Lets the caller tell an absent member from one of the wrong type, since both return nothing.
    present = value != nullptr;
    if (!value) return std::nullopt;
    if (value->is_int64()) return value->as_int64();
    return std::nullopt;
}

std::string_view strip_ascii_space(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

ArchiveDigest read_stream_archive(LineReader& reader, const fs::path& destination, const StreamRequirements& requirements) {
    // One byte over the limit is requested so that an oversized header shows up as too long
    // instead of being silently cut.
    const std::string header_line = reader.read_line(HEADER_LINE_LIMIT + 1);
    if (header_line.empty() || header_line.size() > HEADER_LINE_LIMIT)
        refuse("PVC transfer stream header is missing or too large");
    const Json header = worker::parse_json_text(header_line);
    const Json* schema = header.find("schema_version");
    if (!header.is_object() || !schema || !schema->is_string() || schema->as_string() != "1.0")
        refuse("PVC transfer stream header is invalid");

    bool present = false;
    const auto size = integer_member(header, "size", present);
    const Json* sha_value = header.find("sha256");
    const std::string sha256 = sha_value && sha_value->is_string() ? lower_ascii(sha_value->as_string()) : "";
    auto offset = integer_member(header, "offset", present);
    // Only a missing offset defaults to zero; one that is present but no integer stays empty and
    // is refused below.
    if (!present) offset = 0;
    if (!size || *size < 0 || *size > MAX_ARCHIVE_BYTES || !is_sha256_hex(sha256) || !offset || *offset < 0 ||
        *offset > *size)
        refuse("PVC transfer stream size or checksum is invalid");
    if (requirements.size && *requirements.size != *size)
        refuse("PVC transfer stream size does not match the upload identity");
    if (requirements.sha256 && lower_ascii(*requirements.sha256) != sha256)
        refuse("PVC transfer stream checksum does not match the upload identity");
    if (is_link_at(destination)) refuse("PVC transfer partial cannot be a symbolic link");

    Sha256 digest;
    std::int64_t received = *offset;
    Fd out;
    if (*offset > 0) {
        // O_NONBLOCK keeps the open from hanging on a FIFO without a reader; the fstat check then
        // admits only a regular file of exactly the offset's length.
        out = try_open(destination, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        if (requirements.from_start || !out || ::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size != *offset)
            refuse("PVC transfer resume offset does not match the remote partial");
        // The digest state of the earlier run is gone, so it is rebuilt from the bytes on disk
        // before new ones are added.
        std::vector<char> piece(FILE_PIECE_BYTES);
        const Fd in = open_file(destination, O_RDONLY | O_NOFOLLOW);
        for (std::int64_t at = 0; at < *offset;) {
            check_interruption();
            const std::size_t n = pread_full(in.get(), piece.data(),
                                             static_cast<std::size_t>(std::min<std::int64_t>(*offset - at, piece.size())), at);
            if (n == 0) refuse("PVC transfer resume offset does not match the remote partial");
            digest.update(piece.data(), n);
            at += static_cast<std::int64_t>(n);
        }
    } else {
        out = open_file(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    }

    std::string bytes;
    for (;;) {
        const std::string line = reader.read_line(DATA_LINE_LIMIT);
        if (line.empty()) refuse("PVC transfer stream ended before its terminator");
        const std::string_view text = strip_ascii_space(line);
        if (text == "END") break;
        bytes.clear();
        if (!base64_decode_append(text, bytes)) refuse("PVC transfer stream contains invalid base64");
        received += static_cast<std::int64_t>(bytes.size());
        // Checked before writing, so the partial never grows past the declared size.
        if (received > *size || received > MAX_ARCHIVE_BYTES) refuse("PVC transfer stream exceeds its declared size");
        digest.update(bytes);
        write_all(out.get(), bytes);
        sync_data(out.get());
    }
    const std::string got = digest.hex();
    if (received != *size || got != sha256) {
        out = Fd();
        // A complete but wrong partial is removed, so no later resume can build on it. The
        // refusals inside the loop leave the file in place, and its length can serve as the next
        // offset.
        remove_file_if_present(destination);
        refuse("PVC transfer stream failed size or checksum verification");
    }
    return {received, got};
}

}  // namespace quvela::transfer
