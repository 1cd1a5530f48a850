/*
 * Runs one staged job against an object store. execute_stage reads the stage index, checks it
 * against the launch checksum, fetches and verifies each bundle file into a private directory,
 * runs the command there, then verifies the declared results and uploads them. Each step relies on
 * the one before: paths are checked before they are joined to a directory, and a file is hashed
 * before it is moved into place. Input that breaks a rule goes to refuse, while local file and
 * process errors go to file_failure. A command that ends with a non-zero status has that status
 * returned, and nothing is uploaded.
 */
#include "stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "compute/cloud/endpoints.hpp"
#include "portable/errors.hpp"
#include "process_text.hpp"
#include "process_text_ranges.hpp"
#include "core/sensitive_names.hpp"
#include "portable/sha256.hpp"

// POSIX leaves this declaration to the program; sanitized_environment walks the array.
extern char** environ;

namespace quvela::worker {

namespace fs = std::filesystem;

namespace {

// Bytes per read in sha256_of_file, so memory use stays the same however large the file is.
constexpr std::size_t CHUNK = 1048576;

// ASCII only and independent of the locale: bytes of 0x80 and above stay as they are, so UTF-8
// text is not damaged.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Keeps empty parts, so n separators give n + 1 parts: "a//b" gives "a", "" and "b", and an empty
// text gives one empty part. check_normalized_relative relies on this to find doubled and trailing
// slashes. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(by, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Strips the outer slashes only: "//a//b/" becomes "a//b", whose inner empty part
// check_normalized_relative then refuses.
std::string trim_slashes(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

// For failures of the local system; input that breaks a rule goes to refuse instead.
[[noreturn]] void file_failure(const std::string& what) { throw WorkerError(FILE_FAILURE, what); }

// A private directory in the system's temporary directory, removed with
// everything in it however the procedure ends.
class PrivateDirectory {
public:
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and it creates the directory with access for its owner only.
    PrivateDirectory() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quvela-cloud-XXXXXX";
        if (!::mkdtemp(pattern.data())) file_failure("working directory could not be created");
        std::error_code error;
        // The temporary directory may be reached through symbolic links. within compares this path
        // with resolved ones component by component, so an unresolved root would make files inside
        // it look as if they were outside.
        path_ = fs::canonical(pattern, error);
        if (error) {
            // A destructor does not run for an object whose constructor throws, so the new
            // directory has to be removed here.
            fs::remove_all(pattern, error);
            file_failure("working directory could not be resolved");
        }
    }
    // The error_code form keeps a failed removal from throwing while another exception may be
    // unwinding the stack.
    ~PrivateDirectory() {
        std::error_code error;
        fs::remove_all(path_, error);
    }
    // A copy would remove the directory while the other object still uses it.
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Compares whole components, not characters: /tmp/ab is not within /tmp/a, though the text begins
// the same. Equal paths count as within. Nothing is resolved here, so callers pass paths already
// free of links and "..".
bool within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

// Appending an absolute path with /= would replace the root. Splitting at '/' first means that no
// part can begin with a slash. ".." would still climb out, so callers run
// check_normalized_relative beforehand.
fs::path joined(const fs::path& root, std::string_view relative) {
    fs::path out = root;
    for (std::string_view part : split(relative, '/')) out /= std::string(part);
    return out;
}

// lstat does not follow a link in the last component, but links in parent directories are still
// followed; callers check those separately with within. A missing file gives false.
bool regular_not_link(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Python's str.strip white space.
bool python_space(char32_t c) {
    // Wider than C's isspace: it takes in the separators 0x1C to 0x1F and the Unicode spaces.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}


// Python's lower() or upper() of the text as far as ASCII names and
// fragments can tell: ASCII letters and the few characters whose full
// mapping yields ASCII are mapped; every other character stays itself.
template <std::size_t N>
std::string case_mapped(const std::u32string& text, bool upper, const CaseMapping (&table)[N]) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            char a = static_cast<char>(c);
            if (upper && a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
            if (!upper && a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
            out.push_back(a);
            continue;
        }
        // The binary search needs the table sorted by ascending code_point.
        const auto* found = std::lower_bound(std::begin(table), std::end(table), c,
                                             [](const CaseMapping& m, char32_t v) { return m.code_point < v; });
        // lower_bound gives the first entry not below c, which may be a larger code point or the
        // end, so equality still has to be tested.
        if (found != std::end(table) && found->code_point == c)
            out += found->utf8;
        else
            append_utf8(out, c);
    }
    return out;
}

}  // namespace

// Tests a name in two ways after trimming white space: the upper-cased form must equal a listed
// name in full, while the lower-cased form need only contain a listed fragment anywhere. A
// harmless variable whose name happens to contain a fragment is therefore reported too.
bool sensitive_environment_key(std::string_view key) {
    std::u32string points = code_points(key);
    std::size_t first = 0, last = points.size();
    while (first < last && python_space(points[first])) ++first;
    while (last > first && python_space(points[last - 1])) --last;
    // A key of nothing but white space leaves first equal to last and so an empty text.
    points = points.substr(first, last - first);
    const std::string upper = case_mapped(points, true, UPPER_TO_ASCII);
    for (std::string_view name : SENSITIVE_ENVIRONMENT_NAMES)
        if (upper == name) return true;
    std::string normal = case_mapped(points, false, LOWER_TO_ASCII);
    // Only the fragment search treats '-' as '_': "My-Key" is searched as "my_key", while the
    // exact comparison above keeps the hyphen.
    std::replace(normal.begin(), normal.end(), '-', '_');
    for (std::string_view fragment : SENSITIVE_KEY_FRAGMENTS)
        if (normal.find(fragment) != std::string::npos) return true;
    for (std::string_view fragment : SENSITIVE_ENVIRONMENT_FRAGMENTS)
        if (normal.find(fragment) != std::string::npos) return true;
    return false;
}

// The size is counted from the bytes that were hashed, not taken from the file's attributes, so
// digest and size describe the same content. *size is written only on success, and size may be
// null.
std::string sha256_of_file(const fs::path& path, std::int64_t* size) {
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) file_failure("file could not be opened");
    Sha256 digest;
    std::vector<unsigned char> buffer(CHUNK);
    std::int64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // A signal arrived before any data was read; the read is simply tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            file_failure("file could not be read");
        }
        if (got == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(got));
        total += got;
    }
    ::close(fd);
    const std::string hex = digest.hex();
    if (size) *size = total;
    return hex;
}

