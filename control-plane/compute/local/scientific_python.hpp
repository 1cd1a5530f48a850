// What the control plane may install into a user's scientific Python and what
// it asks a target's Python about: the allow-listed install table with the
// lists derived from it, and the one-line capability probe with its parser.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quvela {

// Features of this computer's capability snapshot that say which installers
// can work in its scientific Python's environment; the preflight offers an
// install only where its installer can.
inline constexpr std::string_view PIP_INSTALL_FEATURE = "pip_install";
inline constexpr std::string_view PIP_EXTERNALLY_MANAGED_FEATURE = "pip_externally_managed";
inline constexpr std::string_view CONDA_INSTALL_FEATURE = "conda_install";

// The capability keys of this computer's snapshot that name Python packages:
// their values are the versions the probe read (every other key names a
// program's path). In the order discovery adds them.
inline constexpr std::string_view SCIENTIFIC_PACKAGE_KEYS[] = {
    "openmm", "mdanalysis", "vina", "meeko", "rdkit", "numpy", "matplotlib", "ase", "mace", "torch", "pdbfixer"};

struct ScientificDependencyInstall {
    std::string_view manager;                    // "pip" or "conda"
    std::span<const std::string_view> packages;  // conda names or pip requirement texts
    std::span<const std::string_view> channels;  // conda channels
};

struct ScientificDependencyEntry {
    std::string_view id;
    ScientificDependencyInstall install;
};

namespace scientific_detail {
inline constexpr std::span<const std::string_view> no_channels{};
inline constexpr std::string_view conda_forge[] = {"conda-forge"};
inline constexpr std::string_view bioconda[] = {"bioconda"};
inline constexpr std::string_view gromacs[] = {"gromacs"};
inline constexpr std::string_view openmm[] = {"openmm"};
inline constexpr std::string_view plumed[] = {"plumed"};
inline constexpr std::string_view viennarna[] = {"viennarna"};
inline constexpr std::string_view xtb[] = {"xtb"};
inline constexpr std::string_view mdanalysis[] = {"MDAnalysis>=2.10,<3"};
inline constexpr std::string_view numpy[] = {"numpy>=1.26,<3"};
inline constexpr std::string_view matplotlib[] = {"matplotlib>=3.8,<4"};
inline constexpr std::string_view vina[] = {"vina==1.2.7"};
inline constexpr std::string_view meeko[] = {"meeko==0.7.1"};
inline constexpr std::string_view rdkit[] = {"rdkit>=2025.3,<2027"};
inline constexpr std::string_view ase[] = {"ase"};
inline constexpr std::string_view mace[] = {"mace-torch"};
inline constexpr std::string_view torch[] = {"torch"};
inline constexpr std::string_view pdbfixer[] = {"pdbfixer"};
inline constexpr std::string_view colabfold[] = {"colabfold"};
}  // namespace scientific_detail

// Requirement id to installation, in this order; read-only.
inline constexpr std::array<ScientificDependencyEntry, 17> SCIENTIFIC_DEPENDENCY_INSTALLS{{
    {"gromacs", {"conda", scientific_detail::gromacs, scientific_detail::conda_forge}},
    {"openmm", {"conda", scientific_detail::openmm, scientific_detail::conda_forge}},
    {"plumed", {"conda", scientific_detail::plumed, scientific_detail::conda_forge}},
    {"rnafold", {"conda", scientific_detail::viennarna, scientific_detail::bioconda}},
    {"xtb", {"conda", scientific_detail::xtb, scientific_detail::conda_forge}},
    {"mdanalysis", {"pip", scientific_detail::mdanalysis, scientific_detail::no_channels}},
    {"numpy", {"pip", scientific_detail::numpy, scientific_detail::no_channels}},
    {"matplotlib", {"pip", scientific_detail::matplotlib, scientific_detail::no_channels}},
    {"vina", {"pip", scientific_detail::vina, scientific_detail::no_channels}},
    {"meeko", {"pip", scientific_detail::meeko, scientific_detail::no_channels}},
    {"rdkit", {"pip", scientific_detail::rdkit, scientific_detail::no_channels}},
    {"ase", {"pip", scientific_detail::ase, scientific_detail::no_channels}},
    {"mace", {"pip", scientific_detail::mace, scientific_detail::no_channels}},
    {"pytorch", {"pip", scientific_detail::torch, scientific_detail::no_channels}},
    {"pdbfixer", {"conda", scientific_detail::pdbfixer, scientific_detail::conda_forge}},
    {"colabfold", {"conda", scientific_detail::colabfold, scientific_detail::bioconda}},
    {"structure_predictor", {"conda", scientific_detail::colabfold, scientific_detail::bioconda}},
}};

// The installation of a requirement id, or nullptr.
const ScientificDependencyInstall* find_scientific_dependency_install(std::string_view id);

