/*
 * Keeps calendars and their appointments in the SQLite store: listing, colours and visibility,
 * range and UID lookups, saving and deleting. Lookups take a reader connection and decode joined
 * rows through one shared decoder, while changes run in a write transaction that also collects the
 * change notices. An event row holds a reference on the blob with its iCalendar text, and that
 * blob's fingerprint doubles as the revision an editor must present. For accounts that sync with a
 * server, saving and deleting also queue an operation in the same transaction. With a creation
 * key, claim_event_creation comes first and save_event then records the new row's id under that
 * key.
 */
#include "quillpost_store/parts/calendar_events.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "collaboration_rows_internal.hpp"
#include "event_columns_internal.hpp"
#include "quillpost_contracts/model/local_op.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/configuration.hpp"
#include "quillpost_store/parts/event_transfers.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/local_op_payloads.hpp"
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/row_mapping.hpp"
#include "quillpost_store/parts/settings.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/stored_values.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "refused_changes_internal.hpp"

namespace quillpost_store::calendar_rows {

namespace {

namespace model = quillpost_contracts::model;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::provider::LocalEventWrite;
using quillpost_contracts::provider::LocalItemWritten;

// The iCalendar text of one appointment: at most 4 MiB.
constexpr std::int64_t kMaxEventTextBytes = 4'194'304;

// The primary predicate: every calendar marked as default, and the lowest-numbered calendar of an
// account without one. Reading and setting colours use the same text so both agree.
constexpr std::string_view kPrimary =
    "(calendars.is_default=1 OR calendars.id=(SELECT sibling.id FROM calendars AS sibling WHERE "
    "sibling.account_id=calendars.account_id ORDER BY sibling.is_default DESC,sibling.id LIMIT 1))";

using collaboration_rows::kNotRemoved;

// The most calendars and rows one range query reads.
constexpr std::size_t kMaxRangeCalendarIds = 256;
// A larger limit is refused, not cut down. The query asks for one row more than the caller's
// limit, so that an overflowing result can be told from one that fits exactly.
constexpr std::size_t kMaxRangeRowLimit = 10'000;

// A deletion of the event queued for the server and not done yet hides the row.
constexpr std::string_view kNotBeingDeleted =
    "NOT EXISTS(SELECT 1 FROM local_ops o WHERE o.account_id=accounts.id AND o.kind='\"DeleteEvent\"' "
    "AND o.state IN ('pending','inflight','failed') "
    "AND CAST(json_extract(o.payload_json,'$.item') AS INTEGER)=events.id)";

// The common head of the event queries, to which a caller appends its WHERE clause; the trailing
// space is part of that. The inner joins drop an event without a calendar or account, while the
// left join keeps one whose blob row is absent, with a NULL body_size. calendar_range_rows cuts
// off the leading "SELECT " to put a column of its own in front, which works because
// event_from_row reads by column name.
constexpr std::string_view kEventColumns =
    "SELECT events.*,calendars.account_id,accounts.kind AS account_kind,"
    "blobs.size AS body_size FROM events JOIN calendars ON calendars.id=events.calendar_id "
    "JOIN accounts ON accounts.id=calendars.account_id LEFT JOIN blobs ON blobs.hash=events.ical_blob_hash ";

// Both a failed column read and bytes that do not convert come back as the error, so one bad hash
// fails the decoding of its whole row.
std::expected<Fingerprint, StoreError> fingerprint_column(const Statement& row, std::string_view column) {
  return hash_from_column_bytes(QP_TRY(row.get<std::vector<std::uint8_t>>(column)));
}

// Times are stored as whole seconds since the Unix epoch, in UTC. The conversion can fail too, and
// its error is passed on like that of the read.
std::expected<DateTime, StoreError> time_column(const Statement& row, std::string_view column) {
  return utc_from_unix_seconds(QP_TRY(row.get<std::int64_t>(column)));
}

// Builds one value from three columns. A NULL date list and an empty JSON array read the same:
// with no rule, rdates "[]" and exdates NULL the event has no recurrence, while a single excluded
// date is enough for it to have one.
std::expected<std::optional<model::Recurrence>, StoreError> recurrence_columns(const Statement& row) {
  model::Recurrence recurrence;
  recurrence.rrule = QP_TRY(row.get<std::optional<std::string>>("rrule"));
  recurrence.rdates =
      QP_TRY(read_json_column<std::vector<DateTime>>(row, "rdates_json")).value_or(std::vector<DateTime>{});
  recurrence.exdates =
      QP_TRY(read_json_column<std::vector<DateTime>>(row, "exdates_json")).value_or(std::vector<DateTime>{});
  if (!recurrence.rrule && recurrence.rdates.empty() && recurrence.exdates.empty())
    return std::optional<model::Recurrence>{};
  return std::optional<model::Recurrence>{std::move(recurrence)};
}

// Decodes the row the statement stands on, without stepping it. Columns are found by name, so the
// statement must be built on kEventColumns but may carry more columns, as the range query does.
// The first column that fails to read ends the decoding with its error.
std::expected<EventRow, StoreError> event_from_row(const Statement& row) {
  EventRow out;
  model::Event& e = out.event;
  e.id = QP_TRY(read_id_column(row, "id"));
  e.calendar_id = QP_TRY(read_id_column(row, "calendar_id"));
  out.account_id = QP_TRY(read_id_column(row, "account_id"));
  // The account of the remote reference is the one the calendar belongs to, taken from the join.
  e.remote.account_id = out.account_id;
  // A row without a remote id has not reached its server yet: it keeps an empty remote id, which
  // the saves and deletions read as "not on the server" (an invented id would be sent to the server
  // as the name of an item it never had). Local Folders names such rows by their id where it hands
  // them out.
  e.remote.remote_id = QP_TRY(row.get<std::optional<std::string>>("remote_id")).value_or("");
  e.remote.remote_rev = QP_TRY(row.get<std::optional<std::string>>("remote_rev"));
  // One stored column feeds both fields, so they agree on every row decoded here.
  e.etag = e.remote.remote_rev;
  e.uid = QP_TRY(row.get<std::string>("uid"));
  e.recurrence_id = QP_TRY(row.get<std::optional<std::string>>("recurrence_id"));
  e.master_id = QP_TRY(read_optional_id_column(row, "master_id"));
  // This fingerprint is also the event's revision: save_event and delete_event compare it with the
  // one the editor started from.
  e.ical_blob_ref = QP_TRY(fingerprint_column(row, "ical_blob_hash"));
  e.title = QP_TRY(row.get<std::optional<std::string>>("title")).value_or("");
  e.description = QP_TRY(row.get<std::optional<std::string>>("description")).value_or("");
  e.location = QP_TRY(row.get<std::optional<std::string>>("location")).value_or("");
  e.start = QP_TRY(time_column(row, "start_utc"));
  e.end = QP_TRY(time_column(row, "end_utc"));
  e.all_day = QP_TRY(row.get<bool>("all_day"));
  e.tz = QP_TRY(row.get<std::optional<std::string>>("tz"));
  e.recurrence = QP_TRY(recurrence_columns(row));
  e.organizer = QP_TRY(read_json_column<model::Address>(row, "organizer_json"));
  e.attendees = QP_TRY(read_attendee_json(row, "attendees_json")).value_or(std::vector<model::Attendee>{});
  // No default is put in here, unlike for status and transparency below: an answer that was never
  // stored stays absent instead of reading as a choice.
  e.my_partstat = QP_TRY(read_json_column<model::PartStat>(row, "my_partstat"));
  e.reminders = QP_TRY(read_reminder_json(row, "reminders_json")).value_or(std::vector<model::Reminder>{});
  e.status =
      QP_TRY(read_json_column<model::EventStatus>(row, "status")).value_or(model::EventStatus::Confirmed);
  e.transparency =
      QP_TRY(read_json_column<model::Transparency>(row, "transparency")).value_or(model::Transparency::Busy);
  e.meet = QP_TRY(read_json_column<model::MeetLink>(row, "meet_json"));
  e.attachments = QP_TRY(read_json_column<std::vector<model::AttachmentMeta>>(row, "attachments_json"))
                      .value_or(std::vector<model::AttachmentMeta>{});
  e.os_index_state = QP_TRY(read_os_index_state(row));
  if (auto at = QP_TRY(row.get<std::optional<std::int64_t>>("os_index_at")))
    e.os_index_at = QP_TRY(utc_from_unix_seconds(*at));
  out.account_kind = QP_TRY(row.get<std::string>("account_kind"));
  // Empty when the join found no size for the blob. The event still decodes then, and it is left
  // to the caller whether that matters; calendar_range_rows refuses such a row.
  out.body_size = QP_TRY(row.get<std::optional<std::int64_t>>("body_size"));
  return out;
}

// Steps a bound statement and decodes as it goes, until the rows run out or `max_rows` is reached.
// A row that does not decode fails the whole list, so a caller gets no partial result.
std::expected<std::vector<EventRow>, StoreError> read_event_rows(Statement& stmt, std::size_t max_rows) {
  std::vector<EventRow> rows;
  for (;;) {
    // Tested before the step, so that a statement is not stepped again once the cap is met; with a
    // cap of 0 it is not stepped at all.
    if (rows.size() >= max_rows) break;
    bool more = QP_TRY(stmt.step());
    if (!more) break;
    rows.push_back(QP_TRY(event_from_row(stmt)));
  }
  return rows;
}

// What writable_calendar learned about a calendar. It describes the state inside the transaction
// that read it, and its remote id and revision become the collection of a queued operation.
struct CalendarAccess {
  std::int64_t account_id = 0;
  std::string kind;
  bool can_write = false;
  std::string remote_id;
  std::optional<std::string> remote_rev;
};

// The calendar's account and whether it takes the write.
std::expected<CalendarAccess, StoreError> writable_calendar(Database& db, std::int64_t calendar_id) {
  // The removal condition makes a calendar whose account is being removed look like one that does
  // not exist. A calendar without a remote id reads as an empty string here.
  auto stmt = QP_TRY(
      raw_sql(db).prepare("SELECT calendars.account_id,accounts.kind,calendars.can_write,"
                          "coalesce(calendars.remote_id,'') AS remote_id,calendars.remote_rev FROM calendars "
                          "JOIN accounts ON accounts.id=calendars.account_id WHERE calendars.id=?1 AND " +
                          std::string(kNotRemoved)));
  QP_CHECK(stmt.bind_all(calendar_id));
  // The refusals have an order: a missing calendar is "not found", a read-only one "forbidden",
  // and only then is the account kind looked at, which gives "unsupported".
  if (!QP_TRY(stmt.step())) return std::unexpected(StoreError::not_found());
  CalendarAccess access;
  access.account_id = QP_TRY(stmt.get<std::int64_t>(0));
  access.kind = QP_TRY(stmt.get<std::string>(1));
  access.can_write = QP_TRY(stmt.get<bool>(2));
  access.remote_id = QP_TRY(stmt.get<std::string>(3));
  access.remote_rev = QP_TRY(stmt.get<std::optional<std::string>>(4));
  if (!access.can_write) return std::unexpected(StoreError::forbidden());
  if (!collaboration_rows::takes_local_changes(access.kind))
    return std::unexpected(StoreError::unsupported("Remote calendar writes require durable synchronization"));
  return access;
}

// A change still to be sent holds the next one back; one the server refused as a conflict does not: its
// content stays on the appointment, which the next change carries on (see refused_changes_internal.hpp).
std::expected<bool, StoreError> has_pending_change(Database& db, std::int64_t account_id,
                                                   std::int64_t event_id) {
  // The kinds are stored as JSON strings, hence the double quotes inside the SQL literals. The
  // state 'failed' is left out on purpose of the rule above, although kNotBeingDeleted includes
  // it: a failed deletion still hides its row from the range query but does not hold the next
  // change back. The cast lets an item id stored as the number 42 or as the text "42" match the
  // same event.
  return raw_sql(db).query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND kind IN "
      "('\"UpsertEvent\"','\"DeleteEvent\"') "
      "AND state IN ('pending','inflight') AND CAST(json_extract(payload_json,'$.item') AS "
      "INTEGER)=?2)",
      account_id, event_id);
}

// Must run in the transaction that changes the event, so that the stored change and the order to
// send it are committed together. `row` supplies the item and its server name, `blob` the text
// that belongs to the operation.
std::expected<void, StoreError> queue_event_operation(Database& db, const CalendarAccess& access,
                                                      const EventRow& row, const Fingerprint& blob,
                                                      bool delete_item, bool notify) {
  CollaborationOperation operation;
  operation.item = row.event.id;
  operation.events = true;
  operation.delete_item = delete_item;
  operation.send_scheduling_messages = notify;
  operation.collection.account_id = LocalId::from_row(access.account_id);
  operation.collection.remote_id = access.remote_id;
  operation.collection.remote_rev = access.remote_rev;
  // Left unset for an event the server has not named yet, so the operation does not claim to
  // replace an existing item.
  if (!row.event.remote.remote_id.empty()) operation.existing = row.event.remote;
  operation.blob = blob;
  // Earlier refused changes of this event are closed before the new operation is inserted, so the
  // new one is not yet among the rows when that happens.
  QP_CHECK(refused_changes::close(db, refused_changes::kEvents, access.account_id, row.event.id.value()));
  QP_CHECK(insert_collaboration_op(db, access.account_id, operation));
  return {};
}

/// Gives back the reference an event row holds on its blob. The reference is the row's own: without it the
/// blob's count is already wrong.
std::expected<void, StoreError> release_event_blob(Database& db, const Fingerprint& blob) {
  // The release must report exactly 1. Any other result becomes a conflict for the caller's
  // transaction instead of passing unnoticed.
  if (QP_TRY(blobs::release_blob_reference(db, Bytes(blob.bytes.begin(), blob.bytes.end()))) != 1)
    return std::unexpected(StoreError::conflict("Event blob is not retained"));
  return {};
}

}  // namespace

