// Meeting links: new rooms from the random source, the link an assistant request asks for, and adding a
// room to a stored appointment.

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/calendars/calendar/meet.hpp"
#include "quillpost_store/blob_store.hpp"

namespace quillpost_core::testing {
namespace {

namespace cal = quillpost_core::calendar;
namespace meet = quillpost_core::meet;
namespace model = quillpost_contracts::model;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;

// A source that gives the same byte everywhere, so that a room is known in advance.
meet::RandomFill constant(std::uint8_t value) {
  // The value is captured by copy, so the returned source still works after this function has
  // ended.
  return [value](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), value);
    return true;
  };
}

// Reports failure and leaves the bytes untouched, so a caller that ignored the result would build
// a room from whatever its buffer held. The tests expect an error instead.
bool failing(std::span<std::uint8_t>) { return false; }

// Expected links are built from the same host the code uses, so these tests do not depend on its
// value. The std::string makes the result usable with + between literals.
std::string host() { return std::string(meet::meet_host()); }

// The first two links are made without passing a source, which exercises the default one; the
// later calls pass their own to get a known room and a failure.
TEST(MeetLinkTest, NewRoomsAreRandomLowerCaseHex) {
  auto a = meet::new_meet_link();
  auto b = meet::new_meet_link();
  ASSERT_TRUE(a && b);
  for (const auto& link : {*a, *b}) {
    EXPECT_EQ(link.provider, model::MeetProvider::Corvane);
    ASSERT_TRUE(link.room_id);
    // 32 digits are 16 bytes written as two hex digits each.
    EXPECT_EQ(link.room_id->size(), 32u);
    EXPECT_EQ(link.room_id->find_first_not_of("0123456789abcdef"), std::string::npos) << *link.room_id;
    EXPECT_EQ(link.url, "https://" + host() + "/" + *link.room_id);
    EXPECT_TRUE(model::check_meet_link(link));
  }
  // With 128 random bits a chance repeat is not a practical concern, so equal rooms would mean the
  // default source repeats itself.
  EXPECT_NE(a->room_id, b->room_id);

  // High nibble first.
  auto known = meet::new_meet_link(constant(0x5c));
  // The two halves of 0x5c differ, which is what makes the digit order visible: low half first
  // would give c5c5 and so on.
  ASSERT_TRUE(known);
  EXPECT_EQ(known->room_id, "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c");

  // A source that returns false must end in an error, with no link built from unfilled bytes. The
  // error is marked as not worth retrying.
  auto broken = meet::new_meet_link(failing);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code.name(), "Protocol");
  EXPECT_EQ(broken.error().message, "The system could not generate a secure meeting link");
  EXPECT_FALSE(broken.error().retryable);
}

