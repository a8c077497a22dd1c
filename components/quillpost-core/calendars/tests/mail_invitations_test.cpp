// Invitations carried by mail: choosing the calendar part, the banner's answer with the stored copies and
// the busy appointments it overlaps, and accepting through the account's calendar service; an account with
// only mail has neither.

#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/calendars/calendar/invitation_replies.hpp"
#include "quillpost_core/calendars/calendar/mail_invitations.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_ical/invitation.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/calendar_store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "quillpost_test_support/fake_provider.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::FolderRole;
using quillpost_test_support::FakeProvider;
using model_partstat = quillpost_contracts::model::PartStat;

// The defaults describe one valid request from anne to me for 1 March 2026, 09:30 to 10:30 UTC, so
// a test changes only the field it is about. All fields are text and are pasted unescaped by
// calendar_text, so a value written as given must bring its own CRLF line ends.
struct Part {
  std::string method = "REQUEST";
  std::string uid = "meet-1@example.org";
  std::string organizer = "anne@example.org";
  std::vector<std::string> attendees = {"me@example.org"};
  std::string sequence = "0";
  std::string status;
  std::string extra_event;  // a second VEVENT, written as given
  std::string start = "DTSTART:20260301T093000Z\r\nDTEND:20260301T103000Z\r\n";
  std::string extra_lines;     // more lines of the event, written as given
  std::string calendar_lines;  // more lines of the calendar itself, after its METHOD
};

// Writes one calendar in a fixed order: METHOD, calendar_lines, a time zone, the event, then
// extra_event. An empty method leaves out the METHOD line, which gives the form a stored copy has;
// an empty status leaves out STATUS. The tests on repeated METHOD lines rely on calendar_lines
// coming after METHOD.
std::string calendar_text(const Part& p) {
  std::string t = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n";
  if (!p.method.empty()) t += "METHOD:" + p.method + "\r\n";
  t += p.calendar_lines;
  // This SEQUENCE:99 belongs to the time zone, not to the event. A reader that took the first
  // SEQUENCE it met would report 99 instead of the event's number and fail the cases of
  // ReadInvitationCalendar.
  t += "BEGIN:VTIMEZONE\r\nTZID:X\r\nBEGIN:STANDARD\r\nSEQUENCE:99\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  // The comma in the location is escaped with a backslash, as iCalendar text values require; the
  // C++ literal doubles that backslash.
  t += "BEGIN:VEVENT\r\nUID:" + p.uid + "\r\nSEQUENCE:" + p.sequence + "\r\n" + p.start +
       "SUMMARY:Planning\r\nLOCATION:Room 4\\, second floor\r\n" + p.extra_lines;
  if (!p.status.empty()) t += "STATUS:" + p.status + "\r\n";
  t += "ORGANIZER;CN=Anne:mailto:" + p.organizer + "\r\n";
  for (const auto& a : p.attendees) t += "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:" + a + "\r\n";
  t += "END:VEVENT\r\n" + p.extra_event + "END:VCALENDAR\r\n";
  return t;
}

// Wraps each calendar as one text/calendar part after a plain text part. The list may hold several
// parts, whose order in the message is the order given, so tests can show that the choice does not
// depend on it.
std::string message_with(const std::vector<Part>& parts) {
  std::string m =
      "From: Anne <anne@example.org>\r\nTo: me@example.org\r\nSubject: Invitation: Planning\r\n"
      "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\nMessage-ID: <inv@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nJoin "
      "us.\r\n";
  for (const auto& p : parts) {
    // The method goes both into the Content-Type parameter and, through calendar_text, into the
    // calendar itself, so the two agree on the first METHOD for each part. The calendar ends in
    // CRLF, which puts the next boundary at the start of a line.
    m += "--b\r\nContent-Type: text/calendar; charset=utf-8; method=" + p.method + "\r\n\r\n" +
         calendar_text(p);
  }
  m += "--b--\r\n";
  return m;
}

// The account has two addresses, its own and one identity. The identity is spelled with capitals
// while the cases use alias@ and ALIAS@, so they pass only if addresses are compared without
// regard to case.
quillpost_contracts::model::Account me() {
  quillpost_contracts::model::Account account;
  account.email = "me@example.org";
  quillpost_contracts::model::Identity alias;
  alias.email = "Alias@Example.org";
  account.identities.push_back(alias);
  return account;
}

