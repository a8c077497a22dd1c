// Opens the store in the data directory given as the first argument, in a process of its
// own, and reports the schema version it finds afterwards on standard output.
#include <cstdio>

#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR\n", argv[0]);
    return 2;
  }
  std::printf("opening\n");
  std::fflush(stdout);
  auto store = quillpost_store::open_store(argv[1]);
  if (!store) {
    std::printf("error %s\n", store.error().debug_string().c_str());
    return 1;
  }
  auto db = quillpost_store::Database::open(store->database_path());
  if (!db) return 1;
  auto version =
      quillpost_store::testing::raw_sql(*db).query_value<std::int64_t>("SELECT version FROM schema_version");
  if (!version) return 1;
  std::printf("version %lld\n", static_cast<long long>(*version));
  return 0;
}
