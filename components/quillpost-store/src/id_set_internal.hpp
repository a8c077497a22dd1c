#pragma once

// A set of row ids that a statement tests rows against in SQL, as "quillpost_id_in(?N,id)" with the
// set bound to ?N: a walk of an index for a few of its entries then hands back only those, instead of
// stepping out to the caller for each entry it passes.

#include <cstdint>
#include <expected>
#include <vector>

#include "quillpost_store/parts/statement.hpp"
#include "quillpost_store/store_error.hpp"

struct sqlite3;

namespace quillpost_store {

// Whether an id is one of a set of ids given in ascending order. Over a dense range of ids a bit per
// id answers without a search, while the ids of a few matches spread far apart are searched for.
class IdSet {
 public:
  explicit IdSet(const std::vector<std::int64_t>& ascending);

  [[nodiscard]] bool contains(std::int64_t id) const;

 private:
  const std::vector<std::int64_t>& ascending_;
  std::int64_t first_ = 0;
  std::vector<std::uint64_t> bits_;
};

// Binds `set` to parameter `index` of `stmt` for "quillpost_id_in". The set must outlive the
// statement's steps; a parameter bound to anything else matches no row.
std::expected<void, StoreError> bind_id_set(Statement& stmt, int index, const IdSet& set);

// The ids a statement hands to "quillpost_collect_ids(?N,id)" with the collector bound to ?N: an
// aggregate that gathers every row's id inside SQLite, so that reading many matches takes one step
// instead of one step out to the caller per match. With `dense_only` it gives up, and ends the
// statement with an error, once the ids gathered hold fewer than half of the ids they span (`span`
// ids at least); `gave_up` then tells that error from any other.
struct IdCollector {
  bool dense_only = false;
  std::int64_t span = 0;
  std::vector<std::int64_t> ids;
  bool gave_up = false;
  std::int64_t lowest = 0;
  std::int64_t highest = 0;
};

// Binds `collector` to parameter `index` of `stmt` for "quillpost_collect_ids". The collector must
// outlive the statement's steps.
std::expected<void, StoreError> bind_id_collector(Statement& stmt, int index, IdCollector& collector);

// Makes "quillpost_id_in" and "quillpost_collect_ids" known to a connection.
int register_id_set_function(sqlite3* db);

}  // namespace quillpost_store
