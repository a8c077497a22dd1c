#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/migrations.hpp"

#include "raw_sql_internal.hpp"

// The schema's version read apart from the migrations, so that a program that only reads the store
// links none of them.

namespace quillpost_store {

std::expected<std::variant<int, SchemaProbe>, StoreError> probe_schema_version(Database& db) {
  auto table = QP_TRY(
      raw_sql(db).query_optional<std::int64_t>("SELECT 1 FROM sqlite_master WHERE name='schema_version'"));
  if (!table) {
    auto any = QP_TRY(raw_sql(db).query_optional<std::int64_t>("SELECT 1 FROM sqlite_master LIMIT 1"));
    return any ? SchemaProbe::MissingTable : SchemaProbe::New;
  }
  auto stmt = QP_TRY(raw_sql(db).prepare("SELECT version FROM schema_version"));
  auto row = QP_TRY(stmt.step());
  if (!row) return SchemaProbe::MissingVersion;
  auto version = QP_TRY(stmt.get<std::int64_t>(0));
  if (version < 0 || version > 1'000'000) return -1;
  return static_cast<int>(version);
}

}  // namespace quillpost_store
