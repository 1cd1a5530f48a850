#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ai/secret_library.hpp"
#include "https/curl_library.hpp"
#include "https/shared_library.hpp"

namespace quvela::ai {
namespace {

// Both libraries opened at first use, by the loaders the program calls.
TEST(LibraryLoaders, ALibraryThatCannotServeIsNamedWithTheLoadersReason) {
    struct Case {
        const char* loader;
        std::function<void(const char*)> load;
        const char* name;
        std::vector<std::string> expected;  // parts of the error's text
    };
    auto curl = [](const char* name) { https::load_curl_library(name); };
    auto secret = [](const char* name) { load_secret_library(name); };
    const std::vector<Case> cases = {
        {"libcurl", curl, "libquvela-absent.so.0",
         {"libquvela-absent.so.0 could not be loaded: ", "cannot open shared object file"}},
        {"libsecret", secret, "libquvela-absent.so.0",
         {"libquvela-absent.so.0 could not be loaded: ", "cannot open shared object file"}},
        // A real library without the loader's functions.
        {"libcurl", curl, "libz.so.1", {"libz.so.1 has no function curl_global_init: ", "undefined symbol"}},
        {"libsecret", secret, "libz.so.1",
         {"libz.so.1 has no function secret_service_get_sync: ", "undefined symbol"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.loader) + " from " + test.name);
        std::string text = "loaded";
        try {
            test.load(test.name);
        } catch (const https::LibraryLoadError& error) {
            text = error.what();
        }
        for (const std::string& part : test.expected) EXPECT_NE(text.find(part), std::string::npos) << text;
    }
}

// A failed load is remembered: the same error each time, the loader run once.
TEST(LibraryLoaders, AFailedLoadIsTheSameErrorEveryTimeAndIsNotTriedAgain) {
    static int attempts = 0;
    https::LoadedOnce<int> loaded;
    auto failing = [](const char* name) -> int {
        ++attempts;
        throw https::LibraryLoadError(std::string(name) + " could not be loaded: gone");
    };
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
        try {
            loaded.get("libquvela-absent.so.0", failing);
        } catch (const https::LibraryLoadError& error) {
            texts.emplace_back(error.what());
        }
    }
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(texts, std::vector<std::string>(3, "libquvela-absent.so.0 could not be loaded: gone"));
}

}  // namespace
}  // namespace quvela::ai