// Refuses a path instead of repairing it, so the same text can serve as an object name and as a
// local path. "a/b" passes; "a//b", "a/", "./a" and "a/../b" do not.
void check_normalized_relative(std::string_view path) {
    const auto refused = [] { refuse("cloud object path must be normalized and relative"); };
    // A NUL byte would cut the path short once it is passed to the system as a C string.
    if (path.empty() || path == "." || path.front() == '/' || path.find('\0') != std::string_view::npos) refused();
    for (std::string_view part : split(path, '/'))
        if (part.empty() || part == "." || part == "..") refused();
}

StageLocation parse_stage_uri(const std::string& uri) {
    const auto scheme_end = uri.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "" : lower(uri.substr(0, scheme_end));
    StageLocation location;
    std::string message;
    if (scheme == "s3") {
        location.kind = StoreKind::s3;
        message = "stage URI must be an S3 prefix without credentials or query data";
    } else if (scheme == "gs") {
        location.kind = StoreKind::gcs;
        message = "stage URI must be a GCS prefix without credentials or query data";
    } else if (scheme == "https") {
        location.kind = StoreKind::azure_blob;
        message = "stage URI must be an Azure Blob prefix without credentials or query data";
    } else {
        refuse("unsupported cloud stage URI scheme");
    }
    // scheme_end is a real position here, since a URI without "://" has an empty scheme and was
    // refused above; 3 is the length of "://".
    const std::string rest = uri.substr(scheme_end + 3);
    if (rest.find_first_of("?#") != std::string::npos) refuse(message);
    const auto slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
    // An '@' would mean user information in front of the host.
    if (authority.empty() || authority.find('@') != std::string::npos) refuse(message);
    const std::string trimmed = trim_slashes(path);
    if (location.kind == StoreKind::azure_blob) {
        // The host name as URL parsing gives it: without a port, lower-cased.
        const std::string host = lower(authority.substr(0, authority.find(':')));
        const std::string suffix = "." + std::string(compute::cloud::AZURE_BLOB_ENDPOINT_DOMAIN);
        // The leading dot of the suffix keeps out hosts that merely end in the same letters, and
        // the length test asks for an account name before it.
        if (host.size() <= suffix.size() || !host.ends_with(suffix)) refuse(message);
        const auto split_at = trimmed.find('/');
        // Both a container and a non-empty prefix are needed: "c/x" passes, "c" alone does not.
        if (split_at == std::string::npos || split_at == 0 || split_at + 1 >= trimmed.size()) refuse(message);
        // Built from the host alone, so a port given in the URI is not carried over.
        location.account_url = "https://" + host;
        location.bucket = trimmed.substr(0, split_at);
        location.prefix = trimmed.substr(split_at + 1);
    } else {
        if (trimmed.empty()) refuse(message);
        location.bucket = authority;
        location.prefix = trimmed;
    }
    // Outer slashes are gone by now, so this catches inner faults such as "x//y" or "x/../y".
    check_normalized_relative(location.prefix);
    return location;
}

