// The chemistry toolkit against Debian's RDKit (the interpreter named by
// QUVELA_SCIENTIFIC_PYTHON) and against fake interpreters that misbehave in
// the ways a real one can.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>

#include "api/chemistry/molecule_toolkit.hpp"
#include "core/process.hpp"
#include "support/chemistry/fake_interpreter.hpp"
#include "support/temp_dir.hpp"

namespace quvela::chemistry {
namespace {

using testing::ScopedEnv;
using testing::write_fake_interpreter;
using testing::write_script;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::SCIENTIFIC_PYTHON;

const std::string& scientific_python() { return SCIENTIFIC_PYTHON; }

// Anything but exactly "True" and a newline counts as no InChI, including a failed import, which
// leaves the output empty.
bool rdkit_has_inchi() {
    process::Options options;
    options.executable = scientific_python();
    options.arguments = {"-c", "from rdkit.Chem import inchi; print(inchi.INCHI_AVAILABLE)"};
    options.standard_output = process::Stream::pipe();
    return process::run(options).output == "True\n";
}

// Counts occurrences that do not overlap, so two on one line count twice. The needle must not be
// empty, or the position would not advance and the loop would not end.
int count_lines_with(const std::string& text, const std::string& needle) {
    int count = 0;
    std::size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) {
        ++count;
        at += needle.size();
    }
    return count;
}

AnalysisRequest smiles(std::string structure, bool conformer = true) {
    // Filled by position, so it depends on the order of the fields in AnalysisRequest.
    return {"smiles", std::move(structure), conformer, DEFAULT_CONFORMER_SEED};
}

// Every case here may only see the interpreter the test names: the program
// search path is emptied so that a python3 on PATH cannot stand in.
class Toolkit : public ::testing::Test {
protected:
    // Must be declared before path_, whose initializer uses it.
    quvela::testing::TempDir dir_;
    // The directory is only named here, not created. A test that wants something on the search
    // path creates it itself.
    ScopedEnv path_{"PATH", (dir_ / "empty-bin").string()};
    // Keeps a value from the environment of the test run from adding a candidate.
    ScopedEnv scientific_{"QUVELA_SCIENTIFIC_PYTHON", std::nullopt};
};

// Checks a full analysis end to end in the real interpreter, with expectations that depend on
// whether its RDKit has InChI.
TEST_F(Toolkit, AspirinWithDescriptorsConformerAndV2000Block) {
    MoleculeToolkit toolkit(scientific_python());
    MoleculeAnalysis a = toolkit.analyze(smiles("CC(=O)Oc1ccccc1C(=O)O"));
    EXPECT_EQ(a.canonical_smiles, "CC(=O)Oc1ccccc1C(=O)O");
    // Equal to the heavy atom count, 9 carbons and 4 oxygens, because the hydrogens are implicit
    // in the parsed structure.
    EXPECT_EQ(a.atom_count, 13);
    EXPECT_EQ(a.heavy_atom_count, 13);
    EXPECT_EQ(a.formal_charge, 0);
    EXPECT_EQ(a.descriptors.formula, "C9H8O4");
    EXPECT_NEAR(a.descriptors.molecular_weight, 180.159, 0.01);
    EXPECT_NEAR(a.descriptors.exact_mass, 180.0423, 0.001);
    EXPECT_NEAR(a.descriptors.tpsa, 63.6, 0.1);
    EXPECT_EQ(a.descriptors.h_bond_donors, 1);
    EXPECT_EQ(a.descriptors.h_bond_acceptors, 3);
    EXPECT_EQ(a.descriptors.rotatable_bonds, 2);
    EXPECT_GT(a.descriptors.qed, 0);
    EXPECT_LE(a.descriptors.qed, 1);
    EXPECT_THAT(a.molblock, HasSubstr("V2000"));
    EXPECT_THAT(a.molblock, HasSubstr("M  END"));
    ASSERT_TRUE(a.conformer_molblock);
    // The conformer has explicit hydrogens: 13 heavy atoms and 8 hydrogens make 21 atoms, and 13
    // bonds between heavy atoms plus 8 to hydrogens make 21 bonds.
    EXPECT_THAT(*a.conformer_molblock, HasSubstr(" 21 21  0  0  0  0  0  0  0  0999 V2000"));
    EXPECT_THAT(*a.conformer_molblock, HasSubstr("3D"));
    EXPECT_EQ(a.conformer_seed, DEFAULT_CONFORMER_SEED);
    EXPECT_FALSE(a.rdkit_version.empty());
    if (rdkit_has_inchi()) {
        EXPECT_EQ(a.inchikey, "BSYNRYMUTXBXSQ-UHFFFAOYSA-N");
    } else {
        // Debian's RDKit is built without InChI: the analysis still succeeds.
        EXPECT_EQ(a.inchi, std::nullopt);
        EXPECT_EQ(a.inchikey, std::nullopt);
        EXPECT_THAT(a.warnings, ::testing::Contains("InChI identifiers are unavailable in the selected RDKit runtime."));
    }

    // The seed fixes the conformer.
    EXPECT_EQ(toolkit.analyze(smiles("CC(=O)Oc1ccccc1C(=O)O")).conformer_molblock, a.conformer_molblock);
}

TEST_F(Toolkit, MethaneWithAndWithoutConformer) {
    MoleculeToolkit toolkit(scientific_python());
    MoleculeAnalysis with = toolkit.analyze(smiles("C"));
    // The four hydrogens are implicit here and appear as atoms only in the conformer block below.
    EXPECT_EQ(with.atom_count, 1);
    EXPECT_EQ(with.descriptors.formula, "CH4");
    ASSERT_TRUE(with.conformer_molblock);
    // The needle matches the element column of an atom line, so each explicit hydrogen counts
    // once.
    EXPECT_EQ(count_lines_with(*with.conformer_molblock, " H   0"), 4);
    EXPECT_EQ(with.conformer_seed, 61453);
    if (rdkit_has_inchi()) {
        EXPECT_EQ(with.inchikey, "VNWKTOKETHGBQD-UHFFFAOYSA-N");
    }

    MoleculeAnalysis without = toolkit.analyze(smiles("C", false));
    EXPECT_EQ(without.conformer_molblock, std::nullopt);
    // Without a conformer the seed is absent too, although the request still carried one.
    EXPECT_EQ(without.conformer_seed, std::nullopt);
    // The descriptors must not depend on whether a conformer was asked for.
    EXPECT_EQ(without.descriptors, with.descriptors);
}

TEST_F(Toolkit, SdfWithTwoRecordsAnalysesOnlyTheFirst) {
    MoleculeToolkit toolkit(scientific_python());
    // The mol blocks come from the worker itself, so the SDF below is put together from blocks
    // RDKit wrote.
    std::string ethanol = toolkit.analyze(smiles("CCO", false)).molblock;
    std::string benzene = toolkit.analyze(smiles("c1ccccc1", false)).molblock;
    // In an SDF the line "$$$$" ends a record, so this text holds ethanol followed by benzene. The
    // answer must be ethanol alone.
    MoleculeAnalysis a = toolkit.analyze({"sdf", ethanol + "$$$$\n" + benzene + "$$$$\n", false, 1});
    EXPECT_EQ(a.canonical_smiles, "CCO");
    EXPECT_EQ(a.descriptors.formula, "C2H6O");
    // The same block as a MOL file.
    EXPECT_EQ(toolkit.analyze({"mol", benzene, false, 1}).canonical_smiles, "c1ccccc1");
}

TEST_F(Toolkit, RefusedStructures) {
    MoleculeToolkit toolkit(scientific_python());
    // A well-formed block whose counts line declares 0 atoms and 0 bonds. It parses, so it must be
    // refused with a message of its own and not as a parse failure.
    const std::string no_atoms = "\n     RDKit          2D\n\n  0  0  0  0  0  0  0  0  0  0999 V2000\nM  END\n";
    struct Case {
        AnalysisRequest request;
        std::string message;
    } cases[] = {
        {smiles("xyz"),
         "The structure could not be parsed. Check atom valence, bond order, charge, and stereochemistry."},
        {smiles("C(C)(C)(C)(C)C"),
         "The structure could not be parsed. Check atom valence, bond order, charge, and stereochemistry."},
        {{"mol", no_atoms, false, 1}, "The structure does not contain any atoms."},
        {smiles(std::string(600, 'C')), "3D conformer generation is limited to 512 explicit atoms in Molecule Studio."},
        {smiles(" \t\n "), "Enter or draw a molecular structure first."},
        {smiles(std::string(5'000'001, 'C')), "The molecular structure exceeds the 5 MB limit."},
    };
    // The first four cases are refused by the worker, the last two by analyze itself before any
    // process starts. An exception of another kind is not caught here and fails the test.
    for (const Case& c : cases) {
        try {
            toolkit.analyze(c.request);
            // Cut to 40 characters so that the case of five million characters cannot flood the
            // log.
            ADD_FAILURE() << "accepted: " << c.request.structure.substr(0, 40);
        } catch (const MoleculeValidationError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // The chain is fine without a conformer.
    EXPECT_EQ(toolkit.analyze(smiles(std::string(600, 'C'), false)).atom_count, 600);
}

TEST_F(Toolkit, BlankOrOversizedStructureStartsNoWorker) {
    // An interpreter that would leave a mark if it ever ran.
    write_script(dir_ / "python", "touch " + (dir_ / "ran").string() + "\nexit 1");
    // The toolkit is new and has nothing cached, so a discovery would run the script as its probe.
    // A missing mark therefore shows that the checks come before discovery as well as before the
    // worker.
    MoleculeToolkit toolkit((dir_ / "python").string());
    EXPECT_THROW(toolkit.analyze(smiles("   ")), MoleculeValidationError);
    // One character over the limit of 5,000,000.
    EXPECT_THROW(toolkit.analyze(smiles(std::string(5'000'001, 'C'))), MoleculeValidationError);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
}

TEST_F(Toolkit, StrayModulesInTheStartingDirectoryAreNotImported) {
    // A json.py and an rdkit/ package where the control plane was started.
    std::ofstream(dir_ / "json.py") << "raise SystemExit('hijacked json')\n";
    std::filesystem::create_directory(dir_ / "rdkit");
    std::ofstream(dir_ / "rdkit" / "__init__.py") << "raise SystemExit('hijacked rdkit')\n";
    auto previous = std::filesystem::current_path();
    // Changes the directory of the whole test process, so it has to be restored before the test
    // can end.
    std::filesystem::current_path(dir_.path());
    MoleculeToolkit toolkit(scientific_python());
    // The refresh runs the probe program from this directory; the analysis below does the same for
    // the worker program.
    ChemistryCapability capability = toolkit.capability(true);
    std::optional<MoleculeAnalysis> analysis;
    // Any exception is held back so that the directory is restored first. The empty optional then
    // reports the failure.
    try {
        analysis = toolkit.analyze(smiles("C", false));
    } catch (...) {
    }
    // Must come before the assertions, because ASSERT_TRUE returns from the test at once and would
    // leave later tests in the temporary directory.
    std::filesystem::current_path(previous);
    EXPECT_TRUE(capability.available) << capability.message;
    ASSERT_TRUE(analysis);
    EXPECT_EQ(analysis->canonical_smiles, "C");
}

// Checks how analyze turns a worker's output and exit status into an error. The answer is judged
// before the exit status: a refusal with exit 2 stays a validation error, a valid answer with exit
// 3 is an execution error, and a worker killed before it prints anything counts as unreadable
// because empty output is not JSON.
TEST_F(Toolkit, WorkerAnswersMapToTheirErrors) {
    // A complete answer that fits the schema, including the "ok" member that analyze takes out
    // before reading the record.
    const std::string valid =
        R"({"atom_count": 1, "canonical_smiles": "C", "conformer_molblock": null, "conformer_seed": null, )"
        R"("descriptors": {"exact_mass": 16.0313, "formula": "CH4", "h_bond_acceptors": 0, "h_bond_donors": 0, )"
        R"("logp": 0.6361, "molecular_weight": 16.043, "qed": 0.36, "rotatable_bonds": 0, "tpsa": 0.0}, )"
        R"("formal_charge": 0, "heavy_atom_count": 1, "inchi": null, "inchikey": null, "isomeric_smiles": "C", )"
        R"("molblock": "block\n", "ok": true, "rdkit_version": "fake", "warnings": []})";
    // Each script first reads its input to the end, so the request is consumed before the worker
    // answers or dies.
    struct Case {
        std::string worker;
        std::string message;  // empty: success
        bool validation;
    } cases[] = {
        {"cat >/dev/null; printf '%s\\n' '" + valid + "'", "", false},
        {"cat >/dev/null; echo 'not json'", "The chemistry worker returned an unreadable response.", false},
        {"cat >/dev/null; echo '[1]'", "The chemistry worker returned an unreadable response.", false},
        {"cat >/dev/null; echo '{\"ok\": true, \"canonical_smiles\": \"\"}'",
         "The chemistry worker returned an unreadable response.", false},
        {"cat >/dev/null; echo '{\"ok\": false}'; exit 2", "The molecular structure is invalid.", true},
        {"cat >/dev/null; echo '{\"error\": \"Nope.\", \"ok\": false}'; exit 0", "Nope.", true},
        {"cat >/dev/null; printf '%s\\n' '" + valid + "'; exit 3", "The chemistry worker stopped unexpectedly.", false},
        {"cat >/dev/null; kill -9 $$", "The chemistry worker returned an unreadable response.", false},
    };
    for (const Case& c : cases) {
        write_fake_interpreter(dir_ / "python", c.worker);
        // A new toolkit for each case starts with an empty cache and so probes the script just
        // written.
        MoleculeToolkit toolkit((dir_ / "python").string());
        try {
            MoleculeAnalysis a = toolkit.analyze(smiles("C"));
            // Reached only when analyze returned. A case that expected an error fails here,
            // because its message is not empty.
            EXPECT_EQ(c.message, "") << c.worker;
            EXPECT_EQ(a.rdkit_version, "fake");
        } catch (const MoleculeValidationError& e) {
            // The flag tells the two error kinds apart, so the right message in the wrong kind of
            // exception still fails.
            EXPECT_TRUE(c.validation) << c.worker;
            EXPECT_EQ(e.what(), c.message);
        } catch (const ChemistryExecutionError& e) {
            EXPECT_FALSE(c.validation) << c.worker;
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST_F(Toolkit, RunawayWorkerIsKilledOnceItsOutputPassesTheLimit) {
    // Both streams: the worker is ended as soon as one passes the cap, long
    // before the 60 second limit, and its output is never kept whole.
    for (std::string stream : {"", " >&2"}) {
        // Each line is 41 bytes with its newline, so the cap of 80,000,004 bytes is passed after
        // just under two million lines.
        write_fake_interpreter(dir_ / "python",
                               "cat >/dev/null; yes 0123456789012345678901234567890123456789" + stream);
        MoleculeToolkit toolkit((dir_ / "python").string());
        auto started = std::chrono::steady_clock::now();
        try {
            toolkit.analyze(smiles("C"));
            ADD_FAILURE() << "accepted";
        } catch (const ChemistryExecutionError& e) {
            // The message must be the one for oversized output; a run ended by the time limit
            // would report the 60 second limit.
            EXPECT_STREQ(e.what(), "The chemistry worker returned oversized output.");
        }
        // Well under the 60 seconds of the time limit, with room for a slow machine to produce the
        // output.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
    }
}

TEST_F(Toolkit, DiscoveryOrderAndDuplicates) {
    // Creates the directory that the fixture's PATH already names, so the search finds the python3
    // written into it.
    std::filesystem::create_directory(dir_ / "empty-bin");
    write_script(dir_ / "empty-bin" / "python3", "exit 1");
    // Expanded when candidates() is called, whereas the configured path is expanded in the
    // constructor. HOME therefore has to be set before the toolkit is made.
    ScopedEnv variable("QUVELA_SCIENTIFIC_PYTHON", "~/elsewhere/python3");
    ScopedEnv home("HOME", dir_.path().string());
    MoleculeToolkit toolkit("~/configured/python3");
    // None of these needs to be a working interpreter, since candidates() only lists paths and
    // runs nothing.
    EXPECT_THAT(toolkit.candidates(),
                ::testing::ElementsAre((dir_ / "configured/python3").string(), (dir_ / "elsewhere/python3").string(),
                                       std::string(FIXED_INTERPRETER_CANDIDATE),
                                       (dir_ / "empty-bin" / "python3").string()));
    MoleculeToolkit same{std::string(FIXED_INTERPRETER_CANDIDATE)};
    // The configured path equals the fixed candidate, so the four sources give three entries: the
    // fixed path, the one from the variable and the python3 on PATH.
    EXPECT_EQ(same.candidates().size(), 3u);
}

TEST_F(Toolkit, UnavailableStaysCachedUntilARefreshFindsRdkit) {
    // Candidates that are not interpreters, or have no RDKit, are skipped.
    write_script(dir_ / "no-rdkit", "echo 'ModuleNotFoundError' >&2; exit 1");
    // Exits with 0, so it is the parsing of its output that rules it out, not its exit status.
    write_script(dir_ / "not-json", "echo hello");
    std::ofstream(dir_ / "not-executable") << "#!/bin/sh\n";
    ScopedEnv variable("QUVELA_SCIENTIFIC_PYTHON", (dir_ / "not-json").string());
    MoleculeToolkit toolkit((dir_ / "no-rdkit").string());
    // Nothing is cached yet, so this call runs a discovery and stores the unavailable result.
    ChemistryCapability missing = toolkit.capability();
    EXPECT_FALSE(missing.available);
    EXPECT_EQ(missing.runtime, std::nullopt);
    EXPECT_EQ(missing.message, CHEMISTRY_UNAVAILABLE_MESSAGE);
    try {
        // Uses the cached result and throws with its message instead of probing again.
        toolkit.analyze(smiles("C"));
        ADD_FAILURE() << "analysed without RDKit";
    } catch (const ChemistryUnavailableError& e) {
        EXPECT_EQ(e.what(), CHEMISTRY_UNAVAILABLE_MESSAGE);
    }

    // RDKit is installed behind the configured path.
    write_script(dir_ / "no-rdkit", "exec " + scientific_python() + " \"$@\"");
    // The script behind the path now works, but without a refresh neither this call nor the
    // analysis looks at it again.
    EXPECT_FALSE(toolkit.capability().available);
    EXPECT_THROW(toolkit.analyze(smiles("C")), ChemistryUnavailableError);
    // The refresh probes again and replaces the snapshot, which the analysis at the end then uses.
    ChemistryCapability ready = toolkit.capability(true);
    EXPECT_TRUE(ready.available);
    EXPECT_EQ(ready.message, CHEMISTRY_READY_MESSAGE);
    // Discovery records the resolved path of the candidate. That is the wrapper script, not the
    // interpreter it hands over to.
    EXPECT_EQ(ready.runtime, std::filesystem::canonical(dir_ / "no-rdkit").string());
    EXPECT_THAT(ready.python_version.value_or(""), StartsWith("3."));
    EXPECT_FALSE(ready.rdkit_version.value_or("").empty());
    EXPECT_EQ(toolkit.analyze(smiles("C", false)).canonical_smiles, "C");
}

}  // namespace
}  // namespace quvela::chemistry
