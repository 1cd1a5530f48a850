#include "core/fs_guards.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "support/error_text.hpp"
#include "support/file_text.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace quvela {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using quvela::testing::write_file;

using quvela::testing::failure;

// root/
//   inside/file.txt
//   link-in   -> inside             (stays inside)
//   link-out  -> ../outside         (escapes)
//   dangling  -> ../outside/missing (escapes, target absent)
// outside/secret.txt
// root-link -> root
// rootx/ (a sibling whose name extends the root's)
class ResolveTree : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir / "root/inside/file.txt", "x");
        write_file(dir / "outside/secret.txt", "s");
        fs::create_directories(dir / "rootx");
        fs::create_symlink("inside", dir / "root/link-in");
        fs::create_symlink("../outside", dir / "root/link-out");
        fs::create_symlink("../outside/missing", dir / "root/dangling");
        fs::create_symlink("root", dir / "root-link");
    }
    TempDir dir;
    fs::path root() const { return dir / "root"; }
};

TEST_F(ResolveTree, CandidatesInsideTheRootResolve) {
    struct Case {
        fs::path root, candidate, expected;
    } cases[] = {
        {root(), root(), root()},
        {root(), root() / "inside/file.txt", root() / "inside/file.txt"},
        {root(), root() / "inside/../inside/./file.txt", root() / "inside/file.txt"},
        {root(), root() / "link-in/file.txt", root() / "inside/file.txt"},
        {root(), root() / "not/yet/there", root() / "not/yet/there"},
        {root(), root() / "not/../inside", root() / "inside"},
        // A root that is itself a link is followed, on either side.
        {dir / "root-link", dir / "root-link/inside", root() / "inside"},
        {dir / "root-link", root() / "inside", root() / "inside"},
        {root(), dir / "root-link/inside", root() / "inside"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolved_within(c.root, c.candidate), c.expected) << c.candidate;
        if (c.expected != root())
            EXPECT_EQ(resolved_descendant(c.root, c.candidate), c.expected) << c.candidate;
    }
}

TEST_F(ResolveTree, EscapesAreRefusedNamingTheCandidateAsGiven) {
    const fs::path escapes[] = {
        root() / "../outside/secret.txt",
        root() / "inside/../../outside",
        root() / "link-out/secret.txt",
        root() / "link-out",
        root() / "dangling",
        root() / "missing/../../outside",
        dir / "rootx",
        dir.path(),
        "/",
    };
    for (const auto& candidate : escapes) {
        EXPECT_EQ(failure<PathOutsideRootError>([&] { resolved_within(root(), candidate); }),
                  "path escapes configured root: " + candidate.string());
        EXPECT_EQ(failure<PathOutsideRootError>([&] { resolved_descendant(root(), candidate); }),
                  "path escapes configured root: " + candidate.string());
    }
}

TEST_F(ResolveTree, DescendantRefusesTheRootItself) {
    for (const fs::path& candidate : {root(), root() / "inside/..", dir / "root-link", root() / "."}) {
        EXPECT_EQ(failure<PathOutsideRootError>([&] { resolved_descendant(root(), candidate); }),
                  "path must be a child of the configured root: " + candidate.string());
    }
}

TEST_F(ResolveTree, HomeIsExpandedInBothPaths) {
    const char* saved = std::getenv("HOME");
    std::string old = saved ? saved : "";
    setenv("HOME", dir.path().c_str(), 1);
    EXPECT_EQ(resolved_within("~/root", "~/root/inside"), root() / "inside");
    EXPECT_EQ(expand_user("~"), dir.path());
    EXPECT_EQ(expand_user("~root/x"), fs::path("/root/x"));
    EXPECT_EQ(expand_user("no/~tilde"), fs::path("no/~tilde"));
    EXPECT_EQ(failure<PathOutsideRootError>([&] { resolved_within("~/root", "~/outside"); }),
              "path escapes configured root: ~/outside");
    if (saved) setenv("HOME", old.c_str(), 1); else unsetenv("HOME");
}

