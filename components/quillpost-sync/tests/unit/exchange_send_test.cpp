// Sends of an Exchange account against the stateful fake Exchange server: the server keeps the sent
// message's copy in Sent Items itself and the send's receipt never names it, so the row the send recorded
// in the local Sent has to meet that copy when Sent Items is synchronised.

#include <map>
#include <string>
#include <vector>

#include "../../../quillpost-store/tests/outbound/outbound_fixture.hpp"
#include "exchange_fixture.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_sync/outbound/replay_outbound.hpp"

namespace quillpost_sync::testing {
namespace {

namespace qst = quillpost_store::testing;

class ExchangeSendTest : public ExchangeAccountTest {
 protected:
  void SetUp() override {
    ExchangeAccountTest::SetUp();
    if (HasFatalFailure()) return;
    sync();
    db_ = qst::open_prepared(store().database_path());
    qst::exec(db_, "INSERT INTO identities(account_id,name,email,is_default) VALUES(" +
                       std::to_string(account_) + ",'Jo','jo@example.test',1)");
    world_.account = account_;
    world_.drafts = count("SELECT id FROM folders WHERE account_id=?1 AND role='drafts'");
    world_.sent = count("SELECT id FROM folders WHERE account_id=?1 AND role='sent'");
    ASSERT_GT(world_.sent, 0);
  }

  static std::string message(const std::string& id) {
    return "From: Jo <jo@example.test>\r\nTo: you@example.org\r\nSubject: Figures " + id +
           "\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + id +
           "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe "
           "figures.\r\n";
  }

  /// Queues the managed draft of `message(id)`, saved in the server's Drafts before, for sending to
  /// you@example.org and keeping in Sent; answers the draft's row.
  std::int64_t queue_send(const std::string& id) {
    const std::string body = message(id);
    const auto uploaded =
        ews_.add_message(ews_.folder_id("drafts"), {.subject = "Figures " + id,
                                                    .read = true,
                                                    .draft = true,
                                                    .message_id = "<" + id + "@example.test>",
                                                    .mime = body});
    const auto draft = qst::add_draft(*store_, db_, world_, body, 1, uploaded);
    qst::exec(db_,
              "UPDATE messages SET from_json='[{\"name\":\"Jo\",\"email\":\"jo@example.test\"}]' WHERE id=" +
                  std::to_string(draft));
    const std::vector<std::uint8_t> mime(body.begin(), body.end());
    auto request = qst::send_request(draft, mime);
    request.envelope.from = "jo@example.test";
    auto queued = qs::store_prepared_submission(store(), request);
    EXPECT_TRUE(queued.has_value()) << queued.error().debug_string();
    return draft;
  }

  void replay() {
    auto replayed = run(outbound::replay_outbound(env(), store(), account_, provider_, 20));
    ASSERT_TRUE(replayed.has_value()) << actor::describe_sync_error(replayed.error());
  }

  /// The rows of the local Sent: id and server id, by Message-ID (without angle brackets).
  std::multimap<std::string, std::pair<std::int64_t, std::string>> local_sent() {
    std::multimap<std::string, std::pair<std::int64_t, std::string>> rows;
    const std::string listed = text(
        "SELECT coalesce(group_concat(trim(coalesce(m.message_id,''),'<>')||'|'||m.id||'|'||"
        "coalesce(m.remote_id,''),';'),'') FROM messages m WHERE m.account_id=?1 AND m.folder_id=" +
        std::to_string(world_.sent));
    std::size_t at = 0;
    while (at < listed.size()) {
      const auto end = std::min(listed.find(';', at), listed.size());
      const std::string row = listed.substr(at, end - at);
      const auto a = row.find('|');
      const auto b = row.find('|', a + 1);
      rows.emplace(row.substr(0, a), std::pair(std::stoll(row.substr(a + 1, b - a - 1)), row.substr(b + 1)));
      at = end + 1;
    }
    return rows;
  }

