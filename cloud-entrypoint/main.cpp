// quvela-cloud-entrypoint: runs one verified cloud stage (see entry.hpp).
// S3, Cloud Storage and Blob stages go through the worker's own stores.
#include <iostream>

#include "blob_store.hpp"
#include "entry.hpp"
#include "gcs_store.hpp"
#include "s3_store.hpp"

int main(int argc, char** argv) {
    using namespace quvela::worker;
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::unique_ptr<https::Client> client;
    return entry_main(
        arguments,
        [&client](const StageLocation& location) -> std::unique_ptr<ObjectStore> {
            client = std::make_unique<https::Client>();
            if (location.kind == StoreKind::gcs) return gcs::make_store(*client, location, s3::process_environment());
            if (location.kind == StoreKind::azure_blob) return blob::make_store(*client, location, s3::process_environment());
            return s3::make_store(*client, location, s3::process_environment());
        },
        std::cout, std::cerr);
}
