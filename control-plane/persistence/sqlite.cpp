/*
 * Wraps raw SQLite handles in objects that release them, and turns failing result codes into
 * DatabaseError. Connection::open yields a configured connection, prepare hands out a Statement,
 * and the caller binds parameters, steps through rows and reads columns of the current row.
 * execute is that same path for a single statement whose rows are not wanted. Transaction drives
 * BEGIN, COMMIT and ROLLBACK over a borrowed connection, so it must be destroyed before that
 * connection. The handles are opened without SQLite's own mutex, so a connection and its
 * statements must not be used by two threads at once.
 */
#include "sqlite.hpp"

#include <sqlite3.h>

#include <cstring>

namespace quvela::persistence {

namespace {

// Prefers the extended code stored on the handle, but only if its low byte agrees with rc;
// otherwise the handle describes some other call and rc is used. For example rc 19 with a stored
// 2067 (a unique constraint) gives 2067, since 2067 & 0xff is 19.
[[noreturn]] void raise(sqlite3* db, int rc) {
    int code = db ? sqlite3_extended_errcode(db) : rc;
    if ((code & 0xff) != (rc & 0xff)) code = rc;
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw DatabaseError(code, std::move(message));
}

void check_db(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) raise(db, rc);
}

}  // namespace

DatabaseError::DatabaseError(int code, std::string message)
    : Error(std::move(message)), code_(code) {}

// Extended codes share the low byte of their primary code, so the mask lets one case cover a whole
// family: 2067 becomes 19, SQLITE_CONSTRAINT, and yields "IntegrityError". Codes without a case,
// such as SQLITE_CORRUPT, get the base name.
std::string_view DatabaseError::kind_name() const noexcept {
    switch (code_ & 0xff) {
        case SQLITE_INTERNAL:
        case SQLITE_NOTFOUND:
            return "InternalError";
        case SQLITE_NOMEM:
            return "MemoryError";
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA:
            return "OperationalError";
        case SQLITE_TOOBIG:
            return "DataError";
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
            return "IntegrityError";
        case SQLITE_MISUSE:
        case SQLITE_RANGE:
            return "InterfaceError";
        default:
            return "DatabaseError";
    }
}

// ---- Statement

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The source keeps no statement, so its destructor finalizes a null pointer, which SQLite ignores.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = other.stmt_;
        other.stmt_ = nullptr;
    }
    return *this;
}

void Statement::check(int rc) const { check_db(db_, rc); }

// The overloads return the statement so that calls can be chained. An index outside the
// statement's parameters throws, and so does binding after a step without a reset.
Statement& Statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may dangle
    // afterwards. The explicit size keeps embedded NUL bytes.
    check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
    if (value) return bind(index, std::string_view(*value));
    return bind(index, nullptr);
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // raise does not return, so no value is needed on this path.
    raise(db_, rc);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    // sqlite3_reset repeats the error of the last step, which step() has already thrown, so its
    // result is ignored. It also keeps the bindings; clearing them makes every parameter NULL
    // until bound again.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name ? name : "";
}

// Compares names exactly, case included, and returns the first match if two columns share a name.
// Each lookup scans the columns again, so a loop over many rows can resolve the index once.
int Statement::column_index(std::string_view name) const {
    int count = column_count();
    for (int i = 0; i < count; ++i) {
        const char* column = sqlite3_column_name(stmt_, i);
        if (column && name == column) return i;
    }
    throw LookupError("no column named " + std::string(name));
}

