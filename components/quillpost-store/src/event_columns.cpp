#include "event_columns_internal.hpp"

#include <optional>
#include <span>
#include <string>

#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::event_columns {

namespace {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::Fingerprint;

std::optional<std::string> json_when(bool present, std::string text) {
  if (!present) return std::nullopt;
  return text;
}

// The recurrence columns of a record: the rule, the added dates and the excluded dates.
struct RecurrenceColumns {
  std::optional<std::string> rrule;
  std::optional<std::string> rdates;
  std::optional<std::string> exdates;
};

RecurrenceColumns recurrence_columns(const model::Event& record) {
  RecurrenceColumns out;
  if (!record.recurrence) return out;
  out.rrule = record.recurrence->rrule;
  // Added dates without a rule still recur: the listing of a calendar's rows finds the row by them in every
  // range, as it finds a row with a rule.
  out.rdates = json_when(!record.recurrence->rdates.empty() || !out.rrule,
                         write_stored_json(record.recurrence->rdates));
  out.exdates = json_when(!record.recurrence->exdates.empty(), write_stored_json(record.recurrence->exdates));
  return out;
}

}  // namespace

std::expected<void, StoreError> write_event_columns(Database& db, std::int64_t id, const model::Event& record,
                                                    const Fingerprint& blob) {
  auto [rrule, rdates, exdates] = recurrence_columns(record);
  std::optional<std::string> organizer;
  if (record.organizer) organizer = write_stored_json(*record.organizer);
  std::optional<std::string> meet;
  if (record.meet) meet = write_stored_json(*record.meet);
  std::optional<std::string> partstat;
  if (record.my_partstat) partstat = write_stored_json(*record.my_partstat);
  QP_CHECK(raw_sql(db).execute(
      "UPDATE events SET ical_blob_hash=?2,title=?3,description=?4,location=?5,start_utc=?6,end_utc=?7,"
      "all_day=?8,tz=?9,rrule=?10,rdates_json=?11,exdates_json=?12,organizer_json=?13,attendees_json=?14,"
      "my_partstat=?15,status=?16,transparency=?17,reminders_json=?18,meet_json=?19,attachments_json=?20,"
      "os_index_state=CASE WHEN os_index_state='indexed' THEN 'stale' ELSE os_index_state END WHERE id=?1",
      id, BlobParam{std::span<const std::uint8_t>(blob.bytes)}, record.title, record.description,
      record.location, record.start.unix_seconds, record.end.unix_seconds, record.all_day, record.tz, rrule,
      rdates, exdates, organizer, write_stored_json(record.attendees), partstat,
      write_stored_json(record.status), write_stored_json(record.transparency),
      write_stored_json(record.reminders), meet, write_stored_json(record.attachments)));
  return {};
}

std::expected<void, StoreError> update_event_row(Database& db, std::int64_t id, const model::Event& record,
                                                 const Fingerprint& blob) {
  // The added dates go with the rule: without them a row of added dates only would be missing from the
  // listing of every range but that of its first occurrence.
  const RecurrenceColumns recurrence = recurrence_columns(record);
  QP_CHECK(raw_sql(db).execute(
      "UPDATE events SET os_index_state=CASE WHEN os_index_state='indexed' THEN 'stale' ELSE os_index_state "
      "END,remote_id=coalesce(remote_id,?1),ical_blob_hash=?2,title=?3,description=?4,location=?5,"
      "start_utc=?6,end_utc=?7,all_day=?8,tz=?9,rrule=?10,rdates_json=?12 WHERE id=?11",
      std::to_string(id), BlobParam{std::span<const std::uint8_t>(blob.bytes)}, record.title,
      record.description, record.location, record.start.unix_seconds, record.end.unix_seconds, record.all_day,
      record.tz, recurrence.rrule, id, recurrence.rdates));
  return {};
}

}  // namespace quillpost_store::event_columns
