/*
 * Checks the embedded site against sources that do not depend on the embedding: the built files on
 * disk, hashes from openssl and pixels from ImageMagick. The policy, lookup and media type tests
 * use expected values written out by hand. The built site must be present at QUVELA_SITE_DIR, and
 * openssl, base64 and convert must be runnable from the shell.
 */
#include "site.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quvela::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path SITE_DIR = QUVELA_SITE_DIR;

// A file that cannot be opened reads as an empty string, so it shows up as a mismatch in the
// caller.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// What openssl itself says the file's script hash is.
std::string openssl_hash(const fs::path& path) {
    // The path is wrapped in single quotes for the shell, so it must not contain one itself.
    std::string command = "openssl dgst -sha256 -binary '" + path.string() + "' | base64";
    FILE* pipe = ::popen(command.c_str(), "r");
    // The fatal ASSERT form needs a function returning void, so this one carries on and the later
    // steps check pipe themselves.
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) {
        // The shell reports the status of the last command, base64; a failing openssl appears as a
        // wrong hash instead.
        EXPECT_EQ(::pclose(pipe), 0);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return "'sha256-" + out + "'";
}

TEST(EmbeddedSite, EveryKeyDecompressesToTheBuiltFile) {
    ASSERT_TRUE(fs::is_directory(SITE_DIR)) << SITE_DIR;
    std::set<std::string> on_disk;
    // Keys are paths relative to the site with a leading slash and forward slashes, so the disk
    // names are put in the same form.
    for (const auto& entry : fs::recursive_directory_iterator(SITE_DIR))
        if (entry.is_regular_file()) on_disk.insert("/" + entry.path().lexically_relative(SITE_DIR).generic_string());
    std::set<std::string> embedded;
    for (const SiteFile& file : site_files()) {
        SCOPED_TRACE(std::string(file.key));
        EXPECT_TRUE(embedded.insert(std::string(file.key)).second) << "key twice";
        // The leading slash is cut because joining an absolute path would replace SITE_DIR instead
        // of extending it.
        std::string bytes = read_bytes(SITE_DIR / std::string(file.key.substr(1)));
        EXPECT_EQ(file.size, bytes.size());
        // Leaves room for compression overhead: a 10-byte file must stay under 80 bytes, a
        // 1000-byte one under 1016.
        EXPECT_LT(file.brotli.size(), std::max<std::size_t>(bytes.size(), 64) + 16);
        // Comparing inside EXPECT_TRUE keeps whole files out of the failure message.
        EXPECT_TRUE(decompress(file) == bytes);
    }
    // Comparing the sets catches both a built file that was not embedded and an embedded one no
    // longer on disk.
    EXPECT_EQ(embedded, on_disk);
    EXPECT_TRUE(embedded.count("/index.html"));
}

TEST(EmbeddedSite, ScriptHashesAreThoseOfTheModules) {
    std::vector<std::string> expected;
    for (const SiteFile& file : site_files()) {
        std::string key(file.key);
        if (key.ends_with(".js") || key.ends_with(".mjs")) expected.push_back(openssl_hash(SITE_DIR / key.substr(1)));
    }
    // Without this, two empty lists would compare equal and the test would prove nothing.
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> hashes(script_hashes().begin(), script_hashes().end());
    // Order does not matter, but sorting keeps duplicates, so two identical modules need two
    // hashes.
    std::sort(expected.begin(), expected.end());
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(hashes, expected);
}

TEST(EmbeddedSite, CorruptBytesAreRefused) {
    const SiteFile& good = site_files().front();
    std::string broken(good.brotli);
    // A middle byte is altered and the last one cut while the recorded size stays. Whether the
    // decoder or the length comparison notices, decompress throws the same exception.
    broken[broken.size() / 2] ^= 0x5a;
    broken.resize(broken.size() - 1);
    SiteFile bad{good.key, broken, good.size};
    EXPECT_THROW(decompress(bad), std::runtime_error);
}

