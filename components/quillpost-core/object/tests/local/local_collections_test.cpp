// The Local Folders provider's calendars and address books over the core's store: appointments and
// contacts written, read and deleted through the provider, and their changes since a token.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "provider_error_printing.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_local/change_history.hpp"
#include "quillpost_local/local_provider.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_core::testing {
namespace {

namespace model = quillpost_contracts::model;
namespace provider = quillpost_contracts::provider;
namespace support = quillpost_contracts::support;
using provider::ProviderError;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

// Midnight UTC on 1 January 2026 in Unix seconds; the next constant is 365 days, or 31,536,000
// seconds, later.
constexpr std::int64_t k2026 = 1'767'225'600;
constexpr std::int64_t k2027 = 1'798'761'600;

// `components` is pasted in directly before the END line, so it must finish with its own CRLF.
std::string calendar_text(const std::string& components) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + components + "END:VCALENDAR\r\n";
}

// `extra` takes whole property lines, each with its CRLF, and places them inside the event. The
// default times lie in December 2026 and so within year().
std::string vevent(const std::string& uid, const std::string& summary,
                   const std::string& start = "20261218T100000Z", const std::string& end = "20261218T110000Z",
                   const std::string& extra = "") {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20261201T000000Z\r\nDTSTART:" + start +
         "\r\nDTEND:" + end + "\r\nSUMMARY:" + summary + "\r\n" + extra + "END:VEVENT\r\n";
}

// The same arguments give the same bytes, which lets tests compare a stored text with a freshly
// built one.
std::string event(const std::string& uid, const std::string& summary = "Meeting") {
  return calendar_text(vevent(uid, summary));
}

// An empty `uid` leaves the UID line out altogether instead of writing an empty one.
std::string card(const std::string& uid, const std::string& name, const std::string& version = "4.0") {
  return "BEGIN:VCARD\r\nVERSION:" + version + "\r\n" + (uid.empty() ? "" : "UID:" + uid + "\r\n") +
         "FN:" + name + "\r\nEMAIL:" + "someone@example.test\r\nEND:VCARD\r\n";
}

support::DateRange year() { return {DateTime{k2026, 0}, DateTime{k2027, 0}}; }

// Keeps the order and any duplicates of the list, since some tests compare both.
std::vector<std::string> ids_of(const std::vector<support::RemoteEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.remote.remote_id);
  return ids;
}

// Opens a core and puts one Local Folders provider on its store. Tests write through the provider
// and check the rows with SQL, or change rows with SQL to reach states the provider would not
// write.
class LocalCollectionsTest : public CoreFixture {
 protected:
  void SetUp() override {
    open_or_fail();
    // Set before the provider is made and before any reference helper is used, as both build on
    // this id.
    local = core().local_folders();
    provider_ = std::make_shared<quillpost_local::LocalProvider>(
        quillpost_store::make_local_storage(core().store()), core().blocking_pool(), local);
  }

  quillpost_local::LocalProvider& lp() { return *provider_; }
  RemoteRef calendar() { return {local, "calendar", std::nullopt}; }
  RemoteRef book() { return {local, "contacts", std::nullopt}; }
  RemoteRef item(const std::string& remote_id) { return {local, remote_id, std::nullopt}; }
  // Names an account 1000 rows above the local one. With the remote id of an existing item, the
  // account is the only thing wrong with the reference.
  RemoteRef foreign(const std::string& remote_id) {
    return {LocalId::from_row(local.value() + 1000), remote_id, std::nullopt};
  }

  // Returns a value, so it cannot use ASSERT. A failed save is recorded and yields an empty
  // reference, and the calling test runs on.
  RemoteRef save(const std::string& text, std::optional<RemoteRef> existing = std::nullopt) {
    auto saved = run(lp().save_event(calendar(), text, std::move(existing), false));
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().display_text());
    return saved ? *saved : RemoteRef{};
  }

  RemoteRef save_card(const std::string& text) {
    auto saved = run(lp().save_contact(book(), text, std::nullopt));
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().display_text());
    return saved ? *saved : RemoteRef{};
  }

  std::int64_t event_rows() { return query_int("SELECT count(*) FROM events"); }
  std::int64_t contact_rows() { return query_int("SELECT count(*) FROM contacts"); }

  /// Points a stored item at content that is not UTF-8.
  void corrupt(const std::string& table, const RemoteRef& ref) {
    // The bytes 0xFF and 0xFE never occur in UTF-8, so reading this content as text has to fail.
    const std::string bytes = "BEGIN:\xff\xfe";
    // The blob is stored first because the row is then pointed at its hash; the content exists and
    // is merely unreadable.
    auto blob = quillpost_store::blobs::put_blob(
        core().store(),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(blob);
    // Any table name other than "events" selects the contact column.
    const std::string column = table == "events" ? "ical_blob_hash" : "vcard_blob_hash";
    // Writes the hash as an SQL blob literal from its hex form. The remote id can serve as the row
    // id because the provider uses the decimal row id as an item's remote id.
    exec_sql("UPDATE " + table + " SET " + column + "=X'" +
             quillpost_contracts::identity::fingerprint_to_hex(*blob) + "' WHERE id=" + ref.remote_id);
  }

  LocalId local;
  std::shared_ptr<quillpost_local::LocalProvider> provider_;
};

