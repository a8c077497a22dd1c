#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "mail_fixture.hpp"
#include "outbound/outbound_fixture.hpp"
#include "quillpost_store/parts/outbound_journal.hpp"
#include "quillpost_store/parts/submission_attempts.hpp"

// A message of the Outbox as server synchronisation meets it: the server's move and keyword change of
// the copy a send submitted reach the row only when they cannot make the send go out twice or lose it.
namespace quillpost_store::testing {
namespace {

namespace sr = send_replay;

// How far the send of the Outbox row got before the server's change arrived.
// Confirmed: the receipt names the submitted copy itself (a server that sends the uploaded draft);
// ConfirmedOtherCopy: it names a separate copy in Sent (a server draft and a copy in Sent).
enum class SendStage {
  Queued,
  Preparing,
  Submitting,
  Confirmed,
  ConfirmedOtherCopy,
  Unconfirmed,
  UnconfirmedNoSentCopy
};

// Where the server then reports the submitted copy "p-1", and whether it still carries $draft.
struct ServerChange {
  const char* name;
  bool into_sent;  // reported in Sent (else in Drafts)
  bool draft;
  bool seen;
};

struct OutboxDeltaCase {
  SendStage stage;
  ServerChange change;
  // The delta is refused: outbound work of the account comes first.
  bool refused;
};

std::string stage_name(SendStage s) {
  switch (s) {
    case SendStage::Queued:
      return "Queued";
    case SendStage::Preparing:
      return "Preparing";
    case SendStage::Submitting:
      return "Submitting";
    case SendStage::Confirmed:
      return "Confirmed";
    case SendStage::ConfirmedOtherCopy:
      return "ConfirmedOtherCopy";
    case SendStage::Unconfirmed:
      return "Unconfirmed";
    case SendStage::UnconfirmedNoSentCopy:
      return "UnconfirmedNoSentCopy";
  }
  return "";
}

void PrintTo(const OutboxDeltaCase& c, std::ostream* os) {
  *os << stage_name(c.stage) << " " << c.change.name;
}

constexpr ServerChange kFiledAsSent{"FiledAsSent", true, false, true};
constexpr ServerChange kInSentStillDraft{"InSentStillDraft", true, true, true};
constexpr ServerChange kInDraftsNoLongerDraft{"InDraftsNoLongerDraft", false, false, true};

class OutboxDeltaTest : public MailStoreTest, public ::testing::WithParamInterface<OutboxDeltaCase> {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    world_ = make_world(db(), "corvane");
    draft_ = add_draft(store(), db(), world_, "draft");
    ASSERT_TRUE(recount_folder_totals(db(), world_.account).has_value());
    context_.emplace(sr::ReplayContext{store(), world_.account, std::nullopt});
  }

  RemoteRef ref(const std::string& id) {
    return RemoteRef{LocalId::from_row(world_.account), id, std::nullopt};
  }

  // Queues the draft's send and takes it to `stage` the way the send replay does.
  void take_send_to(SendStage stage) {
    const std::vector<std::uint8_t> bytes{'m', 'i', 'm', 'e'};
    auto request = send_request(draft_, bytes);
    request.save_to_sent = stage != SendStage::UnconfirmedNoSentCopy;
    auto queued = store_prepared_submission(store(), request);
    ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();
    operation_ = queued->submission.operation_id;
    if (stage == SendStage::Queued) return;
    ASSERT_TRUE(sr::claim_next_local_op(*context_).has_value());
    if (stage == SendStage::Preparing) return;
    QP_ASSERT_OK(sr::begin_submission_attempt(*context_, ref("p-1")));
    if (stage == SendStage::Submitting) return;
    if (stage == SendStage::Confirmed || stage == SendStage::ConfirmedOtherCopy) {
      const auto copy = ref(stage == SendStage::Confirmed ? "p-1" : "s-1");
      QP_ASSERT_OK(sr::store_submission_receipt(*context_, {"<x@example.org>", copy}));
      return;
    }
    QP_ASSERT_OK(sr::abandon_submission_attempt(*context_));
  }

