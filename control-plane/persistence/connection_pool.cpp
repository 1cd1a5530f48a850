#include "connection_pool.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

namespace quvela::persistence {

// ---- PooledConnection

PooledConnection::~PooledConnection() { give_back(); }

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(other.pool_), connection_(std::move(other.connection_)), generation_(other.generation_) {
    other.pool_ = nullptr;
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = other.pool_;
        connection_ = std::move(other.connection_);
        generation_ = other.generation_;
        other.pool_ = nullptr;
    }
    return *this;
}

bool PooledConnection::stale() const { return pool_ && pool_->current_generation() != generation_; }

void PooledConnection::give_back() noexcept {
    if (pool_ && connection_.is_open()) pool_->give_back(std::move(connection_), generation_);
    pool_ = nullptr;
}

// ---- ConnectionPool

ConnectionPool::ConnectionPool(std::filesystem::path path, ConnectionSettings settings, std::size_t keep)
    : path_(std::move(path)), settings_(settings), keep_(keep) {
    idle_.reserve(keep_);  // so that giving one back never allocates
    std::lock_guard lock(mutex_);
    current_generation_locked();
}

std::uint64_t ConnectionPool::current_generation() {
    std::lock_guard lock(mutex_);
    return current_generation_locked();
}

std::uint64_t ConnectionPool::current_generation_locked() {
    struct stat status {};
    Identity now;
    if (::stat(path_.c_str(), &status) == 0) {
        now.device = static_cast<std::uint64_t>(status.st_dev);
        now.inode = static_cast<std::uint64_t>(status.st_ino);
    }
    if (now != identity_) {
        identity_ = now;
        ++generation_;
        // SQLite sees that their file has moved and closes them without the
        // checkpoint, and the removal of the log by name, of a last close.
        idle_.clear();
    }
    return generation_;
}

PooledConnection ConnectionPool::take() {
    std::unique_lock lock(mutex_);
    const std::uint64_t generation = current_generation_locked();
    if (!idle_.empty()) {
        Connection connection = std::move(idle_.back());
        idle_.pop_back();
        return PooledConnection(this, std::move(connection), generation);
    }
    lock.unlock();
    return PooledConnection(this, Connection::open(path_, settings_), generation);
}

void ConnectionPool::give_back(Connection connection, std::uint64_t generation) noexcept {
    // A connection left inside a transaction, or with a statement that was
    // never finalised, is not handed to the next taker.
    const bool reusable =
        !connection.in_transaction() && sqlite3_next_stmt(connection.handle(), nullptr) == nullptr;
    std::unique_lock lock(mutex_);
    if (reusable && generation == generation_ && idle_.size() < keep_) {
        idle_.push_back(std::move(connection));
        return;
    }
    lock.unlock();
    connection.close();
}

}  // namespace quvela::persistence
