// Argument decoding as the page meets it: each case is a call with a JSON payload and the exact answer.

#include <memory>
#include <string>

#include "bridge_fixture.hpp"
#include "quillpost_agents/agent_access_runtime.hpp"

namespace quillpost_ipc::testing {
namespace {

// One row of the tables below. The failure holds the plain text built by wrapped(), not yet quoted
// as JSON; the test body does that when it compares. The command is only a view, so it must point
// at storage that outlives the suite, which the string literals in the tables do.
struct Case {
  std::string_view command;
  std::string payload;
  /// The argument failure text, or empty when the arguments are read (the command then answers its
  /// "not available" record).
  std::string failure;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case. A
// failing row is then reported by its command and payload instead of by the bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.command << " " << c.payload; }

// The result is compared as text, so member order and spacing count. For "rules.list" the message
// reads "Not supported: rules.list is not available in Phase 0".
std::string unsupported_record(std::string_view command) {
  return std::string(R"({"code":"Unsupported","message":"Not supported: )") + std::string(command) +
         R"( is not available in Phase 0","retryable":false})";
}

// Builds the text around a reason: key "id" and command "agents_connection" give "invalid args
// `id` for command `agents_connection`: " and then the reason. The reason is added unchanged, so a
// reason that itself names the command must bring its own quotes.
std::string wrapped(std::string_view key, std::string_view command, std::string_view reason) {
  // A dotted name stands in double quotes inside the backticks, a name without a dot stands bare:
  // `"rules.list"` but `agents_connection`.
  std::string shown =
      command.find('.') == std::string_view::npos ? std::string(command) : "\"" + std::string(command) + "\"";
  return "invalid args `" + std::string(key) + "` for command `" + shown + "`: " + std::string(reason);
}

// Writes a JSON array of n numbers that are all 1 except the last, so a row can vary the length or
// spoil one element: (3, 256) gives [1,1,256], and n = 0 gives [].
std::string fingerprint_of_length(int n, int last = 1) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += std::to_string(i + 1 == n ? last : 1);
  }
  return out + "]";
}

// Taking the parameter interface beside BridgeFixture, rather than a parameterized base, lets the
// TEST_P tables and the plain TEST_F cases share one setup. The TEST_F cases have no parameter, so
// they must not call GetParam().
class ArgumentsTest : public BridgeFixture, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    // A failed assertion in here returns from install_core only and SetUp goes on, but GoogleTest
    // then skips the test body because a fatal failure was recorded.
    install_core();
    // Taken by the agent-access commands before their arguments; no case gets past those.
    bridge->install_agents(std::make_shared<quillpost_agents::AgentAccessRuntime>());
  }
};

TEST_P(ArgumentsTest, AnswersTheFirstFailureOrRunsTheBody) {
  const Case& c = GetParam();
  Answer answer = call(c.command, c.payload);
  // An empty failure does not ask for success. It accepts an ok answer, the exact Phase 0 record,
  // or another error that is not a JSON string.
  if (c.failure.empty()) {
    // Read: the body ran, and answered its own result or record (never an argument text).
    if (answer.ok) return;
    // Must be fatal: front() on an empty string is undefined, so the test has to end here.
    ASSERT_FALSE(answer.json.empty());
    // An argument failure is answered as a JSON string and a record as a JSON object, so the first
    // character is enough to tell them apart.
    EXPECT_NE(answer.json.front(), '"') << answer.json;
    if (answer.json.find("Phase 0") != std::string::npos) {
      EXPECT_EQ(answer.json, unsupported_record(c.command));
    }
  } else {
    EXPECT_FALSE(answer.ok);
    // text_answer escapes the quotes that wrapped() puts around a dotted command name, so both
    // sides are compared in their JSON form.
    EXPECT_EQ(answer.json, text_answer(c.failure));
  }
}

// Expected for zero, and also for numbers above 9223372036854775807 that still fit 64 unsigned
// bits; beyond 18446744073709551615 the answer changes to "ID out of range".
constexpr std::string_view kPositive = "ID must be a positive SQLite row ID";
// Expected whenever the text is not purely digits: empty, signed, with a leading space or with a
// trailing letter. Leading zeros are digits, so "007" is read.
constexpr std::string_view kDigits = "ID must contain decimal digits";

