/*
 * Tests both database locks against real processes, since what matters is what the kernel does
 * with a flock when its holder lives, lets go or dies. Forked children compete for the maintenance
 * lock, leave stale files behind or hold it for a set time, while the parent checks exit statuses,
 * file contents and elapsed time. Children leave through _exit, so they do not run on into the
 * test framework, and pipes tell the parent when a child really has the lock. The service lock is
 * tested within one process, because separate opens of a file conflict there as well.
 */
#include "maintenance_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "migration.hpp"
#include "portable/json.hpp"
#include "support/persistence/database_files.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"

namespace quvela::persistence {
namespace {

namespace fs = std::filesystem;
using namespace quvela::persistence::testing;
using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal maps above 128, so SIGKILL (9) gives 137 and cannot pass for a clean exit
    // of 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child that exits at once, so that its id names no process afterwards.
pid_t reaped_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    // Until it is waited for, an ended child remains a zombie and its id stays in use.
    wait_exit(pid);
    return pid;
}

// Each round: take the lock, claim a marker file exclusively (which fails if
// another holder has it), bump a shared counter by a read and a rewrite, and
// give it back. Every `crash_every` rounds a grandchild takes the lock and
// dies holding it, leaving a stale file for the others to judge at once.
int contend(const fs::path& db, int rounds, int crash_every) {
    const fs::path marker = db.parent_path() / "holder";
    const fs::path counter = db.parent_path() / "counter";
    MaintenanceLockOptions options;
    options.poll = std::chrono::milliseconds(1);  // keep the waiters racing
    int violations = 0;
    for (int round = 0; round < rounds; ++round) {
        // Zero turns the crashes off. With 300 rounds and a value of 3, rounds 0, 3, up to 297
        // crash, which makes 100 stale files per child. The fork comes before this round's lock is
        // taken, so the grandchild inherits no descriptor that holds it.
        if (crash_every && round % crash_every == 0) {
            pid_t crasher = ::fork();
            if (crasher == 0) {
                // No destructor runs for this object; the kernel closes its descriptor at exit and
                // so drops the flock.
                auto* lock = new DatabaseMaintenanceLock(db, options);
                (void)lock;
                ::_exit(0);  // no release: the file stays behind
            }
            wait_exit(crasher);
        }
        // Lives to the end of the round, so the marker is gone before the next holder can get in.
        DatabaseMaintenanceLock lock(db, options);
        int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            ++violations;
            // The round ends without a count, so an overlap also leaves the counter short of its
            // total.
            continue;
        }
        ::close(fd);
        // The read and the rewrite are separate steps on purpose: two holders at once could both
        // read 41 and both write 42, losing a round.
        std::string text = read_bytes(counter);
        long value = text.empty() ? 0 : std::stol(text);
        write_bytes(counter, std::to_string(value + 1));
        ::unlink(marker.c_str());
    }
    return violations;
}

// Runs `contend` in `processes` children at once; each must end with no
// violation seen (an exit status of 100 means it threw).
void contend_in_children(const fs::path& db, int processes, int rounds, int crash_every) {
    std::vector<pid_t> children;
    // All children are started before any is waited for, so that they run against each other.
    for (int p = 0; p < processes; ++p) {
        pid_t pid = ::fork();
        // An exit status keeps only eight bits, so 256 violations would read as 0. The count is
        // capped at 99, which also keeps it apart from the 100 for an exception.
        if (pid == 0) {
            int violations = 0;
            try {
                violations = contend(db, rounds, crash_every);
            } catch (...) {
                ::_exit(100);
            }
            ::_exit(violations > 99 ? 99 : violations);
        }
        children.push_back(pid);
    }
    for (pid_t child : children) EXPECT_EQ(wait_exit(child), 0);
}

TEST(MaintenanceLock, TwoProcessesNeverHoldItAtOnce) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    constexpr int rounds = 1000;
    constexpr int processes = 2;
    contend_in_children(db, processes, rounds, 0);
    // Two children of 1000 rounds must leave exactly 2000; a lost update shows as less.
    EXPECT_EQ(read_bytes(dir / "counter"), std::to_string(rounds * processes));
    EXPECT_FALSE(fs::exists(maintenance_lock_path(db)));
}

TEST(MaintenanceLock, WaitersJudgingStaleLocksAtOnceStillExcludeEachOther) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    constexpr int rounds = 300;
    constexpr int processes = 3;
    contend_in_children(db, processes, rounds, 3);
    // The grandchildren that crash do not touch the counter, so the total stays 3 times 300, or
    // 900.
    EXPECT_EQ(read_bytes(dir / "counter"), std::to_string(rounds * processes));
}

