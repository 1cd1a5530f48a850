/*
 * Packs chosen files of a workspace into a gzip-compressed tar and unpacks such archives below a
 * destination directory. Writing flows from TarWriter, which frames members in 512-byte blocks,
 * into GzipWriter, which compresses, hashes and counts what reaches the file. Reading runs the
 * other way: GzipReader inflates and TarReader turns the bytes into members. Extraction reads the
 * archive twice through one descriptor, first to check the whole inventory and then to write the
 * files. Malformed archives end in unreadable(), while well-formed requests that break a path,
 * type or size rule end in refuse().
 */
#include "transfer/archive.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_set>

#include "portable/sha256.hpp"
#include "portable/errors.hpp"
#include "transfer/transfer_io.hpp"

namespace quvela::transfer {

namespace fs = std::filesystem;

namespace {

// Tar's unit: headers fill one block, and member data is padded with zeros to a multiple of it.
constexpr std::size_t BLOCK = 512;
// Tar's record: archives end padded to a multiple of it, as tar writes them.
constexpr std::size_t RECORD = 20 * BLOCK;
// Size of the buffer for compressed bytes, on both the writing and the reading side.
constexpr std::size_t COMPRESSED_PIECE = 262144;
// pax and GNU long-name blocks are names and numbers: more is no archive of ours.
constexpr std::int64_t MAX_EXTENSION_BYTES = 1048576;
// The largest size a ustar size field holds (eleven octal digits).
constexpr std::int64_t MAX_USTAR_SIZE = 077777777777LL;

// Reports a stream that cannot be decoded, or a zlib failure, under one error kind. Being
// noreturn, it lets callers go on without a branch for the failed case.
[[noreturn]] void unreadable(const std::string& what) { throw worker::WorkerError(READ_ERROR, what); }

// substr stops at the end of a text shorter than the prefix, so the comparison is then simply
// false.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// gzip (deflate at level 9, zlib's default header: no name, time 0) of
// everything written, counted and hashed on the way to the file.
class GzipWriter {
public:
    // Adding 16 to the 15 window bits asks zlib for a gzip wrapper in place of a zlib one. The
    // descriptor is borrowed: the caller keeps it open until finish() has returned and closes it
    // afterwards.
    explicit GzipWriter(int fd) : fd_(fd), out_(COMPRESSED_PIECE) {
        if (deflateInit2(&z_, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) unreadable("deflate");
    }
    ~GzipWriter() { deflateEnd(&z_); }
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    void write(const void* data, std::size_t size) { run(data, size, Z_NO_FLUSH); }
    // Flushes what deflate still holds and writes the gzip trailer, so size and digest describe
    // the whole file only from here on. Nothing may be written after it.
    ArchiveDigest finish() {
        run(nullptr, 0, Z_FINISH);
        return {size_, digest_.hex()};
    }

private:
    void run(const void* data, std::size_t size, int flush) {
        // zlib's input pointer is not const in its default declaration, though deflate only reads
        // through it.
        z_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        z_.avail_in = static_cast<uInt>(size);
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(out_.data());
            z_.avail_out = static_cast<uInt>(out_.size());
            const int result = deflate(&z_, flush);
            if (result == Z_STREAM_ERROR) unreadable("deflate");
            const std::size_t produced = out_.size() - z_.avail_out;
            if (produced > 0) {
                // The same bytes go to the file, the hash and the count, so the digest is of the
                // compressed archive and needs no second read.
                write_all(fd_, out_.data(), produced);
                digest_.update(out_.data(), produced);
                size_ += static_cast<std::int64_t>(produced);
            }
            // While writing, spare output space shows that deflate has taken all it can; a
            // completely filled buffer may mean more is waiting. While finishing, only
            // Z_STREAM_END shows that the trailer is out.
            if (flush == Z_FINISH ? result == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
        }
    }

    int fd_;
    z_stream z_ {};
    std::vector<char> out_;
    Sha256 digest_;
    std::int64_t size_ = 0;
};

// The bytes of a gzip file: one member or several in a row, each checked
// against its length and CRC; anything else is a ReadError.
class GzipReader {
public:
    explicit GzipReader(int fd) : fd_(fd), in_(COMPRESSED_PIECE) {
        if (inflateInit2(&z_, 15 + 16) != Z_OK) unreadable("inflate");
    }
    ~GzipReader() { inflateEnd(&z_); }
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Up to `size` bytes; fewer only at the end of the last member.
    std::size_t read(char* data, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            // Refilling comes before the member test, because only a further read can tell the end
            // of the file from the start of another member.
            if (z_.avail_in == 0 && !eof_) refill();
            if (member_ended_) {
                if (z_.avail_in == 0 && eof_) break;
                // More input follows a finished member, so it has to be another gzip member. Bytes
                // of another kind fail in inflate as an invalid stream.
                if (inflateReset(&z_) != Z_OK) unreadable("inflate");
                member_ended_ = false;
            }
            if (z_.avail_in == 0 && eof_) {
                // Input that ends inside a member is a truncation; input that ends before the
                // first byte, as with an empty file, was no gzip stream at all.
                unreadable(started_ ? "gzip stream is truncated" : "not a gzip stream");
            }
            started_ = true;
            z_.next_out = reinterpret_cast<Bytef*>(data + got);
            z_.avail_out = static_cast<uInt>(size - got);
            const int result = inflate(&z_, Z_NO_FLUSH);
            // Computed from the space left and not from the result, because inflate can deliver
            // bytes in the same call that ends a member.
            got = size - z_.avail_out;
            if (result == Z_STREAM_END) {
                member_ended_ = true;
            } else if (result != Z_OK && result != Z_BUF_ERROR) {
                // Z_BUF_ERROR is let through because it only means that no progress was possible
                // with the present buffers; the next turn refills the input.
                unreadable("gzip stream is invalid");
            }
        }
        return got;
    }

private:
    void refill() {
        // Called once per compressed piece, so that a long skip over member data can still be
        // interrupted.
        check_interruption();
        const std::size_t n = read_full(fd_, in_.data(), in_.size());
        if (n == 0) eof_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(n);
    }

