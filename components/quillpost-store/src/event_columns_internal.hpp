#pragma once
// The descriptive columns of an event row, written from an event record: what a save of the user's and
// what the server's copy of an appointment both store.

#include <cstdint>
#include <expected>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_store/parts/calendar_events.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::event_columns {

/// Rewrites the row's texts, times, recurrence, people, reminders, meeting link and attachments from
/// `record`, points it at `blob` and marks an entry in the system's search index stale (a row that is not
/// in it keeps its state). Errors: `Sql`.
std::expected<void, StoreError> write_event_columns(Database& db, std::int64_t id,
                                                    const quillpost_contracts::model::Event& record,
                                                    const quillpost_contracts::identity::Fingerprint& blob);

/// The row rewrite of a Local Folders upsert: the blob, texts, times, all-day flag, zone and rule (and the
/// added dates, see the definition), `remote_id` set to the id in decimal where it has none, and a stale
/// mark for an entry in the system's search index; the other columns stay as they were. Errors: `Sql`.
std::expected<void, StoreError> update_event_row(Database& db, std::int64_t id,
                                                 const quillpost_contracts::model::Event& record,
                                                 const quillpost_contracts::identity::Fingerprint& blob);

}  // namespace quillpost_store::event_columns

namespace quillpost_store::calendar_rows {

/// One event row read on the caller's connection (inside its transaction when it has one), mapped
/// like every other event read. Errors: `NotFound`, `Sql`.
std::expected<EventRow, StoreError> event_row_in(Database& db, std::int64_t event_id);

}  // namespace quillpost_store::calendar_rows
