// Export files and the on-disk molecule library: names, bytes, modes,
// reuse after a byte comparison, and refusal of tampered files and links.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "api/chemistry/molecule_library.hpp"
#include "core/file_uri.hpp"
#include "core/files.hpp"
#include "core/guards.hpp"
#include "support/temp_dir.hpp"

namespace quvela::chemistry {
namespace {

namespace fs = std::filesystem;

// Builds a record whose two SMILES differ, so an export that used the canonical one would fail the
// byte checks. The seed is set only together with a conformer block; a flat molecule has neither.
domain::MoleculeDocument molecule(std::string name, std::optional<std::string> conformer = std::nullopt) {
    domain::MoleculeDocument m;
    m.project_id = Uuid::random_v4();
    m.name = std::move(name);
    m.canonical_smiles = "CO";
    m.isomeric_smiles = "[2H]CO";
    m.molblock = "\n     RDKit          2D\n\nblock\nM  END\n";
    m.conformer_molblock = std::move(conformer);
    if (m.conformer_molblock) m.conformer_seed = 61453;
    m.atom_count = 2;
    m.heavy_atom_count = 2;
    m.descriptors = {"CH4O", 32.04, 32.03, -0.39, 1, 1, 0, 20.23, 0.39};
    m.structure_sha256 = std::string(64, 'a');
    return domain::build(m);
}

// The mask drops the file type bits, so the result compares directly with values such as 0600. If
// lstat fails the zeroed struct gives 0, which matches none of the expected modes.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(MoleculeExport, NamesMediaTypesAndBytes) {
    domain::MoleculeDocument flat = molecule("Methanol / test");
    domain::MoleculeDocument with_conformer = molecule("Methanol", "\n     RDKit          3D\n\nxyz\nM  END\n");
    // Revision 2 must show up as "-r2" in the file names, while the flat molecule keeps its
    // initial revision and gives "-r1".
    with_conformer.revision = 2;
    with_conformer.parent_revision_id = Uuid::random_v4();
    // The flat rows expect the plain MOL block and the conformer rows the 3D one, so a wrong
    // choice of block shows in the content. The SMILES row also shows that the name goes unaltered
    // into the text and is cleaned only for the file name.
    struct Case {
        const domain::MoleculeDocument* molecule;
        ExportFormat format;
        std::string filename, media_type, content;
    } cases[] = {
        {&flat, ExportFormat::smiles, "Methanol---test-r1.smi", "chemical/x-daylight-smiles", "[2H]CO\tMethanol / test\n"},
        {&flat, ExportFormat::mol, "Methanol---test-r1.mol", "chemical/x-mdl-molfile", flat.molblock},
        {&flat, ExportFormat::sdf, "Methanol---test-r1.sdf", "chemical/x-mdl-sdfile", flat.molblock + "\n$$$$\n"},
        {&with_conformer, ExportFormat::mol, "Methanol-r2.mol", "chemical/x-mdl-molfile",
         *with_conformer.conformer_molblock},
        {&with_conformer, ExportFormat::sdf, "Methanol-r2.sdf", "chemical/x-mdl-sdfile",
         *with_conformer.conformer_molblock + "\n$$$$\n"},
    };
    for (const Case& c : cases) {
        ExportedMolecule out = export_molecule(*c.molecule, c.format);
        EXPECT_EQ(out.filename, c.filename);
        EXPECT_EQ(out.media_type, c.media_type);
        EXPECT_EQ(out.content, c.content);
    }
    // The block already ends in a newline and the separator brings its own, hence the empty line
    // before "$$$$".
    EXPECT_THAT(export_molecule(flat, ExportFormat::sdf).content, ::testing::EndsWith("M  END\n\n$$$$\n"));
}

// Covers trimming at both ends with underscores kept, names that consist only of replaced
// characters and so fall back to "molecule", and letters outside ASCII that survive.
TEST(MoleculeExport, Stems) {
    struct Case {
        std::string name, stem;
    } cases[] = {
        {"aspirin", "aspirin"},      {"My ligand/2", "My-ligand-2"}, {"--x__y--", "x__y"},
        {"(+)-*?!", "molecule"},     {"   ", "molecule"},            {"Ibuprofène α", "Ibuprofène-α"},
        {"a.b,c", "a-b-c"},
    };
    for (const Case& c : cases) EXPECT_EQ(export_stem(c.name), c.stem) << c.name;
}

// Runs one revision through the library four times: first write, reuse, changed bytes, and a link
// in the file's place. The order matters, since each step starts from the file the previous one
// left.
TEST(MoleculeLibrary, WritesOnceReusesAndRefusesTampering) {
    quvela::testing::TempDir dir;
    domain::MoleculeDocument m = molecule("Methanol");
    domain::InputRef first = materialize_molecule_input(dir.path(), m, "ligand");
    fs::path file = dir / "molecule-library" / m.family_id.str() / (m.id.str() + ".sdf");
    EXPECT_EQ(files::read_file(file), sdf_content(m));
    // Only the owner may read or write the file, and only the owner may enter the family
    // directory.
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(first.logical_name, "ligand");
    EXPECT_EQ(file_uri_to_path(first.uri), fs::canonical(file));
    EXPECT_EQ(first.size_bytes, static_cast<std::int64_t>(sdf_content(m).size()));
    EXPECT_EQ(first.media_type, "chemical/x-mdl-sdfile");
    // No temporary is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    // The logical name belongs to the reference and not to the file, so a second name for the same
    // revision yields the same URI and digest.
    domain::InputRef again = materialize_molecule_input(dir.path(), m, "receptor_ligand");
    EXPECT_EQ(again.uri, first.uri);
    EXPECT_EQ(again.sha256, first.sha256);
    EXPECT_EQ(again.logical_name, "receptor_ligand");

    // Appending keeps the original bytes as a prefix, so a comparison that stopped at the expected
    // length would miss the change.
    std::ofstream(file, std::ios::app) << "tampered";
    EXPECT_THROW(materialize_molecule_input(dir.path(), m, "ligand"), MoleculeInputMismatchError);

    // A link in the file's place, even to identical bytes, is refused too.
    std::ofstream(dir / "copy.sdf") << sdf_content(m);
    // The tampered file has to go first, because a symlink cannot be created over an existing
    // entry. The link's target has the right bytes, so the refusal can only come from reading
    // without following links.
    fs::remove(file);
    fs::create_symlink(dir / "copy.sdf", file);
    EXPECT_THROW(materialize_molecule_input(dir.path(), m, "ligand"), MoleculeInputMismatchError);
}

// A space and a percent sign both need escaping in a URI: "data dir%" becomes "data%20dir%25".
// Reading the file back through the decoded URI proves the round trip.
TEST(MoleculeLibrary, NameWithSpacesBecomesAReadableUri) {
    quvela::testing::TempDir dir;
    fs::create_directory(dir / "data dir%");
    domain::MoleculeDocument m = molecule("x");
    domain::InputRef ref = materialize_molecule_input(dir / "data dir%", m, "ligand");
    EXPECT_THAT(ref.uri, ::testing::HasSubstr("data%20dir%25"));
    EXPECT_EQ(files::read_file(file_uri_to_path(ref.uri)), sdf_content(m));
}

// Plants a link at the root and then at the family level. Both raise the same error type, so the
// message is compared to tell which check fired.
TEST(MoleculeLibrary, LinkedRootOrFamilyIsRefused) {
    quvela::testing::TempDir dir;
    domain::MoleculeDocument m = molecule("x");
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "molecule-library");
    try {
        materialize_molecule_input(dir.path(), m, "ligand");
        // Reached only if no exception was thrown; without it a missing refusal would pass
        // unnoticed.
        ADD_FAILURE();
    } catch (const MoleculeLibraryPathError& e) {
        EXPECT_STREQ(e.what(), "Molecule library root cannot be a symbolic link.");
    }
    // Removes the link itself and leaves its target, so a real root directory can take its place
    // and the second call gets as far as the family check.
    fs::remove(dir / "molecule-library");
    fs::create_directory(dir / "molecule-library");
    fs::create_directory_symlink(dir / "elsewhere", dir / "molecule-library" / m.family_id.str());
    try {
        materialize_molecule_input(dir.path(), m, "ligand");
        ADD_FAILURE();
    } catch (const MoleculeLibraryPathError& e) {
        EXPECT_STREQ(e.what(), "Molecule family path cannot be a symbolic link.");
    }
    // Both refusals must come before anything is created, so the directory behind the links stays
    // empty.
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

}  // namespace
}  // namespace quvela::chemistry
