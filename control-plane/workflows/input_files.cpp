/*
 * Tests a file input in steps, from its URI to an actual open, and turns the first obstacle into a
 * sentence for the user. The given path is checked for absence and for being a link before it is
 * resolved, since resolving would hide a link.
 */
#include "workflows/input_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/errors.hpp"
#include "core/file_uri.hpp"
#include "core/fs_guards.hpp"

namespace quvela::workflows {

namespace fs = std::filesystem;

std::optional<std::string> input_file_problem(std::string_view logical_name, std::string_view uri) {
    if (!is_file_uri(uri)) return std::nullopt;
    const std::string input = "Input \"" + std::string(logical_name) + "\"";
    fs::path given;
    try {
        given = file_uri_to_path(uri);
    } catch (const ValueError&) {
        return input + " is not a file on this computer. Choose a local file.";
    }
    std::error_code ec;
    const fs::file_status link = fs::symlink_status(given, ec);
    // Tested before ec, because a missing file can set ec as well and would then get the vaguer
    // message.
    if (link.type() == fs::file_type::not_found)
        return input + " names a file that does not exist: " + given.string() + ". Choose the file again.";
    if (link.type() == fs::file_type::symlink)
        return input + " is a symbolic link: " + given.string() + ". Choose the file it points to.";
    if (ec) return input + " cannot be read: " + given.string() + " (" + ec.message() + ").";
    fs::path source;
    try {
        source = resolve_path(given);
    } catch (const Error&) {
        return input + " cannot be read: " + given.string() + ".";
    }
    if (fs::symlink_status(source, ec).type() != fs::file_type::regular)
        return input + " is not a regular file: " + given.string() + ". Choose a file.";
    // Opening proves read permission, and O_NOFOLLOW refuses a link put there since the checks.
    const int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, since building the message may change errno.
        const int error = errno;
        return input + " cannot be read: " + given.string() + " (" + std::strerror(error) + ").";
    }
    ::close(fd);
    return std::nullopt;
}

}  // namespace quvela::workflows
