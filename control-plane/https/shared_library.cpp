#include "https/shared_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace quvela::https {

namespace {

std::string loader_reason() {
    const char* reason = ::dlerror();
    return reason ? reason : "no reason given";
}

}  // namespace

SharedLibrary::SharedLibrary(std::string name) : name_(std::move(name)) {
    ::dlerror();
    handle_ = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw LibraryLoadError(name_ + " could not be loaded: " + loader_reason());
}

SharedLibrary::~SharedLibrary() {
    if (handle_ && !kept_) ::dlclose(handle_);
}

void* SharedLibrary::address(const char* symbol) const {
    ::dlerror();
    void* found = ::dlsym(handle_, symbol);
    // A symbol's address is never null for a function; a null without an
    // error still means it is not there.
    if (!found) throw LibraryLoadError(name_ + " has no function " + symbol + ": " + loader_reason());
    return found;
}

}  // namespace quvela::https