TEST_F(LocalCollectionsTest, OffersCalendarsAndContactsAndRefusesWhatNeedsAServer) {
  const auto caps = quillpost_local::local_capabilities();
  // The supported flags are joined with && and the unsupported ones with ||, so one wrong flag is
  // enough to fail either line.
  EXPECT_TRUE(caps.calendar && caps.calendar_ical_native && caps.contacts);
  EXPECT_FALSE(caps.scheduling || caps.freebusy || caps.directory_search || caps.tasks);
  // The accessors hand out the provider itself under its interface type.
  EXPECT_EQ(lp().calendar(), static_cast<provider::CalendarProvider*>(&lp()));
  EXPECT_EQ(lp().contacts(), static_cast<provider::ContactsProvider*>(&lp()));

  // Refusals answer before any check of their arguments, even for another account's items or bad text.
  struct Case {
    const char* name;
    std::function<ProviderError()> call;
    std::string text;
  };
  // The arguments are wrong on purpose. Saving "junk" for a foreign account could fail as a denied
  // account or as invalid text; the answer "Not supported" shows that the refusal comes first.
  const std::vector<Case> cases{
      {"respond",
       [&] { return run(lp().respond_to_invitation(foreign("1"), model::PartStat::Accepted, {})).error(); },
       "Not supported: Local scheduling"},
      {"free busy", [&] { return run(lp().free_busy({"a@example.test"}, year())).error(); },
       "Not supported: Local free/busy"},
      {"directory", [&] { return run(lp().search_directory("ann", 10)).error(); },
       "Not supported: Local directory search"},
      {"save with scheduling",
       [&] { return run(lp().save_event(foreign("x"), "junk", std::nullopt, true)).error(); },
       "Not supported: Local scheduling"},
      {"delete with scheduling", [&] { return run(lp().delete_event(foreign("1"), true)).error(); },
       "Not supported: Local scheduling"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call().display_text(), c.text) << c.name;
  EXPECT_EQ(event_rows(), 0);
}

TEST_F(LocalCollectionsTest, ReferencesOfAnotherAccountOrOfNoRowAreRefusedBeforeStoreWork) {
  // One real event and one real contact are needed, so that the foreign references below carry ids
  // that do exist locally.
  const RemoteRef mine = save(event("uid-1"));
  const RemoteRef contact = save_card(card("card-1", "Ann"));
  const ProviderError denied = ProviderError::auth(provider::AuthError::PermissionDenied);
  struct Case {
    const char* name;
    std::function<std::optional<ProviderError>()> call;
  };
  // Brings results of different value types down to an optional error. A call that wrongly
  // succeeds gives nullopt, which differs from `denied` and fails its case.
  auto failure = [](auto result) -> std::optional<ProviderError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<Case> foreign_refs{
      {"sync events", [&] { return failure(run(lp().sync_events(foreign("calendar"), {}, year()))); }},
      {"save into",
       [&] { return failure(run(lp().save_event(foreign("calendar"), event("u"), {}, false))); }},
      {"save over",
       [&] { return failure(run(lp().save_event(calendar(), event("u"), foreign(mine.remote_id), false))); }},
      {"import", [&] { return failure(run(lp().import_event(foreign("calendar"), event("u"), "u"))); }},
      {"export", [&] { return failure(run(lp().export_event(foreign(mine.remote_id)))); }},
      {"delete", [&] { return failure(run(lp().delete_event(foreign(mine.remote_id), false))); }},
      {"sync contacts", [&] { return failure(run(lp().sync_contacts(foreign("contacts"), {}))); }},
      {"save contact",
       [&] { return failure(run(lp().save_contact(foreign("contacts"), card("c", "C"), {}))); }},
      {"export contact", [&] { return failure(run(lp().export_contact(foreign(contact.remote_id)))); }},
      {"delete contact", [&] { return failure(run(lp().delete_contact(foreign(contact.remote_id)))); }},
  };
  for (const Case& c : foreign_refs) EXPECT_EQ(c.call(), denied) << c.name;
  // Still one row each: the refused saves added nothing and the refused deletes took nothing away.
  EXPECT_EQ(event_rows(), 1);
  EXPECT_EQ(contact_rows(), 1);

  // An item's remote id is the decimal text of its row id, leading zeros allowed, nothing else.
  for (const std::string bad :
       {"", "0", "+5", "-3", " 5", "5a", "99999999999999999999", "9223372036854775808"}) {
    // The last text is 2^63, one more than a signed 64-bit number holds. Overflowing ids must end
    // as not found and must not wrap round to some other row.
    EXPECT_EQ(run(lp().export_event(item(bad))).error(), ProviderError::not_found()) << bad;
    EXPECT_EQ(run(lp().delete_contact(item(bad))).error(), ProviderError::not_found()) << bad;
  }
  // For row 1 this asks for "001" and must reach the same event.
  EXPECT_EQ(*run(lp().export_event(item("00" + mine.remote_id))), event("uid-1"));
  // A well-formed id without a row gives the same error as a malformed one, and so does an unknown
  // collection below.
  EXPECT_EQ(run(lp().export_event(item("999999"))).error(), ProviderError::not_found());
  EXPECT_EQ(run(lp().sync_events(item("nowhere"), {}, year())).error(), ProviderError::not_found());
  EXPECT_EQ(run(lp().save_contact(item("nowhere"), card("c", "C"), {})).error(), ProviderError::not_found());
}

// Runs a table of saves and imports in order, where a UID that is already stored leads to its
// existing row.
TEST_F(LocalCollectionsTest, EventWritesAreKeyedByUidAndRecurrenceIdentity) {
  // Each step runs on the store the steps before it left; `expect` is the error's display text, or
  // empty for success, and `rows` the number of event rows afterwards.
  RemoteRef first;
  struct Step {
    const char* name;
    std::function<std::expected<RemoteRef, ProviderError>()> call;
    std::string expect;
    std::int64_t rows;
  };
  // Builds a step that must meet a stored event: a new import is turned into an error and fails
  // the step. The inner lambda copies `uid` and `text`, because the arguments may be gone by the
  // time the step runs.
  auto imported = [&](std::string uid, const std::string& text) {
    return [this, uid, text]() -> std::expected<RemoteRef, ProviderError> {
      auto outcome = QP_TRY(run(lp().import_event(calendar(), text, uid)));
      if (outcome.is_imported()) return std::unexpected(ProviderError::protocol("expected existing"));
      return outcome.remote();
    };
  };
  const std::string conflict = ProviderError::conflict().display_text();
  // The lambdas capture `first` by reference. It is empty while the table is built and is filled
  // by the first successful step, before the conflict step reads it.
  const std::vector<Step> steps{
      {"new", [&] { return run(lp().save_event(calendar(), event("a", "First"), {}, false)); }, "", 1},
      {"same UID overwrites",
       [&] { return run(lp().save_event(calendar(), event("a", "Second"), {}, false)); }, "", 1},
      {"import keeps the stored one", imported("a", event("a", "Third")), "", 1},
      {"a save after the import overwrites",
       [&] { return run(lp().save_event(calendar(), event("a", "Fourth"), {}, false)); }, "", 1},
      {"existing of another UID",
       [&] { return run(lp().save_event(calendar(), event("b", "B"), first, false)); }, conflict, 1},
      {"expected UID differs", imported("other", event("a")),
       "Invalid data or provider response: Event UID mismatch", 1},
      {"two UIDs in one text",
       [&] {
         // UIDs x and y in one text would need two rows, while a save returns a single reference.
         return run(
             lp().save_event(calendar(), calendar_text(vevent("x", "X") + vevent("y", "Y")), {}, false));
       },
       "Invalid data or provider response: A provider item must contain one event UID", 1},
      {"malformed text", [&] { return run(lp().save_event(calendar(), "BEGIN:VCALENDAR\r\n", {}, false)); },
       "Invalid data or provider response: Expected one complete VCALENDAR", 1},
      {"existing names no row",
       [&] { return run(lp().save_event(calendar(), event("a"), item("999999"), false)); },
       ProviderError::not_found().display_text(), 1},
  };
  for (const Step& step : steps) {
    auto result = step.call();
    if (step.expect.empty()) {
      // Stops the test on failure, since the following steps count on the store this one leaves.
      ASSERT_TRUE(result) << step.name << ": " << result.error().display_text();
      // The first success fixes the reference, and later successes must return the same one, so
      // overwriting keeps the row.
      if (first.remote_id.empty()) first = *result;
      EXPECT_EQ(*result, first) << step.name;
      // Local saves hand back no revision.
      EXPECT_FALSE(result->remote_rev) << step.name;
    } else {
      ASSERT_FALSE(result) << step.name;
      EXPECT_EQ(result.error().display_text(), step.expect) << step.name;
    }
    // Checked after refused steps too, so a write that fails halfway would show as an extra row.
    EXPECT_EQ(event_rows(), step.rows) << step.name;
  }
  // The last written text is kept byte for byte, and so is the row's remote id.
  EXPECT_EQ(*run(lp().export_event(first)), event("a", "Fourth"));
  EXPECT_EQ(*run(lp().fetch_event(first)), event("a", "Fourth"));
  EXPECT_EQ(
      query_int("SELECT count(*) FROM events WHERE title='Fourth' AND remote_id='" + first.remote_id + "'"),
      1);
  // Only one blob reference is held by the row: the replaced texts gave theirs back.
  EXPECT_EQ(query_int("SELECT coalesce(sum(refcount),0) FROM blobs"), 1);
}

TEST_F(LocalCollectionsTest, SeriesAndOccurrencesShareOneRowPerKey) {
  // Weekly from 1 December with a count of 4 means 1, 8, 15 and 22 December. The override below
  // moves the one of 8 December to the 9th.
  const std::string series =
      vevent("s", "Series", "20261201T090000Z", "20261201T100000Z", "RRULE:FREQ=WEEKLY;COUNT=4\r\n");
  const std::string moved =
      vevent("s", "Moved", "20261209T090000Z", "20261209T100000Z", "RECURRENCE-ID:20261208T090000Z\r\n");
  // The moved occurrence stands first in the text. The row must still take its title and rule from
  // the series, so the order of the components must not decide.
  const RemoteRef whole = save(calendar_text(moved + series));
  EXPECT_EQ(
      query_int("SELECT count(*) FROM events WHERE uid='s' AND recurrence_id IS NULL AND title='Series' AND "
                "rrule='FREQ=WEEKLY;COUNT=4'"),
      1);
  // A text of occurrences only is keyed by the first one's identity.
  const std::string lone =
      vevent("o", "Lone", "20240310T093000Z", "20240310T100000Z", "RECURRENCE-ID:20240310T090000Z\r\n");
  // With no series in the text, the recurrence id 20240310T090000Z becomes part of the key and is
  // stored as 2024-03-10T09:00:00+00:00. The start, half an hour later, is not what identifies it.
  const RemoteRef occurrence = save(calendar_text(lone));
  EXPECT_NE(occurrence, whole);
  EXPECT_EQ(
      query_int("SELECT count(*) FROM events WHERE uid='o' AND recurrence_id='2024-03-10T09:00:00+00:00'"),
      1);
  // Same UID and same recurrence id, hence the same row again.
  EXPECT_EQ(save(calendar_text(lone)), occurrence);

  // A single event whose time zone carries yearly rules is not a series.
  const std::string zoned =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
      "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nBEGIN:"
      "STANDARD\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;"
      "BYDAY=-1SU\r\n"
      "END:STANDARD\r\nEND:VTIMEZONE\r\n" +
      vevent("z", "Zoned", "20261218T100000Z", "20261218T110000Z");
  save(calendar_text(zoned));
  // The two RRULE lines belong to the zone's DAYLIGHT and STANDARD parts. Taking either for the
  // event's own would turn one meeting into a yearly series.
  EXPECT_EQ(query_int("SELECT count(*) FROM events WHERE uid='z' AND rrule IS NULL AND rdates_json IS NULL"),
            1);
}

// A write rewrites the row's summary of the text (times, texts, zone, rule, added dates) and the reference to
// the text; what else the row holds is left as it was.
TEST_F(LocalCollectionsTest, AWriteRewritesOnlyTheRowsSummary) {
  // Both lines stay in the stored text, but the queries below expect the matching columns to be
  // left unset.
  const std::string people = "ATTENDEE;CN=Ann:mailto:ann@example.org\r\nSTATUS:TENTATIVE\r\n";
  const RemoteRef made =
      save(calendar_text(vevent("p", "People", "20261201T090000Z", "20261201T100000Z", people)));
  EXPECT_EQ(
      query_int("SELECT count(*) FROM events WHERE uid='p' AND title='People' AND attendees_json IS NULL "
                "AND status IS NULL AND remote_id='" +
                made.remote_id + "'"),
      1);
  // Values a save does not derive from the text are planted by hand, so the next save would reveal
  // itself if it cleared them.
  exec_sql("UPDATE events SET attendees_json='[]',reminders_json='[]' WHERE uid='p'");
  save(calendar_text(vevent("p", "Renamed", "20261202T090000Z", "20261202T100000Z", people)));
  // The expected start is day 335 counted from 1 January as day 0, which is 2 December, plus nine
  // hours: 20261202T090000Z.
  EXPECT_EQ(query_int("SELECT count(*) FROM events WHERE uid='p' AND title='Renamed' AND start_utc=" +
                      std::to_string(k2026 + 335 * 86'400 + 9 * 3600) +
                      " AND attendees_json='[]' AND reminders_json='[]' AND status IS NULL"),
            1);
}

TEST_F(LocalCollectionsTest, DeletingAnEventRemovesItsRowAndBlobReference) {
  const RemoteRef a = save(event("a"));
  ASSERT_TRUE(run(lp().delete_event(a, false)));
  EXPECT_EQ(event_rows(), 0);
  // The blob's reference must go together with the row, or the text would stay held with nothing
  // using it.
  EXPECT_EQ(query_int("SELECT coalesce(sum(refcount),0) FROM blobs"), 0);
  // Deleting twice is an error here, unlike removing a missing keychain entry.
  EXPECT_EQ(run(lp().delete_event(a, false)).error(), ProviderError::not_found());
  // The id is not handed out again.
  const RemoteRef b = save(event("a"));
  // Compared as numbers, because as text "10" sorts before "9". The table was empty in between,
  // yet the new row gets a higher id, so an old reference cannot come to mean a new event.
  EXPECT_GT(std::stoll(b.remote_id), std::stoll(a.remote_id));

  // A series whose moved occurrence is a record of its own is not deleted from under it.
  const RemoteRef series = save(
      calendar_text(vevent("m", "Series", "20261201T090000Z", "20261201T100000Z", "RRULE:FREQ=DAILY\r\n")));
  // Shares the UID of the series but has a recurrence id, so it becomes a second row.
  save(calendar_text(
      vevent("m", "Moved", "20261203T110000Z", "20261203T120000Z", "RECURRENCE-ID:20261203T090000Z\r\n")));
  const auto split = run(lp().delete_event(series, false));
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().display_text(), "Not supported: Deleting a series split across event records");
  // The refusal leaves both records in place.
  EXPECT_EQ(query_int("SELECT count(*) FROM events WHERE uid='m'"), 2);

  // A row whose content holds no reference of it is damaged bookkeeping: the row is kept, not deleted.
  const RemoteRef unretained = save(event("u"));
  // Sets the count to 0 while the row still points at the blob, a state in which giving back a
  // reference would go below zero.
  exec_sql("UPDATE blobs SET refcount=0 WHERE hash=(SELECT ical_blob_hash FROM events WHERE id=" +
           unretained.remote_id + ")");
  const auto refused = run(lp().delete_event(unretained, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProviderError::conflict());
  EXPECT_EQ(query_int("SELECT count(*) FROM events WHERE uid='u'"), 1);
}

// Follows contacts through save, overwrite, import and delete, with the UID as the key.
TEST_F(LocalCollectionsTest, ContactWritesStoreTheCardAsVersionFourKeyedByUid) {
  const RemoteRef ann = save_card(card("ann", "Ann", "3.0"));
  const std::string stored = *run(lp().export_contact(ann));
  // The card went in as version 3.0 and has to come out as 4.0. For this reason contacts are not
  // compared byte for byte with their input, as events are.
  EXPECT_TRUE(stored.starts_with("BEGIN:VCARD\r\nVERSION:4.0\r\n")) << stored;
  EXPECT_NE(stored.find("FN:Ann\r\n"), std::string::npos);
  EXPECT_EQ(*run(lp().fetch_contact(ann)), stored);
  EXPECT_EQ(query_int("SELECT count(*) FROM contacts WHERE display_name='Ann' AND remote_id='" +
                      ann.remote_id + "'"),
            1);

  // The same UID overwrites; `existing` must be the contact the UID names.
  EXPECT_EQ(save_card(card("ann", "Ann Smith")), ann);
  // Bob's UID names no stored contact, so passing Ann as the one to replace is a conflict and her
  // card stays as it is.
  EXPECT_EQ(run(lp().save_contact(book(), card("bob", "Bob"), ann)).error(), ProviderError::conflict());
  // The caller states the UID it expects; a card that says otherwise is refused before it is
  // matched with a stored contact.
  EXPECT_EQ(run(lp().import_contact(book(), card("ann", "Ann"), "bob")).error().display_text(),
            "Invalid data or provider response: Contact UID mismatch");
  EXPECT_EQ(contact_rows(), 1);

  // A card without UID is named by the digest of its text, and importing it again finds it.
  const std::string anonymous = card("", "Nobody");
  // The caller builds the name from the digest of the exact text. The same text gives the same
  // name, which is how the second import finds the first contact instead of adding another.
  const std::string uid = "urn:sha256:" + quillpost_contracts::identity::fingerprint_to_hex(
                                              quillpost_contracts::identity::fingerprint_of(anonymous));
  auto first = run(lp().import_contact(book(), anonymous, uid));
  ASSERT_TRUE(first) << first.error().display_text();
  EXPECT_TRUE(first->is_imported());
  auto again = run(lp().import_contact(book(), anonymous, uid));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_imported());
  EXPECT_EQ(again->remote(), first->remote());

  ASSERT_TRUE(run(lp().delete_contact(ann)));
  EXPECT_EQ(run(lp().delete_contact(ann)).error(), ProviderError::not_found());
  // Only the contact without a UID is left.
  EXPECT_EQ(contact_rows(), 1);
}

// Passes the checkpoint of one sync to a later one and checks which changes are told, and which
// tokens are still accepted at the end.
TEST_F(LocalCollectionsTest, EventChangesFollowTokensPerWindow) {
  // Returns the raw result, so the same helper serves for the expected conflicts.
  auto sync = [&](std::optional<std::string> token, support::DateRange range = year()) {
    return run(lp().sync_events(calendar(), std::move(token), range));
  };
  auto empty = sync(std::nullopt);
  ASSERT_TRUE(empty) << empty.error().display_text();
  EXPECT_TRUE(empty->created.empty() && empty->updated.empty() && empty->removed.empty());
  // An empty calendar has the token of an empty snapshot, so the token can be worked out from the
  // content.
  EXPECT_EQ(empty->checkpoint, quillpost_local::snapshot_token({}));

  const RemoteRef a = save(event("a"));
  const RemoteRef b = save(event("b"));
  auto t1 = sync(empty->checkpoint);
  ASSERT_TRUE(t1);
  // New events come in the order they were saved, and the comparison relies on that.
  EXPECT_EQ(ids_of(t1->created), (std::vector<std::string>{a.remote_id, b.remote_id}));
  EXPECT_EQ(t1->created.front().ical, event("a"));

  auto same = sync(t1->checkpoint);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->created.empty() && same->updated.empty() && same->removed.empty());
  // A sync that finds no change gives back the token it was asked with.
  EXPECT_EQ(same->checkpoint, t1->checkpoint);

  save(event("a", "Renamed"));
  ASSERT_TRUE(run(lp().delete_event(b, false)));
  // Moved out of the window: reported as removed; a series is reported whatever the window, and so is an
  // event with added dates only (here one inside the window).
  save(calendar_text(vevent("late", "Late", "20270301T100000Z", "20270301T110000Z")));
  // Starts in 2020, long before the window, but its rule has no end.
  const RemoteRef weekly = save(
      calendar_text(vevent("w", "Weekly", "20200101T100000Z", "20200101T110000Z", "RRULE:FREQ=WEEKLY\r\n")));
  // The base event is in 2020 as well; its added date, 5 November 2026, is what falls inside the
  // window.
  const RemoteRef added = save(calendar_text(
      vevent("r", "Added", "20200101T100000Z", "20200101T110000Z", "RDATE:20261105T100000Z\r\n")));
  auto t2 = sync(t1->checkpoint);
  ASSERT_TRUE(t2);
  // The event "late" starts on 1 March 2027, after the window ends, and so is missing from the
  // lists here.
  EXPECT_EQ(ids_of(t2->created), (std::vector<std::string>{weekly.remote_id, added.remote_id}));
  EXPECT_EQ(ids_of(t2->updated), std::vector<std::string>{a.remote_id});
  // Removed events are given as bare remote ids, since their rows are gone.
  EXPECT_EQ(t2->removed, std::vector<std::string>{b.remote_id});

  // Two distinct tokens stay valid; an older one, another window or an empty token is a conflict.
  save(event("c"));
  auto t3 = sync(t2->checkpoint);
  ASSERT_TRUE(t3);
  // Asking again with the token before the newest still works, so a caller that lost the last
  // answer can repeat the request.
  EXPECT_TRUE(sync(t2->checkpoint));
  EXPECT_EQ(sync(t1->checkpoint).error(), ProviderError::conflict());
  // Moving the start by one second already makes it another window, and a token is valid only for
  // the window it was made for.
  EXPECT_EQ(sync(t3->checkpoint, {DateTime{k2026 + 1, 0}, DateTime{k2027, 0}}).error(),
            ProviderError::conflict());
  // An empty string is a token that matches nothing. Only nullopt asks for a full listing.
  EXPECT_EQ(sync(std::string()).error(), ProviderError::conflict());
  // Repeated syncs must not pile up stored rows; old snapshots have to be dropped.
  EXPECT_LE(query_int("SELECT count(*) FROM settings WHERE key LIKE 'local-cal-%'"), 3);
}

