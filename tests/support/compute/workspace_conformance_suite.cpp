/*
 * Checks that a workspace keeps files byte for byte through staging, fetching, cleanup and a
 * restart, whatever storage the harness puts behind it. Each test stages a fresh bundle first,
 * because the later harness calls act on that stage without naming it. put_output then places an
 * output there and returns the name by which fetch selects it, which can differ from the name
 * passed in. What the storage holds is compared as a map from name to SHA-256 digest, so one
 * comparison covers added, lost and altered objects. A refusal may be any standard exception, as
 * its kind is left to the workspace.
 */
#include "support/compute/workspace_conformance_suite.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "support/file_text.hpp"

namespace quvela::compute::testing {

namespace fs = std::filesystem;

// Lets a program link this suite without instantiating it, which GoogleTest would otherwise report
// as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WorkspaceConformance);

namespace {

// Repeatable bytes without a random source. With seed 1 they begin 7, 38, 69, and index 8 gives
// 255 % 251 = 4. The sequence repeats every 251 bytes, so it does not line up with power-of-two
// block sizes, and a swapped or repeated block changes the content.
std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed * 7) % 251);
    return out;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The regular files below `root` whose own name is `name`.
std::vector<fs::path> files_named(const fs::path& root, const std::string& name) {
    std::vector<fs::path> out;
    // Iterating over a missing folder would throw, and a refused fetch may not have created its
    // destination at all.
    if (!fs::exists(root)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().filename() == name) out.push_back(entry.path());
    return out;
}

// The message when `action` throws, a test failure when it returns.
template <class F>
std::string refusal_of(F&& action, const std::string& what) {
    // Catches every std::exception, whatever its type. A normal return is recorded as a non-fatal
    // failure, so the checks after the call still run.
    try {
        action();
    } catch (const std::exception& e) {
        return std::string(exception_kind_name(e)) + ": " + e.what();
    }
    ADD_FAILURE() << what << ": was not refused";
    return {};
}

}  // namespace

// Keys are paths relative to the root with forward slashes, values are content digests. Only
// regular files count, so leftover empty folders do not show, and a missing root gives the same
// empty map as an emptied one.
std::map<std::string, std::string> stored_files(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) out[fs::relative(entry.path(), root).generic_string()] = sha256_file(entry.path());
    return out;
}

// The harness works below the fixture's scratch folder, the same one the tests use for bundles and
// fetch destinations.
void WorkspaceConformance::SetUp() { harness_ = GetParam().make(scratch_.path()); }

void WorkspaceConformance::TearDown() { harness_.reset(); }

// Built once and shared by all tests, hence const. The manifest is not listed, so tests that check
// stored files look it up separately.
const std::map<std::string, std::string>& WorkspaceConformance::bundle_files() {
    static const std::map<std::string, std::string> files = {
        {"inputs/nested/frames.bin", pattern_bytes(70000, 1)},
        {"workflow/entrypoint.py", "print('hello')\n"},
    };
    return files;
}

JobBundle WorkspaceConformance::bundle() {
    // A random folder per call keeps bundles of one test apart.
    const fs::path root = scratch_ / "bundles" / Uuid::random_v4().hex().substr(0, 12);
    quvela::testing::write_file(root / "manifest.json", "{\"schema_version\": \"1.0\"}");
    for (const auto& [name, bytes] : bundle_files()) quvela::testing::write_file(root / name, bytes);
    JobBundle out;
    out.root = root.string();
    out.manifest_path = (root / "manifest.json").string();
    // As bundles are handed over: the manifest's digest in upper case.
    out.manifest_sha256 = text::upper(sha256_file(root / "manifest.json"));
    return out;
}

