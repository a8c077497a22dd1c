#include "id_set_internal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <new>

namespace quillpost_store {

namespace {

// The pointer type that "quillpost_id_in" takes: SQLite hands a bound pointer only to a function
// that asks for the same type, so no text or number in a statement can pose as a set.
constexpr const char* id_set_pointer_type = "quillpost_id_set";

void id_in(sqlite3_context* context, int, sqlite3_value** args) {
  const auto* set = static_cast<const IdSet*>(sqlite3_value_pointer(args[0], id_set_pointer_type));
  const bool found = set != nullptr && sqlite3_value_type(args[1]) == SQLITE_INTEGER &&
                     set->contains(sqlite3_value_int64(args[1]));
  sqlite3_result_int(context, found ? 1 : 0);
}

constexpr const char* id_collector_pointer_type = "quillpost_id_collector";

void collect_id(sqlite3_context* context, int, sqlite3_value** args) {
  auto* collector = static_cast<IdCollector*>(sqlite3_value_pointer(args[0], id_collector_pointer_type));
  if (collector == nullptr) {
    sqlite3_result_error(context, "quillpost_collect_ids needs a bound collector", -1);
    return;
  }
  if (sqlite3_value_type(args[1]) != SQLITE_INTEGER) return;
  const std::int64_t id = sqlite3_value_int64(args[1]);
  try {
    collector->ids.push_back(id);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
    return;
  }
  if (!collector->dense_only) return;
  if (collector->ids.size() == 1) {
    collector->lowest = id;
    collector->highest = id;
    return;
  }
  collector->lowest = std::min(collector->lowest, id);
  collector->highest = std::max(collector->highest, id);
  const auto spanned = static_cast<double>(collector->highest) - static_cast<double>(collector->lowest) + 1;
  if (spanned >= static_cast<double>(collector->span) &&
      static_cast<double>(collector->ids.size()) * 2 < spanned) {
    collector->gave_up = true;
    // An error is the one way an aggregate can end its statement early.
    sqlite3_result_error(context, "quillpost_collect_ids gave up", -1);
  }
}

// The ids are in the collector; the aggregate's own value is nothing.
void collected(sqlite3_context* context) { sqlite3_result_null(context); }

// Binds `pointer` to parameter `index` as a pointer of `type`, which only a function asking for that
// type can read back.
std::expected<void, StoreError> bind_typed_pointer(Statement& stmt, int index, void* pointer,
                                                   const char* type) {
  const int rc = sqlite3_bind_pointer(stmt.handle(), index, pointer, type, nullptr);
  if (rc != SQLITE_OK) {
    return std::unexpected(
        StoreError::sql(SqlError{SqlCondition::Sqlite, rc & 0xff, rc, sqlite3_errstr(rc)}));
  }
  return {};
}

}  // namespace

IdSet::IdSet(const std::vector<std::int64_t>& ascending) : ascending_(ascending) {
  if (ascending.empty()) return;
  const auto span =
      static_cast<std::uint64_t>(ascending.back()) - static_cast<std::uint64_t>(ascending.front());
  // No more room than eight times the list of ids itself.
  if (span / 64 > ascending.size() * 8) return;
  first_ = ascending.front();
  bits_.assign(static_cast<std::size_t>(span / 64) + 1, 0);
  for (const auto id : ascending) {
    const auto at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(first_);
    bits_[static_cast<std::size_t>(at / 64)] |= std::uint64_t{1} << (at % 64);
  }
}

bool IdSet::contains(std::int64_t id) const {
  if (bits_.empty()) return std::binary_search(ascending_.begin(), ascending_.end(), id);
  if (id < first_) return false;
  const auto at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(first_);
  if (at / 64 >= bits_.size()) return false;
  return ((bits_[static_cast<std::size_t>(at / 64)] >> (at % 64)) & 1U) != 0;
}

std::expected<void, StoreError> bind_id_set(Statement& stmt, int index, const IdSet& set) {
  // SQLite takes a non-const pointer; the function only reads through it.
  return bind_typed_pointer(stmt, index, const_cast<IdSet*>(&set), id_set_pointer_type);
}

std::expected<void, StoreError> bind_id_collector(Statement& stmt, int index, IdCollector& collector) {
  return bind_typed_pointer(stmt, index, &collector, id_collector_pointer_type);
}

int register_id_set_function(sqlite3* db) {
  // Direct only: no trigger or view stored in the file can call them.
  const int rc = sqlite3_create_function_v2(db, "quillpost_id_in", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                            nullptr, &id_in, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function_v2(db, "quillpost_collect_ids", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                    nullptr, &collect_id, &collected, nullptr);
}

}  // namespace quillpost_store
