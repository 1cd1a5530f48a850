/*
 * Tests bundle building at two levels: first build_bundle_directory with hand-made plans and JSON
 * run specifications, then, in the records namespace, BundleBuilder with real RunSpec records, the
 * catalogue and the compiler. Tests work in temporary directories owned by Fixture or Workspace,
 * read the built files back from disk, and match failures on the "Type: message" text that
 * error_text returns. Where a bundle's command is run, it runs in a staged copy, because running
 * writes result-manifest.json and outputs, and an unexpected file makes a later reuse of the
 * bundle fail.
 */
#include "workflows/bundle_builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "compute/protocol/contract_records.hpp"
#include "domain/records.hpp"
#include "core/digest.hpp"
#include "core/fs_guards.hpp"
#include "support/error_text.hpp"
#include "support/file_text.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"
#include "support/workflows/bundle_run.hpp"
#include "support/workflows/run_spec_json.hpp"
#include "workflows/compiler.hpp"
#include "workflows/entry_templates.hpp"
#include "workflows/provenance.hpp"

namespace quvela::workflows {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using quvela::testing::TempDir;
using testing::slurp;

using testing::input_ref;
using testing::RUN_ID;
using testing::run_spec_json;

using quvela::testing::write_file;

// A molecular-dynamics configuration in the form the configuration builder
// gives it, enough for the entry scripts.
BundlePlan md_plan(Json run_spec) {
    BundlePlan plan;
    plan.run_spec = run_spec;
    plan.workflow_script = "scripts/workflows/basic_md.py";
    plan.quvela_version = "0.1.0";
    // The lambda holds its own copy of run_spec, because the plan outlives this function's
    // parameter.
    plan.configure = [run_spec](const std::map<std::string, std::string>& staged) {
        JsonObject config{{"output", "outputs"},
                          {"execution_mode", run_spec.at("mode")},
                          {"run_spec_id", run_spec.at("id")},
                          {"engine", "gromacs"},
                          {"duration_ns", 10.0},
                          {"equilibration_ns", 0.1},
                          {"gpu", false},
                          {"random_seed", 42}};
        // Staged values arrive keyed by logical name, and "structure" alone is renamed: structure
        // -> inputs/structure/protein.pdb becomes "input": "inputs/structure/protein.pdb" in the
        // configuration, while "reference" keeps its name.
        for (const auto& [name, value] : staged) config.emplace_back(name == "structure" ? "input" : name, value);
        return Json(std::move(config));
    };
    // read_command and fetch_structure stay empty, so an existing manifest's command is compared
    // as it stands and a "pdb:" input is passed as a bare identifier unless a test sets a fetcher.
    return plan;
}

// The directories and the build call shared by the core tests. The members are public and mutable,
// so a test can point `source` at an altered copy of the resources before it builds.
struct Fixture {
    TempDir dir;
    // This path and `data` are initialised from `dir`, and members are initialised in declaration
    // order, so `dir` must stay first.
    fs::path output = dir / "bundles";
    fs::path source = quvela::testing::resource_dir();
    fs::path data = dir / "data";

    Fixture() {
        // output_entries() iterates this directory, and directory_iterator throws when it is
        // missing, so it has to exist even for tests whose build fails.
        fs::create_directories(output);
        // The record carries no coordinates, and readable_structure rejects the same text further
        // down. Builds from it still succeed, so a local file input is not held to the check that
        // a fetched structure must pass.
        write_file(data / "protein.pdb", "ATOM      1  N   MET A   1\n");
    }
    std::string uri(const std::string& name) const { return "file://" + (data / name).string(); }
    BuiltBundle build(const BundlePlan& plan) const { return build_bundle_directory(output, source, plan); }
    std::vector<std::string> output_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(output)) names.push_back(e.path().filename().string());
        // directory_iterator gives entries in no specified order, so the names are sorted before
        // tests compare them with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Computes the expected digest with Python's hashlib, so that the expectation does not come from
// the C++ hashing that the builder uses. The empty `end` keeps a newline out of the returned text.
std::string sha256_of(const std::string& bytes) {
    return quvela::testing::python_output("import hashlib, sys\nprint(hashlib.sha256(sys.stdin.buffer.read()).hexdigest(), end='')",
                                          bytes);
}

// Keeps the manifest's own order, so the ElementsAre checks on the result also pin the order in
// which artifacts are listed.
std::vector<std::string> artifact_paths_of(const Json& manifest) {
    std::vector<std::string> paths;
    for (const Json& a : manifest.at("artifacts").as_array()) paths.push_back(a.at("path").as_string());
    return paths;
}

using quvela::testing::error_text;

// Pins the per-workflow file lists, then their union, and finally compares that union with the
// resource tree on disk. Adding, removing or renaming a resource file therefore means changing the
// table and the counts here together.
TEST(BundleRuntimeFiles, PerWorkflowListsAndTheResourceInventory) {
    EXPECT_EQ(workflow_runtime_files("protein.basic_md").size(), 16u);
    EXPECT_EQ(workflow_runtime_files("protein.mutation_scan").size(), 21u);
    EXPECT_EQ(workflow_runtime_files("analysis.trajectory").size(), 2u);
    EXPECT_TRUE(workflow_runtime_files("custom.thing").empty());
    EXPECT_THAT(workflow_runtime_files("protein.structure_prediction"),
                ElementsAre("quvela/__init__.py", "quvela/workflows/provenance.py", "quvela/workflows/fasta.py",
                            "quvela/security.py", "quvela/report_safety.py", "execution/utils.py",
                            "scripts/__init__.py", "scripts/engines/__init__.py", "scripts/engines/esmfold_api.py",
                            "scripts/workflows/__init__.py", "scripts/workflows/structure_predict.py"));
    const auto& mutation = workflow_runtime_files("protein.mutation_scan");
    // The positions matter because the lists are in copy order, which the manifest's runtime
    // records follow after the configuration and the entry script.
    EXPECT_EQ(mutation[0], "quvela/workflows/provenance.py");
    EXPECT_EQ(mutation[1], "scripts/workflows/mutation_scan.py");
    EXPECT_EQ(mutation[2], "quvela/__init__.py");
    EXPECT_EQ(mutation[5], "quvela/security.py");
    EXPECT_EQ(mutation[7], "execution/utils.py");
    // A set drops duplicates, so equal sizes mean that no path is listed twice for this workflow.
    EXPECT_EQ(std::set<std::string>(mutation.begin(), mutation.end()).size(), mutation.size());

    const auto& all = all_runtime_files();
    // The union is smaller than the sum of the lists because shared files count once:
    // protein.basic_md and protein.mutation_scan alone list 16 + 21 = 37 paths, one more than the
    // 36 here.
    EXPECT_EQ(all.size(), 36u);
    EXPECT_EQ(all.front(), "quvela/security.py");
    EXPECT_EQ(all[2], "quvela/workflows/provenance.py");
    EXPECT_EQ(all.back(), "scripts/workflows/drug_discovery.py");

    // The folders that bundles draw on hold exactly these files (caches aside); programs the
    // control plane hands to an interpreter itself, such as the chemistry worker, live beside them.
    std::set<std::string> present;
    const fs::path root = quvela::testing::resource_dir();
    const std::set<std::string> bundle_folders{"quvela", "execution", "scripts"};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // At the top level a folder that bundles do not draw on is skipped whole;
        // disable_recursion_pending keeps the iterator from descending into the current entry. A
        // plain file at the top level is not skipped, so a stray one there makes the comparison
        // fail.
        if (it.depth() == 0 && it->is_directory() && !bundle_folders.contains(it->path().filename().string())) {
            it.disable_recursion_pending();
            continue;
        }
        // Python writes these folders when modules are imported in place, so their presence
        // depends on what has run before and says nothing about the inventory.
        if (it->is_directory() && it->path().filename() == "__pycache__") {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_directory()) present.insert(fs::relative(it->path(), root).generic_string());
    }
    // Set equality works in both directions: a listed file that is missing fails, and so does a
    // file on disk that no workflow lists.
    EXPECT_EQ(present, std::set<std::string>(all.begin(), all.end()));
    // symlink_status looks at the entry itself, so a link to a regular file fails here, where
    // fs::status would follow it and pass.
    for (const auto& path : all) EXPECT_EQ(fs::symlink_status(root / path).type(), fs::file_type::regular) << path;
}

