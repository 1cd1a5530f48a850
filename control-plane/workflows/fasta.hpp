// FASTA inspection: one streaming pass that tells whether a file holds exactly
// one acceptable protein sequence. The bundle-side twin
// resources/quvela/workflows/fasta.py must give the same answer on every input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/record.hpp"
#include "core/errors.hpp"

namespace quvela::workflows {

// The path names no regular file.
QUVELA_ERROR_KIND(FileNotFoundError, FileError);
// The file is not UTF-8 text.
QUVELA_ERROR_KIND(UnicodeDecodeError, ValueError);

inline constexpr std::string_view AMINO_ACIDS = "ACDEFGHIKLMNPQRSTVWY";
inline constexpr std::string_view NUCLEOTIDE_SYMBOLS = "ACGTUN";
inline constexpr std::int64_t MAX_PROTEIN_RESIDUES = 4000;

struct FastaInspection {
    std::string filename;
    std::int64_t record_count = 0;
    std::int64_t total_residues = 0;
    std::int64_t first_record_residues = 0;
    // Distinct characters outside AMINO_ACIDS, sorted by code point.
    std::vector<std::string> invalid_residues;
    std::optional<std::string> first_header;
    // Only when the file holds exactly one record.
    std::string first_sequence;

    bool operator==(const FastaInspection&) const = default;
    static constexpr auto schema() {
        using R = FastaInspection;
        using namespace domain;
        return record<R>("FastaInspection", field("filename", &R::filename, {.required = true}),
                         field("record_count", &R::record_count, {.required = true, .min = 0}),
                         field("total_residues", &R::total_residues, {.required = true, .min = 0}),
                         field("first_record_residues", &R::first_record_residues, {.required = true, .min = 0}),
                         field("invalid_residues", &R::invalid_residues),
                         field("first_header", &R::first_header),
                         field("first_sequence", &R::first_sequence));
    }
};

// Throws FileNotFoundError, UnicodeDecodeError, ValueError ("FASTA sequence
// data appears before the first record header") or the system's error.
FastaInspection inspect_fasta(const std::filesystem::path& path);

// The first reason why the file is unfit for structure prediction, if any.
std::optional<std::string> single_protein_fasta_issue(const FastaInspection& inspection);

// "1234567" -> "1,234,567".
std::string with_thousands_separators(std::int64_t value);

}  // namespace quvela::workflows

extern template struct quvela::domain::RecordIo<quvela::workflows::FastaInspection>;