    int fd_;
    z_stream z_ {};
    std::vector<char> in_;
    bool eof_ = false;
    bool started_ = false;
    bool member_ended_ = false;
};

// A tar header block's fields.
struct Field {
    std::size_t offset, length;
};
// Offsets and lengths within the 512-byte header. The link name between TYPE and MAGIC has no
// entry because links are neither written nor extracted.
constexpr Field NAME {0, 100}, MODE {100, 8}, UID {108, 8}, GID {116, 8}, SIZE {124, 12}, MTIME {136, 12},
    CHECKSUM {148, 8}, TYPE {156, 1}, MAGIC {257, 6}, VERSION {263, 2}, DEVMAJOR {329, 8}, DEVMINOR {337, 8},
    PREFIX {345, 155};

void put_octal(char* block, Field field, std::uint64_t value) {
    // Fills the field with zero-padded digits and a closing NUL: mode 0644 in an 8-byte field
    // becomes "0000644". The value must fit in length - 1 digits, since snprintf would cut a
    // longer one.
    std::snprintf(block + field.offset, field.length, "%0*llo", static_cast<int>(field.length - 1),
                  static_cast<unsigned long long>(value));
}

void seal_checksum(char* block) {
    // The checksum is defined with its own field read as eight blanks, so they must be in place
    // before summing.
    std::memset(block + CHECKSUM.offset, ' ', CHECKSUM.length);
    unsigned sum = 0;
    for (std::size_t i = 0; i < BLOCK; ++i) sum += static_cast<unsigned char>(block[i]);
    // Six digits always suffice: 512 bytes of 255 sum to 130560, which is 377000 in octal.
    std::snprintf(block + CHECKSUM.offset, 7, "%06o", sum);  // then NUL and the space left
}

// One header block; names and sizes beyond ustar go in a pax record before it.
void header_block(char* block, std::string_view name, unsigned mode, std::uint64_t size, char type) {
    // Zeroing first leaves unused fields empty and ends short names with a NUL. A name of exactly
    // 100 bytes fills its field and has none.
    std::memset(block, 0, BLOCK);
    std::memcpy(block + NAME.offset, name.data(), std::min(name.size(), NAME.length));
    put_octal(block, MODE, mode);
    // Owner, group and time are written as zero, so the header depends only on name, mode, size
    // and type, and not on who packs the files or when.
    put_octal(block, UID, 0);
    put_octal(block, GID, 0);
    put_octal(block, SIZE, size);
    put_octal(block, MTIME, 0);
    block[TYPE.offset] = type;
    std::memcpy(block + MAGIC.offset, "ustar", 6);
    std::memcpy(block + VERSION.offset, "00", 2);
    put_octal(block, DEVMAJOR, 0);
    put_octal(block, DEVMINOR, 0);
    // Must come last, as a later change to the block would make the sum wrong.
    seal_checksum(block);
}

std::string pax_record(std::string_view key, std::string_view value) {
    const std::size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
    // A record's length counts its own digits, so it is raised until it agrees with itself. With a
    // 98-byte body it goes from 99 to 100, as two digits are needed, then to 101, as three are,
    // and stays there.
    std::size_t length = body + 1;
    while (std::to_string(length).size() + body != length) length = std::to_string(length).size() + body;
    return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

class TarWriter {
public:
    explicit TarWriter(GzipWriter& out) : out_(out) {}

    // The member's header; its `size` bytes follow through data().
    void begin(const std::string& name, unsigned mode, std::int64_t size) {
        // The ustar name field has no stated encoding, so names with bytes outside ASCII go
        // through pax, which defines UTF-8, even when they are short.
        const bool plain_name = name.size() <= NAME.length &&
                                std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        const bool plain_size = size <= MAX_USTAR_SIZE;
        char block[BLOCK];
        std::string shown = name;
        if (!plain_name || !plain_size) {
            std::string records;
            if (!plain_name) records += pax_record("path", name);
            if (!plain_size) records += pax_record("size", std::to_string(size));
            // The extension is a member of its own with type 'x', whose data is the records padded
            // to a block. It applies to the one member after it, so nothing may be emitted between
            // the two.
            header_block(block, "././@PaxHeader", 0644, records.size(), 'x');
            emit(block, BLOCK);
            emit(records.data(), records.size());
            pad(records.size());
            // The ustar name of a member whose name the pax record carries: its
            // leading ASCII, for readers that know no pax.
            shown.clear();
            for (const char c : name) {
                if (shown.size() == NAME.length) break;
                shown.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '_');
            }
        }
        // A size too large for the octal field is written as 0 here, and the pax record holds the
        // real one. 8589934591 bytes still fit; one more needs the record.
        header_block(block, shown, mode, plain_size ? static_cast<std::uint64_t>(size) : 0, '0');
        emit(block, BLOCK);
    }
    // The bytes passed between begin() and end_member() must add up to the size given to begin();
    // otherwise the next header lands off its block boundary.
    void data(const char* bytes, std::size_t size) { emit(bytes, size); }
    // A 1000-byte member uses 488 bytes of its last block, so 24 zeros follow it.
    void end_member(std::int64_t size) { pad(static_cast<std::size_t>(size % static_cast<std::int64_t>(BLOCK))); }

    void close() {
        static const char zeros[RECORD] = {};
        // Two zero blocks mark the end of a tar archive. A lone 100-byte member takes 1024 bytes
        // with its header, the marker brings that to 2048, and 8192 more zeros fill the 10240-byte
        // record.
        emit(zeros, 2 * BLOCK);
        if (written_ % RECORD != 0) emit(zeros, RECORD - written_ % RECORD);
    }

private:
    void emit(const void* data, std::size_t size) {
        out_.write(data, size);
        // Counts uncompressed bytes, which is what tar's blocks and records are measured in.
        written_ += size;
    }
    void pad(std::size_t used) {
        static const char zeros[BLOCK] = {};
        if (used % BLOCK != 0) emit(zeros, BLOCK - used % BLOCK);
    }

    GzipWriter& out_;
    std::uint64_t written_ = 0;
};

struct TarMember {
    std::string name;
    char type = '0';
    std::int64_t size = 0;  // as the archive says; negative is possible in base-256
    // A NUL is the older mark for a regular file and '7' is a contiguous file, which is read as a
    // regular one.
    bool regular() const { return type == '0' || type == '\0' || type == '7'; }
};

std::string field_text(const char* block, Field field) {
    const char* start = block + field.offset;
    // A field that is filled completely has no NUL, so the search stops at its length.
    return std::string(start, strnlen(start, field.length));
}

// A numeric field: octal digits between blanks and NULs, or GNU's base-256
// (first byte 0x80, or 0xff for a negative value).
std::int64_t field_number(const char* block, Field field) {
    const auto* p = reinterpret_cast<const unsigned char*>(block + field.offset);
    if (p[0] == 0x80 || p[0] == 0xff) {
        const bool negative = p[0] == 0xff;
        // At most the last eight bytes can fit in 64 bits. A 12-byte field has three more before
        // them, which must be pure sign fill; an 8-byte field has only seven value bytes, hence
        // the sign extension below.
        const std::size_t tail = std::min<std::size_t>(8, field.length - 1);
        for (std::size_t i = 1; i < field.length - tail; ++i)
            if (p[i] != (negative ? 0xff : 0x00)) unreadable("tar number out of range");
        std::uint64_t value = negative && tail < 8 ? ~std::uint64_t{0} : 0;  // sign-extended
        for (std::size_t i = field.length - tail; i < field.length; ++i) value = (value << 8) | p[i];
        const auto number = static_cast<std::int64_t>(value);
        // The top value bit must agree with the marker byte; without this a large positive number
        // would come out negative.
        if ((number < 0) != negative) unreadable("tar number out of range");
        return number;
    }
    std::size_t i = 0;
    while (i < field.length && (p[i] == ' ' || p[i] == 0)) ++i;
    std::uint64_t value = 0;
    for (; i < field.length && p[i] >= '0' && p[i] <= '7'; ++i) {
        // Below 2^60 another octal digit keeps the result under 2^63, so the final cast to a
        // signed number cannot turn it negative. A field with no digits reads as 0.
        if (value >> 60) unreadable("tar number out of range");
        value = value * 8 + (p[i] - '0');
    }
    for (; i < field.length; ++i)
        if (p[i] != ' ' && p[i] != 0) unreadable("invalid tar header");
    return static_cast<std::int64_t>(value);
}

bool checksum_holds(const char* block) {
    const std::int64_t stored = field_number(block, CHECKSUM);
    std::int64_t unsigned_sum = 0, signed_sum = 0;
    for (std::size_t i = 0; i < BLOCK; ++i) {
        // The stored digits are replaced by blanks in the sum, just as they were when the header
        // was sealed.
        const bool in_field = i >= CHECKSUM.offset && i < CHECKSUM.offset + CHECKSUM.length;
        unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
        signed_sum += in_field ? ' ' : static_cast<signed char>(block[i]);
    }
    // Some old tar programs summed the bytes as signed characters. The two sums differ only when
    // the header holds bytes of 0x80 or more, and either is accepted.
    return stored == unsigned_sum || stored == signed_sum;
}

// The members of a tar stream, their extension headers applied. Any block
// that is no valid header, and an archive cut short, is a ReadError.
class TarReader {
public:
    explicit TarReader(GzipReader& in) : in_(in) {}

