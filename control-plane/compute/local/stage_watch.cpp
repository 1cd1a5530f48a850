#include "compute/local/stage_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <memory>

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
    // The descriptor goes while the loop's reactor is still there; the watch
    // itself only with the service, after every waiting monitor's frame (which
    // releases its watch when destroyed) is gone.
    void shutdown() override {
        if (watch_) watch_->close();
    }
    bool tried_ = false;
    std::unique_ptr<StageWatch> watch_;
};

}  // namespace

StageWatch* StageWatch::of(const asio::any_io_executor& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    return asio::use_service<StageWatchService>(context).get(executor);
}

StageWatch::StageWatch(int fd, const asio::any_io_executor& executor) : fd_(fd) { descriptor_.emplace(executor, fd); }

StageWatch::~StageWatch() { close(); }

void StageWatch::close() {
    if (descriptor_) {
        boost::system::error_code ignored;
        descriptor_->close(ignored);
        descriptor_.reset();
    }
    fd_ = -1;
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
    if (fd_ >= 0) ::inotify_rm_watch(fd_, watch);  // already gone with its directory: nothing to do
}

std::uint64_t StageWatch::generation(int watch, Changes which) const {
    auto found = watches_.find(watch);
    if (found == watches_.end()) return 0;
    return which == Changes::any ? found->second.generation : found->second.replacements;
}

void StageWatch::read_changes() {
    if (fd_ < 0) return;
    alignas(inotify_event) char buffer[16384];
    while (true) {
        ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;  // EAGAIN: all read
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->mask & IN_Q_OVERFLOW) {
                // Changes were lost: every directory may have changed.
                for (auto& [wd, entry] : watches_) {
                    ++entry.generation;
                    ++entry.replacements;
                }
            } else if (auto found = watches_.find(event->wd); found != watches_.end()) {
                ++found->second.generation;
                if (event->mask & (IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                    ++found->second.replacements;
            }
            at += sizeof(inotify_event) + event->len;
        }
    }
}

asio::awaitable<void> StageWatch::wait(int watch, std::uint64_t seen, Duration limit, Sleep& sleep, Changes which) {
    read_changes();
    if (generation(watch, which) != seen) co_return;
    // Every monitor waiting when the instance turns readable wakes; the first
    // reads the changes, and each then looks at its own directory's count.
    // On the real clock: the wait below is the instance's, not `sleep`'s.
    const SteadyTime deadline = steady_clock_now() + limit;
    while (generation(watch, which) == seen) {
        if (!descriptor_) {
            co_await sleep(limit);
            co_return;
        }
        const auto left = std::chrono::ceil<Duration>(deadline - steady_clock_now());
        if (left.count() <= 0) co_return;
        // The wait on the instance is in place before the changes are read
        // again: the reactor reports only changes that come after it, and
        // one that came in between would otherwise wait for the time limit.
        auto woken = std::make_shared<asio::steady_timer>(descriptor_->get_executor(),
                                                          asio::steady_timer::time_point::max());
        auto stop_waiting = std::make_shared<asio::cancellation_signal>();
        descriptor_->async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::bind_cancellation_slot(stop_waiting->slot(),
                                                            [woken, stop_waiting](const boost::system::error_code&) {
                                                                // Expired rather than cancelled: a wait on
                                                                // it that begins only now ends at once.
                                                                woken->expires_at(
                                                                    asio::steady_timer::time_point::min());
                                                            }));
        read_changes();
        if (generation(watch, which) != seen) {
            stop_waiting->emit(asio::cancellation_type::all);
            co_return;
        }
        boost::system::error_code ignored;
        auto outcome =
            co_await (sleep(left) || woken->async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
        stop_waiting->emit(asio::cancellation_type::all);
        read_changes();
        if (outcome.index() == 0) co_return;
    }
}

}  // namespace quvela::compute::local
