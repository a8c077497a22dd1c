// Saving and deleting appointments: invitations and cancellations only where the account's server sends
// them, and never one record of a series whose occurrences have records of their own; which account kinds
// take appointments, contacts and tasks at all.

#include <gtest/gtest.h>

#include <span>

#include "mail/mail_fixture.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/calendar_events.hpp"
#include "quillpost_store/parts/contact_rows.hpp"
#include "quillpost_store/parts/local_storage.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/task_edits.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace quillpost_store::testing {
namespace {

namespace rows = quillpost_store::calendar_rows;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;

// The title is part of the text, so another title gives another blob address, while the same UID
// and title give the same bytes and the same address. The tests rely on both.
std::string event_text(const std::string& uid, const std::string& title) {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + title +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Helpers for planting rows directly and for building saves to run against them. Planted rows skip
// the checks of save_event, so they can belong to accounts that would refuse the same write.
class EventSavingTest : public MailStoreTest {
 protected:
  // A writable calendar of a new account of the kind, whose capability set says whether it schedules.
  std::int64_t calendar_of(const std::string& kind, bool scheduling) {
    const std::int64_t account = add_account(kind);
    // This replaces the whole capability set, so the account ends up with exactly the two entries
    // written here.
    exec(db(), std::string("UPDATE accounts SET capabilities_json='{\"calendar\":true,\"scheduling\":") +
                   (scheduling ? "true" : "false") + "}' WHERE id=" + std::to_string(account));
    exec(db(), "INSERT INTO calendars(account_id,name,colour,remote_id,can_write) VALUES(" +
                   std::to_string(account) + ",'c','#000','cal-" + kind + "',1)");
    return db().last_insert_rowid();
  }

  // An ASSERT cannot be used in a function that returns a value, so a failed store is recorded and
  // an empty fingerprint returned. Each call adds one reference to the blob, which then belongs to
  // whatever row or save the address is given to.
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
    // The id goes into the title, so every planted row has a body of its own and a hash that
    // differs from its neighbours'.
    const Fingerprint blob = blob_of(event_text(uid, "stored " + std::to_string(id)));
    // An empty recurrence_id is stored as NULL, which makes the row the event itself and not one
    // occurrence of it. The title column is left out and stays NULL, so a test can later tell a
    // planted row from one that save_event has written.
    exec(db(),
         "INSERT INTO events(id,calendar_id,uid,recurrence_id,remote_id,ical_blob_hash,start_utc,end_utc) "
         "VALUES(" +
             std::to_string(id) + "," + std::to_string(calendar) + ",'" + uid + "'," +
             (recurrence_id.empty() ? std::string("NULL") : "'" + recurrence_id + "'") + ",'r" +
             std::to_string(id) + "',x'" + quillpost_contracts::identity::fingerprint_to_hex(blob) +
             "',100,200)");
    return id;
  }

  // Without an id and an expected revision this is a creation. Tests that want a change of a
  // stored row set both afterwards. The body is titled "new", so it differs from that of any row
  // planted by stored_event.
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

  // A query that fails or finds no row gives -1, which no expected count equals.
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
  // Sending needs both a kind whose server sends invitations and the scheduling capability: gmail
  // without the capability is refused, and so is local with it.
  const Case cases[] = {
      {"gmail", true, true},   {"ews", true, true},    {"corvane", true, true},
      {"gmail", false, false}, {"local", true, false},
  };
  // The ids count down because SQLite normally gives a new row the id after the largest one. Once
  // 9000 is planted, the next saved event may become 9001, which ids counting up would run into.
  std::int64_t next_id = 9000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + (c.scheduling ? " with scheduling" : " without scheduling"));
    const std::int64_t calendar = calendar_of(c.kind, c.scheduling);
    const std::string uid = "invite-" + std::to_string(calendar);
    auto saved = rows::save_event(store(), new_event(calendar, uid, true));
    EXPECT_EQ(saved.has_value(), c.sends);
    // The error may be read only when the save really failed. The EXPECT above does not stop the
    // test, so an unexpected success must not reach error().
    if (!c.sends && !saved) {
      EXPECT_EQ(saved.error().kind(), StoreErrorKind::Unsupported);
      EXPECT_EQ(saved.error().message(), "Calendar invitations for this account");
    }
    // The deletion gets a planted row of its own with another UID. A row just created through
    // save_event could have a change waiting to be sent, and the deletion would then be refused
    // for that reason. Planting also gives the refusing accounts something to delete.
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

// The series has two records under one UID, the master and one occurrence, while "single" has one.
// The same edit is tried on both masters, so the extra record is the one difference that can
// explain the refusal.
TEST_F(EventSavingTest, ASplitSeriesIsNeitherRewrittenNorDeletedOneRecordAtATime) {
  const std::int64_t calendar = calendar_of("local", false);
  const std::int64_t master = stored_event(calendar, "series", "", 7000);
  stored_event(calendar, "series", "20250301T100000Z", 7001);
  const std::int64_t single = stored_event(calendar, "single", "", 7002);
  for (std::int64_t id : {master, single}) {
    auto row = rows::load_event_row(store(), id);
    ASSERT_TRUE(row.has_value()) << row.error().debug_string();
    // The save takes its UID from the stored row and its revision is current, so neither can cause
    // a conflict that would hide the refusal being tested.
    rows::EventSave save = new_event(calendar, row->event.uid, false);
    save.id = id;
    save.expected_revision = row->event.ical_blob_ref;
    auto saved = rows::save_event(store(), save);
    if (id == single) {
      EXPECT_TRUE(saved.has_value()) << saved.error().debug_string();
      // The lone event is the control: its save succeeds, and the refusals below apply to the
      // master alone.
      continue;
    }
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), StoreErrorKind::Unsupported);
    EXPECT_EQ(saved.error().message(), "Editing a series split across event records");
    auto deleted = rows::delete_event(store(), id, row->event.ical_blob_ref, false);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().message(), "Editing a series split across event records");
  }
  // A save would have written the title "new" and a deletion would have removed a row, so two rows
  // still without a title show that both records are untouched.
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE uid='series' AND title IS NULL"), 2);
}

