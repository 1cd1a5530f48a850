// A shared library of the system opened at its first use rather than at the
// program's start: the loader's work for libcurl and libsecret (and the
// dozens of libraries they pull in) is then paid only by a process that
// makes an HTTPS request or a keychain call, not by every start of the
// control plane and of each job's local supervisor.
#pragma once

#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "core/errors.hpp"

namespace quvela::https {

// A library or one of its functions could not be loaded; the text names the
// library and carries the loader's own reason.
QUVELA_ERROR_KIND(LibraryLoadError, RuntimeError);

class SharedLibrary {
public:
    // dlopen(name, RTLD_NOW | RTLD_LOCAL): every symbol is bound now, and
    // none is added to the program's global scope.
    explicit SharedLibrary(std::string name);
    // Closes the library unless keep() was called.
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Sets `slot` to the function `symbol`, looked up in the library and in
    // the libraries it depends on.
    template <class Function>
    void bind(Function& slot, const char* symbol) const {
        slot = reinterpret_cast<Function>(address(symbol));
    }

    // The functions bound stay valid for the life of the process.
    void keep() noexcept { kept_ = true; }

    const std::string& name() const noexcept { return name_; }

private:
    void* address(const char* symbol) const;

    std::string name_;
    void* handle_ = nullptr;
    bool kept_ = false;
};

// The functions of one library, loaded at the first get() and kept: every
// later call has the same functions, or, after a failed load, throws that
// load's LibraryLoadError again. The failure is put on standard error once;
// callers report it in their own words.
template <class Api>
class LoadedOnce {
public:
    const Api& get(const char* name, Api (*load)(const char*)) {
        std::call_once(once_, [&] {
            try {
                api_ = load(name);
            } catch (const LibraryLoadError& error) {
                failure_ = error.what();
                std::cerr << "quvela-control-plane: " + *failure_ + "\n" << std::flush;
            }
        });
        if (failure_) throw LibraryLoadError(*failure_);
        return api_;
    }

private:
    std::once_flag once_;
    Api api_{};
    std::optional<std::string> failure_;
};

}  // namespace quvela::https