TEST_F(LocalCollectionsTest, RowsSharingARemoteIdAreOneKeyAndAreAllReported) {
  const RemoteRef a = save(event("a"));
  const RemoteRef b = save(event("b"));
  // A row made elsewhere may carry the remote id of another one: one key, whose digest is the later row's.
  exec_sql("UPDATE events SET remote_id='" + a.remote_id + "' WHERE id=" + b.remote_id);
  auto first = run(lp().sync_events(calendar(), std::nullopt, year()));
  ASSERT_TRUE(first) << first.error().display_text();
  // The id of the first row appears twice and the second row's own id not at all, since listings
  // use the stored remote id.
  EXPECT_EQ(ids_of(first->created), (std::vector<std::string>{a.remote_id, a.remote_id}));
  ASSERT_EQ(first->created.size(), 2u);
  // The UIDs tell the two entries apart and show that neither row hides the other.
  EXPECT_EQ(first->created[0].uid, "a");
  EXPECT_EQ(first->created[1].uid, "b");

  // A change of the later row changes the key: both rows are reported again.
  save(event("b", "Renamed"));
  auto second = run(lp().sync_events(calendar(), first->checkpoint, year()));
  ASSERT_TRUE(second) << second.error().display_text();
  // Row a did not change itself, but it shares the changed key. The caller gets the full content
  // of that key again.
  EXPECT_EQ(ids_of(second->updated), (std::vector<std::string>{a.remote_id, a.remote_id}));
  EXPECT_TRUE(second->created.empty() && second->removed.empty());
}