// Builds one bundle with four kinds of input and checks each part of the manifest against the
// files on disk. The inputs are a local file with declared values, a bare identifier, the same
// file again without declared values, and a remote address.
TEST(BundleBuilderCore, ManifestRecordsInputsRuntimeAndMetadata) {
    Fixture f;
    const std::string content = slurp(f.data / "protein.pdb");
    const std::string digest = sha256_of(content);
    std::string upper = digest;
    // std::toupper is undefined for negative values, which a plain char may hold, hence the cast
    // to unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The first input declares its true digest in upper case and a wrong size of 999, so the build
    // has to accept either letter case and record the measured size. The remote input's digest is
    // 2 + 62 = 64 characters, the length of a SHA-256 in hex.
    const Json spec = run_spec_json("protein.basic_md", "demo",
                                    {input_ref("structure", f.uri("protein.pdb"), upper, 999),
                                     input_ref("reference", "pdb:6EQE"),
                                     input_ref("again", f.uri("protein.pdb"), nullptr, nullptr),
                                     input_ref("remote", "https://example.org/x.pdb", "ab" + std::string(62, 'c'), 5)});
    const BuiltBundle built = f.build(md_plan(spec));
    EXPECT_EQ(built.root, f.output / RUN_ID);
    EXPECT_EQ(built.manifest_path, f.output / RUN_ID / "manifest.json");
    const std::string manifest_bytes = slurp(built.manifest_path);
    // The digest covers the bytes as they lie on disk, so it can be checked without parsing the
    // manifest.
    EXPECT_EQ(built.manifest_sha256, sha256_of(manifest_bytes));
    const Json manifest = parse_json(manifest_bytes);
    // Parsing and writing again must give identical bytes. The manifest digest depends on this
    // canonical form, since another key order or spacing would change it for the same content.
    EXPECT_EQ(manifest_bytes, write_json(manifest, JsonFormat::canonical_utf8()));

    EXPECT_EQ(manifest.at("bundle_id").as_string(), RUN_ID);
    EXPECT_EQ(manifest.at("run_spec_id").as_string(), RUN_ID);
    EXPECT_EQ(manifest.at("schema_version").as_string(), "1.0");
    EXPECT_EQ(manifest.at("quvela_version").as_string(), "0.1.0");
    EXPECT_EQ(manifest.at("expected_outputs"), Json::array({"result-manifest.json"}));
    EXPECT_EQ(write_json(manifest.at("command")),
              "{\"arguments\":[\"workflow/entrypoint.py\"],\"environment\":{},\"executable\":\"python3\"}");
    EXPECT_EQ(manifest.at("workflow"),
              Json::object({{"id", "protein.basic_md"}, {"mode", "demo"}, {"version", "0.1.0"}}));
    EXPECT_EQ(manifest.at("resources"), spec.at("resources"));
    // run-spec.json is written in the same canonical form, and the manifest's run_spec_sha256 is
    // the digest of exactly these bytes.
    EXPECT_EQ(slurp(built.root / "run-spec.json"), write_json(spec, JsonFormat::canonical_utf8()));
    EXPECT_EQ(manifest.at("run_spec_sha256").as_string(), sha256_of(slurp(built.root / "run-spec.json")));

    const JsonArray& inputs = manifest.at("inputs").as_array();
    ASSERT_EQ(inputs.size(), 4u);
    // A copied input: the copy's real size and lower-case digest, whatever was declared.
    EXPECT_EQ(inputs[0], Json::object({{"bundle_path", "inputs/structure/protein.pdb"},
                                       {"logical_name", "structure"},
                                       {"sha256", digest},
                                       {"size_bytes", static_cast<std::int64_t>(content.size())},
                                       {"source_uri", f.uri("protein.pdb")}}));
    // Nothing was copied and nothing was declared for the identifier, so path, digest and size are
    // null rather than left out.
    EXPECT_EQ(inputs[1], Json::object({{"bundle_path", nullptr}, {"logical_name", "reference"}, {"sha256", nullptr},
                                       {"size_bytes", nullptr}, {"source_uri", "pdb:6EQE"}}));
    // The folder is named after the logical name, so two inputs that point at the same source file
    // get separate copies and cannot collide.
    EXPECT_EQ(inputs[2].at("bundle_path").as_string(), "inputs/again/protein.pdb");
    // A remote input is not downloaded, so there is nothing to measure and the declared size of 5
    // is carried over.
    EXPECT_EQ(inputs[3].at("size_bytes"), Json(5));
    EXPECT_EQ(slurp(built.root / "inputs/again/protein.pdb"), content);

    const Json config = parse_json(slurp(built.root / "workflow/config.json"));
    // The configuration receives what the workflow can use from the bundle root: a relative path
    // for a copied file, the identifier without its "pdb:" prefix, and a remote address unchanged.
    EXPECT_EQ(config.at("input").as_string(), "inputs/structure/protein.pdb");
    EXPECT_EQ(config.at("reference").as_string(), "6EQE");
    EXPECT_EQ(config.at("remote").as_string(), "https://example.org/x.pdb");

    const JsonArray& runtime = manifest.at("runtime").as_array();
    // The 16 files listed for protein.basic_md plus the generated configuration and entry script,
    // which come first: 16 + 2 = 18.
    ASSERT_EQ(runtime.size(), 18u);
    EXPECT_EQ(runtime[0].at("path").as_string(), "workflow/config.json");
    EXPECT_EQ(runtime[1].at("path").as_string(), "workflow/entrypoint.py");
    EXPECT_EQ(runtime[2].at("path").as_string(), "quvela/security.py");
    EXPECT_EQ(runtime[4].at("path").as_string(), "workflow/provenance.py");
    // The provenance module is moved to workflow/ rather than copied twice, so nothing may remain
    // at its resource path.
    EXPECT_FALSE(fs::exists(built.root / "quvela/workflows/provenance.py"));
    for (const Json& record : runtime) {
        const fs::path file = built.root / record.at("path").as_string();
        // Both the digest and the size are measured again from the bundle, so a record taken from
        // the resource file while the copy differed would fail.
        EXPECT_EQ(record.at("sha256").as_string(), sha256_file(file));
        EXPECT_EQ(record.at("size_bytes").as_int64(), static_cast<std::int64_t>(fs::file_size(file)));
    }
    EXPECT_EQ(slurp(built.root / "workflow/entrypoint.py"), render_entry_script("protein.basic_md", "demo", ""));
    // fs::is_empty throws for a missing path, so this also requires the build to have created the
    // folder, as the next line does for `environment`.
    EXPECT_TRUE(fs::is_empty(built.root / "outputs"));
    EXPECT_TRUE(fs::is_empty(built.root / "environment"));
    EXPECT_THAT(f.output_entries(), ElementsAre(RUN_ID));
}

// What lstat shows of a file that has been touched. A replaced file normally has a new inode, a
// rewrite moves mtime, and ctime moves even when the contents are the same or mtime has been set
// back.
struct FileState {
    ino_t inode;
    std::int64_t mtime_ns, ctime_ns;
    bool operator==(const FileState&) const = default;
};

// Records files and directories below `root`, keyed by relative path. The root directory's own
// state is left out, so a comparison covers what it contains.
std::map<std::string, FileState> snapshot(const fs::path& root) {
    std::map<std::string, FileState> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        // lstat describes a link itself, where stat would report the file it points at.
        lstat(e.path().c_str(), &st);
        // Seconds and nanoseconds are joined into one 64-bit count: 2 s and 5 ns give 2000000005.
        // Whole seconds would miss a rewrite made within the same second as the first build.
        out[fs::relative(e.path(), root).string()] = {
            st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
    }
    return out;
}

// The second build must verify what is there and return it. Equal snapshots mean that no entry
// below the output root was added, removed, replaced or rewritten in between.
TEST(BundleBuilderCore, BuildingTwiceReusesWithoutWriting) {
    Fixture f;
    const BundlePlan plan = md_plan(run_spec_json("protein.basic_md", "dry_run", {input_ref("structure", f.uri("protein.pdb"))}));
    const BuiltBundle first = f.build(plan);
    const auto before = snapshot(f.output);
    const BuiltBundle second = f.build(plan);
    EXPECT_EQ(second.manifest_sha256, first.manifest_sha256);
    EXPECT_EQ(second.root, first.root);
    EXPECT_EQ(snapshot(f.output), before);
}

