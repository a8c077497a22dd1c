// Reading stored appointment rows: every column of the row reaches the record, absent columns take
// their defaults, and a stored value that does not read fails the row instead of being defaulted.

#include <gtest/gtest.h>

#include <span>

#include "mail/mail_fixture.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/calendar_events.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace quillpost_store::testing {
namespace {

namespace rows = quillpost_store::calendar_rows;
namespace model = quillpost_contracts::model;

// The body carries no status, start or attendees, so the values the tests expect for those come
// from the columns of the row or from defaults.
const std::string kEventText = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Works on one event, row 42, whose columns the tests overwrite through SQL before loading it
// again. Writing past the store's own save functions is what lets a test plant values that those
// functions might not produce.
class EventRowTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    if (HasFatalFailure()) return;
    account_ = add_account("caldav");
    exec(db(), "INSERT INTO calendars(account_id,name,colour,remote_id,can_write) VALUES(" +
                   std::to_string(account_) + ",'c','#000','c',1)");
    calendar_ = db().last_insert_rowid();
    // The body is stored before the row that names it, because the insert needs its address. The
    // x'...' literal turns the 64 hex digits into the 32 raw bytes the column holds.
    auto blob = blobs::put_blob(
        store(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kEventText.data()),
                                               kEventText.size()));
    ASSERT_TRUE(blob.has_value());
    exec(db(),
         "INSERT INTO events(id,calendar_id,uid,remote_id,ical_blob_hash,start_utc,end_utc) VALUES(42," +
             std::to_string(calendar_) + ",'u1','r1',x'" +
             quillpost_contracts::identity::fingerprint_to_hex(*blob) + "',100,200)");
  }

  // Puts back the columns that the failing cases below overwrite. A new case that spoils some
  // other column needs it added here, or the check after the reset fails for that case.
  void reset_row() {
    exec(db(),
         "UPDATE events SET status=NULL,transparency=NULL,my_partstat=NULL,attendees_json=NULL,"
         "reminders_json=NULL,organizer_json=NULL,start_utc=100 WHERE id=42");
  }

  // The assignments go into the UPDATE as they are, so they must be valid SQL with their own
  // quotes. What they set stays in the row for the next call.
  std::expected<rows::EventRow, StoreError> read_with(const std::string& assignments) {
    exec(db(), "UPDATE events SET " + assignments + " WHERE id=42");
    return rows::load_event_row(store(), 42);
  }

  std::int64_t account_ = 0;
  std::int64_t calendar_ = 0;
};

TEST_F(EventRowTest, AbsentColumnsTakeTheirDefaults) {
  // The helper needs some assignment, and this one also covers an absent title. The other columns
  // checked here were not given by the insert in SetUp.
  auto row = read_with("title=NULL");
  ASSERT_TRUE(row.has_value()) << row.error().debug_string();
  const model::Event& e = row->event;
  EXPECT_EQ(e.title, "");
  EXPECT_EQ(e.status, model::EventStatus::Confirmed);
  EXPECT_EQ(e.transparency, model::Transparency::Busy);
  EXPECT_TRUE(e.attendees.empty());
  EXPECT_TRUE(e.reminders.empty());
  EXPECT_TRUE(e.attachments.empty());
  EXPECT_FALSE(e.organizer.has_value());
  EXPECT_FALSE(e.my_partstat.has_value());
  EXPECT_FALSE(e.recurrence.has_value());
}

