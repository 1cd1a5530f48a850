/*
 * Wraps POSIX file calls so that a refused call leaves as a WorkerError of kind OS_ERROR, while
 * functions returning an optional turn expected absences into nullopt. Paths are opened through
 * try_open, which hands back an Fd that closes itself, and the loops below it absorb short reads
 * and writes and interrupted calls. The installed interruption check is the only state shared
 * between calls; write_all and read_full ask it after an interrupted call, and hashing asks it
 * before each piece. The path helpers rest on lstat_path, so they judge a link itself and not what
 * it points to.
 */
#include "transfer/transfer_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "portable/error_kinds.hpp"
#include "portable/json.hpp"
#include "portable/sha256.hpp"

namespace quvela::transfer {

namespace fs = std::filesystem;

namespace {
// Process-wide; while it is null, check_interruption does nothing.
InterruptionCheck interruption_check = nullptr;
}  // namespace

void refuse(const std::string& message) { throw worker::WorkerError(VALUE_ERROR, message); }

void fail_os(std::string_view operation, int error) {
    throw worker::WorkerError(OS_ERROR, std::string(operation) + ": " + std::strerror(error));
}

void set_interruption_check(InterruptionCheck check) { interruption_check = check; }

void check_interruption() {
    if (interruption_check) interruption_check();
}

// The old descriptor is closed before the new one is taken over. Without the self test, moving an
// Fd onto itself would close the descriptor and then keep its dead number.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// Only EINTR is retried. Nothing between the failed open and the return touches errno, which is
// what lets open_file and other callers read it.
Fd try_open(const fs::path& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return Fd(fd);
}

Fd open_file(const fs::path& path, int flags, mode_t mode) {
    Fd fd = try_open(path, flags, mode);
    if (!fd) fail_os("open", errno);
    return fd;
}

void write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            // Nothing was written, so p and size still describe the rest and the same piece is
            // tried again, unless the check throws first.
            if (errno == EINTR) {
                check_interruption();
                continue;
            }
            fail_os("write", errno);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::size_t read_full(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0) {
            if (errno == EINTR) {
                check_interruption();
                continue;
            }
            fail_os("read", errno);
        }
        // A short read is no sign of the end; only 0 is, so a result below size means that the end
        // was reached.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Leaves the descriptor's own position alone. The offset moves with what has arrived: from offset
// 100 with 30 bytes read, the next call asks at 130. An interrupted call is retried without asking
// the interruption check.
std::size_t pread_full(int fd, void* data, std::size_t size, std::int64_t offset) {
    char* p = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, p + got, size - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_os("read", errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void sync_data(int fd) {
    if (::fdatasync(fd) != 0) fail_os("sync", errno);
}

// Syncing a file does not cover its name; a created or renamed entry is durable only once its
// directory is synced too.
void sync_directory(const fs::path& directory) {
    const Fd fd = open_file(directory, O_RDONLY | O_DIRECTORY);
    if (::fsync(fd.get()) != 0) fail_os("sync", errno);
}

// ENOTDIR counts as absence as well: with "a" a regular file, "a/b" cannot exist.
std::optional<struct stat> lstat_path(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return st;
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail_os("lstat", errno);
}

bool is_link_at(const fs::path& path) {
    const auto st = lstat_path(path);
    return st && S_ISLNK(st->st_mode);
}

bool exists_nofollow(const fs::path& path) { return lstat_path(path).has_value(); }

std::optional<std::vector<std::string>> directory_names(const fs::path& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) {
        if (errno == ENOENT) return std::nullopt;
        fail_os("opendir", errno);
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // Copied at once, because the next readdir may reuse the entry's storage.
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

void remove_file_if_present(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail_os("unlink", errno);
}

fs::path resolve_existing(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) fail_os("resolve", error.value());
    return resolved;
}

// Strips names from the end until something exists. For /data/new/x with only /data there, rest
// becomes x, new; /data is resolved and the names go back on in reverse, as new, x.
fs::path resolve_lenient(const fs::path& path) {
    fs::path existing = path;
    std::vector<fs::path> rest;
    while (!existing.empty() && !exists_nofollow(existing)) {
        // The parent of a root is the root itself, so the loop would never end without this.
        if (existing == existing.root_path()) break;
        rest.push_back(existing.filename());
        existing = existing.parent_path();
    }
    // A relative path of which nothing exists is used up entirely and starts from the working
    // directory.
    fs::path resolved = existing.empty() ? fs::current_path() : resolve_existing(existing);
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) resolved /= *it;
    return resolved.lexically_normal();
}

// Compares whole components, so /data/ab is not below /data/a, which a plain string prefix would
// claim.
bool is_at_or_below(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type and size are
    // then checked on the open descriptor, so they belong to the very file that is read.
    const Fd fd = try_open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
        return std::nullopt;
    // One byte more than allowed, to notice a file that grew after fstat: with a limit of 10, an
    // 11th byte read means refusal.
    std::string content(limit + 1, '\0');
    try {
        content.resize(read_full(fd.get(), content.data(), content.size()));
    } catch (const worker::WorkerError&) {
        return std::nullopt;
    }
    if (content.size() > limit) return std::nullopt;
    return content;
}

std::optional<std::string> regular_file_sha256(const fs::path& path) {
    const Fd fd = try_open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Sha256 digest;
    std::vector<char> piece(1048576);
    for (;;) {
        check_interruption();
        // A failed read throws here, where read_small_file would return nullopt. An empty file
        // ends the loop at once and gives the digest of no bytes.
        const std::size_t n = read_full(fd.get(), piece.data(), piece.size());
        if (n == 0) break;
        digest.update(piece.data(), n);
    }
    return digest.hex();
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Capital digits fail, so an upper-case digest has to pass through lower_ascii first.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string json_string(std::string_view utf8) {
    std::string out;
    try {
        append_json_string(out, utf8, JsonFormat::compact_utf8());
    } catch (const ValueError&) {
        refuse("PVC transfer text is not valid UTF-8");
    }
    return out;
}

}  // namespace quvela::transfer
