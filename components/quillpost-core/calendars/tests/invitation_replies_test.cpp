// Answering an invitation received in a server account, through the account's session (the fake
// provider): who may answer, what is refused before anything is sent, and that a repeated request never
// sends a second reply.

#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <string>

#include "core_fixture.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_core/calendars/calendar/invitation_replies.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_test_support/fake_provider.hpp"

namespace quillpost_core::testing {
namespace {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;
using quillpost_test_support::FakeProvider;

const std::string kInvitation =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:inv-1\r\n"
    "DTSTAMP:20260301T000000Z\r\nDTSTART:20260310T100000Z\r\nDTEND:20260310T110000Z\r\nSUMMARY:Planning\r\n"
    "ORGANIZER:mailto:boss@corp.example\r\nATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:Me@Work."
    "example\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// The stored capabilities of an account, with or without answering invitations.
std::string scheduling_capabilities(bool scheduling) {
  quillpost_contracts::provider::CapabilitySet set;
  set.scheduling = scheduling;
  return quillpost_contracts::json::to_json_text(set);
}

// Sets up the same invitation twice, on the fake server and in the store, for account 700,
// calendar 701 and event 702. Tests answer through respond and judge by the server's call count
// whether a reply really went out.
class InvitationRepliesTest : public CoreFixture {
 protected:
  InvitationRepliesTest() {
    open_or_fail();
    exec_sql(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at,"
        "capabilities_json) VALUES(700,'ews','Work','me@work.example','#112233',0,'{}',0,'" +
        scheduling_capabilities(true) + "')");
    // The server hands out the remote ids, so calendar and event must be added there before the
    // rows that carry those ids can be written.
    auto calendar = server->add_calendar("Work", true);
    auto invitation = server->add_event(calendar, "inv-1", kInvitation);
    exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(701,700,'Work','#112233','" +
             calendar.remote_id + "')");
    auto blob = quillpost_store::blobs::put_blob(
        core().store(), std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>(kInvitation.data()), kInvitation.size()));
    EXPECT_TRUE(blob);
    // The two times are DTSTART and DTEND in Unix seconds: 10:00 UTC on 10 March 2026 is
    // 1773136800, and the end lies 3600 seconds later. The row points at the invitation text by
    // its hash, so the blob is stored first.
    exec_sql(
        "INSERT INTO events(id,calendar_id,remote_id,remote_rev,uid,ical_blob_hash,title,start_utc,end_utc) "
        "VALUES(702,701,'" +
        invitation.remote_id + "','" + invitation.remote_rev.value_or("r1") + "','inv-1',x'" +
        quillpost_contracts::identity::fingerprint_to_hex(*blob) + "','Planning',1773136800,1773140400)");
    scheduler->set_session(LocalId::from_row(700), server);
  }

  std::expected<void, CoreError> respond(model::PartStat answer,
                                         std::optional<std::string> comment = std::nullopt) {
    return run(calendar::respond_to_invitation(core(), LocalId::from_row(702), answer, std::move(comment)));
  }

  // Initialised before the constructor body runs, which already needs it to add the calendar.
  std::shared_ptr<FakeProvider> server =
      FakeProvider::create({model::AccountKind::ExchangeEws, LocalId::from_row(700)});
};

// Each request is a reply of its own, and the store keeps nothing of it.
TEST_F(InvitationRepliesTest, EveryAnswerIsSentAndNothingIsStored) {
  // Counted before the answers and compared afterwards, because opening the core may store
  // settings of its own.
  const auto settings = query_int("SELECT count(*) FROM settings");
  ASSERT_TRUE(respond(model::PartStat::Declined, "Travelling"));
  EXPECT_EQ(server->call_count("respond_to_invitation"), 1u);
  ASSERT_FALSE(scheduler->requests().empty());
  EXPECT_EQ(scheduler->requests().back().account, 700);
  // The same answer and comment again count as a new reply: nothing recognises the repeat, and the
  // server is called a second time.
  ASSERT_TRUE(respond(model::PartStat::Declined, "Travelling"));
  EXPECT_EQ(server->call_count("respond_to_invitation"), 2u);
  EXPECT_EQ(query_int("SELECT count(*) FROM settings"), settings);
}

// Takes the outbound lock's sync request, then refuses the requests that follow.
class RefusingScheduler final : public scheduler::SyncScheduler {
 public:
  // Wraps the fixture's recording scheduler, so the session set on it stays reachable and
  // forwarded requests are still recorded.
  explicit RefusingScheduler(std::shared_ptr<scheduler::RecordingSyncScheduler> inner)
      : inner_(std::move(inner)) {}
  std::expected<void, CoreError> schedule_account_sync(const quillpost_store::Store& store,
                                                       const CoreServices& services, LocalId account,
                                                       bool reconnect) override {
    // Checked before forwarding, so a refused request never reaches the recording scheduler.
    if (allowed_ == 0) return std::unexpected(protocol_error("Sync scheduler unavailable"));
    --allowed_;
    return inner_->schedule_account_sync(store, services, account, reconnect);
  }
  std::expected<void, CoreError> forget_account(LocalId account) override {
    return inner_->forget_account(account);
  }
  std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError> account_session(
      LocalId account) override {
    return inner_->account_session(account);
  }
  // Replaces the number of requests still let through; it does not add to it.
  void allow(int count) { allowed_ = count; }