// The rows walk both sides of each limit, then the shape of the payload. A null value and an
// absent key get different texts, an array payload answers like an absent key, and text that is
// not JSON is reported as a bytes payload. With several bad arguments one is reported: "add":[5]
// is answered although "remove":"x" is wrong too. "ossearch.rebuild" takes its accountId as
// optional, so absent and null both pass.
INSTANTIATE_TEST_SUITE_P(
    RowIds, ArgumentsTest,
    ::testing::Values(
        Case{"rules.list", R"({"accountId":"007"})", ""},
        Case{"rules.list", R"({"accountId":"9223372036854775807"})", ""},
        Case{"rules.list", R"({"accountId":"0"})", wrapped("accountId", "rules.list", kPositive)},
        Case{"rules.list", R"({"accountId":"9223372036854775808"})",
             wrapped("accountId", "rules.list", kPositive)},
        Case{"rules.list", R"({"accountId":"18446744073709551615"})",
             wrapped("accountId", "rules.list", kPositive)},
        Case{"rules.list", R"({"accountId":"18446744073709551616"})",
             wrapped("accountId", "rules.list", "ID out of range")},
        Case{"rules.list", R"({"accountId":""})", wrapped("accountId", "rules.list", kDigits)},
        Case{"rules.list", R"({"accountId":"+5"})", wrapped("accountId", "rules.list", kDigits)},
        Case{"rules.list", R"({"accountId":"-5"})", wrapped("accountId", "rules.list", kDigits)},
        Case{"rules.list", R"({"accountId":" 5"})", wrapped("accountId", "rules.list", kDigits)},
        Case{"rules.list", R"({"accountId":"5a"})", wrapped("accountId", "rules.list", kDigits)},
        Case{"rules.list", R"({"accountId":5})",
             wrapped("accountId", "rules.list", "invalid type: integer `5`, expected a string")},
        Case{"rules.list", R"({"accountId":null})",
             wrapped("accountId", "rules.list", "invalid type: null, expected a string")},
        Case{"rules.list", R"({})",
             wrapped("accountId", "rules.list", "command \"rules.list\" missing required key accountId")},
        Case{"rules.list", R"([1,2])",
             wrapped("accountId", "rules.list", "command \"rules.list\" missing required key accountId")},
        Case{
            "rules.list", R"(not json)",
            wrapped("accountId", "rules.list",
                    "command \"rules.list\" expected a value for key accountId but the IPC call used a bytes "
                    "payload")},
        Case{"messages.set_categories", R"({"ids":["1","0"],"add":[5],"remove":[]})",
             wrapped("ids", "messages.set_categories", kPositive)},
        Case{"messages.set_categories", R"({"ids":["1"],"add":[5],"remove":"x"})",
             wrapped("add", "messages.set_categories", "invalid type: integer `5`, expected a string")},
        Case{"messages.set_categories", R"({"ids":[],"add":["1"],"remove":["1"]})", ""},
        Case{"ossearch.rebuild", R"({})", ""}, Case{"ossearch.rebuild", R"({"accountId":null})", ""},
        Case{"folders.move_to_account", R"({"folderId":"1","targetParentId":null})",
             wrapped("targetAccountId", "folders.move_to_account",
                     "command \"folders.move_to_account\" missing required key targetAccountId")},
        Case{"agents_connection", R"({})",
             wrapped("id", "agents_connection", "command agents_connection missing required key id")}));

