// The molecule routes over real HTTP with Debian's RDKit behind them:
// revisions, listings, exports, input references, the answers for refused
// structures, and the capability refresh that makes a new RDKit usable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "api/molecule_routes.hpp"
#include "core/digest.hpp"
#include "core/file_uri.hpp"
#include "core/files.hpp"
#include "core/guards.hpp"
#include "persistence/store_rows.hpp"
#include "support/api/route_fixture.hpp"
#include "support/chemistry/fake_interpreter.hpp"

namespace quvela::api {
namespace {

using chemistry::testing::ScopedEnv;
using chemistry::testing::write_script;
using testing::body_json;
using testing::detail_of;
using testing::ServedApp;
using ::testing::EndsWith;
using ::testing::HasSubstr;

const std::string& PYTHON = chemistry::testing::SCIENTIFIC_PYTHON;

// Writes the body for creating or revising a molecule from SMILES. The name is passed on untouched
// so that tests can send blanks, and the conformer is off unless a test needs one.
std::string molecule_body(const Uuid& project, const std::string& name, const std::string& structure,
                          bool conformer = false) {
    return write_json(Json::object({{"input_format", "smiles"},
                                    {"structure", structure},
                                    {"generate_conformer", conformer},
                                    {"project_id", project.str()},
                                    {"name", name},
                                    {"source_kind", "smiles"}}));
}

// Serves the routes with a toolkit bound to one given interpreter, and puts one project straight
// into the store for molecules to belong to.
class MoleculeRoutes : public ::testing::Test {
protected:
    MoleculeRoutes() {
        project_.name = "Ligands";
        served_.store().save_project(project_);
    }
    // served_ is declared before project_, and the constructor's body runs after both, so the
    // store is ready when the project is saved.
    ServedApp served_{[](Application& app) {
        register_molecule_routes(app, std::make_shared<chemistry::MoleculeToolkit>(PYTHON));
    }};
    domain::Project project_;
};

TEST_F(MoleculeRoutes, AnalyseStoresNothing) {
    // The body leaves out the conformer flag and the seed, so the conformer_seed expected below
    // comes from the request's defaults.
    testing::Reply reply = served_.post("/api/v1/molecules/analyze",
                                        R"({"input_format":"smiles","structure":"CC(=O)Oc1ccccc1C(=O)O"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json analysis = body_json(reply);
    EXPECT_EQ(analysis.at("descriptors").at("formula").as_string(), "C9H8O4");
    EXPECT_EQ(analysis.at("conformer_seed").as_int64(), 61453);
    EXPECT_FALSE(analysis.contains("ok"));
    // The analysis route must leave no document behind, in contrast to creating a molecule.
    EXPECT_TRUE(served_.store().list_molecules().empty());
}

TEST_F(MoleculeRoutes, RefusalsAnswer422WithTheirTexts) {
    // Three kinds of refusal: a ring opened with 1 and never closed, a structure of blanks only,
    // and a well-formed molfile whose counts line declares no atoms.
    struct Case {
        std::string body, detail;
    } cases[] = {
        {R"({"input_format":"smiles","structure":"C1CC"})",
         "The structure could not be parsed. Check atom valence, bond order, charge, and stereochemistry."},
        {R"({"input_format":"smiles","structure":"   "})", "Enter or draw a molecular structure first."},
        {R"({"input_format":"mol","structure":"\n  x\n\n  0  0  0  0  0  0  0  0  0  0999 V2000\nM  END\n"})",
         "The structure does not contain any atoms."},
    };
    for (const Case& c : cases) {
        testing::Reply reply = served_.post("/api/v1/molecules/analyze", c.body);
        EXPECT_EQ(reply.status, 422) << c.body;
        EXPECT_EQ(detail_of(reply), Json(c.detail)) << reply.body;
    }
    // A name of blanks is refused before any analysis.
    testing::Reply blank = served_.post("/api/v1/molecules", molecule_body(project_.id, "   ", "C"));
    EXPECT_EQ(blank.status, 422);
    // Field errors arrive as a list with locations, while the toolkit's refusals above are plain
    // strings. "C" is a valid structure, so the name alone causes this answer.
    EXPECT_EQ(detail_of(blank).at(0).at("loc"), Json::array({"body", "name"}));
}

TEST_F(MoleculeRoutes, RevisionsListingsExportsAndInputReferences) {
    // The blanks around the name test the trimming, the space and slash inside it the export's
    // file name. The conformer is requested because the export and digest checks further down
    // compare against it.
    testing::Reply created = served_.post("/api/v1/molecules", molecule_body(project_.id, "  my ligand/1  ", "CCO", true));
    ASSERT_EQ(created.status, 201) << created.body;
    Json first = body_json(created);
    EXPECT_EQ(first.at("revision").as_int64(), 1);
    EXPECT_EQ(first.at("name").as_string(), "my ligand/1");
    EXPECT_TRUE(first.at("parent_revision_id").is_null());
    // The digest is recomputed from the returned molblock, which shows that the conformer block is
    // not what was hashed.
    EXPECT_EQ(first.at("structure_sha256").as_string(),
              sha256_hex(first.at("molblock").as_string()));
    const std::string first_id = first.at("id").as_string();

    // This revision is made without a conformer, which the check of the 2-D export relies on
    // later.
    testing::Reply second_reply =
        served_.post("/api/v1/molecules/" + first_id + "/revisions", molecule_body(project_.id, "my ligand/1", "CCN"));
    ASSERT_EQ(second_reply.status, 201) << second_reply.body;
    Json second = body_json(second_reply);
    EXPECT_EQ(second.at("revision").as_int64(), 2);
    EXPECT_EQ(second.at("parent_revision_id"), first.at("id"));
    EXPECT_EQ(second.at("family_id"), first.at("family_id"));
    const std::string second_id = second.at("id").as_string();

    // The first revision is no longer the newest: a revision on it conflicts.
    testing::Reply stale =
        served_.post("/api/v1/molecules/" + first_id + "/revisions", molecule_body(project_.id, "x", "CCC"));
    EXPECT_EQ(stale.status, 409) << stale.body;
    domain::Project other;
    other.name = "Other";
    served_.store().save_project(other);
    // The parent is the newest revision this time, so the foreign project is the only ground for
    // refusal and the answer is 422, not 409.
    testing::Reply moved =
        served_.post("/api/v1/molecules/" + second_id + "/revisions", molecule_body(other.id, "x", "CCC"));
    EXPECT_EQ(moved.status, 422);
    EXPECT_EQ(detail_of(moved), Json("Molecule revision must remain in its original project."));

    // Two revisions of one family count as one molecule, or as two with the history. The totals
    // also show that the two refused revisions were not stored.
    EXPECT_EQ(body_json(served_.get("/api/v1/molecules")).size(), 1u);
    EXPECT_EQ(body_json(served_.get("/api/v1/molecules?include_history=true")).size(), 2u);
    // Three answers to keep apart: a known project without molecules gives an empty list, an
    // unknown one 404, and a text that is no UUID 422.
    EXPECT_EQ(body_json(served_.get("/api/v1/molecules?project_id=" + other.id.str())).size(), 0u);
    EXPECT_EQ(served_.get("/api/v1/molecules?project_id=" + Uuid::random_v4().str()).status, 404);
    EXPECT_EQ(served_.get("/api/v1/molecules?project_id=nope").status, 422);
    EXPECT_EQ(body_json(served_.get("/api/v1/molecules/" + second_id)).at("id").as_string(), second_id);
    testing::Reply missing = served_.get("/api/v1/molecules/" + Uuid::random_v4().str());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(detail_of(missing), Json("Molecule not found."));

    // The file name is derived from "my ligand/1" at revision 1: the space and the slash become
    // hyphens and "-r1" is added. The empty query covers the default format.
    struct ExportCase {
        std::string query, filename, media_type;
    } exports[] = {
        {"", "my-ligand-1-r1.sdf", "chemical/x-mdl-sdfile"},
        {"?format=mol", "my-ligand-1-r1.mol", "chemical/x-mdl-molfile"},
        {"?format=smiles", "my-ligand-1-r1.smi", "chemical/x-daylight-smiles"},
    };
    for (const ExportCase& c : exports) {
        testing::Reply file = served_.get("/api/v1/molecules/" + first_id + "/export" + c.query);
        ASSERT_EQ(file.status, 200) << c.query;
        EXPECT_EQ(file.header("content-type"), c.media_type);
        // The name is plain ASCII, so the header carries the quoted form alone, without the
        // extended parameter.
        EXPECT_EQ(file.header("content-disposition"), "attachment; filename=\"" + c.filename + "\"");
    }
    const std::string conformer = first.at("conformer_molblock").as_string();
    // An SDF export is the conformer block, a newline and the record separator. The block itself
    // already ends in a newline, which is why the next check sees an empty line before the
    // separator.
    EXPECT_EQ(served_.get("/api/v1/molecules/" + first_id + "/export").body, conformer + "\n$$$$\n");
    EXPECT_THAT(served_.get("/api/v1/molecules/" + first_id + "/export").body, EndsWith("M  END\n\n$$$$\n"));
    EXPECT_EQ(served_.get("/api/v1/molecules/" + first_id + "/export?format=mol").body, conformer);
    // The SMILES line keeps the name as stored, slash included; only the file name is altered.
    EXPECT_EQ(served_.get("/api/v1/molecules/" + first_id + "/export?format=smiles").body, "CCO\tmy ligand/1\n");
    // Without a conformer the 2-D block is exported.
    EXPECT_EQ(served_.get("/api/v1/molecules/" + second_id + "/export?format=mol").body,
              second.at("molblock").as_string());
    EXPECT_EQ(served_.get("/api/v1/molecules/" + first_id + "/export?format=pdb").status, 422);

    testing::Reply ref_reply = served_.get("/api/v1/molecules/" + first_id + "/input-ref");
    ASSERT_EQ(ref_reply.status, 200) << ref_reply.body;
    Json ref = body_json(ref_reply);
    // Naming the default explicitly must lead to the same file, so asking twice gives the same
    // address and digest.
    Json again = body_json(served_.get("/api/v1/molecules/" + first_id + "/input-ref?logical_name=ligand"));
    EXPECT_EQ(ref.at("logical_name").as_string(), "ligand");
    EXPECT_EQ(again.at("uri"), ref.at("uri"));
    EXPECT_EQ(again.at("sha256"), ref.at("sha256"));
    // The input file has the same bytes as the SDF export, so its digest can be worked out from
    // the conformer block.
    EXPECT_EQ(ref.at("sha256").as_string(), sha256_hex(conformer + "\n$$$$\n"));
    EXPECT_EQ(ref.at("media_type").as_string(), "chemical/x-mdl-sdfile");
    std::filesystem::path file = file_uri_to_path(ref.at("uri").as_string());
    // The file lies one directory below the library's root. The expected side is made canonical
    // because the temporary directory may be reached through a symbolic link.
    EXPECT_EQ(file.parent_path().parent_path(),
              std::filesystem::canonical(served_.data_directory() / "molecule-library"));
    // Upper-case letters are outside the pattern for logical names, so this is refused.
    EXPECT_EQ(served_.get("/api/v1/molecules/" + first_id + "/input-ref?logical_name=Ligand").status, 422);

    // The temporary stream is closed at the end of the statement, so the extra bytes are in the
    // file before the next request reads it.
    std::ofstream(file, std::ios::app) << "edited";
    testing::Reply tampered = served_.get("/api/v1/molecules/" + first_id + "/input-ref");
    // The altered file is reported and not silently replaced, although the stored revision could
    // supply the right content.
    EXPECT_EQ(tampered.status, 409);
    EXPECT_EQ(detail_of(tampered), Json("The existing molecule input does not match its saved revision."));
}

TEST_F(MoleculeRoutes, UnknownProjectAndStructureEditorInfo) {
    // The name and the structure are both acceptable, so only the random project id can cause the
    // 404.
    testing::Reply reply = served_.post("/api/v1/molecules", molecule_body(Uuid::random_v4(), "x", "C"));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(detail_of(reply), Json("Project not found."));
    testing::Reply info = served_.get("/api/v1/chemistry/ketcher/info");
    EXPECT_EQ(info.status, 501);
    EXPECT_EQ(detail_of(info), Json("Server-assisted Ketcher operations are not enabled in this local build."));
}

TEST(MoleculeRoutesWithoutRdkit, Answer503UntilARefreshFindsIt) {
    quvela::testing::TempDir bin;
    // PATH names a directory that does not exist and the variable is unset, so the toolkit cannot
    // fall back on an interpreter installed on the machine. Both settings last for the scope of
    // the test.
    ScopedEnv path("PATH", (bin / "none").string());
    ScopedEnv variable("QUVELA_SCIENTIFIC_PYTHON", std::nullopt);
    const std::filesystem::path interpreter = bin / "python3";
    // A script that only exits with 1 takes the interpreter's place, so the first look for RDKit
    // fails.
    write_script(interpreter, "exit 1");
    ServedApp served([&](Application& app) {
        register_molecule_routes(app, std::make_shared<chemistry::MoleculeToolkit>(interpreter.string()));
    });
    const std::string analyse = R"({"input_format":"smiles","structure":"C","generate_conformer":false})";

    Json capability = body_json(served.get("/api/v1/chemistry/capabilities"));
    EXPECT_EQ(capability.at("available"), Json(false));
    EXPECT_EQ(capability.at("message"), Json(chemistry::CHEMISTRY_UNAVAILABLE_MESSAGE));
    // The analysis gives the same text as the capability route, now with status 503.
    testing::Reply unavailable = served.post("/api/v1/molecules/analyze", analyse);
    EXPECT_EQ(unavailable.status, 503);
    EXPECT_EQ(detail_of(unavailable), Json(chemistry::CHEMISTRY_UNAVAILABLE_MESSAGE));

    // The script at the same path now passes its arguments on to the real Python. Quoting "$@"
    // keeps arguments with spaces whole.
    write_script(interpreter, "exec " + PYTHON + " \"$@\"");
    // Still 503 although the interpreter would work by now: the toolkit keeps its earlier finding
    // until a refresh is requested.
    EXPECT_EQ(served.post("/api/v1/molecules/analyze", analyse).status, 503);
    Json refreshed = body_json(served.get("/api/v1/chemistry/capabilities?refresh=true"));
    EXPECT_EQ(refreshed.at("available"), Json(true));
    EXPECT_EQ(refreshed.at("message"), Json("RDKit chemistry tools are ready."));
    // The runtime reported is the script itself in canonical form, not the Python that it starts.
    EXPECT_EQ(refreshed.at("runtime"), Json(std::filesystem::canonical(interpreter).string()));
    // The same request as before succeeds, so the refresh reached the toolkit that the analysis
    // route uses.
    testing::Reply ready = served.post("/api/v1/molecules/analyze", analyse);
    EXPECT_EQ(ready.status, 200) << ready.body;
}

}  // namespace
}  // namespace quvela::api