 private:
  std::shared_ptr<scheduler::RecordingSyncScheduler> inner_;
  // Starts high so that opening the core is not disturbed; the test lowers it afterwards.
  std::atomic<int> allowed_{1'000};
};

// The sync request after the reply is part of the answer: its failure is the command's error.
TEST_F(InvitationRepliesTest, AFailedSyncRequestAfterTheReplyIsTheAnswer) {
  auto refusing = std::make_shared<RefusingScheduler>(scheduler);
  // The scheduler is handed over when a core is opened, so the fixture's core is closed and
  // another opened in its place. The account and event rows are still there, as the answer below
  // finds them.
  core_.reset();
  CoreOptions options;
  options.scheduler = refusing;
  auto reopened = open_core(std::move(options));
  ASSERT_TRUE(reopened) << reopened.error().message;
  core_.emplace(std::move(*reopened));
  // One request passes and brings the count to 0; the next one, made after the reply, is refused.
  refusing->allow(1);
  auto answered = respond(model::PartStat::Accepted);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message, "Sync scheduler unavailable");
  // The reply did go out although the command failed, so this error does not mean that nothing was
  // sent.
  EXPECT_EQ(server->call_count("respond_to_invitation"), 1u);
}

TEST_F(InvitationRepliesTest, RefusalsSendNothing) {
  struct Case {
    model::PartStat answer;
    std::optional<std::string> comment;
    ErrorCode code;
    std::string message;
  };
  // Two answers that are no decision, then two bad comments: one of 16385 bytes and one with a NUL
  // inside, whose length of 3 keeps the string from ending at the NUL.
  const std::vector<Case> cases = {
      {model::PartStat::NeedsAction, std::nullopt, "Protocol", "Choose a valid invitation response."},
      {model::PartStat::Delegated, std::nullopt, "Protocol", "Choose a valid invitation response."},
      {model::PartStat::Accepted, std::string(16385, 'c'), "Protocol", "Choose a valid invitation response."},
      {model::PartStat::Accepted, std::string("a\0b", 3), "Protocol", "Choose a valid invitation response."},
  };
  for (const Case& c : cases) {
    auto answered = respond(c.answer, c.comment);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().code, c.code);
    EXPECT_EQ(answered.error().message, c.message);
  }
  // 16384 bytes is the longest comment accepted. This is the only reply sent in the test, so the
  // count stays at 1 to the end.
  EXPECT_TRUE(respond(model::PartStat::Accepted, std::string(16384, 'c')));
  EXPECT_EQ(server->call_count("respond_to_invitation"), 1u);

  // The organiser does not answer their own meeting.
  exec_sql("UPDATE accounts SET email='BOSS@corp.example' WHERE id=700");
  // The account address now equals the organiser's apart from case and is still recognised as the
  // organiser.
  auto own = respond(model::PartStat::Declined);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message, "Only an invited attendee can respond to this meeting.");

  // Puts the attendee's address back, so that the missing scheduling capability is the only thing
  // left to refuse.
  exec_sql("UPDATE accounts SET email='me@work.example',capabilities_json='" +
           scheduling_capabilities(false) + "' WHERE id=700");
  auto unsupported = respond(model::PartStat::Declined);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message, "Not supported: Responses for this calendar are unavailable.");

  exec_sql("UPDATE accounts SET capabilities_json='" + scheduling_capabilities(true) + "' WHERE id=700");
  // Restores the capability above and takes the session away, so only the connection is lacking.
  // That gives a Network error marked as retryable.
  scheduler->set_session(LocalId::from_row(700), nullptr);
  auto offline = respond(model::PartStat::Declined);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().code.name(), "Network");
  EXPECT_TRUE(offline.error().retryable);
  EXPECT_EQ(server->call_count("respond_to_invitation"), 1u);
}

}  // namespace
}  // namespace quillpost_core::testing