TEST_F(EventSavingTest, TheSameTextSavedAgainWritesNothingAndTellsNoOne) {
  const std::int64_t calendar = calendar_of("local", false);
  rows::EventSave first = new_event(calendar, "again", false);
  auto saved = rows::save_event(store(), first);
  ASSERT_TRUE(saved.has_value()) << saved.error().debug_string();
  const std::string hash = quillpost_contracts::identity::fingerprint_to_hex(saved->event.ical_blob_ref);
  // SQLite's hex() gives capital letters, so the lower-case fingerprint is raised to match.
  const auto refcount = [&] {
    return count("SELECT refcount FROM blobs WHERE hex(hash)=upper('" + hash + "')");
  };
  // Building the second save stores the same body again and so adds a reference. For the count to
  // be back at this value, save_event has to give that reference up: from 1 it goes to 2 in
  // new_event and must be 1 after the save.
  const std::int64_t held = refcount();
  // Subscribing after the first save keeps that save's own notices out of the check at the end.
  auto notices = store().subscribe_changes();
  rows::EventSave again = new_event(calendar, "again", false);
  again.id = saved->event.id.value();
  again.expected_revision = saved->event.ical_blob_ref;
  auto repeated = rows::save_event(store(), again);
  ASSERT_TRUE(repeated.has_value()) << repeated.error().debug_string();
  EXPECT_EQ(repeated->event.ical_blob_ref, saved->event.ical_blob_ref);
  EXPECT_EQ(refcount(), held);
  EXPECT_FALSE(notices.try_recv().has_value()) << "no change notice";
}