  std::string row() {
    return text(
        db(),
        "SELECT m.folder_id||' draft='||m.draft||' seen='||m.seen||' remote='||coalesce(m.remote_id,'')||"
        "' outbox='||(SELECT count(*) FROM message_folders mf JOIN folders f ON f.id=mf.folder_id WHERE "
        "mf.message_id=m.id AND f.role='outbox')||' keywords='||m.keywords_json FROM messages m WHERE id=" +
            std::to_string(draft_));
  }
  std::string operation() {
    return text(
        db(),
        "SELECT state||' '||coalesce(json_extract(payload_json,'$.progress.state'),'')||' '||"
        "coalesce(json_extract(payload_json,'$.progress.receipt.remote.remote_id'),'') FROM local_ops "
        "WHERE id=" +
            std::to_string(operation_));
  }

  // The server's report of the submitted copy after `change`: Drafts no longer lists it when it moved.
  std::vector<FolderDeltaBatch> server_reports(const ServerChange& change) {
    auto copy = envelope(world_.account, "p-1", change.into_sent ? "Sent" : "Drafts", 10);
    copy.flags.draft = change.draft;
    copy.flags.seen = change.seen;
    if (change.draft) copy.keywords.push_back("$draft");
    if (change.seen) copy.keywords.push_back("$seen");
    if (!change.into_sent) return {element(world_.drafts, {copy})};
    return {element(world_.drafts, {}, {"p-1"}), element(world_.sent, {copy})};
  }

  OutboundWorld world_;
  std::int64_t draft_ = 0;
  std::int64_t operation_ = 0;
  std::optional<sr::ReplayContext> context_;
};

TEST_P(OutboxDeltaTest, ServerChangeOfTheSubmittedCopy) {
  const auto& c = GetParam();
  take_send_to(c.stage);
  const std::string row_before = row();
  const std::string operation_before = operation();
  auto receiver = store().subscribe_changes();

  auto applied = apply(world_.account, server_reports(c.change));
  if (c.refused) {
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), StoreError::conflict("Outbound work appeared before inbound sync committed"));
  } else {
    QP_ASSERT_OK(applied);
  }
  // The send and its row are as the send left them: nothing is submitted again, lost, or finished
  // on the strength of what the server shows.
  EXPECT_EQ(row(), row_before);
  EXPECT_EQ(operation(), operation_before);
}

std::vector<OutboxDeltaCase> outbox_cases() {
  std::vector<OutboxDeltaCase> out;
  // Work still to replay holds every report back, whatever the server shows: a confirmed send too, also
  // one whose draft row already holds the identity of the copy its receipt names.
  for (const auto stage : {SendStage::Queued, SendStage::Preparing, SendStage::Submitting,
                           SendStage::ConfirmedOtherCopy, SendStage::Confirmed}) {
    for (const auto& change : {kFiledAsSent, kInSentStillDraft, kInDraftsNoLongerDraft}) {
      out.push_back({stage, change, true});
    }
  }
  // A send left not confirmed stays so, also when the server files the submitted copy as sent.
  out.push_back({SendStage::Unconfirmed, kFiledAsSent, false});
  out.push_back({SendStage::Unconfirmed, kInSentStillDraft, false});
  out.push_back({SendStage::Unconfirmed, kInDraftsNoLongerDraft, false});
  out.push_back({SendStage::UnconfirmedNoSentCopy, kFiledAsSent, false});
  return out;
}

INSTANTIATE_TEST_SUITE_P(SendStagesAndServerChanges, OutboxDeltaTest, ::testing::ValuesIn(outbox_cases()),
                         [](const ::testing::TestParamInfo<OutboxDeltaCase>& info) {
                           return stage_name(info.param.stage) + "_" + info.param.change.name;
                         });

}  // namespace
}  // namespace quillpost_store::testing