TEST(MaintenanceLock, ContentIsOneSortedJsonLineAndTheFileIsPrivate) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    DatabaseMaintenanceLock lock(db);
    EXPECT_EQ(lock.path(), dir / ".quvela.db.schema.lock");
    EXPECT_EQ(mode_of(lock.path()), 0600u);
    const std::string bytes = read_bytes(lock.path());
    Json content = parse_json(bytes);
    EXPECT_EQ(content.at("process_id").as_int64(), ::getpid());
    EXPECT_EQ(content.at("schema_version").as_string(), "1.0");
    EXPECT_EQ(content.at("token").as_string(), lock.token());
    EXPECT_THAT(lock.token(), ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_THAT(content.at("created_at_utc").as_string(), ::testing::EndsWith("+00:00"));
    EXPECT_EQ(content.size(), 4u);
    // Python parses the line and writes it again with sorted keys; equal bytes confirm the key
    // order, the spacing and the single newline at the end.
    EXPECT_EQ(bytes, quvela::testing::python_output(
                         "import json,sys\n"
                         "print(json.dumps(json.loads(sys.stdin.read()), sort_keys=True))\n",
                         bytes));
    // The destructor calls release() again at the end of the test, which then has nothing to do.
    lock.release();
    EXPECT_FALSE(fs::exists(dir / ".quvela.db.schema.lock"));
}

TEST(MaintenanceLock, AFileWithAnotherTokenIsLeftInPlaceOnRelease) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    {
        DatabaseMaintenanceLock lock(db);
        // The holder still has its flock, but release() goes by the token it reads at the path,
        // and this one is not its own.
        write_bytes(lock.path(), "{\"token\": \"someone else\"}\n");
    }
    EXPECT_TRUE(fs::exists(maintenance_lock_path(db)));
}

struct StaleCase {
    const char* name;
    std::string content;
};

class StaleLock : public ::testing::TestWithParam<StaleCase> {};

// With no holder keeping its flock, a lock file is stale whatever it says:
// the id of an ended process, of a live but unrelated one (a reused id), or
// unreadable text written just now.
TEST_P(StaleLock, IsTakenAtOnce) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    // Written without taking a flock, which is what makes the file stale.
    write_bytes(maintenance_lock_path(db), GetParam().content);
    const auto start = SteadyClock::now();
    DatabaseMaintenanceLock lock(db);
    // Far less than the default wait, so the lock cannot have been won by sitting out the
    // deadline.
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(parse_json(read_bytes(lock.path())).at("token").as_string(), lock.token());
}

