// Saving and deleting appointments: invitations and cancellations only where the account's server sends
// them, and never one record of a series whose occurrences have records of their own.

#include <gtest/gtest.h>

#include <span>

#include "mail/mail_fixture.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/calendar_events.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace quillpost_store::testing {
namespace {

namespace rows = quillpost_store::calendar_rows;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;

std::string event_text(const std::string& uid, const std::string& title) {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + title +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class EventSavingTest : public MailStoreTest {
 protected:
  // A writable calendar of a new account of the kind, whose capability set says whether it schedules.
  std::int64_t calendar_of(const std::string& kind, bool scheduling) {
    const std::int64_t account = add_account(kind);
    exec(db(), std::string("UPDATE accounts SET capabilities_json='{\"calendar\":true,\"scheduling\":") +
                   (scheduling ? "true" : "false") + "}' WHERE id=" + std::to_string(account));
    exec(db(), "INSERT INTO calendars(account_id,name,colour,remote_id,can_write) VALUES(" +
                   std::to_string(account) + ",'c','#000','cal-" + kind + "',1)");
    return db().last_insert_rowid();
  }

  Fingerprint blob_of(const std::string& text) {
    auto blob = blobs::put_blob(
        store(),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(blob.has_value());
    return blob.value_or(Fingerprint{});
  }

  // A stored row of the calendar with the UID (and occurrence), its resource held by the row.
  std::int64_t stored_event(std::int64_t calendar, const std::string& uid, const std::string& recurrence_id,
                            std::int64_t id) {
    const Fingerprint blob = blob_of(event_text(uid, "stored " + std::to_string(id)));
    exec(db(),
         "INSERT INTO events(id,calendar_id,uid,recurrence_id,remote_id,ical_blob_hash,start_utc,end_utc) "
         "VALUES(" +
             std::to_string(id) + "," + std::to_string(calendar) + ",'" + uid + "'," +
             (recurrence_id.empty() ? std::string("NULL") : "'" + recurrence_id + "'") + ",'r" +
             std::to_string(id) + "',x'" + quillpost_contracts::identity::fingerprint_to_hex(blob) +
             "',100,200)");
    return id;
  }

  rows::EventSave new_event(std::int64_t calendar, const std::string& uid, bool invitations) {
    rows::EventSave save;
    save.record.calendar_id = LocalId::from_row(calendar);
    save.record.uid = uid;
    save.record.title = "new";
    save.record.start = quillpost_contracts::DateTime{100, 0};
    save.record.end = quillpost_contracts::DateTime{200, 0};
    save.blob = blob_of(event_text(uid, "new"));
    save.send_scheduling_messages = invitations;
    return save;
  }

  std::int64_t count(const std::string& sql) {
    return raw_sql(db()).query_value<std::int64_t>(sql).value_or(-1);
  }
};

TEST_F(EventSavingTest, InvitationsAndCancellationsOnlyWhereTheServerSendsThem) {
  struct Case {
    std::string kind;
    bool scheduling;
    bool sends;
  };
  const Case cases[] = {
      {"gmail", true, true},   {"ews", true, true},     {"graph", true, true},
      {"gmail", false, false}, {"caldav", true, false}, {"local", true, false},
  };
  std::int64_t next_id = 9000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + (c.scheduling ? " with scheduling" : " without scheduling"));
    const std::int64_t calendar = calendar_of(c.kind, c.scheduling);
    const std::string uid = "invite-" + std::to_string(calendar);
    auto saved = rows::save_event(store(), new_event(calendar, uid, true));
    EXPECT_EQ(saved.has_value(), c.sends);
    if (!c.sends && !saved) {
      EXPECT_EQ(saved.error().kind(), StoreErrorKind::Unsupported);
      EXPECT_EQ(saved.error().message(), "Calendar invitations for this account");
    }
    const std::int64_t stored = stored_event(calendar, "cancel-" + uid, "", next_id--);
    auto row = rows::load_event_row(store(), stored);
    ASSERT_TRUE(row.has_value()) << row.error().debug_string();
    auto deleted = rows::delete_event(store(), stored, row->event.ical_blob_ref, true);
    EXPECT_EQ(deleted.has_value(), c.sends);
    if (!c.sends && !deleted) {
      EXPECT_EQ(deleted.error().kind(), StoreErrorKind::Unsupported);
      EXPECT_EQ(deleted.error().message(), "Calendar cancellation notifications for this account");
    }
  }
}

TEST_F(EventSavingTest, ASplitSeriesIsNeitherRewrittenNorDeletedOneRecordAtATime) {
  const std::int64_t calendar = calendar_of("local", false);
  const std::int64_t master = stored_event(calendar, "series", "", 7000);
  stored_event(calendar, "series", "20250301T100000Z", 7001);
  const std::int64_t single = stored_event(calendar, "single", "", 7002);
  for (std::int64_t id : {master, single}) {
    auto row = rows::load_event_row(store(), id);
    ASSERT_TRUE(row.has_value()) << row.error().debug_string();
    rows::EventSave save = new_event(calendar, row->event.uid, false);
    save.id = id;
    save.expected_revision = row->event.ical_blob_ref;
    auto saved = rows::save_event(store(), save);
    if (id == single) {
      EXPECT_TRUE(saved.has_value()) << saved.error().debug_string();
      continue;
    }
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), StoreErrorKind::Unsupported);
    EXPECT_EQ(saved.error().message(), "Editing a series split across event records");
    auto deleted = rows::delete_event(store(), id, row->event.ical_blob_ref, false);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().message(), "Editing a series split across event records");
  }
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE uid='series' AND title IS NULL"), 2);
}

}  // namespace
}  // namespace quillpost_store::testing