// Each row damages a freshly built bundle in one way and expects the next build to refuse it with
// a particular message. The messages tell the checks apart, so a row also shows which check
// catches its change.
TEST(BundleBuilderCore, ReuseRefusesATamperedBundle) {
    struct Row {
        std::string name;
        std::function<void(const fs::path& root)> tamper;
        std::string error;
    };
    // Turns a change to the manifest into a tamper step. The result is written back in canonical
    // form, so the file still parses and the build gets as far as the check for the changed field
    // instead of stopping at "invalid JSON".
    auto edit_manifest = [](std::function<Json(const Json&)> change) {
        return [change](const fs::path& root) {
            const Json manifest = parse_json(slurp(root / "manifest.json"));
            write_file(root / "manifest.json", write_json(change(manifest), JsonFormat::canonical_utf8()));
        };
    };
    // The returned lambda keeps its own copy of the bytes, because a string_view would merely
    // refer to the caller's. A single harmless character, such as a trailing space in the
    // configuration, is enough to change the digest.
    auto append = [](const std::string& path, std::string_view bytes) {
        return [path, bytes = std::string(bytes)](const fs::path& root) {
            std::ofstream(root / path, std::ios::app) << bytes;
        };
    };
    const std::string root_text = "BUNDLE";  // placeholder for the bundle path in messages
    const std::vector<Row> rows{
        {"changed runtime file", append("scripts/workflows/basic_md.py", "#"), "ValueError: existing bundle runtime checksum mismatch"},
        {"changed configuration", append("workflow/config.json", " "), "ValueError: existing bundle runtime checksum mismatch"},
        {"changed entry script", append("workflow/entrypoint.py", "\n"), "ValueError: existing bundle runtime checksum mismatch"},
        {"missing runtime file", [](const fs::path& r) { fs::remove(r / "workflow/provenance.py"); },
         "ValueError: existing bundle runtime checksum mismatch"},
        {"changed input copy", append("inputs/structure/protein.pdb", "x"), "ValueError: existing bundle input checksum mismatch"},
        {"missing input copy", [](const fs::path& r) { fs::remove(r / "inputs/structure/protein.pdb"); },
         "ValueError: existing bundle input checksum mismatch"},
        {"missing manifest", [](const fs::path& r) { fs::remove(r / "manifest.json"); },
         "ValueError: existing bundle is incomplete: " + root_text},
        {"manifest not JSON", [](const fs::path& r) { write_file(r / "manifest.json", "{"); }, "ValueError: invalid JSON"},
        {"missing run spec", [](const fs::path& r) { fs::remove(r / "run-spec.json"); }, "FileError: existing bundle RunSpec not found"},
        {"changed run spec", [](const fs::path& r) { write_file(r / "run-spec.json", "{}"); },
         "ValueError: existing bundle RunSpec content mismatch"},
        {"extra file in workflow", [](const fs::path& r) { write_file(r / "workflow/json.py", "raise SystemExit(0)\n"); },
         "ValueError: existing bundle contains an unexpected file: workflow/json.py"},
        {"extra file in outputs", [](const fs::path& r) { write_file(r / "outputs/result-manifest.json", "{}"); },
         "ValueError: existing bundle contains an unexpected file: outputs/result-manifest.json"},
        {"link to a file", [](const fs::path& r) {
             // create_symlink fails when the name is taken, so the real file has to go first. The
             // expected error is the link one rather than a checksum mismatch, which means links
             // are refused before the runtime digests are compared.
             fs::remove(r / "scripts/workflows/basic_md.py");
             fs::create_symlink("/etc/hostname", r / "scripts/workflows/basic_md.py");
         }, "UnsafeSymlinkError: bundle contains a symlink: scripts/workflows/basic_md.py"},
        {"different version", edit_manifest([](const Json& m) { return m.with("quvela_version", "0.0.9"); }),
         "ValueError: existing bundle Quvela version mismatch"},
        {"other bundle id", edit_manifest([](const Json& m) { return m.with("bundle_id", "x"); }),
         "ValueError: existing bundle belongs to a different RunSpec"},
        {"other run spec id", edit_manifest([](const Json& m) { return m.with("run_spec_id", "x"); }),
         "ValueError: existing bundle belongs to a different RunSpec"},
        {"run spec digest", edit_manifest([](const Json& m) { return m.with("run_spec_sha256", std::string(64, '0')); }),
         "ValueError: existing bundle RunSpec checksum mismatch"},
        {"command", edit_manifest([](const Json& m) { return m.with("command", m.at("command").with("executable", "python")); }),
         "ValueError: existing bundle command mismatch"},
        {"workflow", edit_manifest([](const Json& m) { return m.with("workflow", m.at("workflow").with("mode", "real")); }),
         "ValueError: existing bundle workflow metadata mismatch"},
        {"resources", edit_manifest([](const Json& m) { return m.with("resources", m.at("resources").with("gpus", 1)); }),
         "ValueError: existing bundle resource metadata mismatch"},
        {"environment", edit_manifest([](const Json& m) { return m.with("environment", Json::object()); }),
         "ValueError: existing bundle environment metadata mismatch"},
        {"checkpoint policy", edit_manifest([](const Json& m) { return m.with("checkpoint_policy", nullptr); }),
         "ValueError: existing bundle checkpoint policy mismatch"},
        {"runtime empty", edit_manifest([](const Json& m) { return m.with("runtime", Json::array()); }),
         "ValueError: existing bundle runtime manifest is missing"},
        {"runtime record not an object", edit_manifest([](const Json& m) { return m.with("runtime", Json::array({1})); }),
         "ValueError: existing bundle runtime manifest is invalid"},
        {"runtime path not text", edit_manifest([](const Json& m) {
             // A record that is an object but has the wrong type inside gets its own message,
             // different from the row above, where the list entry is a bare number.
             return m.with("runtime", Json::array({Json::object({{"path", 1}, {"sha256", "x"}})}));
         }), "ValueError: existing bundle runtime record is invalid"},
        {"runtime path outside", edit_manifest([](const Json& m) {
             // Two steps up from the bundle root leave the bundle, so the path is refused as such
             // and not reported as a missing or changed file.
             return m.with("runtime", Json::array({Json::object({{"path", "../../x"}, {"sha256", "x"}})}));
         }), "PathOutsideRootError: path escapes configured root: "},
        {"output contract", edit_manifest([](const Json& m) { return m.with("expected_outputs", Json::array()); }),
         "ValueError: existing bundle output contract mismatch"},
        {"input count", edit_manifest([](const Json& m) { return m.with("inputs", Json::array()); }),
         "ValueError: existing bundle input manifest mismatch"},
        {"unknown input", edit_manifest([](const Json& m) {
             // The altered record replaces the single input, so the count still matches and the
             // name is the one thing left to object to.
             return m.with("inputs", Json::array({m.at("inputs").at(0).with("logical_name", "other")}));
         }), "ValueError: existing bundle contains an unknown input"},
        {"input source", edit_manifest([](const Json& m) {
             // Count and logical name agree here, which leaves the source address as the
             // difference that has to be caught.
             return m.with("inputs", Json::array({m.at("inputs").at(0).with("source_uri", "file:///elsewhere.pdb")}));
         }), "ValueError: existing bundle input source mismatch"},
    };
    // The Fixture is created inside the loop, so no row sees the damage done by an earlier one.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        const BundlePlan plan =
            md_plan(run_spec_json("protein.basic_md", "demo", {input_ref("structure", f.uri("protein.pdb"))}));
        const BuiltBundle built = f.build(plan);
        row.tamper(built.root);
        std::string expected = row.error;
        // The bundle path differs for each Fixture, so the placeholder in the table is replaced
        // with the real path once the bundle exists.
        if (auto at = expected.find(root_text); at != std::string::npos) expected.replace(at, root_text.size(), built.root.string());
        // A prefix match, since some messages go on with text that depends on the run, such as the
        // path after "path escapes configured root: ".
        EXPECT_THAT(error_text([&] { f.build(plan); }), ::testing::StartsWith(expected));
        // A refusal must leave the bundle where it is: the builder neither deletes a bundle that
        // it cannot verify nor builds a new one over it.
        EXPECT_TRUE(fs::exists(built.root));
    }
}

// The link leads to a complete, unchanged bundle, so the contents would pass verification. The
// refusal rests on the root being a link.
TEST(BundleBuilderCore, ABundleRootThatIsALinkIsRefused) {
    Fixture f;
    const BundlePlan plan = md_plan(run_spec_json("protein.basic_md", "demo", {}));
    const BuiltBundle built = f.build(plan);
    fs::rename(built.root, f.dir / "moved");
    fs::create_directory_symlink(f.dir / "moved", built.root);
    EXPECT_EQ(error_text([&] { f.build(plan); }),
              "UnsafeSymlinkError: bundle root cannot be a symlink: " + built.root.string());
}

