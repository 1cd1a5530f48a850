/*
 * Checks copy_verified_file against real directories: what it returns, which error it throws, and
 * what is left on disk afterwards. Each test starts from a fresh source tree with one small file
 * and an empty destination, and calls through the fixture's copy helper. Most then list the
 * destination recursively, so a leftover temporary fails them. Two tests need more: one runs in a
 * child process under a system call filter that makes directory opens fail, the other races
 * several threads on one destination.
 */
#include "compute/resume/verified_copy.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "core/fs_guards.hpp"
#include "support/error_text.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute {
namespace {

namespace fs = std::filesystem;

using quvela::testing::write_file;

// A file that cannot be opened reads as an empty string, so comparing with expected content also
// fails when the file is missing.
std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `dir`, relative, sorted: temporaries would show here.
std::vector<std::string> files_below(const fs::path& dir) {
    // Directories are left out, so an empty one does not count as a leftover.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) names.push_back(e.path().lexically_relative(dir).string());
    // Directory iteration has no defined order; sorting makes the result comparable with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

using quvela::testing::failure;

#if defined(__x86_64__)
// From now on every open of a directory in this process fails with EIO: a
// directory sync meets what a failing disk gives it (root passes every
// permission check, so no mode can make a directory unopenable). Opens of
// files go through.
bool refuse_directory_opens() {
    // Jump offsets count from the following instruction. Another architecture falls through to the
    // first ALLOW, because its call numbers would mean something else. A call other than openat
    // skips three instructions to the last ALLOW. For openat, the flags are tested for
    // O_DIRECTORY: if set, the call returns EIO without running, otherwise one instruction is
    // skipped to reach the same ALLOW. Adding or removing an instruction means recounting these
    // offsets.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        // The flags' low half (the architecture is little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_DIRECTORY, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length is a number of instructions, here 9, not of bytes.
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process, so the order
    // of the two calls matters.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}
#endif

class VerifiedCopyTest : public ::testing::Test {
protected:
    quvela::testing::TempDir dir;
    fs::path src() const { return dir / "src"; }
    fs::path dst() const { return dir / "dst"; }
    void SetUp() override {
        write_file(src() / "out/result.bin", "payload");
        fs::create_directories(dst());
    }
    VerifiedCopy copy(const fs::path& s, const fs::path& d, std::optional<std::string> expected = {}) {
        return copy_verified_file(src(), dst(), s, d, expected);
    }
};

TEST_F(VerifiedCopyTest, CopiesIntoNewParentsAndReportsTheDestination) {
    const std::string digest = sha256_file(src() / "out/result.bin");
    // Absent, empty, lower case and upper case: the first two make the copy hash the source
    // itself, the last two must compare equal.
    for (std::optional<std::string> expected :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{digest},
          std::optional<std::string>{[&] { std::string u = digest; for (char& c : u) c = std::toupper(c); return u; }()}}) {
        // Removed so that every pass has to create a/b again.
        fs::remove_all(dst() / "a");
        VerifiedCopy result = copy(src() / "out/result.bin", dst() / "a/b/result.bin", expected);
        EXPECT_EQ(result.destination, dst() / "a/b/result.bin");
        EXPECT_EQ(result.bytes, 7u);
        EXPECT_EQ(get(dst() / "a/b/result.bin"), "payload");
        EXPECT_EQ(files_below(dst()), std::vector<std::string>{"a/b/result.bin"});
    }
}

TEST_F(VerifiedCopyTest, WrongDigestLeavesTheDestinationAndNoTemporary) {
    write_file(dst() / "result.bin", "previous verified content");
    // The right length but the wrong value. The message below shows it as 'a' because the expected
    // digest is lowered before it is compared.
    const std::string wrong(64, 'A');
    EXPECT_EQ(failure<ChecksumMismatchError>([&] { copy(src() / "out/result.bin", dst() / "result.bin", wrong); }),
              "checksum mismatch for result.bin: expected " + std::string(64, 'a') + ", got " +
                  sha256_file(src() / "out/result.bin"));
    EXPECT_EQ(get(dst() / "result.bin"), "previous verified content");
    EXPECT_EQ(files_below(dst()), std::vector<std::string>{"result.bin"});
}

TEST_F(VerifiedCopyTest, RefusedSourcesAndDestinations) {
    // The link dangles until the next line creates its target; the copy through it further down
    // then names a file that exists but resolves outside the source root.
    fs::create_symlink(dir / "elsewhere", src() / "escape");
    write_file(dir / "elsewhere/f", "x");
    write_file(dir / "outside.bin", "x");
    EXPECT_EQ(failure<FileError>([&] { copy(src() / "out", dst() / "x"); }),
              "file not found: " + (src() / "out").string());
    EXPECT_EQ(failure<FileError>([&] { copy(src() / "missing", dst() / "x"); }),
              "file not found: " + (src() / "missing").string());
    EXPECT_EQ(failure<PathOutsideRootError>([&] { copy(src(), dst() / "x"); }),
              "path must be a child of the configured root: " + src().string());
    EXPECT_EQ(failure<PathOutsideRootError>([&] { copy(dir / "outside.bin", dst() / "x"); }),
              "path escapes configured root: " + (dir / "outside.bin").string());
    EXPECT_EQ(failure<PathOutsideRootError>([&] { copy(src() / "escape/f", dst() / "x"); }),
              "path escapes configured root: " + (src() / "escape/f").string());
    EXPECT_EQ(failure<PathOutsideRootError>([&] { copy(src() / "out/result.bin", dst() / "../x"); }),
              "path escapes configured root: " + (dst() / "../x").string());
    EXPECT_EQ(failure<PathOutsideRootError>([&] { copy(src() / "out/result.bin", dst()); }),
              "path must be a child of the configured root: " + dst().string());
    // A destination that is a directory cannot be replaced by a file.
    fs::create_directories(dst() / "taken/inner");
    // Here the source is valid, so the copy runs and its digest matches; only the rename fails.
    // The empty listing below therefore shows that the temporary was removed at that late point
    // too.
    EXPECT_THROW(copy(src() / "out/result.bin", dst() / "taken"), FileError);
    EXPECT_EQ(files_below(dst()), std::vector<std::string>{});
    // This is where "../x" would have landed.
    EXPECT_FALSE(fs::exists(dir / "x"));
}

#if defined(__x86_64__)
// The rename that publishes the copy is durable only once its directory is
// synced: a sync that cannot be done fails the copy. The filter cannot be
// lifted, so the copy runs in a child of its own.
TEST_F(VerifiedCopyTest, ADestinationDirectoryThatCannotBeSyncedFailsTheCopy) {
    // In this style the child runs the test binary anew instead of carrying on from a bare fork,
    // so the fixture is set up again before the filter goes on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string digest = sha256_file(src() / "out/result.bin");
    EXPECT_EXIT(
        {
            if (!refuse_directory_opens()) std::_Exit(2);
            try {
                copy(src() / "out/result.bin", dst() / "result.bin", digest);
                std::_Exit(0);
            } catch (const FileError& e) {
                std::fprintf(stderr, "%s\n", e.what());
                // Exit codes tell the outcomes apart: 0 the copy succeeded, 1 it failed with the
                // whole file already in place, 2 the filter could not be installed, 3 it failed
                // without that content. Only 1 passes. Reading the file still works, as its open
                // carries no O_DIRECTORY.
                std::_Exit(get(dst() / "result.bin") == "payload" ? 1 : 3);
            }
        },
        ::testing::ExitedWithCode(1), "cannot open directory .*/dst: Input/output error");
}
#endif

TEST_F(VerifiedCopyTest, ConcurrentCopiesToOneDestinationEndWithOneWholeFile) {
    // A fixed seed gives the same bytes on every run. The sizes differ, 3 MiB and 2 MiB, so a
    // mixed or cut file would match neither digest.
    std::mt19937 random(11);
    std::string a(3 << 20, '\0'), b(2 << 20, '\0');
    for (char& c : a) c = static_cast<char>(random());
    for (char& c : b) c = static_cast<char>(random());
    write_file(src() / "a.bin", a);
    write_file(src() / "b.bin", b);
    const std::string digest_a = sha256_file(src() / "a.bin");
    const std::string digest_b = sha256_file(src() / "b.bin");
    // From the second round on shared.bin already exists, so the copies also race to replace a
    // file.
    for (int round = 0; round < 8; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] {
                // Threads 1 and 3 copy a.bin, 0 and 2 copy b.bin. An exception leaving a thread
                // terminates the program, so every copy has to succeed.
                copy(src() / (i % 2 ? "a.bin" : "b.bin"), dst() / "shared.bin");
            });
        for (auto& t : threads) t.join();
        // Either source may win, since the last rename decides; the file must only be one of them
        // whole.
        const std::string digest = sha256_file(dst() / "shared.bin");
        EXPECT_TRUE(digest == digest_a || digest == digest_b) << round;
        EXPECT_EQ(files_below(dst()), std::vector<std::string>{"shared.bin"});
    }
}

}  // namespace
}  // namespace quvela::compute
