/*
 * Tests the calendar model and the scheduling support types: iCalendar words read into enums and
 * written back, reminder triggers, meeting links, out-of-office settings, type descriptions and
 * the stored JSON of attendees. Much of it is tables of inputs run in a loop, where a new case is
 * a new row and the text streamed into the assertion names the row that failed. The description
 * tests fill a registry first and then look types up by name, so they also cover types that are
 * reached only through fields.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "description_helpers.hpp"
#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_contracts/model/calendar.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/support/scheduling.hpp"

namespace quillpost_contracts::model {
namespace {

using test_helpers::field_names;
using test_helpers::registered;
using test_helpers::variant_names;

// --- attendee parameters: read as RFC 5545 asks ------------------------------------------------

TEST(AttendeeParameters, UnknownOrDifferentlyCasedValuesReadAsTheirDefault) {
  struct KindCase {
    std::string_view value;
    AttendeeKind kind;
  };
  // Case is ignored and surrounding quotes are dropped, so "ROOM" in quotes still reads as Room.
  // The match covers the whole word: ROOMS is not Room and falls back to Individual, as do empty
  // and unknown values.
  const KindCase kinds[] = {
      {"INDIVIDUAL", AttendeeKind::Individual},
      {"ROOM", AttendeeKind::Room},
      {"room", AttendeeKind::Room},
      {"Resource", AttendeeKind::Resource},
      {"\"ROOM\"", AttendeeKind::Room},
      {"GROUP", AttendeeKind::Individual},
      {"UNKNOWN", AttendeeKind::Individual},
      {"X-DISTRIBUTION-LIST", AttendeeKind::Individual},
      {"", AttendeeKind::Individual},
      {"ROOMS", AttendeeKind::Individual},
  };
  for (const auto& c : kinds) EXPECT_EQ(attendee_kind_from_ical(c.value), c.kind) << c.value;

  struct RoleCase {
    std::string_view value;
    AttendeeRole role;
  };
  const RoleCase roles[] = {
      {"CHAIR", AttendeeRole::Chair},
      {"chair", AttendeeRole::Chair},
      {"req-participant", AttendeeRole::Required},
      {"Opt-Participant", AttendeeRole::Optional},
      {"NON-PARTICIPANT", AttendeeRole::NonParticipant},
      {"X-OBSERVER", AttendeeRole::Required},
      {"", AttendeeRole::Required},
  };
  for (const auto& c : roles) EXPECT_EQ(role_from_ical(c.value), c.role) << c.value;

  struct PartStatCase {
    std::string_view value;
    PartStat partstat;
  };
  // COMPLETED and IN-PROCESS are values RFC 5545 defines for to-dos. PartStat has no counterpart
  // for them, so they read as NeedsAction like any unknown word.
  const PartStatCase partstats[] = {
      {"ACCEPTED", PartStat::Accepted},     {"accepted", PartStat::Accepted},
      {"Declined", PartStat::Declined},     {"TENTATIVE", PartStat::Tentative},
      {"delegated", PartStat::Delegated},   {"NEEDS-ACTION", PartStat::NeedsAction},
      {"COMPLETED", PartStat::NeedsAction}, {"IN-PROCESS", PartStat::NeedsAction},
      {"X-MAYBE", PartStat::NeedsAction},   {"", PartStat::NeedsAction},
  };
  for (const auto& c : partstats) EXPECT_EQ(partstat_from_ical(c.value), c.partstat) << c.value;
}

TEST(AttendeeParameters, EveryVariantReadsBackFromTheValueWrittenForIt) {
  for (auto k : {AttendeeKind::Individual, AttendeeKind::Room, AttendeeKind::Resource}) {
    EXPECT_EQ(attendee_kind_from_ical(to_ical_text(k)), k);
  }
  for (auto r :
       {AttendeeRole::Chair, AttendeeRole::Required, AttendeeRole::Optional, AttendeeRole::NonParticipant}) {
    EXPECT_EQ(role_from_ical(to_ical_text(r)), r);
  }
  for (auto p : {PartStat::NeedsAction, PartStat::Accepted, PartStat::Declined, PartStat::Tentative,
                 PartStat::Delegated}) {
    EXPECT_EQ(partstat_from_ical(to_ical_text(p)), p);
  }
  // Unknown text reads as Required or NeedsAction, so for these two the round trip above would
  // pass even with a misspelt word. Only comparing the exact text proves what is written.
  EXPECT_EQ(to_ical_text(AttendeeRole::Required), "REQ-PARTICIPANT");
  EXPECT_EQ(to_ical_text(PartStat::NeedsAction), "NEEDS-ACTION");
}

TEST(EventProperties, StatusAndTransparencyDefaultWhenEmptyAndNameNothingElse) {
  EXPECT_EQ(event_status_from_ical(""), EventStatus::Confirmed);
  EXPECT_EQ(event_status_from_ical("TENTATIVE"), EventStatus::Tentative);
  EXPECT_EQ(event_status_from_ical("CANCELLED"), EventStatus::Cancelled);
  // Unlike the attendee parameters, an unknown word gives nullopt and not the default, so a caller
  // can tell DRAFT from an empty value, which reads as Confirmed.
  EXPECT_EQ(event_status_from_ical("DRAFT"), std::nullopt);
  EXPECT_EQ(transparency_from_ical(""), Transparency::Busy);
  EXPECT_EQ(transparency_from_ical("TRANSPARENT"), Transparency::Free);
  EXPECT_EQ(transparency_from_ical("OPAQUE"), Transparency::Busy);
  EXPECT_EQ(transparency_from_ical("SEMI"), std::nullopt);
  for (auto s : {EventStatus::Tentative, EventStatus::Confirmed, EventStatus::Cancelled}) {
    EXPECT_EQ(event_status_from_ical(to_ical_text(s)), s);
  }
  for (auto t : {Transparency::Free, Transparency::Busy})
    EXPECT_EQ(transparency_from_ical(to_ical_text(t)), t);
}

TEST(Reminder, TriggerTextCoversTheWholeRange) {
  struct Case {
    std::int32_t minutes;
    std::string_view trigger;
  };
  // Minutes count back from the start, while a negative iCalendar duration means before it, so the
  // sign flips: 15 becomes -PT15M and -5 becomes PT5M. Zero is written without a sign.
  const Case cases[] = {
      {15, "-PT15M"},
      {-5, "PT5M"},
      {0, "PT0M"},
      {1, "-PT1M"},
      {INT32_MAX, "-PT2147483647M"},
      // The magnitude of the most negative value does not fit in 32 bits.
      {INT32_MIN, "PT2147483648M"},
  };
  for (const auto& c : cases) EXPECT_EQ(reminder_trigger_text(c.minutes), c.trigger) << c.minutes;
}

// --- meeting links ----------------------------------------------------------------------------

struct MeetCase {
  std::string name;
  MeetLink link;
  // This is only a view, so the text it refers to must outlive the vector that meet_cases returns.
  std::string_view refusal;  // empty when the link passes
};

std::vector<MeetCase> meet_cases() {
  const std::string room(32, 'a');
  // The prefix is 25 bytes long, so the whole URL has exactly kMeetUrlMaxBytes bytes. The row that
  // appends one more x is then the shortest length that must be refused.
  const std::string long_url = "https://meet.example.com/" + std::string(kMeetUrlMaxBytes - 25, 'x');
  // Leaves the room empty because a link of provider Other must not have one; with a room it is
  // refused as kMeetProviderRoomMismatch.
  auto other = [](std::string url) { return MeetLink{MeetProvider::Other, std::move(url), std::nullopt}; };
  // The expected reasons also fix the order of the checks. Length and control characters come
  // before the URL form: a space in the path gives kMeetLinkNotHttps, but a tab gives
  // kCalendarPropertyInvalid. The URL form comes before the match of provider and room, as the
  // last row shows. A room that is present but empty counts as an invalid property, not as a
  // missing room. The scheme has to be lower case, and a host is required even when user info or a
  // port is given.
  return {
      {"plain https", other("https://meet.example.com/abc?pwd=1#x"), {}},
      {"own service", {MeetProvider::Corvane, "https://meet.example.com/" + room, room}, {}},
      {"port and ipv6", other("https://[2001:db8::1]:8443/room"), {}},
      {"port", other("https://meet.example.com:443"), {}},
      {"longest url", other(long_url), {}},
      {"url one byte too long", other(long_url + "x"), kCalendarPropertyInvalid},
      {"empty url", other(""), kCalendarPropertyInvalid},
      {"script", other("javascript:alert(document.cookie)"), kMeetLinkNotHttps},
      {"local file", other("file:///etc/passwd"), kMeetLinkNotHttps},
      {"plain http", other("http://meet.example.com/a"), kMeetLinkNotHttps},
      {"custom scheme", other("corvane-meet://join/abc"), kMeetLinkNotHttps},
      {"upper-case scheme", other("HTTPS://meet.example.com/a"), kMeetLinkNotHttps},
      {"scheme only", other("https://"), kMeetLinkNotHttps},
      {"no host", other("https:///path"), kMeetLinkNotHttps},
      {"user info without host", other("https://user@/path"), kMeetLinkNotHttps},
      {"port without host", other("https://:443/path"), kMeetLinkNotHttps},
      {"port not a number", other("https://meet.example.com:44a/"), kMeetLinkNotHttps},
      {"empty ipv6 literal", other("https://[]/x"), kMeetLinkNotHttps},
      {"blank", other("https://meet.example.com/a b"), kMeetLinkNotHttps},
      {"no-break space", other("https://meet.example.com/a\u00a0b"), kMeetLinkNotHttps},
      {"ideographic space", other("https://meet.example.com/a\u3000"), kMeetLinkNotHttps},
      {"tab is a control character", other("https://meet.example.com/a\tb"), kCalendarPropertyInvalid},
      {"line feed", other("https://meet.example.com/\njavascript:x"), kCalendarPropertyInvalid},
      {"C1 control", other("https://meet.example.com/\u0085"), kCalendarPropertyInvalid},
      {"own service without room",
       {MeetProvider::Corvane, "https://meet.example.com/a", std::nullopt},
       kMeetProviderRoomMismatch},
      {"other service with room",
       {MeetProvider::Other, "https://meet.example.com/a", room},
       kMeetProviderRoomMismatch},
      {"empty room", {MeetProvider::Corvane, "https://meet.example.com/a", ""}, kCalendarPropertyInvalid},
      {"longest room",
       {MeetProvider::Corvane, "https://meet.example.com/a", std::string(kMeetRoomMaxBytes, 'r')},
       {}},
      {"room too long",
       {MeetProvider::Corvane, "https://meet.example.com/a", std::string(kMeetRoomMaxBytes + 1, 'r')},
       kCalendarPropertyInvalid},
      {"room with line feed",
       {MeetProvider::Corvane, "https://meet.example.com/a", "ab\ncd"},
       kCalendarPropertyInvalid},
      // The scheme is checked before the provider, as the event writer does.
      {"bad scheme and bad provider", {MeetProvider::Corvane, "ftp://x", std::nullopt}, kMeetLinkNotHttps},
  };
}

// The three entry points have to agree on each row: check_meet_link reports the reason, create
// returns the link or the same reason, and accept_meet_link turns a refusal into nullopt. A rule
// added to just one of them fails here.
TEST(MeetLink, OneCheckForEveryLinkWhereverItComesFrom) {
  for (const auto& c : meet_cases()) {
    auto checked = check_meet_link(c.link);
    auto created = MeetLink::create(c.link.provider, c.link.url, c.link.room_id);
    auto accepted = accept_meet_link(c.link);
    if (c.refusal.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
      // Has to be an ASSERT because the next line dereferences created. It leaves the whole test,
      // so the rows after a failing one are not run.
      ASSERT_TRUE(created.has_value()) << c.name;
      EXPECT_EQ(*created, c.link) << c.name;
      EXPECT_EQ(accepted, c.link) << c.name;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error(), c.refusal) << c.name;
      ASSERT_FALSE(created.has_value()) << c.name;
      EXPECT_EQ(created.error(), c.refusal) << c.name;
      EXPECT_EQ(accepted, std::nullopt) << c.name;
    }
  }
  EXPECT_EQ(accept_meet_link(std::nullopt), std::nullopt);
}

// --- descriptions -----------------------------------------------------------------------------

using types::EnumDesc;
using types::FieldDesc;
using types::Marker;
using types::OptionalDesc;
using types::RecordDesc;
using types::ReferenceDesc;
using types::TypeRegistry;

// Throws for a missing name, so a renamed field fails the test with its name in the message. The
// result points into the record and is valid only as long as the registry that owns the
// description.
const FieldDesc& field_named(const RecordDesc& record, std::string_view name) {
  for (const auto& f : record.fields.fields) {
    if (f.name == name) return f;
  }
  throw std::runtime_error("no field " + std::string(name));
}

TEST(EventDescriptions, FieldsInOrderWithTheDefaultMarkersWhereReadersNeedThem) {
  TypeRegistry registry;
  // These two calls are the only registrations in this test. Attendee, MeetLink and the enums
  // looked up below are present because fields refer to them.
  types::describe_use<Event>(registry);
  types::describe_use<Calendar>(registry);

  const auto& event = std::get<RecordDesc>(registered(registry, "Event").description->kind);
  // Comparing whole vectors checks the order as well as the names, so adding, removing or moving a
  // field of Event means changing this list too.
  EXPECT_EQ(field_names(event),
            (std::vector<std::string>{
                "id",           "calendar_id", "remote",      "uid",           "ical_blob_ref",
                "title",        "description", "location",    "start",         "end",
                "all_day",      "tz",          "recurrence",  "recurrence_id", "master_id",
                "organizer",    "attendees",   "my_partstat", "reminders",     "status",
                "transparency", "meet",        "attachments", "etag",          "os_index_state",
                "os_index_at"}));
  const std::vector<Marker> default_marker{{"default", "true"}};
  for (const auto& f : event.fields.fields) {
    // Just these two fields may be missing from the input. The others are compared with an empty
    // list, so a default marker added to one of them fails as well.
    bool defaulted = f.name == "os_index_state" || f.name == "os_index_at";
    EXPECT_EQ(f.markers, defaulted ? default_marker : std::vector<Marker>{}) << f.name;
    EXPECT_FALSE(f.optional) << f.name;
  }
  const auto& meet = std::get<OptionalDesc>(field_named(event, "meet").type->kind);
  EXPECT_EQ(std::get<ReferenceDesc>(meet.inner->kind).path, "quillpost_contracts::model::MeetLink");
  EXPECT_FALSE(std::get<ReferenceDesc>(meet.inner->kind).is_inline);

  const auto& attendee = std::get<RecordDesc>(registered(registry, "Attendee").description->kind);
  EXPECT_EQ(field_names(attendee), (std::vector<std::string>{"address", "kind", "role", "partstat", "rsvp"}));
  EXPECT_EQ(field_named(attendee, "kind").markers, default_marker);
  EXPECT_TRUE(field_named(attendee, "role").markers.empty());
  // A reader fills a missing default-marked member from a value-initialised record.
  EXPECT_EQ(Attendee{}.kind, AttendeeKind::Individual);
  EXPECT_EQ(Event{}.os_index_state, std::nullopt);

  const auto& calendar = std::get<RecordDesc>(registered(registry, "Calendar").description->kind);
  EXPECT_EQ(field_names(calendar),
            (std::vector<std::string>{"id", "account_id", "name", "colour", "remote", "sync_token",
                                      "is_default", "can_write", "is_shared", "owner"}));

  struct EnumCase {
    std::string_view name;
    std::vector<std::string> variants;
  };
  const EnumCase enums[] = {
      {"AttendeeKind", {"Individual", "Room", "Resource"}},
      {"AttendeeRole", {"Chair", "Required", "Optional", "NonParticipant"}},
      {"PartStat", {"NeedsAction", "Accepted", "Declined", "Tentative", "Delegated"}},
      {"EventStatus", {"Tentative", "Confirmed", "Cancelled"}},
      {"Transparency", {"Free", "Busy"}},
      {"MeetProvider", {"Corvane", "Other"}},
  };
  for (const auto& c : enums) {
    const auto& e = std::get<EnumDesc>(registered(registry, c.name).description->kind);
    EXPECT_EQ(variant_names(e), c.variants) << c.name;
    // A rename rule would appear as a marker on the enum, so an empty list also shows that these
    // enums have none.
    EXPECT_TRUE(e.markers.empty()) << c.name;
  }
  // registered throws for an unknown name, so this loop also proves that all twelve types were
  // registered, including Reminder and Recurrence, which are not looked up elsewhere in this test.
  for (std::string_view name :
       {"Calendar", "Event", "Attendee", "AttendeeKind", "AttendeeRole", "PartStat", "Reminder",
        "EventStatus", "Transparency", "Recurrence", "MeetLink", "MeetProvider"}) {
    EXPECT_EQ(registered(registry, name).doc, "") << name;
  }
}

}  // namespace
}  // namespace quillpost_contracts::model

namespace quillpost_contracts::support {
namespace {

TEST(OofSettings, ReplyTextLimitsCountBytesNulAndBlankness) {
  struct Case {
    std::string name;
    bool enabled;
    std::string text;
    bool acceptable;
  };
  std::string three_byte_chars;
  // The euro sign takes three bytes in UTF-8, so the text has 30000 characters but 90000 bytes,
  // and the byte count is what the limit applies to.
  for (int i = 0; i < 30000; ++i) three_byte_chars += "\u20ac";
  // The texts with a NUL need an explicit length, because building a string from a bare literal
  // stops at the first NUL; "away", the NUL and "now" make 8. A NUL is refused even while the
  // reply is disabled, whereas blank text is refused only while it is enabled. Blank includes
  // Unicode spaces such as U+00A0 and U+2003.
  const Case cases[] = {
      {"longest", true, std::string(kOofMaxTextBytes, 'a'), true},
      {"one byte too long", true, std::string(kOofMaxTextBytes + 1, 'a'), false},
      {"30000 characters of three bytes", true, three_byte_chars, false},
      {"NUL inside", true, std::string("away\0now", 8), false},
      {"NUL while disabled", false, std::string("\0", 1), false},
      {"blank while enabled", true, " \t\r\n", false},
      {"no-break spaces while enabled", true, "\u00a0\u2003", false},
      {"empty while enabled", true, "", false},
      {"blank while disabled", false, "  ", true},
      {"text", true, "I am away until Monday.", true},
  };
  for (const auto& c : cases) {
    OofSettings settings;
    settings.enabled = c.enabled;
    settings.text = c.text;
    EXPECT_EQ(oof_reply_text_is_acceptable(settings), c.acceptable) << c.name;
  }
}

TEST(OofSettings, PeriodIsCompleteAndInOrderOrAbsent) {
  const auto t1 = DateTime{1'700'000'000, 0};
  const auto t2 = DateTime{1'700'086'400, 0};
  struct Case {
    std::optional<DateTime> from, to;
    bool valid;
  };
  // A period has both ends or neither, and the end must be strictly later than the start: t1 to t1
  // is refused just like t2 to t1.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true}, {t1, t2, true},  {t1, std::nullopt, false},
      {std::nullopt, t2, false},          {t1, t1, false}, {t2, t1, false},
  };
  // The period rule does not depend on the enabled flag, so a half-open period is refused for a
  // disabled reply too.
  for (bool enabled : {true, false}) {
    for (const auto& c : cases) {
      // The values are matched to the members by position, so reordering the members of
      // OofSettings would change what this line sets.
      OofSettings settings{enabled, c.from, c.to, "", "away", std::nullopt};
      EXPECT_EQ(oof_period_is_valid(settings), c.valid);
    }
  }
}

TEST(SchedulingDescriptions, FourSupportRecordsWithoutMarkers) {
  types::TypeRegistry registry;
  types::describe_use<FreeBusy>(registry);
  types::describe_use<OofSettings>(registry);
  types::describe_use<DirectoryEntry>(registry);
  struct Case {
    std::string_view name;
    std::size_t fields;
  };
  // DateRange is not described above; it is registered because one of the three described records
  // refers to it.
  for (const auto& c :
       {Case{"FreeBusy", 2}, Case{"DateRange", 2}, Case{"OofSettings", 6}, Case{"DirectoryEntry", 4}}) {
    const auto* entry = registry.find("quillpost_contracts::support::" + std::string(c.name));
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->doc, "");
    const auto& record = std::get<types::RecordDesc>(entry->description->kind);
    ASSERT_EQ(record.fields.fields.size(), c.fields) << c.name;
    for (const auto& f : record.fields.fields) EXPECT_TRUE(f.markers.empty()) << c.name << "." << f.name;
  }
}

}  // namespace
}  // namespace quillpost_contracts::support

namespace quillpost_contracts::model {
namespace {

// Kind, role and partstat keep the defaults of Attendee, which the stored JSON below shows as
// Individual, Required and NeedsAction.
Attendee attendee(std::optional<std::string> name, std::string email, bool rsvp = false) {
  Attendee out;
  out.address = {std::move(name), std::move(email)};
  out.rsvp = rsvp;
  return out;
}

TEST(AttendeeStoredJson, IsFixedByteForByte) {
  Attendee chair = attendee("Ann \"A\" Lee", "ann@example.com", true);
  // Sets values other than the defaults, so a writer that ignored one of these members could not
  // produce the second text.
  chair.kind = AttendeeKind::Room;
  chair.role = AttendeeRole::Chair;
  chair.partstat = PartStat::Delegated;
  const auto texts = write_attendee_stored_json({attendee(std::nullopt, "a@b"), chair});
  ASSERT_EQ(texts.size(), 2u);
  // A missing name is written as null and not left out. Enums use their variant names, such as
  // Delegated, and not the iCalendar words, and the members follow the order of the Attendee
  // description. Adjacent raw strings join into one text, so no line break is expected between
  // them.
  EXPECT_EQ(texts[0], R"({"address":{"name":null,"email":"a@b"},"kind":"Individual","role":"Required",)"
                      R"("partstat":"NeedsAction","rsvp":false})");
  EXPECT_EQ(texts[1],
            R"({"address":{"name":"Ann \"A\" Lee","email":"ann@example.com"},"kind":"Room","role":"Chair",)"
            R"("partstat":"Delegated","rsvp":true})");
  EXPECT_TRUE(write_attendee_stored_json({}).empty());
}

TEST(AttendeeStoredJson, AttendeesDifferingOnlyInRsvpDifferOnlyThere) {
  const auto texts =
      write_attendee_stored_json({attendee("Bo", "bo@x", false), attendee("Bo", "bo@x", true)});
  auto differing = texts[0];
  // Replaces the first "false" in the text, which must be the rsvp value, so the name and address
  // used here may not contain that word. If it were absent, replace would throw std::out_of_range.
  differing.replace(differing.find("false"), 5, "true");
  EXPECT_EQ(differing, texts[1]);
}

}  // namespace
}  // namespace quillpost_contracts::model
