// JSON forms of the enumerations and tagged variants: names, shapes and reader texts.

#include <gtest/gtest.h>

#include <string>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/model/task.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_contracts/support/compose_options.hpp"

namespace quillpost_contracts::json {
namespace {

using namespace model;  // NOLINT(google-build-using-namespace): test brevity
using support::Credentials;

// What the reader makes of the input: its compact text when read, else the error. Both
// readers run; the tree reader's text is returned after checking the text reader agrees on
// everything but the position.
template <class T>
std::string outcome(std::string_view input) {
  std::string from_text;
  auto text = read_json<T>(input);
  if (text) {
    // A type for which `NeverWritten` holds gets a fixed marker in place of its text. Because the
    // test is `if constexpr`, the `to_json_text` call is not instantiated for such a type, so the
    // helper still compiles for it.
    if constexpr (reflect::NeverWritten<T>) {
      from_text = "<read>";
    } else {
      from_text = to_json_text(*text);
    }
  } else {
    from_text = text.error().text;
  }
  // Input that is not JSON ends here with one fixed string, whatever the text reader said. The
  // wording for malformed text therefore has to be checked by calling `read_json` directly, as the
  // last test does.
  auto tree = parse_tree(input);
  if (!tree) return "<tree failed>";
  auto read = from_tree<T>(*tree);
  std::string from_tree_reader;
  if (read) {
    if constexpr (reflect::NeverWritten<T>) {
      from_tree_reader = "<read>";
    } else {
      from_tree_reader = to_json_text(*read);
    }
  } else {
    from_tree_reader = read.error().text;
  }
  // The comparison is skipped for input holding a `{`, since the readers word some object refusals
  // differently. For `{"Normal":null,"High":null}` the tree reader gives "expected map with a
  // single key", while the text reader stops at the comma with "expected value". For such rows the
  // expected text in the tables is the tree reader's.
  if (from_text != from_tree_reader && input.find('{') == std::string_view::npos) {
    ADD_FAILURE() << input << ": text reader gave " << from_text << ", tree reader " << from_tree_reader;
  }
  return from_tree_reader;
}

TEST(JsonEnums, UnitVariantsAreStringsAndNamesMatchByteForByte) {
  // A variant without data has two accepted spellings, the bare string and an object with one null
  // member, and both are written back as the bare string. In the object form the content must be
  // null: `0` and `{}` are refused by type, and an object with no member or two is refused before
  // its content matters.
  const std::pair<std::string_view, std::string_view> importance[] = {
      {R"("Low")", R"("Low")"},
      {R"({"Normal":null})", R"("Normal")"},
      {R"("low")", "unknown variant `low`, expected one of `Low`, `Normal`, `High`"},
      {R"({"Normal":0})", "invalid type: integer `0`, expected unit"},
      {R"({"Normal":{}})", "invalid type: map, expected unit"},
      {R"({"Normal":null,"High":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [input, expected] : importance) EXPECT_EQ(outcome<Importance>(input), expected) << input;

  EXPECT_EQ(outcome<AccountKind>(R"("Imap")"), R"("Imap")");
  // The round trip above would also pass if reading and writing shared the same wrong name, so
  // this line ties the text to the enumerator itself.
  EXPECT_EQ(read_json<AccountKind>(R"("Imap")").value(), AccountKind::Imap);
  EXPECT_EQ(
      outcome<AccountKind>(R"("imap")"),
      "unknown variant `imap`, expected one of `Corvane`, `ExchangeEws`, `MicrosoftGraph`, `Imap`, `CalDav`, "
      "`Pop3`, `Gmail`, `Local`");
  // The wording of the refusal depends on how many names there are: two are joined with "or",
  // while the longer lists above are introduced by "one of".
  EXPECT_EQ(outcome<Transparency>(R"("free")"), "unknown variant `free`, expected `Free` or `Busy`");
  // A bare `Importance` refuses null, as the table shows. Wrapped in an optional, null becomes the
  // empty value and is written as null again.
  EXPECT_EQ(outcome<std::optional<Importance>>("null"), "null");
  EXPECT_EQ(outcome<std::optional<Importance>>(R"("High")"), R"("High")");
}

// The letter case of the names belongs to each enumeration: `JobState` has `cancelled` where
// `TaskStatus` has `Cancelled`. Nothing in the text says which enumeration is meant, so the type
// asked for has to select the names; `"Tentative"` is read for both `EventStatus` and `PartStat`.
TEST(JsonEnums, LowerCaseEnumerationsAndNamesSharedBetweenEnumerations) {
  EXPECT_EQ(to_json_text(FolderRole::Inbox), R"("inbox")");
  EXPECT_EQ(to_json_text(JobState::Cancelled), R"("cancelled")");
  EXPECT_EQ(to_json_text(OsIndexState::None), R"("none")");
  EXPECT_EQ(outcome<FolderRole>(R"("inbox")"), R"("inbox")");
  EXPECT_EQ(outcome<FolderRole>(R"("Inbox")"),
            "unknown variant `Inbox`, expected one of `inbox`, `drafts`, `sent`, `junk`, `trash`, `archive`, "
            "`outbox`, "
            "`all`, `flagged`, `important`");
  EXPECT_EQ(outcome<JobState>(R"("queued")"), R"("queued")");
  EXPECT_EQ(outcome<JobState>(R"("Queued")"),
            "unknown variant `Queued`, expected one of `queued`, `running`, `paused`, `failed`, `done`, "
            "`cancelled`");
  EXPECT_EQ(outcome<OsIndexState>(R"("None")"),
            "unknown variant `None`, expected one of `none`, `indexed`, `stale`");
  EXPECT_EQ(outcome<EventStatus>(R"("Tentative")"), R"("Tentative")");
  EXPECT_EQ(outcome<PartStat>(R"("Tentative")"), R"("Tentative")");
  EXPECT_EQ(outcome<TaskStatus>(R"("Cancelled")"), R"("Cancelled")");
  EXPECT_EQ(outcome<MeetProvider>(R"("Corvane")"), R"("Corvane")");
  EXPECT_EQ(outcome<support::SenderMode>(R"("SendAs")"), R"("SendAs")");
  EXPECT_EQ(outcome<AttendeeKind>(R"("Room")"), R"("Room")");
}

// The day count accepts 0 to 65535 with both ends included. One step outside, 65536 or -1, is an
// "invalid value", since the kind of number is right but the range is not. A fraction or a quoted
// number is an "invalid type".
TEST(JsonEnums, SyncWindowDaysIsAU16) {
  EXPECT_EQ(to_json_text(SyncWindow::last_days(30)), R"({"Days":30})");
  EXPECT_EQ(to_json_text(SyncWindow::all()), R"("All")");
  // The tree writer is separate from the text writer, so the same value is checked through both.
  EXPECT_EQ(dump_tree(to_tree(SyncWindow::last_days(30))), R"({"Days":30})");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("All")", R"("All")"},
      {R"({"All":null})", R"("All")"},
      {R"({"Days":0})", R"({"Days":0})"},
      {R"({"Days":65535})", R"({"Days":65535})"},
      {R"({"Days":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"Days":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"Days":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"Days":"30"})", "invalid type: string \"30\", expected u16"},
      {R"("Days")", "invalid type: unit variant, expected newtype variant"},
      {R"("days")", "unknown variant `days`, expected `Days` or `All`"},
  };
  // The last two rows differ in kind. `"Days"` names a known variant but lacks its number, so the
  // complaint is about shape; `"days"` matches no name at all.
  for (const auto& [input, expected] : cases) EXPECT_EQ(outcome<SyncWindow>(input), expected) << input;
}

// The two variants treat their text differently. A date is kept as given, so even `next tuesday`
// passes through unchanged. An instant is parsed and moved to UTC: 10:00 at +02:00 comes back as
// 08:00Z, and the offset that was sent is lost.
TEST(JsonEnums, TaskDateKeepsDateTextsAndConvertsInstantsToUtc) {
  EXPECT_EQ(to_json_text(TaskDate::date("2024-05-31")), R"({"Date":"2024-05-31"})");
  // 1714550400 seconds after the Unix epoch is 08:00 UTC on 1 May 2024. With the second member at
  // zero, no fraction is written.
  EXPECT_EQ(to_json_text(TaskDate::instant(DateTime{1714550400, 0})),
            R"({"Instant":"2024-05-01T08:00:00Z"})");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"Date":"2024-05-31"})", R"({"Date":"2024-05-31"})"},
      {R"({"Date":"next tuesday"})", R"({"Date":"next tuesday"})"},
      {R"({"Date":5})", "invalid type: integer `5`, expected a string"},
      {R"({"Instant":"2024-05-01T10:00:00+02:00"})", R"({"Instant":"2024-05-01T08:00:00Z"})"},
      {R"({"Instant":"2024-05-01"})", "premature end of input"},
      {R"({"Instant":"2024-05-01T08:00:00+24:00"})", "input is out of range"},
      {R"({"Instant":5})", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"("Date")", "invalid type: unit variant, expected newtype variant"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(outcome<TaskDate>(input), expected) << input;
  EXPECT_EQ(outcome<std::optional<TaskDate>>("null"), "null");
}

// One type can take two shapes in JSON: states without data are bare strings, states with a text
// are objects with one member. Code that consumes these values must test for both shapes.
TEST(JsonEnums, VariantsWithDataWrittenAsOneMemberObjects) {
  EXPECT_EQ(to_json_text(AccountStatus::error("Login failed")), R"({"Error":"Login failed"})");
  EXPECT_EQ(to_json_text(AccountStatus::connected()), R"("Connected")");
  EXPECT_EQ(to_json_text(JobItemState::failed("disk full")), R"({"Failed":"disk full"})");
  EXPECT_EQ(to_json_text(JobItemState::skipped("duplicate")), R"({"Skipped":"duplicate"})");
  EXPECT_EQ(to_json_text(JobItemState::source_deleted()), R"("SourceDeleted")");
  EXPECT_EQ(dump_tree(to_tree(JobItemState::failed("x"))), R"({"Failed":"x"})");
}

TEST(JsonEnums, CredentialsAreReadAsStructVariantsAndNeverWritten) {
  // This constant makes `outcome` return `<read>` for credentials. If it stopped holding, the
  // build would fail here, before any row could put a password into a result text.
  static_assert(reflect::NeverWritten<Credentials>);
  // An unknown member such as `realm` is skipped, which is why `{"token":"t"}` is reported as a
  // missing `access_token` and not as an unknown name. Struct variants need an object, so the bare
  // name and a plain string are both refused.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("None")", "<read>"},
      {R"({"None":null})", "<read>"},
      {R"({"None":{}})", "invalid type: map, expected unit"},
      {R"("Password")", "invalid type: unit variant, expected struct variant"},
      {R"({"Password":"secret"})", "invalid type: string \"secret\", expected struct variant"},
      {R"({"Password":{"username":"u"}})", "missing field `password`"},
      {R"({"Password":{"password":"p"}})", "missing field `username`"},
      {R"({"Password":{"username":"u","password":"p","realm":"x"}})", "<read>"},
      {R"({"Password":{"username":"u","password":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"Bearer":{"token":"t"}})", "missing field `access_token`"},
      {R"("password")", "unknown variant `password`, expected one of `None`, `Password`, `Bearer`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {"7", "invalid type: integer `7`, expected string or map"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(outcome<Credentials>(input), expected) << input;

  // The table can show that credentials were read but not what they hold, so the members are
  // compared here, one variant through each reader.
  auto password = from_tree<Credentials>(*parse_tree(R"({"Password":{"username":"u","password":"p"}})"));
  ASSERT_TRUE(password.has_value());
  // `if_password` returns a pointer that is dereferenced below, so this has to be an `ASSERT`,
  // which leaves the test when the pointer is null.
  ASSERT_NE(password->if_password(), nullptr);
  EXPECT_EQ(password->if_password()->username, "u");
  EXPECT_EQ(password->if_password()->password, "p");
  auto bearer = read_json<Credentials>(R"({ "Bearer" : { "access_token" : "t" } })");
  ASSERT_TRUE(bearer.has_value());
  // With `EXPECT_TRUE` over `==`, a failure prints the expression and not the two credential
  // values.
  EXPECT_TRUE(*bearer == Credentials::bearer("t"));
}

// `outcome` drops the text reader's positions, so they are checked here. Columns count from 1: in
// `{"Normal":null,"High":null}` the comma after the first content is character 15, and that is
// where reading stops, without looking at the second name.
TEST(JsonEnums, TextReaderRefusesAnythingButTheClosingBraceAfterTheContent) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"Normal":null,"High":null})", "expected value at line 1 column 15"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"Normal":null)", "EOF while parsing an object at line 1 column 14"},
      {R"({"Normal" null})", "expected `:` at line 1 column 11"},
      {R"( {"Normal":nul})", "expected ident at line 1 column 15"},
  };
  for (const auto& [input, expected] : cases) {
    auto r = read_json<Importance>(input);
    ASSERT_FALSE(r.has_value()) << input;
    // `message()` includes the line and column, unlike the `text` member used in `outcome`.
    EXPECT_EQ(r.error().message(), expected) << input;
  }
  EXPECT_EQ(read_json<Importance>(R"( { "High" : null } )").value(), Importance::High);
}

}  // namespace
}  // namespace quillpost_contracts::json