// Takes the open database and not the store, so that a transaction sees its own changes:
// save_event reads back through it what it has just written. It applies no filter for removed
// accounts or queued deletions, so it also finds rows the range query hides.
std::expected<EventRow, StoreError> event_row_in(Database& db, std::int64_t event_id) {
  auto stmt = QP_TRY(raw_sql(db).prepare(std::string(kEventColumns) + "WHERE events.id=?1"));
  QP_CHECK(stmt.bind_all(event_id));
  auto rows = QP_TRY(read_event_rows(stmt, 1));
  if (rows.empty()) return std::unexpected(StoreError::not_found());
  return std::move(rows.front());
}

// Returns the calendars with what is needed to show them: visibility, colours and the account's
// address. Calendars of accounts being removed are left out.
std::expected<std::vector<CalendarListing>, StoreError> list_calendars(const Store& store) {
  auto reader = QP_TRY(reader_connection(store));
  Database& db = reader.db();
  // A primary calendar takes its account's colour, so an override still stored on it is masked as
  // NULL. The first sort term is a comparison that yields 0 or 1, which puts local accounts after
  // all others.
  auto stmt = QP_TRY(raw_sql(db).prepare(
      "SELECT calendars.*,CASE WHEN " + std::string(kPrimary) +
      " THEN NULL ELSE calendars.colour_override END AS shown_override,accounts.colour AS "
      "account_colour,accounts.email AS account_email "
      "FROM calendars JOIN accounts ON accounts.id=calendars.account_id WHERE " +
      std::string(kNotRemoved) +
      " ORDER BY accounts.kind='local',accounts.sort_order,accounts.id,calendars.id"));
  std::vector<CalendarListing> listings;
  for (;;) {
    if (!QP_TRY(stmt.step())) break;
    CalendarListing listing;
    listing.calendar = QP_TRY(calendar_from_row(stmt));
    listing.is_visible = QP_TRY(stmt.get<bool>("is_visible"));
    listing.colour_override = QP_TRY(stmt.get<std::optional<std::string>>("shown_override"));
    listing.account_colour = QP_TRY(stmt.get<std::string>("account_colour"));
    listing.account_email = QP_TRY(stmt.get<std::string>("account_email"));
    listings.push_back(std::move(listing));
  }
  return listings;
}

