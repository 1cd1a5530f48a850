// The volume transfer library's failures and the few POSIX file operations it
// needs. The library links nothing of the control plane (the helper program
// built from it runs alone in users' images), so its failures are the
// programs' kind-and-message errors: the kind is all a program reports.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portable/errors.hpp"

namespace quvela::transfer {

// A refused value: a path, a size, a checksum, an archive or a stream.
inline constexpr std::string_view VALUE_ERROR = "ValueError";
// A file operation the system refused.
inline constexpr std::string_view OS_ERROR = "OSError";
// Bytes that are no gzip stream or no tar archive.
inline constexpr std::string_view READ_ERROR = "ReadError";

[[noreturn]] void refuse(const std::string& message);
// Throws an OS_ERROR naming the operation and errno's text.
[[noreturn]] void fail_os(std::string_view operation, int error);

// Long loops ask between pieces whether the program was interrupted; the
// program installs the check (it throws), the control plane never does.
using InterruptionCheck = void (*)();
void set_interruption_check(InterruptionCheck check);
void check_interruption();

// An owned descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// open(2) with close-on-exec; OS_ERROR when it fails.
Fd open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);
// As above, but an empty Fd with errno kept for the caller to judge.
Fd try_open(const std::filesystem::path& path, int flags, mode_t mode = 0);

void write_all(int fd, const void* data, std::size_t size);
inline void write_all(int fd, std::string_view bytes) { write_all(fd, bytes.data(), bytes.size()); }
// Up to `size` bytes (fewer only at the end of the file).
std::size_t read_full(int fd, void* data, std::size_t size);
std::size_t pread_full(int fd, void* data, std::size_t size, std::int64_t offset);
void sync_data(int fd);
void sync_directory(const std::filesystem::path& directory);

// lstat: nullopt when nothing is there.
std::optional<struct stat> lstat_path(const std::filesystem::path& path);
bool is_link_at(const std::filesystem::path& path);
bool exists_nofollow(const std::filesystem::path& path);
// The names in a directory (without "." and ".."); nullopt when it is missing.
std::optional<std::vector<std::string>> directory_names(const std::filesystem::path& directory);
// Removes a file, nothing when it is missing.
void remove_file_if_present(const std::filesystem::path& path);

// The path with every link resolved; it must exist.
std::filesystem::path resolve_existing(const std::filesystem::path& path);
// As Python's Path.resolve(strict=False): the longest existing prefix
// resolved, the rest appended as it is.
std::filesystem::path resolve_lenient(const std::filesystem::path& path);
// `path` is `root` or lies below it (both resolved).
bool is_at_or_below(const std::filesystem::path& path, const std::filesystem::path& root);

// A regular file read whole, without following a link at its last component,
// when it is at most `limit` bytes; nullopt otherwise (missing, a link, not a
// regular file, unreadable, too large).
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

// SHA-256 of a regular, non-symbolic file in pieces of 1 MiB; nullopt for a
// link, a missing file or anything but a regular file.
std::optional<std::string> regular_file_sha256(const std::filesystem::path& path);

// Lower-case ASCII.
std::string lower_ascii(std::string_view text);
bool is_sha256_hex(std::string_view text);

// A compact JSON string literal.
std::string json_string(std::string_view utf8);

}  // namespace quvela::transfer
