// The static programs' bindings for what glibc can only do with its shared
// libraries at run time (see quvela_static_program): name lookups through
// the name service switch and loading code. OpenSSL's and c-ares's archives
// refer to them on paths the programs never take; should one be taken, it
// fails at once instead of loading libraries the image may lack.
#include <netdb.h>

#include <cerrno>
#include <cstddef>

extern "C" {

int __wrap_getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo** result) {
    if (result) *result = nullptr;
    return EAI_FAIL;
}

struct hostent* __wrap_gethostbyname(const char*) { return nullptr; }

struct servent* __wrap_getservbyname(const char*, const char*) { return nullptr; }

int __wrap_getservbyport_r(int, const char*, struct servent*, char*, std::size_t, struct servent** result) {
    if (result) *result = nullptr;
    return ENOENT;
}

void* __wrap_dlopen(const char*, int) { return nullptr; }

}
