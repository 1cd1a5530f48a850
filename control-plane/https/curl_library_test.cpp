/*
 * Checks the errors of loading a library at run time, once for a file that does not exist and once
 * for a real library that lacks the first function bound. Only parts of each text are compared,
 * because the loader's own wording surrounds them.
 */
#include "https/curl_library.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "https/shared_library.hpp"

namespace quvela::https {
namespace {

std::string load_failure(const char* name) {
    try {
        load_curl_library(name);
    } catch (const LibraryLoadError& error) {
        return error.what();
    }
    // Holds none of the expected parts, so an unexpected success fails the checks.
    return "loaded";
}

TEST(CurlLibrary, ALibraryThatCannotServeIsNamedWithTheLoadersReason) {
    struct Case {
        const char* name;
        std::vector<std::string> expected;  // parts of the error's text
    };
    const std::vector<Case> cases = {
        {"libquvela-absent.so.0",
         {"libquvela-absent.so.0 could not be loaded: ", "cannot open shared object file"}},
        // A real library without libcurl's functions.
        {"libz.so.1", {"libz.so.1 has no function curl_global_init: ", "undefined symbol"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string text = load_failure(test.name);
        for (const std::string& part : test.expected) EXPECT_NE(text.find(part), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace quvela::https
