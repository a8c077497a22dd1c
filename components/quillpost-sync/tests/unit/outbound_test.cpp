#include <string>
#include <vector>

#include "../../../quillpost-store/tests/outbound/outbound_fixture.hpp"
#include "quillpost_store/local_op_payloads.hpp"
#include "quillpost_store/outbound_journal.hpp"
#include "quillpost_store/send_results.hpp"
#include "quillpost_sync/mail/sync_account_mail.hpp"
#include "quillpost_sync/outbound/replay_outbound.hpp"
#include "quillpost_sync/send/send_queued.hpp"
#include "quillpost_sync/store_ops.hpp"
#include "sync_fixture.hpp"

namespace quillpost_sync::testing {
namespace {

using qc::identity::RemoteRef;
using qc::model::FolderRole;
using qc::provider::ProviderError;

class OutboundTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    inbox_ = fake_->add_folder("INBOX", FolderRole::Inbox);
    drafts_ = fake_->add_folder("Drafts", FolderRole::Drafts);
    sent_ = fake_->add_folder("Sent", FolderRole::Sent);
    qc::support::RemoteMessage header;
    header.subject = "hello";
    message_ = fake_->add_message(inbox_, raw_message("hello"), header);
    auto synced = run(mail::sync_account_mail(env(), store(), account_, fake_, status_));
    ASSERT_TRUE(synced.has_value()) << actor::describe_sync_error(synced.error());
  }

  std::expected<std::uint32_t, SyncError> replay(std::uint32_t batch = 20) {
    return run(outbound::replay_outbound(env(), store(), account_, fake_, batch));
  }

  std::int64_t queue_flag_change(qc::support::FlagsPatch patch) {
    qs::FlagPayload payload;
    payload.messages = {message_};
    payload.patch = patch;
    std::int64_t id = 0;
    auto done = qs::run_write_transaction(store(), [&](qs::Database& db, qs::PendingChanges&) {
      auto inserted = qs::insert_local_op_json(db, account_, qc::model::LocalOpKind::SetFlags,
                                               qs::write_flag_payload(payload));
      if (inserted) id = *inserted;
      return inserted;
    });
    EXPECT_TRUE(done.has_value()) << done.error().debug_string();
    return id;
  }
  std::string op_state(std::int64_t id) {
    return text("SELECT state FROM local_ops WHERE id=" + std::to_string(id) + " AND account_id=?1");
  }

  RemoteRef inbox_, drafts_, sent_, message_;
};

TEST_F(OutboundTest, BatchSizeIsCheckedBeforeAnyWork) {
  for (std::uint32_t bad : {0u, 101u}) {
    auto r = replay(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SyncError::store(qs::StoreError::invalid("Invalid outbound batch size")));
  }
  EXPECT_EQ(replay(1), 0u) << "nothing to replay";
  EXPECT_EQ(replay(100), 0u);
}

TEST_F(OutboundTest, AFlagChangeReachesTheServer) {
  const auto op = queue_flag_change(qc::support::FlagsPatch{true, true, {}, {}, {}, {}, {}});
  auto r = replay();
  ASSERT_TRUE(r.has_value()) << actor::describe_sync_error(r.error());
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(op_state(op), "done");
  auto header = fake_->message(message_);
  ASSERT_TRUE(header.has_value());
  EXPECT_TRUE(header->flags.seen);
  EXPECT_TRUE(header->flags.flagged);
}

TEST_F(OutboundTest, AMissingMessageSettlesTheChangeWithANotice) {
  const auto op = queue_flag_change(qc::support::FlagsPatch{true, {}, {}, {}, {}, {}, {}});
  fake_->fail_next("set_flags", ProviderError::not_found());
  auto r = replay();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::notice(std::string(outbound::kFlagMissingText)));
  EXPECT_EQ(op_state(op), "failed");
}

TEST_F(OutboundTest, AChangeThatKeepsFailingIsSetAsideAndTheNextOneGoesThrough) {
  const auto stuck = queue_flag_change(qc::support::FlagsPatch{{}, true, {}, {}, {}, {}, {}});
  const auto next = queue_flag_change(qc::support::FlagsPatch{true, {}, {}, {}, {}, {}, {}});
  for (std::uint32_t i = 0; i < store_ops::kMaxReplayAttempts; ++i) {
    fake_->fail_next("set_flags", ProviderError::protocol("refused"));
  }
  for (std::uint32_t i = 1; i < store_ops::kMaxReplayAttempts; ++i) {
    auto r = replay();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_provider(qc::provider::ProviderErrorKind::Protocol)) << "attempt " << i;
    EXPECT_EQ(op_state(stuck), "inflight");
  }
  auto parked = replay();
  ASSERT_FALSE(parked.has_value());
  EXPECT_EQ(parked.error(), SyncError::notice(std::string(outbound::kSetAsideText)));
  EXPECT_EQ(op_state(stuck), "failed");
  auto r = replay();
  ASSERT_TRUE(r.has_value()) << actor::describe_sync_error(r.error());
  EXPECT_EQ(op_state(next), "done");
}