TEST_F(ResolveTree, LinkLoopsFailClosed) {
    fs::create_symlink("loop-b", root() / "loop-a");
    fs::create_symlink("loop-a", root() / "loop-b");
    EXPECT_THROW(resolved_within(root(), root() / "loop-a/x"), FileError);
}

TEST(RejectSymlinks, NamesTheFirstLinkRelativeToTheRoot) {
    TempDir dir;
    const fs::path bundle = dir / "bundle";
    write_file(bundle / "manifest.json", "{}");
    write_file(bundle / "workflow/config.json", "{}");
    EXPECT_NO_THROW(reject_symlinks(bundle));

    struct Case {
        fs::path link, target;
        std::string reported;
    } cases[] = {
        // Even a link that stays inside the bundle is refused.
        {"inputs/deep/data.pdb", "../../manifest.json", "inputs/deep/data.pdb"},
        {"inputs/linked-dir", "../workflow", "inputs/linked-dir"},
        {"dangling", "/nonexistent", "dangling"},
    };
    for (const auto& c : cases) {
        fs::create_directories((bundle / c.link).parent_path());
        fs::create_symlink(c.target, bundle / c.link);
        EXPECT_EQ(failure<UnsafeSymlinkError>([&] { reject_symlinks(bundle); }),
                  "bundle contains a symlink: " + c.reported);
        fs::remove(bundle / c.link);
    }

    // Linked directories are reported, not entered.
    write_file(dir / "elsewhere/inner-link-target", "x");
    fs::create_symlink("inner-link-target", dir / "elsewhere/inner-link");
    fs::create_symlink(dir / "elsewhere", bundle / "zz-linked");
    EXPECT_EQ(failure<UnsafeSymlinkError>([&] { reject_symlinks(bundle); }),
              "bundle contains a symlink: zz-linked");

    fs::create_symlink(bundle, dir / "bundle-link");
    EXPECT_EQ(failure<UnsafeSymlinkError>([&] { reject_symlinks(dir / "bundle-link"); }),
              "bundle root cannot be a symlink: " + (dir / "bundle-link").string());
}

pid_t spawn(std::vector<std::string> argv_text) {
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

TEST(ProcessExists, LiveDeadAndNeverAlive) {
    for (std::int64_t pid : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1},
                             std::int64_t{-4242}, std::int64_t{1} << 40})
        EXPECT_FALSE(process_exists(pid)) << pid;
    EXPECT_TRUE(process_exists(getpid()));

    pid_t child = spawn({"/bin/sleep", "30"});
    EXPECT_TRUE(process_exists(child));
    kill(child, SIGKILL);
    wait_for(child);
    // Reaped: the id names nothing (unless reused within microseconds).
    EXPECT_FALSE(process_exists(child));
}

// Runs in a child started by the next test as an unprivileged user: pid 1
// belongs to root, so signal 0 is refused and must still count as alive.
TEST(ProcessExists, ProbeAsUnprivilegedUser) {
    if (!std::getenv("QUVELA_UNPRIVILEGED_PROBE")) GTEST_SKIP() << "runs only as a child";
    ASSERT_NE(getuid(), 0u);
    ASSERT_NE(kill(1, 0), 0);
    ASSERT_EQ(errno, EPERM);
    // Ids of 1 or less are never alive, so another root-owned process serves:
    // the test runner that started this one.
    const std::int64_t parent = getppid();
    ASSERT_NE(kill(static_cast<pid_t>(parent), 0), 0);
    EXPECT_TRUE(process_exists(parent));
}

TEST(ProcessExists, ProcessOfAnotherUserCountsAsAlive) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to change user";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    setenv("QUVELA_UNPRIVILEGED_PROBE", "1", 1);
    pid_t child = spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
                         "--gtest_filter=ProcessExists.ProbeAsUnprivilegedUser"});
    unsetenv("QUVELA_UNPRIVILEGED_PROBE");
    int status = wait_for(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace quvela
