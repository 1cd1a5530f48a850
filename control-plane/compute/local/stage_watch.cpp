#include "compute/local/stage_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

namespace quvela::compute::local {

using namespace asio::experimental::awaitable_operators;

namespace {

// What the supervisor's writes show: journal lines appended, the status
// file replaced through a temporary, the directory removed.
constexpr std::uint32_t CHANGES =
    IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF;

// Owned by the loop's context, so that the descriptor is closed while the
// loop's reactor still exists, however the backend and the loop are ordered.
class StageWatchService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit StageWatchService(asio::execution_context& context) : service(context) {}

    StageWatch* get(const asio::any_io_executor& executor) {
        if (!tried_) {
            tried_ = true;
            int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (fd >= 0) watch_ = std::make_unique<StageWatch>(fd, executor);
        }
        return watch_.get();
    }

private:
    void shutdown() override { watch_.reset(); }
    bool tried_ = false;
    std::unique_ptr<StageWatch> watch_;
};

}  // namespace

StageWatch* StageWatch::of(const asio::any_io_executor& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    return asio::use_service<StageWatchService>(context).get(executor);
}

StageWatch::StageWatch(int fd, const asio::any_io_executor& executor) : fd_(fd), descriptor_(executor, fd) {}

StageWatch::~StageWatch() {
    boost::system::error_code ignored;
    descriptor_.close(ignored);
}

std::optional<int> StageWatch::watch(const std::filesystem::path& directory) {
    int wd = ::inotify_add_watch(fd_, directory.c_str(), CHANGES | IN_ONLYDIR);
    if (wd < 0) return std::nullopt;
    ++watches_[wd].users;
    return wd;
}

void StageWatch::release(int watch) {
    auto found = watches_.find(watch);
    if (found == watches_.end()) return;
    if (--found->second.users > 0) return;
    watches_.erase(found);
    ::inotify_rm_watch(fd_, watch);  // already gone with its directory: nothing to do
}

std::uint64_t StageWatch::generation(int watch) const {
    auto found = watches_.find(watch);
    return found == watches_.end() ? 0 : found->second.generation;
}

void StageWatch::read_changes() {
    alignas(inotify_event) char buffer[16384];
    while (true) {
        ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;  // EAGAIN: all read
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->mask & IN_Q_OVERFLOW) {
                // Changes were lost: every directory may have changed.
                for (auto& [wd, entry] : watches_) ++entry.generation;
            } else if (auto found = watches_.find(event->wd); found != watches_.end()) {
                ++found->second.generation;
            }
            at += sizeof(inotify_event) + event->len;
        }
    }
}

asio::awaitable<void> StageWatch::wait(int watch, std::uint64_t seen, std::chrono::milliseconds limit,
                                       Sleep& sleep) {
    read_changes();
    if (generation(watch) != seen) co_return;
    // Every monitor waiting when the instance turns readable wakes; the first
    // reads the changes, and each then looks at its own directory's count.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (generation(watch) == seen) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) co_return;
        auto readable = descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        auto outcome = co_await (sleep(left) || std::move(readable));
        read_changes();
        if (outcome.index() == 0) co_return;
    }
}

}  // namespace quvela::compute::local
