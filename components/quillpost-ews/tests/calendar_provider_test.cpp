// The calendar interface of the Exchange provider against the stateful fake Exchange server: calendars,
// synchronisation, reading, importing, saving and deleting appointments, invitation answers and
// availability.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_ews.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_platform/runtime.hpp"

#include "ews_test_support.hpp"

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::PartStat;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_ews::testing::contains;
using quillpost_ews::testing::detail;
using quillpost_test_support::FakeEws;

// The appointment runs from 9 to 10 o'clock UTC on Monday 6 May 2024, and the tests on recurrences
// and sync build on that date. Each extra line must bring its own line end, because the end of the
// event follows directly.
std::string appointment(const std::string& uid, const std::string& lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240506T090000Z\r\nDTEND:20240506T100000Z\r\n" + lines +
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string fmt_person(int i) { return "person" + std::to_string(i) + "@example.test"; }

// Each test gets its own fake server and a provider already connected to it, so nothing carries
// over between tests. The members are destroyed in reverse order: the provider goes before the
// server and the runtime it was used with.
class EwsCalendarTest : public ::testing::Test {
 protected:
  EwsCalendarTest() : provider_(std::make_shared<quillpost_ews::EwsProvider>(kAccount)) {
    // Items that a sync leaves out are not part of its result; this callback is how the tests see
    // them.
    provider_->on_skipped_item(
        [this](const quillpost_ews::provider::SkippedItem& item) { skipped_.push_back(item); });
    auto probe = rt_.block_on(provider_->connect(ews_.credentials(), ews_.settings()));
    // A non-fatal check, since a constructor cannot use the fatal kind, which returns from the
    // function. After a failed connection the test body still runs.
    EXPECT_TRUE(probe) << probe.error().display_text();
    calendar_ = ews_.folder_id("calendar");
  }

  // Blocks the test until the operation has finished, so the requests the fake server recorded can
  // be examined on the next line.
  template <class Awaitable>
  auto run(Awaitable awaitable) {
    return rt_.block_on(std::move(awaitable));
  }

  // Without a second argument the reference has no change key. Several tests depend on this
  // difference, as a stale key leads to a conflict.
  RemoteRef ref(const std::string& id, std::optional<std::string> rev = std::nullopt) const {
    return RemoteRef{.account_id = kAccount, .remote_id = id, .remote_rev = std::move(rev)};
  }
  quillpost_contracts::provider::CalendarProvider& calendar() { return *provider_->calendar(); }

  // Tests that need another account's reference use row 8.
  static constexpr LocalId kAccount = LocalId::from_row(7);
  quillpost_platform::Runtime rt_;
  FakeEws ews_;
  std::shared_ptr<quillpost_ews::EwsProvider> provider_;
  std::vector<quillpost_ews::provider::SkippedItem> skipped_;
  std::string calendar_;
};

TEST_F(EwsCalendarTest, CalendarsAreTheAppointmentFoldersWithOnlyTheDistinguishedOneDefault) {
  const std::string team = ews_.add_folder(calendar_, "Team", "IPF.Appointment");
  // The class below the appointment class must be left out as well as the mail folder, so two
  // calendars are expected: the distinguished one and the team's.
  ews_.add_folder(calendar_, "Birthdays", "IPF.Appointment.Birthday");
  ews_.add_folder(ews_.folder_id("inbox"), "Not a calendar", "IPF.Note");
  auto listed = run(calendar().list_calendars());
  ASSERT_TRUE(listed) << listed.error().display_text();
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& c : *listed) {
    EXPECT_EQ(c.owner, std::optional<std::string>("jo@example.test"));
    EXPECT_FALSE(c.is_shared);
    EXPECT_TRUE(c.can_write);
    // Every calendar is compared with the first, so the test asks for one common colour without
    // fixing which.
    EXPECT_EQ(c.colour, (*listed)[0].colour);
    EXPECT_EQ(c.is_default, c.remote.remote_id == calendar_) << c.name;
  }
  EXPECT_TRUE(
      std::any_of(listed->begin(), listed->end(), [&](const auto& c) { return c.remote.remote_id == team; }));

  // A calendar the server answers without its rights is not taken as writable.
  ews_.hide_folder_rights(team);
  listed = run(calendar().list_calendars());
  ASSERT_TRUE(listed);
  // Hiding the rights of one folder must not affect the other, so the same comparison covers both.
  for (const auto& c : *listed) EXPECT_EQ(c.can_write, c.remote.remote_id != team) << c.name;
}

