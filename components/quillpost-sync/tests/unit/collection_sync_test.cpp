// The calendar, contacts and tasks steps against the fake provider: what reaches the store, how
// checkpoints advance, how refused checkpoints and failures of one collection are handled, and how a
// pass turns their failures into warnings.

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "quillpost_platform/broadcast.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_sync/collaboration/collection_sync.hpp"
#include "quillpost_sync/sync_pass.hpp"
#include "sync_fixture.hpp"

namespace quillpost_sync::testing {
namespace {

using qc::provider::ProviderError;
using qc::provider::ProviderErrorKind;

// The argument more is spliced in just before END:VEVENT, so it has to be one or more whole
// content lines, each with its own CRLF, such as "LOCATION:Main street\r\n". Without the line
// ending it would run into END:VEVENT.
std::string vevent_calendar(const std::string& uid, const std::string& summary,
                            const std::string& more = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost tests//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260110T100000Z\r\nDTEND:20260110T110000Z\r\nSUMMARY:" +
         summary + "\r\n" + more + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Has a RECURRENCE-ID but no event without one, so there is no master to attach the override to.
// The UID is still the one asked for, which makes the missing master the reason for refusal and
// not a UID mismatch.
std::string override_only(const std::string& uid) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost tests//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:20260111T100000Z\r\nDTSTART:20260111T120000Z\r\n"
         "DTEND:20260111T130000Z\r\nSUMMARY:Moved\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The whole name goes into the first component of N as well as into FN, so "Ada Lovelace" is not
// split. A semicolon in name would shift the N components.
std::string vcard(const std::string& uid, const std::string& name, const std::string& email) {
  return "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:" + name +
         ";;;;\r\nEMAIL;TYPE=work:" + email + "\r\nEND:VCARD\r\n";
}

// The due time and status are fixed because TasksArriveWithTheirDueSortKey expects the stored
// forms of exactly these values.
std::string vtodo(const std::string& uid, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost tests//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:" + summary +
         "\r\nDUE:20260301T093000Z\r\nSTATUS:IN-PROCESS\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

// Drives the three collection steps to completion against one fake provider and reads the results
// back from the store with SQL. Tests queue failures on the fake before calling a step, then check
// both the returned SyncError and the rows.
class CollectionSyncTest : public SyncTest {
 protected:
  // The base set-up runs first, as the fake is then built for the fixture's account. All three
  // capabilities are on, since a step whose capability is off returns success without listing
  // anything, and the tests would then check nothing.
  void SetUp() override {
    SyncTest::SetUp();
    FakeProvider::Options options;
    options.account_id = account_id();
    fake_ = FakeProvider::create(options);
    qc::provider::CapabilitySet caps;
    caps.calendar = true;
    caps.contacts = true;
    caps.tasks = true;
    fake_->set_capabilities(caps);
  }

  // Hands out whatever fake_ holds at the moment of the call, so a test that swaps fake_ halfway
  // has its next step talk to the new server.
  std::shared_ptr<qc::provider::AccountProvider> provider() { return fake_; }

  std::expected<void, SyncError> calendars() {
    return run(calendar::sync_calendars(env(), store(), provider(), account_));
  }
  std::expected<void, SyncError> contacts() {
    return run(collaboration::sync_address_books(env(), store(), provider(), account_));
  }
  std::expected<void, SyncError> tasks() {
    return run(collaboration::sync_task_lists(env(), store(), provider(), account_));
  }

  // Joins through calendars, so an event counts under the remote id of its calendar and the test
  // account, not by uid. The remote id is placed in the SQL as a quoted literal and so must not
  // contain a single quote.
  std::int64_t events_in(const qc::identity::RemoteRef& calendar) {
    return count(
        "SELECT COUNT(*) FROM events e JOIN calendars c ON c.id=e.calendar_id WHERE c.account_id=?1 "
        "AND c.remote_id='" +
        calendar.remote_id + "'");
  }
  // Counts over all address books of the account together; tests that care which book or card is
  // meant ask by uid as well.
  std::int64_t contacts_stored() {
    return count(
        "SELECT COUNT(*) FROM contacts c JOIN addressbooks a ON a.id=c.addressbook_id WHERE "
        "a.account_id=?1");
  }
  // Returns a plain marker text when the error is of another kind, so a wrong kind shows up as a
  // readable mismatch and not as a null dereference.
  std::string provider_text(const SyncError& error) {
    const auto* e = error.provider_error();
    return e ? e->display_text() : std::string("not a provider error");
  }
  // The store-side twin of provider_text. Contacts and tasks report unreadable items as store
  // errors, calendars as provider errors, so the tests pick the helper to match the step.
  std::string store_text(const SyncError& error) {
    const auto* e = error.store_error();
    return e ? e->debug_string() : std::string("not a store error");
  }
};

TEST_F(CollectionSyncTest, StepsWithoutTheirInterfaceDoNothing) {
  fake_->set_capabilities({});
  // Gives the calendar step something to list, so the zero call counts below come from the missing
  // capability and not from an empty server.
  fake_->add_calendar("Work");
  // The outbound lock is held elsewhere: a step that took it would fail with Busy.
  auto lock = quillpost_store::send_replay::lock_outbound(store(), account_);
  // The lock object lives until the end of the test, so all three steps run while it is held.
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(calendars().has_value());
  EXPECT_TRUE(contacts().has_value());
  EXPECT_TRUE(tasks().has_value());
  // Not even the catalog is requested: the capability is checked ahead of the first provider call
  // as well as ahead of the lock.
  EXPECT_EQ(fake_->call_count("list_calendars"), 0U);
  EXPECT_EQ(fake_->call_count("list_address_books"), 0U);
  EXPECT_EQ(fake_->call_count("list_task_lists"), 0U);
}

TEST_F(CollectionSyncTest, ServerEventsReachTheStoreAndLaterChangesFollow) {
  // The second argument makes this the default calendar, which is read back from is_default below;
  // Home is added without it.
  auto work = fake_->add_calendar("Work", true);
  auto home = fake_->add_calendar("Home");
  auto standup = fake_->add_event(work, "standup", vevent_calendar("standup", "Stand-up"));
  fake_->add_event(home, "dentist", vevent_calendar("dentist", "Dentist", "LOCATION:Main street\r\n"));

  ASSERT_TRUE(calendars().has_value());
  EXPECT_EQ(events_in(work), 1);
  EXPECT_EQ(events_in(home), 1);
  EXPECT_EQ(
      text("SELECT e.location FROM events e JOIN calendars c ON c.id=e.calendar_id WHERE c.account_id=?1 "
           "AND e.uid='dentist'"),
      "Main street");
  EXPECT_EQ(count("SELECT is_default FROM calendars WHERE account_id=?1 AND name='Work'"), 1);
  const std::string first_token =
      text("SELECT sync_token FROM calendars WHERE account_id=?1 AND name='Work'");
  // The first pass must leave a checkpoint behind, or the comparison at the end of the test would
  // have nothing to compare with.
  EXPECT_FALSE(first_token.empty());

  // Another client adds one event, edits one and removes one.
  fake_->add_event(work, "review", vevent_calendar("review", "Review"));
  auto removed = run(fake_->delete_event(standup, false));
  ASSERT_TRUE(removed.has_value());
  ASSERT_TRUE(calendars().has_value());
  // One event before, plus review, minus standup, is again one. The number alone would also fit a
  // pass that changed nothing, so the next two checks look for each uid.
  EXPECT_EQ(events_in(work), 1);
  // The count and text helpers supply the account as ?1. A query that selects by uid alone still
  // mentions the parameter through "?1 IS NOT NULL", which is true for a real account and filters
  // nothing out.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE uid='review' AND ?1 IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE uid='standup' AND ?1 IS NOT NULL"), 0);
  EXPECT_EQ(events_in(home), 1);
  // A checkpoint that stayed the same would mean the next pass is handed these changes again.
  EXPECT_NE(text("SELECT sync_token FROM calendars WHERE account_id=?1 AND name='Work'"), first_token);
}

// A calendar's answer is read whole before any of it is stored, and stored in one go.
TEST_F(CollectionSyncTest, ACalendarIsStoredInOneGoOnceItsWholeAnswerIsRead) {
  // Ten events in one calendar, enough to tell one write from several by the sizes of the change
  // notices.
  auto work = fake_->add_calendar("Work", true);
  for (int i = 0; i < 10; ++i) {
    const std::string uid = "batch-" + std::to_string(i);
    fake_->add_event(work, uid, vevent_calendar(uid, "Meeting " + std::to_string(i)));
  }
  // Subscribing has to come before the pass, so that the notices it sends are waiting in this
  // receiver afterwards.
  auto notices = store().subscribe_changes();
  ASSERT_TRUE(calendars().has_value());
  EXPECT_EQ(events_in(work), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendars WHERE account_id=?1 AND sync_token IS NOT NULL"), 1);
  std::vector<std::size_t> announced;
  // Drains what the pass queued and stops at the first empty receive. Notices of other scopes and
  // Events notices without ids are passed over, as they say nothing about how many events were
  // written together.
  for (auto got = notices.try_recv(); got; got = notices.try_recv()) {
    if (got->scope == quillpost_store::ChangeScope::Events && !got->ids.empty())
      announced.push_back(got->ids.size());
  }
  // Compares the list of batch sizes, not their sum: two writes of five would give {5, 5} and ten
  // single writes ten ones, though all of them add up to 10.
  EXPECT_EQ(announced, std::vector<std::size_t>{10});
}

TEST_F(CollectionSyncTest, ARefusedCheckpointLeadsToOneCompleteListing) {
  auto work = fake_->add_calendar("Work");
  fake_->add_event(work, "a", vevent_calendar("a", "A"));
  // This pass stores the checkpoint that is refused next; the calls are cleared afterwards so that
  // the counts below cover the later pass alone.
  ASSERT_TRUE(calendars().has_value());
  fake_->clear_calls();

  // A conflict from sync_events stands for a checkpoint the server no longer accepts. One failure
  // is queued, so the call after it is answered normally.
  fake_->fail_next("sync_events", ProviderError::conflict());
  ASSERT_TRUE(calendars().has_value());
  // One call with the refused checkpoint and one for the complete listing. The event count stays
  // at 1, so the listing neither duplicates nor drops what was already stored.
  EXPECT_EQ(fake_->call_count("sync_events"), 2U);
  EXPECT_EQ(events_in(work), 1);

  // A conflict on the complete listing too is the calendar's result.
  fake_->clear_calls();
  // Queued failures are used up one per call: the first meets the checkpoint, the second the
  // complete listing.
  fake_->fail_next("sync_events", ProviderError::conflict());
  fake_->fail_next("sync_events", ProviderError::conflict());
  auto failed = calendars();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_provider(ProviderErrorKind::Conflict));
  // No third attempt is made after the listing is refused, which keeps a server that keeps
  // answering with conflicts from holding the step in a loop.
  EXPECT_EQ(fake_->call_count("sync_events"), 2U);
  EXPECT_EQ(events_in(work), 1);
}

// Separates failures that concern one calendar from those that concern the connection or the
// sign-in. After the first sort the step goes on with the next calendar; after the second it
// stops, as further requests would meet the same trouble. Either way the step ends in an error.
TEST_F(CollectionSyncTest, OneCalendarsFailureLetsTheOthersSyncOrStopsTheStep) {
  struct Case {
    const char* name;
    ProviderError error;
    // Whether the second calendar is still stored.
    bool others_go_on;
  };
  const std::vector<Case> cases = {
      {"not found", ProviderError::not_found(), true},
      {"permission denied", ProviderError::auth(qc::provider::AuthError::PermissionDenied), true},
      {"unreadable answer", ProviderError::protocol("Bad multistatus"), true},
      {"network", ProviderError::network("Connection reset"), false},
      {"sign-in expired", ProviderError::auth(qc::provider::AuthError::SignInRequired), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an account without calendars, served by a new server.
    exec("DELETE FROM calendars");
    // A new fake also starts with no queued failures and a call count of zero, so the counts at
    // the end of the loop belong to this case alone.
    auto fake = FakeProvider::create({.account_id = account_id()});
    qc::provider::CapabilitySet caps;
    caps.calendar = true;
    fake->set_capabilities(caps);
    // The step gets its provider from provider(), which returns fake_; without this assignment it
    // would still talk to the previous case's server.
    fake_ = fake;
    auto first = fake->add_calendar(std::string("First ") + c.name);
    auto second = fake->add_calendar(std::string("Second ") + c.name);
    // The uid carries the case name, for example "one-network", so the counts below cannot pick up
    // an event from another case.
    fake->add_event(first, std::string("one-") + c.name,
                    vevent_calendar(std::string("one-") + c.name, "One"));
    fake->add_event(second, std::string("two-") + c.name,
                    vevent_calendar(std::string("two-") + c.name, "Two"));
    // One failure is queued and the first calendar is the first to be asked, so it takes the
    // failure and the second one is answered normally.
    fake->fail_next("sync_events", c.error);
    auto result = calendars();
    ASSERT_FALSE(result.has_value());
    ASSERT_NE(result.error().provider_error(), nullptr);
    // Compares the whole error and not just its kind: the step passes on what the provider said
    // unchanged, even when other calendars were synced after it.
    EXPECT_EQ(*result.error().provider_error(), c.error);
    EXPECT_EQ(
        count(std::string("SELECT COUNT(*) FROM events WHERE uid='one-") + c.name + "' AND ?1 IS NOT NULL"),
        0);
    EXPECT_EQ(
        count(std::string("SELECT COUNT(*) FROM events WHERE uid='two-") + c.name + "' AND ?1 IS NOT NULL"),
        c.others_go_on ? 1 : 0);
    // For "not found" both calendars are asked, which makes 2 calls; for "network" the step ends
    // after the first, which makes 1. This tells a calendar that was not asked from one that was
    // asked and not stored.
    EXPECT_EQ(fake->call_count("sync_events"), c.others_go_on ? 2U : 1U);
  }
}

TEST_F(CollectionSyncTest, TheLastCalendarSpecificFailureIsReported) {
  auto first = fake_->add_calendar("First");
  auto second = fake_->add_calendar("Second");
  fake_->add_event(first, "a", vevent_calendar("a", "A"));
  fake_->add_event(second, "b", vevent_calendar("b", "B"));
  // The failures are used in order, so First gets "not found" and Second the protocol error. Both
  // let the step go on, and the later one replaces the earlier as its result.
  fake_->fail_next("sync_events", ProviderError::not_found());
  fake_->fail_next("sync_events", ProviderError::protocol("Second answer"));
  auto result = calendars();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_provider(ProviderErrorKind::Protocol));
  // The catalog is stored even though no calendar's events could be.
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendars WHERE account_id=?1"), 2);
}

// Calls the parser directly, without a store or a step. One bad resource fails the whole call
// here; through the step, as the next test shows, the bad item is left out and the others are
// stored.
TEST_F(CollectionSyncTest, BadResourcesFailTheirCalendar) {
  struct Case {
    const char* name;
    std::string uid;
    std::string ical;
    std::string text;
  };
  // Each entry pairs the uid the provider gives with the text it sends. For "other UID" these are
  // x2 and somebody-else, so the text parses but belongs to another event; the entries after it
  // carry the matching uid and fail for their content.
  const std::vector<Case> cases = {
      {"unparseable", "x1", "BEGIN:VCALENDAR\r\nnot a calendar", "Cannot parse remote calendar resource"},
      {"other UID", "x2", vevent_calendar("somebody-else", "Other"), "Remote calendar resource UID mismatch"},
      {"only an override", "x3", override_only("x3"), "Detached calendar resources without a master"},
      {"unknown status", "x4", vevent_calendar("x4", "Odd", "STATUS:PENDING-FOREVER\r\n"),
       "Remote calendar metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The good resource comes first, so the call has to fail even though it has already met
    // something it can use.
    std::vector<qc::support::RemoteEvent> resources = {
        {fake_->ref("good", "r1"), "good", vevent_calendar("good", "Good")},
        {fake_->ref("bad", "r1"), c.uid, c.ical},
    };
    auto parsed = calendar::parse_calendar_resources(resources, {});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().display_text().find(c.text), std::string::npos) << parsed.error().display_text();
    // The message must not quote the resource: it can end up in a warning, and the text of an
    // appointment is private.
    EXPECT_EQ(parsed.error().display_text().find("VCALENDAR"), std::string::npos);
  }
}

TEST_F(CollectionSyncTest, AnUnreadableItemIsLeftOutAndReportedWhileTheRestIsStored) {
  auto work = fake_->add_calendar("Work");
  fake_->add_event(work, "good", vevent_calendar("good", "Good"));
  // The provider files the event under "bad" while its text says "somebody-else", the same
  // mismatch the parser refuses above.
  fake_->add_event(work, "bad", vevent_calendar("somebody-else", "Bad"));
  auto result = calendars();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(provider_text(result.error()),
            "Invalid data or provider response: Remote calendar resource UID mismatch");
  // Storing comes before reporting: the step returns an error, yet the good event is in the store.
  EXPECT_EQ(events_in(work), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE uid='good' AND ?1 IS NOT NULL"), 1);
  // The calendar moved on: the next pass has nothing left to complain about.
  EXPECT_TRUE(calendars().has_value());

  auto book = fake_->add_address_book("Friends");
  fake_->add_contact(book, "ada", vcard("ada", "Ada", "ada@example.org"));
  // A vCard needs an FN line, and this one has just a version and a UID, so the reader refuses it.
  fake_->add_contact(book, "nameless", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:nameless\r\nEND:VCARD\r\n");
  auto books = contacts();
  ASSERT_FALSE(books.has_value());
  EXPECT_NE(store_text(books.error()).find("Cannot parse remote vCard"), std::string::npos)
      << store_text(books.error());
  // Same rule as for calendars: ada is stored and the nameless card is not. The second run then
  // succeeds because the checkpoint has moved past the unreadable card, so it is not handed over
  // again.
  EXPECT_EQ(contacts_stored(), 1);
  EXPECT_TRUE(contacts().has_value());
}

TEST_F(CollectionSyncTest, ItemsTheProviderCouldNotReadAreReportedOnceTheRestIsStored) {
  auto work = fake_->add_calendar("Work");
  fake_->add_event(work, "good", vevent_calendar("good", "Good"));
  // These two are reported as unreadable without any text, so there is nothing to parse and the
  // step has to word the failure itself.
  fake_->report_unreadable_event("https://dav.example/cal/work/bad.ics");
  fake_->report_unreadable_event("https://evil.example/cal/work/elsewhere.ics");
  auto result = calendars();
  ASSERT_FALSE(result.has_value());
  // The exact comparison also shows that two unreadable items give one message and that neither of
  // their addresses appears in it.
  EXPECT_EQ(provider_text(result.error()),
            "Invalid data or provider response: Cannot parse remote calendar resource");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE uid='good' AND ?1 IS NOT NULL"), 1);
}

// A listing of the whole calendar (its checkpoint refused) keeps what the server still holds but cannot be
// read: an appointment the reader refuses and one the provider names unreadable stay as stored.
TEST_F(CollectionSyncTest, ACompleteListingKeepsAppointmentsThatCannotBeRead) {
  auto work = fake_->add_calendar("Work");
  fake_->add_event(work, "good", vevent_calendar("good", "Good"));
  auto refused = fake_->add_event(work, "refused", vevent_calendar("refused", "Refused"));
  auto unread = fake_->add_event(work, "unread", vevent_calendar("unread", "Unread"));
  // Stores all three while they are still readable; the rest of the test is about not losing two
  // of them.
  ASSERT_TRUE(calendars().has_value());
  ASSERT_EQ(events_in(work), 3);

  // The same event now consists of a lone override. Its uid still matches, so the server plainly
  // holds it, but there is no master to store.
  ASSERT_TRUE(run(fake_->save_event(work, override_only("refused"), refused, false)).has_value());
  // Deleting the event and then reporting its id as unreadable makes the fake name it without
  // sending it. A listing that removed whatever it did not receive would drop this event.
  ASSERT_TRUE(run(fake_->delete_event(unread, false)).has_value());
  fake_->report_unreadable_event(unread.remote_id);
  // Forces the complete listing. That is the dangerous case, since a listing treats stored events
  // missing from it as gone, whereas a pass from a checkpoint removes what the server names as
  // removed.
  fake_->fail_next("sync_events", ProviderError::conflict());
  auto listed = calendars();
  ASSERT_FALSE(listed.has_value());
  // Two items are at fault in this pass, but one result is returned: that of the text the reader
  // refused.
  EXPECT_EQ(provider_text(listed.error()), "Not supported: Detached calendar resources without a master");
  EXPECT_EQ(events_in(work), 3);
  // The stored title is still the old one; had the override been taken over, it would read
  // "Moved".
  EXPECT_EQ(text("SELECT title FROM events WHERE uid='refused' AND ?1 IS NOT NULL"), "Refused");
  EXPECT_EQ(text("SELECT title FROM events WHERE uid='unread' AND ?1 IS NOT NULL"), "Unread");
}

// The same for address books and task lists, whose step reports an item the provider listed but could not
// read as one whose text cannot be parsed, as the calendar step does.
TEST_F(CollectionSyncTest, ACompleteListingKeepsContactsAndTasksThatCannotBeReadAndSaysSo) {
  // Carries the right UID but no FN, so it is refused for its content and can still be matched to
  // the stored contact.
  const std::string nameless = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:refused\r\nEND:VCARD\r\n";
  // For tasks the missing line is the UID, so the text itself does not say which stored task it
  // belongs to.
  const std::string untitled =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nSUMMARY:No UID\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  // Holds what differs between contacts and tasks, so that one loop body can put both through the
  // same sequence.
  struct Kind {
    const char* name;
    std::function<qc::identity::RemoteRef(const std::string&)> add;
    std::function<qc::identity::RemoteRef(const qc::identity::RemoteRef&, const std::string&)> replace;
    qc::identity::RemoteRef collection;
    // Returns void because the ASSERT macros used in its lambdas need a void function. A failed
    // ASSERT there leaves the lambda, not the test.
    std::function<void(const qc::identity::RemoteRef&)> remove;
    std::function<std::expected<void, SyncError>()> step;
    const char* sync_slot;
    std::string refused_text;
    // Yields the stored names sorted and joined with commas, so one string comparison notices an
    // item that was dropped, added or renamed.
    const char* stored_sql;
    const char* warning;
  };
  auto book = fake_->add_address_book("Friends");
  auto list = fake_->add_task_list("Chores");
  const std::vector<Kind> kinds{
      {"contacts",
       [&](const std::string& uid) {
         return fake_->add_contact(book, uid, vcard(uid, "Person " + uid, "p@x.org"));
       },
       [&](const qc::identity::RemoteRef& ref, const std::string& t) {
         // value() throws if the fake refuses the save, so a broken set-up ends the test here and
         // does not pass for a result of the step.
         return run(fake_->save_contact(book, t, ref)).value();
       },
       book,
       [&](const qc::identity::RemoteRef& ref) { ASSERT_TRUE(run(fake_->delete_contact(ref)).has_value()); },
       [&] { return contacts(); }, "sync_contacts", nameless,
       "SELECT group_concat(display_name,',') FROM (SELECT c.display_name FROM contacts c JOIN addressbooks "
       "a "
       "ON a.id=c.addressbook_id WHERE a.account_id=?1 ORDER BY c.display_name)",
       "Cannot parse remote vCard"},
      {"tasks", [&](const std::string& uid) { return fake_->add_task(list, vtodo(uid, "Task " + uid)); },
       [&](const qc::identity::RemoteRef& ref, const std::string& t) {
         return run(fake_->update_task(list, t, ref)).value();
       },
       list,
       [&](const qc::identity::RemoteRef& ref) { ASSERT_TRUE(run(fake_->delete_task(ref)).has_value()); },
       [&] { return tasks(); }, "sync_tasks", untitled,
       "SELECT group_concat(title,',') FROM (SELECT t.title FROM tasks t JOIN task_lists l ON l.id=t.list_id "
       "WHERE l.account_id=?1 ORDER BY t.title)",
       "Cannot parse remote VTODO"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    kind.add("good");
    auto refused = kind.add("refused");
    auto unread = kind.add("unread");
    ASSERT_TRUE(kind.step().has_value());
    const std::string before = text(kind.stored_sql);
    // Two commas mean three names, such as "Person good,Person refused,Person unread". This works
    // because none of the names contains a comma.
    ASSERT_EQ(std::count(before.begin(), before.end(), ','), 2) << before;

    // One item's text becomes one the reader refuses; the provider lists another as unreadable.
    refused = kind.replace(refused, kind.refused_text);
    // As in the calendar test, the item is deleted and then named as unreadable, so the complete
    // listing mentions it without its text.
    kind.remove(unread);
    fake_->report_unreadable_item(kind.collection, unread.remote_id);
    fake_->fail_next(kind.sync_slot, ProviderError::conflict());
    auto listed = kind.step();
    ASSERT_FALSE(listed.has_value());
    // Equal to the string from before the change: both troubled items are kept with their old
    // names, and the good one is untouched.
    EXPECT_EQ(text(kind.stored_sql), before);

    // Readable again: the step still names the item the provider could not read, and keeps it.
    kind.replace(refused, kind.name == std::string("contacts") ? vcard("refused", "Person refused", "p@x.org")
                                                               : vtodo("refused", "Task refused"));
    // Queued again because the earlier failure was used up; without it the step would go on from
    // its checkpoint and not list everything.
    fake_->fail_next(kind.sync_slot, ProviderError::conflict());
    auto warned = kind.step();
    ASSERT_FALSE(warned.has_value());
    EXPECT_NE(store_text(warned.error()).find(kind.warning), std::string::npos) << store_text(warned.error());
    EXPECT_EQ(text(kind.stored_sql), before);
  }
}

// The override has a STATUS no calendar defines. On a master that fails the resource, as in
// "unknown status" above, but on an override it does not cost the user the whole series.
TEST_F(CollectionSyncTest, AMasterWithOverridesIsOneStoredEvent) {
  const std::string series =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost tests//EN\r\nBEGIN:VEVENT\r\nUID:weekly\r\n"
      "DTSTAMP:20260101T000000Z\r\nDTSTART:20260105T090000Z\r\nDTEND:20260105T100000Z\r\nRRULE:FREQ="
      "WEEKLY\r\n"
      "SUMMARY:Weekly\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20260101T000000Z\r\n"
      "RECURRENCE-ID:20260112T090000Z\r\nDTSTART:20260112T110000Z\r\nDTEND:20260112T120000Z\r\nSUMMARY:"
      "Late\r\n"
      "STATUS:WHATEVER\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto parsed = calendar::parse_calendar_resources({{fake_->ref("w", "r1"), "weekly", series}}, {});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display_text();
  // Two VEVENTs with the same UID count as one event: the one with the RRULE becomes the master
  // and the one with RECURRENCE-ID belongs to it.
  ASSERT_EQ(parsed->size(), 1U);
  EXPECT_EQ((*parsed)[0].master.title, "Weekly");
  ASSERT_TRUE((*parsed)[0].master.recurrence.has_value());
  // Empty input is a success with an empty list, not an error, so a calendar without changes
  // passes through.
  EXPECT_TRUE(calendar::parse_calendar_resources({}, {})->empty());
}

TEST_F(CollectionSyncTest, CalendarLimits) {
  // Default resources have no text, so the number of items is tested here without touching the
  // byte limit. The limit itself is allowed and one more is refused.
  std::vector<qc::support::RemoteEvent> many(calendar::kMaxCalendarItems);
  EXPECT_TRUE(calendar::check_calendar_limits(many).has_value());
  many.emplace_back();
  auto refused = calendar::check_calendar_limits(many);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display_text().find("Calendar synchronization exceeds limits"),
            std::string::npos);

  // The byte limit applies to the sum over all resources: two halves fill it exactly, though each
  // is well below it. This relies on the limit being even; with an odd one the halves would fall
  // one short and the extra byte would still fit.
  std::vector<qc::support::RemoteEvent> large(2);
  large[0].ical.assign(calendar::kMaxCalendarBytes / 2, 'a');
  large[1].ical.assign(calendar::kMaxCalendarBytes / 2, 'b');
  EXPECT_TRUE(calendar::check_calendar_limits(large).has_value());
  large[1].ical.push_back('c');
  EXPECT_FALSE(calendar::check_calendar_limits(large).has_value());
}

// The window runs from the start of the year five years back to the start of the year six years
// ahead. For any moment in 2026 that is 2021-01-01 to 2032-01-01, so it moves once a year and not
// with each pass. The last second of 2024 still gives 2019-01-01 to 2030-01-01.
TEST_F(CollectionSyncTest, EventWindowSpansElevenYears) {
  struct Case {
    std::int64_t now;
    std::int64_t from;
    std::int64_t to;
  };
  // 2026-06-15, 2026-01-01T00:00:00 and 2024-12-31T23:59:59.
  const std::vector<Case> cases = {
      {1781481600, 1609459200, 1956528000},
      {1767225600, 1609459200, 1956528000},
      {1735689599, 1546300800, 1893456000},
  };
  for (const auto& c : cases) {
    auto window = calendar::event_window({c.now, 0});
    EXPECT_EQ(window.from.unix_seconds, c.from) << c.now;
    EXPECT_EQ(window.to.unix_seconds, c.to) << c.now;
  }
}

TEST_F(CollectionSyncTest, PendingLocalEventChangesHoldBackInboundEvents) {
  auto work = fake_->add_calendar("Work");
  fake_->add_event(work, "a", vevent_calendar("a", "A"));
  // The kind column holds a JSON string, hence the double quotes inside the SQL literal. A pending
  // change blocks inbound events because storing the server's state first could overwrite an edit
  // that has not been sent yet.
  exec("INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES(" +
       std::to_string(account_) + ",'\"UpsertEvent\"','{}','pending',0)");
  auto result = calendars();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(
      store_text(result.error()).find("Pending calendar changes must finish before inbound synchronization"),
      std::string::npos)
      << store_text(result.error());
  // The event is not stored, so a later pass has to fetch it once the local change is done.
  EXPECT_EQ(events_in(work), 0);
}

TEST_F(CollectionSyncTest, ContactsArriveWithTheirFieldsAndFollowTheServer) {
  auto book = fake_->add_address_book("Friends", true);
  // The ref is kept so that this contact can be deleted on the server later in the test.
  auto ada = fake_->add_contact(book, "ada", vcard("ada", "Ada Lovelace", "ada@example.org"));
  fake_->add_contact(book, "alan", vcard("alan", "Alan Turing", "alan@example.org"));
  ASSERT_TRUE(contacts().has_value());
  EXPECT_EQ(contacts_stored(), 2);
  // Searches for the address inside the JSON, so the test does not depend on how the other fields
  // are laid out.
  EXPECT_NE(
      text("SELECT emails_json FROM contacts WHERE uid='ada' AND ?1 IS NOT NULL").find("ada@example.org"),
      std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM addressbooks WHERE account_id=?1 AND sync_token IS NOT NULL"), 1);

  ASSERT_TRUE(run(fake_->delete_contact(ada)).has_value());
  fake_->add_contact(book, "grace", vcard("grace", "Grace Hopper", "grace@example.org"));
  fake_->clear_calls();
  ASSERT_TRUE(contacts().has_value());
  // Ada went and Grace came, so the total is 2 as before; the two checks by uid show that the
  // exchange really happened.
  EXPECT_EQ(contacts_stored(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts WHERE uid='ada' AND ?1 IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts WHERE uid='grace' AND ?1 IS NOT NULL"), 1);
}

// Address books are stored together or not at all, unlike calendars, where one failure can leave
// the others stored.
TEST_F(CollectionSyncTest, AFailureInAnyAddressBookStoresNothing) {
  std::vector<qc::identity::RemoteRef> books;
  for (int i = 0; i < 5; ++i) {
    books.push_back(fake_->add_address_book("Book " + std::to_string(i)));
    fake_->add_contact(books.back(), "c" + std::to_string(i),
                       vcard("c" + std::to_string(i), "Person " + std::to_string(i), "p@example.org"));
  }
  // One failure among five books is enough: no contact is stored and, unlike the calendar step,
  // not even the list of books.
  fake_->fail_next("sync_contacts", ProviderError::network("Connection reset"));
  auto first = contacts();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().is_provider(ProviderErrorKind::Network));
  EXPECT_EQ(contacts_stored(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM addressbooks WHERE account_id=?1"), 0);

  // The failed pass leaves nothing behind that would hinder the next one, which stores all five
  // contacts.
  ASSERT_TRUE(contacts().has_value());
  EXPECT_EQ(contacts_stored(), 5);
  // Every book gets something new, so storing any one of them in the refused pass would raise the
  // total above 5.
  for (int i = 0; i < 5; ++i) {
    fake_->add_contact(books[i], "n" + std::to_string(i),
                       vcard("n" + std::to_string(i), "New " + std::to_string(i), "n@example.org"));
  }
  fake_->clear_calls();
  // The first book's checkpoint is refused and so is its complete listing: none of the new contacts
  // is stored and every checkpoint stays as it was.
  const std::string tokens = text("SELECT group_concat(sync_token) FROM addressbooks WHERE account_id=?1");
  // Two conflicts, one for the checkpoint and one for the complete listing that follows it.
  fake_->fail_next("sync_contacts", ProviderError::conflict());
  fake_->fail_next("sync_contacts", ProviderError::conflict());
  auto refused = contacts();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_provider(ProviderErrorKind::Conflict));
  // Both calls belong to the first book; the other four are not asked, since nothing of this pass
  // can be stored any more.
  EXPECT_EQ(fake_->call_count("sync_contacts"), 2U);
  EXPECT_EQ(contacts_stored(), 5);
  // Had a checkpoint advanced without its contact being stored, the next pass would skip that
  // contact for good.
  EXPECT_EQ(text("SELECT group_concat(sync_token) FROM addressbooks WHERE account_id=?1"), tokens);
}

TEST_F(CollectionSyncTest, ARefusedAddressBookCheckpointListsThatBookOnly) {
  auto a = fake_->add_address_book("A");
  auto b = fake_->add_address_book("B");
  fake_->add_contact(a, "x", vcard("x", "X", "x@example.org"));
  fake_->add_contact(b, "y", vcard("y", "Y", "y@example.org"));
  ASSERT_TRUE(contacts().has_value());
  fake_->clear_calls();
  fake_->fail_next("sync_contacts", ProviderError::conflict());
  ASSERT_TRUE(contacts().has_value());
  // A's refused checkpoint, A's complete listing and B's normal call make 3. Listing B completely
  // as well would have taken a fourth call.
  EXPECT_EQ(fake_->call_count("sync_contacts"), 3U);
  EXPECT_EQ(contacts_stored(), 2);
}

// A provider that would hand its contacts over in batches is asked for whole answers: every address book of
// the pass is stored in one go.
TEST_F(CollectionSyncTest, AddressBooksAreStoredWholeAndACompleteListingRemovesOnlyWhatIsGone) {
  auto a = fake_->add_address_book("A");
  auto b = fake_->add_address_book("B");
  std::vector<qc::identity::RemoteRef> refs;
  // Seven contacts in A and one in B give the 8 checked after the first pass.
  for (int i = 0; i < 7; ++i) {
    const std::string uid = "a" + std::to_string(i);
    refs.push_back(fake_->add_contact(a, uid, vcard(uid, "Person " + std::to_string(i), "p@example.org")));
  }
  fake_->add_contact(b, "b0", vcard("b0", "Other", "o@example.org"));
  ASSERT_TRUE(contacts().has_value());
  EXPECT_EQ(contacts_stored(), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM addressbooks WHERE account_id=?1 AND sync_token IS NOT NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM addressbooks WHERE account_id=?1 AND can_write=1"), 2);

  // One removed on the server and A's checkpoint refused: A is listed whole; the removed one goes, and B
  // keeps its rights.
  ASSERT_TRUE(run(fake_->delete_contact(refs[1])).has_value());
  // The single conflict goes to the first book asked, which is A, so B continues from its own
  // checkpoint.
  fake_->fail_next("sync_contacts", ProviderError::conflict());
  ASSERT_TRUE(contacts().has_value());
  // Eight minus the deleted a1. The checks on a1 and a0 show that the listing removed the right
  // card and kept its neighbour.
  EXPECT_EQ(contacts_stored(), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts WHERE uid='a1' AND ?1 IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts WHERE uid='a0' AND ?1 IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM addressbooks WHERE account_id=?1 AND can_write=1"), 2);

  // A card that cannot be read is left out and reported once the rest is stored.
  auto c = fake_->add_address_book("C");
  // Card c1 is replaced by text that is no vCard, so 3 of the 4 can be stored.
  for (int i = 0; i < 4; ++i) {
    const std::string uid = "c" + std::to_string(i);
    fake_->add_contact(c, uid,
                       i == 1 ? "not a card" : vcard(uid, "Card " + std::to_string(i), "c@example.org"));
  }
  auto skipped = contacts();
  ASSERT_FALSE(skipped.has_value());
  EXPECT_NE(store_text(skipped.error()).find("Cannot parse remote vCard"), std::string::npos)
      << store_text(skipped.error());
  // Uids in the other two books start with a or b, so the pattern matches cards of C alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts WHERE uid LIKE 'c%' AND ?1 IS NOT NULL"), 3);
  // C has a checkpoint too, in spite of the card left out: an unreadable card does not hold its
  // book back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM addressbooks WHERE account_id=?1 AND sync_token IS NOT NULL"), 3);
}

// An address book whose answer passes what one snapshot may hold stores nothing, with the store's refusal.
TEST_F(CollectionSyncTest, AnAddressBookPastWhatOneSnapshotHoldsStoresNothing) {
  auto big = fake_->add_address_book("Big");
  // One card more than a snapshot may hold. Each card is valid in itself, so the number of cards
  // is the only ground for refusal.
  for (std::size_t i = 0; i < quillpost_store::kMaxSnapshotResources + 1; ++i) {
    const std::string uid = "big" + std::to_string(i);
    fake_->add_contact(big, uid, vcard(uid, "P", "p@example.org"));
  }
  auto refused = contacts();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(store_text(refused.error()).find("Collaboration sync exceeds limits"), std::string::npos)
      << store_text(refused.error());
  // The answer is refused as a whole and not cut down to the limit. Without a checkpoint the next
  // pass starts over, so no cards are skipped unnoticed.
  EXPECT_EQ(contacts_stored(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM addressbooks WHERE account_id=?1 AND sync_token IS NOT NULL"), 0);
}

TEST_F(CollectionSyncTest, PendingLocalContactChangesHoldBackInboundContacts) {
  auto book = fake_->add_address_book("Friends");
  fake_->add_contact(book, "ada", vcard("ada", "Ada", "ada@example.org"));
  // The contact counterpart of the pending event change above; the kind is again a quoted JSON
  // string.
  exec("INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES(" +
       std::to_string(account_) + ",'\"UpsertContact\"','{}','pending',0)");
  auto result = contacts();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(store_text(result.error())
                .find("Pending collaboration changes must finish before inbound synchronization"),
            std::string::npos);
  EXPECT_EQ(contacts_stored(), 0);
  // The lock went with the refused snapshot: the next holder can take it.
  EXPECT_TRUE(quillpost_store::send_replay::lock_outbound(store(), account_).has_value());
}

TEST_F(CollectionSyncTest, TasksArriveWithTheirDueSortKey) {
  auto list = fake_->add_task_list("Chores");
  fake_->add_task(list, vtodo("t1", "Water the plants"));
  ASSERT_TRUE(tasks().has_value());
  EXPECT_EQ(text("SELECT title FROM tasks WHERE uid='t1' AND ?1 IS NOT NULL"), "Water the plants");
  // The DUE value 20260301T093000Z is stored as ISO 8601 text with an explicit offset. Values of
  // this form and the same offset sort by time when compared as plain text.
  EXPECT_EQ(text("SELECT due_sort FROM tasks WHERE uid='t1' AND ?1 IS NOT NULL"),
            "2026-03-01T09:30:00+00:00");
  // The quotes belong to the stored value: the status is kept as a JSON string, with IN-PROCESS
  // turned into InProgress.
  EXPECT_EQ(text("SELECT status FROM tasks WHERE uid='t1' AND ?1 IS NOT NULL"), "\"InProgress\"");
}

TEST_F(CollectionSyncTest, APassTurnsStepFailuresIntoWarnings) {
  fake_->add_address_book("Friends");
  fake_->add_calendar("Work");
  // The failure hits the listing of the address books, before any single book is asked.
  fake_->fail_next("list_address_books", ProviderError::network("Connection refused"));
  // The same cells serve all three passes below, which is how a warning from one pass is still
  // there for the next to clear.
  PassCells cells;
  cells.has_mail = false;
  auto outcome = run(run_sync_pass(env(), store(), provider(), account_, &cells, &status_));
  // The pass itself succeeds: a failed contacts step is recorded in the cells and does not become
  // the result.
  ASSERT_TRUE(outcome.has_value()) << actor::describe_sync_error(outcome.error());
  ASSERT_TRUE(cells.contacts_warning.has_value());
  EXPECT_TRUE(cells.contacts_warning->starts_with("Contacts: ")) << *cells.contacts_warning;
  // The trouble with contacts neither raises a calendar warning nor keeps the calendar from being
  // stored.
  EXPECT_FALSE(cells.calendar_warning.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendars WHERE account_id=?1"), 1);

  // The next successful run of the step clears its warning.
  cells.collaboration_due = true;
  ASSERT_TRUE(run(run_sync_pass(env(), store(), provider(), account_, &cells, &status_)).has_value());
  EXPECT_FALSE(cells.contacts_warning.has_value());

  // A busy account stays fatal.
  auto lock = quillpost_store::send_replay::lock_outbound(store(), account_);
  // From here on the lock is held until the end of the test, so the pass below cannot take it.
  ASSERT_TRUE(lock.has_value());
  // Marks the collection steps as due by hand, as for the second pass, so that this pass runs them
  // and needs the lock.
  cells.collaboration_due = true;
  auto busy = run(run_sync_pass(env(), store(), provider(), account_, &cells, &status_));
  ASSERT_FALSE(busy.has_value());
  // Busy means that someone else is working on the account. It comes back as the result of the
  // pass, where the network failure above became a warning.
  EXPECT_TRUE(busy.error().is_store(qs::StoreErrorKind::Busy));
}

}  // namespace
}  // namespace quillpost_sync::testing