// Colours a calendar, where the effect depends on its role: on a primary calendar the colour
// becomes the account's, on another one it is an override of that calendar alone. It does not ask
// for write access, since no calendar content changes.
std::expected<void, StoreError> set_calendar_colour(const Store& store, std::int64_t calendar_id,
                                                    std::string_view colour) {
  // Checked before the transaction opens, so a colour outside the palette costs no write lock.
  if (std::find(CALENDAR_PALETTE.begin(), CALENDAR_PALETTE.end(), colour) == CALENDAR_PALETTE.end())
    return std::unexpected(StoreError::invalid("Choose a colour from the calendar palette"));
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        // kPrimary names the table `calendars`, so it must stay without an alias in this query.
        // Example: with calendars 4 and 7 and neither marked as default, 4 is primary; once 7 is
        // marked, only 7 is; if both are marked, both are.
        auto stmt = QP_TRY(raw_sql(db).prepare("SELECT account_id," + std::string(kPrimary) +
                                               " FROM calendars WHERE id=?1"));
        QP_CHECK(stmt.bind_all(calendar_id));
        if (!QP_TRY(stmt.step())) return std::unexpected(StoreError::not_found());
        const auto account = QP_TRY(stmt.get<std::int64_t>(0));
        const bool primary = QP_TRY(stmt.get<bool>(1));
        if (primary) {
          // The colour lives twice in the account row, in its column and inside settings_json; one
          // statement sets both so that they cannot drift apart.
          QP_CHECK(raw_sql(db).execute(
              "UPDATE accounts SET colour=?1,settings_json=json_set(settings_json,'$.colour',?1) WHERE id=?2",
              colour, account));
          // Clears the overrides of the whole account and not just of this calendar, so its other
          // calendars lose a colour chosen for them earlier.
          QP_CHECK(
              raw_sql(db).execute("UPDATE calendars SET colour_override=NULL WHERE account_id=?1", account));
          // The colour is part of the shared account record: left unpublished, the next exchange
          // round would bring the old colour back from the other devices.
          QP_CHECK(configuration::publish_account_record(db, account));
          // The account row itself changed, so its listeners are told in addition to those of the
          // events below.
          changes.push_back(account_change_for(LocalId::from_row(account)));
        } else {
          // The account and its other calendars stay as they are, and nothing is published.
          QP_CHECK(raw_sql(db).execute("UPDATE calendars SET colour_override=?1 WHERE id=?2", colour,
                                       calendar_id));
        }
        // Names the account but no event ids: the colour concerns how a calendar's events look,
        // not particular rows.
        changes.push_back(
            {ChangeScope::Events, ChangeKind::Changed, LocalId::from_row(account), std::nullopt, {}});
        return {};
      });
}