// The parent's id names a process that is alive but has no part in the lock. The last two contents
// do not parse as JSON, so a judgement that relied on the content would fail on them.
INSTANTIATE_TEST_SUITE_P(
    Contents, StaleLock,
    ::testing::Values(
        StaleCase{"ended_process", "{\"created_at_utc\": \"2025-03-01T09:15:02+00:00\", "
                                   "\"process_id\": " + std::to_string(reaped_pid()) +
                                   ", \"schema_version\": \"1.0\", \"token\": \"0\"}\n"},
        StaleCase{"live_unrelated_process",
                  "{\"process_id\": " + std::to_string(::getppid()) + ", \"token\": \"0\"}\n"},
        StaleCase{"unreadable_just_written", "{\"process_"},
        StaleCase{"empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MaintenanceLock, ALockLeftByAKilledHolderIsTakenAtOnce) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        DatabaseMaintenanceLock lock(db);
        char c = 'x';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    // The byte is written once the constructor has returned, so the child is killed while it holds
    // the lock and not before.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(holder, SIGKILL);
    // Once the child is reaped its descriptors are closed, so the flock is certain to be free
    // before the attempt below.
    wait_exit(holder);
    // SIGKILL lets no destructor run, so the file must still be there.
    EXPECT_TRUE(fs::exists(maintenance_lock_path(db)));
    const auto start = SteadyClock::now();
    DatabaseMaintenanceLock lock(db);
    EXPECT_LT(seconds_since(start), 1.0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// A child holding the lock until told to let go (or for `hold_ms`).
struct Holder {
    pid_t pid = -1;
    int release_fd = -1;
    // Returns to the parent only after the child has reported that it holds the lock. A hold_ms of
    // zero means hold until this object is destroyed.
    Holder(const fs::path& db, int hold_ms) {
        int ready[2], release[2];
        if (::pipe(ready) || ::pipe(release)) throw std::runtime_error("pipe");
        pid = ::fork();
        // The child must close its own copy of the release pipe's write end; otherwise its read
        // would not see end of file when the parent closes the other.
        if (pid == 0) {
            ::close(release[1]);
            ::close(ready[0]);
            DatabaseMaintenanceLock lock(db);
            char c = 'x';
            (void)!::write(ready[1], &c, 1);
            if (hold_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
            } else {
                (void)!::read(release[0], &c, 1);
            }
            lock.release();
            ::_exit(0);
        }
        char c;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        ::close(ready[1]);
        ::close(release[0]);
        release_fd = release[1];
    }
    // Closing the write end wakes a child blocked in its read. A child on a timer finishes its
    // sleep first, and the wait lasts until then.
    ~Holder() {
        ::close(release_fd);
        wait_exit(pid);
    }
};

TEST(MaintenanceLock, ALiveHolderIsWaitedForUntilTheDeadline) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    Holder holder(db, 0);
    MaintenanceLockOptions options;
    options.wait = std::chrono::milliseconds(1000);
    const auto start = SteadyClock::now();
    try {
        DatabaseMaintenanceLock lock(db, options);
        FAIL() << "took a lock held by a live process";
    } catch (const DatabaseMigrationError& error) {
        EXPECT_STREQ(error.what(), "Another Quvela process is performing database maintenance.");
    }
    const double waited = seconds_since(start);
    // The clock starts before the constructor sets its deadline, so the full second must have
    // passed. The upper bound is loose to allow for a slow machine.
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 5.0);
    // A waiter that gives up must leave the live holder's file alone.
    EXPECT_TRUE(fs::exists(maintenance_lock_path(db)));
}

TEST(MaintenanceLock, AWaiterTakesTheLockOnceTheHolderLetsGo) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    Holder holder(db, 400);
    const auto start = SteadyClock::now();
    DatabaseMaintenanceLock lock(db);
    // The child's 400 ms begin before this clock does, so the lower bound is only half of that.
    EXPECT_GE(seconds_since(start), 0.2);
    EXPECT_LT(seconds_since(start), 5.0);
}

TEST(MaintenanceLock, AHolderInThisVeryProcessIsWaitedForLikeAnyOther) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    // A flock belongs to the open file description, and each lock object opens its own, so the
    // second conflicts with the first although the process is the same.
    DatabaseMaintenanceLock first(db);
    MaintenanceLockOptions options;
    options.wait = std::chrono::milliseconds(200);
    EXPECT_THROW(DatabaseMaintenanceLock second(db, options), DatabaseMigrationError);
}

TEST(MaintenanceLock, AMigrationWaitsForARunningOneAndThenFindsNoChange) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    // This child holds the lock but makes no database, so the first migration still has one to
    // initialize once its wait is over, and only the second finds no change.
    Holder holder(db, 300);
    MigrationOutcome outcome = migrate_database(db, migrations(), APP_VERSION);
    EXPECT_EQ(outcome.status, MigrationStatus::initialized);
    EXPECT_EQ(migrate_database(db, migrations(), APP_VERSION).status, MigrationStatus::no_change);
}

TEST(ServiceLock, SharedHoldersCoexistAndExcludeTheExclusiveOne) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    {
        DatabaseServiceLock first = hold_database_service_lock(db);
        DatabaseServiceLock second = hold_database_service_lock(db);
        EXPECT_EQ(first.path(), dir / ".quvela.db.service.lock");
        EXPECT_EQ(mode_of(first.path()), 0600u);
        // Refused at once, without waiting, while either shared hold lives.
        EXPECT_FALSE(try_exclusive_database_service_lock(db));
    }
    // Both shared holds ended with the block above. Their file is still there and is locked again.
    auto exclusive = try_exclusive_database_service_lock(db);
    ASSERT_TRUE(exclusive);
    MaintenanceLockOptions options;
    // A shared taker waits for an exclusive holder, so a short limit keeps the test quick.
    options.wait = std::chrono::milliseconds(200);
    try {
        hold_database_service_lock(db, options);
        FAIL() << "a service started during a rollback";
    } catch (const DatabaseMigrationError& error) {
        EXPECT_STREQ(error.what(), "The database is being restored by another Quvela process.");
    }
}

}  // namespace
}  // namespace quvela::persistence