    bool next(TarMember& member) {
        // Moves past whatever the caller left unread, so a member's data may be read fully, partly
        // or not at all before the next call.
        skip(remaining_ + padding_);
        remaining_ = padding_ = 0;
        // These live for one call, so an extension affects only the member that follows it.
        std::optional<std::string> long_path;
        std::optional<std::int64_t> pax_size;
        for (;;) {
            char block[BLOCK];
            const std::size_t got = in_.read(block, BLOCK);
            // An archive may stop at a block boundary without the zero blocks, but not between an
            // extension and its member.
            if (got == 0 && !long_path && !pax_size) return false;
            if (got != BLOCK) unreadable("unexpected end of data");
            // The first zero block ends the listing; what follows it is not looked at.
            if (std::all_of(block, block + BLOCK, [](char c) { return c == 0; })) {
                if (long_path || pax_size) unreadable("unexpected end of data");
                return false;
            }
            if (!checksum_holds(block)) unreadable("bad checksum");
            const char type = block[TYPE.offset];
            const std::int64_t size = field_number(block, SIZE);
            if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
                // Checked before the string is allocated, so a header cannot demand an arbitrary
                // amount of memory.
                if (size < 0 || size > MAX_EXTENSION_BYTES) unreadable("extended header is too large");
                std::string content(static_cast<std::size_t>(size), '\0');
                read_exact(content.data(), content.size());
                skip(padding_of(size));
                // Global pax headers ('g') and long link names ('K') are read past and have no
                // effect. When 'x' and 'L' both precede a member, the later path wins.
                if (type == 'x') apply_pax(content, long_path, pax_size);
                if (type == 'L') long_path = std::string(content.c_str());
                continue;
            }
            member.type = type;
            // The pax size has to win, because the header's own field may hold just 0 for a large
            // member.
            member.size = pax_size ? *pax_size : size;
            if (long_path) {
                member.name = *long_path;
            } else {
                member.name = field_text(block, NAME);
                const std::string prefix = field_text(block, PREFIX);
                // Only the POSIX magic gives these bytes the meaning of a path prefix; GNU's old
                // format has other data there. A prefix "a/b" with the name "c" gives "a/b/c".
                if (std::memcmp(block + MAGIC.offset, "ustar\0", 6) == 0 && !prefix.empty())
                    member.name = prefix + "/" + member.name;
            }
            // Old archives have no directory type and mark one by a trailing slash. Turning it
            // into '5' makes regular() false for it.
            if (type == '\0' && !member.name.empty() && member.name.back() == '/') member.type = '5';
            if (member.type == '5')
                while (member.name.size() > 1 && member.name.back() == '/') member.name.pop_back();
            // Links, devices, directories and FIFOs carry no data whatever their size field says.
            const bool has_data = !(type >= '1' && type <= '6');
            // A negative size stays in member.size for the caller to judge, but counts as no data
            // here, so the position in the stream remains valid.
            remaining_ = has_data && member.size > 0 ? member.size : 0;
            padding_ = padding_of(remaining_);
            return true;
        }
    }

