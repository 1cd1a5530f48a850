// The records around the jobs: run specifications, projects, the molecule
// library's revisions with their family lineage, and compute profiles, whose
// replacement waits until no active job targets them.
#include "repository.hpp"
#include "core/digest.hpp"
#include "store_rows.hpp"

namespace quvela::persistence {

using namespace domain;

namespace {

// Jobs in these states hold a profile's provider context: its profile must
// not change under them.
constexpr std::string_view ACTIVE_STATES_SQL =
    "('validating', 'staging', 'submitted', 'queued', 'running', 'finalizing', 'canceling')";

// The columns that save_molecule compares with a new revision's claims. They come from the table's
// own columns, so no stored document has to be decoded for the check.
struct LineageRow {
    Uuid family_id;
    Uuid project_id;
    std::int64_t revision;
};

// Returns nullopt when the id has no row, which save_molecule reports as a missing parent. It
// takes the caller's connection so that the read belongs to the caller's transaction.
std::optional<LineageRow> select_molecule_row(Connection& connection, const Uuid& id) {
    Statement statement =
        connection.prepare("SELECT family_id, project_id, revision FROM molecules WHERE id = ?");
    statement.bind(1, id.str());
    if (!statement.step()) return std::nullopt;
    return LineageRow{Uuid::parse_or_throw(statement.text(0)), Uuid::parse_or_throw(statement.text(1)),
                       statement.int64(2)};
}

}  // namespace

// ------------------------------------------------------ run specifications

void SQLiteRepository::save_run_spec(const RunSpec& run_spec) {
    // A plain insert with no replacement path here: saving an id that is already stored fails.
    // consume_submission_review uses the same row helper inside its own transaction.
    PooledConnection connection = session();
    rows::insert_run_spec(connection, run_spec);
}

std::optional<RunSpec> SQLiteRepository::get_run_spec(const Uuid& run_spec_id) const {
    PooledConnection connection = session();
    // The object is rebuilt from its stored JSON text. An unknown id gives an empty optional, not
    // an exception.
    Statement statement = connection.prepare("SELECT payload_json FROM run_specs WHERE id = ?");
    statement.bind(1, run_spec_id.str());
    return rows::read_one<RunSpec>(statement);
}

// --------------------------------------------------------------- projects

void SQLiteRepository::save_project(const Project& project) {
    // The row is built before a connection is taken, so a project with a timestamp that has no
    // zone is refused before the database is touched.
    ProjectRow row = row_of(project);
    PooledConnection connection = session();
    rows::insert_row(connection, row);
}

std::optional<Project> SQLiteRepository::get_project(const Uuid& project_id) const {
    PooledConnection connection = session();
    Statement statement = connection.prepare("SELECT payload_json FROM projects WHERE id = ?");
    statement.bind(1, project_id.str());
    return rows::read_one<Project>(statement);
}

std::vector<Project> SQLiteRepository::list_projects() const {
    PooledConnection connection = session();
    Statement statement = connection.prepare("SELECT payload_json FROM projects ORDER BY created_at DESC");
    return rows::read_all<Project>(statement);
}

// -------------------------------------------------------------- molecules

void SQLiteRepository::save_molecule(const MoleculeDocument& molecule) {
    PooledConnection connection = session();
    // The immediate mode takes SQLite's write lock at the start. The highest revision read below
    // therefore still holds at the insert; with a deferred start, two writers could both read 2
    // and both try to add 3.
    Transaction transaction(connection, TransactionMode::immediate);
    {
        // This check comes first, so an unknown project gives LookupError even when the lineage is
        // wrong as well.
        Statement project = connection.prepare("SELECT 1 FROM projects WHERE id = ?");
        project.bind(1, molecule.project_id.str());
        if (!project.step()) throw LookupError(molecule.project_id.str());
    }
    std::int64_t highest = 0;
    {
        // MAX over no rows is NULL, and COALESCE turns it into 0, so an unused family reads as
        // highest revision 0. The aggregate yields one row in either case, which is why the result
        // of step() is not tested.
        Statement family =
            connection.prepare("SELECT COALESCE(MAX(revision), 0) FROM molecules WHERE family_id = ?");
        family.bind(1, molecule.family_id.str());
        family.step();
        highest = family.int64(0);
    }
    // Revision 1 founds a family and is accepted only while the family has no rows. Any other
    // number must extend an existing chain.
    if (molecule.revision == 1) {
        if (highest > 0) throw StateConflictError("molecule family already exists");
    } else {
        std::optional<LineageRow> parent;
        // A revision without a parent id leaves parent empty and gets the same error as an id that
        // is not stored.
        if (molecule.parent_revision_id)
            parent = select_molecule_row(connection, *molecule.parent_revision_id);
        if (!parent) throw StateConflictError("molecule parent revision does not exist");
        // The parent must share family and project and be exactly one revision back. Revision 3
        // naming revision 1 fails, since 1 is not 3 - 1. As each later revision must match its
        // parent's project, a family stays within one project.
        if (parent->family_id != molecule.family_id || parent->project_id != molecule.project_id ||
            parent->revision != molecule.revision - 1)
            throw StateConflictError("molecule revision lineage is inconsistent");
        // This catches a second child of the same parent. If revision 3 is stored and another
        // revision 3 names revision 2, the parent check passes, but 3 + 1 is 4, not 3. It keeps
        // each family a single line without branches.
        if (highest + 1 != molecule.revision)
            throw StateConflictError("molecule revision is not the next revision");
    }

    rows::insert_row(connection, row_of(molecule));
    transaction.commit();
}

std::optional<MoleculeDocument> SQLiteRepository::get_molecule(const Uuid& molecule_id) const {
    PooledConnection connection = session();
    Statement statement = connection.prepare("SELECT payload_json FROM molecules WHERE id = ?");
    statement.bind(1, molecule_id.str());
    return rows::read_one<MoleculeDocument>(statement);
}

std::vector<MoleculeDocument> SQLiteRepository::list_molecules(const MoleculeQuery& query) const {
    // WHERE 1 is true for each row, so both optional filters can be appended with AND whether or
    // not the other is present.
    std::string sql = "SELECT m.payload_json FROM molecules AS m WHERE 1";
    if (query.project_id) sql += " AND m.project_id = ?";
    // Keeps a row only if no higher revision exists in its family, which leaves the newest one.
    // With revisions 1, 2 and 3 stored, 1 and 2 each find a newer row and drop out.
    if (!query.include_history)
        sql += " AND NOT EXISTS (SELECT 1 FROM molecules AS newer WHERE newer.family_id = m.family_id "
               "AND newer.revision > m.revision)";
    sql += " ORDER BY m.created_at DESC, m.revision DESC";
    PooledConnection connection = session();
    Statement statement = connection.prepare(sql);
    // The project id is the only placeholder, so index 1 is right with or without the history
    // filter. A further parameter placed before it would shift the index.
    if (query.project_id) statement.bind(1, query.project_id->str());
    return rows::read_all<MoleculeDocument>(statement);
}

// ------------------------------------------------------- compute profiles

void SQLiteRepository::save_compute_profile(const ComputeProfile& profile) {
    // The repository's clock supplies the row's time, since row_of takes it as a separate argument
    // here, unlike for projects and molecules.
    ComputeProfileRow row = row_of(profile, clock_());
    PooledConnection connection = session();
    rows::insert_row(connection, row);
}

void SQLiteRepository::replace_compute_profile(const ComputeProfile& profile) {
    PooledConnection connection = session();
    // The write lock must cover both the job check and the update. Otherwise a job could become
    // active on this profile in between and run against a changed context.
    Transaction transaction(connection, TransactionMode::immediate);
    if (!rows::profile_exists(connection, profile.id)) throw LookupError(profile.id.str());
    {
        // The state list is a constant of this file, so joining it into the SQL brings in no
        // caller's text. The query narrows by state only; the target is compared after decoding
        // each payload, so the cost grows with the number of active jobs.
        Statement active = connection.prepare(std::string("SELECT payload_json FROM jobs WHERE state IN ") +
                                              std::string(ACTIVE_STATES_SQL));
        while (active.step()) {
            Job job = read_text<Job>(active.text(0));
            if (job.target_profile_id == profile.id)
                throw StateConflictError("compute profile cannot be changed while it has a nonterminal job");
        }
    }
    // Name and backend type are stored both as columns and inside the payload, and all are written
    // together so that they agree. list_compute_profiles sorts by the column but returns the
    // payload.
    Statement update = connection.prepare(
        "UPDATE compute_profiles SET name = ?, backend_type = ?, payload_json = ? WHERE id = ?");
    update.bind(1, profile.name)
        .bind(2, std::string(to_text(profile.backend_type)))
        .bind(3, rows::payload(profile))
        .bind(4, profile.id.str());
    update.run();
    transaction.commit();
}

std::optional<ComputeProfile> SQLiteRepository::get_compute_profile(const Uuid& profile_id) const {
    PooledConnection connection = session();
    Statement statement = connection.prepare("SELECT payload_json FROM compute_profiles WHERE id = ?");
    statement.bind(1, profile_id.str());
    return rows::read_one<ComputeProfile>(statement);
}

std::vector<ComputeProfile> SQLiteRepository::list_compute_profiles() const {
    PooledConnection connection = session();
    // NOCASE folds ASCII letters only, which is the order wanted here.
    Statement statement =
        connection.prepare("SELECT payload_json FROM compute_profiles ORDER BY name COLLATE NOCASE");
    return rows::read_all<ComputeProfile>(statement);
}

std::string SQLiteRepository::compute_profile_payload_sha256(const Uuid& profile_id) const {
    PooledConnection connection = session();
    // The digest covers the stored text itself, not a newly serialized object. Submission reviews
    // hash the same column, so a value obtained here can be compared with theirs, and a
    // replacement that alters the text changes it.
    std::optional<rows::ProfileRow> row = rows::select_profile(connection, profile_id);
    if (!row) throw LookupError(profile_id.str());
    return sha256_hex(row->payload_json);
}

}  // namespace quvela::persistence