// A saved change marks an appointment the system's search index holds as stale; one it does not hold, or
// holds no entry for by choice, keeps its state.
TEST_F(EventSavingTest, ASavedChangeMarksOnlyAnIndexedAppointmentStale) {
  const std::int64_t calendar = calendar_of("local", false);
  // The first text is an SQL literal pasted into the UPDATE and so brings its own quotes, while
  // the second is the bare value read back. A column that is NULL reads back as the word NULL.
  const struct {
    const char* before;
    const char* after;
  } cases[] = {{"NULL", "NULL"}, {"'none'", "none"}, {"'indexed'", "stale"}, {"'stale'", "stale"}};
  // Counting up is fine here, since each id is planted explicitly and the saves change those rows
  // without adding new ones.
  std::int64_t id = 9200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const std::string uid = "indexed-" + std::to_string(id);
    const std::int64_t stored = stored_event(calendar, uid, "", id++);
    exec(db(),
         std::string("UPDATE events SET os_index_state=") + c.before + " WHERE id=" + std::to_string(stored));
    auto row = rows::load_event_row(store(), stored);
    ASSERT_TRUE(row.has_value()) << row.error().debug_string();
    // The new body differs from the planted one. With the same text the save would write nothing,
    // and an 'indexed' row would keep its state.
    rows::EventSave change = new_event(calendar, uid, false);
    change.id = stored;
    change.expected_revision = row->event.ical_blob_ref;
    auto saved = rows::save_event(store(), change);
    ASSERT_TRUE(saved.has_value()) << saved.error().debug_string();
    EXPECT_EQ(raw_sql(db())
                  .query_value<std::string>("SELECT coalesce(os_index_state,'NULL') FROM events WHERE id=" +
                                            std::to_string(stored))
                  .value_or("?"),
              c.after);
  }
}

// A deletion of an appointment whose change is still to be sent is refused as such before its revision, its
// series or its cancellations are looked at.
// The revision, the series and the right to send cancellations are checked first; then a change still to be
// sent holds the deletion back.
TEST_F(EventSavingTest, ADeletionWaitsForTheChangeStillToBeSentFirst) {
  // The kind is one whose server sends cancellations, but the account lacks the scheduling
  // capability, so asking for them is refused.
  const std::int64_t calendar = calendar_of("ews", false);
  const std::int64_t stored = stored_event(calendar, "waiting", "", 9100);
  const std::int64_t account = count("SELECT account_id FROM calendars WHERE id=" + std::to_string(calendar));
  // The waiting change is written by hand. The kind is stored as a JSON text with its quotes, and
  // the payload names the event by its id as text, which is what ties the operation to this row.
  exec(db(), "INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES(" +
                 std::to_string(account) + ",'\"UpsertEvent\"','{\"item\":\"" + std::to_string(stored) +
                 "\"}','pending',0)");
  auto row = rows::load_event_row(store(), stored);
  ASSERT_TRUE(row.has_value()) << row.error().debug_string();
  struct Case {
    const char* what;
    bool stale;
    bool notify;
    const char* refusal;
  };
  // Each case gets past one more check than the one before. The second has both a stale revision
  // and cancellations that cannot be sent, and the revision is what gets reported. The third has
  // the current revision and stops at the cancellations. The last passes both, so the waiting
  // change is what refuses it.
  const Case cases[] = {
      {"stale revision", true, false, "Event changed in another editor; reload before deleting"},
      {"stale revision, cancellations asked for", true, true,
       "Event changed in another editor; reload before deleting"},
      {"cancellations the account cannot send", false, true,
       "Calendar cancellation notifications for this account"},
      {"current revision", false, false,
       "This item has a pending server change; synchronize before editing again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Fingerprint revision = c.stale ? Fingerprint{} : row->event.ical_blob_ref;
    auto deleted = rows::delete_event(store(), stored, revision, c.notify);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().message(), c.refusal);
  }
  // The refused deletions neither queue an operation of their own nor drop the one that was
  // waiting.
  EXPECT_EQ(count("SELECT count(*) FROM local_ops"), 1);
}

