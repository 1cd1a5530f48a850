// A small RAII layer over the SQLite C API: connections, prepared statements
// and a transaction guard that rolls back on unwind. Errors of the library
// become DatabaseError, whose kind name follows Python's sqlite3 exceptions
// (OperationalError, IntegrityError, ...) since users read those names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quvela::persistence {

class DatabaseError : public Error {
public:
    DatabaseError(int code, std::string message);
    std::string_view kind_name() const noexcept override;
    int code() const noexcept { return code_; }  // extended result code
    int primary_code() const noexcept { return code_ & 0xff; }

private:
    int code_;
};

class Connection;

class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, as in SQLite.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, const std::optional<std::string>& value);

    // Advances to the next row; false when the statement is done.
    bool step();
    // Runs a statement that returns no rows (or ignores them).
    void run();
    void reset();

    int column_count() const;
    std::string column_name(int index) const;
    // Rows are addressable by column name; throws LookupError for an unknown one.
    int column_index(std::string_view name) const;
    bool is_null(int index) const;
    std::int64_t int64(int index) const;
    double real(int index) const;
    std::string text(int index) const;
    // The column's text in place: valid until the next step, reset or
    // column read of this statement.
    std::string_view text_view(int index) const;
    std::optional<std::string> optional_text(int index) const;
    bool is_null(std::string_view name) const { return is_null(column_index(name)); }
    std::int64_t int64(std::string_view name) const { return int64(column_index(name)); }
    std::string text(std::string_view name) const { return text(column_index(name)); }
    std::optional<std::string> optional_text(std::string_view name) const {
        return optional_text(column_index(name));
    }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    void check(int rc) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

struct ConnectionSettings {
    // PRAGMA journal_mode=WAL after foreign keys; otherwise the file keeps
    // the journal mode it has.
    bool write_ahead_log = false;
    int busy_timeout_ms = 30000;
    bool create = true;
};

class Connection {
public:
    Connection() = default;
    // Opens in autocommit mode: this layer never starts a transaction by
    // itself. Runs PRAGMA foreign_keys=ON, [journal_mode=WAL,]
    // busy_timeout=<ms> in that order.
    static Connection open(const std::filesystem::path& path, const ConnectionSettings& settings);
    ~Connection();
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Statement prepare(std::string_view sql);
    // One statement, no result rows wanted.
    void execute(std::string_view sql);
    // Several statements in one call (sqlite3_exec); stops at the first error.
    void execute_script(const std::string& sql);

    bool in_transaction() const;
    // The image of the main database as this connection sees it, also inside
    // an open transaction.
    std::string serialize();
    // Copies every page of this connection's main database into `target`
    // with the online backup interface, in one step.
    void backup_into(Connection& target);

    void close();
    bool is_open() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

enum class TransactionMode { deferred, immediate, exclusive };

// BEGIN on construction; ROLLBACK on destruction unless committed. A
// rollback that fails during unwind is swallowed: the original error is the
// one worth reporting, and closing the connection discards the transaction.
class Transaction {
public:
    Transaction(Connection& connection, TransactionMode mode);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();
    void rollback();
    bool active() const { return active_; }

private:
    Connection& connection_;
    bool active_ = false;
};

}  // namespace quvela::persistence