TEST_P(WorkspaceConformance, StagingTwiceGivesTheSameStage) {
    const JobBundle b = bundle();
    const std::string address = harness().stage(b);
    const std::map<std::string, std::string> first = harness().stored();
    for (const auto& [path, bytes] : bundle_files()) {
        // The harness translates the bundle path into the name its storage uses, so the test does
        // not assume a layout.
        const auto found = first.find(harness().stored_name_of(path));
        ASSERT_NE(found, first.end()) << path;
        EXPECT_EQ(found->second, sha256_hex(bytes)) << path;
    }
    const auto manifest = first.find(harness().stored_name_of("manifest.json"));
    ASSERT_NE(manifest, first.end());
    // The bundle carries this digest in upper case, so it is lowered before the comparison.
    // Staging has to accept the upper-case form for the test to get this far.
    EXPECT_EQ(manifest->second, text::ascii_lower(b.manifest_sha256));

    // Again, and again after a restart: the same address over the same
    // objects, none of them written anew with other bytes.
    EXPECT_EQ(harness().stage(b), address);
    EXPECT_EQ(harness().stored(), first);
    harness().restart();
    EXPECT_EQ(harness().stage(b), address);
    EXPECT_EQ(harness().stored(), first);
}

TEST_P(WorkspaceConformance, AFetchBringsVerifiedCopiesOfTheSelectedOutputsOnly) {
    harness().stage(bundle());
    const std::string frames = pattern_bytes(90000, 2);
    const std::string result = harness().put_output("result.json", "{\"energy\": -1.5}\n");
    const std::string trajectory = harness().put_output("traj/frames.bin", frames);
    const std::string other = harness().put_output("other.txt", "not selected\n");

    const fs::path out = scratch_ / "fetched";
    const SyncResult fetched = harness().fetch({.logical_names = {result, trajectory}}, out);
    EXPECT_TRUE(fetched.verified);
    // A workspace may report a file as transferred or as skipped; the sum requires each selected
    // file to be accounted for once.
    EXPECT_EQ(fetched.transferred.size() + fetched.skipped.size(), 2u);
    EXPECT_EQ(read_all(out / result), "{\"energy\": -1.5}\n");
    EXPECT_EQ(read_all(out / trajectory), frames);
    EXPECT_FALSE(fs::exists(out / other));

    // Into the same place again: the same bytes, verified again.
    const SyncResult again = harness().fetch({.logical_names = {trajectory}}, out);
    EXPECT_TRUE(again.verified);
    EXPECT_EQ(again.transferred.size() + again.skipped.size(), 1u);
    EXPECT_EQ(read_all(out / trajectory), frames);
}

TEST_P(WorkspaceConformance, ALocalFileThatDiffersFromTheOutputIsNeverKeptAsVerified) {
    harness().stage(bundle());
    const std::string bytes = pattern_bytes(30000, 5);
    struct Case {
        const char* label;
        std::string local;
    };
    std::string same_size = bytes;
    // Flips one bit at byte 15000 of 30000, so the size still matches and only the content gives
    // the difference away.
    same_size[same_size.size() / 2] ^= 0x01;
    for (const Case& c : {Case{"same size", same_size}, Case{"shorter", bytes.substr(0, 1000)}}) {
        SCOPED_TRACE(c.label);
        // The two cases get outputs of their own, ending in "a" and "b", because they share one
        // stage and one destination folder.
        const std::string name =
            harness().put_output(std::string("kept-") + (c.local.size() == bytes.size() ? "a" : "b"), bytes);
        const fs::path out = scratch_ / "stale";
        quvela::testing::write_file(out / name, c.local);
        // Replaced, or refused; never handed back as a verified copy.
        try {
            const SyncResult fetched = harness().fetch({.logical_names = {name}}, out);
            EXPECT_TRUE(fetched.verified);
            EXPECT_EQ(read_all(out / name), bytes);
        } catch (const std::exception& e) {
            // A refusal is as good as a replacement here, so the case passes without looking at
            // the file left on disk.
            SUCCEED() << "refused: " << e.what();
        }
    }
}

TEST_P(WorkspaceConformance, ATamperedOutputIsRefusedAndLeavesNoFileUnderItsName) {
    harness().stage(bundle());
    struct Case {
        const char* label;
        Tampering how;
    };
    for (const Case& c : {Case{"content", Tampering::content}, Case{"size", Tampering::size}}) {
        SCOPED_TRACE(c.label);
        // The leaf is the name handed to put_output and tamper, while the fetch must use the name
        // that put_output returned.
        const std::string leaf = std::string("tampered-") + c.label + ".dat";
        const std::string name = harness().put_output(leaf, pattern_bytes(50000, 3));
        harness().tamper(leaf, c.how);
        const fs::path out = scratch_ / (std::string("refused-") + c.label);
        refusal_of([&] { harness().fetch({.logical_names = {name}}, out); }, "a tampered fetch");
        // Ends the interference before the next case stores its own output.
        harness().stop_tampering();
        EXPECT_FALSE(fs::exists(out / name));
        // Searches the whole destination by file name, so a copy left in an unexpected subfolder
        // is found too.
        EXPECT_EQ(files_named(out, leaf), std::vector<fs::path>{});
    }
}

