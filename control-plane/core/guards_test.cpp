#include "core/file_uri.hpp"
#include "core/guards.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/python.hpp"
#include "core/text.hpp"

namespace quvela {
namespace {

// One row: a guard, its arguments as JSON, and the value it returns or "!"
// followed by the message it fails with. The same rows run against the
// Python copy.
struct Row {
    std::string guard;
    std::string args;
    std::string expected;
};

std::string home() {
    std::string h = std::getenv("HOME") ? std::getenv("HOME") : "";
    while (!h.empty() && h.back() == '/') h.pop_back();
    return h;
}

std::vector<Row> rows() {
    const std::string portable = "!artifact logical_name must be a normalized portable relative path";
    std::string many = "a";
    for (int i = 1; i < 32; ++i) many += "/a";
    const std::string c128 = "a" + std::string(127, 'b');
    std::vector<Row> r = {
        {"validate_persistable_uri", R"(["s3://bucket/key/file.txt", "input URI"])", "s3://bucket/key/file.txt"},
        {"validate_persistable_uri", R"(["https://b.example/k?X-Amz-Signature=abc", "input URI"])",
         "!input URI must not contain query or fragment data"},
        {"validate_persistable_uri", R"(["https://user@host/x", "artifact URI"])",
         "!artifact URI must not contain user information"},
        {"validate_persistable_uri", R"(["https://@host/x"])", "!URI must not contain user information"},
        {"validate_persistable_uri", R"([" //user@host/x"])", "!URI must not contain user information"},
        {"validate_persistable_uri", R"(["mailto:user@example.org"])", "mailto:user@example.org"},
        {"validate_persistable_uri", R"(["file:///tmp/a#frag"])", "!URI must not contain query or fragment data"},
        {"validate_persistable_uri", R"(["file:///tmp/a?"])", "file:///tmp/a?"},
        {"validate_persistable_uri", R"(["https://[::1/x"])", "!URI is not a valid URI"},
        {"validate_persistable_uri", R"(["https://[::1]:8080/x"])", "https://[::1]:8080/x"},
        {"validate_persistable_uri", R"(["pdb:1abc"])", "pdb:1abc"},

        {"validate_credential_reference", R"(["ssh-agent:default"])", "ssh-agent:default"},
        {"validate_credential_reference", R"(["default"])", "default"},
        {"validate_credential_reference", R"(["my.profile_1"])", "my.profile_1"},
        {"validate_credential_reference", R"(["ab:x"])", "ab:x"},
        {"validate_credential_reference", R"(["aws:profile@x"])", "!credential reference must be an opaque provider locator"},
        {"validate_credential_reference", R"(["env:a/b"])", "!credential reference must be an opaque provider locator"},
        {"validate_credential_reference", R"(["env:a\u3000b"])", "!credential reference must be an opaque provider locator"},
        {"validate_credential_reference", R"(["ssh-agent:"])", "!credential reference must be an opaque provider locator"},
        {"validate_credential_reference", R"(["a:x"])", "!credential reference must be an opaque provider locator"},
        {"validate_credential_reference", R"(["Ab:x"])", "!credential reference must be an opaque provider locator"},
        {"validate_credential_reference", R"(["token=abc"])", "!credential reference must be an opaque provider locator"},
        {"validate_credential_reference", "[\"" + std::string(1025, 'a') + "\"]",
         "!credential reference must be an opaque provider locator"},
        {"validate_credential_reference", R"(["env:ghp_0123456789abcdefghijABCDEFGHIJ0123"])",
         "!credential reference must not contain credential material"},
        {"validate_credential_reference", R"(["keychain:password=abc"])",
         "!credential reference must not contain credential material"},

        {"validate_nonsecret_text", R"(["my project", "project text"])", "my project"},
        {"validate_nonsecret_text", R"(["password=[REDACTED]", "project text"])", "password=[REDACTED]"},
        {"validate_nonsecret_text", R"(["password=abc", "credential label"])",
         "!credential label must not contain credential material"},

        {"validate_process_text", R"(["a\u200bb", "module name 0"])",
         "!module name 0 contains unsupported control character U+200B"},
        {"validate_process_text", R"(["tab\there\nnew\rline\u001b", "x"])", "tab\there\nnew\rline\x1b"},
        {"validate_process_text", R"(["$(rm -rf /); `x` | y", "arg"])", "$(rm -rf /); `x` | y"},
        {"validate_process_text", R"(["", "executable", false])", "!executable is missing or invalid"},
        {"validate_process_text", R"(["", "executable"])", ""},
        {"validate_process_text", R"([5, "value"])", "!value is missing or invalid"},
        {"validate_process_text", R"(["a\u0000", "x"])", "!x contains unsupported control character U+0000"},
        {"validate_process_text", R"(["\udb40\udc01", "x"])", "!x contains unsupported control character U+E0001"},
        {"validate_process_text", R"(["\u2028", "x"])", "!x contains unsupported control character U+2028"},
        {"validate_process_text", R"(["\u2029", "x"])", "!x contains unsupported control character U+2029"},
        {"validate_process_text", R"(["\u00ad", "x"])", "!x contains unsupported control character U+00AD"},
        {"validate_process_text", R"(["\ufeff", "x"])", "!x contains unsupported control character U+FEFF"},

        {"file_uri_to_path", R"(["file:///tmp/a%20b.txt"])", "/tmp/a b.txt"},
        {"file_uri_to_path", R"(["FILE://localhost/tmp/x"])", "/tmp/x"},
        {"file_uri_to_path", R"(["file:/abs"])", "/abs"},
        {"file_uri_to_path", R"(["file:///tmp;x/y"])", "/tmp;x/y"},
        {"file_uri_to_path", R"(["file:///a%2Fb"])", "/a/b"},
        {"file_uri_to_path", R"(["file:///%E2%82%AC"])", "/\xe2\x82\xac"},
        {"file_uri_to_path", R"(["file:///a%zz"])", "/a%zz"},
        {"file_uri_to_path", R"(["file:~/x"])", home() + "/x"},
        {"file_uri_to_path", R"(["file:~root/x"])", "/root/x"},
        {"file_uri_to_path", R"(["file://host/tmp/x"])", "!value must be an unqualified local file URI"},
        {"file_uri_to_path", R"(["file://LOCALHOST/tmp/x"])", "!value must be an unqualified local file URI"},
        {"file_uri_to_path", R"(["file:///tmp/x?y=1"])", "!value must be an unqualified local file URI"},
        {"file_uri_to_path", R"(["file:///tmp/x#f"])", "!value must be an unqualified local file URI"},
        {"file_uri_to_path", R"(["file:///tmp/x;type=a"])", "!value must be an unqualified local file URI"},
        {"file_uri_to_path", R"(["file://"])", "!value must be an unqualified local file URI"},
        {"file_uri_to_path", R"(["file:"])", "!value must be an unqualified local file URI"},
        {"file_uri_to_path", R"(["https:///tmp/x"])", "!value must be an unqualified local file URI"},
        {"file_uri_to_path", R"(["/tmp/x"])", "!value must be an unqualified local file URI"},
        {"file_uri_to_path", R"(["file:relative/x"])", "!value must be an unqualified local file URI"},
        {"file_uri_to_path", R"(["file:~no-such-user-quvela/x"])", "!value must be an unqualified local file URI"},
        {"file_uri_to_path", R"(["file:///%FF"])", "!value must be an unqualified local file URI"},
        {"file_uri_to_path", R"(["file:///a%00b"])", "!value must be an unqualified local file URI"},

        {"validate_portable_relative_path", R"(["output/report.html", "artifact logical_name"])", "output/report.html"},
        {"validate_portable_relative_path", "[\"" + many + "\", \"artifact logical_name\"]", many},
        {"validate_portable_relative_path", "[\"" + c128 + "\", \"artifact logical_name\"]", c128},
        {"validate_portable_relative_path", "[\"" + many + "/a\", \"artifact logical_name\"]", portable},
        {"validate_portable_relative_path", "[\"" + c128 + "b\", \"artifact logical_name\"]", portable},
    };
    for (const char* bad : {"output//x", "/x", "x/", "./x", "a/../b", "a\\\\b", ".hidden", "", "\\u00e9",
                            "a\\u0000b", "-x", "a/ b"})
        r.push_back({"validate_portable_relative_path",
                     std::string("[\"") + bad + "\", \"artifact logical_name\"]", portable});
    return r;
}

std::string run_guard(const std::string& guard, const Json& args) {
    auto text_arg = [&](std::size_t i) { return args.at(i).as_string(); };
    try {
        if (guard == "validate_persistable_uri")
            return args.size() > 1 ? validate_persistable_uri(text_arg(0), text_arg(1))
                                   : validate_persistable_uri(text_arg(0));
        if (guard == "validate_credential_reference") return validate_credential_reference(text_arg(0));
        if (guard == "validate_nonsecret_text") return validate_nonsecret_text(text_arg(0), text_arg(1));
        if (guard == "validate_process_text")
            return validate_process_text(args.at(0), text_arg(1), args.size() > 2 ? args.at(2).as_bool() : true);
        if (guard == "file_uri_to_path") return file_uri_to_path(text_arg(0)).string();
        if (guard == "validate_portable_relative_path")
            return validate_portable_relative_path(text_arg(0), text_arg(1));
    } catch (const ValueError& e) {
        return std::string("!") + e.what();
    }
    ADD_FAILURE() << "unknown guard " << guard;
    return "";
}

TEST(Guards, Table) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.guard + " " + row.args);
        EXPECT_EQ(run_guard(row.guard, parse_json(row.args)), row.expected);
    }
}

TEST(Guards, PythonCopyAgreesOnTheTable) {
    const std::vector<Row> table = rows();
    std::string input;
    for (const Row& row : table)
        input += write_json(Json::array({Json(row.guard), parse_json(row.args)}), JsonFormat::compact_ascii()) + "\n";
    const std::string out = testing::python_output(
        "import json, sys\n"
        "from quvela import security\n"
        "for line in sys.stdin:\n"
        "    guard, args = json.loads(line)\n"
        "    try:\n"
        "        result = str(getattr(security, guard)(*args))\n"
        "    except ValueError as e:\n"
        "        result = '!' + str(e)\n"
        "    print(json.dumps(result))\n",
        input);
    const std::vector<std::string> lines = text::split(out, '\n');
    ASSERT_GE(lines.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(parse_json(lines[i]).as_string(), table[i].expected) << table[i].guard << " " << table[i].args;
}

TEST(Guards, UnsafeProcessCharacterIsTheFirstOne) {
    EXPECT_EQ(unsafe_process_character("ok\u200b\u2028"), U'\u200b');
    EXPECT_EQ(unsafe_process_character("fine\ttext\n"), std::nullopt);
}

TEST(Guards, BundleModulesParseAsPython38) {
    const std::string out = testing::python_output(
        "import ast, pathlib, sys\n"
        "root = pathlib.Path(sys.argv[1])\n"
        "for path in sorted(root.glob('quvela/*.py')):\n"
        "    ast.parse(path.read_text(encoding='utf-8'), str(path), feature_version=(3, 8))\n"
        "    print(path.name)\n"
        "import quvela\n"
        "print(quvela.__version__)\n",
        "", {testing::resource_dir()});
    EXPECT_NE(out.find("security.py"), std::string::npos);
    EXPECT_NE(out.find("0.1.0"), std::string::npos);
}

}  // namespace
}  // namespace quvela
