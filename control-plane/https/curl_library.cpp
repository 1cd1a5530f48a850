#include "https/curl_library.hpp"

#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "https/shared_library.hpp"

namespace quvela::https {

CurlLibrary load_curl_library(const char* name) {
    SharedLibrary library(name);
    CurlLibrary api;
    library.bind(api.global_init, "curl_global_init");
    library.bind(api.easy_init, "curl_easy_init");
    library.bind(api.easy_cleanup, "curl_easy_cleanup");
    library.bind(api.easy_reset, "curl_easy_reset");
    library.bind(api.easy_setopt, "curl_easy_setopt");
    library.bind(api.easy_perform, "curl_easy_perform");
    library.bind(api.easy_getinfo, "curl_easy_getinfo");
    library.bind(api.slist_append, "curl_slist_append");
    library.bind(api.slist_free_all, "curl_slist_free_all");
    library.keep();
    return api;
}

const CurlLibrary& curl_library() {
    static std::once_flag once;
    static CurlLibrary api;
    static std::optional<std::string> failure;
    std::call_once(once, [] {
        try {
            api = load_curl_library(CURL_LIBRARY_NAME);
            if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
                throw LibraryLoadError(std::string(CURL_LIBRARY_NAME) + " could not be initialised (error " +
                                       std::to_string(static_cast<int>(code)) + ")");
        } catch (const LibraryLoadError& error) {
            failure = error.what();
            // Callers report a transport failure in their own words; the
            // reason is on record here, once.
            std::cerr << "quvela-control-plane: " + *failure + "\n" << std::flush;
        }
    });
    if (failure) throw LibraryLoadError(*failure);
    return api;
}

}  // namespace quvela::https