// A bundle built under one version is not reused or rebuilt under another. The same run fails
// until the old bundle is gone, and the caller learns why.
TEST(BundleBuilderCore, ReuseFollowsTheCurrentVersion) {
    Fixture f;
    BundlePlan plan = md_plan(run_spec_json("protein.basic_md", "demo", {}));
    f.build(plan);
    plan.quvela_version = "0.2.0";
    EXPECT_EQ(error_text([&] { f.build(plan); }), "ValueError: existing bundle Quvela version mismatch");
}

// A real run's "pdb:" input becomes a file of the bundle, bound by the
// digest of the bytes served and recorded with the address they came from;
// other modes pass the bare identifier and fetch nothing.
TEST(BundleBuilderCore, ARealRunFetchesItsPdbStructureIntoTheBundle) {
    Fixture f;
    const std::string cif = slurp(fs::path(QUVELA_SOURCE_DIR) / "tests/fixtures/protein/met-enkephalin.cif");
    std::vector<std::string> asked;
    // Records each identifier it is asked for, so the test can see both that the "pdb:" prefix was
    // removed and how often a fetch took place.
    const StructureFetch fetch = [&](const std::string& id) {
        asked.push_back(id);
        return FetchedStructure{id + ".cif", cif, "http://127.0.0.1:9/download/" + id + ".cif"};
    };
    BundlePlan plan = md_plan(run_spec_json("protein.basic_md", "real", {input_ref("structure", "pdb:6EQE")}));
    plan.fetch_structure = fetch;
    const BuiltBundle built = f.build(plan);
    EXPECT_EQ(asked, std::vector<std::string>{"6EQE"});
    const Json manifest = parse_json(slurp(built.manifest_path));
    const Json& input = manifest.at("inputs").at(0);
    // The address the run gave and the address the bytes came from are kept apart: source_uri
    // stays "pdb:6EQE", and retrieved_from holds the download location.
    EXPECT_EQ(input.at("source_uri"), Json("pdb:6EQE"));
    EXPECT_EQ(input.at("bundle_path"), Json("inputs/structure/6EQE.cif"));
    EXPECT_EQ(input.at("retrieved_from"), Json("http://127.0.0.1:9/download/6EQE.cif"));
    EXPECT_EQ(input.at("sha256"), Json(sha256_of(cif)));
    EXPECT_EQ(input.at("size_bytes"), Json(static_cast<std::int64_t>(cif.size())));
    EXPECT_EQ(slurp(built.root / "inputs/structure/6EQE.cif"), cif);
    EXPECT_EQ(parse_json(slurp(built.root / "workflow/config.json")).at("input"), Json("inputs/structure/6EQE.cif"));
    // Built again, the bundle is reused as it stands: nothing is fetched twice.
    f.build(plan);
    // The count is still 1 after the second build, so reuse relies on the copy in the bundle and
    // its recorded digest and does not need the structure service.
    EXPECT_EQ(asked.size(), 1u);
}

