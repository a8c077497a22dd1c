// "oof.get" and "oof.set" through the command bridge, on the live session of an Exchange account that
// talks to the stateful fake Exchange server.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bridge_fixture.hpp"
#include "fake_ews.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_store/account_store.hpp"

namespace quillpost_ipc::testing {
namespace {

using quillpost_contracts::identity::LocalId;

// The same 700 stands in the inserted row and in the JSON payloads; they must change together.
constexpr LocalId kOofAccount = LocalId::from_row(700);

// Ties one Exchange account in the store to a fake server. The constructor adds just the account
// row; a test calls connect_exchange() when it wants a live session, so the offline answers can be
// tested too. Results are read in three places: the answer, the fake server's state and the
// scheduler's recorded requests.
class OofCommandsTest : public BridgeFixture {
 protected:
  OofCommandsTest() {
    // The core comes first, since the account row is written into its store.
    install_core();
    exec_sql(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
        "VALUES(700,'ews','Work','jo@example.test','#112233',0,'{}',0)");
  }

  // Connects an Exchange session to the fake server and hands it to the scheduler as the account's.
  void connect_exchange() {
    auto session = std::make_shared<quillpost_ews::EwsProvider>(kOofAccount);
    auto probe = run(session->connect(ews.credentials(), ews.settings()));
    // A session that failed to connect is not handed over; the helper returns here and the account
    // stays without one.
    ASSERT_TRUE(probe) << probe.error().display_text();
    scheduler->set_session(kOofAccount, session);
  }

  // The settings are spliced in as raw JSON, so a test can also send a malformed record. The
  // account id is a string, as the command expects.
  static std::string set_payload(const std::string& settings) {
    return R"({"accountId":"700","settings":)" + settings + "}";
  }
  static std::string reply(bool enabled, const std::string& text, const std::string& extra = "") {
    nlohmann::json settings{{"enabled", enabled}, {"subject", "Away"}, {"text", text}};
    std::string out = settings.dump();
    // Puts the extra members before the closing brace:
    // {"enabled":true,"subject":"Away","text":"Later"} with "from":"x" ends in
    // "text":"Later","from":"x"}. The extra text needs no comma of its own and must not repeat one
    // of the three keys.
    if (!extra.empty()) out.insert(out.size() - 1, "," + extra);
    return out;
  }