    // Up to `size` bytes of the current member's data.
    std::size_t read(char* data, std::size_t size) {
        // Returns 0 once the data is used up. The padding is left for next() to skip.
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(size)));
        read_exact(data, n);
        remaining_ -= static_cast<std::int64_t>(n);
        return n;
    }

private:
    static std::int64_t padding_of(std::int64_t size) {
        const std::int64_t used = size % static_cast<std::int64_t>(BLOCK);
        return used == 0 ? 0 : static_cast<std::int64_t>(BLOCK) - used;
    }

    void read_exact(char* data, std::size_t size) {
        // GzipReader returns less than asked only at the end of the stream, so a short read here
        // means the archive was cut.
        if (in_.read(data, size) != size) unreadable("unexpected end of data");
    }

    void skip(std::int64_t size) {
        char scratch[65536];
        // Skipped bytes are inflated and thrown away, since a gzip stream cannot be sought.
        while (size > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(size, sizeof scratch));
            read_exact(scratch, n);
            size -= static_cast<std::int64_t>(n);
        }
    }

    static void apply_pax(std::string_view records, std::optional<std::string>& path, std::optional<std::int64_t>& size) {
        while (!records.empty()) {
            const std::size_t space = records.find(' ');
            if (space == std::string_view::npos || space == 0 || space > 20) unreadable("invalid pax header");
            std::size_t length = 0;
            for (std::size_t i = 0; i < space; ++i) {
                if (records[i] < '0' || records[i] > '9') unreadable("invalid pax header");
                length = length * 10 + static_cast<std::size_t>(records[i] - '0');
            }
            // The stated length must reach past the blank, stay within the data and end on a
            // newline, which keeps the substr below in range.
            if (length <= space + 1 || length > records.size() || records[length - 1] != '\n')
                unreadable("invalid pax header");
            // For "19 size=8589934592\n" the blank is at 2, so the record is the 15 characters
            // from position 3, without the newline.
            const std::string_view record = records.substr(space + 1, length - space - 2);
            records.remove_prefix(length);
            // Only the first '=' separates, so a path may contain more of them. Keys other than
            // path and size are ignored.
            const std::size_t equals = record.find('=');
            if (equals == std::string_view::npos) unreadable("invalid pax header");
            const std::string_view key = record.substr(0, equals), value = record.substr(equals + 1);
            if (key == "path") {
                path = std::string(value);
            } else if (key == "size") {
                std::int64_t number = 0;
                std::size_t i = value.size() > 0 && value[0] == '-' ? 1 : 0;
                // Eighteen digits fit in 64 signed bits without an overflow check. An empty value
                // and a lone '-' are refused here too, which makes value[0] below valid.
                if (i == value.size() || value.size() - i > 18) unreadable("invalid pax size");
                for (; i < value.size(); ++i) {
                    if (value[i] < '0' || value[i] > '9') unreadable("invalid pax size");
                    number = number * 10 + (value[i] - '0');
                }
                size = value[0] == '-' ? -number : number;
            }
        }
    }

    GzipReader& in_;
    std::int64_t remaining_ = 0;
    std::int64_t padding_ = 0;
};

