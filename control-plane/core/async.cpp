#include "core/async.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

namespace quvela {

asio::thread_pool& worker_pool() {
    // Pool threads hash and draw random bytes. OpenSSL's first use loads its
    // configuration, and the thread that does it keeps error state that no
    // exit cleanup frees unless it is the thread that exits the process; so
    // that happens here, on the caller's thread, before any pool thread runs.
    static const bool openssl_ready = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
    (void)openssl_ready;
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

asio::execution_context::id OffloadedWork::id;

OffloadedWork::OffloadedWork(asio::execution_context& context) : asio::execution_context::service(context) {}

std::size_t OffloadedWork::outstanding() const {
    std::lock_guard lock(mutex_);
    return outstanding_;
}

OffloadedWork::Ticket::Ticket(OffloadedWork* owner) : owner_(owner) {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    ++owner_->outstanding_;
}

void OffloadedWork::Ticket::done() noexcept {
    OffloadedWork* owner = std::exchange(owner_, nullptr);
    if (!owner) return;
    std::lock_guard lock(owner->mutex_);
    if (--owner->outstanding_ == 0) owner->idle_.notify_all();
}

void OffloadedWork::shutdown() {
    // Services shut down in the reverse order of their creation; the
    // context's own queue was created first, so it still takes the
    // completions handed back while this waits, and destroys them after.
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return outstanding_ == 0; });
}

}  // namespace quvela