TEST_F(LocalCollectionsTest, TheWindowTakesEventsEndingAtItsStartButNotThoseStartingAtItsEnd) {
  // Midnight UTC on 1 June 2026, which is 151 days after k2026.
  constexpr std::int64_t kJune1 = 1'780'272'000;
  struct Case {
    const char* uid;
    const char* start;
    const char* end;
    bool listed;
  };
  // The window is 1 June 00:00 to 2 June 00:00. An event ending exactly at its start is listed,
  // one beginning exactly at its end is not; the other two lie clearly inside and clearly before.
  const std::vector<Case> cases{
      {"ends-at-start", "20260531T230000Z", "20260601T000000Z", true},
      {"inside", "20260601T090000Z", "20260601T100000Z", true},
      {"starts-at-end", "20260602T000000Z", "20260602T010000Z", false},
      {"before", "20260530T090000Z", "20260530T100000Z", false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    const RemoteRef ref = save(calendar_text(vevent(c.uid, c.uid, c.start, c.end)));
    // Collected in the order of saving, which is also the order the sync must list them in.
    if (c.listed) expected.push_back(ref.remote_id);
  }
  auto day =
      run(lp().sync_events(calendar(), std::nullopt, {DateTime{kJune1, 0}, DateTime{kJune1 + 86'400, 0}}));
  ASSERT_TRUE(day) << day.error().display_text();
  EXPECT_EQ(ids_of(day->created), expected);
}

TEST_F(LocalCollectionsTest, LargeCollectionsAreReadPageByPage) {
  constexpr int kEvents = 1001;
  for (int i = 0; i < kEvents; ++i) save(event("bulk-" + std::to_string(i)));
  auto all = run(lp().sync_events(calendar(), std::nullopt, year()));
  ASSERT_TRUE(all) << all.error().display_text();
  EXPECT_EQ(all->created.size(), static_cast<std::size_t>(kEvents));
  // The total alone is not enough: reading one row twice and missing another still gives 1001. The
  // set of ids would then hold only 1000.
  std::set<std::string> distinct;
  for (const auto& e : all->created) distinct.insert(e.remote.remote_id);
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kEvents));
}

TEST_F(LocalCollectionsTest, UnreadableStoredTextIsLeftOutAndReported) {
  const RemoteRef a = save(event("a"));
  const RemoteRef b = save(event("b"));
  const RemoteRef ann = save_card(card("ann", "Ann"));
  // Both checkpoints are taken while the texts are still readable, so the later syncs compare the
  // damage with a good state.
  auto before = run(lp().sync_events(calendar(), std::nullopt, year()));
  ASSERT_TRUE(before);
  auto cards = run(lp().sync_contacts(book(), std::nullopt));
  ASSERT_TRUE(cards);
  EXPECT_EQ(cards->created.size(), 1u);

  corrupt("events", b);
  corrupt("contacts", ann);
  const RemoteRef c = save(event("c"));
  auto after = run(lp().sync_events(calendar(), before->checkpoint, year()));
  // One damaged item must not fail the whole sync; the new event c still has to get through.
  ASSERT_TRUE(after) << after.error().display_text();
  // The unreadable event is neither changed nor removed: the caller keeps its copy.
  EXPECT_EQ(ids_of(after->created), std::vector<std::string>{c.remote_id});
  EXPECT_TRUE(after->updated.empty() && after->removed.empty());
  // Listed separately by remote id, so the caller can tell damage from deletion.
  EXPECT_EQ(after->unreadable, std::vector<std::string>{b.remote_id});
  auto contacts_after = run(lp().sync_contacts(book(), cards->checkpoint));
  ASSERT_TRUE(contacts_after);
  EXPECT_TRUE(contacts_after->created.empty() && contacts_after->updated.empty() &&
              contacts_after->removed.empty());
  EXPECT_EQ(contacts_after->unreadable, std::vector<std::string>{ann.remote_id});

  // Reading it fails plainly; it can still be overwritten, and is then reported as changed.
  EXPECT_EQ(run(lp().export_event(b)).error().display_text(),
            "Invalid data or provider response: Stored item is not UTF-8");
  // Saving looks the event up by UID and does not need its old text, so the damaged row is reused
  // and keeps its reference.
  EXPECT_EQ(save(event("b", "Repaired")), b);
  auto repaired = run(lp().sync_events(calendar(), after->checkpoint, year()));
  ASSERT_TRUE(repaired);
  // Reported as updated rather than created: the checkpoint of the sync that found it unreadable
  // still knows the event.
  EXPECT_EQ(ids_of(repaired->updated), std::vector<std::string>{b.remote_id});
  EXPECT_TRUE(repaired->unreadable.empty());
  (void)a;
}

TEST_F(LocalCollectionsTest, CollectionsAreListedWithTheirStoredAttributes) {
  // Nothing has been saved at this point, so a newly opened core already offers one calendar and
  // one address book.
  auto calendars = run(lp().list_calendars());
  ASSERT_TRUE(calendars);
  ASSERT_EQ(calendars->size(), 1u);
  // Ties the listing to the fixture's helper: the reference the other tests write to is the one a
  // caller would find here.
  EXPECT_EQ(calendars->front().remote, calendar());
  EXPECT_EQ(calendars->front().name, "Calendar");
  EXPECT_TRUE(calendars->front().is_default);
  auto books = run(lp().list_address_books());
  ASSERT_TRUE(books);
  ASSERT_EQ(books->size(), 1u);
  EXPECT_EQ(books->front().remote, book());
  EXPECT_EQ(books->front().name, "Contacts");
}

}  // namespace
}  // namespace quillpost_core::testing
