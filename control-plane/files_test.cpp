/*
 * Exercises the file helpers against a real file system: atomic replacement, opens that refuse
 * links, private directories and descriptor ownership. Tests that touch files work in their own
 * temporary directory and inspect the result with the plain stream and lstat helpers below, so
 * that the code under test is not its own judge. Listing the directory afterwards shows whether a
 * temporary was left behind. Several tests set the umask, which belongs to the whole process, so
 * they must not run in parallel threads of one process.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace quvela::files {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view content) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // content can be read straight after.
    std::ofstream(path, std::ios::binary) << content;
}

std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& path) {
    // lstat reports on a link itself and not on what it points to; the mask drops the file type
    // and keeps the permission, set-id and sticky bits.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    // directory_iterator gives entries in no set order, so they are sorted before being compared
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the umask for one test and restores it.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(WriteAtomic, ReplacesTheTargetWholeWithAPrivateMode) {
    testing::TempDir dir;
    // With nothing masked, a mode of 0600 can only come from write_atomic itself.
    Umask permissive(0);
    const fs::path target = dir / "state.json";
    // The old content is far longer than the new, so writing in place without truncating would
    // leave a tail of x's.
    put(target, std::string(100000, 'x'));
    fs::permissions(target, fs::perms::all);

    write_atomic(target, "short");
    EXPECT_EQ(get(target), "short");
    EXPECT_EQ(mode_of(target), 0600u);

    // The length 8 counts the embedded NUL (4 + 1 + 3); without it the string would stop at
    // "with".
    write_atomic(dir / "fresh", std::string("with\0nul", 8));
    EXPECT_EQ(get(dir / "fresh"), std::string("with\0nul", 8));
    EXPECT_EQ(mode_of(dir / "fresh"), 0600u);

    write_atomic(dir / "empty", "");
    EXPECT_EQ(get(dir / "empty"), "");

    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"empty", "fresh", "state.json"}));
}

TEST(WriteAtomic, GivenModeHoldsWhateverTheUmask) {
    testing::TempDir dir;
    // A umask of 077 would cut 0644 down to 0600 if the mode were only given at creation; fchmod
    // is not subject to it.
    Umask strict(077);
    write_atomic(dir / "shared", "x", {.mode = 0644});
    EXPECT_EQ(mode_of(dir / "shared"), 0644u);
    write_atomic(dir / "unsynced", "y", {.mode = 0600, .sync = false});
    EXPECT_EQ(get(dir / "unsynced"), "y");
}

TEST(WriteAtomic, RefusesASymbolicLinkAndLeavesItAndItsTargetAlone) {
    testing::TempDir dir;
    put(dir / "real", "original");
    fs::create_symlink(dir / "real", dir / "link");
    fs::create_symlink(dir / "missing", dir / "dangling");

    EXPECT_THROW(write_atomic(dir / "link", "attack"), FileError);
    // The check looks at the link and not through it, so a link to nothing is refused too and
    // "missing" is not created.
    EXPECT_THROW(write_atomic(dir / "dangling", "attack"), FileError);

    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(fs::read_symlink(dir / "link"), dir / "real");
    EXPECT_EQ(get(dir / "real"), "original");
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling", "link", "real"}));
}

TEST(WriteAtomic, AFailedWriteLeavesNoTemporaryAndTheTargetUnchanged) {
    testing::TempDir dir;
    // A directory at the target: the rename fails after the temporary has
    // been written (root may write anywhere, but cannot rename a file over a
    // directory).
    fs::create_directory(dir / "target");
    put(dir / "target" / "inside", "kept");
    EXPECT_THROW(write_atomic(dir / "target", "new"), FileError);
    EXPECT_TRUE(fs::is_directory(dir / "target"));
    EXPECT_EQ(get(dir / "target" / "inside"), "kept");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});

    EXPECT_THROW(write_atomic(dir / "no-such-dir" / "file", "new"), FileError);
    // A path ending in a slash has an empty filename and is refused before anything is opened.
    EXPECT_THROW(write_atomic(dir.path() / "", "new"), FileError);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(WriteAtomic, ConcurrentWritersLeaveOneWholeContent) {
    testing::TempDir dir;
    const fs::path target = dir / "shared.bin";
    constexpr int writers = 6;
    std::vector<std::string> contents;
    // Each content has its own letter and length (262,144 bytes of 'a', 263,121 of 'b', and so
    // on), so a mixed or cut-off read matches none of them.
    for (int i = 0; i < writers; ++i)
        contents.push_back(std::string(256 * 1024 + i * 977, static_cast<char>('a' + i)));
    // The target must exist before the reader starts: read_file_nofollow throws for a missing
    // file, and an exception leaving a thread ends the process.
    write_atomic(target, contents[0]);

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        // The views point into `contents`, which must stay unchanged until the reader is joined.
        std::set<std::string_view> whole(contents.begin(), contents.end());
        while (!stop) {
            std::string seen = read_file_nofollow(target);
            if (!whole.count(seen)) ++torn;
        }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i)
        threads.emplace_back([&, i] {
            // Rounds 0, 5 and 10 sync; the others skip it, which keeps the test quick and the
            // renames frequent.
            for (int round = 0; round < 15; ++round) write_atomic(target, contents[i], {.sync = round % 5 == 0});
        });
    for (auto& t : threads) t.join();
    // The reader is stopped only after the writers are joined, so it keeps reading through their
    // last rename.
    stop = true;
    reader.join();

    EXPECT_EQ(torn, 0);
    const std::string final_content = get(target);
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.bin"});
}

TEST(SafeOpen, RefusesLinksAndWhatIsNotARegularFile) {
    testing::TempDir dir;
    put(dir / "file", "content");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_directory(dir / "sub");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(read_file_nofollow(dir / "file"), "content");
    EXPECT_EQ(read_file_if_exists(dir / "file"), "content");
    EXPECT_EQ(read_file(dir / "link"), "content");
    EXPECT_EQ(read_file_if_exists(dir / "absent"), std::nullopt);
    EXPECT_THROW(read_file_nofollow(dir / "absent"), FileError);
    EXPECT_THROW(read_file(dir / "absent"), FileError);

    // A FIFO would block an ordinary open; it must be refused at once.
    for (const char* bad : {"link", "sub", "fifo"}) {
        // Each name fails at a different point: the link at open with ELOOP, the directory and the
        // FIFO at the file type check after an open that succeeded.
        EXPECT_THROW(read_file_nofollow(dir / bad), FileError) << bad;
        EXPECT_THROW(read_file_if_exists(dir / bad), FileError) << bad;
        EXPECT_THROW(open_regular_nofollow(dir / bad), FileError) << bad;
    }

    Fd fd(open_regular_nofollow(dir / "file"));
    ASSERT_TRUE(fd);
    // The open uses O_NONBLOCK to get past a FIFO, but the descriptor handed to the caller must
    // have it cleared.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    char c = 0;
    EXPECT_EQ(::read(fd.get(), &c, 1), 1);
    EXPECT_EQ(c, 'c');
}

TEST(SafeOpen, LinksAboveTheLastComponentAreFollowed) {
    testing::TempDir dir;
    fs::create_directory(dir / "real");
    put(dir / "real" / "file", "content");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    EXPECT_EQ(read_file_nofollow(dir / "alias" / "file"), "content");
}

TEST(PrivateDirectory, CreatesParentsAndTightensTheMode) {
    testing::TempDir dir;
    Umask permissive(0);
    ensure_private_directory(dir / "a" / "b" / "c");
    EXPECT_EQ(mode_of(dir / "a" / "b" / "c"), 0700u);

    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    // The trailing slash leaves an empty filename, which the function strips before it looks at
    // the directory.
    ensure_private_directory(dir / "open" / "");
    EXPECT_EQ(mode_of(dir / "open"), 0700u);
    ensure_private_directory(dir / "open");
    EXPECT_EQ(mode_of(dir / "open"), 0700u);
}

TEST(PrivateDirectory, RefusesALinkOrAFile) {
    testing::TempDir dir;
    fs::create_directory(dir / "real");
    fs::permissions(dir / "real", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                      fs::perms::others_exec);
    fs::create_directory_symlink(dir / "real", dir / "link");
    put(dir / "file", "x");

    EXPECT_THROW(ensure_private_directory(dir / "link"), FileError);
    EXPECT_THROW(ensure_private_directory(dir / "link" / ""), FileError);
    EXPECT_THROW(ensure_private_directory(dir / "file"), FileError);
    // 0775 is the mode set above; had the link been followed, the directory would now be 0700.
    EXPECT_EQ(mode_of(dir / "real"), 0775u);
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

TEST(Fd, ClosesOnceAndMovesOwnership) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        Fd a(raw);
        Fd b(std::move(a));
        // A moved-from Fd holds -1, so its destructor closes nothing and the descriptor keeps a
        // single owner.
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        Fd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
        EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
    }
    // fcntl fails on a closed descriptor. This holds only while no other thread opens a file in
    // between, since the kernel reuses the lowest free number.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace quvela::files
