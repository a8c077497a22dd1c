// Applying what a server reported for an account's calendars, address books and task lists.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_store/parts/server_snapshots.hpp"
#include "store_fixture.hpp"

namespace quillpost_store::testing {
namespace {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

// Several INSERT statements into local_ops below spell this id as a literal 7, so the two have to
// change together.
constexpr std::int64_t kAccount = 7;

// The revision stays unset for calendars and collections; the helpers for events and contacts pass
// one, and an event without it is refused.
RemoteRef ref(std::string id, std::optional<std::string> rev = std::nullopt) {
  return RemoteRef{LocalId::from_row(kAccount), std::move(id), std::move(rev)};
}

CalendarCatalogEntry calendar(const std::string& id, const std::string& name) {
  CalendarCatalogEntry entry;
  entry.remote = ref(id);
  entry.name = name;
  entry.colour = "#336699";
  entry.can_write = true;
  return entry;
}

// The UID goes into three places: the resource, its text and the parsed master. The resource and
// the master must agree or the snapshot is refused. The times run from 10:00 to 11:00 UTC on 1
// January 2026.
RemoteEventResource event(const std::string& id, const std::string& uid, const std::string& title,
                          const std::string& rev = "e1") {
  RemoteEventResource r;
  r.remote = ref(id, rev);
  r.uid = uid;
  r.ical = "BEGIN:VCALENDAR\r\nUID:" + uid + "\r\nSUMMARY:" + title + "\r\nEND:VCALENDAR\r\n";
  r.master.uid = uid;
  r.master.title = title;
  r.master.start = {1767261600, 0};
  r.master.end = {1767265200, 0};
  return r;
}

// `token` is the checkpoint to store afterwards and `since` the one the changes start from, which
// must match what the calendar holds. By default the changes have no starting point and count as a
// complete listing, so stored events they do not mention are removed.
CalendarEventChanges changes_of(const CalendarCatalogEntry& entry, std::string token,
                                std::vector<RemoteEventResource> events,
                                std::optional<std::string> since = std::nullopt, bool complete = true) {
  CalendarEventChanges c;
  c.calendar = entry;
  c.sync_token = std::move(token);
  c.events = std::move(events);
  c.since = std::move(since);
  c.complete = complete;
  return c;
}

// The revision is the same "c1" for each contact, so a changed name arrives under an unchanged
// revision.
CollaborationResource contact(const std::string& id, const std::string& uid, const std::string& name) {
  CollaborationResource r;
  r.remote = ref(id, "c1");
  r.body = "BEGIN:VCARD\r\nUID:" + uid + "\r\nFN:" + name + "\r\nEND:VCARD\r\n";
  model::Contact c;
  c.uid = uid;
  c.display_name = name;
  r.contact = c;
  return r;
}

// `base` has to equal the checkpoint stored for the collection, and stays unset for one that is
// not stored yet.
CollaborationCollection book(const std::string& id, std::vector<CollaborationResource> resources,
                             std::optional<std::string> base = std::nullopt, bool full = true) {
  CollaborationCollection c;
  c.remote = ref(id);
  c.name = "Book " + id;
  // The checkpoint is built from the id and the number of resources, so "/ab/a/" with two contacts
  // gives "t-/ab/a/-2", the base a following snapshot must name. The size is read before the next
  // line moves the vector away.
  c.new_checkpoint = "t-" + id + "-" + std::to_string(resources.size());
  c.resources = std::move(resources);
  c.base_checkpoint = std::move(base);
  c.can_write = true;
  c.full = full;
  return c;
}

class ServerSnapshotsTest : public StoreFixture {
 protected:
  void SetUp() override { add_account(kAccount, "caldav"); }

  // An account row whose settings read back.
  void add_account(std::int64_t id, const std::string& kind) {
    // The row is inserted first and its settings are then overwritten with serialised defaults.
    insert_account(id, kind);
    write("UPDATE accounts SET settings_json='" +
          quillpost_contracts::json::to_json_text(quillpost_contracts::support::AccountSettings{}) +
          "' WHERE id=" + std::to_string(id));
  }

