// The download folder's files. The shell links nothing of the control plane,
// so this is a small copy of its file toolkit's rules: a private temporary
// sibling created exclusively, written whole, synced, published under a free
// name (a link never replaces a file) and the folder synced; any step that
// fails, a sync included, fails the download.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quvela::desktop {

// The last component of a suggested name; hidden or empty names get a prefix.
std::string safe_download_name(std::string_view suggested);

// `name` in `folder`, or "stem (n).ext" with the first n from `from` on that
// is free.
std::filesystem::path free_download_target(const std::filesystem::path& folder, const std::string& name,
                                           int from = 1);

// Whether an fsync of a directory failed with `error` only because its file
// system cannot sync directories: EINVAL, ENOTSUP/EOPNOTSUPP and EROFS.
bool directory_sync_unsupported(int error);

// fsync(2), or what a test puts in its place to make a sync fail.
using SyncCall = int (*)(int fd);

// One download on its way to the folder. Failures return false (nullopt)
// with errno set; the temporary is removed whatever happens.
class DownloadFile {
public:
    DownloadFile(std::filesystem::path folder, std::string name, SyncCall sync = nullptr);
    ~DownloadFile();
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    // Creates the temporary ".NAME.<random>.part" (mode 0600).
    bool open();
    // Writes all of `bytes`, through short writes and interruptions.
    bool write(std::string_view bytes);
    // Syncs and closes the file.
    bool close_synced();
    // Links the closed file under the first free name, removes the temporary
    // and syncs the folder: the path it has, or nullopt. A folder that cannot
    // be synced leaves the file at that path, as the toolkit leaves what a
    // rename published, and still fails.
    std::optional<std::filesystem::path> publish();
    // Closes and removes the temporary: the download is not kept.
    void discard();

private:
    bool sync(int fd) const;

    std::filesystem::path folder_;
    std::string name_;
    SyncCall sync_;
    std::filesystem::path part_;
    int fd_ = -1;
};

}  // namespace quvela::desktop