// A part counts only if it is a request, is not cancelled, comes from someone else and names one
// of the account's addresses as attendee. Among several such parts for one uid the highest
// sequence is chosen; parts or events of different uids give no invitation at all.
TEST(ReadInvitationCalendar, ChoosesTheRequestAddressedToTheAccount) {
  struct Case {
    std::string name;
    std::vector<Part> parts;
    std::optional<std::string> sequence;  // of the chosen part; none: no invitation
  };
  Part plain;
  Part lower = plain;
  lower.method = "request";
  Part cancel = plain;
  cancel.method = "CANCEL";
  Part reply = plain;
  reply.method = "REPLY";
  Part from_me = plain;
  from_me.organizer = "alias@example.org";
  Part not_invited = plain;
  not_invited.attendees = {"someone@example.org"};
  Part via_alias = plain;
  // The account's main address is absent here, so only the identity can make this an invitation.
  via_alias.attendees = {"someone@example.org", "ALIAS@example.org"};
  Part cancelled = plain;
  cancelled.status = "CANCELLED";
  Part seq2 = plain;
  seq2.sequence = "2";
  Part seq5 = plain;
  seq5.sequence = "5";
  // Copied from seq5, so next to seq2 it has the higher sequence and yet must not win: sequence
  // numbers are compared only within one uid.
  Part other_uid = seq5;
  other_uid.uid = "meet-2@example.org";
  Part published_first = plain;
  published_first.method = "PUBLISH";
  // The calendar now reads METHOD:PUBLISH followed by METHOD:REQUEST. The first one counts, so the
  // later REQUEST does not turn it into an invitation.
  published_first.calendar_lines = "METHOD:REQUEST\r\n";
  Part mixed = plain;
  // A second event with its own uid inside the same calendar, which makes the part ambiguous
  // although its first event alone would be accepted.
  mixed.extra_event = "BEGIN:VEVENT\r\nUID:other\r\nDTSTART:20260301T093000Z\r\nEND:VEVENT\r\n";
  const std::vector<Case> cases = {
      {"request", {plain}, "0"},
      {"lower-case method", {lower}, "0"},
      {"cancel", {cancel}, std::nullopt},
      {"the first method is not a request", {published_first}, std::nullopt},
      {"reply", {reply}, std::nullopt},
      {"organized by an identity", {from_me}, std::nullopt},
      {"not an attendee", {not_invited}, std::nullopt},
      {"invited through an identity", {via_alias}, "0"},
      {"cancelled event", {cancelled}, std::nullopt},
      {"higher sequence wins", {seq5, seq2}, "5"},
      {"higher sequence wins, other order", {seq2, seq5}, "5"},
      {"two appointments", {seq2, other_uid}, std::nullopt},
      {"events of two uids in one part", {mixed}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = read_invitation_calendar(message_with(c.parts), me());
    // Comparing the two presences first makes both dereferences below valid. A mismatch ends the
    // whole test, so the cases after it are not run; the case name in the output tells which one
    // stopped it.
    ASSERT_EQ(chosen.has_value(), c.sequence.has_value()) << c.name;
    if (chosen) {
      EXPECT_EQ(std::to_string(chosen->event.sequence), *c.sequence) << c.name;
    }
  }
}

// 09:30 in Mars/Olympus cannot be converted, so its clock time is taken as UTC. Both parts must
// therefore give 1772357400, which is 2026-03-01 09:30:00 UTC.
TEST(ReadInvitationCalendar, ReadsATimeOfAZoneNoDatabaseKnowsAsUtc) {
  Part unknown_zone;
  unknown_zone.start =
      "DTSTART;TZID=Mars/Olympus:20260301T093000\r\nDTEND;TZID=Mars/Olympus:20260301T103000\r\n";
  for (const Part& part : {Part{}, unknown_zone}) {
    auto chosen = read_invitation_calendar(message_with({part}), me());
    ASSERT_TRUE(chosen.has_value()) << part.start;
    EXPECT_EQ(chosen->event.summary, "Planning") << part.start;
    EXPECT_EQ(chosen->event.start.unix_seconds, 1772357400) << part.start;
  }
}

// A calendar part the attachment listing refuses (one of more than 4 MiB, here a description of 5 MiB
// folded as a sender writes it) gives no invitation.
TEST(ReadInvitationCalendar, APartTheListingRefusesIsNoInvitation) {
  std::string description = "DESCRIPTION:";
  // 5 * 1024 * 16 is 81920 rounds of 63 letters, or 5160960 characters of text, and with CRLF and
  // the leading space 66 bytes a round, or 5406720 bytes. Either way it is above 4194304, the 4
  // MiB limit. The first line is 12 + 63 = 75 bytes long, the longest iCalendar recommends before
  // folding.
  for (int i = 0; i < 5 * 1024 * 16; ++i) description += std::string(63, 'a') + "\r\n ";
  // Every round ends with a fold and its space, so this text continues the last line and closes
  // the property before ATTENDEE and the rest follow.
  description += "end\r\n";
  Part huge;
  huge.extra_lines = description;
  EXPECT_FALSE(read_invitation_calendar(message_with({huge}), me()).has_value());
}

// An IMAP account marked as able to schedule, but with no session set. Banners can be built from
// the store alone, while accepting has no server to go to until a test calls set_session.
class MailInvitationTest : public MailFixture {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the base must be called here, and before
    // the account and its folders are added.
    MailFixture::SetUp();
    quillpost_contracts::provider::CapabilitySet caps;
    caps.mail = true;
    // This mark separates the account from the mail_only accounts some tests add, which are
    // created without it and get no banner for the same message.
    caps.scheduling = true;
    account = add_account("me@example.org", quillpost_contracts::model::AccountKind::Imap, {}, caps);
    auto ids = add_folders(account, {{"INBOX", FolderRole::Inbox}, {"Sent", FolderRole::Sent}});
    inbox = ids["INBOX"];
  }

  // Stores a message in the inbox and returns its id. The counter gives each one its own remote
  // name, m1, m2 and so on, so a test can store several. With cached false the message is known
  // but its text is not at hand, which gives no banner. The time 1'700'000'000 equals the Date
  // header of message_with.
  LocalId stored(const std::string& raw, bool cached = true) {
    return LocalId::from_row(
        add_message(account, inbox, "m" + std::to_string(++n), raw, 1'700'000'000, cached));
  }

  std::int64_t account = 0, inbox = 0;
  int n = 0;
};

// The answer has two layers: the outer one says whether the query worked, the inner one whether
// there is a banner. Both are asserted before the double dereference.
TEST_F(MailInvitationTest, BannerOfAnInvitation) {
  auto answer = run(views::mail_invitation(core(), stored(message_with({Part{}}))));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  ASSERT_TRUE(answer->has_value());
  const auto& inv = **answer;
  EXPECT_EQ(inv.title, "Planning");
  EXPECT_EQ(inv.start.unix_seconds, 1772357400);
  EXPECT_EQ(inv.end.unix_seconds, 1772361000);
  EXPECT_EQ(inv.organizer.email, "anne@example.org");
  EXPECT_EQ(inv.organizer.name, "Anne");
  // True although no session is set: being able to respond is told from the account and the stored
  // copies, not from a live connection.
  EXPECT_TRUE(inv.can_respond);
  EXPECT_FALSE(inv.already_in_calendar);
  // Local Folders' calendar is visible and holds nothing at that time.
  ASSERT_TRUE(inv.conflicts.has_value());
  EXPECT_TRUE(inv.conflicts->empty());
  EXPECT_EQ(inv.conflict_count, 0u);

  // An invitation in a zone of the sender's own still has its banner.
  Part unknown_zone;
  unknown_zone.start = "DTSTART;TZID=Custom:20260301T093000\r\nDTEND;TZID=Custom:20260301T103000\r\n";
  auto zoned = run(views::mail_invitation(core(), stored(message_with({unknown_zone}))));
  ASSERT_TRUE(zoned.has_value()) << zoned.error().message;
  ASSERT_TRUE(zoned->has_value());
  EXPECT_EQ((*zoned)->title, "Planning");
}

// Three messages without a usable invitation: a CANCEL, a request whose text is not cached, and an
// ordinary mail. For the banner this is a success with nothing in it, for accepting it is an
// error, so callers must handle the two differently.
TEST_F(MailInvitationTest, NoBannerWithoutAnEligibleInvitation) {
  Part cancel;
  cancel.method = "CANCEL";
  for (const auto& id : {stored(message_with({cancel})), stored(message_with({Part{}}), false),
                         stored(build_mail(MailSpec{}))}) {
    auto answer = run(views::mail_invitation(core(), id));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_FALSE(answer->has_value());
    auto accepted = run(views::accept_mail_invitation(core(), id));
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error().message, "This message has no eligible calendar invitation.");
  }
  // No message has this row id. That is an error even for the banner, unlike a message that merely
  // carries no invitation.
  auto missing = run(views::mail_invitation(core(), LocalId::from_row(987654)));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code.name(), "NotFound");
}