TEST_F(EwsCalendarTest, SyncFetchesChangedAppointmentsSkipsUnreadableOnesAndReportsRemovals) {
  const std::string plain = appointment("u-1", "SUMMARY:Plain\r\n");
  const std::string a = ews_.add_appointment(calendar_, plain);
  // The server's text lacks the conference line that the stored copy has. Finding that line in the
  // result further down shows that the stored copy was used in place of the server's text.
  const std::string server_copy = appointment("u-2", "SUMMARY:Call\r\n");
  const std::string stored_copy =
      appointment("u-2", "SUMMARY:Call\r\nCONFERENCE;VALUE=URI:https://meet.example/r\r\n");
  const std::string b =
      ews_.add_appointment(calendar_, server_copy, {{"Canonical", stored_copy}, {"Uid", "u-2"}});
  // A second calendar without its opening line is joined to a complete one, so the text goes on
  // after the end of the calendar and cannot be read as one appointment.
  const std::string broken = ews_.add_appointment(
      calendar_,
      appointment("u-3", "") + appointment("u-4", "").substr(std::string("BEGIN:VCALENDAR").size()));
  const std::string message = ews_.add_message(calendar_, {.subject = "stray"});

  // A sync without a checkpoint is a first one and must deliver everything in the folder.
  auto first = run(calendar().sync_events(ref(calendar_), std::nullopt, {}));
  ASSERT_TRUE(first) << first.error().display_text();
  ASSERT_EQ(first->updated.size(), 2u);
  EXPECT_EQ(first->updated[0].remote.remote_id, a);
  EXPECT_EQ(first->updated[0].uid, "u-1");
  EXPECT_EQ(first->updated[0].ical, plain);  // no stored copy: the server's text byte for byte
  EXPECT_TRUE(first->updated[0].remote.remote_rev.has_value());
  EXPECT_EQ(first->updated[1].uid, "u-2");
  EXPECT_TRUE(contains(first->updated[1].ical, "CONFERENCE;VALUE=URI:https://meet.example/r"));
  // The item that is not an appointment and the unreadable calendar are left out, reported, and passed.
  ASSERT_EQ(skipped_.size(), 2u);
  // Both lists are sorted because the order in which skipped items are reported is not part of
  // what is tested.
  std::vector<std::string> skipped_ids{skipped_[0].id, skipped_[1].id};
  std::sort(skipped_ids.begin(), skipped_ids.end());
  std::vector<std::string> expected_skips{broken, message};
  std::sort(expected_skips.begin(), expected_skips.end());
  EXPECT_EQ(skipped_ids, expected_skips);
  EXPECT_FALSE(first->checkpoint.empty());

  // One appointment is changed and one removed after the first sync. The second starts from the
  // first one's checkpoint and must report these two and nothing else.
  ews_.set_appointment_text(a, appointment("u-1", "SUMMARY:Moved\r\n"));
  ews_.remove_item(b);
  auto second = run(calendar().sync_events(ref(calendar_), first->checkpoint, {}));
  ASSERT_TRUE(second) << second.error().display_text();
  ASSERT_EQ(second->updated.size(), 1u);
  EXPECT_TRUE(contains(second->updated[0].ical, "SUMMARY:Moved"));
  EXPECT_EQ(second->removed, std::vector<std::string>{b});

  // Another account's calendar is refused before any request.
  const auto before = ews_.operations().size();
  RemoteRef foreign = ref(calendar_);
  foreign.account_id = LocalId::from_row(8);
  EXPECT_EQ(run(calendar().sync_events(foreign, std::nullopt, {})).error().auth_error(),
            quillpost_contracts::provider::AuthError::PermissionDenied);
  EXPECT_EQ(ews_.operations().size(), before);
}