TEST_F(EventRowTest, StoredColumnsReachTheRecord) {
  // The status has spaces and a line break after its JSON text, which must not fail the row.
  // Attendees and reminders each come in two shapes, an object with named fields and an array read
  // by position: [-5,"after"] is minutes_before -5 with the description "after".
  auto row = read_with(
      "status='\"Cancelled\"  \r\n',transparency='\"Free\"',my_partstat='\"Accepted\"',"
      "organizer_json='{\"name\":null,\"email\":\"o@example.org\"}',"
      "attendees_json='[{\"address\":{\"email\":\"a@example.org\"},\"role\":\"Optional\",\"partstat\":"
      "\"Declined\",\"rsvp\":true},[{\"email\":\"r@example.org\"},\"Room\",\"Required\",\"Accepted\",false]]'"
      ","
      "reminders_json='[{\"minutes_before\":15},[-5,\"after\"]]',"
      "meet_json='{\"provider\":\"Other\",\"url\":\"https://meet.example.org/x\"}',"
      "os_index_state='stale',os_index_at=300");
  ASSERT_TRUE(row.has_value()) << row.error().debug_string();
  const model::Event& e = row->event;
  EXPECT_EQ(e.status, model::EventStatus::Cancelled);
  EXPECT_EQ(e.transparency, model::Transparency::Free);
  EXPECT_EQ(e.my_partstat, model::PartStat::Accepted);
  ASSERT_TRUE(e.organizer.has_value());
  EXPECT_EQ(e.organizer->email, "o@example.org");
  ASSERT_EQ(e.attendees.size(), 2u);
  // The first attendee names no kind and becomes an Individual; the second has "Room" in the
  // second place of its array.
  EXPECT_EQ(e.attendees[0].kind, model::AttendeeKind::Individual);
  EXPECT_EQ(e.attendees[0].partstat, model::PartStat::Declined);
  EXPECT_TRUE(e.attendees[0].rsvp);
  EXPECT_EQ(e.attendees[1].kind, model::AttendeeKind::Room);
  ASSERT_EQ(e.reminders.size(), 2u);
  EXPECT_EQ(e.reminders[0].minutes_before, 15);
  EXPECT_FALSE(e.reminders[0].description.has_value());
  EXPECT_EQ(e.reminders[1].description, "after");
  ASSERT_TRUE(e.meet.has_value());
  EXPECT_EQ(e.meet->url, "https://meet.example.org/x");
  EXPECT_EQ(e.os_index_state, model::OsIndexState::Stale);
  EXPECT_EQ(e.os_index_at, (quillpost_contracts::DateTime{300, 0}));
}

TEST_F(EventRowTest, RecurrenceIsPresentOnlyWithContent) {
  struct Case {
    std::string columns;
    bool recurs;
    bool has_rule;
  };
  // Each case sets all three columns, so nothing left by the case before can count. The empty list
  // '[]' gives no recurrence, just as NULL does, while a single added or excluded date gives one
  // without a rule.
  const std::vector<Case> cases = {
      {"rrule=NULL,rdates_json='[]',exdates_json=NULL", false, false},
      {"rrule=NULL,rdates_json='[\"2024-01-02T03:04:05Z\"]',exdates_json=NULL", true, false},
      {"rrule=NULL,rdates_json=NULL,exdates_json='[\"2024-01-02T03:04:05Z\"]'", true, false},
      {"rrule='FREQ=DAILY',rdates_json=NULL,exdates_json=NULL", true, true},
  };
  for (const auto& c : cases) {
    auto row = read_with(c.columns);
    ASSERT_TRUE(row.has_value()) << c.columns << ": " << row.error().debug_string();
    EXPECT_EQ(row->event.recurrence.has_value(), c.recurs) << c.columns;
    // A recurrence can be present without a rule, so its presence is compared first and the rule
    // is looked at only when there is a recurrence to read.
    if (row->event.recurrence) {
      EXPECT_EQ(row->event.recurrence->rrule.has_value(), c.has_rule) << c.columns;
    }
  }
}