// Shared by every way a member's path can leave the destination or meet something that is not a
// directory.
[[noreturn]] void escapes_destination() { refuse("PVC transfer archive escapes the destination"); }

// The member's target below the resolved destination: each parent component
// a directory inside it (made when missing; a link there must lead to a
// directory inside it too), the target itself no link. Parents are made one
// at a time without following a link out of the destination.
fs::path member_target(const fs::path& destination, const std::vector<std::string>& components) {
    // The destination must already be resolved, since the containment test compares resolved paths
    // with it.
    fs::path directory = destination;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const fs::path next = directory / components[i];
        auto st = lstat_path(next);
        if (!st) {
            // EEXIST is no error, because another process may have made the entry since the
            // lookup. It is then examined again, as it could be a link or a file.
            if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST) fail_os("mkdir", errno);
            st = lstat_path(next);
            if (!st) escapes_destination();
        }
        if (S_ISLNK(st->st_mode)) {
            std::error_code error;
            const fs::path resolved = fs::canonical(next, error);
            if (error || !is_at_or_below(resolved, destination) || !fs::is_directory(resolved)) escapes_destination();
            // Continuing from the resolved path means later components are checked against the
            // real location, not the link's name.
            directory = resolved;
        } else if (S_ISDIR(st->st_mode)) {
            directory = next;
        } else {
            escapes_destination();
        }
    }
    const fs::path target = directory / components.back();
    // A regular file already there is accepted, and the rename that places the member replaces it.
    if (is_link_at(target)) escapes_destination();
    return target;
}

