/*
 * Applies the redaction rules to the JSON payloads of attempts and events and rewrites the rows
 * that change. One transaction covers both tables; if it changed a row, the file is then compacted
 * and its write-ahead log truncated. A database file and the repository reach the same routine,
 * each through a connection opened for it.
 */
#include "scrub.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/redaction.hpp"
#include "migration.hpp"
#include "portable/json.hpp"
#include "repository.hpp"

namespace quvela::persistence {

namespace {

bool table_exists(Connection& connection, std::string_view table) {
    Statement statement =
        connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    statement.bind(1, table);
    return statement.step();
}

}  // namespace

ScrubResult scrub_provider_payloads(Connection& connection) {
    // Content this connection removes is overwritten in the file.
    connection.execute("PRAGMA secure_delete=ON");
    ScrubResult result;
    {
        // Immediate mode takes the write lock before the first read, so no other writer can change
        // a row between its select and its update.
        Transaction transaction(connection, TransactionMode::immediate);
        for (std::string_view table : {"job_attempts", "job_events"}) {
            if (!table_exists(connection, table)) continue;
            // Changes are gathered first and the select is finished before the updates, so the
            // scan never walks a table that is being rewritten.
            std::vector<std::pair<std::string, std::string>> rewrites;
            {
                Statement select =
                    connection.prepare("SELECT id, payload_json FROM " + std::string(table));
                while (select.step()) {
                    const Json parsed = parse_json(select.text(1));
                    const Json redacted = redact_sensitive_value(parsed);
                    // Compares parsed values, not text, so a row that differs from the canonical
                    // form only in spacing stays as it was written.
                    if (redacted == parsed) continue;
                    rewrites.emplace_back(select.text(0), write_json(redacted, JsonFormat::canonical_ascii()));
                }
            }
            Statement update = connection.prepare("UPDATE " + std::string(table) +
                                                  " SET payload_json = ? WHERE id = ?");
            for (const auto& [id, payload] : rewrites) {
                update.bind(1, payload).bind(2, id);
                update.run();
                update.reset();
            }
            result.rows_changed += rewrites.size();
        }
        transaction.commit();
    }
    if (result.rows_changed > 0) {
        // VACUUM cannot run inside a transaction, so this follows the commit. In write-ahead mode
        // VACUUM itself writes through the log, hence the second truncating checkpoint.
        connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)").run();
        connection.execute("VACUUM");
        connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)").run();
        result.compacted = true;
    }
    return result;
}

ScrubResult scrub_database_file(const std::filesystem::path& path) {
    Connection connection = open_maintenance_connection(path, false);
    return scrub_provider_payloads(connection);
}

void SQLiteRepository::scrub_provider_payloads() {
    Connection connection = connect();
    // Qualified because the member's own name hides the free function here.
    persistence::scrub_provider_payloads(connection);
}

}  // namespace quvela::persistence