  // A snapshot that is accepted by mistake yields "success", so a search for the expected message
  // fails and the test prints why.
  std::string error_text(const std::expected<void, StoreError>& result) {
    return result ? std::string("success") : result.error().debug_string();
  }
  // This adds up references, not blobs, over all tables: two rows sharing one text count as two.
  // The sum over no rows is NULL, hence the coalesce to 0.
  std::int64_t blob_references() { return read_int("SELECT coalesce(sum(refcount),0) FROM blobs"); }
};

TEST(SnapshotRemoval, WhichStoredItemsASnapshotRemoves) {
  struct Case {
    const char* name;
    bool full;
    std::vector<std::string> deleted;
    std::set<std::string> contained;
    std::string item;
    bool removed;
  };
  // Being listed as deleted wins over everything else, and absence counts only in a full snapshot.
  // In the byte-for-byte case neither "B" nor "b " equals "b", so the item is not listed as
  // deleted but is absent from a full snapshot, and goes for that reason.
  const std::vector<Case> cases = {
      {"listed as deleted in a partial snapshot", false, {"a", "b"}, {}, "b", true},
      {"listed as deleted though a full snapshot holds it", true, {"b"}, {"b"}, "b", true},
      {"absent from a partial snapshot", false, {}, {"a"}, "b", false},
      {"absent from a full snapshot", true, {}, {"a"}, "b", true},
      {"held by a full snapshot", true, {"a"}, {"b"}, "b", false},
      {"ids compare byte for byte", true, {"B"}, {"b "}, "b", true},
      {"a differently cased id in a partial snapshot", false, {"B"}, {}, "b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollaborationCollection snapshot;
    snapshot.full = c.full;
    snapshot.deleted = c.deleted;
    EXPECT_EQ(snapshot_removes_item(snapshot, c.contained, c.item), c.removed);
  }
}

TEST_F(ServerSnapshotsTest, CatalogAddsUpdatesAndRemovesCalendars) {
  auto work = calendar("/cal/work/", "Work");
  auto home = calendar("/cal/home/", "Home");
  // Both calendars are in the catalog but only Work has changes, so Work alone gets a sync token
  // and an event.
  ASSERT_TRUE(apply_calendar_snapshot(store, kAccount, std::vector{work, home},
                                      {changes_of(work, "w1", {event("/cal/work/a.ics", "a", "A")})}));
  EXPECT_EQ(read_int("SELECT COUNT(*) FROM calendars"), 2);
  EXPECT_EQ(read_text("SELECT sync_token FROM calendars WHERE name='Work'"), "w1");
  EXPECT_EQ(read_text("SELECT title FROM events WHERE uid='a'"), "A");
  EXPECT_EQ(blob_references(), 1);
  write("UPDATE calendars SET is_visible=0 WHERE name='Work'");

  // Without a catalog nothing is added or removed; the user's visibility stays.
  work.name = "Office";
  ASSERT_TRUE(apply_calendar_snapshot(store, kAccount, std::nullopt, {}));
  // The catalog carries the new name but no token. With no changes passed for the calendar, its
  // token remains "w1" and its events are left alone.
  ASSERT_TRUE(apply_calendar_snapshot(store, kAccount, std::vector{work, home}, {}));
  EXPECT_EQ(read_text("SELECT name FROM calendars WHERE remote_id='/cal/work/'"), "Office");
  EXPECT_EQ(read_int("SELECT is_visible FROM calendars WHERE remote_id='/cal/work/'"), 0);
  EXPECT_EQ(read_text("SELECT sync_token FROM calendars WHERE remote_id='/cal/work/'"), "w1");

  // An empty catalog takes every calendar with its events and their blob references.
  drain_changes();
  ASSERT_TRUE(apply_calendar_snapshot(store, kAccount, std::vector<CalendarCatalogEntry>{}, {}));
  EXPECT_EQ(read_int("SELECT COUNT(*) FROM calendars"), 0);
  EXPECT_EQ(read_int("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(blob_references(), 0);
  auto notices = drain_changes();
  // The drain before the snapshot discards earlier notices, so these two belong to this pass
  // alone. Two calendars and one event go, and the second notice is a removal that carries a
  // single id.
  ASSERT_EQ(notices.size(), 2U);
  EXPECT_EQ(notices[1].kind, ChangeKind::Removed);
  EXPECT_EQ(notices[1].ids.size(), 1U);

  // A calendar that comes back is a new, visible one.
  ASSERT_TRUE(apply_calendar_snapshot(store, kAccount, std::vector{work}, {}));
  // The old row was hidden and had the token "w1". Finding the calendar visible and without a
  // token shows that nothing of that row was carried over.
  EXPECT_EQ(read_int("SELECT is_visible FROM calendars WHERE remote_id='/cal/work/'"), 1);
  EXPECT_EQ(read_int("SELECT sync_token IS NULL FROM calendars WHERE remote_id='/cal/work/'"), 1);
}

TEST_F(ServerSnapshotsTest, EventChangesFollowTheServer) {
  auto work = calendar("/cal/work/", "Work");
  ASSERT_TRUE(apply_calendar_snapshot(
      store, kAccount, std::vector{work},
      {changes_of(work, "w1", {event("/cal/work/a.ics", "a", "A"), event("/cal/work/b.ics", "b", "B")})}));
  // The local id is kept to compare after the update: replacing the row by a delete and an insert
  // could give the same title and revision under another id.
  const auto id_of_a = read_int("SELECT id FROM events WHERE uid='a'");

  // An incremental change: one edited, one deleted; the edited row keeps its local id.
  auto delta = changes_of(work, "w2", {event("/cal/work/a.ics", "a", "A again", "e2")}, "w1", false);
  // The changes are not complete, so b goes because it is named here and not because it is missing
  // from the events.
  delta.deleted = {"/cal/work/b.ics"};
  ASSERT_TRUE(apply_calendar_snapshot(store, kAccount, std::nullopt, {delta}));
  EXPECT_EQ(read_int("SELECT id FROM events WHERE uid='a'"), id_of_a);
  EXPECT_EQ(read_text("SELECT title FROM events WHERE uid='a'"), "A again");
  EXPECT_EQ(read_text("SELECT remote_rev FROM events WHERE uid='a'"), "e2");
  EXPECT_EQ(read_int("SELECT COUNT(*) FROM events"), 1);
  // Two texts were held before. The edit exchanges a's old text for the new one and the deletion
  // gives up b's, which leaves one.
  EXPECT_EQ(blob_references(), 1);

  // The same resource sent again keeps one reference.
  ASSERT_TRUE(apply_calendar_snapshot(
      store, kAccount, std::nullopt,
      {changes_of(work, "w3", {event("/cal/work/a.ics", "a", "A again", "e2")}, "w2", false)}));
  EXPECT_EQ(blob_references(), 1);

  // A complete listing without resources empties the calendar.
  ASSERT_TRUE(
      apply_calendar_snapshot(store, kAccount, std::nullopt, {changes_of(work, "w4", {}, "w3", true)}));
  EXPECT_EQ(read_int("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(blob_references(), 0);
}

TEST_F(ServerSnapshotsTest, ACompleteListingKeepsWhatItNamesAsHeldAndAMovedSeriesKeepsItsOccurrence) {
  auto work = calendar("/cal/work/", "Work");
  // The calendar is stored without a token first, so the next call can apply its changes without
  // naming a starting checkpoint.
  ASSERT_TRUE(apply_calendar_snapshot(store, kAccount, std::vector{work}, {}));
  ASSERT_TRUE(apply_calendar_snapshot(
      store, kAccount, std::nullopt,
      {changes_of(work, "w0",
                  {event("/cal/work/a.ics", "a", "A"), event("/cal/work/b.ics", "b", "B"),
                   event("/cal/work/c.ics", "c", "C")})}));
  const auto id_of_b = read_int("SELECT id FROM events WHERE uid='b'");
  // A complete listing that reads b again and names a and c as held (their texts unread) keeps them.
  auto last = changes_of(work, "w1", {event("/cal/work/b.ics", "b", "B moved", "e2")}, "w0", true);
  // The listing is complete and carries only b, so a and c would be removed as absent. Naming them
  // here marks them as still on the server although their texts are not sent.
  last.earlier = {"/cal/work/a.ics", "/cal/work/c.ics"};
  ASSERT_TRUE(apply_calendar_snapshot(store, kAccount, std::nullopt, {last}));
  EXPECT_EQ(read_int("SELECT COUNT(*) FROM events"), 3);
  EXPECT_EQ(read_int("SELECT id FROM events WHERE uid='b'"), id_of_b);
  EXPECT_EQ(read_text("SELECT title FROM events WHERE uid='b'"), "B moved");
  EXPECT_EQ(blob_references(), 3);

  // A series stored beside a changed occurrence under the same server id, the occurrence met first: the
  // resource's new text replaces the series, the occurrence row stays as it was.
  write(
      "INSERT INTO events(id,calendar_id,remote_id,remote_rev,uid,recurrence_id,start_utc,end_utc,title) "
      "SELECT 900,calendar_id,remote_id,remote_rev,uid,'20260101T090000Z',0,1,'Occurrence' FROM events "
      "WHERE uid='a'");
  // The occurrence starts at 0 and the series at 2000000000, so ordering by start puts the
  // occurrence first even though its id, 900, is the higher one. The condition on recurrence_id
  // keeps this update off the occurrence, which shares the uid.
  write("UPDATE events SET start_utc=2000000000,end_utc=2000003600 WHERE uid='a' AND recurrence_id IS NULL");
  const auto id_of_a = read_int("SELECT id FROM events WHERE uid='a' AND recurrence_id IS NULL");
  ASSERT_TRUE(apply_calendar_snapshot(
      store, kAccount, std::nullopt,
      {changes_of(work, "w2", {event("/cal/work/a.ics", "a", "A moved", "e2")}, "w1", false)}));
  // The uid now matches two rows, so the series is looked up by the id saved before the snapshot.
  EXPECT_EQ(read_text("SELECT title FROM events WHERE id=" + std::to_string(id_of_a)), "A moved");
  EXPECT_EQ(read_text("SELECT title FROM events WHERE id=900"), "Occurrence");
  // The moved series was updated in place: a second row without a recurrence_id would mean that
  // the resource had been inserted anew.
  EXPECT_EQ(read_int("SELECT COUNT(*) FROM events WHERE uid='a' AND recurrence_id IS NULL"), 1);
}

TEST_F(ServerSnapshotsTest, AMovedCheckpointAppliesNothingOfThePass) {
  auto work = calendar("/cal/work/", "Work");
  auto home = calendar("/cal/home/", "Home");
  ASSERT_TRUE(apply_calendar_snapshot(store, kAccount, std::vector{work, home},
                                      {changes_of(work, "w1", {}), changes_of(home, "h1", {})}));
  // Work names the right checkpoint "w1" and comes first; Home names "h0" while "h1" is stored.
  // The refusal of Home must also undo Work, so there is no event, no new token and no blob
  // reference from either calendar.
  auto result =
      apply_calendar_snapshot(store, kAccount, std::nullopt,
                              {changes_of(work, "w2", {event("/cal/work/a.ics", "a", "A")}, "w1", false),
                               changes_of(home, "h2", {event("/cal/home/b.ics", "b", "B")}, "h0", false)});
  EXPECT_NE(error_text(result).find("Calendar checkpoint changed"), std::string::npos) << error_text(result);
  EXPECT_EQ(read_int("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(read_text("SELECT sync_token FROM calendars WHERE name='Work'"), "w1");
  EXPECT_EQ(blob_references(), 0);
}

TEST_F(ServerSnapshotsTest, RefusedCalendarSnapshots) {
  auto work = calendar("/cal/work/", "Work");
  auto other_uid = event("/cal/work/x.ics", "x", "X");
  // Only the parsed master is changed; the resource's own uid and its text still say "x".
  other_uid.master.uid = "y";
  auto no_revision = event("/cal/work/x.ics", "x", "X");
  no_revision.remote.remote_rev.reset();
  auto empty_text = event("/cal/work/x.ics", "x", "X");
  empty_text.ical.clear();
  auto backwards = event("/cal/work/x.ics", "x", "X");
  // The end lies one second before the start, the smallest step backwards in whole seconds.
  backwards.master.end = {backwards.master.start.unix_seconds - 1, 0};
  auto foreign = calendar("/cal/other/", "Other");
  // The calendar names account 8 while the snapshot is applied to account 7.
  foreign.remote.account_id = LocalId::from_row(kAccount + 1);
  std::vector<RemoteEventResource> too_many(kMaxSnapshotResources + 1, event("/x", "x", "X"));
  // Each copy gets its own server id, so the list breaks the size limit alone and not also a rule
  // against repeated resources.
  for (std::size_t i = 0; i < too_many.size(); ++i)
    too_many[i].remote.remote_id = "/cal/work/" + std::to_string(i);

  struct Case {
    const char* name;
    std::optional<std::vector<CalendarCatalogEntry>> catalog;
    std::vector<CalendarEventChanges> changes;
    const char* text;
  };
  // The two cases with a missing calendar differ in what the changes are checked against. An empty
  // catalog is present and does not list Work, so the catalog is invalid. With no catalog at all,
  // the calendar is looked for among the stored ones and is not found there.
  const std::vector<Case> cases = {
      {"UID differs from the parsed one",
       std::vector{work},
       {changes_of(work, "t", {other_uid})},
       "Invalid remote calendar resource"},
      {"no revision",
       std::vector{work},
       {changes_of(work, "t", {no_revision})},
       "Invalid remote calendar resource"},
      {"empty text",
       std::vector{work},
       {changes_of(work, "t", {empty_text})},
       "Invalid remote calendar resource"},
      {"end before start",
       std::vector{work},
       {changes_of(work, "t", {backwards})},
       "Invalid remote calendar resource"},
      {"foreign calendar", std::vector{foreign}, {}, "Invalid calendar catalog"},
      {"calendar twice", std::vector{work, work}, {}, "Invalid calendar catalog"},
      {"changes outside the catalog",
       std::vector<CalendarCatalogEntry>{},
       {changes_of(work, "t", {})},
       "Invalid calendar catalog"},
      {"unknown calendar", std::nullopt, {changes_of(work, "t", {})}, "Calendar is no longer in the catalog"},
      {"too many resources",
       std::vector{work},
       {changes_of(work, "t", too_many)},
       "Calendar synchronization exceeds limits"},
  };
  // The cases share one store without a reset. That works because each refusal must leave no
  // calendar behind, and the unknown-calendar case relies on Work not having been stored by an
  // earlier one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = apply_calendar_snapshot(store, kAccount, c.catalog, c.changes);
    EXPECT_NE(error_text(result).find(c.text), std::string::npos) << error_text(result);
    EXPECT_EQ(read_int("SELECT COUNT(*) FROM calendars"), 0);
    EXPECT_EQ(blob_references(), 0);
  }
}

TEST_F(ServerSnapshotsTest, LocalFoldersAndPendingChangesRefuseSnapshots) {
  auto work = calendar("/cal/work/", "Work");
  write(
      "INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES(7,'\"DeleteEvent\"','{}',"
      "'inflight',0)");
  // An operation in flight and a pending one are refused with different messages; one in state
  // 'done' no longer holds the snapshot back.
  auto refused = apply_calendar_snapshot(store, kAccount, std::vector{work}, {});
  EXPECT_NE(error_text(refused).find("Pending calendar changes must finish before inbound synchronization"),
            std::string::npos)
      << error_text(refused);
  write("UPDATE local_ops SET state='done'");
  EXPECT_TRUE(apply_calendar_snapshot(store, kAccount, std::vector{work}, {}));
  // An operation whose kind is spelt otherwise in JSON is still an unreplayed calendar change.
  write(
      "INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES(7,' \"UpsertEvent\"','{}',"
      "'pending',0)");
  // The stored kind has a space before its opening quote. As JSON it is the same string, but
  // comparing the column as plain text would miss the operation and let the snapshot through.
  auto held = apply_calendar_snapshot(store, kAccount, std::vector{work}, {});
  EXPECT_NE(error_text(held).find("Replay calendar edits before synchronization"), std::string::npos)
      << error_text(held);
  write("DELETE FROM local_ops WHERE state='pending'");

  add_account(8, "local");
  auto local = calendar("/l/", "Local");
  // The helper fills in account 7. The reference is moved to account 8 so that the refusal comes
  // from the kind of account and not from a foreign calendar.
  local.remote.account_id = LocalId::from_row(8);
  auto forbidden = apply_calendar_snapshot(store, 8, std::vector{local}, {});
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_EQ(forbidden.error().kind(), StoreErrorKind::Forbidden);
  auto forbidden_books = apply_collaboration_snapshot(store, 8, {}, CollaborationKind::Contacts);
  ASSERT_FALSE(forbidden_books.has_value());
  EXPECT_EQ(forbidden_books.error().kind(), StoreErrorKind::Forbidden);
  // An account that is not stored is the account lookup's missing row.
  auto missing_books = apply_collaboration_snapshot(store, 99, {}, CollaborationKind::Contacts);
  ASSERT_FALSE(missing_books.has_value());
  // The next line dereferences this pointer, so the check has to stop the test and not merely
  // record a failure.
  ASSERT_NE(missing_books.error().sql_error(), nullptr) << error_text(missing_books);
  EXPECT_EQ(missing_books.error().sql_error()->condition, SqlCondition::NoRows);
}

// A resource's server id is taken as the server gives it, an empty one too.
TEST_F(ServerSnapshotsTest, AResourceWithAnEmptyServerIdIsStored) {
  ASSERT_TRUE(apply_collaboration_snapshot(store, kAccount, {book("/ab/a/", {contact("", "u1", "Ada")})},
                                           CollaborationKind::Contacts));
  EXPECT_EQ(read_text("SELECT remote_id FROM contacts WHERE uid='u1'"), "");
}

// The account is read first: one that is gone or being removed, or Local Folders, takes no snapshot, whatever
// the snapshot holds.
TEST_F(ServerSnapshotsTest, OnlyAnAccountThatStaysTakesASnapshot) {
  add_account(8, "local");
  add_account(9, "caldav");
  // Account 9 keeps its row in accounts; this settings entry alone marks it as being removed, and
  // the snapshot treats it like an account that does not exist.
  write("INSERT INTO settings(key,value_json) VALUES('internal.account_removal.9','{}')");
  const struct {
    const char* name;
    std::int64_t account;
    StoreErrorKind kind;
  } cases[] = {
      {"no such account", 99, StoreErrorKind::NotFound},
      {"an account being removed", 9, StoreErrorKind::NotFound},
      {"Local Folders", 8, StoreErrorKind::Forbidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto work = calendar("/cal/work/", "Work");
    work.remote.account_id = LocalId::from_row(c.account);
    // The second catalog lists Work twice, which an ordinary account refuses as an invalid
    // catalog. Getting the account's own error for both catalogs shows that the account is checked
    // before the snapshot's content.
    for (const auto& catalog : {std::vector{work}, std::vector{work, work}}) {
      auto refused = apply_calendar_snapshot(store, c.account, catalog, {changes_of(work, "t", {})});
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), c.kind) << error_text(refused);
    }
    EXPECT_EQ(read_int("SELECT COUNT(*) FROM calendars"), 0);
  }
}

// A change the server refused as a conflict stays failed; it holds back neither the account's calendars nor
// its address books, and its item keeps the local content: the server's text neither replaces nor removes
// it, while the other items follow the server.
TEST_F(ServerSnapshotsTest, AConflictedChangeHoldsNothingBackAndKeepsItsItem) {
  auto work = calendar("/cal/work/", "Work");
  ASSERT_TRUE(apply_calendar_snapshot(
      store, kAccount, std::vector{work},
      {changes_of(work, "t1", {event("/cal/work/a.ics", "a", "Mine"), event("/cal/work/b.ics", "b", "B")})}));
  // The payload names the item by its local row id, which is why the operation is inserted by a
  // SELECT on the item's table. The kind is wrapped in JSON quotes, as the column holds it.
  const auto failed = [&](const std::string& kind, const std::string& table, const std::string& uid) {
    write("INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) SELECT 7,'\"" + kind +
          "\"',json_object('item',id),'failed',0 FROM " + table + " WHERE uid='" + uid + "'");
  };
  failed("UpsertEvent", "events", "a");
  // The listing is complete by default. It leaves out b, which goes, and adds c, which arrives. It
  // also brings a new text for a, but the failed edit on that event keeps "Mine".
  ASSERT_TRUE(apply_calendar_snapshot(
      store, kAccount, std::nullopt,
      {changes_of(work, "t2",
                  {event("/cal/work/a.ics", "a", "Theirs", "e2"), event("/cal/work/c.ics", "c", "C")},
                  "t1")}));
  EXPECT_EQ(read_text("SELECT group_concat(title,',') FROM (SELECT title FROM events ORDER BY uid)"),
            "Mine,C");
  // This complete listing does not mention a at all, which would normally remove it; the failed
  // edit protects the event from removal as well as from replacement.
  ASSERT_TRUE(apply_calendar_snapshot(store, kAccount, std::nullopt,
                                      {changes_of(work, "t3", {event("/cal/work/c.ics", "c", "C")}, "t2")}));
  EXPECT_EQ(read_text("SELECT group_concat(title,',') FROM (SELECT title FROM events ORDER BY uid)"),
            "Mine,C");
  // The token moves on although one event was passed over, so the conflict does not stop later
  // passes from building on this one.
  EXPECT_EQ(read_text("SELECT sync_token FROM calendars WHERE remote_id='/cal/work/'"), "t3");
  // One reference belongs to the kept text of a and one to c; the text offered for a in the
  // earlier pass must not leave a reference behind.
  EXPECT_EQ(blob_references(), 2);

  ASSERT_TRUE(apply_collaboration_snapshot(
      store, kAccount,
      {book("/ab/a/", {contact("/ab/a/1.vcf", "u1", "Ada"), contact("/ab/a/2.vcf", "u2", "Alan")})},
      CollaborationKind::Contacts));
  failed("UpsertContact", "contacts", "u1");
  // The base is the checkpoint made for two contacts by the call before. The full listing drops
  // Alan, adds Grace and offers a new name for Ada, which the failed edit keeps out.
  ASSERT_TRUE(apply_collaboration_snapshot(
      store, kAccount,
      {book("/ab/a/", {contact("/ab/a/1.vcf", "u1", "Ada L."), contact("/ab/a/3.vcf", "u3", "Grace")},
            "t-/ab/a/-2")},
      CollaborationKind::Contacts));
  EXPECT_EQ(
      read_text(
          "SELECT group_concat(display_name,',') FROM (SELECT display_name FROM contacts ORDER BY uid)"),
      "Ada,Grace");
  // The sum covers both kinds of item: the two events from the first half and the two contacts,
  // Ada and Grace.
  EXPECT_EQ(blob_references(), 4);
}

TEST_F(ServerSnapshotsTest, AddressBooksFollowTheServer) {
  ASSERT_TRUE(apply_collaboration_snapshot(
      store, kAccount,
      {book("/ab/a/", {contact("/ab/a/1.vcf", "u1", "Ada"), contact("/ab/a/2.vcf", "u2", "Alan")}),
       book("/ab/b/", {})},
      CollaborationKind::Contacts));
  EXPECT_EQ(read_int("SELECT COUNT(*) FROM contacts"), 2);
  EXPECT_EQ(read_text("SELECT sync_token FROM addressbooks WHERE remote_id='/ab/a/'"), "t-/ab/a/-2");
  // A contact written here that has not reached the server yet.
  write(
      "INSERT INTO contacts(id,addressbook_id,uid,display_name) SELECT 900,id,'local-only','Local' FROM "
      "addressbooks WHERE remote_id='/ab/a/'");

  // A full listing without Alan: Alan goes, the local-only contact stays; book b is no longer listed.
  ASSERT_TRUE(apply_collaboration_snapshot(
      store, kAccount, {book("/ab/a/", {contact("/ab/a/1.vcf", "u1", "Ada L.")}, "t-/ab/a/-2")},
      CollaborationKind::Contacts));
  // The local contact was inserted without a server id, so its absence from the full listing does
  // not count as a removal. The inner SELECT orders the rows before they are joined into one
  // string.
  EXPECT_EQ(read_text("SELECT group_concat(uid) FROM (SELECT uid FROM contacts ORDER BY uid)"),
            "local-only,u1");
  EXPECT_EQ(read_text("SELECT display_name FROM contacts WHERE uid='u1'"), "Ada L.");
  // A book missing from the snapshot keeps its row and only loses its write permission, whereas a
  // calendar missing from its catalog is deleted.
  EXPECT_EQ(read_int("SELECT can_write FROM addressbooks WHERE remote_id='/ab/b/'"), 0);
  EXPECT_EQ(read_int("SELECT can_write FROM addressbooks WHERE remote_id='/ab/a/'"), 1);
  // Only Ada's text is counted: Alan's reference went with his row, and the local contact was
  // inserted without a blob.
  EXPECT_EQ(blob_references(), 1);

  // An incremental listing removes only what it names.
  auto delta = book("/ab/a/", {}, "t-/ab/a/-1", false);
  // The id matches no stored contact. Naming it is not an error, and since the listing is partial,
  // the two contacts it leaves out stay.
  delta.deleted = {"/ab/a/unknown.vcf"};
  ASSERT_TRUE(apply_collaboration_snapshot(store, kAccount, {delta}, CollaborationKind::Contacts));
  EXPECT_EQ(read_int("SELECT COUNT(*) FROM contacts"), 2);
}

TEST_F(ServerSnapshotsTest, RefusedCollaborationSnapshotsChangeNothing) {
  // This leaves one contact and the checkpoint "t-/ab/a/-1". The cases that name this base get
  // past the checkpoint comparison and are refused for their own reason.
  ASSERT_TRUE(apply_collaboration_snapshot(
      store, kAccount, {book("/ab/a/", {contact("/ab/a/1.vcf", "u1", "Ada")})}, CollaborationKind::Contacts));
  const auto references = blob_references();
  auto renamed = contact("/ab/a/1.vcf", "other-uid", "Ada");
  // The two contacts have different UIDs and share only the server id, so the repeated id alone
  // causes the refusal.
  auto twice =
      book("/ab/a/", {contact("/ab/a/2.vcf", "u2", "B"), contact("/ab/a/2.vcf", "u3", "C")}, "t-/ab/a/-1");
  auto unread = contact("/ab/a/3.vcf", "u3", "C");
  // The text is still there but no parsed contact comes with it, which is how a vCard that could
  // not be read is represented.
  unread.contact.reset();
  std::vector<CollaborationCollection> many;
  // The loop runs up to and including the limit, giving one collection too many.
  for (std::size_t i = 0; i <= kMaxSnapshotCollections; ++i)
    many.push_back(book("/m/" + std::to_string(i) + "/", {}));
  auto task_list = book("/ab/a/", {}, "t-/ab/a/-1");
  // The flag must agree with the kind passed to the call, so a collection marked as tasks is
  // refused in a Contacts snapshot.
  task_list.tasks = true;

  struct Case {
    const char* name;
    std::vector<CollaborationCollection> collections;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"UID changed", {book("/ab/a/", {renamed}, "t-/ab/a/-1")}, "Remote resource UID changed"},
      {"old checkpoint",
       {book("/ab/a/", {contact("/ab/a/2.vcf", "u2", "B")}, "stale")},
       "Collaboration checkpoint changed"},
      {"new book with a checkpoint", {book("/ab/new/", {}, "t-1")}, "Collaboration checkpoint changed"},
      {"book twice", {book("/ab/x/", {}), book("/ab/x/", {})}, "Invalid collaboration collection"},
      {"a task list among address books", {task_list}, "Invalid collaboration collection"},
      {"resource twice", {twice}, "Invalid collaboration resource"},
      {"unread resource", {book("/ab/a/", {unread}, "t-/ab/a/-1")}, "Cannot parse remote vCard"},
      {"too many books", many, "Collaboration sync exceeds limits"},
  };
  // After each refusal the store must equal the starting state in contacts, books and references,
  // because the next case builds on the same store and checkpoint.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = apply_collaboration_snapshot(store, kAccount, c.collections, CollaborationKind::Contacts);
    EXPECT_NE(error_text(result).find(c.text), std::string::npos) << error_text(result);
    EXPECT_EQ(read_text("SELECT group_concat(uid) FROM contacts"), "u1");
    EXPECT_EQ(read_int("SELECT COUNT(*) FROM addressbooks"), 1);
    EXPECT_EQ(blob_references(), references);
  }
}

TEST_F(ServerSnapshotsTest, TaskRowsCarryTheirSortKeys) {
  struct Case {
    std::optional<model::TaskDate> due;
    std::optional<std::string> sort;
  };
  // A task without a due date has no key. 1772357400 is 09:30 UTC on 1 March 2026, and 250000000
  // nanoseconds become ".25" without trailing zeros. A plain date is the beginning of an instant's
  // key on that day, so it comes first when the keys are compared as text.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {model::TaskDate::date("2026-03-01"), "2026-03-01"},
      {model::TaskDate::instant({1772357400, 0}), "2026-03-01T09:30:00+00:00"},
      {model::TaskDate::instant({1772357400, 250000000}), "2026-03-01T09:30:00.25+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(task_due_sort(c.due), c.sort);

  CollaborationResource task;
  task.remote = ref("/t/list/1.ics", "v1");
  task.body = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
  model::Task record;
  record.uid = "t1";
  record.title = "Water the plants";
  record.status = model::TaskStatus::Completed;
  record.due = model::TaskDate::date("2026-03-01");
  task.task = record;
  CollaborationCollection list;
  list.remote = ref("/t/list/");
  list.name = "Chores";
  list.new_checkpoint = "k1";
  list.resources = {task};
  list.full = true;
  list.tasks = true;
  ASSERT_TRUE(apply_collaboration_snapshot(store, kAccount, {list}, CollaborationKind::Tasks));
  // The status is stored as JSON, quotes included, while the sort key next to it is plain text. A
  // query on the status column has to include the quotes.
  EXPECT_EQ(read_text("SELECT status FROM tasks"), "\"Completed\"");
  EXPECT_EQ(read_text("SELECT due_sort FROM tasks"), "2026-03-01");
  // The task record above is never given a server id; only the resource around it has one. Finding
  // the id in data_json shows that storing the task copies the resource's reference into the
  // record.
  EXPECT_NE(read_text("SELECT data_json FROM tasks").find("/t/list/1.ics"), std::string::npos);

  // A full listing without the task takes it and, through the table's trigger, its reference.
  list.resources.clear();
  // The first snapshot stored "k1", so the second must start from it. The list is still marked
  // full, which makes the empty resource list remove the task.
  list.base_checkpoint = "k1";
  ASSERT_TRUE(apply_collaboration_snapshot(store, kAccount, {list}, CollaborationKind::Tasks));
  EXPECT_EQ(read_int("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(blob_references(), 0);
}

}  // namespace
}  // namespace quillpost_store::testing