constexpr std::string_view EXTRACT_PREFIX = ".quvela-extract-";

// Copies left by an extraction that was killed: nothing else can carry the
// prefix, since no member may.
void clear_stale_copies(const fs::path& directory) {
    for (const auto& name : directory_names(directory).value_or(std::vector<std::string>{})) {
        if (!starts_with(name, EXTRACT_PREFIX)) continue;
        const auto st = lstat_path(directory / name);
        // Directories are left alone even when they carry the prefix, as the copies made here are
        // plain files.
        if (st && !S_ISDIR(st->st_mode)) remove_file_if_present(directory / name);
    }
}

// An exclusively created sibling for a member's bytes, removed unless kept.
class ExtractCopy {
public:
    explicit ExtractCopy(const fs::path& directory) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            unsigned char random[8];
            if (::getrandom(random, sizeof random, 0) != sizeof random) fail_os("getrandom", errno);
            // Eight random bytes make sixteen hex digits, and one more character holds the NUL.
            char suffix[17];
            for (std::size_t i = 0; i < sizeof random; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
            path_ = directory / (std::string(EXTRACT_PREFIX) + suffix);
            // O_EXCL makes the open fail on any existing entry, including a link, so the bytes go
            // to a new file. The archived mode is not used: 0666 is requested for every member.
            fd_ = try_open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
            if (fd_) return;
            // Only a name collision is worth another random suffix; other errors would repeat.
            if (errno != EEXIST) fail_os("open", errno);
        }
        fail_os("open", EEXIST);
    }
    ~ExtractCopy() {
        // The descriptor is given up first, then the file goes unless place() succeeded, so an
        // exception during copying leaves no partial file.
        fd_ = Fd();
        if (!kept_) ::unlink(path_.c_str());
    }
    ExtractCopy(const ExtractCopy&) = delete;
    ExtractCopy& operator=(const ExtractCopy&) = delete;

    int fd() const { return fd_.get(); }
    void place(const fs::path& target) {
        // Closing comes before the rename because some file systems report a failed write only at
        // close, and the target must not be replaced by an incomplete file.
        if (::close(fd_.release()) != 0) fail_os("close", errno);
        // The copy is in the target's own directory, so the rename stays on one file system and
        // readers see either the old file or the complete new one.
        if (::rename(path_.c_str(), target.c_str()) != 0) fail_os("rename", errno);
        kept_ = true;
    }

private:
    fs::path path_;
    Fd fd_;
    bool kept_ = false;
};

}  // namespace

std::vector<std::string> path_components(std::string_view name) {
    std::vector<std::string> components;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        // Empty parts are kept: "a//b" gives "a", "" and "b", and "a/" gives "a" and "".
        // check_safe_relative depends on this to notice doubled and trailing slashes.
        components.emplace_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return components;
        start = slash + 1;
    }
}