TEST_F(OutboundTest, AnOutageIsNotMistakenForAFailingChange) {
  const auto op = queue_flag_change(qc::support::FlagsPatch{true, {}, {}, {}, {}, {}, {}});
  for (std::uint32_t i = 0; i < store_ops::kMaxReplayAttempts + 2; ++i) {
    fake_->fail_next("set_flags", ProviderError::network("down"));
    fake_->fail_next("list_folders", ProviderError::network("down"));
    auto r = replay();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_provider(qc::provider::ProviderErrorKind::Network));
  }
  EXPECT_EQ(op_state(op), "inflight");
  auto r = replay();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(op_state(op), "done");
}

// Sends, with a managed draft written the way the draft writer leaves it.
class SendTest : public OutboundTest {
 protected:
  void SetUp() override {
    OutboundTest::SetUp();
    db_ = qs::testing::open_prepared(store().database_path());
    const auto a = std::to_string(account_);
    qs::testing::exec(db_, "INSERT INTO identities(account_id,name,email,is_default) VALUES(" + a +
                               ",'Me','me@example.org',1)");
    world_.account = account_;
    world_.drafts = count("SELECT id FROM folders WHERE account_id=?1 AND role='drafts'");
    world_.sent = count("SELECT id FROM folders WHERE account_id=?1 AND role='sent'");
    const std::string body = raw_message("outgoing");
    mime_.assign(body.begin(), body.end());
    draft_ = qs::testing::add_draft(*store_, db_, world_, body, 1, "d-1");
  }

  std::int64_t queue_send(std::optional<qc::DateTime> not_before = std::nullopt) {
    auto request = qs::testing::send_request(draft_, mime_);
    request.not_before = not_before;
    auto queued = qs::store_prepared_submission(store(), request);
    EXPECT_TRUE(queued.has_value()) << queued.error().debug_string();
    return queued ? queued->submission.operation_id : 0;
  }

  qs::Database db_;
  qs::testing::OutboundWorld world_;
  std::vector<std::uint8_t> mime_;
  std::int64_t draft_ = 0;
};

TEST_F(SendTest, AQueuedSendIsSubmittedOnceAndLandsInSent) {
  const auto op = queue_send();
  auto r = replay();
  ASSERT_TRUE(r.has_value()) << actor::describe_sync_error(r.error());
  ASSERT_EQ(fake_->sent().size(), 1u);
  EXPECT_EQ(fake_->sent()[0].envelope.to, std::vector<std::string>{"you@example.org"});
  EXPECT_EQ(op_state(op), "done");
  EXPECT_EQ(count("SELECT folder_id FROM messages WHERE id=" + std::to_string(draft_) + " AND account_id=?1"),
            world_.sent);
  ASSERT_TRUE(replay().has_value());
  EXPECT_EQ(fake_->sent().size(), 1u) << "never submitted twice";
}

TEST_F(SendTest, ASendThatNeverReachedTheServerIsTriedAgain) {
  const auto op = queue_send();
  fake_->fail_next("send_message", ProviderError::auth(qc::provider::AuthError::SignInRequired));
  auto r = replay();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_provider(qc::provider::ProviderErrorKind::Auth));
  EXPECT_EQ(op_state(op), "pending") << "back in the queue, not reported as unconfirmed";
  ASSERT_TRUE(replay().has_value());
  EXPECT_EQ(fake_->sent().size(), 1u);
  EXPECT_EQ(op_state(op), "done");
}

TEST_F(SendTest, ASendWithAnUnknownOutcomeIsReportedAndNotRepeated) {
  const auto op = queue_send();
  fake_->fail_next("send_message", ProviderError::network("connection reset during DATA"));
  auto r = replay();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::notice(qs::send_replay::kUnconfirmedDeliveryText));
  EXPECT_EQ(op_state(op), "failed");
  ASSERT_TRUE(replay().has_value());
  EXPECT_EQ(fake_->call_count("send_message"), 1u);
}

TEST_F(SendTest, ARefusedSenderReturnsTheDraftToEditing) {
  const auto op = queue_send();
  fake_->fail_next("send_message", ProviderError::sender_forbidden());
  auto r = replay();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::notice(std::string(send::kSenderRejectedText)));
  EXPECT_EQ(op_state(op), "failed");
}

TEST_F(SendTest, AScheduledSendWaitsForItsTime) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const auto op = queue_send(qc::DateTime{now.count() + 3600, 0});
  auto r = replay();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(op_state(op), "pending");
  auto next = store_ops::next_send_time(store(), account_);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, now.count() + 3600);
}

}  // namespace
}  // namespace quillpost_sync::testing
