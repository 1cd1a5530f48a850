#include "async.hpp"

#include <algorithm>
#include <thread>

namespace quvela {

asio::thread_pool& worker_pool() {
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace quvela
