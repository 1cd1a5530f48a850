// The chemistry toolkit: finds a scientific Python interpreter that has
// RDKit and analyses structures by running a small worker program in it,
// one child process per analysis, under a time limit and an output cap.
// RDKit never loads into the control plane itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/record.hpp"
#include "domain/records.hpp"
#include "core/errors.hpp"

namespace quvela::chemistry {

using domain::field;
using domain::record;

inline constexpr std::string_view FIXED_INTERPRETER_CANDIDATE = "/opt/anaconda3/envs/quvela/bin/python3";
inline constexpr std::size_t STRUCTURE_CHARACTER_LIMIT = 5'000'000;
inline constexpr std::size_t WORKER_OUTPUT_CHARACTER_LIMIT = 20'000'000;
inline constexpr int PROBE_SECONDS = 20;
inline constexpr int ANALYSIS_SECONDS = 60;
inline constexpr std::int64_t DEFAULT_CONFORMER_SEED = 61453;

inline constexpr std::string_view CHEMISTRY_READY_MESSAGE = "RDKit chemistry tools are ready.";
inline constexpr std::string_view CHEMISTRY_UNAVAILABLE_MESSAGE =
    "RDKit is not available. Install the Quvela scientific runtime or select a Scientific Python "
    "environment containing RDKit.";

// A structure that is empty, too large, unparsable or chemically invalid.
QUVELA_ERROR_KIND(MoleculeValidationError, ValueError);
// No interpreter with RDKit was found.
QUVELA_ERROR_KIND(ChemistryUnavailableError, RuntimeError);
// The worker timed out, stopped or answered badly.
QUVELA_ERROR_KIND(ChemistryExecutionError, RuntimeError);

struct ChemistryCapability {
    bool available = false;
    std::optional<std::string> runtime;
    std::optional<std::string> python_version;
    std::optional<std::string> rdkit_version;
    std::string message{CHEMISTRY_UNAVAILABLE_MESSAGE};

    bool operator==(const ChemistryCapability&) const = default;
    static constexpr auto schema() {
        using R = ChemistryCapability;
        return record<R>("ChemistryCapability", field("available", &R::available),
                         field("runtime", &R::runtime), field("python_version", &R::python_version),
                         field("rdkit_version", &R::rdkit_version), field("message", &R::message));
    }
};

struct MoleculeAnalysis {
    std::string canonical_smiles;
    std::string isomeric_smiles;
    std::string molblock;
    std::optional<std::string> conformer_molblock;
    std::optional<std::int64_t> conformer_seed;
    std::optional<std::string> inchi;
    std::optional<std::string> inchikey;
    std::int64_t formal_charge = 0;
    std::int64_t atom_count = 1;
    std::int64_t heavy_atom_count = 0;
    domain::MoleculeDescriptors descriptors;
    std::vector<std::string> warnings;
    std::string rdkit_version;

    bool operator==(const MoleculeAnalysis&) const = default;
    static constexpr auto schema() {
        using R = MoleculeAnalysis;
        return record<R>(
            "MoleculeAnalysis",
            field("canonical_smiles", &R::canonical_smiles, {.required = true, .min_length = 1, .max_length = 1000000}),
            field("isomeric_smiles", &R::isomeric_smiles, {.required = true, .min_length = 1, .max_length = 1000000}),
            field("molblock", &R::molblock, {.required = true, .min_length = 1, .max_length = 5000000}),
            field("conformer_molblock", &R::conformer_molblock, {.max_length = 10000000}),
            field("conformer_seed", &R::conformer_seed, {.min = 0, .max = 2147483647}),
            field("inchi", &R::inchi, {.max_length = 1000000}),
            field("inchikey", &R::inchikey, {.max_length = 255}),
            field("formal_charge", &R::formal_charge, {.required = true}),
            field("atom_count", &R::atom_count, {.required = true, .min = 1}),
            field("heavy_atom_count", &R::heavy_atom_count, {.required = true, .min = 0}),
            field("descriptors", &R::descriptors, {.required = true}), field("warnings", &R::warnings),
            field("rdkit_version", &R::rdkit_version, {.required = true, .min_length = 1, .max_length = 255}));
    }
};

struct AnalysisRequest {
    std::string input_format = "smiles";  // "smiles", "mol" or "sdf"
    std::string structure;
    bool generate_conformer = true;
    std::int64_t random_seed = DEFAULT_CONFORMER_SEED;
};

// The worker and probe programs as the interpreter receives them.
std::string_view molecule_worker_program();
std::string_view rdkit_probe_program();

// "~" or "~/..." with the home directory; anything else as it is.
std::string expand_user(std::string_view path);

class MoleculeToolkit {
public:
    // `configured`: an interpreter to try first ("~" expanded).
    explicit MoleculeToolkit(std::optional<std::string> configured = std::nullopt);

    // Without `refresh` the cached capability, else (or when none is cached)
    // a new discovery over the candidates.
    ChemistryCapability capability(bool refresh = false);
    // Throws MoleculeValidationError, ChemistryUnavailableError or
    // ChemistryExecutionError.
    MoleculeAnalysis analyze(const AnalysisRequest& request);

    // The candidates of a discovery, in order, without duplicates.
    std::vector<std::string> candidates() const;

private:
    struct Discovered {
        ChemistryCapability capability;
        std::optional<std::string> interpreter;
    };
    std::shared_ptr<const Discovered> discover();
    std::shared_ptr<const Discovered> current() const;

    std::optional<std::string> configured_;
    // Replaced as a whole; two discoveries at once only probe twice.
    mutable std::mutex mutex_;
    std::shared_ptr<const Discovered> discovered_;
};

}  // namespace quvela::chemistry

extern template struct quvela::domain::RecordIo<quvela::chemistry::ChemistryCapability>;
extern template struct quvela::domain::RecordIo<quvela::chemistry::MoleculeAnalysis>;
