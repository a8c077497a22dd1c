#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/migrations.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "schema_sql.hpp"

// Earlier builds of this program carried the schema past the version this build writes, to 35. A store
// one of them left behind opens here with everything it holds: it is brought back to this build's schema
// instead of being refused, which would leave its user without their mail. A build of those versions
// that opens the store afterwards finds it at this build's version and carries it on again as it did.

namespace quillpost_store {

namespace {

std::expected<bool, StoreError> has_table(Database& db, std::string_view name) {
  auto found = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
      "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", std::string(name)));
  return found.has_value();
}

// Versions 32 to 35 kept the terms, once rewritten after a message's first row, deflated from 512 bytes
// of JSON on: a first byte of 1 (JSON text begins with '{'), the text's length (four bytes, least
// significant first), then the zlib stream; shorter terms as JSON text (a text or a blob).
constexpr char kPackedTermsMark = '\x01';
constexpr std::size_t kPackedTermsHead = 5;

std::optional<std::string> unpack_terms(std::string_view packed) {
  if (packed.size() < kPackedTermsHead) return std::nullopt;
  std::uint32_t size = 0;
  for (std::size_t i = 0; i < 4; ++i)
    size |= static_cast<std::uint32_t>(static_cast<unsigned char>(packed[1 + i])) << (8 * i);
  std::string text(size, '\0');
  uLongf length = size;
  const int rc = uncompress(reinterpret_cast<Bytef*>(text.data()), &length,
                            reinterpret_cast<const Bytef*>(packed.data() + kPackedTermsHead),
                            static_cast<uLong>(packed.size() - kPackedTermsHead));
  if (rc != Z_OK || length != size) return std::nullopt;
  return text;
}

// The terms of one row as their JSON text, in the form the sidecar's `index` holds; "null" for terms that
// do not inflate or read: their row then has no terms, as a message whose terms were never kept, which the
// operations that remove its entry report instead of removing another entry than the one indexed.
std::expected<std::string, StoreError> terms_text(const Statement& row) {
  std::string text;
  if (row.column_type(1) == ColumnType::Blob) {
    const auto bytes = QP_TRY(row.column_blob(1));
    text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!text.empty() && text.front() == kPackedTermsMark) {
      auto unpacked = unpack_terms(text);
      if (!unpacked) return std::string("null");
      text = std::move(*unpacked);
    }
  } else {
    text = QP_TRY(row.get<std::string>(1));
  }
  auto terms = quillpost_contracts::json::read_json<SearchDocument>(text);
  if (!terms) return std::string("null");
  return quillpost_contracts::json::to_json_text(*terms);
}

std::expected<void, StoreError> move_terms_into_sidecars(Database& db) {
  std::vector<std::pair<std::int64_t, std::string>> moved;
  {
    auto rows = QP_TRY(raw_sql(db).prepare(schema_sql::later_build_terms_rows));
    while (QP_TRY(rows.step())) {
      const auto id = QP_TRY(rows.get<std::int64_t>(0));
      moved.emplace_back(id, QP_TRY(terms_text(rows)));
    }
  }
  for (const auto& [id, terms] : moved) {
    QP_CHECK(raw_sql(db).execute(schema_sql::later_build_terms_into_sidecar, id, terms));
  }
  return raw_sql(db).execute_batch(schema_sql::later_build_drop_terms);
}

std::expected<void, StoreError> bring_back_in_transaction(Database& db) {
  const bool kinds_table = QP_TRY(has_table(db, "account_kinds"));
  if (kinds_table) {
    QP_CHECK(raw_sql(db).execute_batch(schema_sql::later_build_accounts));
  }
  const auto terms_column = QP_TRY(raw_sql(db).query_value<std::int64_t>(
      "SELECT count(*) FROM pragma_table_info('messages') WHERE name='search_terms_json'"));
  if (terms_column != 0) {
    QP_CHECK(move_terms_into_sidecars(db));
  }
  QP_CHECK(raw_sql(db).execute_batch(schema_sql::later_build_row_texts));
  if (kinds_table) {
    auto broken =
        QP_TRY(raw_sql(db).query_value<std::int64_t>("SELECT count(*) FROM pragma_foreign_key_check"));
    if (broken != 0) return std::unexpected(StoreError::invalid("Account migration broke references"));
  }
  return raw_sql(db).execute_batch("UPDATE schema_version SET version=" +
                                   std::to_string(latest_schema_version));
}

}  // namespace

std::expected<void, StoreError> bring_later_build_back(Database& db, int version) {
  if (version <= latest_schema_version || version > last_later_build_version) {
    return std::unexpected(StoreError::invalid("Unsupported schema version"));
  }
  // The accounts table is rebuilt as the numbered rebuilds do it: with references unchecked until the
  // check at the end.
  if (auto off = raw_sql(db).execute_batch("PRAGMA foreign_keys=0"); !off) return off;
  auto brought = [&]() -> std::expected<void, StoreError> {
    QP_CHECK(begin_immediate(db));
    QP_CHECK(bring_back_in_transaction(db));
    return commit_transaction(db);
  }();
  if (!brought) rollback_if_in_transaction(db);
  auto on = raw_sql(db).execute_batch("PRAGMA foreign_keys=1");
  if (!on) return on;
  return brought;
}

std::expected<void, StoreError> add_list_indexes(Database& db) {
  std::vector<const schema_sql::ListIndex*> missing;
  for (const auto& index : schema_sql::list_indexes) {
    auto present = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
        "SELECT 1 FROM sqlite_master WHERE type='index' AND name=?1", std::string(index.name)));
    if (!present) missing.push_back(&index);
  }
  if (missing.empty()) return {};
  auto added = [&]() -> std::expected<void, StoreError> {
    QP_CHECK(begin_immediate(db));
    for (const auto* index : missing) {
      QP_CHECK(raw_sql(db).execute_batch(index->sql));
    }
    // A database whose planner has statistics gets them for the new indexes too: without them the planner
    // would take a new index, which it believes narrower, over the measured ones.
    auto measured = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
        "SELECT 1 FROM sqlite_master WHERE type='table' AND name='sqlite_stat1'"));
    if (measured) {
      for (const auto* index : missing) {
        QP_CHECK(raw_sql(db).execute_batch("ANALYZE " + std::string(index->name)));
      }
    }
    return commit_transaction(db);
  }();
  if (!added) rollback_if_in_transaction(db);
  return added;
}

}  // namespace quillpost_store