void check_safe_relative(std::string_view name) {
    // A NUL is refused because system calls would stop at it and act on a shorter path than the
    // one checked.
    bool ok = !name.empty() && name.front() != '/' && name.find('\0') == std::string_view::npos;
    if (ok)
        for (const auto& component : path_components(name))
            if (component.empty() || component == "." || component == "..") ok = false;
    if (!ok) refuse("PVC transfer path must be normalized and relative");
}

fs::path contained(const fs::path& root, std::string_view subpath) {
    check_safe_relative(subpath);
    const fs::path resolved_root = resolve_existing(root);
    fs::path target = resolved_root;
    for (const auto& component : path_components(subpath)) target /= component;
    // The parent is compared in resolved form, so a link among the directories cannot lead outside
    // the root. The last component is tested separately, as it may be a link while its parent is
    // inside.
    if (!is_at_or_below(resolve_lenient(target.parent_path()), resolved_root) || is_link_at(target))
        refuse("PVC transfer path escapes the mounted workspace");
    return target;
}

ArchiveDigest file_digest(int fd) {
    Sha256 digest;
    std::vector<char> piece(FILE_PIECE_BYTES);
    std::int64_t size = 0;
    for (;;) {
        check_interruption();
        // Reads at an explicit offset, and the running size doubles as that offset.
        const std::size_t n = pread_full(fd, piece.data(), piece.size(), size);
        if (n == 0) break;
        digest.update(piece.data(), n);
        size += static_cast<std::int64_t>(n);
    }
    return {size, digest.hex()};
}

ArchiveDigest create_archive(const fs::path& root, const std::vector<std::string>& names, const fs::path& destination) {
    if (is_link_at(root)) refuse("PVC transfer source root cannot be symbolic");
    if (is_link_at(destination)) refuse("PVC transfer archive destination cannot be symbolic");
    const fs::path resolved_root = resolve_existing(root);
    // All names are checked before the destination is opened, so a bad one leaves an existing file
    // there untouched.
    for (const auto& name : names) check_safe_relative(name);
    std::vector<std::string> selected(names);
    // Sorting and removing duplicates makes the archive independent of the order in which names
    // were given; "b", "a", "b" packs a and then b.
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    if (selected.empty() || selected.size() > MAX_FILES) refuse("PVC transfer archive selection is empty or too large");

    ArchiveDigest result;
    {
        // The inner scope closes the file before the size check below may remove it.
        const Fd out = open_file(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
        GzipWriter gzip(out.get());
        TarWriter tar(gzip);
        std::vector<char> piece(FILE_PIECE_BYTES);
        for (const auto& name : selected) {
            fs::path source = resolved_root;
            for (const auto& component : path_components(name)) source /= component;
            const auto st = lstat_path(source);
            if (!st || !S_ISREG(st->st_mode)) refuse("PVC transfer source is missing or symbolic: " + name);
            std::error_code error;
            // lstat looks only at the last component; resolving the whole path also catches a
            // parent directory that is a link out of the root.
            const fs::path resolved = fs::canonical(source, error);
            if (error || !is_at_or_below(resolved, resolved_root))
                refuse("PVC transfer source escapes the workspace: " + name);
            // The entry may have changed since lstat. O_NOFOLLOW refuses a link, O_NONBLOCK keeps
            // a FIFO from hanging the open, and fstat then judges the file actually opened.
            const Fd in = try_open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
            struct stat opened {};
            if (!in || ::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
                refuse("PVC transfer source is missing or symbolic: " + name);
            // Size and mode come from the open descriptor. The size is now fixed in the header, so
            // bytes appended to the file afterwards are not read.
            tar.begin(name, opened.st_mode & 07777, opened.st_size);
            std::int64_t left = opened.st_size;
            while (left > 0) {
                check_interruption();
                const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(piece.size())));
                const std::size_t n = read_full(in.get(), piece.data(), want);
                // The header has already promised the full size, so a short member cannot be
                // mended and the run fails.
                if (n != want) fail_os("read " + name, EIO);  // the file shrank while it was archived
                tar.data(piece.data(), n);
                left -= static_cast<std::int64_t>(n);
            }
            tar.end_member(opened.st_size);
        }
        tar.close();
        result = gzip.finish();
    }
    // The compressed size is known only after the trailer, so an archive over the limit is written
    // first and then removed.
    if (result.size > MAX_ARCHIVE_BYTES) {
        remove_file_if_present(destination);
        refuse("PVC transfer archive exceeds the safety limit");
    }
    return result;
}