TEST_F(EwsCalendarTest, FetchRefusesAnOversizedStoredCopyAndNonAppointments) {
  const std::string text = appointment("u-1", "SUMMARY:x\r\n");
  // The description alone is 4194304 characters long, so with the lines around it the text is long
  // enough to be cut both exactly at the limit and one character above it.
  std::string big = appointment("u-1", "DESCRIPTION:" + std::string(4194304, 'a') + "\r\n");
  const std::string at_limit = ews_.add_appointment(calendar_, text, {{"Canonical", big.substr(0, 4194304)}});
  const std::string over = ews_.add_appointment(calendar_, text, {{"Canonical", big.substr(0, 4194305)}});
  // At the limit the copy is read (and, cut short here, refused by the calendar reader, not the limit).
  auto read = run(calendar().fetch_event(ref(at_limit)));
  ASSERT_FALSE(read);
  // Both reads fail, so the message is what tells the limit from the calendar reader: the text at
  // the limit has lost its end and is refused for that reason.
  EXPECT_NE(detail(read.error()), "Stored calendar metadata exceeds the limit");
  auto refused = run(calendar().fetch_event(ref(over)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(detail(refused.error()), "Stored calendar metadata exceeds the limit");
  // The item is read with all its properties, its text body and every property of the program's own.
  const std::string get = ews_.last_request("GetItem");
  EXPECT_TRUE(
      contains(get,
               "<t:BaseShape>AllProperties</t:BaseShape><t:IncludeMimeContent>true</t:IncludeMimeContent>"
               "<t:BodyType>Text</t:BodyType>"))
      << get;
  // These four are the program's own properties; if one were not asked for, the server would have
  // no reason to return it, and code that depends on it would find it absent.
  for (const char* name : {"Uid", "DraftFingerprint", "Canonical", "Fingerprint"})
    EXPECT_TRUE(contains(get, std::string("PropertyName=\"") + name + "\"")) << name;
  EXPECT_TRUE(contains(get, "PropertyTag=\"0x1081\""));

  const std::string message = ews_.add_message(ews_.folder_id("inbox"), {.subject = "mail"});
  EXPECT_EQ(detail(run(calendar().fetch_event(ref(message))).error()), "Expected an Exchange appointment");
  EXPECT_TRUE(run(calendar().fetch_event(ref("missing"))).error().is(ProviderErrorKind::NotFound));
  // Export must fail in the same way as reading does, so the two errors are compared whole and not
  // just by kind.
  EXPECT_EQ(run(calendar().export_event(ref(message))).error(),
            run(calendar().fetch_event(ref(message))).error());
}

TEST_F(EwsCalendarTest, ImportCreatesOnceWithoutMailingAnyone) {
  const std::string text = appointment("u-9", "SUMMARY:Imported\r\nATTENDEE:mailto:bob@example.test\r\n");
  // The UID given beside the text must equal the one in it. The empty last request below shows
  // that the check is made before anything is created.
  auto mismatch = run(calendar().import_event(ref(calendar_), text, "other"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(detail(mismatch.error()), "Calendar UID mismatch");
  EXPECT_TRUE(ews_.last_request("CreateItem").empty());

  auto created = run(calendar().import_event(ref(calendar_), text, "u-9"));
  ASSERT_TRUE(created) << created.error().display_text();
  EXPECT_TRUE(contains(ews_.last_request("CreateItem"), "SendMeetingInvitations=\"SendToNone\""));
  EXPECT_TRUE(created->is_imported());
  auto item = ews_.item(created->remote().remote_id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->message.kind, "CalendarItem");
  EXPECT_EQ(item->message.properties.at("Uid"), "u-9");
  // The text is stored unchanged, so a later read can return what was imported, including lines
  // the server itself does not keep.
  EXPECT_EQ(item->message.properties.at("Canonical"), text);

  // Again, even with another text: the appointment holding the UID is answered, nothing is written.
  const auto before = ews_.operations();
  // The creations are counted before the second import, so the comparison at the end holds
  // whatever requests came earlier.
  const auto creates = std::count(before.begin(), before.end(), "CreateItem");
  auto again = run(calendar().import_event(ref(calendar_), appointment("u-9", "SUMMARY:Changed\r\n"), "u-9"));
  ASSERT_TRUE(again);
  // A repeated import succeeds but says that nothing was imported, and it names the appointment
  // that already exists. This makes an interrupted import repeatable without duplicates.
  EXPECT_FALSE(again->is_imported());
  EXPECT_EQ(again->remote().remote_id, created->remote().remote_id);
  auto operations = ews_.operations();
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "CreateItem"), creates);
}

TEST_F(EwsCalendarTest, SaveCreatesThenUpdatesTheMasterAndRefusesWhatItCannotCarry) {
  const std::string text = appointment("u-5", "SUMMARY:First\r\nRRULE:FREQ=WEEKLY\r\n");
  // The last argument chooses whether attendees are told: true gives the sending value checked
  // below, and the later update with false gives "SendToNone".
  auto created = run(calendar().save_event(ref(calendar_), text, std::nullopt, true));
  ASSERT_TRUE(created) << created.error().display_text();
  EXPECT_TRUE(contains(ews_.last_request("CreateItem"), "SendMeetingInvitations=\"SendToAllAndSaveCopy\""));
  EXPECT_TRUE(contains(ews_.last_request("CreateItem"), "<t:WeeklyRecurrence>"));

  const std::string edited = appointment("u-5", "SUMMARY:Second\r\nRRULE:FREQ=WEEKLY\r\n");
  // The text is read before the reference: an unreadable text of another account's item says so.
  const RemoteRef foreign{
      .account_id = LocalId::from_row(8), .remote_id = created->remote_id, .remote_rev = "k"};
  // The calendar text here holds no event, and the reference belongs to another account. An error
  // that is not about authorisation shows that the text is examined first; the next check, with a
  // readable text, reaches the account.
  EXPECT_FALSE(
      run(calendar().save_event(ref(calendar_), "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", foreign, false))
          .error()
          .is(ProviderErrorKind::Auth));
  EXPECT_TRUE(
      run(calendar().save_event(ref(calendar_), edited, foreign, false)).error().is(ProviderErrorKind::Auth));
  // A reference with its change key is written against as it is: the one read is that of the stored text.
  const auto reads = quillpost_ews::testing::count_of(ews_.operations(), "GetItem");
  // The reference returned by the creation carries a change key, so no extra read is needed to
  // learn it. The count taken above allows exactly one more read.
  auto saved = run(calendar().save_event(ref(calendar_), edited, *created, false));
  ASSERT_TRUE(saved) << saved.error().display_text();
  EXPECT_EQ(quillpost_ews::testing::count_of(ews_.operations(), "GetItem"), reads + 1);
  EXPECT_EQ(saved->remote_id, created->remote_id);
  EXPECT_NE(saved->remote_rev, created->remote_rev);
  const std::string update = ews_.last_request("UpdateItem");
  EXPECT_TRUE(contains(update, "SendMeetingInvitationsOrCancellations=\"SendToNone\""));
  EXPECT_TRUE(contains(update, "<t:Subject>Second</t:Subject>"));
  // Both texts have the same recurrence rule, so the update must not mention it.
  EXPECT_FALSE(contains(update, "calendar:Recurrence"));
  EXPECT_EQ(ews_.item(saved->remote_id)->message.properties.at("Canonical"), edited);
  EXPECT_EQ(*run(calendar().fetch_event(*saved)), edited);

  // The old change key is stale now.
  auto stale = run(calendar().save_event(ref(calendar_), edited, *created, false));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ProviderErrorKind::Conflict)) << stale.error().display_text();

  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const Case refusals[] = {
      {"UID changed", appointment("u-6", "SUMMARY:Second\r\n"), "Appointment UID cannot change"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto updates = ews_.last_request("UpdateItem");
    // The reference has no change key, so the refusal cannot come from a stale one and must come
    // from the changed UID.
    auto refused = run(calendar().save_event(ref(calendar_), c.text, ref(saved->remote_id), false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(detail(refused.error()), c.message);
    // The last update request is the same as before the call, so nothing was written.
    EXPECT_EQ(ews_.last_request("UpdateItem"), updates);
  }
}

TEST_F(EwsCalendarTest, SaveCarriesNewExclusionsAndOverridesToTheOccurrences) {
  // The rule has no end, so occurrences are counted from the start: 6 May is the first, 13 May the
  // second and 20 May the third.
  const std::string series = appointment("u-5", "SUMMARY:Weekly\r\nRRULE:FREQ=WEEKLY\r\n");
  auto created = run(calendar().save_event(ref(calendar_), series, std::nullopt, false));
  ASSERT_TRUE(created) << created.error().display_text();

  // 13 May is the second occurrence of the series that starts on 6 May.
  const std::string excluded =
      appointment("u-5", "SUMMARY:Weekly\r\nRRULE:FREQ=WEEKLY\r\nEXDATE:20240513T090000Z\r\n");
  auto first = run(calendar().save_event(ref(calendar_), excluded, *created, true));
  ASSERT_TRUE(first) << first.error().display_text();
  auto occurrences = ews_.occurrences();
  ASSERT_EQ(occurrences.size(), 1u);
  // The index counts from 1, as the server numbers the occurrences of a series.
  EXPECT_EQ(occurrences[0].index, 2);
  EXPECT_TRUE(occurrences[0].deleted);
  EXPECT_TRUE(contains(ews_.last_request("DeleteItem"), "SendMeetingCancellations=\"SendToAllAndSaveCopy\""));
  // The answer carries the series' change key as it is after the occurrence was deleted.
  EXPECT_EQ(first->remote_rev, ews_.item(created->remote_id)->change_key);

  // An override of 20 May (the third occurrence, the excluded one still counted) moved to 11:00.
  std::string moved = excluded;
  // The second event goes in before the end of the calendar. Its recurrence id names the original
  // start at 9 o'clock, which finds the occurrence, while its own start gives the new time of 11
  // o'clock.
  moved.insert(moved.find("END:VCALENDAR"),
               "BEGIN:VEVENT\r\nUID:u-5\r\nDTSTAMP:20240101T000000Z\r\nRECURRENCE-ID:20240520T090000Z\r\n"
               "DTSTART:20240520T110000Z\r\nDTEND:20240520T120000Z\r\nSUMMARY:Weekly\r\nEND:VEVENT\r\n");
  auto second = run(calendar().save_event(ref(calendar_), moved, *first, false));
  ASSERT_TRUE(second) << second.error().display_text();
  occurrences = ews_.occurrences();
  ASSERT_EQ(occurrences.size(), 2u);
  // The deleted occurrence may stand before or after the changed one, so the entry is picked by
  // its index.
  const auto& changed = occurrences[0].index == 3 ? occurrences[0] : occurrences[1];
  EXPECT_EQ(changed.index, 3);
  EXPECT_FALSE(changed.deleted);
  EXPECT_TRUE(contains(changed.changes, "<t:Start>2024-05-20T11:00:00+00:00</t:Start>")) << changed.changes;
  // An occurrence takes just its own changes: the recurrence and the stored copy belong to the
  // series.
  EXPECT_FALSE(contains(changed.changes, "Recurrence"));
  EXPECT_FALSE(contains(changed.changes, "Canonical"));

  // Saving the same text again writes the series only.
  const auto before = ews_.operations();
  // The stored text already holds the exclusion and the override, so neither is carried out a
  // second time. That leaves one more update, for the series, and no more deletions.
  auto third = run(calendar().save_event(ref(calendar_), moved, *second, false));
  ASSERT_TRUE(third) << third.error().display_text();
  const auto after = ews_.operations();
  EXPECT_EQ(std::count(after.begin(), after.end(), "DeleteItem"),
            std::count(before.begin(), before.end(), "DeleteItem"));
  EXPECT_EQ(std::count(after.begin(), after.end(), "UpdateItem"),
            std::count(before.begin(), before.end(), "UpdateItem") + 1);
  EXPECT_EQ(ews_.occurrences().size(), 2u);

  // An override on a day the pattern never reaches fails after the series itself was written.
  std::string stray = moved;
  // 21 May 2024 is a Tuesday and the series falls on Mondays, so no occurrence matches this
  // recurrence id.
  stray.insert(stray.find("END:VCALENDAR"),
               "BEGIN:VEVENT\r\nUID:u-5\r\nDTSTAMP:20240101T000000Z\r\nRECURRENCE-ID:20240521T090000Z\r\n"
               "DTSTART:20240521T110000Z\r\nDTEND:20240521T120000Z\r\nEND:VEVENT\r\n");
  auto refused = run(calendar().save_event(ref(calendar_), stray, *third, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(detail(refused.error()), "Occurrence does not belong to the recurrence");
  // The series is written before its occurrences, so the new text is already stored although the
  // call reports an error. A caller cannot take this failure to mean that nothing changed.
  EXPECT_EQ(ews_.item(created->remote_id)->message.properties.at("Canonical"), stray);
}

TEST_F(EwsCalendarTest, DeleteChecksTheChangeKeyAndChoosesCancellations) {
  const std::string id = ews_.add_appointment(calendar_, appointment("u-1", ""));
  auto current = ews_.item(id)->change_key;
  // A wrong change key must stop the deletion, and the check below confirms that the item is still
  // there.
  auto stale = run(calendar().delete_event(ref(id, "old-key"), true));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ProviderErrorKind::Conflict));
  EXPECT_TRUE(ews_.item(id).has_value());

  ASSERT_TRUE(run(calendar().delete_event(ref(id, current), true)));
  EXPECT_FALSE(ews_.item(id).has_value());
  EXPECT_TRUE(contains(ews_.last_request("DeleteItem"), "SendMeetingCancellations=\"SendToAllAndSaveCopy\""));
  // The item moves to the deleted items and is not destroyed.
  EXPECT_EQ(ews_.items_in(ews_.folder_id("deleteditems")).size(), 1u);

  const std::string other = ews_.add_appointment(calendar_, appointment("u-2", ""));
  // Without a change key the deletion goes ahead. The second call finds nothing under the same id,
  // so a repeated deletion reports that and does not succeed quietly.
  ASSERT_TRUE(run(calendar().delete_event(ref(other), false)));
  EXPECT_TRUE(contains(ews_.last_request("DeleteItem"), "SendMeetingCancellations=\"SendToNone\""));
  EXPECT_TRUE(run(calendar().delete_event(ref(other), false)).error().is(ProviderErrorKind::NotFound));
}

TEST_F(EwsCalendarTest, InvitationAnswersNameTheItemAndCarryTheComment) {
  const std::string id = ews_.add_appointment(calendar_, appointment("u-1", ""));
  struct Case {
    PartStat answer;
    std::optional<std::string> comment;
    const char* element;
  };
  const Case cases[] = {
      {PartStat::Accepted, "See you <there>", "AcceptItem"},
      {PartStat::Tentative, "", "TentativelyAcceptItem"},
      {PartStat::Declined, std::nullopt, "DeclineItem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    ASSERT_TRUE(run(calendar().respond_to_invitation(ref(id), c.answer, c.comment)));
    const auto answer = ews_.invitation_answers().back();
    EXPECT_EQ(answer.element, c.element);
    EXPECT_EQ(answer.item, id);
    EXPECT_EQ(answer.comment, c.comment);
    EXPECT_TRUE(contains(ews_.last_request("CreateItem"), "MessageDisposition=\"SendAndSaveCopy\""));
  }
  EXPECT_EQ(
      detail(run(calendar().respond_to_invitation(ref(id), PartStat::NeedsAction, std::nullopt)).error()),
      "Choose accept, tentative or decline");
  EXPECT_TRUE(run(calendar().respond_to_invitation(ref(id, "old"), PartStat::Accepted, std::nullopt))
                  .error()
                  .is(ProviderErrorKind::Conflict));

  // A reference that carries its change key needs no session to be resolved: the answer is checked
  // before the session is taken.
  quillpost_ews::EwsProvider idle(kAccount);
  EXPECT_EQ(
      detail(run(idle.calendar()->respond_to_invitation(ref(id, "k"), PartStat::NeedsAction, std::nullopt))
                 .error()),
      "Choose accept, tentative or decline");
  EXPECT_EQ(run(idle.calendar()->respond_to_invitation(ref(id, "k"), PartStat::Accepted, std::nullopt))
                .error()
                .auth_error(),
            quillpost_contracts::provider::AuthError::SignInRequired);
}

TEST_F(EwsCalendarTest, AvailabilityInChunksOfAHundredKeepsTheCallersSpelling) {
  using quillpost_contracts::DateTime;
  // The range runs from 9 o'clock on 6 May 2024 to 9 o'clock on 7 May, UTC. The start has a
  // fraction of a second, which the request checked below does not carry.
  const quillpost_contracts::support::DateRange range{DateTime{1714986000, 500}, DateTime{1715072400, 0}};
  // The first period has no zone and must be read as UTC. The second is marked as free and must be
  // left out, while the absence from 13 to 14 o'clock counts as busy, so two of the three remain.
  ews_.set_availability("ann@example.test", {{"2024-05-06T09:00:00", "2024-05-06T10:00:00"},
                                             {"2024-05-06T11:00:00Z", "2024-05-06T12:00:00Z", "Free"},
                                             {"2024-05-06T13:00:00Z", "2024-05-06T14:00:00Z", "OOF"}});
  std::vector<std::string> attendees;
  // 250 attendees need three requests of 100, 100 and 50. The one at index 120 falls in the second
  // request, which also tests that answers are put back at the right place in the whole list.
  for (int i = 0; i < 250; ++i) attendees.push_back(i == 120 ? "Ann@Example.test" : fmt_person(i));
  auto answered = run(calendar().free_busy(attendees, range));
  ASSERT_TRUE(answered) << answered.error().display_text();
  ASSERT_EQ(answered->size(), 250u);
  const auto requests = ews_.availability_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].size(), 100u);
  EXPECT_EQ(requests[1].size(), 100u);
  EXPECT_EQ(requests[2].size(), 50u);
  EXPECT_TRUE(
      contains(ews_.last_request("GetUserAvailabilityRequest"),
               "<t:StartTime>2024-05-06T09:00:00</t:StartTime><t:EndTime>2024-05-07T09:00:00</t:EndTime>"));
  const auto& ann = (*answered)[120];
  // The server knows this address in small letters, yet the answer must repeat the caller's
  // spelling, so that the caller can match it to its own list.
  EXPECT_EQ(ann.attendee, "Ann@Example.test");
  ASSERT_EQ(ann.busy.size(), 2u);
  EXPECT_EQ(ann.busy[0].from, (DateTime{1714986000, 0}));
  // 1715004000 is 14 o'clock on 6 May, the end of the absence; this confirms that the free period
  // was dropped and not the last one.
  EXPECT_EQ(ann.busy[1].to, (DateTime{1715004000, 0}));
  EXPECT_EQ((*answered)[0].attendee, attendees[0]);
  EXPECT_TRUE((*answered)[0].busy.empty());

  // A range whose start equals its end is empty and is refused.
  EXPECT_EQ(detail(run(calendar().free_busy(attendees, {range.from, range.from})).error()),
            "Invalid availability range");
  // One second is long enough to be valid, and an empty list of attendees gives an empty answer
  // and no error.
  auto one_second = run(calendar().free_busy({}, {DateTime{0, 0}, DateTime{1, 0}}));
  ASSERT_TRUE(one_second);
  EXPECT_TRUE(one_second->empty());

  // The start now has a two-hour offset. The whole call fails with a message about the date, and
  // no partial list comes back.
  ews_.set_availability("ann@example.test", {{"2024-05-06T09:00:00+02:00", "2024-05-06T10:00:00Z"}});
  EXPECT_EQ(detail(run(calendar().free_busy({"ann@example.test"}, range)).error()),
            "Invalid availability date");
}

}  // namespace
