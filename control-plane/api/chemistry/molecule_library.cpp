#include "api/chemistry/molecule_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files.hpp"
#include "persistence/store_rows.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace quvela::chemistry {

namespace fs = std::filesystem;

namespace {

bool is_link_nofollow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists_nofollow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void make_directory(const fs::path& path, bool parents) {
    if (exists_nofollow(path)) return;
    if (parents && path.has_parent_path() && path.parent_path() != path) {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw FileError("cannot create " + path.string() + ": " + std::strerror(errno));
}

void write_all(int fd, std::string_view content, const fs::path& path) {
    std::size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileError("cannot write " + path.string() + ": " + std::strerror(errno));
        written += static_cast<std::size_t>(n);
    }
}

// Created exclusively and always removed: a crash mid-write leaves only a
// hidden temporary, never a partial library file.
void write_new_file(const fs::path& destination, const std::string& stem, std::string_view content) {
    fs::path temporary =
        destination.parent_path() / ("." + stem + "." + Uuid::random_v4().hex() + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw FileError("cannot create " + temporary.string() + ": " + std::strerror(errno));
    files::Fd owned(fd);
    try {
        write_all(fd, content, temporary);
        if (::fsync(fd) != 0) throw FileError("cannot sync " + temporary.string() + ": " + std::strerror(errno));
        owned = files::Fd();
        if (::rename(temporary.c_str(), destination.c_str()) != 0)
            throw FileError("cannot rename " + temporary.string() + ": " + std::strerror(errno));
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    files::sync_directory(destination.parent_path());
}

}  // namespace

const std::string& export_block(const domain::MoleculeDocument& molecule) {
    return molecule.conformer_molblock ? *molecule.conformer_molblock : molecule.molblock;
}

std::string sdf_content(const domain::MoleculeDocument& molecule) { return export_block(molecule) + "\n$$$$\n"; }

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

std::string path_to_file_uri(const fs::path& absolute) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : absolute.string()) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += HEX[c >> 4];
            uri += HEX[c & 15];
        }
    }
    return uri;
}

domain::InputRef materialize_molecule_input(const fs::path& database_directory,
                                            const domain::MoleculeDocument& molecule,
                                            const std::string& logical_name) {
    const fs::path root = database_directory / std::string(MOLECULE_LIBRARY_DIRECTORY);
    if (is_link_nofollow(root)) throw MoleculeLibraryPathError("Molecule library root cannot be a symbolic link.");
    make_directory(root, true);
    const fs::path family = root / molecule.family_id.str();
    if (is_link_nofollow(family)) throw MoleculeLibraryPathError("Molecule family path cannot be a symbolic link.");
    make_directory(family, false);

    const std::string content = sdf_content(molecule);
    const std::string digest = persistence::rows::sha256_hex(content);
    const std::string stem = molecule.id.str();
    const fs::path destination = family / (stem + ".sdf");

    if (exists_nofollow(destination)) {
        std::optional<std::string> existing;
        try {
            existing = files::read_file_nofollow(destination);
        } catch (const FileError&) {
            // A link or anything but a regular file.
        }
        if (!existing || *existing != content)
            throw MoleculeInputMismatchError("The existing molecule input does not match its saved revision.");
    } else {
        write_new_file(destination, stem, content);
    }

    domain::InputRef ref;
    ref.logical_name = logical_name;
    ref.uri = path_to_file_uri(fs::canonical(destination));
    ref.sha256 = digest;
    ref.size_bytes = static_cast<std::int64_t>(content.size());
    ref.media_type = std::string(SDF_MEDIA_TYPE);
    return domain::build(std::move(ref));
}

}  // namespace quvela::chemistry