namespace scientific_detail {

enum class Pick { pip_packages, conda_packages, channels };

constexpr std::size_t unique_count(Pick pick) {
    std::array<std::string_view, 64> scratch{};
    std::size_t count = 0;
    for (const auto& entry : SCIENTIFIC_DEPENDENCY_INSTALLS) {
        const auto& install = entry.install;
        if (pick == Pick::pip_packages && install.manager != "pip") continue;
        if (pick == Pick::conda_packages && install.manager != "conda") continue;
        for (std::string_view item : pick == Pick::channels ? install.channels : install.packages) {
            bool seen = false;
            for (std::size_t i = 0; i < count; ++i) seen = seen || scratch[i] == item;
            if (!seen) scratch[count++] = item;
        }
    }
    return count;
}

template <Pick pick>
constexpr auto derive() {
    std::array<std::string_view, unique_count(pick)> out{};
    std::size_t count = 0;
    for (const auto& entry : SCIENTIFIC_DEPENDENCY_INSTALLS) {
        const auto& install = entry.install;
        if (pick == Pick::pip_packages && install.manager != "pip") continue;
        if (pick == Pick::conda_packages && install.manager != "conda") continue;
        for (std::string_view item : pick == Pick::channels ? install.channels : install.packages) {
            bool seen = false;
            for (std::size_t i = 0; i < count; ++i) seen = seen || out[i] == item;
            if (!seen) out[count++] = item;
        }
    }
    return out;
}

}  // namespace scientific_detail

// Derived from the table; membership is an exact text comparison.
inline constexpr auto ALLOWED_PIP_REQUIREMENTS =
    scientific_detail::derive<scientific_detail::Pick::pip_packages>();
inline constexpr auto ALLOWED_CONDA_PACKAGES =
    scientific_detail::derive<scientific_detail::Pick::conda_packages>();
inline constexpr auto ALLOWED_CONDA_CHANNELS =
    scientific_detail::derive<scientific_detail::Pick::channels>();

bool is_allowed_pip_requirement(std::string_view requirement);
bool is_allowed_conda_package(std::string_view package);
bool is_allowed_conda_channel(std::string_view channel);

struct PythonDistribution {
    std::string_view key;           // capability key
    std::string_view module;        // what the probe looks for
    std::string_view distribution;  // what it reports
};

inline constexpr std::array<PythonDistribution, 11> PYTHON_DISTRIBUTIONS{{
    {"openmm", "openmm", "OpenMM"},
    {"mdanalysis", "MDAnalysis", "MDAnalysis"},
    {"numpy", "numpy", "numpy"},
    {"matplotlib", "matplotlib", "matplotlib"},
    {"vina", "vina", "vina"},
    {"meeko", "meeko", "meeko"},
    {"rdkit", "rdkit", "rdkit"},
    {"ase", "ase", "ase"},
    {"mace", "mace", "mace-torch"},
    {"torch", "torch", "torch"},
    {"pdbfixer", "pdbfixer", "pdbfixer"},
}};

// One line of Python 3 for `python3 -c`: finds each module of the table above
// without importing it and prints one JSON object (sorted keys, ", " and ": ",
// non-ASCII escaped) of key to distribution for the modules found.
inline constexpr std::string_view PYTHON_CAPABILITY_PROBE =
    "import importlib.util,json;"
    "t=((\"openmm\",\"openmm\",\"OpenMM\"),(\"mdanalysis\",\"MDAnalysis\",\"MDAnalysis\"),"
    "(\"numpy\",\"numpy\",\"numpy\"),(\"matplotlib\",\"matplotlib\",\"matplotlib\"),"
    "(\"vina\",\"vina\",\"vina\"),(\"meeko\",\"meeko\",\"meeko\"),(\"rdkit\",\"rdkit\",\"rdkit\"),"
    "(\"ase\",\"ase\",\"ase\"),(\"mace\",\"mace\",\"mace-torch\"),(\"torch\",\"torch\",\"torch\"),"
    "(\"pdbfixer\",\"pdbfixer\",\"pdbfixer\"));"
    "print(json.dumps({k:d for k,m,d in t if importlib.util.find_spec(m) is not None},"
    "sort_keys=True))";

// The programs whose own version discovery reads, on this computer and over
// SSH alike, for the catalogue minimums that concern them: the capability
// key, the option that makes the program print its version, and the text
// the version follows ("AutoDock Vina v1.2.3", "Open Babel 3.1.1 ...").
struct VersionedProgram {
    std::string_view key, option, marker;
};
inline constexpr VersionedProgram VERSIONED_PROGRAMS[] = {{"vina_executable", "--version", "AutoDock Vina"},
                                                          {"obabel", "-V", "Open Babel"}};

// The versioned program of a capability key, or nullptr.
const VersionedProgram* find_versioned_program(std::string_view key);

// The version in a program's answer: the digits and dots after its marker
// (and an optional "v"); none when the answer holds no such version.
std::optional<std::string> parse_program_version(const VersionedProgram& program, std::string_view output);

// Capability key to distribution name, in the output's order.
using PythonCapabilities = std::vector<std::pair<std::string, std::string>>;

// Never fails: output that is not a JSON object yields nothing; entries with an
// unknown key or a value that is not text are dropped.
PythonCapabilities parse_python_capabilities(std::string_view output);

}  // namespace quvela