// Covers three ways a fetch can fail: the fetcher throws, the served bytes are no structure, or
// they differ from the digest declared by the run. In all three the message names the entry and
// the output root stays empty.
TEST(BundleBuilderCore, AStructureThatCannotBeFetchedOrReadFailsTheBuildNamingTheEntry) {
    Fixture f;
    const std::string cif = slurp(fs::path(QUVELA_SOURCE_DIR) / "tests/fixtures/protein/met-enkephalin.cif");
    const std::string offline =
        "The structure of PDB entry 6EQE could not be downloaded: http://127.0.0.1:9/download could not be reached.";
    struct Row {
        std::string name;
        StructureFetch fetch;
        // Empty means that the run declares no digest, which is passed on below as a JSON null.
        std::optional<std::string> declared_sha;
        std::string error;
    };
    // The first fetcher needs its explicit return type: its body just throws, so the deduced type
    // would be void and it would not convert to StructureFetch. The last row serves a readable
    // structure, so the declared digest of 64 'a' characters is what fails it.
    const std::vector<Row> rows{
        {"offline", [&](const std::string&) -> FetchedStructure { throw OrchestrationError(offline); }, std::nullopt,
         "OrchestrationError: " + offline},
        {"not a structure",
         [](const std::string& id) { return FetchedStructure{id + ".cif", "<html>maintenance</html>", "http://x/" + id}; },
         std::nullopt,
         "OrchestrationError: The file served for PDB entry 6EQE (http://x/6EQE) is not a readable structure. Choose a "
         "local PDB/mmCIF structure instead."},
        {"another digest", [&](const std::string& id) { return FetchedStructure{id + ".cif", cif, "http://x/" + id}; },
         std::string(64, 'a'),
         "OrchestrationError: The structure served for PDB entry 6EQE does not match the SHA-256 the run was given."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BundlePlan plan =
            md_plan(run_spec_json("protein.basic_md", "real", {input_ref("structure", "pdb:6EQE", row.declared_sha ? Json(*row.declared_sha) : Json())}));
        plan.fetch_structure = row.fetch;
        EXPECT_EQ(error_text([&] { f.build(plan); }), row.error);
        // The rows share one Fixture, so this also shows that a failed build leaves neither a
        // bundle nor a partial directory for the next row to meet.
        EXPECT_TRUE(f.output_entries().empty());
    }
}

// The extension in the file name selects the format, and the contents are then judged by that
// format alone.
TEST(BundleBuilderCore, ReadableStructures) {
    const std::string cif = slurp(fs::path(QUVELA_SOURCE_DIR) / "tests/fixtures/protein/met-enkephalin.cif");
    const std::string pdb = slurp(fs::path(QUVELA_SOURCE_DIR) / "tests/fixtures/protein/met-enkephalin.pdb");
    struct Row {
        std::string file;
        std::string bytes;
        bool readable;
    };
    // Beyond the swapped formats, the rejected rows show that a header is not enough: an atom_site
    // loop without data rows and an ATOM record that ends before its coordinates both fail, as do
    // a web page and an empty file.
    for (const Row& row : std::vector<Row>{
             {"6EQE.cif", cif, true},
             {"6EQE.pdb", pdb, true},
             // Each read by its own format only.
             {"6EQE.pdb", cif, false},
             {"6EQE.cif", pdb, false},
             {"6EQE.cif", "data_X\nloop_\n_atom_site.id\n", false},
             {"6EQE.pdb", "ATOM      1  N   MET A   1\n", false},
             {"6EQE.pdb", "<!DOCTYPE html><p>Not found</p>", false},
             {"6EQE.cif", "", false},
         }) {
        // The trace shows at most the first 24 characters, so a failure does not print a whole
        // structure file. substr(0, 24) is also valid for the empty string.
        SCOPED_TRACE(row.file + ": " + row.bytes.substr(0, 24));
        EXPECT_EQ(readable_structure(row.file, row.bytes), row.readable);
    }
}

// Each row names one unusable local input and the exact error it must give. Most messages carry
// the logical name, so that the user can tell which input to correct.
TEST(BundleBuilderCore, InputFaults) {
    Fixture f;
    // The target is the valid protein.pdb, so being a link is the one reason left to refuse this
    // input.
    fs::create_symlink(f.data / "protein.pdb", f.data / "linked.pdb");
    fs::create_directory(f.data / "folder");
    struct Row {
        Json input;
        std::string error;
    };
    // The declared digest of 64 'a' characters has the right length but is not the file's. In the
    // last row, "host" stands where a local file URI has nothing between the second and third
    // slash, so the address is refused before any file is looked for.
    for (const Row& row : std::vector<Row>{
             {input_ref("structure", f.uri("linked.pdb")),
              "WorkflowValidationError: symbolic-link input is forbidden: structure"},
             {input_ref("structure", f.uri("protein.pdb"), std::string(64, 'a')),
              "WorkflowValidationError: input checksum mismatch: structure"},
             {input_ref("structure", f.uri("missing.pdb")),
              "OrchestrationError: Input \"structure\" names a file that does not exist: " + (f.data / "missing.pdb").string() +
                  ". Choose the file again."},
             {input_ref("structure", f.uri("folder")),
              "OrchestrationError: Input \"structure\" is not a regular file: " + (f.data / "folder").string() + ". Choose a file."},
             {input_ref("structure", "file://host/protein.pdb"), "ValueError: value must be an unqualified local file URI"},
         }) {
        SCOPED_TRACE(row.error);
        EXPECT_EQ(error_text([&] { f.build(md_plan(run_spec_json("protein.basic_md", "demo", {row.input}))); }), row.error);
        // No row may leave a partial directory or a bundle behind, and the rows share one output
        // root, so a leftover would also show up in those that follow.
        EXPECT_TRUE(f.output_entries().empty());
    }
}

// The first input is good and the second is missing, so the failure must not leave behind the
// parts of the bundle that belong to the first.
TEST(BundleBuilderCore, AFailureWhileCopyingTheSecondInputLeavesNothing) {
    Fixture f;
    const Json spec = run_spec_json("protein.basic_md", "demo",
                                    {input_ref("structure", f.uri("protein.pdb")), input_ref("second", f.uri("gone.pdb"))});
    EXPECT_THAT(error_text([&] { f.build(md_plan(spec)); }), HasSubstr("Input \"second\" names a file that does not exist"));
    EXPECT_TRUE(f.output_entries().empty());
    // The next build starts afresh.
    write_file(f.data / "gone.pdb", "HETATM\n");
    // The same run succeeds once the file exists, so the earlier failure has not blocked its id.
    EXPECT_NO_THROW(f.build(md_plan(spec)));
}

// Goes through three states of the resource tree in turn: a listed file is missing, it is a link,
// and its folder is a link that leads out of the tree.
TEST(BundleBuilderCore, MissingOrLinkedRuntimeFilesAreUnavailable) {
    Fixture f;
    TempDir fixture;
    // The test removes and replaces resource files, so it works on a copy and leaves alone the
    // tree that other tests read.
    fs::copy(quvela::testing::resource_dir(), fixture.path() / "resources", fs::copy_options::recursive);
    f.source = fixture.path() / "resources";
    fs::remove(f.source / "scripts/engines/openmm_runner.py");
    const BundlePlan plan = md_plan(run_spec_json("protein.basic_md", "demo", {}));
    EXPECT_EQ(error_text([&] { f.build(plan); }),
              "FileError: required workflow runtime file is unavailable: scripts/engines/openmm_runner.py");
    // The link points at a real file inside the same resource root, and the build still reports it
    // as unavailable, so a runtime file has to be a regular file itself.
    fs::create_symlink(f.source / "scripts/engines/gromacs_runner.py", f.source / "scripts/engines/openmm_runner.py");
    EXPECT_EQ(error_text([&] { f.build(plan); }),
              "FileError: required workflow runtime file is unavailable: scripts/engines/openmm_runner.py");
    fs::remove(f.source / "scripts/engines/openmm_runner.py");
    fs::copy(f.source / "scripts/engines/gromacs_runner.py", f.dir / "outside.py");
    // fs::rename cannot move a directory to another filesystem, so both temporary directories have
    // to lie on the same one.
    fs::rename(f.source / "scripts/engines", f.dir / "engines");
    // The scripts in the moved folder are regular files, but their paths now resolve outside the
    // source root. This gives the path error instead of the "unavailable" one, so checking the
    // last path component alone would not be enough.
    fs::create_directory_symlink(f.dir / "engines", f.source / "scripts/engines");
    EXPECT_THAT(error_text([&] { f.build(plan); }), ::testing::StartsWith("PathOutsideRootError: path escapes configured root: "));
    EXPECT_TRUE(f.output_entries().empty());
}

// Cleanup has to tell four neighbours apart: a partial of this run that nobody holds, one that is
// locked, one that belongs to another run, and a name without the ".partial" ending. Just the
// first may be removed while the lock is held.
TEST(BundleBuilderCore, AbandonedPartialsOfTheRunAreRemovedLiveOnesKept) {
    Fixture f;
    const std::string run = RUN_ID;
    // A partial is named ".<run id>.<32 characters>.partial". The fixed parts at both ends are
    // what tie it to its run and mark it as a partial.
    const fs::path abandoned = f.output / ("." + run + "." + std::string(32, 'a') + ".partial");
    const fs::path live = f.output / ("." + run + "." + std::string(32, 'b') + ".partial");
    const fs::path other_run = f.output / (".0b6e1b52-8a0e-4d63-bc1f-2f1e5d6c7b8a." + std::string(32, 'c') + ".partial");
    const fs::path lookalike = f.output / ("." + run + ".tmp");
    for (const auto& p : {abandoned, live, other_run, lookalike}) write_file(p / "inputs/x", "x");
    // A build in progress holds the lock on its own partial.
    const int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    f.build(md_plan(run_spec_json("protein.basic_md", "demo", {})));
    EXPECT_FALSE(fs::exists(abandoned));
    // The file inside is checked as well as the directory, since a cleanup that emptied a live
    // partial would ruin the build that is using it.
    EXPECT_TRUE(fs::exists(live / "inputs/x"));
    EXPECT_TRUE(fs::exists(other_run));
    EXPECT_TRUE(fs::exists(lookalike));
    ::close(held);
    // Reuse cleans up too, once the lock is gone.
    f.build(md_plan(run_spec_json("protein.basic_md", "demo", {})));
    // Closing the last descriptor released the lock, so the partial now counts as abandoned. The
    // bundle already existed, so it was the reuse path that removed it.
    EXPECT_FALSE(fs::exists(live));
}

// Starts four builds of one run at nearly the same moment. Each must either return the common
// digest or report that its final move failed, and one bundle must remain. Every round needs a
// fresh Fixture, because an existing bundle would turn all four builds into reuse.
TEST(BundleBuilderCore, ConcurrentBuildsOfOneRunEndWithOneBundle) {
    for (int round = 0; round < 3; ++round) {
        Fixture f;
        // 8 MiB of input (8 << 20 = 8388608 bytes) gives every builder copying and hashing to do,
        // which widens the time in which the builds overlap.
        write_file(f.data / "big.bin", std::string(8 << 20, 'q'));
        const BundlePlan plan = md_plan(run_spec_json("protein.basic_md", "demo", {input_ref("structure", f.uri("big.bin"))}));
        constexpr int BUILDERS = 4;
        // A start barrier: each thread adds one and spins until all four have arrived, so that
        // thread start-up time does not spread the builds out.
        std::atomic<int> ready{0};
        // Each thread writes just its own slot in vectors that are sized beforehand, so no lock is
        // needed, and join() makes the results visible to the main thread.
        std::vector<std::string> digests(BUILDERS), errors(BUILDERS);
        std::vector<std::thread> threads;
        for (int i = 0; i < BUILDERS; ++i) {
            // `i` is captured by value, because the loop changes it while earlier threads are
            // still running.
            threads.emplace_back([&, i] {
                ++ready;
                while (ready < BUILDERS) std::this_thread::yield();
                try {
                    digests[i] = f.build(plan).manifest_sha256;
                } catch (const std::exception& e) {
                    errors[i] = e.what();
                }
            });
        }
        for (auto& t : threads) t.join();
        std::set<std::string> distinct;
        for (int i = 0; i < BUILDERS; ++i) {
            // An empty digest means that the build threw. The accepted reason is that another
            // build had put its bundle in place first, so the rename found the name taken.
            if (!digests[i].empty()) distinct.insert(digests[i]);
            else EXPECT_THAT(errors[i], HasSubstr("cannot move bundle into place")) << errors[i];
        }
        // Exactly one distinct digest says two things: at least one build succeeded, and the
        // successful ones agree.
        EXPECT_EQ(distinct.size(), 1u);
        EXPECT_THAT(f.output_entries(), ElementsAre(RUN_ID));
        // With the bundle in place, a further build reuses it and reports the digest that the
        // racing builds returned.
        EXPECT_EQ(*distinct.begin(), f.build(plan).manifest_sha256);
    }
}

// Walks one output root through the states that discard can meet: no bundle, a bundle with a link
// inside, a good bundle, a plain file under the run's name, and links under that name that lead
// inside and outside the root.
TEST(BundleBuilderCore, Discard) {
    Fixture f;
    EXPECT_FALSE(discard_bundle_directory(f.output, RUN_ID));
    const BuiltBundle built = f.build(md_plan(run_spec_json("protein.basic_md", "demo", {})));
    // A link anywhere in the bundle makes discard refuse before it deletes anything, which the
    // manifest still being there confirms.
    fs::create_symlink("/etc", built.root / "environment/etc");
    EXPECT_EQ(error_text([&] { discard_bundle_directory(f.output, RUN_ID); }),
              "UnsafeSymlinkError: bundle contains a symlink: environment/etc");
    EXPECT_TRUE(fs::exists(built.root / "manifest.json"));
    fs::remove(built.root / "environment/etc");
    EXPECT_TRUE(discard_bundle_directory(f.output, RUN_ID));
    EXPECT_TRUE(f.output_entries().empty());
    // A file under the run's id is not a bundle, so it is reported as an error and neither deleted
    // nor treated as "none", which would return false.
    write_file(f.output / RUN_ID, "not a directory");
    EXPECT_EQ(error_text([&] { discard_bundle_directory(f.output, RUN_ID); }),
              "ValueError: review bundle path is not a regular directory");
    fs::remove(f.output / RUN_ID);
    fs::create_directory(f.output / "elsewhere");
    write_file(f.output / "elsewhere/keep", "x");
    // The link leads to a directory inside the output root, so its target passes the containment
    // check and the refusal comes from the entry not being a real directory.
    fs::create_directory_symlink(f.output / "elsewhere", f.output / RUN_ID);
    EXPECT_EQ(error_text([&] { discard_bundle_directory(f.output, RUN_ID); }),
              "ValueError: review bundle path is not a regular directory");
    fs::remove(f.output / RUN_ID);
    // The same kind of link, now leading out of the output root, fails earlier with the path
    // error. The two messages show that containment is checked before the type of the entry.
    fs::create_directory_symlink(f.data, f.output / RUN_ID);
    EXPECT_THAT(error_text([&] { discard_bundle_directory(f.output, RUN_ID); }),
                ::testing::StartsWith("PathOutsideRootError: path escapes configured root: "));
    // The directories behind both links must be untouched, since following a link while removing
    // would have deleted their contents.
    EXPECT_TRUE(fs::exists(f.output / "elsewhere/keep"));
    EXPECT_TRUE(fs::exists(f.data / "protein.pdb"));
}

// Builds a bundle in each mode that runs no science, executes its command in a staged copy, and
// checks the result manifest against the run specification.
TEST(BundleBuilderCore, NonScientificBundlesRunAndVerify) {
    for (const char* mode : {"demo", "dry_run", "synthetic"}) {
        SCOPED_TRACE(mode);
        Fixture f;
        const Json spec = run_spec_json("protein.basic_md", mode, {input_ref("structure", f.uri("protein.pdb"))});
        const BuiltBundle built = f.build(md_plan(spec));
        // Backends run a staged copy; the bundle itself stays as built.
        const fs::path staged = f.dir / "stage";
        fs::copy(built.root, staged, fs::copy_options::recursive);
        const auto run = testing::run_bundle_command(staged);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const Json manifest = parse_json(slurp(staged / "result-manifest.json"));
        EXPECT_NO_THROW(validate_result_provenance(manifest.at("provenance"), spec));
        // The result names the digest of the bundle manifest it was produced from, which ties the
        // result to these exact inputs and scripts.
        EXPECT_EQ(manifest.at("provenance").at("code").at("bundle_manifest_sha256").as_string(), built.manifest_sha256);
    }
}


// ---------------------------------------------------------------------------
// BundleBuilder over the real catalogue, compiler and configuration builders;
// every built bundle is run as the backends run it, by Debian's python3.

namespace records {

using domain::ExecutionMode;
using domain::InputRef;
using domain::RunSpec;

// The counterpart of Fixture for real records: it writes input files, prepares altered resource
// trees and makes builders. `dir` comes first because `data` is initialised from it.
struct Workspace {
    TempDir dir;
    fs::path data = dir / "data";
    Workspace() { fs::create_directories(data); }

    // Writes the file and returns a reference to it without a declared digest or size. The default
    // content is plain text and no valid scientific file, which the test of the shipped scripts
    // relies on.
    InputRef file_input(const std::string& name, const std::string& file, std::string_view content = "data\n") const {
        write_file(data / file, content);
        InputRef ref;
        ref.logical_name = name;
        ref.uri = "file://" + (data / file).string();
        return ref;
    }
    // A copy of the resource root in which some workflow scripts are fixtures.
    fs::path source_with(const std::map<std::string, std::string>& scripts) const {
        const fs::path root = dir / "resources";
        // The tree is copied once per Workspace, so scripts replaced by an earlier call stay
        // replaced. A test that needs an untouched tree beside its own scripts needs a new
        // Workspace.
        if (!fs::exists(root)) fs::copy(quvela::testing::resource_dir(), root, fs::copy_options::recursive);
        for (const auto& [path, source] : scripts) write_file(root / path, source);
        return root;
    }
    // Every call makes a new builder over the same output root, so whatever a second build finds
    // comes from disk and not from memory. The constructor creates the nested folder, which does
    // not exist at first.
    BundleBuilder builder(const fs::path& source = quvela::testing::resource_dir()) const {
        return BundleBuilder(dir / "data-dir/bundles", WorkflowCompiler(), source);
    }
};

// Fills in a run and passes it through domain::build, so that tests start from a record in its
// finished form. The version must match the catalogue's, as a build with another version is
// refused.
RunSpec run_of(std::string workflow, ExecutionMode mode, std::vector<InputRef> inputs, Json parameters = Json::object(),
               std::int64_t gpus = 0) {
    RunSpec run;
    run.project_id = Uuid::random_v4();
    run.workflow_id = std::move(workflow);
    run.workflow_version = "0.1.0";
    run.mode = mode;
    run.inputs = std::move(inputs);
    run.parameters = std::move(parameters);
    run.resources.gpus = gpus;
    return domain::build(run);
}

// The docking box used for the three workflows that take a receptor or candidates together with
// ligands: drug.protein_ligand, enzyme.discovery and drug.virtual_screening.
const Json BOX = Json::object({{"center", Json::array({1.0, 2.0, 3.0})},
                                {"box_size", Json::array({20, 20, 20})},
                                {"protonation_reviewed", true}});

// One valid run of every workflow of the catalogue, in the order of the
// runtime-file table.
std::vector<RunSpec> one_run_per_workflow(const Workspace& w) {
    // Other tests pick runs from the list below by index (0, 1, 2, 4 and 8), so inserting or
    // moving an entry changes which workflow they test. The input files live in `w`, which has to
    // outlive the use of the runs.
    const std::string fasta = ">prot\nMKTAYIAKQRQISFVKSHFSRQ\n";
    return {
        run_of("protein.basic_md", ExecutionMode::real, {w.file_input("structure", "protein.pdb")}),
        run_of("analysis.trajectory", ExecutionMode::real,
               {w.file_input("topology", "top.pdb"), w.file_input("trajectory", "traj.dcd")}),
        run_of("drug.protein_ligand", ExecutionMode::real,
               {w.file_input("receptor", "rec.pdbqt"), w.file_input("ligand", "lig.sdf")}, BOX),
        run_of("protein.structure_prediction", ExecutionMode::real, {w.file_input("fasta", "prot.fasta", fasta)}),
        run_of("chemistry.qmmm", ExecutionMode::real, {w.file_input("frames", "scan.xyz")}),
        run_of("sampling.enhanced", ExecutionMode::real, {w.file_input("run_input", "run.tpr")},
               Json::object({{"atoms", "1,2"}})),
        run_of("protein.design", ExecutionMode::real, {w.file_input("target", "target.pdb")},
               Json::object({{"contigs", "A1-50/0 20-30"},
                             {"rfdiffusion_script", "/opt/RFdiffusion/scripts/run_inference.py"},
                             {"rfdiffusion_model_directory", "/opt/RFdiffusion/models"},
                             {"protein_mpnn_script", "/opt/ProteinMPNN/protein_mpnn_run.py"}}),
               1),
        run_of("protein.membrane", ExecutionMode::real, {w.file_input("protein", "oriented.pdb")}, Json::object(), 1),
        run_of("protein.mutation_scan", ExecutionMode::real,
               {w.file_input("base_fasta", "base.fasta", fasta), w.file_input("mutations", "mutations.csv", "A5G\n")}),
        run_of("nucleic.aptamer", ExecutionMode::real, {}),
        run_of("materials.discovery", ExecutionMode::real, {}, Json::object({{"element", "Cu"}})),
        run_of("materials.wc_co", ExecutionMode::real, {}),
        run_of("protein.coarse_grained", ExecutionMode::real, {w.file_input("system_archive", "system.zip")},
               Json::object(), 1),
        run_of("enzyme.discovery", ExecutionMode::real,
               {w.file_input("candidate_archive", "candidates.zip"), w.file_input("ligand", "substrate.sdf")}, BOX),
        run_of("drug.virtual_screening", ExecutionMode::real,
               {w.file_input("receptor", "rec.pdbqt"), w.file_input("library", "library.smi")}, BOX),
    };
}

// Runs the bundle's own command in a copy, as a backend does, so that the bundle stays as it was
// built.
testing::BundleRun run_staged(const compute::JobBundle& bundle, const fs::path& stage) {
    // fs::copy reports an error when a target file exists and no overwrite option is given, and
    // old outputs would mix with new ones, so an earlier stage is removed first. remove_all does
    // nothing when there is none.
    fs::remove_all(stage);
    fs::copy(bundle.root, stage, fs::copy_options::recursive);
    return testing::run_bundle_command(stage, bundle.command.arguments);
}

Json result_manifest(const fs::path& stage) { return parse_json(slurp(stage / "result-manifest.json")); }

// Follows a run through BundleBuilder: the returned record must agree with the run and the files
// on disk, and the staged command must then produce a result that makes no scientific claim.
TEST(BundleBuilder, NonScientificRunsOfMolecularDynamicsVerify) {
    for (ExecutionMode mode : {ExecutionMode::demo, ExecutionMode::dry_run, ExecutionMode::synthetic}) {
        const std::string mode_text(domain::to_text(mode));
        SCOPED_TRACE(mode_text);
        Workspace w;
        const RunSpec run = run_of("protein.basic_md", mode, {w.file_input("structure", "protein.pdb")});
        const compute::JobBundle bundle = w.builder().build(run);
        EXPECT_EQ(bundle.id, run.id);
        EXPECT_EQ(bundle.run_spec_id, run.id);
        // The bundle belongs to a run and not yet to an attempt, so the builder leaves this field
        // unset.
        EXPECT_FALSE(bundle.attempt_id);
        EXPECT_EQ(bundle.manifest_path, bundle.root + "/manifest.json");
        EXPECT_EQ(bundle.manifest_sha256, sha256_file(bundle.manifest_path));
        EXPECT_EQ(bundle.command.executable, "python3");
        EXPECT_THAT(bundle.command.arguments, ElementsAre("workflow/entrypoint.py"));
        EXPECT_EQ(bundle.resources, run.resources);

        const fs::path stage = w.dir / "stage";
        const auto result = run_staged(bundle, stage);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const Json manifest = result_manifest(stage);
        // The result manifest is canonical ASCII, unlike the bundle's manifest.json, which is
        // canonical UTF-8. Characters outside ASCII are therefore written differently in the two
        // files.
        EXPECT_EQ(slurp(stage / "result-manifest.json"), write_json(manifest, JsonFormat::canonical_ascii()));
        EXPECT_EQ(manifest.at("execution_mode").as_string(), mode_text);
        EXPECT_FALSE(manifest.at("scientific_evidence").as_bool());
        // The file name follows the mode, so a demo run lists outputs/demo-result.json and nothing
        // else.
        EXPECT_THAT(artifact_paths_of(manifest), ElementsAre("outputs/" + mode_text + "-result.json"));
        EXPECT_NO_THROW(validate_result_provenance(manifest.at("provenance"), domain::to_json(run)));
    }
}

// Takes the place of the molecular-dynamics script: it runs no engine but writes the output files
// and the summary that the entry script reads. Its engine name must stay "gromacs", the one the
// configuration names.
const char* GOOD_MD_SCRIPT = R"PY(
import json, os
os.makedirs("outputs/analysis", exist_ok=True)
open("outputs/analysis/rmsd.csv", "w").write("0,0.1\n")
json.dump({"simulation": {"name": "gromacs", "version": "2022.5", "executable": "/usr/bin/gmx",
                          "platform": "Linux", "accelerator": "CPU", "executed": True},
           "software": [{"name": "GROMACS", "version": "2022.5", "executable": "/usr/bin/gmx"}]},
          open("outputs/pipeline_summary.json", "w"))
)PY";

// Replaces the scientific script to see how the entry script treats its outcome: a failing status
// is passed on, and a script that exits with 0 still has to leave a summary that agrees with the
// configuration.
TEST(BundleBuilder, RealMolecularDynamicsWithFixtureScripts) {
    struct Row {
        std::string name, script;
        int exit_code;
        std::string err;
    };
    // The killed row expects 247 because Python reports a child ended by signal 9 as -9, and an
    // exit status keeps the low eight bits: 256 - 9 = 247. The wrong-engine row replaces 9
    // characters, the seven letters of gromacs and both quotes; the upper-case "GROMACS" in the
    // software list does not match and stays.
    for (const Row& row : std::vector<Row>{
             {"success", GOOD_MD_SCRIPT, 0, ""},
             {"exit 3", "import sys\nsys.exit(3)\n", 3, ""},
             {"killed", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n", 247, ""},
             {"no summary", "import os\nos.makedirs('outputs', exist_ok=True)\n", 1,
              "scientific workflow did not record pipeline_summary.json\n"},
             {"wrong engine", std::string(GOOD_MD_SCRIPT).replace(std::string(GOOD_MD_SCRIPT).find("\"gromacs\""), 9, "\"openmm\""),
              1, "scientific workflow engine provenance does not match configuration\n"},
         }) {
        SCOPED_TRACE(row.name);
        Workspace w;
        const fs::path source = w.source_with({{"scripts/workflows/basic_md.py", row.script}});
        const RunSpec run = run_of("protein.basic_md", ExecutionMode::real, {w.file_input("structure", "protein.pdb")});
        const compute::JobBundle bundle = w.builder(source).build(run);
        const fs::path stage = w.dir / "stage";
        const auto result = run_staged(bundle, stage);
        EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
        // A failed run must not leave a result manifest, since its presence would present the
        // outputs as a finished result.
        if (row.exit_code != 0) {
            EXPECT_EQ(result.err, row.err);
            EXPECT_FALSE(fs::exists(stage / "result-manifest.json"));
            continue;
        }
        const Json manifest = result_manifest(stage);
        EXPECT_TRUE(manifest.at("scientific_evidence").as_bool());
        // The CSV file appears although the summary does not mention it, so the artifacts come
        // from what lies in outputs/ and not from what the script reports.
        EXPECT_THAT(artifact_paths_of(manifest),
                    ElementsAre("outputs/analysis/rmsd.csv", "outputs/pipeline_summary.json"));
        EXPECT_NO_THROW(validate_result_provenance(manifest.at("provenance"), domain::to_json(run)));
    }
}

// Runs the entry scripts of three further workflows, each of which reads its own summary file. A
// fixture script writes that summary, so no engine has to be installed.
TEST(BundleBuilder, EachRealTemplateWithAFixtureScriptVerifies) {
    Workspace w;
    const std::vector<RunSpec> runs = one_run_per_workflow(w);
    struct Row {
        std::size_t run;
        std::string script_path, summary_path;
        Json summary;
    };
    // Builds an engine record. `platform` is null here, so the entry script and the provenance
    // check must accept an engine that reports no platform.
    auto engine = [](std::string name) {
        return Json::object({{"name", std::move(name)}, {"version", "1.0"}, {"executable", "engine"},
                             {"platform", nullptr}, {"accelerator", "CPU"}, {"executed", true}});
    };
    // The first number in each row is an index into one_run_per_workflow: 1 is trajectory
    // analysis, 2 protein-ligand docking and 4 the quantum-chemistry workflow.
    const std::vector<Row> rows{
        {1, "scripts/workflows/trajectory_analysis.py", "outputs/trajectory_analysis.json",
         Json::object({{"workflow_id", "analysis.trajectory"}, {"engine", engine("MDAnalysis")}})},
        {2, "scripts/workflows/protein_ligand.py", "outputs/docking_results.json",
         Json::object({{"workflow_id", "drug.protein_ligand"}, {"engine", engine("AutoDock Vina")},
                       {"returned_modes", 9}, {"best_affinity_kcal_mol", -8.1}})},
        {4, "scripts/workflows/qm_cluster.py", "outputs/workflow-result.json",
         Json::object({{"workflow_id", "chemistry.qmmm"}, {"status", "succeeded"}, {"engine", engine("xTB")}})},
    };
    for (const Row& row : rows) {
        const RunSpec& run = runs[row.run];
        SCOPED_TRACE(run.workflow_id);
        const Json software = Json::array({Json::object({{"name", "engine"}, {"version", "1.0"}, {"executable", "engine"}})});
        // The run id is known just here, from the run itself, so it is added to the table's
        // summary together with the software list.
        const Json summary = row.summary.with("run_spec_id", run.id.str()).with("software", software);
        // The generated script does nothing but write the summary. The JSON passes through
        // python_string_literal, so its quotes and backslashes survive inside the Python source.
        const std::string script = "import os\nos.makedirs('outputs', exist_ok=True)\nopen('" + row.summary_path +
                                   "', 'w').write(" + python_string_literal(write_json(summary)) + ")\n";
        // Each row gets its own resource tree and bundles, while the runs' file addresses still
        // point into `w`. That is why `w` is declared outside the loop and must live until it
        // ends.
        Workspace own;
        const compute::JobBundle bundle = own.builder(own.source_with({{row.script_path, script}})).build(run);
        const auto result = run_staged(bundle, own.dir / "stage");
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const Json manifest = result_manifest(own.dir / "stage");
        EXPECT_THAT(artifact_paths_of(manifest), ElementsAre(row.summary_path));
        EXPECT_NO_THROW(validate_result_provenance(manifest.at("provenance"), domain::to_json(run)));
    }
}

// Runs the shipped scripts on placeholder inputs. Each has to stop with a message and a status of
// its own, and leave no file that could be taken for a result.
TEST(BundleBuilder, ShippedWorkflowScriptsNeverClaimWorkTheyDidNotDo) {
    Workspace w;
    // Workflows whose engines this computer has refuse the placeholder
    // inputs as unreadable (status 5); materials.discovery needs no input
    // and really runs, which the real-science tests cover.
    const std::set<std::string> real_here{"protein.basic_md", "analysis.trajectory", "chemistry.qmmm",
                                           "drug.protein_ligand", "drug.virtual_screening", "enzyme.discovery"};
    for (const RunSpec& run : one_run_per_workflow(w)) {
        if (run.workflow_id == "materials.discovery") continue;
        SCOPED_TRACE(run.workflow_id);
        const compute::JobBundle bundle = w.builder().build(run);
        // All workflows share this stage path; run_staged clears it first, so the checks for
        // missing files below cannot be affected by the previous workflow.
        const fs::path stage = w.dir / "stage";
        const auto result = run_staged(bundle, stage);
        if (real_here.contains(run.workflow_id)) {
            EXPECT_EQ(result.exit_code, 5) << result.err;
        } else {
            // Either the engine is missing or the workflow is not implemented. Both statuses are
            // accepted along with either message, because which one appears depends on the
            // workflow.
            EXPECT_THAT(result.exit_code, ::testing::AnyOf(3, 4)) << result.err;
            EXPECT_THAT(result.err, ::testing::AnyOf(HasSubstr("required engine is not available: "),
                                                     HasSubstr("is not implemented in this Quvela version")));
        }
        EXPECT_THAT(result.err, HasSubstr(run.workflow_id + ": "));
        // A traceback would mean that the script crashed, whereas these refusals have to be
        // deliberate.
        EXPECT_THAT(result.err, ::testing::Not(HasSubstr("Traceback")));
        EXPECT_FALSE(fs::exists(stage / "result-manifest.json"));
        // All four summary names are checked for each workflow, so a summary written under another
        // workflow's name is caught as well.
        for (const char* summary : {"outputs/pipeline_summary.json", "outputs/trajectory_analysis.json",
                                    "outputs/docking_results.json", "outputs/workflow-result.json"})
            EXPECT_FALSE(fs::exists(stage / summary)) << summary;
    }
}

// Each count is the workflow's own list plus the configuration and the entry script: 16 + 2 = 18
// for index 0, 2 + 2 = 4 for index 1, and 21 + 2 = 23 for index 8.
TEST(BundleBuilder, RuntimeRecordCounts) {
    Workspace w;
    const std::vector<RunSpec> runs = one_run_per_workflow(w);
    auto count = [&](const RunSpec& run) {
        return parse_json(slurp(w.builder().build(run).manifest_path)).at("runtime").size();
    };
    EXPECT_EQ(count(runs[0]), 18u);
    EXPECT_EQ(count(runs[1]), 4u);
    EXPECT_EQ(count(runs[8]), 23u);
}

// Two separate builders over one root must return equal records without touching the files, and
// discard must then find the bundle once and not a second time.
TEST(BundleBuilder, BuildingTwiceGivesTheSameDigest) {
    Workspace w;
    const RunSpec run = run_of("protein.basic_md", ExecutionMode::synthetic, {w.file_input("structure", "protein.pdb")});
    const compute::JobBundle first = w.builder().build(run);
    const auto before = snapshot(first.root);
    const compute::JobBundle second = w.builder().build(run);
    // Compares the whole record and not just the digest, so the reuse path has to fill in every
    // compared field as the first build did.
    EXPECT_EQ(second, first);
    EXPECT_EQ(snapshot(first.root), before);
    EXPECT_TRUE(w.builder().discard(run.id));
    EXPECT_FALSE(w.builder().discard(run.id));
}

// Errors from the layers that BundleBuilder calls must come through with their type and text, and
// a run that is refused must leave nothing in the output root.
TEST(BundleBuilder, ValidationAndCompilerErrorsReachTheCaller) {
    Workspace w;
    RunSpec run = run_of("protein.basic_md", ExecutionMode::demo, {w.file_input("structure", "protein.pdb")});
    // Changed after domain::build, so the record is well formed and the mismatch is found when the
    // builder compares it with the catalogue.
    run.workflow_version = "9.9.9";
    EXPECT_THAT(error_text([&] { w.builder().build(run); }),
                ::testing::StartsWith("WorkflowValidationError: workflow version mismatch"));

    // This workflow is in the registry given to the compiler, so it is known there, but it has no
    // bundle compiler. It is the case for which workflow_runtime_files returns an empty list.
    domain::WorkflowDefinition custom;
    custom.id = "custom.thing";
    custom.version = "0.1.0";
    custom.name = "Custom";
    custom.description = "A workflow without a bundle compiler.";
    custom.readiness = domain::WorkflowReadiness::beta;
    custom.entrypoint = "scripts/workflows/custom.py";
    const WorkflowRegistry registry({domain::build(custom)});
    const BundleBuilder builder(w.dir / "bundles", WorkflowCompiler(registry));
    EXPECT_EQ(error_text([&] { builder.build(run_of("custom.thing", ExecutionMode::real, {})); }),
              "WorkflowValidationError: no bundle compiler is implemented for workflow 'custom.thing'");
    // fs::is_empty throws for a missing path, so this also confirms that the constructor created
    // the output root even though no build succeeded.
    EXPECT_TRUE(fs::is_empty(w.dir / "bundles"));
}

TEST(BundleBuilder, RootsAreAbsoluteAndResolved) {
    Workspace w;
    fs::create_directories(w.dir / "real");
    fs::create_directory_symlink(w.dir / "real", w.dir / "link");
    // Just "link" exists at this point. The constructor has to resolve the part that exists, keep
    // the rest, and create nested/bundles behind the link.
    const BundleBuilder builder(w.dir / "link/nested/bundles");
    EXPECT_EQ(builder.output_root(), fs::canonical(w.dir / "real") / "nested/bundles");
    EXPECT_TRUE(fs::is_directory(builder.output_root()));
    EXPECT_EQ(builder.source_root(), fs::canonical(quvela::testing::resource_dir()));
    // Comparing addresses shows that the static accessor returns the shared list itself and not a
    // copy of it.
    EXPECT_EQ(&BundleBuilder::runtime_files(), &all_runtime_files());
}

// An empty executable is valid JSON but no valid command record, so reading the command as a
// record fails with a ValidationError. The core tests above set no read_command, and there a
// changed command gives "existing bundle command mismatch" instead.
TEST(BundleBuilder, ReuseReadsTheCommandAsACommandRecord) {
    Workspace w;
    const RunSpec run = run_of("protein.basic_md", ExecutionMode::demo, {w.file_input("structure", "protein.pdb")});
    const compute::JobBundle bundle = w.builder().build(run);
    const Json manifest = parse_json(slurp(bundle.manifest_path));
    write_file(bundle.manifest_path,
               write_json(manifest.with("command", manifest.at("command").with("executable", "")),
                          JsonFormat::canonical_utf8()));
    EXPECT_THAT(error_text([&] { w.builder().build(run); }), ::testing::StartsWith("ValidationError"));
}

}  // namespace records
}  // namespace
}  // namespace quvela::workflows