std::vector<fs::path> extract_archive(const fs::path& archive, const fs::path& destination) {
    const auto archive_stat = lstat_path(archive);
    if (!archive_stat || !S_ISREG(archive_stat->st_mode)) refuse("PVC transfer archive must be a regular non-symbolic file");
    if (archive_stat->st_size > MAX_ARCHIVE_BYTES) refuse("PVC transfer archive exceeds the safety limit");
    if (is_link_at(destination)) refuse("PVC transfer destination cannot be symbolic");
    std::error_code error;
    fs::create_directories(destination, error);
    if (error) fail_os("mkdir", error.value());
    const fs::path resolved = resolve_existing(destination);

    const Fd in = open_file(archive, O_RDONLY | O_NOFOLLOW);
    std::vector<TarMember> members;
    {
        // The first pass reads headers only, with member data inflated and dropped.
        GzipReader gzip(in.get());
        TarReader tar(gzip);
        TarMember member;
        while (tar.next(member)) {
            // Tested before each push, so the list cannot grow beyond the limit however many
            // headers the archive holds.
            if (members.size() == MAX_FILES) refuse("PVC transfer archive inventory is empty or too large");
            members.push_back(member);
        }
    }
    if (members.empty()) refuse("PVC transfer archive inventory is empty or too large");

    // Every member is checked before anything is made in the destination.
    std::unordered_set<std::string> seen;
    std::int64_t unpacked = 0;
    std::vector<std::vector<std::string>> components;
    for (const auto& member : members) {
        check_safe_relative(member.name);
        auto parts = path_components(member.name);
        const bool reserved = std::any_of(parts.begin(), parts.end(), [](const std::string& part) {
            return starts_with(part, RESERVED_PREFIX);
        });
        // Duplicates are refused because a later member would replace an earlier one under the
        // same name. The reserved prefix is refused in any component, not just the last.
        if (!seen.insert(member.name).second || reserved || !member.regular())
            refuse("PVC transfer archive contains duplicate or non-file entries");
        if (member.size < 0) refuse("PVC transfer archive contains a negative file size");
        unpacked += member.size;
        // Compared after each member and based on stated sizes, so an archive that expands too far
        // is refused before any of its files is written.
        if (unpacked > MAX_UNPACKED_BYTES) refuse("PVC transfer archive expands beyond the safety limit");
        components.push_back(std::move(parts));
    }
    // Makes the parent directories and tests every target before the first file is written; the
    // paths are computed again when each member is extracted.
    for (const auto& parts : components) member_target(resolved, parts);

    // The second pass uses the same descriptor, so it reads the same file even if the path now
    // names another. Fresh readers are needed because the first ones hold buffers and positions
    // from their own pass.
    if (::lseek(in.get(), 0, SEEK_SET) != 0) fail_os("seek", errno);
    GzipReader gzip(in.get());
    TarReader tar(gzip);
    std::vector<fs::path> targets;
    std::set<fs::path> cleared;
    std::vector<char> piece(FILE_PIECE_BYTES);
    for (std::size_t i = 0; i < members.size(); ++i) {
        TarMember member;
        // The file's content could have changed between the passes, so each member must match the
        // name and size that were checked.
        if (!tar.next(member) || member.name != members[i].name || member.size != members[i].size)
            refuse("PVC transfer archive member cannot be read");
        const fs::path target = member_target(resolved, components[i]);
        // Done once per directory and before the copy is created, since the cleanup would
        // otherwise delete that copy too.
        if (cleared.insert(target.parent_path()).second) clear_stale_copies(target.parent_path());
        ExtractCopy copy(target.parent_path());
        std::int64_t copied = 0;
        for (;;) {
            check_interruption();
            const std::size_t n = tar.read(piece.data(), piece.size());
            if (n == 0) break;
            write_all(copy.fd(), piece.data(), n);
            copied += static_cast<std::int64_t>(n);
        }
        if (copied != member.size) refuse("PVC transfer archive member size mismatch");
        // Members appear one at a time. If a later one fails, those already placed remain.
        copy.place(target);
        targets.push_back(target);
    }
    return targets;
}

}  // namespace quvela::transfer
