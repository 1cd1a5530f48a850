// libcurl, opened at the first HTTPS request instead of being linked into
// the program: a control plane that never makes one (and every local
// supervisor) starts without loading it and the TLS, SSH, LDAP and Kerberos
// libraries it depends on.
#pragma once

#include <curl/curl.h>

namespace quvela::https {

inline constexpr const char* CURL_LIBRARY_NAME = "libcurl.so.4";

// The functions of libcurl that the client calls, typed from its header.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// Opens the library `name` and binds every function of CurlLibrary, each
// call anew; a LibraryLoadError naming the library when it cannot be opened
// or lacks a function. The library then stays loaded.
CurlLibrary load_curl_library(const char* name);

// The program's libcurl, loaded and globally initialised once, at the first
// call; every call after a failed load throws that load's LibraryLoadError
// again.
const CurlLibrary& curl_library();

}  // namespace quvela::https