// A fingerprint needs exactly 32 elements, each fitting a u8, so 31, 33 and a last element of 256
// fail with three different texts. The message query needs "limit" and ignores the unknown member
// "x", while its filters refuse an unknown one. It may also come as an array of all ten values in
// order, where nine are too few. A member with a default is not nullable: "offset":null fails
// although leaving it out passes. 4294967296 is one more than a u32 holds.
INSTANTIATE_TEST_SUITE_P(
    Records, ArgumentsTest,
    ::testing::Values(
        Case{"tasks.delete", R"({"id":"1","expectedRevision":)" + fingerprint_of_length(32) + "}", ""},
        Case{
            "tasks.delete", R"({"id":"1","expectedRevision":)" + fingerprint_of_length(31) + "}",
            wrapped("expectedRevision", "tasks.delete", "invalid length 31, expected an array of length 32")},
        Case{"tasks.delete", R"({"id":"1","expectedRevision":)" + fingerprint_of_length(33) + "}",
             wrapped("expectedRevision", "tasks.delete",
                     "invalid length 33, expected fewer elements in array")},
        Case{"tasks.delete", R"({"id":"1","expectedRevision":)" + fingerprint_of_length(32, 256) + "}",
             wrapped("expectedRevision", "tasks.delete", "invalid value: integer `256`, expected u8")},
        Case{"messages.count", R"({"query":{}})",
             wrapped("query", "messages.count", "missing field `limit`")},
        Case{"messages.count", R"({"query":{"limit":50}})", ""},
        Case{"messages.count", R"({"query":{"limit":50,"x":1,"folderId":"7"}})", ""},
        Case{"messages.count", R"({"query":{"limit":50,"offset":null}})",
             wrapped("query", "messages.count", "invalid type: null, expected u32")},
        Case{"messages.count", R"({"query":{"limit":50,"conversation":null}})",
             wrapped("query", "messages.count", "invalid type: null, expected a boolean")},
        Case{"messages.count", R"({"query":{"limit":50,"filters":{"unread":"yes"}}})",
             wrapped("query", "messages.count", "invalid type: string \"yes\", expected a boolean")},
        Case{"messages.count", R"({"query":{"limit":50,"filters":{"starred":true}}})",
             wrapped("query", "messages.count",
                     "unknown field `starred`, expected one of `unread`, `flagged`, `attachments`")},
        Case{"messages.count", R"({"query":[{},null,null,null,null,null,null,false,0]})",
             wrapped("query", "messages.count",
                     "invalid length 9, expected struct MessageQuery with 10 elements")},
        Case{"messages.count", R"({"query":[{},null,null,null,null,null,null,false,0,50]})", ""},
        Case{
            "messages.count", R"({"query":true})",
            wrapped("query", "messages.count", "invalid type: boolean `true`, expected struct MessageQuery")},
        Case{"messages.count", R"({"query":{"limit":4294967296}})",
             wrapped("query", "messages.count", "invalid value: integer `4294967296`, expected u32")},
        Case{"rules.save", R"({"rule":null})", ""}, Case{"quicksteps.save", R"({"qs":[1,{"a":null}]})", ""},
        Case{"categories.save", R"({"category":{"id":"1","colour":"#fff","keyword_mappings":{}}})",
             wrapped("category", "categories.save", "missing field `name`")},
        Case{"categories.save",
             R"({"category":{"id":"1","name":"A","colour":"#fff","keyword_mappings":{},"extra":1}})", ""},
        Case{"messages.set_followup", R"({"ids":["1"],"due":5})",
             wrapped("due", "messages.set_followup", "invalid type: integer `5`, expected a string")},
        // An appointment edit holds its 21 fields and nothing else; a stray key is reported before a
        // missing field.
        Case{
            "events.upsert", R"({"event":{"calendarId":"1"}})",
            wrapped("event", "events.upsert",
                    "unknown field `calendarId`, expected one of `id`, `calendar_id`, `expected_revision`, "
                    "`creation_token`, `uid`, `title`, `description`, `location`, `start`, `end`, `all_day`, "
                    "`tz`, `recurrence`, `recurrence_id`, `organizer`, `attendees`, `reminders`, `status`, "
                    "`transparency`, `meet`, `attachments`")},
        Case{"events.upsert", R"({"event":{"calendar_id":"1"}})",
             wrapped("event", "events.upsert", "missing field `title`")}));

// A key given twice keeps the value given last, at the top level and inside a record; the records that
// refuse a repeated member (the message query with its filters, among others) refuse it at any depth, but
// only in the value the payload holds last for their key.
INSTANTIATE_TEST_SUITE_P(
    RepeatedKeys, ArgumentsTest,
    ::testing::Values(Case{"rules.list", R"({"accountId":"0","accountId":"2"})", ""},
                      Case{"rules.list", R"({"accountId":"2","accountId":"0"})",
                           wrapped("accountId", "rules.list", kPositive)},
                      Case{"events.upsert", R"({"event":{"calendar_id":"1","calendar_id":"x"}})",
                           wrapped("event", "events.upsert", kDigits)},
                      Case{"events.upsert", R"({"event":{"calendar_id":"x","calendar_id":"1"}})",
                           wrapped("event", "events.upsert", "missing field `title`")},
                      Case{"messages.count", R"({"query":{"limit":50,"limit":60}})",
                           wrapped("query", "messages.count", "duplicate field `limit`")},
                      Case{"messages.count",
                           R"({"query":{"limit":50,"filters":{"unread":true,"unread":false}}})",
                           wrapped("query", "messages.count", "duplicate field `unread`")},
                      Case{"messages.count", R"({"query":{"limit":50,"limit":60},"query":{"limit":50}})", ""},
                      Case{"messages.count", R"({"query":{"limit":"x"},"query":{"limit":50,"limit":1}})",
                           wrapped("query", "messages.count", "duplicate field `limit`")},
                      Case{"tasks.upsert", R"({"draft":{"title":"a","title":"b"}})",
                           wrapped("draft", "tasks.upsert", "duplicate field `title`")},
                      Case{"messages.count", R"({"query":{"limit":50},"other":{"a":1,"a":2}})", ""},
                      Case{"quicksteps.save", R"({"qs":{"a":1,"a":2}})", ""}));

// Each call clears the failure of the one before, which shows the order of the checks: the type of
// a member, then missing members, then the content of the start text.
TEST_F(ArgumentsTest, RecurrenceOptionsAreReadBeforeAnythingElse) {
  // "frequency" is missing here as well, but the wrong type of "interval" is met first and ends
  // the reading.
  EXPECT_EQ(call("events.recurrence_from_options", R"({"options":{"interval":"x"}})").json,
            text_answer(wrapped("options", "events.recurrence_from_options",
                                "invalid type: string \"x\", expected u16")));
  EXPECT_EQ(call("events.recurrence_from_options", R"({"options":{}})").json,
            text_answer(wrapped("options", "events.recurrence_from_options", "missing field `frequency`")));
  // Every member has the right type, so only the text "nope" can fail. It is still answered as a
  // failure of the "options" argument, not as an error record.
  EXPECT_EQ(
      call("events.recurrence_from_options",
           R"({"options":{"frequency":"weekly","interval":1,"weekdays":[1],"start":"nope","all_day":false}})")
          .json,
      text_answer(wrapped("options", "events.recurrence_from_options", "input contains invalid characters")));
}

TEST_F(ArgumentsTest, CredentialsAndProfileSelections) {
  // Complete and valid, so that a failure in the calls below can only come from the arguments
  // added after it.
  const std::string settings =
      R"({"kind":"Gmail","email":"a@example.org","display_name":"A","colour":"#000000","sync_window":"All","endpoints":{}})";
  // The rest must start with a comma, since it is spliced in after the settings value; the closing
  // brace is added here. An added credentials member gives
  // {"settings":{...},"credentials":"None"}.
  auto add = [&](const std::string& rest) {
    return call("accounts.add", R"({"settings":)" + settings + rest + "}");
  };

  // The expected prefix is 22 characters long, so only the code is compared and the message is
  // left open. Reaching this record means that the arguments were read.
  EXPECT_EQ(add(R"(,"credentials":"None")").json.substr(0, 22), R"({"code":"Unsupported",)");
  // Credentials are either a bare string such as "None" or an object whose single key names the
  // kind. Two keys leave the kind undecided and are refused, even though both values are well
  // formed.
  EXPECT_EQ(
      add(R"(,"credentials":{"Password":{"username":"a","password":"b"},"Bearer":{"access_token":"t"}})")
          .json,
      text_answer(
          wrapped("credentials", "accounts.add", "invalid value: map, expected map with a single key")));
  // A boolean is neither of the two accepted forms, and the reason names both.
  EXPECT_EQ(add(R"(,"credentials":true)").json,
            text_answer(wrapped("credentials", "accounts.add",
                                "invalid type: boolean `true`, expected string or map")));
  // An empty object counts as a selection that was given, so its required member is missed. The
  // null in the next call counts as no selection and lets the command run on to its record.
  EXPECT_EQ(add(R"(,"credentials":"None","profileSelection":{})").json,
            text_answer(wrapped("profileSelection", "accounts.add", "missing field `profile_ids`")));
  EXPECT_EQ(add(R"(,"credentials":"None","profileSelection":null)").json.substr(0, 22),
            R"({"code":"Unsupported",)");
}

}  // namespace
}  // namespace quillpost_ipc::testing