bool Statement::is_null(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::int64_t Statement::int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::real(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::text(int index) const {
    const unsigned char* data = sqlite3_column_text(stmt_, index);
    // The size is asked for after the text, because sqlite3_column_text may convert the value and
    // the byte count must be that of the converted UTF-8.
    int size = sqlite3_column_bytes(stmt_, index);
    if (!data) return {};
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string_view Statement::text_view(int index) const {
    const unsigned char* data = sqlite3_column_text(stmt_, index);
    int size = sqlite3_column_bytes(stmt_, index);
    if (!data) return {};
    return std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::optional_text(int index) const {
    // text() turns SQL NULL into an empty string, so NULL has to be told apart here, before any
    // conversion.
    if (is_null(index)) return std::nullopt;
    return text(index);
}

// ---- Connection

Connection Connection::open(const std::filesystem::path& path, const ConnectionSettings& settings) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (settings.create) flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The error is built before the close because the message belongs to the handle. SQLite
        // usually hands out a handle even when opening fails, and it must still be closed.
        DatabaseError error(db ? sqlite3_extended_errcode(db) : rc,
                            db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        throw error;
    }
    Connection connection(db);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, settings.busy_timeout_ms);
    connection.execute("PRAGMA foreign_keys=ON");
    if (settings.write_ahead_log) connection.prepare("PRAGMA journal_mode=WAL").run();
    connection.execute("PRAGMA busy_timeout=" + std::to_string(settings.busy_timeout_ms));
    return connection;
}

Connection::~Connection() { close(); }

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

void Connection::close() {
    if (db_) {
        // With statements still open, sqlite3_close_v2 postpones the real close until the last one
        // is finalized, so a Statement may be destroyed after its Connection.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so the view needs no terminating NUL. Only the first statement in the
    // text is compiled; execute_script is for several.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        raise(db_, rc);
    }
    return Statement(db_, stmt);
}

void Connection::execute(std::string_view sql) { prepare(sql).run(); }

// Outside a transaction, the statements that ran before a failing one stay committed. The message
// is allocated by SQLite, so it is copied and then freed before the throw.
void Connection::execute_script(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        int code = sqlite3_extended_errcode(db_);
        if ((code & 0xff) != (rc & 0xff)) code = rc;
        throw DatabaseError(code, std::move(text));
    }
}

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, and also when a
// severe error makes it roll back by itself.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::string Connection::serialize() {
    sqlite3_int64 size = 0;
    unsigned char* image = sqlite3_serialize(db_, "main", &size, 0);
    if (!image) {
        // An empty database has no pages to hand out.
        if (size == 0) return {};
        // No image but a size other than zero is treated as a failed allocation, which kind_name
        // reports as "MemoryError".
        throw DatabaseError(SQLITE_NOMEM, "could not serialize the database image");
    }
    std::string bytes(reinterpret_cast<const char*>(image), static_cast<std::size_t>(size));
    sqlite3_free(image);
    return bytes;
}

void Connection::backup_into(Connection& target) {
    // SQLite records backup errors on the destination connection, so the errors here are read from
    // target.
    sqlite3_backup* backup = sqlite3_backup_init(target.db_, "main", db_, "main");
    if (!backup) raise(target.db_, sqlite3_errcode(target.db_));
    int rc = sqlite3_backup_step(backup, -1);
    // Finish runs even after a failed step, as it releases the backup. Both results are checked,
    // since a busy or locked step does not show in the result of finish.
    int finish = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) raise(target.db_, rc);
    if (finish != SQLITE_OK) raise(target.db_, finish);
}

// ---- Transaction

Transaction::Transaction(Connection& connection, TransactionMode mode) : connection_(connection) {
    switch (mode) {
        case TransactionMode::deferred:
            connection_.execute("BEGIN");
            break;
        case TransactionMode::immediate:
            connection_.execute("BEGIN IMMEDIATE");
            break;
        case TransactionMode::exclusive:
            connection_.execute("BEGIN EXCLUSIVE");
            break;
    }
    // Reached only once BEGIN has succeeded; if it throws, the constructor fails and no destructor
    // runs.
    active_ = true;
}

// Calls sqlite3_exec directly because execute could throw, and an exception leaving a destructor
// ends the program. The in_transaction check skips a transaction that SQLite has already rolled
// back.
Transaction::~Transaction() {
    if (active_ && connection_.in_transaction()) {
        sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::commit() {
    connection_.execute("COMMIT");
    // Cleared only after COMMIT succeeds, so that a failed commit is still rolled back by the
    // destructor.
    active_ = false;
}

void Transaction::rollback() {
    // Cleared first, so that a ROLLBACK that throws is not tried again by the destructor.
    active_ = false;
    if (connection_.in_transaction()) connection_.execute("ROLLBACK");
}

}  // namespace quvela::persistence
