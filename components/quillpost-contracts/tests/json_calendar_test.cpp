// JSON forms of events, calendars, attendees, reminders, recurrences and meeting links.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_outcomes.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_contracts/model/calendar.hpp"
#include "quillpost_contracts/model/event.hpp"

namespace quillpost_contracts::json {
namespace {

using test_helpers::kZeros;
using test_helpers::text_outcome;
using test_helpers::tree_outcome;

using identity::LocalId;
using namespace model;  // NOLINT(google-build-using-namespace): test brevity

// Sets identity, title and times and leaves the rest at its defaults. The end is 1800 seconds
// after the start, so the event runs from 08:00 to 08:30. Text, tree and array tests all compare
// against this value, so a change here must be matched in the stored text below.
Event bare_event() {
  Event e;
  e.id = LocalId::from_row(5);
  e.calendar_id = LocalId::from_row(2);
  e.remote = identity::RemoteRef{LocalId::from_row(1), "ev.ics", std::nullopt};
  e.uid = "uid-1";
  e.title = "Stand-up";
  e.start = DateTime{1714550400, 0};
  e.end = DateTime{1714552200, 0};
  return e;
}

// Lists the members in field order, with defaults spelled out, such as status "Confirmed" and
// transparency "Busy". The error cases are made by editing this text, so its member names and
// punctuation matter beyond the golden comparison.
const std::string kBareEventText =
    R"({"id":"5","calendar_id":"2","remote":{"account_id":"1","remote_id":"ev.ics","remote_rev":null},"uid":"uid-1",)"
    R"("ical_blob_ref":)" +
    kZeros +
    R"(,"title":"Stand-up","description":"","location":"","start":"2024-05-01T08:00:00Z",)"
    R"("end":"2024-05-01T08:30:00Z","all_day":false,"tz":null,"recurrence":null,"recurrence_id":null,)"
    R"("master_id":null,"organizer":null,"attendees":[],"my_partstat":null,"reminders":[],"status":"Confirmed",)"
    R"("transparency":"Busy","meet":null,"attachments":[],"etag":null,"os_index_state":null,"os_index_at":null})";

TEST(JsonEvent, GoldenWithEveryOptionalAbsentReadsBackUnchanged) {
  EXPECT_EQ(to_json_text(bare_event()), kBareEventText);
  EXPECT_EQ(read_json<Event>(kBareEventText).value(), bare_event());
  // The same text goes through the tree as well, since the text reader and the tree reader are
  // separate entry points that must agree on valid input.
  EXPECT_EQ(from_tree<Event>(parse_tree(kBareEventText).value()).value(), bare_event());

  std::string tree_text = dump_tree(to_tree(bare_event()));
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // tree text begins with these members. Sorting puts all_day first, where the direct text starts
  // with id.
  EXPECT_EQ(tree_text.rfind(R"({"all_day":false,"attachments":[],"attendees":[],"calendar_id":"2",)", 0), 0u);
  EXPECT_NE(tree_text.find(R"("tz":null,"uid":"uid-1"})"), std::string::npos);
}

TEST(JsonEvent, GoldenWithEveryMemberSet) {
  Event e = bare_event();
  e.all_day = true;
  e.tz = "Europe/Berlin";
  // The extra date is 86400 seconds after the event's start, hence 2024-05-02T08:00:00Z. The
  // second list, of excluded dates, stays empty and is written as [].
  e.recurrence = Recurrence{"FREQ=WEEKLY;BYDAY=MO", {DateTime{1714636800, 0}}, {}};
  e.recurrence_id = "20240501T080000Z";
  e.master_id = LocalId::from_row(4);
  e.organizer = Address{"Ann", "ann@example.org"};
  e.attendees = {Attendee{Address{std::nullopt, "bob@example.org"}, AttendeeKind::Individual,
                          AttendeeRole::Required, PartStat::NeedsAction, true}};
  e.my_partstat = PartStat::Accepted;
  // The lead time is signed: the second reminder uses -30 to show that a negative value survives
  // writing and reading.
  e.reminders = {Reminder{15, std::nullopt}, Reminder{-30, "after"}};
  e.status = EventStatus::Tentative;
  e.transparency = Transparency::Free;
  e.meet = MeetLink{MeetProvider::Other, "https://meet.example.org/x", std::nullopt};
  // The etag's own quotes are part of its value, so they must come out escaped in the JSON text
  // and be restored on reading.
  e.etag = "\"e1\"";
  e.os_index_state = OsIndexState::Indexed;
  // The second number is nanoseconds: 5,000,000 is five milliseconds, written as .005Z. Whole
  // seconds, as in the other times here, are written without a fraction.
  e.os_index_at = DateTime{1714550400, 5'000'000};
  const std::string text = to_json_text(e);
  // The searched part runs from tz to the closing brace, so it also fixes which member comes last.
  // Most enums here keep their variant names, but the index state is written in lower case. On
  // failure the whole text is printed.
  EXPECT_NE(
      text.find(
          R"("tz":"Europe/Berlin","recurrence":{"rrule":"FREQ=WEEKLY;BYDAY=MO","rdates":["2024-05-02T08:00:00Z"],"exdates":[]},)"
          R"("recurrence_id":"20240501T080000Z","master_id":"4","organizer":{"name":"Ann","email":"ann@example.org"},)"
          R"("attendees":[{"address":{"name":null,"email":"bob@example.org"},"kind":"Individual","role":"Required","partstat":"NeedsAction","rsvp":true}],)"
          R"("my_partstat":"Accepted","reminders":[{"minutes_before":15,"description":null},{"minutes_before":-30,"description":"after"}],)"
          R"("status":"Tentative","transparency":"Free","meet":{"provider":"Other","url":"https://meet.example.org/x","room_id":null},)"
          R"("attachments":[],"etag":"\"e1\"","os_index_state":"indexed","os_index_at":"2024-05-01T08:00:00.005Z"})"),
      std::string::npos)
      << text;
  // Reading back compares whole events, so the members before tz, such as all_day, are covered too
  // even though the search above starts after them.
  EXPECT_EQ(read_json<Event>(text).value(), e);
  EXPECT_EQ(from_tree<Event>(to_tree(e)).value(), e);
  auto tree = to_tree(e);
  // Sorting applies inside nested objects as well: email comes before name here, although the
  // direct text writes name first.
  EXPECT_EQ(
      dump_tree(tree["attendees"][0]),
      R"({"address":{"email":"bob@example.org","name":null},"kind":"Individual","partstat":"NeedsAction","role":"Required","rsvp":true})");
  EXPECT_EQ(dump_tree(tree["reminders"][0]), R"({"description":null,"minutes_before":15})");
  EXPECT_EQ(dump_tree(tree["recurrence"]),
            R"({"exdates":[],"rdates":["2024-05-02T08:00:00Z"],"rrule":"FREQ=WEEKLY;BYDAY=MO"})");
  EXPECT_EQ(dump_tree(tree["meet"]),
            R"({"provider":"Other","room_id":null,"url":"https://meet.example.org/x"})");
}

// The stored event with one member replaced (or removed when `value` is empty).
std::string event_with(std::string_view name, std::string_view value) {
  std::string text = kBareEventText;
  // The quotes and colon are part of the search key, so "id" cannot match inside "calendar_id".
  // The first match is taken, which for id is the event's own member, as it opens the text.
  std::string key = "\"" + std::string(name) + "\":";
  auto at = text.find(key);
  auto end = at + key.size();
  // Counts the brackets opened since the value began, so that commas inside a list or object do
  // not end it. Quotes are not tracked, so the values scanned must hold no brackets or commas
  // within strings.
  int depth = 0;
  while (end < text.size()) {
    char c = text[end];
    if (c == '{' || c == '[') ++depth;
    // A closing bracket at depth 0 belongs to the event itself, which means the value was the last
    // member. For "reminders":[] the depth goes to 1 and back to 0, and the scan stops at the
    // comma after it.
    if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
    ++end;
  }
  if (value.empty()) {
    // Removes the comma before the member: dropping attachments leaves "meet":null,"etag":null.
    // The first member has a brace before it instead, so the comma after it goes. Either way
    // exactly one separator disappears and the text stays valid JSON.
    std::size_t from = at > 0 && text[at - 1] == ',' ? at - 1 : at;
    std::size_t to = (from == at && end < text.size() && text[end] == ',') ? end + 1 : end;
    return text.erase(from, to - from);
  }
  // The value is inserted as raw JSON. Callers must therefore quote strings themselves, and may
  // append further members after a comma, as the extra and repeated member cases do.
  return text.replace(at + key.size(), end - at - key.size(), value);
}

TEST(JsonEvent, ReaderErrorTable) {
  struct Case {
    std::string input;
    std::string expected;  // tree reader
  };
  // Rows cover a required list, an optional member left out or null, wrong types, unknown variants
  // and rules of the value types. "<read>" marks success. The link row needs the delimiter x,
  // because its text contains a parenthesis followed by a quote, which would end a plain raw
  // string.
  const Case cases[] = {
      {event_with("attachments", ""), "missing field `attachments`"},
      {event_with("os_index_state", ""), "<read>"},
      {event_with("tz", "null"), "<read>"},
      {event_with("title", "null"), "invalid type: null, expected a string"},
      {event_with("all_day", "\"true\""), "invalid type: string \"true\", expected a boolean"},
      {event_with("status", "\"confirmed\""),
       "unknown variant `confirmed`, expected one of `Tentative`, `Confirmed`, `Cancelled`"},
      {event_with("id", "\"0\""), "ID must be a positive SQLite row ID"},
      {event_with("my_partstat", "\"Maybe\""),
       "unknown variant `Maybe`, expected one of `NeedsAction`, `Accepted`, `Declined`, `Tentative`, "
       "`Delegated`"},
      {event_with("start", "\"2024-05-01\""), "premature end of input"},
      {event_with("meet", R"x({"provider":"Other","url":"javascript:alert(1)"})x"),
       "Meeting links must use HTTPS"},
      {R"({"sequence":3,"title":"x"})", "missing field `id`"},
      {"42", "invalid type: integer `42`, expected struct Event"},
  };
  for (const auto& c : cases) {
    // Each input must parse as JSON first; a syntax error stops the test here, so the errors
    // compared below come from converting the tree to an event.
    auto tree = parse_tree(c.input);
    ASSERT_TRUE(tree.has_value()) << c.input;
    auto r = from_tree<Event>(*tree);
    EXPECT_EQ(r ? std::string("<read>") : r.error().text, c.expected) << c.input;
  }
  // The extra member is skipped by both readers; the text reader also sees a repeated member.
  std::string with_extra = event_with("etag", R"("a","sequence":{"n":[1]})");
  EXPECT_TRUE(read_json<Event>(with_extra).has_value());
  // Builds a text with etag twice, first "a" and then "b". The text reader refuses it and gives a
  // position, while the parsed tree has already merged the two members and keeps "b".
  std::string twice = event_with("etag", R"("a","etag":"b")");
  EXPECT_EQ(read_json<Event>(twice).error().text, "duplicate field `etag`");
  EXPECT_TRUE(read_json<Event>(twice).error().has_position());
  EXPECT_EQ(from_tree<Event>(parse_tree(twice).value()).value().etag, "b");
}

TEST(JsonEvent, ArrayFormMayStopBeforeTheIndexMembers) {
  auto tree = to_tree(bare_event());
  // Field order, as the array form needs it.
  std::string fields[] = {"id",           "calendar_id", "remote",      "uid",           "ical_blob_ref",
                          "title",        "description", "location",    "start",         "end",
                          "all_day",      "tz",          "recurrence",  "recurrence_id", "master_id",
                          "organizer",    "attendees",   "my_partstat", "reminders",     "status",
                          "transparency", "meet",        "attachments", "etag",          "os_index_state",
                          "os_index_at"};
  // Joins the values of the first n fields without their names. The name list has 26 entries, so n
  // must not exceed 26, and the order must follow the event's fields because position is all that
  // identifies a value here.
  auto array_of = [&](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += dump_tree(tree[fields[i]]);
    }
    return out + "]";
  };
  // With 24 elements both index members are missing, with 25 only the last one. They read as
  // absent, which is what the bare event holds, so the results compare equal.
  EXPECT_EQ(read_json<Event>(array_of(24)).value(), bare_event());
  EXPECT_EQ(read_json<Event>(array_of(25)).value(), bare_event());
  EXPECT_EQ(from_tree<Event>(parse_tree(array_of(26)).value()).value(), bare_event());
  // At 23 elements the etag is missing too. It is optional in the object form, but in the array
  // form its place must be filled, if only with null.
  EXPECT_EQ(tree_outcome<Event>(array_of(23)), "invalid length 23, expected struct Event with 26 elements");
  std::string too_long = array_of(26);
  // Inserting at size minus one puts the text just before the closing bracket, making a 27th
  // element.
  too_long.insert(too_long.size() - 1, ",1");
  // The tree reader knows the full length and reports 27. The text reader stops after the 26th
  // element and complains about what follows, so the two messages differ for the same input.
  EXPECT_EQ(tree_outcome<Event>(too_long), "invalid length 27, expected fewer elements in array");
  EXPECT_EQ(read_json<Event>(too_long).error().text, "trailing characters");
  std::string trailing_comma = array_of(26);
  trailing_comma.insert(trailing_comma.size() - 1, ",");
  EXPECT_EQ(read_json<Event>(trailing_comma).error().text, "trailing comma");
}

TEST(JsonCalendar, GoldenAndReader) {
  // The values follow field order. The sync token and the owner are absent and must be written as
  // null.
  Calendar c{LocalId::from_row(2),
             LocalId::from_row(1),
             "Work",
             "#ff0000",
             identity::RemoteRef{LocalId::from_row(1), "/cal/work/", "t"},
             std::nullopt,
             true,
             true,
             false,
             std::nullopt};
  const std::string text =
      R"({"id":"2","account_id":"1","name":"Work","colour":"#ff0000","remote":{"account_id":"1","remote_id":"/cal/work/","remote_rev":"t"},)"
      R"("sync_token":null,"is_default":true,"can_write":true,"is_shared":false,"owner":null})";
  EXPECT_EQ(to_json_text(c), text);
  EXPECT_EQ(read_json<Calendar>(text).value(), c);
  // The second text in a row is either the value written out again or the error. The first row
  // leaves out sync_token and owner, which read as null, and gives remote as an array, which is
  // written back as an object. Nine array elements are refused even though the missing tenth,
  // owner, is optional.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":"2","account_id":"1","name":"W","colour":"","remote":["1","r",null],"is_default":false,"can_write":false,"is_shared":true})",
       R"({"id":"2","account_id":"1","name":"W","colour":"","remote":{"account_id":"1","remote_id":"r","remote_rev":null},"sync_token":null,"is_default":false,"can_write":false,"is_shared":true,"owner":null})"},
      {R"({"id":"2","account_id":"1","name":"W","colour":"","remote":["1","r",null],"is_default":false,"can_write":false})",
       "missing field `is_shared`"},
      {R"(["2","1","W","c",["1","r",null],null,true,true,true])",
       "invalid length 9, expected struct Calendar with 10 elements"},
      {"[]", "invalid length 0, expected struct Calendar with 10 elements"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(tree_outcome<Calendar>(input), expected) << input;
}

TEST(JsonAttendee, ReaderTable) {
  // In the object form a missing kind becomes "Individual", and an unknown member such as comment
  // is skipped. The array form has no such default: all five elements are needed. When address,
  // role and others are missing together, the error names address, the first in field order.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"address":{"email":"a@b"},"role":"Chair","partstat":"Accepted","rsvp":false})",
       R"({"address":{"name":null,"email":"a@b"},"kind":"Individual","role":"Chair","partstat":"Accepted","rsvp":false})"},
      {R"({"address":{"email":"a@b"},"role":"Chair","partstat":"Accepted","rsvp":false,"comment":"x"})",
       R"({"address":{"name":null,"email":"a@b"},"kind":"Individual","role":"Chair","partstat":"Accepted","rsvp":false})"},
      {R"({"address":{"email":"a@b"},"role":"Chair","partstat":"Accepted"})", "missing field `rsvp`"},
      {R"({"partstat":"Accepted","rsvp":true})", "missing field `address`"},
      {R"([["n","a@b"],"Room","Optional","Declined",true])",
       R"({"address":{"name":"n","email":"a@b"},"kind":"Room","role":"Optional","partstat":"Declined","rsvp":true})"},
      {R"([["n","a@b"],"Room","Optional","Declined"])",
       "invalid length 4, expected struct Attendee with 5 elements"},
      {R"([["n","a@b"]])", "invalid length 2, expected struct Attendee with 5 elements"},
      {R"([["n","a@b"],"Room","Optional","Declined",true,1])",
       "invalid length 6, expected fewer elements in array"},
      {R"("a@b")", "invalid type: string \"a@b\", expected struct Attendee"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(tree_outcome<Attendee>(input), expected) << input;
  // A single attendee object is not accepted in place of a list of one.
  EXPECT_EQ(tree_outcome<std::vector<Attendee>>(R"({"address":{"email":"a@b"}})"),
            "invalid type: map, expected a sequence");
  // A text that gives "partstat" twice reaches the tree reader with the second value.
  EXPECT_EQ(
      tree_outcome<Attendee>(
          R"({"address":{"email":"a@b"},"role":"Chair","partstat":"Accepted","partstat":"Declined","rsvp":false})"),
      R"({"address":{"name":null,"email":"a@b"},"kind":"Individual","role":"Chair","partstat":"Declined","rsvp":false})");
}

TEST(JsonReminder, ReaderTable) {
  // 2147483647 is the largest i32, and one more is an invalid value, whereas 10.5 is an invalid
  // type. The description may be left out of an object but not of an array, so [15] fails and
  // [15,null] is read.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"minutes_before":-30})", R"({"minutes_before":-30,"description":null})"},
      {R"({"minutes_before":2147483647})", R"({"minutes_before":2147483647,"description":null})"},
      {R"({"minutes_before":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"minutes_before":10.5})", "invalid type: floating point `10.5`, expected i32"},
      {R"({"description":"x"})", "missing field `minutes_before`"},
      {"[15]", "invalid length 1, expected struct Reminder with 2 elements"},
      {"[15,null]", R"({"minutes_before":15,"description":null})"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(tree_outcome<Reminder>(input), expected) << input;
}

TEST(JsonRecurrence, ReaderTable) {
  EXPECT_EQ(to_json_text(Recurrence{}), R"({"rrule":null,"rdates":[],"exdates":[]})");
  // Both date lists are required even when empty; only the rule may be left out. An empty rule
  // string stays distinct from null. Dates are converted to UTC, so 10:00 at +02:00 becomes
  // 08:00Z, and the equal date after it is kept, not merged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"rrule":"FREQ=DAILY"})", "missing field `rdates`"},
      {R"({"rrule":"FREQ=DAILY","rdates":[]})", "missing field `exdates`"},
      {R"({})", "missing field `rdates`"},
      {R"({"rdates":[],"exdates":[]})", R"({"rrule":null,"rdates":[],"exdates":[]})"},
      {R"({"rrule":null,"rdates":[],"exdates":[]})", R"({"rrule":null,"rdates":[],"exdates":[]})"},
      {R"({"rrule":"","rdates":[],"exdates":[]})", R"({"rrule":"","rdates":[],"exdates":[]})"},
      {R"({"rdates":null,"exdates":[]})", "invalid type: null, expected a sequence"},
      {R"({"rdates":[5],"exdates":[]})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"rdates":["soon"],"exdates":[]})", "input contains invalid characters"},
      {R"({"rdates":["2024-05-01T10:00:00+02:00","2024-05-01T08:00:00Z"],"exdates":[]})",
       R"({"rrule":null,"rdates":["2024-05-01T08:00:00Z","2024-05-01T08:00:00Z"],"exdates":[]})"},
      {R"(["FREQ=DAILY",[],[]])", R"({"rrule":"FREQ=DAILY","rdates":[],"exdates":[]})"},
      {R"(["FREQ=DAILY",[]])", "invalid length 2, expected struct Recurrence with 3 elements"},
      {R"(["FREQ=DAILY",[],[],[]])", "invalid length 4, expected fewer elements in array"},
      {R"("FREQ=DAILY")", "invalid type: string \"FREQ=DAILY\", expected struct Recurrence"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(tree_outcome<Recurrence>(input), expected) << input;
  EXPECT_EQ(tree_outcome<std::optional<Recurrence>>("null"), "null");
  // Column 21 is the opening bracket of the fourth list: the text reader has its three elements by
  // column 19 and finds a comma at 20 where the array should close.
  EXPECT_EQ(text_outcome<Recurrence>(R"(["FREQ=DAILY",[],[],[]])"),
            "trailing characters at line 1 column 21");
}

TEST(JsonMeetLink, ReaderTableWithTheHttpsRule) {
  EXPECT_EQ(to_json_text(MeetLink{MeetProvider::Other, "https://m.example/x", std::nullopt}),
            R"({"provider":"Other","url":"https://m.example/x","room_id":null})");
  // Rows that pass show that unknown members are skipped and that a missing room is written as
  // null, while an empty room stays an empty string. The https refusals include an empty link and
  // an https link with a control character in it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"provider":"Other","url":"https://m.example/x"})",
       R"({"provider":"Other","url":"https://m.example/x","room_id":null})"},
      {R"({"provider":"Other","url":"https://m.example/x","extra":1})",
       R"({"provider":"Other","url":"https://m.example/x","room_id":null})"},
      {R"({"provider":"Corvane","url":"https://m.example/x","room_id":"r1"})",
       R"({"provider":"Corvane","url":"https://m.example/x","room_id":"r1"})"},
      {R"(["Other","https://m.example/x",null])",
       R"({"provider":"Other","url":"https://m.example/x","room_id":null})"},
      {R"({"room_id":"r"})", "missing field `provider`"},
      {R"({"provider":"Other"})", "missing field `url`"},
      {R"({"provider":"Zoom","url":"https://m"})", "unknown variant `Zoom`, expected `Corvane` or `Other`"},
      {R"(["Other","https://m.example/x"])", "invalid length 2, expected struct MeetLink with 3 elements"},
      {"7", "invalid type: integer `7`, expected struct MeetLink"},
      // A link reaches a Join button: only https links are read.
      {R"x({"provider":"Other","url":"javascript:alert(1)"})x", "Meeting links must use HTTPS"},
      {R"({"provider":"Other","url":"http://m.example/x"})", "Meeting links must use HTTPS"},
      {R"({"provider":"Other","url":""})", "Meeting links must use HTTPS"},
      {"{\"provider\":\"Other\",\"url\":\"https://m.example/\\u0007\"}", "Meeting links must use HTTPS"},
      // Beyond the https rule the url and room are read as they are.
      {R"({"provider":"Corvane","url":"https://m.example/x"})",
       R"({"provider":"Corvane","url":"https://m.example/x","room_id":null})"},
      {R"({"provider":"Other","url":"https://m.example/x","room_id":""})",
       R"({"provider":"Other","url":"https://m.example/x","room_id":""})"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(tree_outcome<MeetLink>(input), expected) << input;
  // The prefix is 18 characters, so the link has 9018. It must come back whole, neither cut nor
  // refused for its length.
  const std::string long_url = "https://m.example/" + std::string(9000, 'a');
  EXPECT_EQ(tree_outcome<MeetLink>(R"({"provider":"Other","url":")" + long_url + "\"}"),
            R"({"provider":"Other","url":")" + long_url + R"(","room_id":null})");
  EXPECT_EQ(tree_outcome<std::optional<MeetLink>>("null"), "null");
}

}  // namespace
}  // namespace quillpost_contracts::json
