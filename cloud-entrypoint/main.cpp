// quvela-cloud-entrypoint: runs one verified cloud stage (see entry.hpp).
// S3 and Blob stages go through the worker's own stores; the other stores
// join this build store by store, and until one is here a stage on its
// store ends as "provider client library unavailable".
#include <iostream>

#include "entry.hpp"
#include "blob_store.hpp"
#include "s3_store.hpp"

int main(int argc, char** argv) {
    using namespace quvela::worker;
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::unique_ptr<https::Client> client;
    return entry_main(
        arguments,
        [&client](const StageLocation& location) -> std::unique_ptr<ObjectStore> {
            if (location.kind == StoreKind::gcs) return nullptr;
            client = std::make_unique<https::Client>();
            if (location.kind == StoreKind::azure_blob) return blob::make_store(*client, location, s3::process_environment());
            return s3::make_store(*client, location, s3::process_environment());
        },
        std::cout, std::cerr);
}
