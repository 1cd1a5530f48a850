// libsecret, opened at the first keychain call instead of being linked into
// the program: a control plane that never touches the keychain (and every
// local supervisor) starts without loading it and GLib, GObject and GIO.
// The GLib functions that go with its calls are looked up through it.
#pragma once

#include <libsecret/secret.h>

namespace quvela::ai {

inline constexpr const char* SECRET_LIBRARY_NAME = "libsecret-1.so.0";

// The functions of libsecret and GLib that the credential store calls,
// typed from their headers.
struct SecretLibrary {
    decltype(&::secret_service_get_sync) service_get_sync = nullptr;
    decltype(&::secret_service_disconnect) service_disconnect = nullptr;
    decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync = nullptr;
    decltype(&::secret_collection_get_locked) collection_get_locked = nullptr;
    decltype(&::secret_password_lookup_sync) password_lookup_sync = nullptr;
    decltype(&::secret_password_store_sync) password_store_sync = nullptr;
    decltype(&::secret_password_clear_sync) password_clear_sync = nullptr;
    decltype(&::secret_password_free) password_free = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_cancellable_new) cancellable_new = nullptr;
    decltype(&::g_cancellable_cancel) cancellable_cancel = nullptr;
    decltype(&::g_cancellable_is_cancelled) cancellable_is_cancelled = nullptr;
};

// Opens the library `name` and binds every function of SecretLibrary, each
// call anew; an https::LibraryLoadError naming the library when it cannot be
// opened or lacks a function. The library then stays loaded.
SecretLibrary load_secret_library(const char* name);

// The program's libsecret, loaded once, at the first call; every call after
// a failed load throws that load's LibraryLoadError again.
const SecretLibrary& secret_library();

}  // namespace quvela::ai