TEST_P(WorkspaceConformance, ASelectionOfWhatTheStageDoesNotHoldIsRefused) {
    harness().stage(bundle());
    // The destination lies one level down, so that "../escaped.txt" would land in "inside", where
    // the checks below look for it.
    const fs::path out = scratch_ / "inside" / "fetched";
    for (const std::string& name :
         {harness().selection_name_of("missing.txt"), std::string("../escaped.txt"), std::string("/etc/hostname")}) {
        SCOPED_TRACE(name);
        refusal_of([&] { harness().fetch({.logical_names = {name}}, out); }, name);
    }
    EXPECT_FALSE(fs::exists(scratch_ / "inside" / "escaped.txt"));
    EXPECT_EQ(files_named(scratch_ / "inside", "missing.txt"), std::vector<fs::path>{});
    // An absolute name could also be appended below the destination, as in fetched/etc/hostname;
    // the recursive search would find it there.
    EXPECT_EQ(files_named(scratch_ / "inside", "hostname"), std::vector<fs::path>{});
}

TEST_P(WorkspaceConformance, CleanupRemovesEveryObjectOfTheStage) {
    harness().stage(bundle());
    harness().put_output("result.json", "{}");
    harness().put_output("deep/er/frames.bin", pattern_bytes(20000, 4));
    // Without this, a harness that stored nothing would pass the check for emptiness below.
    ASSERT_FALSE(harness().stored().empty());
    EXPECT_TRUE(harness().cleanup());
    EXPECT_EQ(harness().stored(), (std::map<std::string, std::string>{}));
}

TEST_P(WorkspaceConformance, AfterARestartTheStageIsTakenBackFromItsOwnAddressOnly) {
    const std::string address = harness().stage(bundle());
    const std::string name = harness().put_output("result.json", "{\"kept\": true}");
    // Snapshot of the stage before the restart, against which the refused calls are measured.
    const std::map<std::string, std::string> held = harness().stored();
    harness().restart();
    const fs::path out = scratch_ / "fetched";
    // Applies only to workspaces that need a stage restored before use; for the others these calls
    // are not expected to fail.
    if (harness().restores_stages()) {
        refusal_of([&] { harness().fetch({.logical_names = {name}}, out); }, "a fetch before the restore");
        refusal_of([&] { harness().cleanup(); }, "a cleanup before the restore");
    }
    const std::vector<std::string> foreign = harness().foreign_addresses();
    // An empty list would skip the loop and leave the refusals untested.
    ASSERT_FALSE(foreign.empty());
    for (const std::string& elsewhere : foreign) {
        SCOPED_TRACE(elsewhere);
        // An address equal to the stage's own would rightly be accepted, so the test stops if the
        // harness offers one.
        ASSERT_NE(elsewhere, address);
        refusal_of([&] { harness().take_back(elsewhere); }, "taking back a foreign address");
        // A refused restore registers nothing.
        if (harness().restores_stages()) refusal_of([&] { harness().cleanup(); }, "a cleanup after a refused restore");
    }
    // Neither the refused restores nor the refused cleanups may have removed or changed an object.
    EXPECT_EQ(harness().stored(), held);

    // The true address still works after the refusals, and both fetch and cleanup then act on the
    // stage as before the restart.
    harness().take_back(address);
    EXPECT_TRUE(harness().fetch({.logical_names = {name}}, out).verified);
    EXPECT_EQ(read_all(out / name), "{\"kept\": true}");
    EXPECT_TRUE(harness().cleanup());
    EXPECT_EQ(harness().stored(), (std::map<std::string, std::string>{}));
}

}  // namespace quvela::compute::testing
