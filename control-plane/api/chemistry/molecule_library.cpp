/*
 * Turns a saved molecule revision into text, then either returns it as a download or keeps it on
 * disk as a run input. Both routes build SDF text with the same helper, so a downloaded SDF and
 * the library file hold identical bytes. The download route touches no disk. The library route
 * checks each directory level for a link before creating it, writes or compares the file, and only
 * then describes it in an input reference.
 */
#include "api/chemistry/molecule_library.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/digest.hpp"
#include "core/file_uri.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace quvela::chemistry {

namespace fs = std::filesystem;

namespace {

// A path that is missing or cannot be examined counts as not a link, so a first run goes on to
// create the directory.
bool is_link_nofollow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A link whose target is missing still counts as existing, so it reaches the comparison and is
// refused instead of being taken for a free name.
bool exists_nofollow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The result refers into `molecule`, so it must not be used after that object is gone.
const std::string& export_block(const domain::MoleculeDocument& molecule) {
    return molecule.conformer_molblock ? *molecule.conformer_molblock : molecule.molblock;
}

std::string sdf_content(const domain::MoleculeDocument& molecule) { return export_block(molecule) + "\n$$$$\n"; }

// Works on decoded code points, so "è" is tested as one letter, not as two bytes. Inner runs of
// "-" are kept: "Methanol / test" gives "Methanol---test".
std::string export_stem(std::string_view name) {
    std::string stem;
    for (char32_t c : text::decode(name)) {
        if (text::is_alnum(c) || c == U'-' || c == U'_') stem += text::encode(c);
        else stem += '-';
    }
    std::size_t first = stem.find_first_not_of('-');
    if (first == std::string::npos) return "molecule";
    std::size_t last = stem.find_last_not_of('-');
    return stem.substr(first, last - first + 1);
}

ExportedMolecule export_molecule(const domain::MoleculeDocument& molecule, ExportFormat format) {
    ExportedMolecule out;
    std::string suffix;
    switch (format) {
        case ExportFormat::smiles:
            out.content = molecule.isomeric_smiles + "\t" + molecule.name + "\n";
            out.media_type = "chemical/x-daylight-smiles";
            suffix = "smi";
            break;
        case ExportFormat::mol:
            out.content = export_block(molecule);
            out.media_type = "chemical/x-mdl-molfile";
            suffix = "mol";
            break;
        case ExportFormat::sdf:
            out.content = sdf_content(molecule);
            out.media_type = std::string(SDF_MEDIA_TYPE);
            suffix = "sdf";
            break;
    }
    out.filename = export_stem(molecule.name) + "-r" + std::to_string(molecule.revision) + "." + suffix;
    return out;
}

domain::InputRef materialize_molecule_input(const fs::path& database_directory,
                                            const domain::MoleculeDocument& molecule,
                                            const std::string& logical_name) {
    const fs::path root = database_directory / std::string(MOLECULE_LIBRARY_DIRECTORY);
    if (is_link_nofollow(root)) throw MoleculeLibraryPathError("Molecule library root cannot be a symbolic link.");
    files::create_private_directories(root);
    const fs::path family = root / molecule.family_id.str();
    if (is_link_nofollow(family)) throw MoleculeLibraryPathError("Molecule family path cannot be a symbolic link.");
    files::create_private_directories(family);

    const std::string content = sdf_content(molecule);
    const std::string digest = sha256_hex(content);
    const std::string stem = molecule.id.str();
    const fs::path destination = family / (stem + ".sdf");

    if (exists_nofollow(destination)) {
        std::optional<std::string> existing;
        try {
            existing = files::read_file_nofollow(destination);
        } catch (const FileError&) {
            // A link or anything but a regular file.
        }
        // An unreadable entry and differing bytes end the same way, and the file on disk is left
        // as it is.
        if (!existing || *existing != content)
            throw MoleculeInputMismatchError("The existing molecule input does not match its saved revision.");
    } else {
        files::write_atomic(destination, content);
    }

    domain::InputRef ref;
    ref.logical_name = logical_name;
    // Canonicalising needs an existing file, so this comes after the write or the comparison.
    ref.uri = file_uri_of(fs::canonical(destination));
    ref.sha256 = digest;
    ref.size_bytes = static_cast<std::int64_t>(content.size());
    ref.media_type = std::string(SDF_MEDIA_TYPE);
    return domain::build(std::move(ref));
}

}  // namespace quvela::chemistry
