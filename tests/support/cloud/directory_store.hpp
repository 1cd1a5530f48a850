// A directory standing in for an object store under the worker's stage
// procedure: the object BUCKET/KEY is the file ROOT/BUCKET/KEY and its
// "quvela-sha256" metadata the text of ROOT/.meta/BUCKET/KEY. Writes replace
// (as S3 does).
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "portable/errors.hpp"
#include "stage.hpp"

namespace quvela::worker::testing {

// Keeps objects and their digests as plain files, so that code written for an object store can run
// against a directory. The store maps each object name to two paths, one for the content and one
// for the digest, and its methods work on those files directly with no state in memory beyond the
// root and bucket. A file that cannot be opened reads as no value, which is how facts() tells a
// missing digest from an empty one.
inline std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_whole(const std::filesystem::path& path, const std::string& content) {
    // Object names may contain slashes, so the directories on the way have to be made first.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

class DirectoryStore : public ObjectStore {
public:
    DirectoryStore(std::filesystem::path root, std::string bucket) : root_(std::move(root)), bucket_(std::move(bucket)) {}

    // With root R and bucket B, "a/b.json" is R/B/a/b.json, and its digest is in
    // R/.meta/B/a/b.json.
    std::filesystem::path object(const std::string& name) const { return root_ / bucket_ / name; }
    std::filesystem::path metadata(const std::string& name) const { return root_ / ".meta" / bucket_ / name; }

    // An absent object is an ordinary answer here, while read_limited() and facts() throw for it.
    std::optional<std::int64_t> index_size(const std::string& name) override {
        std::error_code error;
        const auto size = std::filesystem::file_size(object(name), error);
        if (error) return std::nullopt;
        return static_cast<std::int64_t>(size);
    }
    std::string read_limited(const std::string& name, std::size_t limit) override {
        std::ifstream in(object(name), std::ios::binary);
        if (!in) throw WorkerError("NoSuchKey", "no such object");
        std::string out(limit, '\0');
        in.read(out.data(), static_cast<std::streamsize>(limit));
        // Cuts the buffer to what was read: a 10-byte object gives 10 bytes with a limit of 100,
        // and its first 4 with a limit of 4.
        out.resize(static_cast<std::size_t>(in.gcount()));
        return out;
    }
    ObjectFacts facts(const std::string& name) override {
        ObjectFacts facts;
        std::error_code error;
        const auto size = std::filesystem::file_size(object(name), error);
        if (error) throw WorkerError("NoSuchKey", "no such object");
        facts.size = static_cast<std::int64_t>(size);
        facts.sha256_metadata = read_whole(metadata(name));
        return facts;
    }
    // The directory of `to` must exist already; only upload() makes directories.
    void download(const std::string& name, const std::filesystem::path& to) override {
        std::filesystem::copy_file(object(name), to, std::filesystem::copy_options::overwrite_existing);
    }
    void upload(const std::string& name, const std::filesystem::path& from, const std::string& sha256) override {
        std::filesystem::create_directories(object(name).parent_path());
        std::filesystem::copy_file(from, object(name), std::filesystem::copy_options::overwrite_existing);
        // Stores the digest as the caller gave it, without computing it from the content.
        write_whole(metadata(name), sha256);
    }

private:
    std::filesystem::path root_;
    std::string bucket_;
};

}  // namespace quvela::worker::testing