TEST(MeetLinkTest, RequestsSayWhichLinkTheyWant) {
  // Mixed case on purpose: new rooms are lower case, but a room found in a request is recognised
  // in either case and kept exactly as written.
  const std::string room = "0123456789ABCDEF0123456789abcdef";
  // The link that constant(0) leads to: sixteen zero bytes written as 32 zeros.
  const std::string fresh = "https://" + host() + "/" + std::string(32, '0');
  struct Case {
    std::string request;
    // The expected link's url ("" for none, "new" for a new room), its room, or the error text.
    std::string url;
    // Also decides the expected provider below: a link with a room is Corvane, one without is
    // Other.
    std::optional<std::string> room_id = std::nullopt;
    std::string error = "";
  };
  // Brackets and full stops around an address are dropped, and the same address twice counts as
  // one. On the own host, 31 or 33 digits do not make a room, so those links stay Other. Plain
  // http, an address with a user and password, and an overlong one are not taken as links, so the
  // words "video link" decide and a new room is made. Those words alone are not enough: "video
  // link please" gives nothing, while "address" is enough because it contains "add". A leading
  // "no" or "zonder" wins over a later "add" or "voeg".
  const std::vector<Case> cases = {
      {"Lunch with Anna, see https://meet.example.org/x.", "https://meet.example.org/x"},
      {"Agenda at (https://meet.example.org/abc).", "https://meet.example.org/abc"},
      {"Join https://" + host() + "/" + room + "?pwd=1 at ten", "https://" + host() + "/" + room + "?pwd=1",
       room},
      {"short https://" + host() + "/" + room.substr(1), "https://" + host() + "/" + room.substr(1)},
      {"long https://" + host() + "/" + room + "0", "https://" + host() + "/" + room + "0"},
      {"same https://a.example/m and again https://a.example/m", "https://a.example/m"},
      // A control character inside the word stays in the link as written; the parser takes the address.
      {"see https://x.example/a\x01b", "https://x.example/a\x01b"},
      {"two https://a.example/m https://" + host() + "/" + room, "", std::nullopt,
       "Include only the meeting link you want in the appointment"},
      {"http://plain.example/m add a video link", "new", std::string(32, '0')},
      {"https://user:pw@meet.example.org/m create meeting link", "new", std::string(32, '0')},
      {"https://" + std::string(2100, 'a') + ".example/ with video link", "new", std::string(32, '0')},
      {"Add a Video Link", "new", std::string(32, '0')},
      {"maak een vergaderlink voor morgen", "new", std::string(32, '0')},
      {"the meeting link address", "new", std::string(32, '0')},
      {"Add a video lin\xE2\x84\xAA", "new", std::string(32, '0')},  // KELVIN SIGN lower-cases to k
      {"no video link, add the agenda", ""},
      {"zonder vergaderlink graag, voeg agenda toe", ""},
      {"video link please", ""},
      {"create a meeting", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = meet::wants_meeting_link(c.request, constant(0));
    // A refused request holds no value, so the checks further down, which dereference the result,
    // have to be skipped.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.request;
      EXPECT_EQ(got.error().code.name(), "Protocol");
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.request << ": " << got.error().message;
    // Two layers are told apart here: the call succeeded, but the optional inside it is empty
    // because no link was asked for.
    if (c.url.empty()) {
      EXPECT_FALSE(*got) << c.request;
      continue;
    }
    ASSERT_TRUE(*got) << c.request;
    EXPECT_EQ((*got)->url, c.url == "new" ? fresh : c.url) << c.request;
    EXPECT_EQ((*got)->room_id, c.room_id) << c.request;
    EXPECT_EQ((*got)->provider, c.room_id ? model::MeetProvider::Corvane : model::MeetProvider::Other)
        << c.request;
  }
  // When the request asks for a new room, a failing source comes back as an error and is not
  // passed off as "no link wanted".
  auto broken = meet::wants_meeting_link("add a video link", failing);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "The system could not generate a secure meeting link");
}

// Fixture for appointments stored in the Local Folders calendar. Tests store one with create(),
// call add_meet_link on its id and read it back with load(), so they judge what was saved and not
// just what the call returned.
class AddMeetTest : public CoreFixture {
 protected:
  // The core has to be open first: both the account id and the query depend on it.
  AddMeetTest() {
    open_or_fail();
    calendar_id = LocalId::from_row(query_int("SELECT id FROM calendars WHERE account_id=" +
                                              std::to_string(core().local_folders().value())));
  }

