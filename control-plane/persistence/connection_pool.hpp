// Connections to one database file kept open between operations, so that an
// operation does not pay for opening one (the schema read, and the directory
// sync SQLite makes at a new connection's first commit). Each connection
// serves one taker at a time, on any thread; SQLite's own locks still order
// the writers. The file may be replaced whole while connections are kept (a
// restore by another process): a connection is handed out only while the
// path still names the file it opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "sqlite.hpp"

namespace quvela::persistence {

class ConnectionPool;

// One connection taken from the pool; given back when it goes out of scope.
// It converts to Connection& for the helpers that take one. Statements
// prepared on it must be gone before it is.
class PooledConnection {
public:
    PooledConnection() = default;
    ~PooledConnection();
    PooledConnection(PooledConnection&& other) noexcept;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;

    Connection& operator*() { return connection_; }
    Connection* operator->() { return &connection_; }
    operator Connection&() { return connection_; }
    Statement prepare(std::string_view sql) { return connection_.prepare(sql); }
    void execute(std::string_view sql) { connection_.execute(sql); }
    bool in_transaction() const { return connection_.in_transaction(); }
    bool is_open() const { return connection_.is_open(); }
    // True when the database file was replaced since this was taken.
    bool stale() const;

private:
    friend class ConnectionPool;
    PooledConnection(ConnectionPool* pool, Connection connection, std::uint64_t generation)
        : pool_(pool), connection_(std::move(connection)), generation_(generation) {}
    void give_back() noexcept;
    ConnectionPool* pool_ = nullptr;
    Connection connection_;
    std::uint64_t generation_ = 0;
};

class ConnectionPool {
public:
    // At most `keep` idle connections stay open; more are closed on return.
    ConnectionPool(std::filesystem::path path, ConnectionSettings settings, std::size_t keep);
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // An idle connection to the file now at the path, or a new one.
    PooledConnection take();

private:
    friend class PooledConnection;
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const Identity&) const = default;
    };
    // Looks at the path again and drops the idle connections of a file that
    // is no longer there; the generation counts the files seen at the path.
    std::uint64_t current_generation();
    std::uint64_t current_generation_locked();
    void give_back(Connection connection, std::uint64_t generation) noexcept;

    const std::filesystem::path path_;
    const ConnectionSettings settings_;
    const std::size_t keep_;
    std::mutex mutex_;
    Identity identity_;
    std::uint64_t generation_ = 0;
    std::vector<Connection> idle_;
};

}  // namespace quvela::persistence