// Accepts either case but returns lower case, the form Sha256::hex gives, so callers can compare
// digests with == and !=.
std::string digest_text(const std::string& value, const std::string& label) {
    const std::string low = lower(value);
    if (low.size() != 64 || low.find_first_not_of("0123456789abcdef") != std::string::npos)
        refuse(label + " must be a hexadecimal SHA-256 digest");
    return low;
}

// A null value stands for an absent key and gets the same refusal as one of the wrong type.
std::string digest_value(const Json* value, const std::string& label) {
    if (!value || !value->is_string()) refuse(label + " must be a hexadecimal SHA-256 digest");
    return digest_text(value->as_string(), label);
}

// Returns a value from 0 to INT64_MAX; an absent key, passed as null, is refused.
// 9223372036854775808, one past the largest signed 64-bit value, comes back as INT64_MAX.
std::int64_t size_value(const Json* value, const std::string& label) {
    if (!value || !value->is_int64() || value->as_int64() < 0) {
        // A bigger integer is still a whole number of at least 0: it never
        // matches a file, which is refused later.
        if (value && value->is_big_integer() && value->integer_text().front() != '-') return INT64_MAX;
        refuse(label + " must be a non-negative integer");
    }
    return value->as_int64();
}

namespace {
// An absent path becomes "", which check_normalized_relative refuses with the same message as a
// path of the wrong type.
std::string path_of(const Json& record) {
    const Json* path = record.find("path");
    if (!path) return "";
    if (!path->is_string()) refuse("cloud object path must be normalized and relative");
    return path->as_string();
}
}  // namespace

// Keeps the order of the index. expected_manifest must already be lower case, as digest_text
// returns it, because digest_value lower-cases only the index's side of the comparison.
std::vector<IndexEntry> _validated_stage_index(const Json& index, const std::string& expected_manifest) {
    const Json* schema = index.find("schema_version");
    if (!schema || !schema->is_string() || schema->as_string() != "1.0")
        refuse("unsupported cloud stage index schema");
    if (digest_value(index.find("manifest_sha256"), "stage manifest checksum") != expected_manifest)
        refuse("cloud stage manifest checksum does not match the launch request");
    const Json* files = index.find("files");
    if (!files || !files->is_array() || files->as_array().empty() ||
        files->as_array().size() > INVENTORY_LIMIT)
        refuse("cloud stage file inventory is missing or exceeds the safety limit");
    std::vector<IndexEntry> out;
    std::set<std::string> seen;
    const auto& records = files->as_array();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Json& record = records[i];
        if (!record.is_object()) refuse("cloud stage file record " + std::to_string(i) + " is invalid");
        const std::string path = path_of(record);
        check_normalized_relative(path);
        // Two records for one path would be moved to the same destination, the later replacing the
        // earlier.
        if (!seen.insert(path).second) refuse("cloud stage contains a duplicate path: " + path);
        IndexEntry entry{path, size_value(record.find("size"), "size for " + path),
                         digest_value(record.find("sha256"), "checksum for " + path)};
        out.push_back(std::move(entry));
    }
    // execute_stage hashes this file after the downloads, so its absence is reported before
    // anything is fetched.
    if (!seen.contains("manifest.json")) refuse("cloud stage does not contain manifest.json");
    return out;
}

