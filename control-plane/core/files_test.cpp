/*
 * Exercises the file helpers against a real file system: each test that needs files builds a small
 * tree in its own temporary directory, makes the calls, and then looks at what is left on disk.
 * Contents and modes are read back through get and mode_of, which use plain streams and lstat, so
 * a fault in the readers under test cannot hide one in the writers. Directory listings are
 * compared whole, which also exposes a temporary left behind. Tests that depend on permission bits
 * first fix the umask, which belongs to the whole process and is put back when the test's scope
 * ends.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "core/fs_guards.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quvela::files {
namespace {

namespace fs = std::filesystem;

using quvela::testing::write_file;

// A file that cannot be opened also reads as an empty string, so comparing with "" does not prove
// that the file exists; pair it with names_in or an existence check.
std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports a link's own mode, not its target's. The mask keeps the permission bits with
// setuid, setgid and sticky, and drops the file type. If lstat fails, the zeroed struct yields 0
// beside the recorded failure.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Hidden entries are listed too, so a leftover ".state.json.<hex>.tmp" would break an exact
// comparison. The iterator gives no particular order, hence the sort.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the umask for one test and restores it.
class Umask {
public:
    // umask(2) returns the previous mask as it sets the new one, which is all the destructor
    // needs. Files that a test sets up while this object lives are created under the mask as well.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(WriteAtomic, ReplacesTheTargetWholeWithAPrivateMode) {
    testing::TempDir dir;
    // With no mask at all, a 0600 result can only come from the write itself.
    Umask permissive(0);
    const fs::path target = dir / "state.json";
    // Much longer than the 5 bytes written next: an overwrite in place without truncation would
    // leave a tail of x's.
    write_file(target, std::string(100000, 'x'));
    fs::permissions(target, fs::perms::all);

    write_atomic(target, "short");
    EXPECT_EQ(get(target), "short");
    EXPECT_EQ(mode_of(target), 0600u);

    // The explicit length counts 4 + 1 + 3 bytes; without it the string would end at the NUL and
    // the test would lose its point.
    write_atomic(dir / "fresh", std::string("with\0nul", 8));
    EXPECT_EQ(get(dir / "fresh"), std::string("with\0nul", 8));
    EXPECT_EQ(mode_of(dir / "fresh"), 0600u);

    write_atomic(dir / "empty", "");
    EXPECT_EQ(get(dir / "empty"), "");

    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"empty", "fresh", "state.json"}));
}

TEST(WriteAtomic, GivenModeHoldsWhateverTheUmask) {
    testing::TempDir dir;
    // Under 077 a plain open with 0644 would give 0600. The mode survives because it is set with
    // fchmod on the descriptor.
    Umask strict(077);
    write_atomic(dir / "shared", "x", {.mode = 0644});
    EXPECT_EQ(mode_of(dir / "shared"), 0644u);
    write_atomic(dir / "unsynced", "y", {.mode = 0600, .sync = false});
    EXPECT_EQ(get(dir / "unsynced"), "y");
}

TEST(WriteAtomic, RefusesASymbolicLinkAndLeavesItAndItsTargetAlone) {
    testing::TempDir dir;
    write_file(dir / "real", "original");
    fs::create_symlink(dir / "real", dir / "link");
    // The check looks at the link itself without following it, so a link to nothing is refused
    // like any other.
    fs::create_symlink(dir / "missing", dir / "dangling");

    // A bare rename would replace the link and leave its target alone, so the link has to be
    // looked for before anything is written.
    EXPECT_THROW(write_atomic(dir / "link", "attack"), FileError);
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
    write_file(dir / "target" / "inside", "kept");
    EXPECT_THROW(write_atomic(dir / "target", "new"), FileError);
    EXPECT_TRUE(fs::is_directory(dir / "target"));
    EXPECT_EQ(get(dir / "target" / "inside"), "kept");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});

    // Here the parent directory cannot be opened, so the failure comes before any temporary is
    // created.
    EXPECT_THROW(write_atomic(dir / "no-such-dir" / "file", "new"), FileError);
    // Appending "" leaves a trailing slash, so the path has no file name and is rejected first of
    // all.
    EXPECT_THROW(write_atomic(dir.path() / "", "new"), FileError);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(WriteAtomic, ConcurrentWritersLeaveOneWholeContent) {
    testing::TempDir dir;
    // Each content has its own letter and its own length (262144 bytes for writer 0, 267029 for
    // writer 5), so a mixed or cut-off read equals none of them.
    const fs::path target = dir / "shared.bin";
    constexpr int writers = 6;
    std::vector<std::string> contents;
    for (int i = 0; i < writers; ++i)
        contents.push_back(std::string(256 * 1024 + i * 977, static_cast<char>('a' + i)));
    // The target must exist before the reader starts: read_file_nofollow throws for a missing
    // file, and an exception leaving a thread ends the process.
    write_atomic(target, contents[0]);

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        // The views point into contents, which must not change while the reader runs.
        std::set<std::string_view> whole(contents.begin(), contents.end());
        while (!stop) {
            std::string seen = read_file_nofollow(target);
            if (!whole.count(seen)) ++torn;
        }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i)
        threads.emplace_back([&, i] {
            // Rounds 0, 5 and 10 sync; the others skip it, so that renames follow each other
            // quickly and overlap more reads.
            for (int round = 0; round < 15; ++round) write_atomic(target, contents[i], {.sync = round % 5 == 0});
        });
    for (auto& t : threads) t.join();
    // Set only after the writers are joined, so the reader keeps checking for as long as they
    // write.
    stop = true;
    reader.join();

    EXPECT_EQ(torn, 0);
    const std::string final_content = get(target);
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.bin"});
}

TEST(SafeOpen, RefusesLinksAndWhatIsNotARegularFile) {
    testing::TempDir dir;
    write_file(dir / "file", "content");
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
        // Each is stopped at a different point: the link by O_NOFOLLOW in the open, the directory
        // and the FIFO by the type check after an open that succeeds.
        EXPECT_THROW(read_file_nofollow(dir / bad), FileError) << bad;
        EXPECT_THROW(read_file_if_exists(dir / bad), FileError) << bad;
        EXPECT_THROW(open_regular_nofollow(dir / bad), FileError) << bad;
    }

    Fd fd(open_regular_nofollow(dir / "file"));
    ASSERT_TRUE(fd);
    // O_NONBLOCK is needed only for the open and must be cleared again before the caller gets the
    // descriptor.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    char c = 0;
    EXPECT_EQ(::read(fd.get(), &c, 1), 1);
    EXPECT_EQ(c, 'c');
}

TEST(SafeOpen, LinksAboveTheLastComponentAreFollowed) {
    testing::TempDir dir;
    fs::create_directory(dir / "real");
    write_file(dir / "real" / "file", "content");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    EXPECT_EQ(read_file_nofollow(dir / "alias" / "file"), "content");
}

TEST(PrivateDirectory, CreatesParentsAndTightensTheMode) {
    testing::TempDir dir;
    Umask permissive(0);
    create_private_directories(dir / "a" / "b" / "c");
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "a" / "b" / "c"), 0700u);

    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    // The trailing slash leaves the path without a file name; the function drops it and works on
    // "open" itself.
    create_private_directories(dir / "open" / "", true);
    EXPECT_EQ(mode_of(dir / "open"), 0700u);
    create_private_directories(dir / "open", true);
    EXPECT_EQ(mode_of(dir / "open"), 0700u);
}

TEST(PrivateDirectory, RefusesALinkOrAFile) {
    testing::TempDir dir;
    fs::create_directory(dir / "real");
    // Adds up to 0775, which differs from 0700, so a mode change that went through the link would
    // show below.
    fs::permissions(dir / "real", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                      fs::perms::others_exec);
    fs::create_directory_symlink(dir / "real", dir / "link");
    write_file(dir / "file", "x");

    EXPECT_THROW(create_private_directories(dir / "link"), FileError);
    // With the slash kept, lstat would resolve the link and see an ordinary directory.
    EXPECT_THROW(create_private_directories(dir / "link" / ""), FileError);
    EXPECT_THROW(create_private_directories(dir / "file"), FileError);
    EXPECT_EQ(mode_of(dir / "real"), 0775u);
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

TEST(PrivateDirectory, KeepsAnExistingDirectoryAsItIsUnlessAskedToTightenIt) {
    testing::TempDir dir;
    Umask permissive(0);
    fs::create_directory(dir / "shared");
    fs::permissions(dir / "shared", fs::perms::all);
    create_private_directories(dir / "shared");
    EXPECT_EQ(mode_of(dir / "shared"), 0777u);
    // The recursion makes the missing parents first and stops at "shared", which exists and keeps
    // its 0777.
    create_private_directories(dir / "shared" / "a" / "b");
    EXPECT_EQ(mode_of(dir / "shared" / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "shared" / "a" / "b"), 0700u);
    // A link on the way to a missing directory is refused as well.
    fs::create_directory_symlink(dir / "shared", dir / "via");
    // "new" is missing, so the parent is inspected first, and the link there is refused before any
    // mkdir.
    EXPECT_THROW(create_private_directories(dir / "via" / "new"), FileError);
    EXPECT_FALSE(fs::exists(dir / "shared" / "new"));
}

TEST(WriteAll, WritesEverythingOrNamesThePathAndTheError) {
    testing::TempDir dir;
    // A pipe takes at most its buffer per write: short writes are carried on.
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    Fd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
    // 1 MiB is more than a pipe holds by default, so the write can finish only while the thread
    // below drains it.
    const std::string big(1 << 20, 'q');
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(read_end.get(), buffer, sizeof buffer)) > 0) received.append(buffer, got);
    });
    write_all(write_end.get(), big, "pipe");
    // Assigning an empty Fd closes the write end. Until then the reader never sees end of file,
    // and the join would hang.
    write_end = Fd();
    reader.join();
    EXPECT_EQ(received, big);

    // Real failures: a descriptor open for reading, a device that is full.
    write_file(dir / "read-only", "x");
    Fd readable(::open((dir / "read-only").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(write_all_or_error(readable.get(), "abc"), EBADF);
    Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    EXPECT_EQ(write_all_or_error(full.get(), "abc"), ENOSPC);
    try {
        write_all(full.get(), "abc", "/dev/full");
        FAIL() << "a write to /dev/full succeeded";
    } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("cannot write /dev/full: ") + std::strerror(ENOSPC));
    }
    // Empty content makes no write call, so even a full device reports success.
    EXPECT_EQ(write_all_or_error(full.get(), ""), 0);
}

TEST(WriteExclusive, CreatesOnlyWhatIsNotThere) {
    testing::TempDir dir;
    Umask usual(022);
    // 0666 without the bits of 022 is 0644.
    EXPECT_TRUE(write_exclusive(dir / "new.json", "{}", 0666));
    EXPECT_EQ(get(dir / "new.json"), "{}");
    EXPECT_EQ(mode_of(dir / "new.json"), 0644u);  // as open(2) gives it

    EXPECT_FALSE(write_exclusive(dir / "new.json", "other"));
    EXPECT_EQ(get(dir / "new.json"), "{}");
    // A link counts as taken, even one that points nowhere, and is left as it is.
    fs::create_symlink(dir / "nowhere", dir / "link");
    // O_CREAT with O_EXCL fails with EEXIST on a link wherever it points, and EEXIST is the one
    // error reported as false.
    EXPECT_FALSE(write_exclusive(dir / "link", "x"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    EXPECT_THROW(write_exclusive(dir / "missing" / "file", "x"), FileError);
    EXPECT_THROW(write_exclusive("/proc/self/quvela-test", "x"), FileError);  // read-only even for root
    EXPECT_THROW(write_exclusive("/dev/full/x", "x"), FileError);
}

TEST(TreeSync, SyncsWhatWasWrittenAndRefusesAnEntryThatIsNoLongerIt) {
    testing::TempDir dir;
    fs::create_directory(dir / "tree");
    TreeSync batch;
    EXPECT_TRUE(write_exclusive(dir / "tree" / "a.json", "{}", 0600, &batch));
    EXPECT_EQ(copy_file_hashing(dir / "tree" / "a.json", dir / "tree" / "b.json", std::nullopt, &batch).size, 2);
    batch.add_directory(dir / "tree");
    EXPECT_NO_THROW(batch.sync());
    EXPECT_EQ(get(dir / "tree" / "b.json"), "{}");

    // What is to be synced must still be the file written: a file gone, or
    // a link in its place, fails the sync (and so the publish after it).
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "gone");
        TreeSync later;
        ASSERT_TRUE(write_exclusive(dir / "tree" / "c.json", "x", 0600, &later));
        fs::remove(dir / "tree" / "c.json");
        if (link) fs::create_symlink(dir / "tree" / "a.json", dir / "tree" / "c.json");
        try {
            // The sync opens the file again by its path without following links: ENOENT when it is
            // gone, ELOOP when a link took its place.
            later.sync();
            ADD_FAILURE() << "synced";
        } catch (const FileError& e) {
            EXPECT_NE(std::string(e.what()).find("c.json"), std::string::npos) << e.what();
        }
        // Removes the link and not a.json; with nothing there, remove merely returns false.
        fs::remove(dir / "tree" / "c.json");
    }
}

TEST(DirectorySync, OnlyAFileSystemThatCannotSyncDirectoriesCountsAsSynced) {
    struct Case {
        int error;
        bool unsupported;
    };
    // Errors such as EIO must stay failures: counted as unsupported, they would let a rename that
    // may not survive a crash pass for durable.
    for (const Case& c : {Case{EINVAL, true}, Case{ENOTSUP, true}, Case{EOPNOTSUPP, true}, Case{EROFS, true},
                          Case{EIO, false}, Case{ENOSPC, false}, Case{EDQUOT, false}, Case{EBADF, false},
                          Case{EACCES, false}, Case{EINTR, false}})
        EXPECT_EQ(directory_sync_unsupported(c.error), c.unsupported) << std::strerror(c.error);
}

TEST(DirectorySync, ADirectoryThatCannotBeOpenedIsAnError) {
    testing::TempDir dir;
    sync_directory(dir.path());
    write_file(dir / "file", "x");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // O_DIRECTORY makes the open itself fail for all four, the FIFO included, which therefore does
    // not wait for a writer.
    for (const char* name : {"missing", "file", "dangling", "fifo"}) {
        try {
            sync_directory(dir / name);
            ADD_FAILURE() << name << " was synced";
        } catch (const FileError& e) {
            // rfind from position 0 matches only at the start, so this is a prefix test that
            // leaves the system's error text open.
            EXPECT_EQ(std::string(e.what()).rfind("cannot open directory " + (dir / name).string() + ": ", 0), 0u)
                << e.what();
        }
    }
}

TEST(DirectorySync, AFileSystemThatCannotSyncDirectoriesIsNoError) {
    // procfs refuses fsync of its directories with EINVAL.
    Fd proc(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(proc);
    // Asserted first because the test shows nothing if this fsync succeeds; the next line reads
    // the errno it leaves, so no call may come between them.
    ASSERT_NE(::fsync(proc.get()), 0);
    ASSERT_TRUE(directory_sync_unsupported(errno)) << std::strerror(errno);
    EXPECT_NO_THROW(sync_directory("/proc/self"));
}

TEST(CopyFileHashing, CopiesWithTheDigestOfWhatItRead) {
    testing::TempDir dir;
    Umask usual(022);
    // An odd byte count, so a buffer of even size ends on a partial read.
    const std::string bytes(3 * 1048576 + 5, 'z');
    write_file(dir / "source", bytes);
    ::chmod((dir / "source").c_str(), 0750);

    CopiedFile given = copy_file_hashing(dir / "source", dir / "given", 0666);
    EXPECT_EQ(given.size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(given.sha256, sha256_hex(bytes));
    EXPECT_EQ(get(dir / "given"), bytes);
    EXPECT_EQ(mode_of(dir / "given"), 0644u);

    copy_file_hashing(dir / "source", dir / "same-mode");
    EXPECT_EQ(mode_of(dir / "same-mode"), 0750u);

    // A taken destination, a link at the source, a source that is no file.
    EXPECT_THROW(copy_file_hashing(dir / "source", dir / "given"), FileError);
    EXPECT_EQ(get(dir / "given"), bytes);
    fs::create_symlink(dir / "source", dir / "link");
    // The source is opened and checked before the destination is created, so a refused source
    // leaves no empty copy.
    EXPECT_THROW(copy_file_hashing(dir / "link", dir / "from-link"), FileError);
    EXPECT_THROW(copy_file_hashing(dir.path(), dir / "from-dir"), FileError);
    EXPECT_FALSE(fs::exists(dir / "from-link"));
    EXPECT_FALSE(fs::exists(dir / "from-dir"));
}

TEST(CopyTreeSynced, CopiesFilesWithTheirModesAndDigestsInNameOrder) {
    testing::TempDir dir;
    fs::create_directories(dir / "from" / "b" / "inner");
    write_file(dir / "from" / "z.txt", "zz");
    write_file(dir / "from" / "b" / "inner" / "x.py", "print()");
    write_file(dir / "from" / "a.sh", "");
    ::chmod((dir / "from" / "a.sh").c_str(), 0755);

    const std::vector<CopiedFile> copied = copy_tree_synced(dir / "from", dir / "to");
    std::vector<std::string> paths;
    for (const CopiedFile& file : copied) paths.push_back(file.path);
    // Names are sorted within each directory and a directory is copied where its name falls, so
    // "b/inner/x.py" comes between the two top-level files.
    EXPECT_EQ(paths, (std::vector<std::string>{"a.sh", "b/inner/x.py", "z.txt"}));
    EXPECT_EQ(copied[1].sha256, sha256_hex("print()"));
    EXPECT_EQ(copied[1].size, 7);
    EXPECT_EQ(get(dir / "to" / "b" / "inner" / "x.py"), "print()");
    EXPECT_EQ(mode_of(dir / "to" / "a.sh"), 0755u);

    // Into an existing directory, as a partial directory is.
    fs::create_directory(dir / "existing");
    // Only files are reported: the directory "inner" is created but not counted.
    EXPECT_EQ(copy_tree_synced(dir / "from" / "b", dir / "existing").size(), 1u);
}

TEST(CopyTreeSynced, RefusesLinksAndWhatIsNeitherFileNorDirectory) {
    struct Case {
        const char* name;
        // Adds the one offending entry to an otherwise valid tree.
        std::function<void(const fs::path&)> plant;
        bool link;
    };
    const std::vector<Case> cases{
        {"file link", [](const fs::path& from) { fs::create_symlink(from / "a", from / "sub" / "l"); }, true},
        {"directory link", [](const fs::path& from) { fs::create_directory_symlink(from / "sub", from / "d"); }, true},
        {"fifo", [](const fs::path& from) { ::mkfifo((from / "sub" / "p").c_str(), 0600); }, false},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        fs::create_directories(dir / "from" / "sub");
        write_file(dir / "from" / "a", "a");
        c.plant(dir / "from");
        if (c.link) {
            // Links are tested for before directories, since the directory test follows links and
            // would descend into "d".
            EXPECT_THROW(copy_tree_synced(dir / "from", dir / "to"), UnsafeSymlinkError) << c.name;
        } else {
            EXPECT_THROW(copy_tree_synced(dir / "from", dir / "to"), FileError) << c.name;
        }
    }
}

TEST(Fd, ClosesOnceAndMovesOwnership) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        Fd a(raw);
        Fd b(std::move(a));
        // A moved-from Fd holds -1, so its destructor closes nothing.
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        Fd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
        // The descriptor still answers, so neither move closed it.
        EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
    }
    // Only c owned the descriptor when the block ended, and its destructor closed it.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace quvela::files