// Shows or hides a calendar. Like the colour, this works on a read-only calendar, because
// writable_calendar is not consulted.
std::expected<void, StoreError> set_calendar_visible(const Store& store, std::int64_t calendar_id,
                                                     bool visible) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto stmt = QP_TRY(raw_sql(db).prepare("SELECT account_id,is_visible FROM calendars WHERE id=?1"));
        QP_CHECK(stmt.bind_all(calendar_id));
        if (!QP_TRY(stmt.step())) return std::unexpected(StoreError::not_found());
        const auto account = QP_TRY(stmt.get<std::int64_t>(0));
        // Setting the value it already has succeeds without an update and without a change notice,
        // so listeners do not reload for nothing.
        if (QP_TRY(stmt.get<bool>(1)) == visible) return {};
        QP_CHECK(raw_sql(db).execute("UPDATE calendars SET is_visible=?1 WHERE id=?2", visible, calendar_id));
        changes.push_back(
            {ChangeScope::Events, ChangeKind::Changed, LocalId::from_row(account), std::nullopt, {}});
        return {};
      });
}

// Loads the events of several calendars as a complete set or fails; a result over a limit is an
// error and is not shortened. The query has no date condition, so what comes back is not yet
// narrowed to any time range.
std::expected<std::vector<EventRow>, StoreError> calendar_range_rows(
    const Store& store, const std::vector<std::int64_t>& calendar_ids, std::size_t row_limit,
    std::uint64_t byte_limit) {
  static constexpr char kOverLimits[] = "Calendar query exceeds resource limits";
  // Answered before the limits are looked at and before a reader is taken, so no calendars is a
  // valid question with an empty answer.
  if (calendar_ids.empty()) return std::vector<EventRow>{};
  if (calendar_ids.size() > kMaxRangeCalendarIds || row_limit > kMaxRangeRowLimit)
    return std::unexpected(StoreError::invalid(kOverLimits));
  auto reader = QP_TRY(reader_connection(store));
  Database& db = reader.db();
  std::string placeholders;
  // Three ids give "?,?,?", and the ids are bound below instead of being written into the text. An
  // id given twice does no harm, since IN still yields a row once.
  for (std::size_t i = 0; i < calendar_ids.size(); ++i) placeholders += i ? ",?" : "?";
  // An appointment being moved shows once, in the calendar it is moving to: the source row is listed
  // there, and a copy the destination already holds (the item's receipt in that calendar) is left out.
  static_assert(kEventColumns.starts_with("SELECT "));
  // Example: event 12 lies in calendar 3 and is moving to 5. COALESCE lists it for calendar 5 with
  // moving_to 5 and no longer for 3. If calendar 5 already holds the item under the remote id the
  // move recorded, that row is dropped. An event with a NULL remote id matches no copy and so
  // stays listed. `substr(7)` removes the seven characters of "SELECT ", as moving_to now opens
  // the column list.
  auto stmt = QP_TRY(raw_sql(db).prepare(
      "WITH pending_moves AS (" + std::string(event_transfers::PENDING_EVENT_MOVES) +
      ") SELECT pending_moves.calendar_id AS moving_to," + std::string(kEventColumns.substr(7)) +
      "LEFT JOIN pending_moves ON pending_moves.source_id=events.id "
      "WHERE COALESCE(pending_moves.calendar_id,events.calendar_id) IN (" +
      placeholders + ") AND " + std::string(kNotRemoved) + " AND " + std::string(kNotBeingDeleted) +
      " AND NOT EXISTS(SELECT 1 FROM pending_moves copies WHERE copies.calendar_id=events.calendar_id AND "
      "copies.target_remote_id=events.remote_id)"
      " ORDER BY events.id LIMIT " +
      std::to_string(row_limit + 1)));
  // Binds by position from 1. This relies on the placeholders being the only parameters of the
  // statement, so text added before them must not bring a parameter of its own.
  for (std::size_t i = 0; i < calendar_ids.size(); ++i) {
    QP_CHECK(stmt.bind(static_cast<int>(i) + 1, calendar_ids[i]));
  }
  std::vector<EventRow> rows;
  std::uint64_t total = 0;
  while (QP_TRY(stmt.step())) {
    // The bodies are bounded before any row is decoded, so that a set over the limits stops early.
    const auto size = QP_TRY(stmt.get<std::optional<std::int64_t>>("body_size"));
    // One event without a known body size fails the whole query, because its share of the byte
    // limit cannot be counted.
    if (!size) return std::unexpected(StoreError::invalid("Calendar body is not cached"));
    if (*size < 0) return std::unexpected(StoreError::invalid("Invalid calendar body size"));
    // Compares with the room that is left instead of adding first: unsigned addition would wrap
    // around and could make an oversized total look small.
    if (static_cast<std::uint64_t>(*size) > std::numeric_limits<std::uint64_t>::max() - total)
      return std::unexpected(StoreError::invalid("Calendar query is too large"));
    // The size counts before the limits are tested, so the row being read is included. A total
    // equal to the byte limit still passes.
    total += static_cast<std::uint64_t>(*size);
    // With a row limit of 2 the query may return 3 rows. If the third arrives, `rows` already
    // holds 2 and the query fails; if exactly 2 exist, the loop ends normally and both are
    // returned.
    if (rows.size() == row_limit || total > byte_limit)
      return std::unexpected(StoreError::invalid(kOverLimits));
    auto row = QP_TRY(event_from_row(stmt));
    if (auto moving = QP_TRY(stmt.get<std::optional<std::int64_t>>("moving_to"))) {
      // A calendar id below 1 cannot name a row handed out here, so it is reported as a column
      // that does not convert and is not turned into a LocalId.
      if (*moving < 1)
        return std::unexpected(StoreError::sql(SqlError{SqlCondition::ColumnConversion, 0, 0, "moving_to"}));
      // The event's own calendar_id still names the source calendar; the destination is carried
      // beside it.
      row.moving_to = LocalId::from_row(*moving);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Reads through a connection of its own, outside any write transaction. An id without a row gives
// "not found", and an event whose deletion is queued is still returned.
std::expected<EventRow, StoreError> load_event_row(const Store& store, std::int64_t event_id) {
  auto reader = QP_TRY(reader_connection(store));
  return event_row_in(reader.db(), event_id);
}

// Finds the row of the series or single appointment; records of single occurrences are excluded by
// their recurrence id. No match is an empty value and not an error, and among several matches the
// lowest id wins.
std::expected<std::optional<EventRow>, StoreError> find_event_by_uid(const Store& store,
                                                                     std::int64_t calendar_id,
                                                                     std::string_view uid) {
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(raw_sql(reader.db())
                         .prepare(std::string(kEventColumns) +
                                  "WHERE events.calendar_id=?1 AND events.uid=?2 AND "
                                  "events.recurrence_id IS NULL ORDER BY events.id LIMIT 1"));
  QP_CHECK(stmt.bind_all(calendar_id, uid));
  auto rows = QP_TRY(read_event_rows(stmt, 1));
  if (rows.empty()) return std::optional<EventRow>{};
  return std::optional<EventRow>{std::move(rows.front())};
}

// Looks through all calendars of one account for an invitation's UID, since it may have been filed
// in more than one. Rows of default calendars come first, then the order is by id, so a caller can
// prefer the front. More than 32 copies are cut off without an error.
std::expected<std::vector<EventRow>, StoreError> find_invitation_event_rows(const Store& store,
                                                                            std::int64_t account_id,
                                                                            std::string_view uid) {
  constexpr std::size_t kMaxCopies = 32;
  auto reader = QP_TRY(reader_connection(store));
  auto stmt =
      QP_TRY(raw_sql(reader.db())
                 .prepare(std::string(kEventColumns) +
                          "WHERE calendars.account_id=?1 AND events.uid=?2 AND "
                          "events.recurrence_id IS NULL ORDER BY calendars.is_default DESC, events.id "
                          "LIMIT ?3"));
  QP_CHECK(stmt.bind_all(account_id, uid, static_cast<std::int64_t>(kMaxCopies)));
  return read_event_rows(stmt, kMaxCopies);
}

// Collects, per account, the addresses that count as the user's own.
std::expected<std::map<std::int64_t, std::vector<std::string>>, StoreError> own_addresses_by_account(
    const Store& store) {
  // The reader is declared before the statement and therefore outlives it, as the statement runs
  // on its connection.
  auto reader = QP_TRY(reader_connection(store));
  // Per account not being removed: its own address, then its identities' in their order.
  auto stmt =
      QP_TRY(raw_sql(reader.db())
                 .prepare("SELECT accounts.id,accounts.email,0 AS part,0 AS item FROM accounts WHERE " +
                          std::string(kNotRemoved) +
                          " UNION ALL SELECT accounts.id,identities.email,1,identities.id FROM identities "
                          "JOIN accounts ON accounts.id=identities.account_id WHERE " +
                          std::string(kNotRemoved) + " ORDER BY 1,3,4"));
  // The rows arrive sorted by account, part and item: an account's own address has part 0 and
  // precedes its identities, which have part 1 and follow by id. Duplicates stay, so an identity
  // with the account's address makes it appear twice.
  std::map<std::int64_t, std::vector<std::string>> addresses;
  for (;;) {
    if (!QP_TRY(stmt.step())) break;
    auto account = QP_TRY(stmt.get<std::int64_t>(0));
    auto email = QP_TRY(stmt.get<std::string>(1));
    // Since the map entry is created only here, an account whose addresses are all empty has no
    // entry at all; a caller must not expect a key for every account.
    if (!email.empty()) addresses[account].push_back(std::move(email));
  }
  return addresses;
}

namespace {

// The event a creation record names, when it names one yet, must still be there with its UID.
std::expected<void, StoreError> ensure_created_event_present(Database& db, const Creation& creation,
                                                             std::int64_t calendar_id, std::string_view uid) {
  // A record without an id is a claim whose event has not been saved yet, so there is nothing to
  // check.
  if (!creation.id) return {};
  // Calendar and UID are compared as well as the id, so a record used for another calendar or UID
  // fails just like one whose event was deleted.
  const bool present = QP_TRY(raw_sql(db).query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM events WHERE id=?1 AND calendar_id=?2 AND uid=?3)", creation.id->value(),
      calendar_id, uid));
  if (!present)
    return std::unexpected(StoreError::conflict("The original created event was removed; start a new draft"));
  return {};
}

// No key and no stored record both give an empty value. Stored text that cannot be read is an
// error instead, so that a damaged record is not mistaken for a first attempt.
std::expected<std::optional<Creation>, StoreError> load_creation(Database& db,
                                                                 const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  auto text = QP_TRY(setting_value_json(db, *key));
  if (!text) return std::nullopt;
  return QP_TRY(read_stored_json<Creation>(*text));
}

}  // namespace

// Reserves a creation under `key`, so that an interrupted one can be repeated. The first call
// stores `now` and returns it; a later call with the same key returns the stored time and ignores
// its own `now`, which keeps the stamp the same across attempts. save_event later adds the event's
// id to the record.
std::expected<DateTime, StoreError> claim_event_creation(const Store& store, std::int64_t calendar_id,
                                                         std::string_view uid, std::string_view key,
                                                         DateTime now) {
  bool control = false;
  for (std::size_t i = 0; i < uid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(uid[i]);
    const auto next = i + 1 < uid.size() ? static_cast<unsigned char>(uid[i + 1]) : 0;
    // Rejects ASCII control characters, DEL and the range U+0080 to U+009F, which UTF-8 writes as
    // C2 followed by 80 to 9F. So C2 85 is refused, while C2 A0 (a no-break space) and C3 A9 (é)
    // pass. A C2 at the very end has 0 as its next byte and does not match.
    if (byte < 0x20 || byte == 0x7F || (byte == 0xC2 && next >= 0x80 && next <= 0x9F)) control = true;
  }
  // The length is counted in bytes, not characters; 1024 is still accepted.
  if (uid.empty() || uid.size() > 1024 || control)
    return std::unexpected(StoreError::invalid("Invalid event UID"));
  return run_write_transaction(
      store, [&](Database& db, PendingChanges&) -> std::expected<DateTime, StoreError> {
        // Only the refusal matters here, the access data is not used. It also applies to a
        // repeated claim, so a calendar that has become read-only stops the attempt early.
        QP_CHECK(writable_calendar(db, calendar_id));
        auto text = QP_TRY(setting_value_json(db, key));
        if (text) {
          auto creation = QP_TRY(read_stored_json<Creation>(*text));
          // A claim whose event was saved and later deleted must not bring it back under the old
          // stamp.
          QP_CHECK(ensure_created_event_present(db, creation, calendar_id, uid));
          return creation.stamp;
        }
        // Asked only for a first claim. A repeated one has returned above; otherwise the event it
        // had created itself would be taken for a foreign one.
        if (QP_TRY(event_uid_exists(db, calendar_id, uid)))
          return std::unexpected(
              StoreError::conflict("An imported event already uses this UID; open it for editing"));
        // The id stays empty until save_event knows it. The claim is committed on its own, before
        // any event exists.
        QP_CHECK(put_setting(db, key, write_stored_json(Creation{now, std::nullopt})));
        return now;
      });
}

// Saves an edited event when `save.id` is set and creates one otherwise. The text must already be
// stored as a blob, and the caller brings a reference on it: where the row turns out to hold this
// text already, that extra reference is given back here. An error returns without releasing it.
// The result is the row as stored.
std::expected<EventRow, StoreError> save_event(const Store& store, const EventSave& save) {
  const model::Event& record = save.record;
  // An end equal to the start is allowed, so an appointment may have no duration.
  if (record.uid.empty() || record.end < record.start)
    return std::unexpected(StoreError::invalid("Invalid event snapshot"));
  // Guarantees that the creation path below deals with whole events, which is why its INSERT names
  // no recurrence id.
  if (record.recurrence_id && !save.id)
    return std::unexpected(StoreError::invalid("Create a series before editing an occurrence"));
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<EventRow, StoreError> {
        // Looks the size up in the blob table, so a fingerprint without a row there is refused
        // together with an empty or an oversized text.
        const auto text_size = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
            "SELECT size FROM blobs WHERE hash=?1", BlobParam{save.blob.bytes}));
        if (!text_size || *text_size < 1 || *text_size > kMaxEventTextBytes)
          return std::unexpected(StoreError::invalid("Invalid event snapshot"));
        const CalendarAccess access = QP_TRY(writable_calendar(db, record.calendar_id.value()));
        const bool server =
            quillpost_contracts::provider::behaviour_of_store_text(access.kind).syncs_with_server;
        // Asked before any row is touched, and only if the caller wants invitations sent; a quiet
        // save does not need the account to support them.
        if (save.send_scheduling_messages &&
            !QP_TRY(account_sends_scheduling_messages(db, access.account_id)))
          return std::unexpected(StoreError::unsupported("Calendar invitations for this account"));

        // `previous` is filled when editing and `creation` may be filled when creating. The steps
        // after the branch tell the two cases apart by `previous`.
        std::int64_t id = 0;
        std::optional<EventRow> previous;
        std::optional<Creation> creation;
        if (save.id) {
          previous = QP_TRY(event_row_in(db, *save.id));
          const model::Event& stored = previous->event;
          // An edit cannot move an event to another calendar or change its UID or recurrence id.
          // The expected revision is required: leaving it out is a conflict, just like one that no
          // longer matches the stored text.
          if (stored.calendar_id != record.calendar_id || stored.uid != record.uid ||
              stored.recurrence_id != record.recurrence_id || !save.expected_revision ||
              stored.ical_blob_ref != *save.expected_revision)
            return std::unexpected(
                StoreError::conflict("Event changed in another editor; reload before saving"));
          // One record of a series whose occurrences have records of their own cannot be rewritten alone.
          QP_CHECK(event_transfers::ensure_series_not_split(db, stored));
          // An appointment a copy or move still holds keeps the content the transfer proves against.
          QP_CHECK(event_transfers::ensure_event_not_in_transfer(db, *save.id));
          // Only for accounts that sync, since nothing is queued for others.
          if (server && QP_TRY(has_pending_change(db, access.account_id, *save.id)))
            return std::unexpected(StoreError::conflict(
                "This item has a pending server change; synchronize before editing again"));
          // The same text again changes nothing: the stored row is the answer, and no one is told.
          if (save.blob == stored.ical_blob_ref) {
            // The row already holds a reference on this same blob, so the one that came with this
            // save is surplus. Without this the count would grow by one with every save of
            // unchanged text.
            QP_CHECK(
                blobs::release_blob_reference(db, Bytes(save.blob.bytes.begin(), save.blob.bytes.end())));
            return *previous;
          }
          id = *save.id;
        } else {
          creation = QP_TRY(load_creation(db, save.creation_key));
          if (creation) {
            // If an earlier attempt did create the event and it was deleted since, the save stops
            // here instead of creating it a second time.
            QP_CHECK(ensure_created_event_present(db, *creation, record.calendar_id.value(), record.uid));
          }
          std::vector<std::int64_t> existing;
          {
            // Two ids are enough to tell "exactly one" from "several". Records of single
            // occurrences count too, as the query does not look at the recurrence id.
            auto stmt = QP_TRY(raw_sql(db).prepare(
                "SELECT id FROM events WHERE calendar_id=?1 AND uid=?2 ORDER BY id LIMIT 2"));
            QP_CHECK(stmt.bind_all(record.calendar_id.value(), record.uid));
            while (QP_TRY(stmt.step())) existing.push_back(QP_TRY(stmt.get<std::int64_t>(0)));
          }
          if (!existing.empty()) {
            // Reached when a save is repeated after the first one had succeeded, for example
            // because its answer was lost.
            EventRow stored = QP_TRY(event_row_in(db, existing.front()));
            // The same creation again finds the one row it made, with the same text: that row is the answer.
            if (existing.size() != 1 || stored.event.recurrence_id || stored.event.ical_blob_ref != save.blob)
              return std::unexpected(
                  StoreError::conflict("An event with this UID already exists with different content"));
            // Writes the id into the creation record on the repeated path too, so that the record
            // names the event whichever attempt got this far.
            if (save.creation_key) {
              QP_CHECK(record_event_creation_id(db, *save.creation_key, creation, stored.event.id));
            }
            QP_CHECK(
                blobs::release_blob_reference(db, Bytes(save.blob.bytes.begin(), save.blob.bytes.end())));
            // Returns before the queue and the change list, so a repeated creation does not send
            // the event to the server twice.
            return stored;
          }
          id = QP_TRY(next_local_row_id(db, LocalIdKind::Event));
        }

        if (!previous) {
          // Only the key and a few basic columns go in here; write_event_columns below fills the
          // rest, for new and edited rows alike, in the same transaction.
          QP_CHECK(raw_sql(db).execute(
              "INSERT INTO events(id,calendar_id,uid,start_utc,end_utc) VALUES(?1,?2,?3,?4,?5)", id,
              record.calendar_id.value(), record.uid, record.start.unix_seconds, record.end.unix_seconds));
        }
        QP_CHECK(event_columns::write_event_columns(db, id, record, save.blob));
        if (previous) {
          // Comes after the update, when the row no longer points at the old blob. `previous` was
          // read before it and therefore still names the old fingerprint.
          QP_CHECK(release_event_blob(db, previous->event.ical_blob_ref));
        } else if (save.creation_key) {
          QP_CHECK(record_event_creation_id(db, *save.creation_key, creation, LocalId::from_row(id)));
        }
        // Read back so that the caller and the queued operation get what the database holds,
        // including the joined account kind and body size.
        EventRow saved = QP_TRY(event_row_in(db, id));
        if (server) {
          // `saved` keeps the remote id of an event the server knows, which makes this a change of
          // that item; a new event has none and is queued without one.
          QP_CHECK(queue_event_operation(db, access, saved, save.blob, false, save.send_scheduling_messages));
        }
        changes.push_back({ChangeScope::Events,
                           ChangeKind::Upserted,
                           LocalId::from_row(access.account_id),
                           std::nullopt,
                           {saved.event.id}});
        return saved;
      });
}

