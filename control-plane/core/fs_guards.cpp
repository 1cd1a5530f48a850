#include "core/fs_guards.hpp"

#include "core/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>
#include <vector>

namespace quvela {

namespace fs = std::filesystem;

namespace {

std::string home_of_current_user() {
    if (const char* home = std::getenv("HOME")) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_dir;
    return {};
}

std::vector<std::string> components_of(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        if (slash > start) parts.emplace_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts) {
    if (parts.empty()) return "/";
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out;
}

// Component-wise: "/a/bc" is not below "/a/b".
bool is_within(const fs::path& root, const fs::path& candidate, bool strictly) {
    auto r = root.begin(), c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        if (c == candidate.end() || *r != *c) return false;
    }
    return strictly ? c != candidate.end() : true;
}

}  // namespace

fs::path expand_user(const fs::path& path) {
    const std::string text = path.string();
    if (text.empty() || text[0] != '~') return path;
    std::size_t slash = text.find('/');
    std::size_t end = slash == std::string::npos ? text.size() : slash;
    std::string home;
    if (end == 1) {
        home = home_of_current_user();
    } else {
        std::string user = text.substr(1, end - 1);
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
            return path;
        home = found->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    std::string result = home + text.substr(end);
    return result.empty() ? fs::path("/") : fs::path(result);
}

// Follows links component by component as the kernel would, but keeps going
// past the first missing component (lexically from there on), so a path that
// does not exist yet still resolves; a dangling link is followed to its
// target so that it cannot smuggle a path out of a root.
fs::path resolve_path(const fs::path& path) {
    std::string text = expand_user(path).string();
    if (text.empty() || text[0] != '/') text = fs::current_path().string() + "/" + text;

    std::vector<std::string> resolved;
    std::deque<std::string> rest;
    for (auto& part : components_of(text)) rest.push_back(std::move(part));
    int links_followed = 0;
    while (!rest.empty()) {
        std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        resolved.push_back(name);
        const std::string candidate = joined(resolved);
        struct stat st {};
        if (lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        if (++links_followed > 40)
            throw FileError("too many levels of symbolic links: " + path.string());
        std::vector<char> target(PATH_MAX + 1);
        ssize_t n = readlink(candidate.c_str(), target.data(), target.size());
        if (n < 0) throw errno_error("cannot read symbolic link", candidate, errno);
        std::string link(target.data(), static_cast<std::size_t>(n));
        resolved.pop_back();
        if (!link.empty() && link[0] == '/') resolved.clear();
        auto parts = components_of(link);
        rest.insert(rest.begin(), parts.begin(), parts.end());
    }
    return fs::path(joined(resolved));
}

fs::path resolved_within(const fs::path& root, const fs::path& candidate) {
    fs::path resolved_root = resolve_path(root);
    fs::path resolved = resolve_path(candidate);
    if (!is_within(resolved_root, resolved, false))
        throw PathOutsideRootError("path escapes configured root: " + candidate.string());
    return resolved;
}

fs::path resolved_descendant(const fs::path& root, const fs::path& candidate) {
    fs::path resolved_root = resolve_path(root);
    fs::path resolved = resolve_path(candidate);
    if (!is_within(resolved_root, resolved, false))
        throw PathOutsideRootError("path escapes configured root: " + candidate.string());
    if (!is_within(resolved_root, resolved, true))
        throw PathOutsideRootError("path must be a child of the configured root: " +
                                   candidate.string());
    return resolved;
}

namespace {

void walk_for_symlinks(const fs::path& root, const fs::path& directory) {
    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(directory)) entries.push_back(entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : entries) {
        const fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status))
            throw UnsafeSymlinkError("bundle contains a symlink: " +
                                     entry.path().lexically_relative(root).string());
        if (fs::is_directory(status)) walk_for_symlinks(root, entry.path());
    }
}

}  // namespace

void reject_symlinks(const fs::path& root) {
    const fs::file_status status = fs::symlink_status(root);
    if (fs::is_symlink(status))
        throw UnsafeSymlinkError("bundle root cannot be a symlink: " + root.string());
    if (fs::is_directory(status)) walk_for_symlinks(root, root);
}

std::optional<std::uint64_t> process_start_ticks(std::int64_t pid) {
    if (pid <= 0 || pid > std::int64_t{INT_MAX}) return std::nullopt;
    std::optional<std::string> text;
    try {
        text = files::read_file_if_exists("/proc/" + std::to_string(pid) + "/stat");
    } catch (const Error&) {
        return std::nullopt;  // it ended between the open and the read
    }
    // The command name (field 2) is in parentheses and may hold spaces or
    // parentheses itself: the fields after it start after the last ")".
    if (!text) return std::nullopt;
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // fields[0] is the state (field 3), fields[19] the start time (field 22).
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return std::nullopt;
    std::uint64_t ticks = 0;
    for (char c : fields[19]) {
        if (c < '0' || c > '9') return std::nullopt;
        ticks = ticks * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return ticks;
}

std::string current_boot_id() {
    std::optional<std::string> text;
    try {
        text = files::read_file_if_exists("/proc/sys/kernel/random/boot_id");
    } catch (const Error&) {
        return {};
    }
    if (!text) return {};
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return *text;
}

bool process_exists(std::int64_t pid) {
    if (pid <= 1) return false;
    // kill() would truncate an id beyond pid_t and could name another process.
    if (pid > std::int64_t{INT_MAX}) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    const int error = errno;
    if (error == ESRCH) return false;
    if (error == EPERM) return true;
    throw std::system_error(error, std::generic_category(), "kill");
}

}  // namespace quvela