  quillpost_test_support::FakeEws ews;
};

TEST_F(OofCommandsTest, GetAnswersTheServersSettingsWithTheirMarkupUntouched) {
  connect_exchange();
  ews.set_oof({.state = "Scheduled",
               .start = "2024-07-01T00:00:00Z",
               .end = "2024-07-15T00:00:00+02:00",
               .message = "<p onclick=\"x()\">Away &amp; back</p>"});
  Answer got = call("oof.get", R"({"accountId":"700"})");
  ASSERT_TRUE(got.ok) << got.json;
  const auto tree = got.tree();
  EXPECT_EQ(tree["enabled"], true);
  EXPECT_EQ(tree["from"], "2024-07-01T00:00:00Z");
  // The answer is in UTC: midnight on 15 July at +02:00 is 22:00 on 14 July.
  EXPECT_EQ(tree["to"], "2024-07-14T22:00:00Z");
  // The server's message comes back in the text field, tags and entities included, while html
  // stays null.
  EXPECT_EQ(tree["text"], "<p onclick=\"x()\">Away &amp; back</p>");
  EXPECT_EQ(tree["subject"], "");
  EXPECT_TRUE(tree["html"].is_null());
  // The order of the keys is the record's.
  EXPECT_LT(got.json.find("\"enabled\""), got.json.find("\"from\""));
  // Searched in the raw answer, because a parsed nlohmann::json object sorts its keys and loses
  // the order sent.
  EXPECT_LT(got.json.find("\"text\""), got.json.find("\"html\""));

  // The fake's default settings are disabled and have no period, so both dates are null.
  ews.set_oof({});
  Answer off = call("oof.get", R"({"accountId":"700"})");
  ASSERT_TRUE(off.ok) << off.json;
  EXPECT_EQ(off.tree()["enabled"], false);
  EXPECT_TRUE(off.tree()["from"].is_null());
  EXPECT_TRUE(off.tree()["to"].is_null());
}

TEST_F(OofCommandsTest, SetWritesTheServerAndAsksForASync) {
  connect_exchange();
  Answer set =
      call("oof.set", set_payload(reply(true, "Back on Monday",
                                        R"("from":"2024-07-01T08:00:00Z","to":"2024-07-05T17:00:00Z")")));
  ASSERT_TRUE(set.ok) << set.json;
  EXPECT_EQ(set.json, "null");
  // The state follows from the settings: enabled with a period is stored as Scheduled, and the
  // disabled reply at the end as Disabled.
  EXPECT_EQ(ews.oof().state, "Scheduled");
  EXPECT_EQ(ews.oof().message, "Back on Monday");
  // The server gets the offset written as +00:00, while "oof.get" writes the same kind of time
  // with a Z.
  EXPECT_EQ(ews.oof().start, "2024-07-01T08:00:00+00:00");
  // Fatal, because back() on an empty list is undefined.
  ASSERT_FALSE(scheduler->requests().empty());
  EXPECT_EQ(scheduler->requests().back().account, 700);

  Answer read = call("oof.get", R"({"accountId":"700"})");
  ASSERT_TRUE(read.ok) << read.json;
  EXPECT_EQ(read.tree()["text"], "Back on Monday");
  EXPECT_EQ(read.tree()["to"], "2024-07-05T17:00:00Z");

  // An empty text is accepted here because the reply is turned off.
  ASSERT_TRUE(call("oof.set", set_payload(reply(false, ""))).ok);
  EXPECT_EQ(ews.oof().state, "Disabled");
}

TEST_F(OofCommandsTest, ReplyTextRulesComeBeforeAnyServerWork) {
  connect_exchange();
  // The euro sign, three bytes in UTF-8: 30,000 of them are 90,000 bytes, over the limit of
  // 65,536, though the count of characters is well under it. This shows that the limit counts
  // bytes.
  const std::string three_bytes = "\xE2\x82\xAC";
  std::string many;
  for (int i = 0; i < 30000; ++i) many += three_bytes;
  struct Case {
    const char* name;
    bool enabled;
    std::string text;
    std::string extra;
    bool accepted;
  };
  // The limit is inclusive: 65,536 bytes pass and 65,537 do not. Blank text is refused only for an
  // enabled reply, a NUL even for a disabled one; its string is built with an explicit length,
  // since it would otherwise end at the NUL. The last case has 70,000 bytes in each of html and
  // subject and still passes, because just the text is measured.
  const Case cases[] = {
      {"exactly 64 KiB", true, std::string(65536, 'a'), "", true},
      {"one byte over", true, std::string(65537, 'a'), "", false},
      {"90,000 bytes in 30,000 characters", true, many, "", false},
      {"blank while enabled", true, " \n\t\r\n ", "", false},
      {"empty while disabled", false, "", "", true},
      {"NUL while disabled", false, std::string("a\0b", 3), "", false},
      {"long subject and HTML are the server's business", true, "Away",
       R"("html":")" + std::string(70000, 'h') + R"(","subject":")" + std::string(70000, 's') + R"(")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, as connecting and the accepted cases before it have already
    // added operations.
    const auto before = ews.operations().size();
    std::string settings = reply(c.enabled, c.text, c.extra);
    if (!c.extra.empty() && c.extra.find("subject") != std::string::npos) {
      // The later key would be a duplicate: build this one whole.
      settings = R"({"enabled":true,"text":"Away",)" + c.extra + "}";
    }
    Answer answer = call("oof.set", set_payload(settings));
    if (c.accepted) {
      EXPECT_TRUE(answer.ok) << answer.json;
      EXPECT_GT(ews.operations().size(), before);
    } else {
      ASSERT_FALSE(answer.ok);
      EXPECT_EQ(answer.tree()["code"], "Protocol");
      EXPECT_EQ(answer.tree()["message"], "Enter an automatic reply of up to 64 KB.");
      EXPECT_EQ(answer.tree()["retryable"], false);
      // An unchanged count proves that the refusal came before any request to the server.
      EXPECT_EQ(ews.operations().size(), before);
    }
  }
}

TEST_F(OofCommandsTest, AccountsWithoutAServerSessionOrWithoutRepliesAreRefused) {
  // Not connected: the text check still comes first.
  Answer too_long = call("oof.set", set_payload(reply(true, std::string(65537, 'a'))));
  ASSERT_FALSE(too_long.ok);
  // Protocol and not Network, although there is no session yet: the text is judged before the
  // session is looked for.
  EXPECT_EQ(too_long.tree()["code"], "Protocol");
  // The first pair spells out its type so that the element type of the list can be deduced; the
  // second is converted to it.
  for (const auto& [command, payload] :
       {std::pair<std::string, std::string>{"oof.get", R"({"accountId":"700"})"},
        {"oof.set", set_payload(reply(true, "Away"))}}) {
    SCOPED_TRACE(command);
    Answer offline = call(command, payload);
    ASSERT_FALSE(offline.ok);
    EXPECT_EQ(offline.tree()["code"], "Network");
    EXPECT_EQ(offline.tree()["message"], "Connect this account before using this server feature.");
    // Retryable, because connecting the account cures it. The session without automatic replies
    // below gives false, as trying again would change nothing.
    EXPECT_EQ(offline.tree()["retryable"], true);
  }

  // A session without automatic replies (as an IMAP account's).
  auto other = quillpost_test_support::FakeProvider::create();
  scheduler->set_session(kOofAccount, other);
  for (const auto& [command, payload] :
       {std::pair<std::string, std::string>{"oof.get", R"({"accountId":"700"})"},
        {"oof.set", set_payload(reply(true, "Away"))}}) {
    SCOPED_TRACE(command);
    Answer refused = call(command, payload);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.tree()["code"], "Unsupported");
    EXPECT_EQ(refused.tree()["message"], "Not supported: Automatic replies");
    EXPECT_EQ(refused.tree()["retryable"], false);
  }
  // Neither kind of refusal may leave a request for a sync behind.
  EXPECT_TRUE(scheduler->requests().empty());
}

TEST_F(OofCommandsTest, ArgumentsAreCheckedByTheBridge) {
  connect_exchange();
  // In order: no settings at all, no text, null for a boolean, a date that cannot be parsed, and
  // an account id that is not a number.
  const char* payloads[] = {
      R"({"accountId":"700"})",
      R"({"accountId":"700","settings":{"enabled":true,"subject":"Away"}})",
      R"({"accountId":"700","settings":{"enabled":null,"subject":"Away","text":"x"}})",
      R"({"accountId":"700","settings":{"enabled":true,"subject":"Away","text":"x","from":"next week"}})",
      R"({"accountId":"x7","settings":{"enabled":true,"subject":"Away","text":"x"}})",
  };
  for (const char* payload : payloads) {
    SCOPED_TRACE(payload);
    Answer answer = call("oof.set", payload);
    EXPECT_FALSE(answer.ok) << answer.json;
  }
  // The fake still has its starting state, so none of the payloads reached it as a change.
  EXPECT_EQ(ews.oof().state, "Disabled");
  EXPECT_TRUE(scheduler->requests().empty());
}

TEST_F(OofCommandsTest, SetWaitsForTheAccountsOutboundLockAndServerErrorsArePassedOn) {
  connect_exchange();
  auto held = quillpost_store::lock_outbound_file(core().store(), 700);
  // Checked before the lock is moved out of the result into the thread.
  ASSERT_TRUE(held);
  // Held for a second from before the call: the set waits it out (it looks again every quarter of a
  // second). The hold is the test's, not a wait for something to happen.
  std::thread releaser([lock = std::move(*held)]() mutable {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Assigning an empty LockFile gives up the held one; the lambda is mutable so that it can
    // change its captured lock.
    lock = quillpost_store::LockFile{};
  });
  Answer set = call("oof.set", set_payload(reply(true, "Later")));
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  releaser.join();
  ASSERT_TRUE(set.ok) << set.json;
  EXPECT_EQ(ews.oof().message, "Later");

  // A period that ends before it starts is the server side's to refuse; the lock is free again after.
  Answer backwards =
      call("oof.set",
           set_payload(reply(true, "Later", R"("from":"2024-07-05T00:00:00Z","to":"2024-07-01T00:00:00Z")")));
  ASSERT_FALSE(backwards.ok);
  EXPECT_EQ(backwards.tree()["code"], "Protocol");
  // Taking the lock once more shows that the failed call gave it back.
  EXPECT_TRUE(quillpost_store::lock_outbound_file(core().store(), 700));
}

}  // namespace
}  // namespace quillpost_ipc::testing