// The enum cases are bare words without JSON quotes, and one quoted word with text after it. The
// others leave out an attendee's rsvp, a reminder's minutes_before or the organizer's email, or
// give a start too large to be a date.
TEST_F(EventRowTest, ValuesThatDoNotReadFailTheRow) {
  // Each a fault that a defaulting reader would hide.
  const std::vector<std::string> cases = {
      "status='Confirmed'",
      "status='CONFIRMED'",
      "transparency='OPAQUE'",
      "my_partstat='ACCEPTED'",
      "attendees_json='[{\"address\":{\"email\":\"a@example.org\"},\"role\":\"Required\",\"partstat\":"
      "\"Accepted\"}]'",
      "reminders_json='[{\"description\":\"x\"}]'",
      "status='\"Confirmed\" x'",
      "start_utc=9223372036854775807",
      "organizer_json='{\"name\":\"No address\"}'",
  };
  for (const auto& assignment : cases) {
    auto row = read_with(assignment);
    ASSERT_FALSE(row.has_value()) << assignment;
    EXPECT_EQ(row.error().kind(), StoreErrorKind::Sql) << assignment;
    reset_row();
    // The row has to read again once reset. That shows the failure came from this case's
    // assignment and not from something an earlier case left behind.
    ASSERT_TRUE(rows::load_event_row(store(), 42).has_value()) << assignment;
  }
}

// The body's hash is the event's revision: without a readable one the row does not read.
TEST_F(EventRowTest, ABodyHashOtherThanThirtyTwoBytesFailsTheRow) {
  const std::string stored = text(db(), "SELECT lower(hex(ical_blob_hash)) FROM events WHERE id=42");
  // With foreign keys off, the UPDATE can store a hash that no blob row has, so it is the reader
  // that gets to judge the value.
  exec(db(), "PRAGMA foreign_keys=0");
  // Both length and type are tried: NULL, one byte, 66 hex digits which make 33 bytes, the right
  // digits stored as text instead of a blob, and an integer.
  const std::vector<std::string> values = {"NULL", "x'00'", "x'" + std::string(66, 'a') + "'",
                                           "'" + stored + "'", "7"};
  for (const std::string& value : values) {
    auto row = read_with("ical_blob_hash=" + value);
    ASSERT_FALSE(row.has_value()) << value;
    EXPECT_EQ(row.error().kind(), StoreErrorKind::Sql) << value;
  }
  // The true hash reads again while foreign keys are still off, so the refusals above came from
  // the values themselves.
  auto row = read_with("ical_blob_hash=x'" + stored + "'");
  ASSERT_TRUE(row.has_value()) << row.error().debug_string();
  EXPECT_EQ(quillpost_contracts::identity::fingerprint_to_hex(row->event.ical_blob_ref), stored);
}

// A change that asks the server to tell the attendees is of the payload's second form: the replay
// refuses the flag in the first.
TEST_F(EventRowTest, AChangeThatSendsInvitationsIsQueuedInTheSecondForm) {
  // An account of a kind whose server sends the invitations itself.
  exec(db(), "UPDATE accounts SET kind='ews',capabilities_json='{\"scheduling\":true}' WHERE id=" +
                 std::to_string(account_));
  auto stored = rows::load_event_row(store(), 42);
  ASSERT_TRUE(stored.has_value()) << stored.error().debug_string();
  // One added space gives the body another address, which makes this a real change of the event.
  const std::string changed = kEventText + " ";
  auto blob = blobs::put_blob(
      store(),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(changed.data()), changed.size()));
  ASSERT_TRUE(blob.has_value());
  rows::EventSave save;
  save.record = stored->event;
  save.id = 42;
  // The revision is the hash of the body as it is stored now. It tells the save that the edit
  // began from the current state.
  save.expected_revision = stored->event.ical_blob_ref;
  save.blob = *blob;
  save.send_scheduling_messages = true;
  auto saved = rows::save_event(store(), save);
  ASSERT_TRUE(saved.has_value()) << saved.error().debug_string();
  // SQLite's json_extract gives a JSON true as the integer 1, so version 2 with the flag set reads
  // "2 1".
  EXPECT_EQ(text(db(),
                 "SELECT json_extract(payload_json,'$.version')||' '||"
                 "json_extract(payload_json,'$.send_scheduling_messages') FROM local_ops"),
            "2 1");
}

}  // namespace
}  // namespace quillpost_store::testing
