/*
 * Tests provider settings at two levels: the rules a record must pass when it is built or read,
 * and the JSON file that AISettingsStore reads and rewrites. provider() makes a valid record with
 * fixed times, and build_error() turns a refusal into plain text, so the rule cases compare
 * strings. The store tests work on real files in a temporary directory and look at bytes,
 * permission bits, inodes and error texts. A Python run supplies the reference bytes for the file
 * format.
 */
#include "ai/settings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "domain/record.hpp"
#include "core/files.hpp"
#include "support/error_text.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"

namespace quvela::ai {
namespace {

namespace fs = std::filesystem;
using quvela::testing::TempDir;

// The id is the struct's random default, so two calls with equal arguments still give two distinct
// records. A test that wants to replace or look up a record must keep the returned value.
// domain::build applies the schema's checks and throws ValidationError when one fails.
AIProviderSettings provider(std::string name, AIProviderType type = AIProviderType::anthropic,
                            std::optional<std::string> base_url = std::nullopt) {
    AIProviderSettings s;
    s.name = std::move(name);
    s.provider = type;
    s.model = "model-1";
    s.base_url = std::move(base_url);
    // The +02:00 offset gives the conversion to UTC something to change: 05:06:07 is kept as
    // 03:06:07.
    s.created_at = Time::parse("2026-03-04T05:06:07.123456+02:00");
    s.updated_at = Time::parse("2026-03-04T05:06:08+00:00");
    return domain::build(s);
}

// Gives the first error's message, or "valid" when the record builds. An exception of another type
// is not caught and fails the calling test.
std::string build_error(AIProviderType type, std::optional<std::string> base_url) {
    try {
        provider("p", type, std::move(base_url));
    } catch (const ValidationError& e) {
        return e.errors().at(0).msg;
    }
    return "valid";
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type and keeps setuid, setgid and sticky bits, so a comparison with 0600 is exact.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(AISettingsEndpoint, EachRuleRefusesWithItsText) {
    using T = AIProviderType;
    const std::string credentials = "provider base URL must be an origin or API path without credentials";
    const std::string https = "non-loopback provider base URLs must use HTTPS";
    const std::string ollama = "Ollama is restricted to a loopback endpoint";
    struct Case {
        T type;
        std::optional<std::string> url;
        std::string expected;
    };
    const Case cases[] = {
        {T::openai, std::nullopt, "valid"},
        {T::ollama, std::nullopt, "valid"},
        {T::openai_compatible, std::nullopt, "OpenAI-compatible providers require a base URL"},
        {T::openai_compatible, "http://127.0.0.1:8000/v1", "valid"},
        {T::openai_compatible, "http://192.168.1.5:8000/v1", https},
        {T::openai, "http://127.0.0.2/v1", https},
        {T::openai, "http://localhost./v1", https},
        {T::anthropic, "http://[::1]:9000", "valid"},
        {T::anthropic, "http://LocalHost:9000", "valid"},
        {T::openai, "HTTPS://api.example.org/v1", "valid"},
        {T::openai, "https://user:pw@api.example.org/v1", credentials},
        {T::openai, "https://user@api.example.org", credentials},
        {T::openai, "https://api.example.org/v1?key=1", credentials},
        {T::openai, "https://api.example.org/v1#top", credentials},
        {T::openai, "ftp://api.example.org/v1", credentials},
        {T::openai, "https:///v1", credentials},
        {T::openai, "api.example.org/v1", credentials},
        {T::ollama, "http://localhost:8080", "valid"},
        {T::ollama, "https://10.0.0.7:11434", ollama},
        {T::ollama, "http://10.0.0.7:11434", https},
        {T::gemini, "https://" + std::string(2041, 'a'), "String should have at most 2048 characters"},
    };
    for (const Case& c : cases) {
        std::string got = build_error(c.type, c.url);
        // For the length rule only the number is compared, so the rest of that message may change
        // without failing here.
        if (c.expected.starts_with("String should")) EXPECT_TRUE(got.find("2048") != std::string::npos) << got;
        else EXPECT_EQ(got, c.expected) << c.url.value_or("(none)");
    }
}

TEST(AISettingsRecord, RefusesNaiveTimesAndKeepsUtc) {
    AIProviderSettings s = provider("p");
    EXPECT_EQ(s.created_at.isoformat(), "2026-03-04T03:06:07.123456+00:00");
    // Apart from the missing offset this is the time provider() sets, so the refusal can only come
    // from the offset.
    Json form = domain::to_json(s).with("updated_at", "2026-03-04T05:06:08");
    try {
        domain::read<AIProviderSettings>(form);
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.errors().at(0).msg, "provider timestamps must be timezone-aware");
    }
}

TEST(AISettingsFile, BytesEqualPythonIndentedSortedDump) {
    const std::vector<std::vector<AIProviderSettings>> tables = {
        {},
        {provider("Claude")},
        {provider("Modèle de labo — ünïcödé 化学 🧪", AIProviderType::ollama, "http://localhost:8080"),
         provider("second \"quoted\" \\ name\t", AIProviderType::openai_compatible, "https://llm.example.org/v1/")},
    };
    for (const auto& table : tables) {
        JsonArray compact;
        for (const auto& s : table) compact.push_back(domain::to_json(s));
        // Python parses the compact form and sorts the keys itself, so the order in which to_json
        // lists the fields has no effect on the expected bytes.
        const std::string expected = quvela::testing::python_output(
            "import json, sys\n"
            "sys.stdout.write(json.dumps(json.loads(sys.stdin.read()), indent=2, sort_keys=True) + '\\n')",
            write_json(Json(compact), JsonFormat::compact_utf8()));
        EXPECT_EQ(settings_file_text(table), expected);

        TempDir dir;
        // The "data" directory does not exist yet; the first save has to create it, and its 0700
        // mode is checked below.
        AISettingsStore store(dir / "data" / "ai-providers.json");
        for (const auto& s : table) store.save(s);
        // With no records to save, no file would be written at all. Adding one and removing it
        // leaves a file that holds an empty array.
        if (table.empty()) {
            store.save(provider("x"));
            store.remove(store.list().at(0).id);
        }
        EXPECT_EQ(files::read_file(store.path()), expected);
        EXPECT_EQ(store.list(), table);
        EXPECT_EQ(mode_of(store.path()), 0600u);
        EXPECT_EQ(mode_of(store.path().parent_path()), 0700u);
        // A temporary file left behind by a save would show up here as a second entry.
        for (const auto& entry : fs::directory_iterator(store.path().parent_path()))
            EXPECT_EQ(entry.path().filename(), "ai-providers.json");
    }
}

TEST(AISettingsStore, ReplacesInPlaceAppendsAndDeletesWithoutWritingWhenAbsent) {
    TempDir dir;
    AISettingsStore store(dir / "ai-providers.json");
    EXPECT_TRUE(store.list().empty());
    AIProviderSettings a = provider("a"), b = provider("b"), c = provider("c");
    store.save(a);
    store.save(b);
    store.save(c);
    // The copy keeps its id, so this save replaces the first record and leaves it ahead of b and
    // c.
    a.name = "a renamed";
    store.save(a);
    std::vector<std::string> names;
    for (const auto& s : store.list()) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a renamed", "b", "c"}));
    EXPECT_EQ(store.get(b.id), b);
    EXPECT_EQ(store.get(Uuid::random_v4()), std::nullopt);

    const std::string before = files::read_file(store.path());
    struct stat st_before {};
    ::stat(store.path().c_str(), &st_before);
    EXPECT_FALSE(store.remove(Uuid::random_v4()));
    struct stat st_after {};
    ::stat(store.path().c_str(), &st_after);
    // Equal bytes alone would not prove that nothing was written, since rewriting the same list
    // gives the same bytes. A file swapped in by rename would have another inode.
    EXPECT_EQ(st_before.st_ino, st_after.st_ino);
    EXPECT_EQ(files::read_file(store.path()), before);
    EXPECT_TRUE(store.remove(b.id));
    EXPECT_EQ(store.list().size(), 2u);
}

TEST(AISettingsStore, RefusesBadFilesAndPaths) {
    EXPECT_EQ(quvela::testing::error_text([] { AISettingsStore store("relative/ai-providers.json"); }),
              "ValueError: AI settings path must be absolute");
    TempDir dir;
    const fs::path path = dir / "ai-providers.json";
    AISettingsStore store(path);
    const std::string unreadable = "AISettingsError: AI provider settings are unreadable or invalid";

    AIProviderSettings good = provider("good");
    // Plain HTTP to a remote host breaks the endpoint rule, so this record is well-formed JSON
    // that must still be refused on reading.
    Json bad_record = domain::to_json(good).with("base_url", "http://remote.example.org/v1");
    const std::vector<std::pair<std::string, std::string>> contents = {
        {"[]\n", "no error"},
        {"{}", unreadable},
        {"[", unreadable},
        {"[1]", unreadable},
        {"\xff\xfe[]", unreadable},
        {"[" + write_json(bad_record) + "]", unreadable},
        {"[" + write_json(domain::to_json(good).with("extra", 1)) + "]", unreadable},
        {"[" + write_json(domain::to_json(good)) + "," + write_json(domain::to_json(good)) + "]",
         "AISettingsError: AI provider settings contain duplicate identifiers"},
    };
    // Each refused content must stop get, save and remove as well as list, and must still be there
    // afterwards: a change never overwrites a file it could not read.
    for (const auto& [content, expected] : contents) {
        files::write_atomic(path, content);
        EXPECT_EQ(quvela::testing::error_text([&] { store.list(); }), expected) << content;
        if (expected == "no error") continue;
        EXPECT_EQ(quvela::testing::error_text([&] { store.get(good.id); }), expected);
        EXPECT_EQ(quvela::testing::error_text([&] { store.save(provider("n")); }), expected);
        EXPECT_EQ(quvela::testing::error_text([&] { store.remove(good.id); }), expected);
        EXPECT_EQ(files::read_file(path), content);
    }

    // A link to a regular file, and a directory, are not the settings file.
    fs::remove(path);
    // The target holds a valid empty list, so the refusal can only be about the link.
    files::write_atomic(dir / "elsewhere.json", "[]\n");
    fs::create_symlink(dir / "elsewhere.json", path);
    EXPECT_EQ(quvela::testing::error_text([&] { store.list(); }), "AISettingsError: AI settings must be a regular file");
    EXPECT_EQ(quvela::testing::error_text([&] { store.save(good); }), "AISettingsError: AI settings must be a regular file");
    EXPECT_EQ(files::read_file(dir / "elsewhere.json"), "[]\n");
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(quvela::testing::error_text([&] { store.list(); }), "AISettingsError: AI settings must be a regular file");
    fs::remove(path);

    // A dangling link lists as empty and the next save replaces the link.
    fs::create_symlink(dir / "missing.json", path);
    EXPECT_TRUE(store.list().empty());
    store.save(good);
    EXPECT_FALSE(fs::is_symlink(path));
    // Writing through the link would have created this target.
    EXPECT_FALSE(fs::exists(dir / "missing.json"));
    EXPECT_EQ(store.list().size(), 1u);

    // A settings directory that is a link.
    fs::create_directory(dir / "real");
    fs::create_symlink(dir / "real", dir / "linked");
    // The constructor does not look at the disk, so the linked directory is refused only at the
    // save.
    AISettingsStore linked(dir / "linked" / "ai-providers.json");
    EXPECT_EQ(quvela::testing::error_text([&] { linked.save(good); }),
              "AISettingsError: AI settings directory cannot be a symbolic link");
    EXPECT_FALSE(fs::exists(dir / "real" / "ai-providers.json"));
}

// Four threads save five records each, all with their own ids, so 20 must remain. If two saves
// could read the same list before either wrote, the later write would drop the other's record.
TEST(AISettingsStore, ConcurrentSavesKeepEveryRecord) {
    TempDir dir;
    AISettingsStore store(dir / "ai-providers.json");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 5; ++i) store.save(provider("p" + std::to_string(t) + "-" + std::to_string(i)));
        });
    // Joining comes before the count, and a std::thread destroyed while still joinable would
    // terminate the program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(store.list().size(), 20u);
}

}  // namespace
}  // namespace quvela::ai
