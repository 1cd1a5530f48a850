/*
 * Resolves libcurl's functions by name at run time and hands them out as one table of pointers.
 * Loading and global initialisation run together under a single holder, so callers never see a
 * table whose library was not initialised.
 */
#include "https/curl_library.hpp"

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
    // Comes after the last bind. The pointers in `api` outlive the local `library`, so they stay
    // valid only while the library remains loaded.
    library.keep();
    return api;
}

namespace {

// The library, then curl_global_init, whose failure counts as a failed load.
CurlLibrary load_initialised(const char* name) {
    CurlLibrary api = load_curl_library(name);
    if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        throw LibraryLoadError(std::string(name) + " could not be initialised (error " +
                               std::to_string(static_cast<int>(code)) + ")");
    return api;
}

}  // namespace

const CurlLibrary& curl_library() {
    // A function-local static, so its construction is safe when several threads make the first
    // call together.
    static LoadedOnce<CurlLibrary> loaded;
    return loaded.get(CURL_LIBRARY_NAME, load_initialised);
}

}  // namespace quvela::https
