/*
 * Checks the install table, the allow lists derived from it, the probe's parser and the probe
 * itself. The table and the lists are compared with literal copies, so an edit to the header fails
 * until the expected text here is edited too. The parser is fed literal strings, while the probe
 * runs in a real Python, first against fake packages and then against whatever that interpreter
 * has installed.
 */
#include "compute/local/scientific_python.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "portable/json.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"

namespace quvela {
namespace {

namespace fs = std::filesystem;

// Joins with commas, so an empty list gives "" and two items a and b give "a,b". Requirement texts
// contain commas of their own, which the expected strings repeat.
std::string list_text(std::span<const std::string_view> items) {
    std::string out;
    for (auto item : items) out += (out.empty() ? "" : ",") + std::string(item);
    return out;
}

TEST(ScientificDependencyInstalls, TableInOrder) {
    struct Row {
        std::string_view id, manager, packages, channels;
    } rows[] = {
        {"gromacs", "conda", "gromacs", "conda-forge"},
        {"openmm", "conda", "openmm", "conda-forge"},
        {"plumed", "conda", "plumed", "conda-forge"},
        {"rnafold", "conda", "viennarna", "bioconda"},
        {"xtb", "conda", "xtb", "conda-forge"},
        {"mdanalysis", "pip", "MDAnalysis>=2.10,<3", ""},
        {"numpy", "pip", "numpy>=1.26,<3", ""},
        {"matplotlib", "pip", "matplotlib>=3.8,<4", ""},
        {"vina", "pip", "vina==1.2.7", ""},
        {"meeko", "pip", "meeko==0.7.1", ""},
        {"rdkit", "pip", "rdkit>=2025.3,<2027", ""},
        {"ase", "pip", "ase", ""},
        {"mace", "pip", "mace-torch", ""},
        {"pytorch", "pip", "torch", ""},
        {"pdbfixer", "conda", "pdbfixer", "conda-forge"},
        {"colabfold", "conda", "colabfold", "bioconda"},
        {"structure_predictor", "conda", "colabfold", "bioconda"},
    };
    // The loop indexes both tables by the same i, so a difference in length has to end the test
    // before it starts.
    ASSERT_EQ(SCIENTIFIC_DEPENDENCY_INSTALLS.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& entry = SCIENTIFIC_DEPENDENCY_INSTALLS[i];
        EXPECT_EQ(entry.id, rows[i].id);
        EXPECT_EQ(entry.install.manager, rows[i].manager) << entry.id;
        EXPECT_EQ(list_text(entry.install.packages), rows[i].packages) << entry.id;
        EXPECT_EQ(list_text(entry.install.channels), rows[i].channels) << entry.id;
        // Comparing addresses shows that the lookup returns the table's own entry. It also catches
        // a repeated id, because the lookup would stop at the earlier entry.
        EXPECT_EQ(find_scientific_dependency_install(rows[i].id), &entry.install);
    }
    // "torch" is a package name; the id that installs it is "pytorch".
    EXPECT_EQ(find_scientific_dependency_install("torch"), nullptr);
}

TEST(ScientificDependencyInstalls, AllowListsAreDerivedAndExact) {
    // Order follows the first appearance in the table. For example, pdbfixer comes after xtb
    // because the pip entries between them are skipped, and colabfold appears once although two
    // ids use it.
    EXPECT_EQ(list_text(ALLOWED_PIP_REQUIREMENTS),
              "MDAnalysis>=2.10,<3,numpy>=1.26,<3,matplotlib>=3.8,<4,vina==1.2.7,meeko==0.7.1,"
              "rdkit>=2025.3,<2027,ase,mace-torch,torch");
    EXPECT_EQ(list_text(ALLOWED_CONDA_PACKAGES), "gromacs,openmm,plumed,viennarna,xtb,pdbfixer,colabfold");
    EXPECT_EQ(list_text(ALLOWED_CONDA_CHANNELS), "conda-forge,bioconda");

    // The refused texts are near misses: a missing version range, a trailing space, other letter
    // case, an id in place of its package, and a package that belongs to the other manager.
    struct Case {
        bool (*allowed)(std::string_view);
        std::string_view text;
        bool expected;
    } cases[] = {
        {is_allowed_pip_requirement, "numpy>=1.26,<3", true},
        {is_allowed_pip_requirement, "numpy", false},
        {is_allowed_pip_requirement, "numpy>=1.26,<3 ", false},
        {is_allowed_pip_requirement, "NumPy>=1.26,<3", false},
        {is_allowed_pip_requirement, "gromacs", false},
        {is_allowed_conda_package, "viennarna", true},
        {is_allowed_conda_package, "rnafold", false},
        {is_allowed_conda_package, "numpy", false},
        {is_allowed_conda_channel, "bioconda", true},
        {is_allowed_conda_channel, "defaults", false},
        {is_allowed_conda_channel, "Conda-Forge", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.allowed(c.text), c.expected) << c.text;

    const auto* colabfold = find_scientific_dependency_install("colabfold");
    const auto* predictor = find_scientific_dependency_install("structure_predictor");
    EXPECT_EQ(list_text(colabfold->packages), list_text(predictor->packages));
    EXPECT_EQ(list_text(predictor->channels), "bioconda");
}

std::string capabilities_text(const PythonCapabilities& capabilities) {
    std::string out;
    for (const auto& [key, distribution] : capabilities) out += key + "=" + distribution + ";";
    return out;
}

// Unknown keys and values that are not text drop only their own entry, while malformed JSON, a
// second document or a byte that is not UTF-8 empties the whole result. The value is not compared
// with the table, so "something else" is kept. For a repeated key the later value counts.
TEST(PythonCapabilities, ParserKeepsKnownTextEntriesInOrder) {
    struct Case {
        std::string output, expected;
    } cases[] = {
        {"{\"numpy\": \"numpy\", \"ase\": \"ase\"}\n", "numpy=numpy;ase=ase;"},
        {"  {\"mdanalysis\": \"MDAnalysis\"}  ", "mdanalysis=MDAnalysis;"},
        {"{\"numpy\": \"numpy\", \"extra\": \"x\", \"torch\": 2, \"ase\": null}", "numpy=numpy;"},
        {"{\"rdkit\": \"something else\"}", "rdkit=something else;"},
        {"{\"numpy\": \"a\", \"numpy\": \"b\"}", "numpy=b;"},
        {"[]", ""},
        {"null", ""},
        {"\"numpy\"", ""},
        {"", ""},
        {"Traceback (most recent call last):", ""},
        {"{\"numpy\": \"numpy\"} trailing", ""},
        {"{\"numpy\": \"numpy\"}\n{\"ase\": \"ase\"}", ""},
        {"{\"numpy\": \"\xff\"}", ""},
        {"{\"numpy\": NaN}", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(capabilities_text(parse_python_capabilities(c.output)), c.expected) << c.output;
}

TEST(PythonCapabilities, ProbeCarriesTheTableAndIsOneLineOfOldPython) {
    EXPECT_EQ(PYTHON_CAPABILITY_PROBE.find('\n'), std::string_view::npos);
    // Parsing with the 3.6 grammar checks the syntax without running the probe, which arrives on
    // standard input.
    const std::string program =
        "import ast,sys; ast.parse(sys.stdin.read(), feature_version=(3, 6)); print('ok', end='')";
    EXPECT_EQ(testing::python_output(program, PYTHON_CAPABILITY_PROBE), "ok");

    // Every probed module present as a package whose import would fail: the
    // probe must find them all without importing any.
    testing::TempDir dir;
    // Importing one of these packages would exit with code 3, so the exit code 0 expected below
    // shows that the probe only located them.
    for (const auto& d : PYTHON_DISTRIBUTIONS) {
        fs::create_directories(dir / std::string(d.module));
        std::ofstream(dir / std::string(d.module) / "__init__.py") << "raise SystemExit(3)\n";
    }
    // The fake packages go to the front of the path so that they win over installed ones of the
    // same name.
    const std::string run_with_path =
        "import sys; sys.path.insert(0, sys.argv[1]); exec(sys.stdin.read())";
    testing::PythonResult result =
        testing::run_python(run_with_path, PYTHON_CAPABILITY_PROBE, {dir.path().string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    JsonObject sorted;
    // The table is not in key order (openmm comes first), so the expected text relies on
    // sort_keys, as the probe does. The added line feed is the one Python's print writes.
    for (const auto& d : PYTHON_DISTRIBUTIONS) sorted.emplace_back(std::string(d.key), Json(std::string(d.distribution)));
    EXPECT_EQ(result.out, write_json(Json(sorted), {.sort_keys = true, .ensure_ascii = true,
                                                   .python_separators = true}) + "\n");
    EXPECT_EQ(parse_python_capabilities(result.out).size(), PYTHON_DISTRIBUTIONS.size());
}

TEST(PythonCapabilities, DebianPythonReportsWhatItCanImport) {
    testing::PythonResult probe = testing::run_python(PYTHON_CAPABILITY_PROBE);
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    // Ask the same interpreter by importing each module, independently of the
    // probe's import-system lookup.
    std::set<std::string> importable;
    // Each import gets an interpreter of its own, so a module that fails or exits cannot affect
    // the answer for the next.
    for (const auto& d : PYTHON_DISTRIBUTIONS) {
        if (testing::run_python("import " + std::string(d.module)).exit_code == 0)
            importable.insert(std::string(d.key) + "=" + std::string(d.distribution));
    }
    // Without one package known to be present, two empty sets would compare equal and the test
    // would prove nothing.
    EXPECT_TRUE(importable.count("numpy=numpy")) << "python3-numpy is installed";
    std::set<std::string> reported;
    for (const auto& [key, distribution] : parse_python_capabilities(probe.out))
        reported.insert(key + "=" + distribution);
    EXPECT_EQ(reported, importable);
}

}  // namespace
}  // namespace quvela
