// Records and a fresh store for the repository's tests, and a way to run a
// piece of a test in a separate process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/records.hpp"
#include "persistence/repository.hpp"
#include "persistence/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace quvela::persistence::testing {

inline Time at(std::int64_t seconds, std::int64_t micros = 0) {
    // 2025-03-01T09:15:00+00:00 plus the offset.
    return Time::from_utc_micros(1740820500LL * 1'000'000 + seconds * 1'000'000 + micros);
}

inline domain::RunSpec run_spec(const Uuid& project_id = Uuid::random_v4()) {
    domain::RunSpec spec;
    spec.project_id = project_id;
    spec.workflow_id = "basic_md";
    spec.workflow_version = "1.0.0";
    return domain::build(spec);
}

inline domain::ComputeProfile profile(const std::string& name = "workstation",
                                      domain::ComputeBackendType type = domain::ComputeBackendType::local) {
    domain::ComputeProfile p;
    p.name = name;
    p.backend_type = type;
    return domain::build(p);
}

// A fresh store in its own temporary directory, with a settable clock.
struct Store {
    quvela::testing::TempDir dir;
    std::shared_ptr<Time> clock_now = std::make_shared<Time>(at(0));
    std::unique_ptr<SQLiteRepository> repo;

    Store() {
        RepositoryOptions options;
        auto now = clock_now;
        options.clock = [now] { return *now; };
        repo = std::make_unique<SQLiteRepository>(dir / "quvela.db", options);
    }
    std::filesystem::path db() const { return dir / "quvela.db"; }
    SQLiteRepository* operator->() { return repo.get(); }
    void set_now(const Time& t) { *clock_now = t; }

    // A job moved from draft to `state` along legal moves, targeting `p`.
    domain::Job job_in(domain::JobState state, const std::optional<Uuid>& p = std::nullopt) {
        using enum domain::JobState;
        domain::Job job = repo->create_job(run_spec());
        std::vector<domain::JobState> path;
        switch (state) {
            case draft: break;
            case validating: path = {validating}; break;
            case staging: path = {validating, staging}; break;
            case running: path = {validating, staging, submitted, running}; break;
            case succeeded: path = {validating, staging, submitted, running, finalizing, succeeded}; break;
            case failed: path = {validating, failed}; break;
            case canceled: path = {canceled}; break;
            default: ADD_FAILURE() << "no path to that state"; break;
        }
        for (std::size_t i = 0; i < path.size(); ++i) {
            TransitionOptions options;
            options.event_kind = "state";
            if (i == 0 && p) options.target_profile_id = p;
            job = repo->transition_job(job.id, path[i], options);
        }
        return job;
    }
};

// Runs `body` in a forked child; the child's exit status is 0 when the body
// returned and 1 when it threw.
inline pid_t fork_child(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int status = 0;
        try {
            body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child failed: %s\n", e.what());
            status = 1;
        }
        std::fflush(nullptr);
        ::_exit(status);
    }
    return pid;
}

inline int wait_child(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Another connection holding a database's write lock, as a second program
// or a backup would: every write transaction waits (up to its busy timeout)
// until the holder lets go, on release(), after `at_most`, or when it is
// destroyed. The lock is held when the constructor returns.
class WriteLockHolder {
public:
    explicit WriteLockHolder(const std::filesystem::path& database,
                             std::chrono::milliseconds at_most = std::chrono::seconds(20)) {
        std::promise<void> taken;
        std::future<void> is_taken = taken.get_future();
        thread_ = std::thread([this, database, at_most, taken = std::move(taken)]() mutable {
            bool announced = false;
            try {
                ConnectionSettings settings;
                settings.write_ahead_log = true;
                Connection connection = Connection::open(database, settings);
                Transaction lock(connection, TransactionMode::immediate);
                held_ = true;
                taken.set_value();
                announced = true;
                std::unique_lock guard(mutex_);
                let_go_.wait_for(guard, at_most, [this] { return release_; });
                lock.rollback();
                held_ = false;
            } catch (...) {
                held_ = false;
                if (!announced) taken.set_exception(std::current_exception());
            }
        });
        try {
            is_taken.get();
        } catch (...) {
            thread_.join();
            throw;
        }
    }
    ~WriteLockHolder() {
        release();
        thread_.join();
    }
    WriteLockHolder(const WriteLockHolder&) = delete;
    WriteLockHolder& operator=(const WriteLockHolder&) = delete;

    void release() {
        {
            std::lock_guard guard(mutex_);
            release_ = true;
        }
        let_go_.notify_all();
    }
    bool held() const { return held_; }

private:
    std::mutex mutex_;
    std::condition_variable let_go_;
    bool release_ = false;
    std::atomic<bool> held_{false};
    std::thread thread_;
};

}  // namespace quvela::persistence::testing