  qs::Database db_;
  qst::OutboundWorld world_;
};

// Two messages sent, beside one another program sent from the same mailbox: each sent message is listed
// once in the local Sent, under the row the send recorded (its id kept) and with the id of the copy in
// Sent Items; the other program's message keeps a row of its own.
TEST_F(ExchangeSendTest, EachSentMessageIsListedOnceUnderItsRecordedRow) {
  const auto sent_items = ews_.folder_id("sentitems");
  const auto elsewhere = ews_.add_message(sent_items, {.subject = "From the phone",
                                                       .read = true,
                                                       .message_id = "<phone@example.test>",
                                                       .from = "jo@example.test"});
  const auto first = queue_send("first");
  const auto second = queue_send("second");
  replay();
  ASSERT_EQ(ews_.sent().size(), 2u);
  ASSERT_EQ(ews_.items_in(sent_items).size(), 3u);
  sync();
  sync();

  const auto rows = local_sent();
  ASSERT_EQ(rows.size(), 3u) << "rows of the local Sent";
  std::map<std::string, std::string> copies;  // Message-ID to the id of its copy in Sent Items
  for (const auto& item : ews_.items_in(sent_items)) copies[item.message.message_id] = item.id;
  for (const auto& [id, draft] :
       {std::pair{std::string("first"), first}, std::pair{std::string("second"), second}}) {
    SCOPED_TRACE(id);
    const std::string message_id = id + "@example.test";
    ASSERT_EQ(rows.count(message_id), 1u);
    const auto& [row, remote] = rows.find(message_id)->second;
    EXPECT_EQ(row, draft) << "the recorded row takes the copy";
    EXPECT_EQ(remote, copies["<" + message_id + ">"]);
  }
  ASSERT_EQ(rows.count("phone@example.test"), 1u);
  EXPECT_EQ(rows.find("phone@example.test")->second.second, elsewhere);
  EXPECT_EQ(count("SELECT seen FROM messages WHERE account_id=?1 AND id=" + std::to_string(first)), 1);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE account_id=?1 AND draft=1"), 0) << "drafts left";
  qst::expect_totals_match_recount(db_, account_);
}

// A message of the same Message-ID that the local Sent already lists with its own server copy (another
// program sent those bytes before) keeps its row: the send's copy goes to the row the send recorded, and
// neither row takes the other's copy.
TEST_F(ExchangeSendTest, AnEarlierCopyOfTheSameMessageKeepsItsOwnRow) {
  const auto earlier =
      ews_.add_message(ews_.folder_id("sentitems"),
                       {.subject = "Figures later", .read = true, .message_id = "<later@example.test>"});
  sync();
  ASSERT_EQ(local_sent().count("later@example.test"), 1u);
  const auto kept = local_sent().find("later@example.test")->second;
  EXPECT_EQ(kept.second, earlier);
  const auto draft = queue_send("later");
  replay();
  sync();
  const auto rows = local_sent();
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::int64_t, std::string> remotes;
  for (const auto& [message_id, row] : rows) remotes[row.first] = row.second;
  EXPECT_EQ(remotes[kept.first], earlier) << "the earlier row";
  ASSERT_TRUE(remotes.contains(draft));
  EXPECT_FALSE(remotes[draft].empty()) << "the recorded row takes the send's copy";
  EXPECT_NE(remotes[draft], earlier);
}

// The connection broke after Exchange had taken the send, before its answer came: the send is closed as
// unconfirmed and never submitted again; the copy Exchange kept is listed once, and the message the user
// wrote stays with the user.
TEST_F(ExchangeSendTest, ASendWhoseAnswerWasLostIsFlaggedAndNeverRepeated) {
  const auto draft = queue_send("unanswered");
  ews_.lose_answer_of("SendItem");
  auto replayed = run(outbound::replay_outbound(env(), store(), account_, provider_, 20));
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(actor::describe_sync_error(replayed.error()), qs::send_replay::kUnconfirmedDeliveryText);
  replay();
  sync();
  replay();
  EXPECT_EQ(ews_.sent().size(), 1u) << "submissions";
  EXPECT_EQ(text("SELECT group_concat(state||'|'||last_error) FROM local_ops WHERE account_id=?1"),
            std::string("failed|") + qs::send_replay::kUnconfirmedDeliveryText);
  EXPECT_EQ(local_sent().count("unanswered@example.test"), 1u) << "rows of the local Sent";
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE account_id=?1 AND id=" + std::to_string(draft)), 1)
      << "the message the user wrote";
}

}  // namespace
}  // namespace quillpost_sync::testing