// Checks every declared artifact before returning, so no upload starts when one of them fails.
// workdir must be a resolved path, because within compares it with resolved artifact paths.
ValidatedResult _validated_result_manifest(const fs::path& workdir) {
    ValidatedResult result;
    result.manifest = workdir / "result-manifest.json";
    if (!regular_not_link(result.manifest)) refuse("workflow exited successfully without result-manifest.json");
    std::string text;
    {
        const int fd = ::open(result.manifest.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) file_failure("result manifest could not be opened");
        char buffer[65536];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                ::close(fd);
                file_failure("result manifest could not be read");
            }
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
    }
    Json manifest;
    // Whatever the parser reports as a WorkerError is replaced by the one schema message.
    try {
        if (!is_valid_utf8(text)) refuse("result manifest has an unsupported schema");
        manifest = parse_json_text(text);
    } catch (const WorkerError&) {
        refuse("result manifest has an unsupported schema");
    }
    const Json* schema = manifest.find("schema_version");
    if (!manifest.is_object() || !schema || !schema->is_string() || schema->as_string() != "1.0")
        refuse("result manifest has an unsupported schema");
    const Json* status = manifest.find("status");
    if (!status || !status->is_string() || status->as_string() != "succeeded")
        refuse("result manifest does not report success");
    const Json* artifacts = manifest.find("artifacts");
    // Unlike the stage index, an empty list is accepted: a command may succeed without declaring
    // artifacts.
    if (!artifacts || !artifacts->is_array() || artifacts->as_array().size() > INVENTORY_LIMIT)
        refuse("result manifest artifact inventory is invalid");
    std::set<std::string> seen;
    const auto& records = artifacts->as_array();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Json& record = records[i];
        if (!record.is_object()) refuse("result artifact record " + std::to_string(i) + " is invalid");
        const std::string path = path_of(record);
        check_normalized_relative(path);
        // The manifest itself is uploaded under outputs/ by this name, so an artifact of the same
        // name would collide with it.
        if (path == "result-manifest.json" || !seen.insert(path).second)
            refuse("result manifest contains a duplicate or reserved path: " + path);
        const fs::path file = joined(workdir, path);
        if (!regular_not_link(file)) refuse("declared result artifact is missing or symbolic: " + path);
        std::error_code error;
        // regular_not_link looks only at the last component. If "out" is a link to a directory
        // elsewhere, "out/x" can still be a regular file; resolving the whole path exposes that.
        const fs::path resolved = fs::canonical(file, error);
        if (error || !within(resolved, workdir)) refuse("declared result artifact escapes the workspace: " + path);
        const std::int64_t declared_size = size_value(record.find("size_bytes"), "result size for " + path);
        const std::string declared_sha = digest_value(record.find("sha256"), "result checksum for " + path);
        std::int64_t actual_size = 0;
        const std::string actual_sha = sha256_of_file(resolved, &actual_size);
        if (actual_size != declared_size || actual_sha != declared_sha)
            refuse("declared result artifact failed local verification: " + path);
        result.artifacts.push_back({path, resolved, declared_size, declared_sha});
    }
    return result;
}

// The texts are filled in by position and must keep the order of the fields in StoreTexts. Each
// ends so that an object name can follow directly.
StoreTexts s3_texts() {
    return {"S3 metadata checksum for ", "S3 metadata checksum does not match the stage index: ",
            "S3 object size does not match the stage index: ", "downloaded S3 object failed checksum verification: ",
            "uploaded S3 artifact could not be verified: "};
}

StoreTexts gcs_texts() {
    return {"GCS metadata checksum for ", "GCS metadata checksum does not match the stage index: ",
            "GCS object size does not match the stage index: ", "downloaded GCS object failed checksum verification: ",
            "uploaded GCS artifact could not be verified: "};
}

