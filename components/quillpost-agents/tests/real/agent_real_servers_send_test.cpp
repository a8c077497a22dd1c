// The agent tools through the real core against the test Dovecot and Postfix: a prepared search fetches
// the bodies it needs, and a draft the agent writes is sent under its grant (fixtures: agent_harness.hpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_harness.hpp"
#include "quillpost_agents/send_approvals.hpp"
#include "quillpost_imap/imap_provider.hpp"

namespace quillpost_agents::testing {
namespace {

namespace agents = quillpost_agents;
namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using nlohmann::json;
using qc::identity::LocalId;
using qc::identity::RemoteRef;

// A search preparation fetches the missing bodies of a batch from Dovecot in one request; afterwards the
// search finds a word that only their bodies hold.
TEST_F(AgentRealServers, APreparedSearchFetchesItsBatchFromTheServerAndFindsTheirText) {
  const std::int64_t account = add_alice();
  ASSERT_NE(account, 0);
  auto other = second_client(account);
  const std::string word = unique("bodyword");
  for (int n = 0; n < 3; ++n) {
    const std::string key = unique("prepared");
    const std::string raw =
        "From: Carol <carol@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: " +
        unique("Prepared ") + "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + key +
        "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n" + "Only the body says " +
        word + "\r\n";
    ASSERT_NO_FATAL_FAILURE(plant(*other, account, raw, 1'765'000'000 + n));
  }
  ASSERT_NO_FATAL_FAILURE(download_only_when_opened(account));
  sync_and_wait(account);
  const std::uint16_t port = start_agents(agents::Permissions{});
  ASSERT_NE(port, 0);
  const json search = {{"account_id", std::to_string(account)}, {"query", word}};
  EXPECT_EQ(tool_call(port, "mail_search", search, false)["rows"].size(), 0U);

  // The shared test mailbox may hold other messages without bodies: the traversal goes on batch by batch
  // until it is complete.
  json batch;
  std::size_t cached = 0;
  std::optional<std::string> cursor;
  for (int round = 0; round < 100; ++round) {
    json arguments{{"account_id", std::to_string(account)}, {"max_messages", 25}};
    if (cursor) arguments["cursor"] = *cursor;
    batch = tool_call(port, "mail_search_prepare", arguments);
    ASSERT_TRUE(batch.is_object()) << batch.dump();
    for (const json& outcome : batch.value("outcomes", json::array()))
      cached += outcome["status"] == "cached";
    if (batch.value("traversal_complete", false) || !batch["next_cursor"].is_string()) break;
    cursor = batch["next_cursor"].get<std::string>();
  }
  EXPECT_TRUE(batch.value("traversal_complete", false)) << batch.dump();
  EXPECT_GE(cached, 3U) << batch.dump();
  // Other messages of the shared mailbox may stay missing (over the size bound); these three are found.
  EXPECT_EQ(tool_call(port, "mail_search", search, false)["rows"].size(), 3U);
}

}  // namespace

// A draft the client creates and sends under a grant of `mode`: a grant that sends by itself queues it at
// once; under "approval" it waits (nothing reaches the server) until the person approves it.
void AgentRealServers::sends_to_bob(const std::string& mode) {
  const std::int64_t account = add_alice();
  ASSERT_NE(account, 0);
  // An agent writes its drafts into the account's Drafts folder, which the test server does not make itself.
  auto other = second_client(account);
  auto drafts = run(other->create_folder(std::nullopt, "Drafts"));
  if (!drafts) {
    // An earlier test of the run made it already, and the server refuses to make it again.
    auto listed = run(other->list_folders());
    ASSERT_TRUE(listed) << listed.error().display_text();
    ASSERT_TRUE(std::any_of(listed->begin(), listed->end(), [](const auto& f) { return f.name == "Drafts"; }))
        << drafts.error().display_text();
  }
  sync_and_wait(account);
  agents::Permissions permissions;
  permissions.drafts = true;
  permissions.send = true;
  agents::SendPolicy policy;
  policy.mode = mode;
  policy.allowed_recipients = {"bob@example.test"};
  policy.daily_limit = 5;
  const std::uint16_t port = start_agents(permissions, policy);
  ASSERT_NE(port, 0);
  auto bob = client_of(account, "bob");
  const RemoteRef bob_inbox{LocalId::from_row(account), "INBOX", std::nullopt};
  const auto reached_bob = [&](const std::string& subject) {
    const auto subjects = subjects_on_server(*bob, bob_inbox);
    return std::find(subjects.begin(), subjects.end(), subject) != subjects.end();
  };
  const std::string sends = "SELECT count(*) FROM local_ops WHERE kind LIKE '%Send%'";

  const std::string subject = unique("Agent send ");
  const json sent = client_phase(port, "send", subject, "-");
  ASSERT_TRUE(sent.is_object());
  if (mode == "automatic") {
    EXPECT_EQ(sent["sent"].value("status", std::string()), "queued") << sent.dump();
  } else {
    ASSERT_EQ(sent["sent"].value("status", std::string()), "pending_approval") << sent.dump();
    sync_and_wait(account);
    EXPECT_EQ(query_int(sends), 0) << "nothing is queued before the person approves";
    EXPECT_FALSE(reached_bob(subject));
    auto approved =
        run(agents::review_send_approval(runtime_, sent["sent"].value("approval_id", std::string()), true));
    ASSERT_TRUE(approved) << approved.error().message;
    EXPECT_EQ(approved->value("status", std::string()), "queued") << approved->dump();
  }

  // The next pass submits it to Postfix, which delivers it to Bob's Inbox on the Dovecot.
  bool delivered = false;
  for (int pass = 0; pass < 5 && !delivered; ++pass) {
    sync_and_wait(account);
    delivered = reached_bob(subject);
  }
  EXPECT_TRUE(delivered) << "the agent's message reached Bob";
  EXPECT_EQ(query_int(sends + " AND state='done'"), 1);
  EXPECT_EQ(query_int(sends), 1);
}

namespace {

TEST_F(AgentRealServers, AnAgentDraftsAndSendsWithinItsAllowlistThroughPostfix) { sends_to_bob("automatic"); }

TEST_F(AgentRealServers, AnAgentsSendWaitsForApprovalThenGoesOutOnce) { sends_to_bob("approval"); }
}  // namespace
}  // namespace quillpost_agents::testing
