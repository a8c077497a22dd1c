#pragma once
// The changes of appointments, contacts and tasks that their server refused because another client changed
// the item there first. Such a change stays failed and its item keeps the content the server refused: the
// user still sees it, and the next edit or deletion of the item carries it on (or removes it) and closes the
// refused change. The inbound synchronisation tells the item the server's current revision meanwhile, so that
// the next change is sent against it instead of being refused again.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::refused_changes {

/// One kind of item: its table, the column naming its collection and its two change kinds (bare names).
struct ItemKind {
  std::string_view table;
  std::string_view collection_column;
  std::string_view blob_column;
  std::string_view upsert;
  std::string_view remove;
};

inline constexpr ItemKind kEvents{"events", "calendar_id", "ical_blob_hash", "UpsertEvent", "DeleteEvent"};
inline constexpr ItemKind kContacts{"contacts", "addressbook_id", "vcard_blob_hash", "UpsertContact",
                                    "DeleteContact"};
inline constexpr ItemKind kTasks{"tasks", "list_id", "vtodo_blob_hash", "UpsertTask", "DeleteTask"};

/// What refused changes leave on the items of one server id.
struct Refused {
  /// An edit was refused: the items keep their local content until their next change.
  bool edit = false;
  /// The items that a refused change names.
  std::vector<std::int64_t> items;
};

/// The items of a collection with a server id that a refused change names, by that server id. Errors: `Sql`.
std::expected<std::map<std::string, Refused>, StoreError> in_collection(Database& db, const ItemKind& kind,
                                                                        std::int64_t collection_id,
                                                                        std::int64_t account);

/// Closes the refused changes of one item: they become done (the refusal's text stays as the record of what
/// happened) and give back the reference each held on the content it carried. Errors: `Sql`.
std::expected<void, StoreError> close(Database& db, const ItemKind& kind, std::int64_t account,
                                      std::int64_t item);

/// For an item whose refused edit it keeps while another client removed it on the server: closes its refused
/// changes and queues its content as a new item of its collection, to be created on the server again (an
/// edit outweighs a removal made elsewhere, which loses nothing that the server does not get back); the
/// item loses its server identity meanwhile. An item without a refused edit only has its refused changes
/// closed; one whose refused edit cannot be read keeps it as it is. Errors: `Sql`.
std::expected<void, StoreError> send_again_as_new(Database& db, const ItemKind& kind, std::int64_t account,
                                                  std::int64_t item);

}  // namespace quillpost_store::refused_changes