// Deletes at once for an account without a server. For one that syncs, the row stays in the table
// and only the deletion is queued. `expected_revision` is optional, and without it the event is
// deleted whatever its current text.
std::expected<void, StoreError> delete_event(const Store& store, std::int64_t event_id,
                                             const std::optional<Fingerprint>& expected_revision,
                                             bool notify) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        EventRow row = QP_TRY(event_row_in(db, event_id));
        // Also refuses a read-only calendar, so the row must pass the same test for a deletion as
        // for an edit.
        const CalendarAccess access = QP_TRY(writable_calendar(db, row.event.calendar_id.value()));
        // A copy or move that still holds the appointment would lose its source under it.
        QP_CHECK(event_transfers::ensure_event_not_in_transfer(db, event_id));
        const bool server =
            quillpost_contracts::provider::behaviour_of_store_text(access.kind).syncs_with_server;
        if (expected_revision) {
          if (row.event.ical_blob_ref != *expected_revision)
            return std::unexpected(
                StoreError::conflict("Event changed in another editor; reload before deleting"));
          // With a revision the editor meant one particular record, and the split check reports in
          // its own words; the branch below covers a deletion without one.
          QP_CHECK(event_transfers::ensure_series_not_split(db, row.event));
        } else if (QP_TRY(event_transfers::series_is_split(db, row.event))) {
          // Occurrences stored as rows of their own carry no link to their series' row, so asking only for
          // rows linked to this one would let the series go and leave its moved occurrences as appointments.
          return std::unexpected(StoreError::unsupported("Deleting a series split across event records"));
        }
        // Deleted ids are never handed out again.
        QP_CHECK(next_local_id(db, LocalIdKind::Event, 0));
        // Applies to the cancellation notices: a deletion without notices goes through even where
        // the account cannot send them.
        if (notify && !QP_TRY(account_sends_scheduling_messages(db, access.account_id)))
          return std::unexpected(
              StoreError::unsupported("Calendar cancellation notifications for this account"));
        if (server) {
          // Tested before the remote id, so a new event whose upload is still waiting gets the
          // message about the pending change and not the one about a missing server item.
          if (QP_TRY(has_pending_change(db, access.account_id, event_id)))
            return std::unexpected(StoreError::conflict(
                "This item has a pending server change; synchronize before editing again"));
          // Without a remote id the operation could not name the item the server should delete.
          if (row.event.remote.remote_id.empty())
            return std::unexpected(StoreError::conflict("The new item has not reached the server yet"));
          // The row keeps its blob reference. Until the operation is done, kNotBeingDeleted keeps
          // the event out of range queries.
          QP_CHECK(queue_event_operation(db, access, row, row.event.ical_blob_ref, true, notify));
        } else {
          // The row goes first and its blob reference after it, so that no row is left pointing at
          // text it has no claim on. `row` is a copy and remains usable after the DELETE.
          QP_CHECK(raw_sql(db).execute("DELETE FROM events WHERE id=?1", event_id));
          QP_CHECK(release_event_blob(db, row.event.ical_blob_ref));
        }
        // Reported as removed in both cases, although a synced event still has its row: for a
        // reader of the calendar it is gone.
        changes.push_back({ChangeScope::Events,
                           ChangeKind::Removed,
                           LocalId::from_row(access.account_id),
                           std::nullopt,
                           {row.event.id}});
        return {};
      });
}

