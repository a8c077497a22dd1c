// A Microsoft account's folder enumerations that Graph breaks off: a throttled first synchronisation and
// a delta link the server forgot (fixture: microsoft_account_fixture.hpp).

#include <string>

#include "microsoft_account_fixture.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace qc = quillpost_contracts;
using quillpost_graph::testing::FakeGraph;

// the enumeration again from its first page, and then stores the folder whole.
TEST_F(MicrosoftAccountTest, AThrottledFirstSyncIsReadWholeByALaterPass) {
  graph_.set_page_size(2);
  for (int i = 1; i <= 7; ++i)
    graph_.add_message("m-" + std::to_string(i), "inbox-id", "Note " + std::to_string(i));
  // The third page of the Inbox's enumeration is refused once.
  auto pages = std::make_shared<std::atomic<int>>(0);
  auto throttled = std::make_shared<std::atomic<bool>>(false);
  graph_.set_fault([pages, throttled](const quillpost_test_support::fake_https::Request& r)
                       -> std::optional<quillpost_test_support::fake_https::Response> {
    if (r.path != "/v1.0/me/mailFolders/inbox-id/messages/delta" || *throttled) return std::nullopt;
    if (++*pages < 3) return std::nullopt;
    *throttled = true;
    return FakeGraph::error(429, "TooManyRequests").header("Retry-After", "1");
  });

  const std::string account = sign_in();
  ASSERT_FALSE(account.empty());
  ASSERT_TRUE(*throttled);
  // The pass after the refusal may already have run (it waits only the second Graph asked for): the Inbox
  // then holds all seven, else none.
  const auto first = inbox_ids(account).size();
  EXPECT_TRUE(first == 0 || first == 7) << first;

  sync_and_wait(account);
  EXPECT_EQ(inbox_ids(account).size(), 7u);
  auto deltas = inbox_deltas();
  EXPECT_EQ(deltas["first"], 2) << "the enumeration started again from its first page";
}

// Graph forgets a folder's delta state: the folder is read again from its first page, and the messages
// stored before keep their rows all the way through; only what the server no longer has goes.
TEST_F(MicrosoftAccountTest, AnExpiredDeltaLinkIsReadAgainWithoutDroppingRows) {
  graph_.set_page_size(2);
  for (int i = 1; i <= 6; ++i)
    graph_.add_message("m-" + std::to_string(i), "inbox-id", "Note " + std::to_string(i));
  const std::string account = sign_in();
  ASSERT_FALSE(account.empty());
  for (int pass = 0; pass < 4 && inbox_ids(account).size() < 6; ++pass) sync_and_wait(account);
  const auto before = inbox_ids(account);
  ASSERT_EQ(before.size(), 6u);
  sync_and_wait(account);  // the enumeration reaches its delta link

  // The delta link is refused as expired once; meanwhile one message went.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  graph_.set_fault([expired](const quillpost_test_support::fake_https::Request& r)
                       -> std::optional<quillpost_test_support::fake_https::Response> {
    if (r.path != "/v1.0/me/mailFolders/inbox-id/messages/delta" || *expired) return std::nullopt;
    if (r.target.find("deltatoken") == std::string::npos || r.target.find("snap=") != std::string::npos)
      return std::nullopt;
    *expired = true;
    return FakeGraph::error(410, "SyncStateNotFound");
  });
  graph_.erase("m-6");
  graph_.clear_requests();

  for (int pass = 0; pass < 4; ++pass) {
    sync_and_wait(account);
    auto now = inbox_ids(account);
    for (int i = 1; i <= 5; ++i) {
      const std::string subject = "Note " + std::to_string(i);
      EXPECT_EQ(now[subject], before.at(subject)) << subject << " after pass " << pass;
    }
  }
  EXPECT_TRUE(*expired);
  EXPECT_FALSE(inbox_ids(account).contains("Note 6")) << "gone on the server, gone here";
  // Only the message that went is looked up, to confirm it is gone.
  for (const auto& call : graph_.calls()) {
    if (call.rfind("GET /v1.0/me/messages/", 0) == 0) {
      EXPECT_NE(call.find("/m-6"), std::string::npos) << call;
    }
  }
}

}  // namespace
}  // namespace quillpost_ipc::testing