// A creation saved again finds the one row it made: the creation record then names it, whether or not it
// did before. Two rows of the UID (a series with an occurrence of its own) are another appointment.
TEST_F(EventSavingTest, ARepeatedCreationFindsTheOneRowItMade) {
  const std::int64_t calendar = calendar_of("local", false);
  const std::string key = "internal.event_creation.test";
  // The claim comes before the first save and writes the record under this key. The saves then
  // pass the same key as creation_key, which is how they find the record to put the event's id in.
  ASSERT_TRUE(rows::claim_event_creation(store(), calendar, "made", key, {1767225600, 0}).has_value());
  // Gives 0 when the record is there but holds no id, and -1 when there is no record at all, so a
  // lost id and a lost record can be told apart.
  const auto recorded_id = [&] {
    return count(
        "SELECT CAST(coalesce(json_extract(value_json,'$.id'),0) AS INTEGER) FROM settings WHERE key='" +
        key + "'");
  };
  rows::EventSave first = new_event(calendar, "made", false);
  first.creation_key = key;
  auto saved = rows::save_event(store(), first);
  ASSERT_TRUE(saved.has_value()) << saved.error().debug_string();
  const std::int64_t id = saved->event.id.value();
  EXPECT_EQ(recorded_id(), id);

  // The record lost the id (the row came in meanwhile): the repeat writes it.
  exec(db(), "UPDATE settings SET value_json=json_set(value_json,'$.id',NULL) WHERE key='" + key + "'");
  // The repeat gives no id and no revision, so it is a creation like the first. The existing row
  // has to be found through its UID and identical content, and the count below shows that no
  // second row was added.
  rows::EventSave again = new_event(calendar, "made", false);
  again.creation_key = key;
  auto repeated = rows::save_event(store(), again);
  ASSERT_TRUE(repeated.has_value()) << repeated.error().debug_string();
  EXPECT_EQ(repeated->event.id.value(), id);
  EXPECT_EQ(recorded_id(), id);
  EXPECT_EQ(count("SELECT count(*) FROM events"), 1);

  // The planted occurrence makes two rows with the UID. The next save has the same text as the
  // earlier ones and is refused all the same, because one row can no longer be taken for what the
  // creation made. The offset of 100 keeps the planted id clear of the existing one.
  stored_event(calendar, "made", "20260105T090000Z", id + 100);
  rows::EventSave split = new_event(calendar, "made", false);
  split.creation_key = key;
  auto refused = rows::save_event(store(), split);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().debug_string(),
      StoreError::conflict("An event with this UID already exists with different content").debug_string());
}

TEST_F(EventSavingTest, AChangeOfAnotherCalendarsOrUidsEventIsAConflict) {
  const std::int64_t calendar = calendar_of("local", false);
  // Both calendars are local and writable, so a refusal cannot come from the account's kind or
  // from missing rights.
  const std::int64_t other = calendar_of("local", false);
  const std::int64_t stored = stored_event(calendar, "mine", "", 7100);
  auto row = rows::load_event_row(store(), stored);
  ASSERT_TRUE(row.has_value()) << row.error().debug_string();
  struct Case {
    std::string name;
    std::int64_t calendar;
    std::string uid;
  };
  const Case cases[] = {{"another calendar", other, "mine"}, {"another UID", calendar, "theirs"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rows::EventSave save = new_event(c.calendar, c.uid, false);
    save.id = stored;
    // The revision is the current one, so the calendar or the UID is the one thing in each case
    // that does not match the stored row.
    save.expected_revision = row->event.ical_blob_ref;
    auto saved = rows::save_event(store(), save);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), StoreError::conflict("Event changed in another editor; reload before saving"));
  }
  // The row keeps its calendar and UID, so a refused save has not moved the event to the other
  // calendar or renamed it.
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE id=7100 AND calendar_id=" + std::to_string(calendar) +
                  " AND uid='mine'"),
            1);
}

// Which account kinds take appointments, contacts and tasks written on this device: Local Folders and the
// servers whose changes are replayed (Gmail, Exchange, Corvane); every other kind refuses the write with
// the refusal of the item's kind, and a read-only collection refuses before its kind is asked.
class ItemWritesByKindTest : public EventSavingTest {
 protected:
  struct Collections {
    std::int64_t account = 0;
    std::int64_t calendar = 0;
    std::int64_t book = 0;
    std::int64_t list = 0;
  };

