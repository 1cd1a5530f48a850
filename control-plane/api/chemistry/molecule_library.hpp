// The molecule library: revisions turned into files, both as downloads
// (SMILES, MOL, SDF) and as immutable SDF files under `molecule-library`
// beside the database that runs take as inputs. A library file, once
// written for a revision, is never rewritten.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "domain/records.hpp"
#include "core/errors.hpp"

namespace quvela::chemistry {

inline constexpr std::string_view MOLECULE_LIBRARY_DIRECTORY = "molecule-library";
inline constexpr std::string_view SDF_MEDIA_TYPE = "chemical/x-mdl-sdfile";

// The library root or a family directory is a symbolic link.
QUVELA_ERROR_KIND(MoleculeLibraryPathError, FileError);
// A revision's file exists with other bytes than the revision gives.
QUVELA_ERROR_KIND(MoleculeInputMismatchError, RuntimeError);

enum class ExportFormat { sdf, mol, smiles };

struct ExportedMolecule {
    std::string content;
    std::string media_type;
    std::string filename;  // stem + "-r" + revision + "." + suffix
};

// The conformer MOL block when there is one, else the MOL block.
const std::string& export_block(const domain::MoleculeDocument& molecule);
// The block followed by the record separator, as written to the library.
std::string sdf_content(const domain::MoleculeDocument& molecule);
// The molecule's name with every character other than a letter, a digit,
// "-" or "_" replaced by "-", "-" trimmed; "molecule" when nothing is left.
std::string export_stem(std::string_view name);
ExportedMolecule export_molecule(const domain::MoleculeDocument& molecule, ExportFormat format);

// The revision's library file below `database_directory`, written when
// missing and compared byte for byte when present, as an input reference.
domain::InputRef materialize_molecule_input(const std::filesystem::path& database_directory,
                                            const domain::MoleculeDocument& molecule,
                                            const std::string& logical_name);

}  // namespace quvela::chemistry