TEST(ContentSecurityPolicy, HoldsTheDirectivesAndEveryHash) {
    std::string csp = content_security_policy({"'sha256-AAA='", "'sha256-BBB='"});
    for (const char* directive :
         {"default-src 'none'", "script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='",
          "worker-src 'self' blob:", "style-src 'self' 'unsafe-inline'", "img-src 'self' data: blob:",
          "font-src 'self'", "connect-src 'self' http://127.0.0.1:*"})
        EXPECT_THAT(csp, HasSubstr(directive));
    // Nothing else is reachable off the page's own origin.
    EXPECT_THAT(csp, Not(HasSubstr("ipc:")));
    // The page's own origin is written as 'self' and the loopback address in digits, so no host
    // name should appear.
    EXPECT_THAT(csp, Not(HasSubstr("localhost")));
}

TEST(SiteAnswers, LookupTypesAndMisses) {
    Site site(site_files(), std::vector<std::string_view>(script_hashes().begin(), script_hashes().end()));
    struct Case {
        std::string path;
        int status;
        std::string type;
    };
    // "%69" is "i", so that path finds the index. "/../index.html" is looked up literally, without
    // resolving the dots, and "index.html" misses because keys start with a slash.
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8"},
        {"/index.html", 200, "text/html; charset=utf-8"},
        {"/%69ndex.html", 200, "text/html; charset=utf-8"},
        {"/missing.js", 404, "text/plain; charset=utf-8"},
        {"/../index.html", 404, "text/plain; charset=utf-8"},
        {"/index.html%00", 404, "text/plain; charset=utf-8"},
        {"/index.html%", 404, "text/plain; charset=utf-8"},
        {"/index.html%zz", 404, "text/plain; charset=utf-8"},
        {"index.html", 404, "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SiteAnswer answer = site.answer(c.path);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.content_type, c.type);
        // Holds because the paths that succeed here all lead to the index page.
        EXPECT_EQ(answer.html, c.status == 200);
    }
    EXPECT_EQ(*site.answer("/").body, read_bytes(SITE_DIR / "index.html"));
    EXPECT_EQ(site.csp(), content_security_policy(std::vector<std::string_view>(script_hashes().begin(),
                                                                                script_hashes().end())));
}

TEST(SiteAnswers, MediaTypeByExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/assets/index-TRlVGH46.js", "text/javascript; charset=utf-8"},
        {"/a.MJS", "text/javascript; charset=utf-8"},
        {"/assets/index.css", "text/css; charset=utf-8"},
        {"/model_data.json", "application/json"},
        {"/favicon.svg", "image/svg+xml"},
        {"/x.wasm", "application/wasm"},
        {"/fonts/a.woff2", "font/woff2"},
        {"/no-extension", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(media_type(c.path), c.type) << c.path;
}

// ImageMagick decodes the committed PNG independently of the build step.
std::string png_rgba(const fs::path& png) {
    // The output is bare pixels, four bytes each in RGBA order, with no header to skip.
    std::string command = "convert '" + png.string() + "' -depth 8 rgba:-";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    // Pixel data can contain zero bytes, so the length comes from fread rather than from a
    // terminator.
    std::size_t got = 0;
    while (pipe && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    if (pipe) {
        EXPECT_EQ(::pclose(pipe), 0);
    }
    return out;
}

TEST(WindowIcon, HasThePixelsOfTheCommittedThirtyTwoPixelPng) {
    std::string_view pixels = window_icon_rgba();
    // 32 x 32 pixels of 4 bytes make 4096; stopping here on a mismatch keeps the indexing below in
    // range.
    ASSERT_EQ(pixels.size(), 4096u);
    EXPECT_TRUE(pixels == png_rgba(fs::path(QUVELA_SOURCE_DIR) / "icons" / "32x32.png"));
    // Transparent corner, opaque centre.
    EXPECT_EQ(static_cast<unsigned char>(pixels[3]), 0);
    // Row 16, column 16 is pixel 528, whose alpha byte is at 528 * 4 + 3 = 2115. The cast matters
    // where char is signed, since 255 would read as -1.
    EXPECT_EQ(static_cast<unsigned char>(pixels[(16 * 32 + 16) * 4 + 3]), 255);
}

}  // namespace
}  // namespace quvela::desktop