  // A calendar, an address book and a task list of a new account of the kind, all writable or all not.
  Collections collections_of(const std::string& kind, bool writable) {
    // Each id is read straight after its own insert, because last_insert_rowid tells of the latest
    // insert on the connection, whatever the table. Reading them together at the end would give
    // the task list's id three times.
    Collections made;
    made.account = add_account(kind);
    const std::string account = std::to_string(made.account);
    const std::string can_write = writable ? "1" : "0";
    exec(db(), "INSERT INTO calendars(account_id,name,colour,remote_id,can_write) VALUES(" + account +
                   ",'c','#000','cal'," + can_write + ")");
    made.calendar = db().last_insert_rowid();
    exec(db(), "INSERT INTO addressbooks(account_id,name,remote_id,can_write) VALUES(" + account +
                   ",'b','book'," + can_write + ")");
    made.book = db().last_insert_rowid();
    exec(db(), "INSERT INTO task_lists(account_id,remote_id,name,can_write) VALUES(" + account +
                   ",'list','l'," + can_write + ")");
    made.list = db().last_insert_rowid();
    return made;
  }

  // Invitations are off, so a refusal comes from the calendar's rights or the account's kind and
  // not from scheduling.
  std::expected<rows::EventRow, StoreError> save_event(std::int64_t calendar, const std::string& uid) {
    return rows::save_event(store(), new_event(calendar, uid, false));
  }