// Lists one page of a calendar for a time range, ordered by start and id so that offsets give
// stable pages while the data stays the same. With a range from 100 to 200, an event from 50 to
// 100 is included, as its end may equal the start of the range, while one starting at 200 is not.
std::expected<std::vector<EventRow>, StoreError> list_local_events(const Store& store,
                                                                   std::int64_t calendar_id, DateTime from,
                                                                   DateTime to, std::uint32_t offset,
                                                                   std::uint32_t limit) {
  constexpr std::uint32_t kMaxPage = 500;
  // A larger request is cut to 500 without an error, so a caller that pages must advance by the
  // rows it received, not by the limit it asked for.
  const std::uint32_t page = std::min(limit, kMaxPage);
  auto reader = QP_TRY(reader_connection(store));
  // A row of added dates without a rule recurs too, and is listed for every range as a row with a rule is:
  // its dates may fall into any range, and a listing without it would report it as removed.
  auto stmt = QP_TRY(raw_sql(reader.db())
                         .prepare(std::string(kEventColumns) + "WHERE events.calendar_id=?1 AND " +
                                  std::string(kNotRemoved) +
                                  " AND (events.rrule IS NOT NULL OR events.rdates_json IS NOT NULL OR "
                                  "(events.start_utc<?3 AND events.end_utc>=?2))"
                                  " ORDER BY events.start_utc,events.id LIMIT ?4 OFFSET ?5"));
  QP_CHECK(stmt.bind_all(calendar_id, from.unix_seconds, to.unix_seconds, static_cast<std::int64_t>(page),
                         static_cast<std::int64_t>(offset)));
  return read_event_rows(stmt, page);
}

