#include "async.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

namespace quvela {

asio::thread_pool& worker_pool() {
    // Pool threads hash and draw random bytes. OpenSSL's first use loads its
    // configuration, and the thread that does it keeps error state that no
    // exit cleanup frees unless it is the thread that exits the process; so
    // that happens here, on the caller's thread, before any pool thread runs.
    static const bool openssl_ready = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
    (void)openssl_ready;
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace quvela