  // Stores an appointment with one guest and returns it as saved, including the revision that
  // later comparisons start from.
  cal::EventDetail create(std::string description, std::string location,
                          std::optional<model::MeetLink> link = std::nullopt) {
    cal::EventDraft d;
    d.calendar_id = calendar_id;
    // The counter gives each appointment of a test its own token, beginning with
    // meet-token-1-0123456789, so one create() is not mistaken for a repeat of another.
    d.creation_token = "meet-token-" + std::to_string(++created) + "-0123456789";
    d.title = "Review";
    d.description = std::move(description);
    d.location = std::move(location);
    // 2026-03-10 from 10:00 to 11:00 UTC.
    d.start = DateTime{1'773'136'800, 0};
    d.end = DateTime{1'773'140'400, 0};
    model::Attendee guest;
    guest.address.email = "guest@corp.example";
    d.attendees.push_back(guest);
    d.meet = std::move(link);
    auto saved = run(cal::upsert_event(core(), std::move(d), false));
    EXPECT_TRUE(saved) << saved.error().message;
    // ASSERT macros cannot be used in a function that returns a value, so a failed save is
    // recorded above and an empty detail is returned in place of dereferencing the error.
    return saved ? *saved : cal::EventDetail{};
  }

  cal::EventDetail load(LocalId id) {
    auto got = run(cal::get_event(core(), id));
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : cal::EventDetail{};
  }

  LocalId calendar_id;
  int created = 0;
};

TEST_F(AddMeetTest, ARoomIsAddedOnceAndKeepsWhatTheAppointmentHad) {
  struct Case {
    std::string description;
    std::string location;
    std::string shown_description;  // "{url}" stands for the new link
    std::string shown_location;
  };
  // The join line is appended after a blank line if there is any description, and stands alone if
  // there is none. A description of a single newline counts as text, hence three newlines in the
  // last row. The link goes into the location only when that is empty; "Room 4" stays.
  const std::vector<Case> cases = {
      {"", "", "Join Corvane Meet: {url}", "{url}"},
      {"Bring numbers", "Room 4", "Bring numbers\n\nJoin Corvane Meet: {url}", "Room 4"},
      {"\n", "", "\n\n\nJoin Corvane Meet: {url}", "{url}"},
  };
  for (const Case& c : cases) {
    const auto stored = create(c.description, c.location);
    auto link = run(meet::add_meet_link(core(), stored.event.id));
    ASSERT_TRUE(link) << link.error().message;
    EXPECT_EQ(link->provider, model::MeetProvider::Corvane);
    // The room is random and known only after the call, so the expected text is completed here.
    // The 5 is the length of "{url}", and the text is taken by value so that the table row stays
    // as it is.
    auto expand = [&](std::string text) {
      if (auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, link->url);
      return text;
    };
    const auto saved = load(stored.event.id);
    EXPECT_EQ(saved.event.description, expand(c.shown_description));
    EXPECT_EQ(saved.event.location, expand(c.shown_location));
    EXPECT_EQ(saved.event.meet, *link);
    EXPECT_EQ(saved.event.attendees.size(), 1u);
    EXPECT_EQ(saved.event.title, "Review");
    EXPECT_EQ(saved.event.start, stored.event.start);
    // A changed revision shows that the appointment was really written; the second call below must
    // leave it alone.
    EXPECT_NE(saved.revision, stored.revision);

    // Asked again: the same room, and the appointment is not written again.
    auto again = run(meet::add_meet_link(core(), stored.event.id));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *link);
    EXPECT_EQ(load(stored.event.id).revision, saved.revision);
  }
}

TEST_F(AddMeetTest, RefusalsLeaveTheAppointmentAsItWas) {
  auto other =
      model::MeetLink::create(model::MeetProvider::Other, "https://meet.example.org/x", std::nullopt);
  ASSERT_TRUE(other);
  const auto with_other = create("", "", *other);
  auto refused = run(meet::add_meet_link(core(), with_other.event.id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.name(), "Protocol");
  EXPECT_EQ(refused.error().message, "This appointment already contains a meeting link");
  // An equal revision is the proof that nothing was saved, which the error alone would not show.
  EXPECT_EQ(load(with_other.event.id).revision, with_other.revision);

  const auto plain = create("", "");
  auto broken = run(meet::add_meet_link(core(), plain.event.id, failing));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "The system could not generate a secure meeting link");
  EXPECT_EQ(load(plain.event.id).revision, plain.revision);

  // No appointment with this id is created in the test.
  auto missing = run(meet::add_meet_link(core(), LocalId::from_row(987654)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code.name(), "NotFound");

  // The appointment changes between loading it and saving the link (the random source runs in between):
  // the save's conflict comes back and the other change stays.
  const auto racing = create("", "");
  // The random source doubles as a hook: add_meet_link calls it after loading the appointment, so
  // a write made here lands between load and save.
  auto change_meanwhile = [&](std::span<std::uint8_t> out) {
    auto bytes = quillpost_store::blobs::read_blob_limited(core().store(), racing.revision, 1 << 20);
    if (!bytes) return false;
    std::string text(bytes->begin(), bytes->end());
    const auto at = text.find("SUMMARY:Review");
    if (at == std::string::npos) return false;
    // 14 is the length of "SUMMARY:Review"; the replacement may be longer because the string
    // grows.
    text.replace(at, 14, "SUMMARY:Changed elsewhere");
    auto blob = quillpost_store::blobs::put_blob(
        core().store(),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!blob) return false;
    // Title column and stored text are changed together, so the row still agrees with its
    // iCalendar text and the later load sees a complete appointment.
    exec_sql("UPDATE events SET title='Changed elsewhere',ical_blob_hash=x'" +
             quillpost_contracts::identity::fingerprint_to_hex(*blob) +
             "' WHERE id=" + std::to_string(racing.event.id.value()));
    // The source must succeed, otherwise the call would end with the random source's error and
    // never reach the conflicting save.
    std::fill(out.begin(), out.end(), 1);
    return true;
  };
  auto conflict = run(meet::add_meet_link(core(), racing.event.id, change_meanwhile));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code.name(), "Conflict");
  const auto after = load(racing.event.id);
  EXPECT_EQ(after.event.title, "Changed elsewhere");
  // The refused save must not leave its link behind in the other version either.
  EXPECT_FALSE(after.event.meet);
}

}  // namespace
}  // namespace quillpost_core::testing