// Writes an event into an account without a server, identified by calendar, UID and recurrence id.
// It creates the row or replaces the existing one, and says by its flag whether anything was
// written.
std::expected<LocalItemWritten, StoreError> upsert_local_event(const Store& store,
                                                               const LocalEventWrite& upsert) {
  const model::Event& record = upsert.record;
  // The helper provides the blob for the text and hands its fingerprint to the callback, so the
  // transaction inside can count on the text being stored.
  return collaboration_rows::write_with_item_blob(store, upsert.text, [&](const Fingerprint& blob) {
    return run_write_transaction(
        store, [&](Database& db, PendingChanges& changes) -> std::expected<LocalItemWritten, StoreError> {
          const CalendarAccess access = QP_TRY(writable_calendar(db, upsert.calendar.value()));
          // This path queues no operation, so a change to a synced account would stay on this
          // device; such accounts go through save_event.
          if (quillpost_contracts::provider::behaviour_of_store_text(access.kind).syncs_with_server)
            return std::unexpected(
                StoreError::unsupported("Remote calendar writes require durable synchronization"));
          // The caller's account must own the calendar, otherwise a valid calendar id would reach
          // into another account.
          if (access.account_id != upsert.account.value()) return std::unexpected(StoreError::forbidden());
          // `IS` also matches NULL with NULL, which `=` does not: a record without a recurrence id
          // finds the row of the series itself and not one of its occurrences.
          auto found = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
              "SELECT id FROM events WHERE calendar_id=?1 AND uid=?2 "
              "AND recurrence_id IS ?3 ORDER BY id LIMIT 1",
              upsert.calendar.value(), record.uid, record.recurrence_id));
          std::int64_t id = 0;
          if (!found) {
            // The caller expected a particular row, so finding none means the UID does not belong
            // to it, and no new event is made.
            if (upsert.expected)
              return std::unexpected(StoreError::conflict("Event UID does not match the existing event"));
            id = QP_TRY(next_local_row_id(db, LocalIdKind::Event));
            // The recurrence id is stored with the new row, since an occurrence may be created
            // directly here, which save_event does not allow.
            QP_CHECK(
                raw_sql(db).execute("INSERT INTO events(id,calendar_id,uid,recurrence_id,start_utc,end_utc) "
                                    "VALUES(?1,?2,?3,?4,?5,?6)",
                                    id, upsert.calendar.value(), record.uid, record.recurrence_id,
                                    record.start.unix_seconds, record.end.unix_seconds));
          } else {
            id = *found;
            // Leaves before any change, and the false flag tells the caller that its text was not
            // stored. This comes ahead of the comparison with `expected`, which is not made in
            // that case.
            if (upsert.keep_existing) return LocalItemWritten{LocalId::from_row(id), false};
            if (upsert.expected && upsert.expected->value() != id)
              return std::unexpected(StoreError::conflict("Event UID does not match the existing event"));
            const EventRow previous = QP_TRY(event_row_in(db, id));
            const Fingerprint& old = previous.event.ical_blob_ref;
            // The row gives up its claim on the old text before update_event_row points it at
            // `blob`. Both belong to one transaction, and there is no shortcut for equal text as
            // in save_event.
            QP_CHECK(blobs::release_blob_reference(db, Bytes(old.bytes.begin(), old.bytes.end())));
          }
          // Covers a found id and a newly assigned one alike, before the id is used for the update
          // and the change notice.
          if (id < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
          QP_CHECK(event_columns::update_event_row(db, id, record, blob));
          changes.push_back({ChangeScope::Events,
                             ChangeKind::Upserted,
                             LocalId::from_row(access.account_id),
                             std::nullopt,
                             {LocalId::from_row(id)}});
          return LocalItemWritten{LocalId::from_row(id), true};
        });
  });
}

}  // namespace quillpost_store::calendar_rows
