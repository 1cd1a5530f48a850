/*
 * Exercises the repository's record operations through a Store fixture, using its arrow operator
 * to reach the repository. Two local builders make projects and molecule revisions with fixed
 * content, so a case varies only in ids, revision numbers, parents and times. Failures are
 * compared as text of the form "Type: message", which pins both the exception type and its
 * wording. The tests build up state step by step, so later expectations depend on the earlier
 * saves and refusals within the same test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_text.hpp"
#include "support/persistence/store.hpp"

namespace quvela::persistence {
namespace {

using namespace domain;
using namespace quvela::persistence::testing;

using quvela::testing::error_text;

Project project(const std::string& name = "lab") {
    Project p;
    p.name = name;
    return build(p);
}

// Family, number, parent and creation time are the parts that lineage checks and list order depend
// on. The chemistry is the same for each revision, so no result can hinge on it.
MoleculeDocument revision(const Project& p, const Uuid& family, std::int64_t number,
                          std::optional<Uuid> parent, const Time& created) {
    MoleculeDocument m;
    m.family_id = family;
    m.project_id = p.id;
    m.parent_revision_id = parent;
    m.revision = number;
    m.name = "ethanol";
    m.canonical_smiles = "CCO";
    m.isomeric_smiles = "CCO";
    m.molblock = "molblock";
    m.atom_count = 9;
    m.heavy_atom_count = 3;
    m.descriptors = MoleculeDescriptors{"C2H6O", 46.07, 46.04, -0.0014, 1, 1, 0, 20.23, 0.41};
    m.structure_sha256 = std::string(64, 'c');
    m.created_at = created;
    return build(m);
}

TEST(Records, RunSpecsAndProjectsRoundTrip) {
    Store store;
    RunSpec spec = run_spec();
    store->save_run_spec(spec);
    EXPECT_EQ(store->get_run_spec(spec.id), spec);
    // A default Uuid was never saved, so the lookup must come back empty.
    EXPECT_FALSE(store->get_run_spec(Uuid()));
    Project older = project("older"), newer = project("newer");
    // Distinct times make the expected order certain: the project at 2 is listed before the one at
    // 1, the reverse of the order in which they are saved.
    older.created_at = at(1);
    newer.created_at = at(2);
    store->save_project(older);
    store->save_project(newer);
    // Saving the same id again must fail on the database's constraint and must not overwrite the
    // row. The list below still holds two projects.
    EXPECT_THAT(error_text([&] { store->save_project(older); }), ::testing::HasSubstr("IntegrityError"));
    std::vector<Project> listed = store->list_projects();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], newer);
    EXPECT_EQ(store->get_project(older.id), older);
    // A time without a zone is refused and nothing is written.
    Project naive = project("naive");
    // The empty second argument leaves out the zone, which is what the save must reject.
    naive.created_at = Time(0, std::nullopt);
    EXPECT_EQ(error_text([&] { store->save_project(naive); }),
              "ArgumentError: persisted timestamps must be timezone-aware");
    EXPECT_FALSE(store->get_project(naive.id));
}

TEST(Records, MoleculeLineage) {
    Store store;
    Project p = project(), other = project("other");
    store->save_project(p);
    store->save_project(other);
    const Uuid family = Uuid::random_v4();
    MoleculeDocument r1 = revision(p, family, 1, std::nullopt, at(1));
    MoleculeDocument r2 = revision(p, family, 2, r1.id, at(2));
    store->save_molecule(r1);
    store->save_molecule(r2);
    // A separate family in the other project. It serves as a parent from the wrong project below
    // and shows later that the list covers several families.
    MoleculeDocument foreign = revision(other, Uuid::random_v4(), 1, std::nullopt, at(3));
    store->save_molecule(foreign);

    // One refused save: the molecule to try and the beginning of the error text it must give.
    struct Case {
        std::string name;
        MoleculeDocument molecule;
        std::string expected;
    };
    // At this point the family holds revisions 1 and 2. Each molecule is wrong in the way its name
    // says: "parent one back" gives revision 3 a parent at 1 where 2 is needed, and "parent in
    // another project" matches in family and number, so only the project differs. "project
    // missing" has a valid parent id, which shows that the project is checked before the lineage.
    std::vector<Case> cases = {
        {"family exists", revision(p, family, 1, std::nullopt, at(4)),
         "StateConflictError: molecule family already exists"},
        {"parent one back", revision(p, family, 3, r1.id, at(4)),
         "StateConflictError: molecule revision lineage is inconsistent"},
        {"parent missing", revision(p, family, 3, Uuid::random_v4(), at(4)),
         "StateConflictError: molecule parent revision does not exist"},
        {"parent in another project", revision(p, foreign.family_id, 2, foreign.id, at(4)),
         "StateConflictError: molecule revision lineage is inconsistent"},
        {"project missing", revision(project("gone"), family, 3, r2.id, at(4)), "LookupError"},
    };
    // Only as many characters as expected are compared, because a LookupError goes on with an id
    // generated for this run.
    for (const Case& c : cases)
        EXPECT_EQ(error_text([&] { store->save_molecule(c.molecule); }).substr(0, c.expected.size()), c.expected)
            << c.name;
    // Succeeds only if the refused saves left no rows behind, since the highest revision must
    // still be 2.
    MoleculeDocument r3 = revision(p, family, 3, r2.id, at(5));
    store->save_molecule(r3);
    // Revision 2 is a proper parent for a revision 3, but the highest is now 3, so only the
    // next-revision check can refuse this one.
    EXPECT_EQ(error_text([&] { store->save_molecule(revision(p, family, 3, r2.id, at(6))); }),
              "StateConflictError: molecule revision is not the next revision");

    auto ids = [](const std::vector<MoleculeDocument>& list) {
        std::vector<Uuid> out;
        for (const auto& m : list) out.push_back(m.id);
        return out;
    };
    // By default only the newest revision of each family appears, across both projects. r3 was
    // created at 5 and foreign at 3, so r3 comes first.
    EXPECT_EQ(ids(store->list_molecules()), (std::vector<Uuid>{r3.id, foreign.id}));
    // With history and a project filter, all three revisions of the family return, newest first,
    // and foreign is left out.
    EXPECT_EQ(ids(store->list_molecules({.project_id = p.id, .include_history = true})),
              (std::vector<Uuid>{r3.id, r2.id, r1.id}));
    EXPECT_EQ(store->get_molecule(r2.id), r2);
}

TEST(Records, ProfileReplacementIsGuardedByActiveJobs) {
    Store store;
    ComputeProfile p = profile("beta");
    store->save_compute_profile(p);
    store->save_compute_profile(profile("Alpha"));
    store->save_compute_profile(profile("alpha2"));
    std::vector<std::string> names;
    for (const ComputeProfile& listed : store->list_compute_profiles()) names.push_back(listed.name);
    // The profiles were saved as beta, Alpha, alpha2, so this order comes from the sort by name
    // and not from insertion.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta"}));

    const std::string digest = store->compute_profile_payload_sha256(p.id);
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(store->compute_profile_payload_sha256(p.id), digest);

    // A draft job never blocks the replacement, a running one does.
    Job draft = store.job_in(JobState::draft);
    // The canceled job is given p as its target. It is still there when the replacement succeeds
    // below, so a job that has ended does not hold the profile.
    store->transition_job(draft.id, JobState::canceled, {.target_profile_id = p.id});
    Job running = store.job_in(JobState::running, p.id);
    ComputeProfile renamed = p;
    renamed.name = "beta renamed";
    EXPECT_EQ(error_text([&] { store->replace_compute_profile(renamed); }),
              "StateConflictError: compute profile cannot be changed while it has a nonterminal job");
    // The refused replacement must leave the stored text as it was, which an equal digest shows.
    EXPECT_EQ(store->compute_profile_payload_sha256(p.id), digest);
    // finalizing still counts as active; only the move to succeeded releases the profile.
    for (JobState next : {JobState::finalizing, JobState::succeeded})
        store->transition_job(running.id, next);
    store->replace_compute_profile(renamed);
    EXPECT_EQ(store->get_compute_profile(p.id), renamed);
    EXPECT_NE(store->compute_profile_payload_sha256(p.id), digest);
    ComputeProfile missing = profile("missing");
    // A replacement never creates a profile: an unknown id is an error that carries the id.
    EXPECT_EQ(error_text([&] { store->replace_compute_profile(missing); }), "LookupError: " + missing.id.str());
    EXPECT_EQ(error_text([&] { store->compute_profile_payload_sha256(missing.id); }),
              "LookupError: " + missing.id.str());
}

}  // namespace
}  // namespace quvela::persistence