  // Builds a creation, without id or revision, whose card has the same UID and name as the record.
  std::expected<contact_rows::ContactRow, StoreError> save_contact(std::int64_t book,
                                                                   const std::string& uid) {
    contact_rows::ContactSave save;
    save.record.addressbook_id = LocalId::from_row(book);
    save.record.uid = uid;
    save.record.display_name = "Grace";
    save.blob = blob_of("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + uid + "\r\nFN:Grace\r\nEND:VCARD\r\n");
    return contact_rows::save_contact(store(), save);
  }

  // Builds a creation too. The record's title is not in the body text, which carries just the UID.
  std::expected<quillpost_contracts::model::TaskDetail, StoreError> save_task(std::int64_t list,
                                                                              const std::string& uid) {
    task_rows::TaskSave save;
    save.record.list_id = LocalId::from_row(list);
    save.record.uid = uid;
    save.record.title = "errand";
    save.blob =
        blob_of("BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:" + uid + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
    return task_rows::save_task(store(), save);
  }
};

// Kind and message are both compared, since different refusals can share a kind: a changed contact
// and a waiting server change are both Conflict.
void expect_refused(const StoreError& error, StoreErrorKind kind, const std::string& message) {
  EXPECT_EQ(error.kind(), kind) << error.debug_string();
  EXPECT_EQ(error.message(), message);
}

TEST_F(ItemWritesByKindTest, OnlyLocalFoldersAndReplayedServersTakeItemWrites) {
  struct Case {
    std::string kind;
    bool takes;
  };
  const Case cases[] = {
      {"local", true}, {"gmail", true}, {"ews", true},     {"corvane", true},
      {"imap", false}, {"pop3", false}, {"caldav", false}, {"graph", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const Collections made = collections_of(c.kind, true);
    const std::string uid = "item-" + c.kind;
    auto event = save_event(made.calendar, uid);
    auto contact = save_contact(made.book, uid);
    auto task = save_task(made.list, uid);
    // These do not stop the test, so one run shows for each kind which of the three writes went
    // wrong. The errors are read below only where the write was in fact refused.
    EXPECT_EQ(event.has_value(), c.takes);
    EXPECT_EQ(contact.has_value(), c.takes);
    EXPECT_EQ(task.has_value(), c.takes);
    if (c.takes) continue;
    if (!event) {
      expect_refused(event.error(), StoreErrorKind::Unsupported,
                     "Remote calendar writes require durable synchronization");
    }
    if (!contact) expect_refused(contact.error(), StoreErrorKind::Unsupported, "Contact provider");
    if (!task) expect_refused(task.error(), StoreErrorKind::Unsupported, "Task provider");
    // A refused write must leave nothing in the queue, or a later replay could send a change that
    // the device itself never stored.
    EXPECT_EQ(count("SELECT count(*) FROM local_ops WHERE account_id=" + std::to_string(made.account)), 0);
  }
}

TEST_F(ItemWritesByKindTest, DeletionsOnKindsThatTakeNoWritesAreRefused) {
  for (const std::string kind : {"imap", "pop3", "caldav", "graph"}) {
    SCOPED_TRACE(kind);
    // The items are made while the account is a Local Folders one, then the account becomes of the kind.
    const Collections made = collections_of("local", true);
    auto event = save_event(made.calendar, "gone-" + kind);
    auto contact = save_contact(made.book, "gone-" + kind);
    auto task = save_task(made.list, "gone-" + kind);
    ASSERT_TRUE(event && contact && task);
    // The change of kind leaves the collections writable, so the refusals below come from the kind
    // and not from missing rights.
    exec(db(), "UPDATE accounts SET kind='" + kind + "' WHERE id=" + std::to_string(made.account));

    // The deletions pass the revision their save returned, so none of them can be refused as a
    // conflict instead.
    auto event_deleted =
        rows::delete_event(store(), event->event.id.value(), event->event.ical_blob_ref, false);
    ASSERT_FALSE(event_deleted.has_value());
    expect_refused(event_deleted.error(), StoreErrorKind::Unsupported,
                   "Remote calendar writes require durable synchronization");
    auto contact_deleted =
        contact_rows::delete_contact(store(), contact->contact.id.value(), contact->contact.vcard_blob_ref);
    ASSERT_FALSE(contact_deleted.has_value());
    expect_refused(contact_deleted.error(), StoreErrorKind::Unsupported, "Contact provider");
    auto task_deleted = task_rows::delete_task(store(), task->task.id.value(), task->revision);
    ASSERT_FALSE(task_deleted.has_value());
    // Tasks differ from the other two here. Deleting one on such an account is Forbidden with an
    // empty message, although saving one there is Unsupported with "Task provider".
    expect_refused(task_deleted.error(), StoreErrorKind::Forbidden, "");
    // Each collection still holds its one item, so a refused deletion has removed nothing.
    EXPECT_EQ(count("SELECT count(*) FROM events WHERE calendar_id=" + std::to_string(made.calendar)), 1);
    EXPECT_EQ(count("SELECT count(*) FROM contacts WHERE addressbook_id=" + std::to_string(made.book)), 1);
    EXPECT_EQ(count("SELECT count(*) FROM tasks WHERE list_id=" + std::to_string(made.list)), 1);
  }
}

// The imap and caldav accounts would refuse a writable collection as Unsupported, so Forbidden
// shows that the rights were checked first. The local account would take the write if the
// collection allowed it.
TEST_F(ItemWritesByKindTest, AReadOnlyCollectionRefusesBeforeItsKindIsAsked) {
  for (const std::string kind : {"local", "imap", "caldav"}) {
    SCOPED_TRACE(kind);
    const Collections made = collections_of(kind, false);
    auto event = save_event(made.calendar, "read-only-" + kind);
    auto contact = save_contact(made.book, "read-only-" + kind);
    auto task = save_task(made.list, "read-only-" + kind);
    // This must stop the test on failure, because the lines below read all three errors and an
    // expected that holds a value has none to give.
    ASSERT_TRUE(!event && !contact && !task);
    expect_refused(event.error(), StoreErrorKind::Forbidden, "");
    expect_refused(contact.error(), StoreErrorKind::Forbidden, "");
    expect_refused(task.error(), StoreErrorKind::Forbidden, "");
  }
}

TEST_F(ItemWritesByKindTest, ALocalFoldersAddressBookIsPagedByNameInByteOrder) {
  const Collections made = collections_of("local", true);
  // Capital letters come before small ones in byte order: 'B' is 0x42, 'C' is 0x43 and 'a' is
  // 0x61. The expected order is therefore Bob, Carla, adam, which differs both from the order of
  // insertion and from one that ignores case.
  for (const std::string name : {"adam", "Bob", "Carla"}) {
    contact_rows::ContactSave save;
    save.record.addressbook_id = LocalId::from_row(made.book);
    save.record.uid = "page-" + name;
    save.record.display_name = name;
    save.blob =
        blob_of("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:page-" + name + "\r\nFN:" + name + "\r\nEND:VCARD\r\n");
    ASSERT_TRUE(contact_rows::save_contact(store(), save).has_value());
  }
  auto storage = make_local_storage(store());
  // The last two arguments are the offset and the page size. The first call gives Bob and Carla,
  // and the second starts after them and gives adam alone.
  auto first = storage->page_address_book_contacts(LocalId::from_row(made.book), 0, 2);
  auto rest = storage->page_address_book_contacts(LocalId::from_row(made.book), 2, 2);
  ASSERT_TRUE(first.has_value() && rest.has_value());
  std::vector<std::string> names;
  // The pages are joined before comparing, so a contact repeated or skipped where they meet would
  // show in the list.
  for (const auto* page : {&*first, &*rest})
    for (const auto& contact : *page) names.push_back(contact.display_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Bob", "Carla", "adam"}));
}

// Contact saves and deletions: what an unknown contact or address book gives, which stored contact an edit
// changes, and the Local Folders provider's own writes.
class ContactRowsTest : public ItemWritesByKindTest {
 protected:
  // Starts from the stored contact with its own id and current revision, so the result is an edit
  // that can succeed. Tests then spoil one part of it, such as the id, the UID or the revision, to
  // see that part refused.
  contact_rows::ContactSave edit_of(const contact_rows::ContactRow& stored, const std::string& uid) {
    contact_rows::ContactSave save;
    save.record = stored.contact;
    save.record.uid = uid;
    save.record.display_name = "Edited";
    save.id = stored.contact.id.value();
    save.expected_revision = stored.contact.vcard_blob_ref;
    save.blob = blob_of("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + uid + "\r\nFN:Edited\r\nEND:VCARD\r\n");
    return save;
  }

  // The provider's write carries the card as text and names the account itself. It has no field
  // set here for a revision or for rights, unlike a ContactSave, which takes the address of a
  // stored blob.
  quillpost_contracts::provider::LocalContactWrite local_write(const Collections& made,
                                                               const std::string& uid) {
    quillpost_contracts::provider::LocalContactWrite write;
    write.address_book = LocalId::from_row(made.book);
    write.account = LocalId::from_row(made.account);
    write.record.uid = uid;
    write.record.display_name = "Local";
    write.text = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + uid + "\r\nFN:Local\r\nEND:VCARD\r\n";
    return write;
  }
};

TEST_F(ContactRowsTest, AnUnknownContactOrAddressBookIsAMissingRow) {
  const Collections made = collections_of("gmail", true);
  auto stored = save_contact(made.book, "known");
  ASSERT_TRUE(stored.has_value()) << stored.error().debug_string();
  // Reading an unknown id is NotFound, while the save and the deletion below are checked through
  // is_no_rows, so a caller has to handle them by that test.
  auto read = contact_rows::get_contact(store(), 424242);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), StoreErrorKind::NotFound);
  auto into_missing_book = save_contact(424242, "elsewhere");
  ASSERT_FALSE(into_missing_book.has_value());
  EXPECT_TRUE(is_no_rows(into_missing_book.error())) << into_missing_book.error().debug_string();
  // The revision belongs to a contact that exists, so the unknown id is the one thing wrong with
  // this deletion.
  auto deleted = contact_rows::delete_contact(store(), 424242, stored->contact.vcard_blob_ref);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(is_no_rows(deleted.error())) << deleted.error().debug_string();
}

TEST_F(ContactRowsTest, AnEditChangesTheContactStoredUnderItsUid) {
  const Collections made = collections_of("local", true);
  auto first = save_contact(made.book, "first");
  auto second = save_contact(made.book, "second");
  ASSERT_TRUE(first && second);
  struct Case {
    std::string name;
    std::int64_t id;
    std::string uid;
  };
  // The first two cases pair a real id with a UID that belongs to another contact or to none, and
  // the third pairs a real UID with an unknown id. All carry the first contact's current revision,
  // so the id and UID not belonging together is what makes the conflict.
  const Case cases[] = {
      {"the UID of another contact", first->contact.id.value(), "second"},
      {"a UID no contact has", first->contact.id.value(), "nobody"},
      {"an id no contact has", 424242, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    contact_rows::ContactSave save = edit_of(*first, c.uid);
    save.id = c.id;
    auto saved = contact_rows::save_contact(store(), save);
    ASSERT_FALSE(saved.has_value());
    expect_refused(saved.error(), StoreErrorKind::Conflict, "Contact changed; reload before saving");
  }
  // This is counted before the good edit below, which writes the same name. At this point any row
  // called "Edited" would come from a refused save.
  EXPECT_EQ(count("SELECT count(*) FROM contacts WHERE display_name='Edited'"), 0);
  auto saved = contact_rows::save_contact(store(), edit_of(*first, "first"));
  ASSERT_TRUE(saved.has_value()) << saved.error().debug_string();
  EXPECT_EQ(saved->contact.display_name, "Edited");
}

// Saving on a gmail account leaves a change waiting for the server, and the edit also has a wrong
// revision. Both refusals are of the kind Conflict, so it is the message that shows which check
// came first. For event deletions the order is the other way round.
TEST_F(ContactRowsTest, AWaitingServerChangeIsRefusedBeforeTheRevisionIsCompared) {
  const Collections made = collections_of("gmail", true);
  auto stored = save_contact(made.book, "waiting");
  ASSERT_TRUE(stored.has_value()) << stored.error().debug_string();
  contact_rows::ContactSave stale = edit_of(*stored, "waiting");
  stale.expected_revision = blob_of("an older card");
  auto saved = contact_rows::save_contact(store(), stale);
  ASSERT_FALSE(saved.has_value());
  expect_refused(saved.error(), StoreErrorKind::Conflict,
                 "This item has a pending server change; synchronize before editing again");
}

TEST_F(ContactRowsTest, AContactWithoutItsCardDoesNotRead) {
  const Collections made = collections_of("local", true);
  auto stored = save_contact(made.book, "cardless");
  ASSERT_TRUE(stored.has_value()) << stored.error().debug_string();
  // Clearing the hash leaves a contact row with no card to serve as its revision. Reading it must
  // fail instead of giving a contact with an empty one.
  exec(db(),
       "UPDATE contacts SET vcard_blob_hash=NULL WHERE id=" + std::to_string(stored->contact.id.value()));
  auto read = contact_rows::get_contact(store(), stored->contact.id.value());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), StoreErrorKind::Sql) << read.error().debug_string();
  // One such row fails the whole listing; it is not silently left out of the page.
  EXPECT_FALSE(contact_rows::list_contacts(store(), std::nullopt, "", 0, 10).has_value());
}

TEST_F(ContactRowsTest, LocalFoldersWritesAndDeletesAskNoWritability) {
  // The address book is read-only, which makes save_contact refuse with Forbidden. The provider's
  // own functions below still write and delete in it.
  const Collections made = collections_of("local", false);
  auto written = contact_rows::upsert_local_contact(store(), local_write(made, "provider"));
  ASSERT_TRUE(written.has_value()) << written.error().debug_string();
  auto stored = contact_rows::get_contact(store(), written->id.value());
  ASSERT_TRUE(stored.has_value()) << stored.error().debug_string();
  // The write gave no remote id, so the contact gets its own row id as text: row 5 would have the
  // remote id "5".
  EXPECT_EQ(stored->contact.remote.remote_id, std::to_string(written->id.value()));
  EXPECT_EQ(stored->contact.remote.account_id.value(), made.account);
  ASSERT_TRUE(contact_rows::delete_local_contact(store(), written->id.value()).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM contacts WHERE addressbook_id=" + std::to_string(made.book)), 0);
  // Deleting the same contact again is reported as NotFound and does not pass as a success.
  auto again = contact_rows::delete_local_contact(store(), written->id.value());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), StoreErrorKind::NotFound);
}

}  // namespace
}  // namespace quillpost_store::testing
