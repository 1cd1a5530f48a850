// Waiting for a change in a local job's stage directory: one inotify
// instance per backend, shared by every monitor on its loop (the system
// allows few instances per user, and every supervisor takes one too), with a
// time limit in case a change comes that no file shows (a supervisor killed).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "core/sleep.hpp"

namespace quvela::compute::local {

namespace asio = boost::asio;

// Used on its loop's thread only.
class StageWatch {
public:
    // The watch of the loop that runs `executor`: made at its first use and
    // ended with the loop. Nothing when no instance can be had (the per-user
    // limit reached): the callers then wait their time limit, as they would
    // without it.
    static StageWatch* of(const asio::any_io_executor& executor);
    ~StageWatch();
    StageWatch(const StageWatch&) = delete;
    StageWatch& operator=(const StageWatch&) = delete;

    // A watch on a directory, held until it is released; the same directory
    // watched twice shares one. Nothing when it cannot be watched.
    std::optional<int> watch(const std::filesystem::path& directory);
    void release(int watch);

    // Which changes a count and a wait look at: any, or only files renamed
    // into the directory (a file replaced whole through a temporary, such
    // as a supervisor's status), besides the directory's own end.
    enum class Changes { any, replacements };

    // How many such changes the directory has seen so far.
    std::uint64_t generation(int watch, Changes which = Changes::any) const;
    // Returns once the directory has seen such a change since `seen` was
    // read, or once `sleep` has waited `limit`. A change that came before the
    // call is not waited for.
    asio::awaitable<void> wait(int watch, std::uint64_t seen, Duration limit, Sleep& sleep,
                               Changes which = Changes::any);

    // A watch held for as long as the object lives; nothing (`id` empty)
    // when there is no instance or the directory cannot be watched.
    struct Held {
        Held(StageWatch* watch, const std::filesystem::path& directory)
            : watch(watch), id(watch ? watch->watch(directory) : std::nullopt) {}
        ~Held() {
            if (id) watch->release(*id);
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        StageWatch* watch;
        std::optional<int> id;
    };

    StageWatch(int fd, const asio::any_io_executor& executor);
    // Ends the instance; the watch answers as one without changes after it.
    void close();

private:
    void read_changes();

    struct Entry {
        std::uint64_t generation = 0;
        std::uint64_t replacements = 0;
        int users = 0;
    };
    int fd_;
    // Destroyed by close(), while the loop's services all still exist.
    std::optional<asio::posix::stream_descriptor> descriptor_;
    std::map<int, Entry> watches_;
};

}  // namespace quvela::compute::local