// The invitation itself is eligible, so the missing session is what stops the command. The error
// is marked retryable because the same call can succeed once the account is connected.
TEST_F(MailInvitationTest, AcceptingNeedsAConnectedAccount) {
  auto accepted = run(views::accept_mail_invitation(core(), stored(message_with({Part{}}))));
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().code.name(), "Network");
  EXPECT_EQ(accepted.error().message, "Connect this account before using this server feature.");
  EXPECT_TRUE(accepted.error().retryable);
}

// A mail account whose server has no calendar service: its invitations have no banner and are not
// answered, neither from the message nor from a copy kept in Local Folders' calendar; nothing is sent or
// stored.
TEST_F(MailInvitationTest, AMailOnlyAccountsInvitationsAreNotAnswered) {
  // Has the same address as the fixture's account, so the attendee line matches and only the
  // missing calendar service can explain the refusal.
  const auto mail_only = add_account("me@example.org");
  const auto folder = add_folders(mail_only, {{"INBOX", FolderRole::Inbox}})["INBOX"];
  auto server = FakeProvider::create();
  // A session is set so that the refusals below cannot come from a missing connection, and so that
  // anything sent would show up in server->sent().
  scheduler->set_session(LocalId::from_row(mail_only), server);
  const auto message =
      LocalId::from_row(add_message(mail_only, folder, "mail-only", message_with({Part{}}), 1'700'000'000));
  auto banner = run(views::mail_invitation(core(), message));
  ASSERT_TRUE(banner.has_value()) << banner.error().message;
  EXPECT_FALSE(banner->has_value());
  auto accepted = run(views::accept_mail_invitation(core(), message));
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().message, "This message has no eligible calendar invitation.");

  // The organizer's appointment kept in Local Folders' calendar, with the account among its attendees.
  Part kept;
  kept.method.clear();
  const std::string text = calendar_text(kept);
  // The calendar text is stored first because the saved event refers to it by the blob this call
  // returns. The cast only views the characters as bytes; text outlives the call.
  auto blob = quillpost_store::blobs::put_blob(
      core().store(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(blob);
  quillpost_store::calendar_rows::EventSave save;
  save.record.calendar_id = LocalId::from_row(query_int("SELECT id FROM calendars ORDER BY id LIMIT 1"));
  save.record.uid = "meet-1@example.org";
  save.record.title = "Planning";
  save.record.start = {1772357400, 0};
  save.record.end = {1772361000, 0};
  save.record.organizer = quillpost_contracts::model::Address{std::nullopt, "anne@example.org"};
  quillpost_contracts::model::Attendee me_invited;
  me_invited.address.email = "me@example.org";
  save.record.attendees.push_back(me_invited);
  save.blob = *blob;
  auto copy = quillpost_store::calendar_rows::save_event(core().store(), save);
  ASSERT_TRUE(copy) << copy.error().debug_string();
  auto answered =
      run(calendar::respond_to_invitation(core(), copy->event.id, model_partstat::Accepted, std::nullopt));
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().code.name(), "Unsupported");
  EXPECT_EQ(answered.error().message, "Not supported: Responses for this calendar are unavailable.");
  EXPECT_TRUE(server->sent().empty());
  // The one row is the copy saved above: neither attempt added another or removed it.
  EXPECT_EQ(query_int("SELECT count(*) FROM events WHERE uid='meet-1@example.org'"), 1);
}

// The account's marks are looked at only once the text is read: a stored text that is gone is a storage
// failure, whatever the account.
TEST_F(MailInvitationTest, AStoredTextThatIsGoneIsAStorageFailure) {
  const auto mail_only = add_account("me@example.org");
  const auto folder = add_folders(mail_only, {{"INBOX", FolderRole::Inbox}})["INBOX"];
  const auto message =
      LocalId::from_row(add_message(mail_only, folder, "gone", message_with({Part{}}), 1'700'000'000));
  auto reader = quillpost_store::reader_connection(core().store());
  ASSERT_TRUE(reader);
  // SQLite's hex() gives capital letters, while the blob files are named in lower case; without
  // lower() the path below would not be found on a case-sensitive file system.
  const std::string lower =
      quillpost_store::testing::raw_sql(reader->db())
          .query_value<std::string>("SELECT lower(hex(blob_hash)) FROM messages WHERE id=?1", message.value())
          .value();
  // Blobs lie two folders deep, named by the first two pairs of hex digits: a hash starting abcd
  // is at blobs/ab/cd/ under its full name. remove() returns false if there was no such file, so
  // the assertion also proves that the path was right.
  ASSERT_TRUE(std::filesystem::remove(core().store().data_dir() / "blobs" / lower.substr(0, 2) /
                                      lower.substr(2, 2) / lower));
  EXPECT_FALSE(run(views::mail_invitation(core(), message)).has_value());
}

// The stored copies are read before the calendar list, so their refusal is the one answered when both
// fail; and a message's stored source is read for every account, also one that cannot answer invitations,
// so a source that cannot be read fails the command.
TEST_F(MailInvitationTest, FailuresAnswerInTheOrderOfTheSteps) {
  Part long_uid;
  // With its 12 characters of domain the uid is 1037 characters long. The message still counts as
  // an invitation, and the refusal comes when the stored copies are looked up by uid.
  long_uid.uid = std::string(1025, 'u') + "@example.org";
  const auto message = stored(message_with({long_uid}));
  // With the table renamed, reading the calendar list would fail too. Getting the uid message
  // proves that the lookup of copies came first. The name is restored before the first assertion,
  // since a failed ASSERT leaves the test and the second half needs a whole schema.
  exec_sql("ALTER TABLE calendars RENAME TO calendars_gone");
  auto refused = run(views::mail_invitation(core(), message));
  exec_sql("ALTER TABLE calendars_gone RENAME TO calendars");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Invalid invitation UID");

  const auto mail_only = add_account("me@example.org");
  const auto folder = add_folders(mail_only, {{"INBOX", FolderRole::Inbox}})["INBOX"];
  const auto gone = add_message(mail_only, folder, "mail-only-gone", message_with({Part{}}), 1'700'000'000);
  // Only the message row changes: it now names a hash under which this test stored nothing, so its
  // source cannot be read.
  exec_sql("UPDATE messages SET blob_hash=x'" + std::string(64, '0') + "' WHERE id=" + std::to_string(gone));
  auto unread = run(views::mail_invitation(core(), LocalId::from_row(gone)));
  // Had the missing calendar service been looked at first, this would be a success without a
  // banner, as in AMailOnlyAccountsInvitationsAreNotAnswered. A failure shows that the source was
  // read before.
  EXPECT_FALSE(unread.has_value()) << "answered without reading the source";
}

// An invitation that ends before it starts (or when it starts) is still an invitation: its banner is shown;
// accepting it fails and sends and stores nothing.
TEST_F(MailInvitationTest, AnInvitationThatEndsBeforeItStartsIsShownAndAcceptingStoresNothing) {
  auto server = FakeProvider::create();
  // Without a session accepting would fail with a Network error whatever the times were, and the
  // test would prove nothing about them.
  scheduler->set_session(LocalId::from_row(account), server);
  scheduler->clear();
  // In turn: an end one hour before the start, an end equal to the start, and an all-day event
  // with equal dates. DTEND is exclusive in iCalendar, so the last one covers no day.
  for (const char* times : {"DTSTART:20260301T103000Z\r\nDTEND:20260301T093000Z\r\n",
                            "DTSTART:20260301T093000Z\r\nDTEND:20260301T093000Z\r\n",
                            "DTSTART;VALUE=DATE:20260301\r\nDTEND;VALUE=DATE:20260301\r\n"}) {
    SCOPED_TRACE(times);
    Part backwards;
    backwards.start = times;
    const auto message = stored(message_with({backwards}));
    auto banner = run(views::mail_invitation(core(), message));
    ASSERT_TRUE(banner.has_value()) << banner.error().message;
    ASSERT_TRUE(banner->has_value());
    EXPECT_EQ((*banner)->title, "Planning");
    EXPECT_FALSE(run(views::accept_mail_invitation(core(), message)).has_value());
  }
  // Checked once after the loop, since all three messages share the server and the uid: no call
  // and no stored row may come from any of them.
  EXPECT_TRUE(server->calls().empty());
  EXPECT_EQ(query_int("SELECT count(*) FROM events WHERE uid='meet-1@example.org'"), 0);
}

// --- stored copies and the calendar service ---------------------------------------------------------

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::RemoteRef;

// A copy is an Attendee match when its organizer is the invitation's and one of the account's
// addresses is invited. It is Plain when it names no people at all, and None otherwise, also when
// it has attendees but no organizer or is cancelled.
TEST(InvitationMatchesIdentity, SortsStoredCopies) {
  auto with = [](std::optional<std::string> organizer, std::vector<std::string> attendees,
                 model::EventStatus status = model::EventStatus::Confirmed) {
    model::Event e;
    if (organizer) e.organizer = model::Address{std::nullopt, *organizer};
    for (auto& a : attendees) e.attendees.push_back(model::Attendee{{std::nullopt, a}});
    e.status = status;
    return e;
  };
  struct Case {
    std::string name;
    model::Event copy;
    InvitationMatch match;
  };
  const Case cases[] = {
      {"organizer in another case, attendee an identity",
       with("ANNE@example.org", {"x@y", "alias@example.org"}), InvitationMatch::Attendee},
      {"the same, cancelled", with("anne@example.org", {"me@example.org"}, model::EventStatus::Cancelled),
       InvitationMatch::None},
      {"another organizer", with("bob@example.org", {"me@example.org"}), InvitationMatch::None},
      {"the account is no attendee", with("anne@example.org", {"x@y"}), InvitationMatch::None},
      {"neither organizer nor attendees", with(std::nullopt, {}), InvitationMatch::Plain},
      {"attendees without organizer", with(std::nullopt, {"me@example.org"}), InvitationMatch::None},
  };
  for (const auto& c : cases) {
    // The last argument is the organizer the invitation names; the copy's own organizer is
    // compared with it, so bob's copy does not match although the account is among its attendees.
    EXPECT_EQ(invitation_matches_identity(c.copy, me(), "anne@example.org"), c.match) << c.name;
  }
}

/// An account with a calendar service: its stored calendar and the same calendar on the fake server.
class ScheduledInvitationTest : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    quillpost_contracts::provider::CapabilitySet caps;
    caps.mail = true;
    caps.calendar_ical_native = true;
    caps.scheduling = true;
    account = add_account("me@example.org", model::AccountKind::ExchangeEws, {}, caps);
    inbox = add_folders(account, {{"INBOX", FolderRole::Inbox}})["INBOX"];
    FakeProvider::Options options;
    options.kind = model::AccountKind::ExchangeEws;
    options.account_id = LocalId::from_row(account);
    server = FakeProvider::create(options);
    remote_calendar = server->add_calendar("Calendar", true);
    // Calendar 801 carries the remote id of the fake server's calendar, which ties the two
    // together. It is the default and writable, so an import has a place to go.
    exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id,is_default,can_write) VALUES(801," +
             std::to_string(account) + ",'Calendar','#000','" + remote_calendar.remote_id + "',1,1)");
    // A second writable calendar that the fake server does not know. The banner cases use it to
    // hold another copy of the same uid beside the one in 801.
    exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id,is_default,can_write) VALUES(802," +
             std::to_string(account) + ",'Other','#000','other',0,1)");
  }

  LocalId invitation() {
    return LocalId::from_row(
        add_message(account, inbox, "m" + std::to_string(++n), message_with({Part{}}), 1'700'000'000, true));
  }

  // SetUp does not do this, so a test decides whether and when the account is connected. The
  // banner works without it; accepting does not.
  void connect() { scheduler->set_session(LocalId::from_row(account), server); }

  /// The invited appointment as a calendar holds it.
  static std::string copy_text(const std::string& people, const std::string& status = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//"
           "EN\r\nBEGIN:VEVENT\r\nUID:meet-1@example.org\r\n"
           "DTSTAMP:20260101T000000Z\r\nDTSTART:20260301T093000Z\r\nDTEND:20260301T103000Z\r\nSUMMARY:"
           "Planning\r\n" +
           people + (status.empty() ? "" : "STATUS:" + status + "\r\n") + "END:VEVENT\r\nEND:VCALENDAR\r\n";
  }

  /// Stores a copy of the invited appointment, also on the server unless `on_server` is false.
  void store_copy(const std::string& people, const std::string& status = "", bool on_server = true,
                  std::int64_t calendar = 801) {
    const std::string text = copy_text(people, status);
    auto blob = quillpost_store::blobs::put_blob(
        core().store(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(blob);
    quillpost_store::calendar_rows::EventSave save;
    // The record gets no organizer, attendees or status. These are given only in the calendar text
    // of the blob, which is where the differences between the cases lie.
    save.record.calendar_id = LocalId::from_row(calendar);
    save.record.uid = "meet-1@example.org";
    save.record.title = "Planning";
    save.record.start = {1772357400, 0};
    save.record.end = {1772361000, 0};
    save.blob = *blob;
    auto saved = quillpost_store::calendar_rows::save_event(core().store(), save);
    ASSERT_TRUE(saved) << saved.error().debug_string();
    const auto id = std::to_string(saved->event.id.value());
    // Clears what the save may have recorded there, so the copy stands as an already settled one
    // and not as a fresh local change.
    exec_sql("DELETE FROM local_ops");
    const auto remote = server->add_event(remote_calendar, "meet-1@example.org", text);
    // A NULL remote_rev marks a copy the server has not confirmed, and answering it is refused.
    // When the server reports no revision, "1" is stored so that the column is still filled.
    exec_sql("UPDATE events SET remote_id='" + remote.remote_id + "',remote_rev=" +
             (on_server ? "'" + remote.remote_rev.value_or("1") + "'" : std::string("NULL")) +
             " WHERE id=" + id);
  }

  std::shared_ptr<FakeProvider> server;
  RemoteRef remote_calendar;
  std::int64_t account = 0, inbox = 0;
  int n = 0;
};

// These blocks are passed to copy_text as people. kInvited and kAccepted differ only in PARTSTAT,
// so that alone decides already_accepted; kOtherOrganizer differs from kInvited only in the
// organizer.
const std::string kInvited =
    "ORGANIZER:mailto:anne@example.org\r\nATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:me@example.org\r\n";
const std::string kAccepted =
    "ORGANIZER:mailto:anne@example.org\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:me@example.org\r\n";
const std::string kOtherOrganizer =
    "ORGANIZER:mailto:bob@example.org\r\nATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:me@example.org\r\n";

// For each case the banner is read first and then the same message is accepted, so both are
// checked against the same copies. can_respond alone does not promise success: with another
// organizer's copy it is true, yet accepting is refused.
TEST_F(ScheduledInvitationTest, StoredCopiesDecideTheBannerAndTheAnswer) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> copies;  // people, status
    bool in_calendar, already_accepted, can_respond;
    std::string refusal;             // of accepting; empty: accepted
    std::vector<std::string> calls;  // the calendar service's, when accepted
    // The refused cases leave these at their defaults, as the loop moves on before looking at
    // them.
    bool added = false, accepted = false;
  };
  const std::vector<Case> cases = {
      {"no copy: imported and answered",
       {},
       false,
       false,
       true,
       "",
       {"import_event", "respond_to_invitation"},
       true,
       true},
      {"verified copy: answered on it",
       {{kInvited, ""}},
       true,
       false,
       true,
       "",
       {"respond_to_invitation"},
       false,
       true},
      {"already accepted: nothing sent", {{kAccepted, ""}}, true, true, true, "", {}, false, true},
      {"plain copy",
       {{"", ""}},
       true,
       false,
       false,
       "The calendar has no verified organizer and attendee for this invitation.",
       {}},
      {"another organizer's copy",
       {{kOtherOrganizer, ""}},
       false,
       false,
       true,
       "The calendar organizer does not match this invitation.",
       {}},
      {"only a cancelled copy: imported again, the server's copy answered (not added)",
       {{kInvited, "CANCELLED"}},
       false,
       false,
       true,
       "",
       {"import_event", "respond_to_invitation"},
       false,
       true},
      {"accepted copy wins over a plain one",
       {{kAccepted, ""}, {"", ""}},
       true,
       true,
       true,
       "",
       {},
       false,
       true},
  };
  for (const auto& c : cases) {
    // Only the local rows are cleared; the fake server keeps its events from case to case. The
    // case without a copy must therefore stay first: it expects added, and any earlier store_copy
    // would have put the uid on the server. The cancelled case relies on the opposite, a server
    // that already holds it.
    exec_sql("DELETE FROM events");
    std::int64_t calendar = 801;
    // The first copy goes into calendar 801 and the second into 802. SetUp creates only these two,
    // so a case with three copies would need another row.
    for (const auto& [people, status] : c.copies) store_copy(people, status, true, calendar++);
    scheduler->set_session(LocalId::from_row(account), server);
    // Clears the record after the copies are stored, so what is compared below comes from the
    // banner and the accepting only.
    server->clear_calls();
    const LocalId message = invitation();
    auto banner = run(views::mail_invitation(core(), message));
    ASSERT_TRUE(banner && *banner) << c.name;
    EXPECT_EQ((*banner)->already_in_calendar, c.in_calendar) << c.name;
    EXPECT_EQ((*banner)->already_accepted, c.already_accepted) << c.name;
    EXPECT_EQ((*banner)->can_respond, c.can_respond) << c.name;

    auto answer = run(views::accept_mail_invitation(core(), message));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().message, c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().code << " " << answer.error().message;
    EXPECT_EQ(answer->added, c.added) << c.name;
    EXPECT_EQ(answer->accepted, c.accepted) << c.name;
    std::vector<std::string> calendar_calls;
    // Other calls are ignored, since which ones a run makes is not the point here. send_message is
    // kept although no case expects it: a reply that went out by mail as well would make the lists
    // differ.
    for (const auto& call : server->calls()) {
      if (call == "import_event" || call == "respond_to_invitation" || call == "send_message")
        calendar_calls.push_back(call);
    }
    EXPECT_EQ(calendar_calls, c.calls) << c.name;
  }
}

// The server's calendar held the appointment already (nothing stored here yet): the import adds nothing, so
// the answer does not say added, and a reply that fails is the command's failure.
TEST_F(ScheduledInvitationTest, AnAppointmentTheServerHeldIsNotReportedAsAdded) {
  // Put on the server only, with no local row, so the appointment is unknown here until the import
  // meets it.
  server->add_event(remote_calendar, "meet-1@example.org", copy_text(kInvited));
  connect();
  auto answered = run(views::accept_mail_invitation(core(), invitation()));
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_FALSE(answered->added);
  EXPECT_TRUE(answered->accepted);

  // Armed after the first acceptance, so only the second one meets it. Since nothing was added,
  // there is no partial success to report and the error comes through.
  server->fail_next("respond_to_invitation", quillpost_contracts::provider::ProviderError::network("lost"));
  auto failed = run(views::accept_mail_invitation(core(), invitation()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code.name(), "Network");
}

// One fixture runs through four failures in turn. The local events are deleted between them, but
// the server keeps the appointment imported in the first.
TEST_F(ScheduledInvitationTest, ServiceFailuresAndMissingPieces) {
  // The appointment was imported and only the reply failed: it stays, and the answer says so.
  connect();
  server->fail_next("respond_to_invitation", quillpost_contracts::provider::ProviderError::network("lost"));
  auto half = run(views::accept_mail_invitation(core(), invitation()));
  // Unlike a failed reply on an existing copy, this is a success with accepted false: an error
  // would hide that the appointment is now in the calendar.
  ASSERT_TRUE(half) << half.error().message;
  EXPECT_TRUE(half->added);
  EXPECT_FALSE(half->accepted);

  // A copy not yet on the server cannot be answered.
  exec_sql("DELETE FROM events");
  store_copy(kInvited, "", false);
  auto unsent = run(views::accept_mail_invitation(core(), invitation()));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message, "Not supported: This appointment has not synchronized yet.");

  // Answering on a stored copy whose reply fails reports the failure.
  exec_sql("DELETE FROM events");
  store_copy(kInvited);
  server->fail_next("respond_to_invitation", quillpost_contracts::provider::ProviderError::network("lost"));
  auto failed = run(views::accept_mail_invitation(core(), invitation()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code.name(), "Network");

  // Without a writable personal calendar nothing can be imported.
  exec_sql("DELETE FROM events");
  // Covers 801 and 802 alike; if one stayed writable, the import could still find a place.
  exec_sql("UPDATE calendars SET can_write=0 WHERE account_id=" + std::to_string(account));
  auto nowhere = run(views::accept_mail_invitation(core(), invitation()));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "Not supported: No writable personal calendar for this account.");
}

// Shows that conflicts are looked for in the visible calendars of every account, as the busy
// appointments are in Local Folders while the invitation came to the Exchange account. No session
// is set, so all of it is answered from the store.
TEST_F(ScheduledInvitationTest, BusyAppointmentsOverlappingTheInvitation) {
  // Seven busy appointments overlap 09:30-10:30 on 1 March 2026; others touch it, are free or are the
  // invitation's own copy.
  const auto local = core().local_folders().value();
  const auto local_calendar = query_int("SELECT id FROM calendars WHERE account_id=" + std::to_string(local));
  auto add = [&](const std::string& title, std::int64_t start, std::int64_t length, bool free = false) {
    calendar::EventDraft d;
    d.calendar_id = LocalId::from_row(local_calendar);
    d.title = title;
    d.start = {start, 0};
    d.end = {start + length, 0};
    // The token is built from the title, so each draft has its own; titles must stay distinct for
    // the drafts to count as separate appointments.
    d.creation_token = "conflict-token-" + title;
    if (free) d.transparency = model::Transparency::Free;
    auto saved = run(calendar::upsert_event(core(), d, false));
    ASSERT_TRUE(saved) << title << ": " << saved.error().message;
  };
  const std::int64_t start = 1772357400, end = 1772361000;
  // Number i runs for 20 minutes from 09:20 plus i minutes: busy-0 is 09:20 to 09:40, busy-6 is
  // 09:26 to 09:46. They are added last first, so the expected order below can come only from
  // sorting, not from the order of saving.
  for (int i = 6; i >= 0; --i) add("busy-" + std::to_string(i), start - 600 + i * 60, 1200);
  // Ends at exactly 09:30, as the next one starts at exactly 10:30. Sharing only a boundary is no
  // overlap.
  add("touching before", start - 3600, 3600);
  add("touching after", end, 600);
  add("free", start, 600, true);
  store_copy(kInvited);

  auto banner = run(views::mail_invitation(core(), invitation()));
  ASSERT_TRUE(banner && *banner);
  ASSERT_TRUE((*banner)->conflicts.has_value());
  EXPECT_EQ((*banner)->conflict_count, 7u);
  std::vector<std::string> titles;
  for (const auto& conflict : *(*banner)->conflicts) {
    titles.push_back(conflict.title);
    EXPECT_FALSE(conflict.calendar.empty());
  }
  // Only the five earliest are listed, while conflict_count still gives all seven, so the count
  // must not be taken from the length of the list.
  EXPECT_EQ(titles, (std::vector<std::string>{"busy-0", "busy-1", "busy-2", "busy-3", "busy-4"}));

  // With no visible calendar, availability is not checked.
  exec_sql("UPDATE calendars SET is_visible=0");
  banner = run(views::mail_invitation(core(), invitation()));
  ASSERT_TRUE(banner && *banner);
  // A missing list means that nothing was checked, an empty one that the time is free. The count
  // is 0 in both, so it cannot tell them apart.
  EXPECT_FALSE((*banner)->conflicts.has_value());
  EXPECT_EQ((*banner)->conflict_count, 0u);
}

}  // namespace
}  // namespace quillpost_core::testing
