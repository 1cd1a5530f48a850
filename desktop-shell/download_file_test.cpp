/*
 * Runs DownloadFile and the naming helper against real temporary folders and checks what is left
 * on disk. Sync failures are produced by small replacements for fsync that tell a file from a
 * folder by its descriptor. The tests compare complete folder listings, so a leftover temporary
 * fails them as surely as a missing result does.
 */
#include "download_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quvela::desktop {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that the comparison is byte for byte.
std::string contents_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The names in `folder`, sorted: a temporary left behind would show here.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// DownloadFile calls the same sync function for the file and for its folder; this lets a
// replacement fail one of them and pass the other on to fsync.
bool is_directory(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

// Fails the sync in close_synced, before the download has a visible name. errno is set as a real
// fsync would set it, since the tests check that it reaches the caller.
int file_sync_fails(int fd) {
    if (is_directory(fd)) return ::fsync(fd);
    errno = EIO;
    return -1;
}
// Lets the file sync through and fails the one publish makes on the folder, after the file has
// been linked.
int folder_sync_fails(int fd) {
    if (!is_directory(fd)) return ::fsync(fd);
    errno = EIO;
    return -1;
}
// What a file system that cannot sync directories answers.
int folder_sync_unsupported(int fd) {
    if (!is_directory(fd)) return ::fsync(fd);
    errno = EINVAL;
    return -1;
}

// The plain name is taken by a file and "(1)" by a dangling link, so the download must land on
// "(2)". A check that followed links would see "(1)" as free.
TEST(DownloadFile, PublishesTheWholeFileUnderAFreeNamePrivately) {
    quvela::testing::TempDir folder;
    std::ofstream(folder / "result.json") << "earlier";
    fs::create_symlink(folder / "nowhere", folder / "result (1).json");  // a link takes its name too
    DownloadFile file(folder.path(), "result.json");
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(file.write("{\"a\":"));
    // 3u << 20 is 3,145,728 bytes, a large middle piece between two tiny ones, so that lost or
    // reordered bytes would show.
    ASSERT_TRUE(file.write(std::string(3u << 20, ' ')));
    ASSERT_TRUE(file.write("1}"));
    ASSERT_TRUE(file.close_synced());
    const std::optional<fs::path> target = file.publish();
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, folder / "result (2).json");
    EXPECT_EQ(contents_of(*target), "{\"a\":" + std::string(3u << 20, ' ') + "1}");
    EXPECT_EQ(contents_of(folder / "result.json"), "earlier");
    // The temporary is created with mode 0600, and a hard link shares its inode, so the published
    // file has the same permissions.
    EXPECT_EQ(fs::status(*target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"result (1).json", "result (2).json", "result.json"}));
}

// Every sync a download needs is part of it: one that fails fails the
// download, and only a file system that cannot sync directories at all
// counts as synced.
TEST(DownloadFile, ASyncThatFailsFailsTheDownload) {
    // One sync behaviour with the results expected from close_synced and publish. `published` is
    // not looked at when `closed` is false, because publish is then not called.
    struct Case {
        const char* name;
        SyncCall sync;
        bool closed, published;
        std::vector<std::string> left;  // what the folder holds afterwards
    };
    const Case cases[] = {
        {"file sync fails", file_sync_fails, false, false, {}},
        // The file is at its name already; the page is told the download failed.
        {"folder sync fails", folder_sync_fails, true, false, {"out.bin"}},
        {"folder sync unsupported", folder_sync_unsupported, true, true, {"out.bin"}},
    };
    for (const Case& c : cases) {
        quvela::testing::TempDir folder;
        {
            // The inner block ends the DownloadFile before the folder is listed, so its destructor
            // has already removed any temporary.
            DownloadFile file(folder.path(), "out.bin", c.sync);
            ASSERT_TRUE(file.open()) << c.name;
            ASSERT_TRUE(file.write("bytes")) << c.name;
            // Cleared first, so that an EIO left over from the previous case cannot satisfy the
            // check below.
            errno = 0;
            const bool closed = file.close_synced();
            EXPECT_EQ(closed, c.closed) << c.name;
            if (!closed) {
                EXPECT_EQ(errno, EIO) << c.name;
            } else {
                // Cleared again, so the error seen after publish comes from publish itself.
                errno = 0;
                const std::optional<fs::path> target = file.publish();
                EXPECT_EQ(target.has_value(), c.published) << c.name;
                if (!target) EXPECT_EQ(errno, EIO) << c.name;
            }
        }
        EXPECT_EQ(names_in(folder.path()), c.left) << c.name;
    }
}

// Covers both ways of giving up: an explicit discard, and a file that is simply destroyed while
// still open. The listing after the block must be empty for both.
TEST(DownloadFile, ADownloadNotKeptLeavesNothing) {
    quvela::testing::TempDir folder;
    {
        DownloadFile discarded(folder.path(), "a.bin");
        ASSERT_TRUE(discarded.open());
        ASSERT_TRUE(discarded.write("partial"));
        discarded.discard();
        DownloadFile abandoned(folder.path(), "b.bin");
        ASSERT_TRUE(abandoned.open());
        ASSERT_TRUE(abandoned.write("partial"));
    }
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{});
    // The parent folder does not exist, so open stops at its first attempt, and ENOENT must still
    // be in errno when it returns.
    DownloadFile nowhere(folder / "missing", "c.bin");
    EXPECT_FALSE(nowhere.open());
    EXPECT_EQ(errno, ENOENT);
}

// Checks that directories are stripped and that names which are empty or start with a dot get the
// "download" prefix. The prefix is put directly in front, so ".bashrc" gives "download.bashrc" and
// ".." gives "download..", an ordinary file name.
TEST(DownloadFile, SuggestedNamesStayInTheFolderAndVisible) {
    struct Case {
        const char* suggested;
        const char* name;
    };
    for (const Case& c : {Case{"result.json", "result.json"}, Case{"../../etc/passwd", "passwd"},
                          Case{"/abs/path/x.pdb", "x.pdb"}, Case{".bashrc", "download.bashrc"},
                          Case{"", "download"}, Case{"..", "download.."}, Case{"dir/", "download"}})
        EXPECT_EQ(safe_download_name(c.suggested), c.name) << c.suggested;
}

}  // namespace
}  // namespace quvela::desktop
