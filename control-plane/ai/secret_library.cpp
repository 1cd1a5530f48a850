/*
 * Fills a table of function pointers from a shared library opened at run time, one bind for each
 * exported name, and keeps one such table for the whole program.
 */
#include "ai/secret_library.hpp"

#include <string>

#include "https/shared_library.hpp"

namespace quvela::ai {

SecretLibrary load_secret_library(const char* name) {
    https::SharedLibrary library(name);
    SecretLibrary api;
    library.bind(api.service_get_sync, "secret_service_get_sync");
    library.bind(api.service_disconnect, "secret_service_disconnect");
    library.bind(api.collection_for_alias_sync, "secret_collection_for_alias_sync");
    library.bind(api.collection_get_locked, "secret_collection_get_locked");
    library.bind(api.password_lookup_sync, "secret_password_lookup_sync");
    library.bind(api.password_store_sync, "secret_password_store_sync");
    library.bind(api.password_clear_sync, "secret_password_clear_sync");
    library.bind(api.password_free, "secret_password_free");
    library.bind(api.error_free, "g_error_free");
    library.bind(api.object_unref, "g_object_unref");
    library.bind(api.cancellable_new, "g_cancellable_new");
    library.bind(api.cancellable_cancel, "g_cancellable_cancel");
    library.bind(api.cancellable_is_cancelled, "g_cancellable_is_cancelled");
    // Comes after the last bind, since the pointers in the returned table outlive the local
    // library object and need the library to stay loaded.
    library.keep();
    return api;
}

const SecretLibrary& secret_library() {
    // A function-local static is built at the first call, and the language makes that thread-safe.
    static https::LoadedOnce<SecretLibrary> loaded;
    return loaded.get(SECRET_LIBRARY_NAME, load_secret_library);
}

}  // namespace quvela::ai