StoreTexts blob_texts() {
    return {"Azure Blob metadata checksum for ", "Azure Blob metadata checksum does not match the stage index: ",
            "Azure Blob size does not match the stage index: ", "downloaded Azure Blob failed checksum verification: ",
            "uploaded Azure Blob could not be verified: "};
}

// Judges an entry by its name alone, the part before the first '=', so "A=b=c" is tested as "A";
// the value is not looked at. Entries without '=' are dropped.
std::vector<std::string> sanitized_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        if (!sensitive_environment_key(text.substr(0, equals))) out.emplace_back(text);
    }
    return out;
}

namespace {

// The command in `cwd` with `environment`, standard streams inherited; its
// exit status, or 256 minus the number of the signal that ended it.
int run_command(const std::vector<std::string>& command, const fs::path& cwd,
                const std::vector<std::string>& environment) {
    // The pointers refer to strings owned by command and environment, which stay alive throughout;
    // execve wants char* but does not write through them. Both arrays are built before the fork,
    // so the child need not allocate memory.
    std::vector<char*> argv;
    for (const std::string& item : command) argv.push_back(const_cast<char*>(item.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    std::string path_value;
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
        if (entry.starts_with("PATH=")) path_value = entry.substr(5);
    }
    envp.push_back(nullptr);
    // The executable is looked up on the child's own PATH, before the fork.
    std::string program = command.front();
    // A name containing a slash is used as given. The lookup changes only program; argv[0] stays
    // as the caller wrote it.
    if (program.find('/') == std::string::npos) {
        std::string found;
        // Named: the views below point into it.
        const std::string search = path_value.empty() ? "/usr/local/bin:/usr/bin:/bin" : path_value;
        for (std::string_view dir : split(search, ':')) {
            const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
            // Directories usually carry the execute permission too, so access alone would accept
            // one.
            if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) {
                found = candidate;
                break;
            }
        }
        if (found.empty()) file_failure("command not found");
        program = found;
    }
    // Tells a failed start from a command that itself exits with 127. A successful execve closes
    // the child's write end through O_CLOEXEC and the parent reads end of file; a failed one
    // leaves the child to send errno. The parent closes its own write end, or that end of file
    // would never come.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) file_failure("command could not be started");
    // Output still buffered here would otherwise appear after the command's own output on the
    // shared streams.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) file_failure("command could not be started");
    if (pid == 0) {
        ::close(report[0]);
        // execve returns only on failure, so the lines below are reached when either call fails,
        // with errno set by that call.
        if (::chdir(cwd.c_str()) == 0) ::execve(program.c_str(), argv.data(), envp.data());
        const int code = errno;
        [[maybe_unused]] const ssize_t put = ::write(report[1], &code, sizeof code);
        ::_exit(127);
    }
    ::close(report[1]);
    int code = 0;
    ssize_t got;
    // Waits until the command has started or failed to start, not until it ends.
    do got = ::read(report[0], &code, sizeof code);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // The child is collected even when it could not start, so it does not remain as a zombie once
    // the failure is thrown.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof code)) file_failure("command could not be started");
    // Signal 9 gives 247 and signal 15 gives 241; a command that exits with 247 by itself looks
    // the same to the caller.
    if (WIFSIGNALED(status)) return 256 - WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace

// Returns 0 only after the command has succeeded and each upload has been confirmed by the store.
int execute_stage(ObjectStore& store, const StoreTexts& texts, const StageLocation& location,
                  const std::string& manifest_sha256, const std::vector<std::string>& command) {
    if (command.empty()) refuse("cloud execution command is missing or invalid");
    // Arguments reach the child as C strings, so a NUL byte would silently cut one short.
    for (const std::string& item : command)
        if (item.find('\0') != std::string::npos) refuse("cloud execution command is missing or invalid");
    const std::string launch = digest_text(manifest_sha256, "launch manifest checksum");
    const std::string& prefix = location.prefix;

    const std::string index_name = prefix + "/stage.json";
    // An early way out when the store reports a size; without one, the bounded read below enforces
    // the limit.
    if (const auto reported = store.index_size(index_name); reported && *reported > static_cast<std::int64_t>(STAGE_INDEX_LIMIT))
        refuse("cloud stage index exceeds the safety limit");
    // One byte more than allowed is requested, so an index of exactly the limit can be told from a
    // longer one.
    const std::string index_bytes = store.read_limited(index_name, STAGE_INDEX_LIMIT + 1);
    if (index_bytes.size() > STAGE_INDEX_LIMIT) refuse("cloud stage index exceeds the safety limit");
    if (!is_valid_utf8(index_bytes)) throw WorkerError(BAD_JSON, "stage index is not UTF-8");
    const Json index = parse_json_text(index_bytes);
    if (!index.is_object()) refuse("cloud stage JSON must be an object");
    const std::vector<IndexEntry> entries = _validated_stage_index(index, launch);

    PrivateDirectory work;
    // Downloads arrive beside the working directory, not in it: any name in
    // it may be a bundle file's (".x.partial" too), which a temporary file
    // there would overwrite and then rename away. One name serves them all,
    // one download at a time, so that no file name is too long to take its
    // decoration; the same file system keeps the rename into place one step.
    PrivateDirectory downloads;
    const fs::path partial = downloads.path() / "download.partial";
    for (const IndexEntry& entry : entries) {
        const fs::path destination = joined(work.path(), entry.path);
        // The parent directories may not exist yet: weakly_canonical resolves the part that does
        // and normalizes the rest.
        const fs::path parent = fs::weakly_canonical(destination.parent_path());
        if (!within(parent, work.path())) refuse("cloud stage destination escapes the workspace");
        const std::string name = prefix + "/bundle/" + entry.path;
        const ObjectFacts facts = store.facts(name);
        // Absent metadata becomes an empty text, which digest_text refuses under the object's own
        // label.
        const std::string metadata =
            digest_text(facts.sha256_metadata.value_or(""), texts.metadata_label + name);
        // Digest and size as the store reports them are compared first, so an object known not to
        // match is not downloaded.
        if (metadata != entry.sha256) refuse(texts.metadata_mismatch + name);
        if (facts.size != entry.size) refuse(texts.size_mismatch + name);
        std::error_code error;
        // An index that lists both "a" and "a/b" cannot be laid out on disk and ends in a file
        // failure here or at the rename, depending on which comes first.
        fs::create_directories(destination.parent_path(), error);
        if (error) file_failure("stage directory could not be created");
        store.download(name, partial);
        std::int64_t size = 0;
        // The metadata is only what the store says; this hashes the bytes that actually arrived.
        const std::string sha = sha256_of_file(partial, &size);
        if (size != entry.size || sha != entry.sha256) {
            fs::remove(partial, error);
            refuse(texts.download_failed + name);
        }
        fs::rename(partial, destination, error);
        if (error) file_failure("staged file could not be moved into place");
    }
    // The loop compared manifest.json with its own index record only. This ties the file to the
    // checksum in the launch request.
    if (sha256_of_file(work.path() / "manifest.json") != launch) refuse("downloaded bundle manifest checksum mismatch");

    const int status = run_command(command, work.path(), sanitized_environment());
    if (status != 0) return status;

    const ValidatedResult result = _validated_result_manifest(work.path());
    // Reads the facts back after each upload, so an object counts as stored only when the store
    // reports the expected digest and size; absent metadata is a failure.
    auto upload = [&](const std::string& name, const fs::path& file, const std::string& sha) {
        std::int64_t local_size = 0;
        sha256_of_file(file, &local_size);
        store.upload(name, file, sha);
        const ObjectFacts facts = store.facts(name);
        if (!facts.sha256_metadata || lower(*facts.sha256_metadata) != sha || facts.size != local_size)
            refuse(texts.upload_unverified + name);
    };
    // The manifest goes up before the artifacts, and a refused upload leaves earlier ones in the
    // store, so the manifest's presence alone does not show that the outputs are complete.
    upload(prefix + "/outputs/result-manifest.json", result.manifest, sha256_of_file(result.manifest));
    for (const ResultArtifact& artifact : result.artifacts)
        upload(prefix + "/outputs/" + artifact.path, artifact.file, artifact.sha256);
    return 0;
}

}  // namespace quvela::worker
