// The agent's and the reader's body downloads against the test Dovecot: a full content budget makes room
// by evicting the least recently used body, and a download over a broken link fails alone (fixtures:
// agent_harness.hpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../quillpost-imap/tests/integration/cut_proxy.hpp"
#include "agent_harness.hpp"
#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/tools/catalogue.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_sync/mail/on_demand_download.hpp"

namespace quillpost_agents::testing {
namespace {

namespace agents = quillpost_agents;
namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using nlohmann::json;
using qc::identity::LocalId;
using qc::identity::RemoteRef;

// A body downloaded when the device's content budget is full makes room by evicting the least recently
// used cached body, whichever way it is asked for: one message opened, two, or the agent's download tool. Two
// bodies are cached (the older use first), the budget is set to hold them and one byte less than what is
// asked for: the older one goes, the newer one stays, and the asked bodies are stored.
TEST_F(AgentRealServers, DownloadsIntoAFullContentBudgetEvictTheLeastRecentlyUsedBody) {
  const std::int64_t account = add_alice();
  ASSERT_NE(account, 0);
  auto other = second_client(account);
  ASSERT_NO_FATAL_FAILURE(download_only_when_opened(account));
  const std::uint16_t port = start_agents(agents::Permissions{});
  ASSERT_NE(port, 0);
  agents::Grant grant;
  grant.id = std::string(64, 'e');
  grant.account_scope = agents::AccountScope::All;
  const auto registry = agents::tools::agent_tool_registry();
  const auto* tool = registry->find("mail_download");
  ASSERT_NE(tool, nullptr);
  const qs::Store store = core().store();
  // Equal sizes, so that evicting one body makes room for one.
  auto plant_one = [&](std::int64_t received_at) {
    const std::string key = unique("budget");
    std::string raw =
        "From: Carol <carol@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: " + key +
        "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + key +
        "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n";
    raw += std::string(20'000 - raw.size(), 'x') + "\r\n";
    plant(*other, account, raw, received_at);
    return key + "@example.test";
  };
  auto id_of = [&](const std::string& message_id) {
    // 0 while the message is not stored (query_int reads a missing row as -1).
    return std::max<std::int64_t>(query_int("SELECT id FROM messages WHERE message_id='" + message_id + "'"),
                                  0);
  };
  auto cached = [&](std::int64_t id) {
    return query_int("SELECT body_cached FROM messages WHERE id=" + std::to_string(id)) == 1;
  };
  using Download = std::function<std::string(const std::vector<std::int64_t>&)>;  // empty: all succeeded
  auto one_by_one = [&](const std::vector<std::int64_t>& ids) {
    for (const std::int64_t id : ids) {
      auto done = run(quillpost_sync::mail::download_message(core(), LocalId::from_row(id),
                                                             quillpost_sync::mail::kMaxOnDemandBodyBytes));
      if (!done) return done.error().message;
    }
    return std::string();
  };
  struct Row {
    const char* name;
    std::size_t asked;  // bodies asked for together
    Download download;
  };
  const Row rows[] = {
      {"a message opened", 1, one_by_one},
      {"two messages opened", 2, one_by_one},
      {"the agent's download tool", 1,
       [&](const std::vector<std::int64_t>& ids) {
         for (const std::int64_t id : ids) {
           const std::string request = unique("download-request-");
           auto done = run(tool->handler(json{{"id", std::to_string(id)}, {"request_id", request}},
                                         agents::ToolContext{runtime_, grant, request}));
           if (!done) return done.error().message;
         }
         return std::string();
       }},
  };
  std::int64_t received_at = 1'765'100'000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string older = plant_one(received_at++);
    const std::string newer = plant_one(received_at++);
    std::vector<std::string> asked;
    for (std::size_t i = 0; i < row.asked; ++i) asked.push_back(plant_one(received_at++));
    // The pass waited for may be one that started before the messages were planted (the server's new-mail
    // notice, the last row's downloads) and listed the folder without them: pass again until all are stored.
    const auto all_stored = [&] {
      return id_of(older) != 0 && id_of(newer) != 0 &&
             std::all_of(asked.begin(), asked.end(), [&](const std::string& m) { return id_of(m) != 0; });
    };
    sync_and_wait(account);
    for (int pass = 0; pass < 5 && !all_stored(); ++pass) sync_and_wait(account);
    ASSERT_TRUE(all_stored()) << "the planted messages were synchronised";
    // Only this row's two bodies are cached, the older one used first.
    ASSERT_TRUE(qs::content_cache::set_cache_limit(store, 1).has_value());
    ASSERT_TRUE(qs::content_cache::set_cache_limit(store, qs::content_cache::kDesktopMaxLimit).has_value());
    ASSERT_EQ(one_by_one({id_of(older), id_of(newer)}), "");
    exec_sql("UPDATE content_access SET used_at=100 WHERE message_id=" + std::to_string(id_of(older)));
    exec_sql("UPDATE content_access SET used_at=200 WHERE message_id=" + std::to_string(id_of(newer)));
    auto status = qs::content_cache::cache_status(store);
    ASSERT_TRUE(status && *status);
    const std::uint64_t body = (*status)->cached_bytes / 2;
    ASSERT_TRUE(qs::content_cache::set_cache_limit(store, (*status)->cached_bytes + row.asked * body - 1)
                    .has_value());

    std::vector<std::int64_t> ids;
    for (const auto& message_id : asked) ids.push_back(id_of(message_id));
    EXPECT_EQ(row.download(ids), "");
    for (const std::int64_t id : ids) EXPECT_TRUE(cached(id)) << "the body asked for is stored";
    EXPECT_FALSE(cached(id_of(older))) << "the least recently used body made room";
    EXPECT_TRUE(cached(id_of(newer))) << "the body used since stays";
    status = qs::content_cache::cache_status(store);
    ASSERT_TRUE(status && *status);
    EXPECT_FALSE((*status)->over_limit);
  }
}

// Bodies downloaded one after the other over a link that breaks at the second (its POP3 retrieval never
// reaches the server): the first is stored and answers success, the second answers the broken connection
// and stays without its body, and the third is downloaded on a new connection.
TEST_F(AgentRealServers, ADownloadWhoseConnectionBreaksFailsAlone) {
  quillpost_imap::testing::CutProxy proxy(static_cast<std::uint16_t>(std::stoi(env_.at("POP3_PORT"))));
  qc::support::AccountSettings pop3;
  pop3.kind = qc::model::AccountKind::Pop3;
  pop3.email = "frank@example.test";
  pop3.display_name = "Frank";
  pop3.colour = "#0078d4";
  pop3.endpoints = {{"pop3_url", "pop3://127.0.0.1:" + std::to_string(proxy.port())},
                    {"smtp_url", "smtp+starttls://localhost:" + env_.at("SUBMISSION_PORT")},
                    {"allow_unencrypted", "true"}};
  const std::int64_t account =
      add(pop3, qc::support::Credentials::password("frank@example.test", "frank-secret"));
  ASSERT_NE(account, 0);
  // Frank's Inbox holds only this test's messages, filled over IMAP.
  auto imap = client_of(account, "frank");
  const RemoteRef inbox{LocalId::from_row(account), "INBOX", std::nullopt};
  auto listed = run(imap->sync_folder(inbox, std::nullopt, qc::model::SyncWindow::all()));
  ASSERT_TRUE(listed) << listed.error().display_text();
  std::vector<RemoteRef> old;
  for (const auto& m : listed->messages) old.push_back(m.remote);
  if (!old.empty()) {
    ASSERT_TRUE(run(imap->delete_messages(old, true)));
  }
  std::vector<std::string> keys;
  for (int n = 0; n < 3; ++n) {
    keys.push_back(unique("batch-cut"));
    const std::string raw =
        "From: Carol <carol@example.test>\r\nTo: Frank <frank@example.test>\r\nSubject: " + keys.back() +
        "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + keys.back() +
        "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nBody\r\n";
    ASSERT_NO_FATAL_FAILURE(plant(*imap, account, raw, 1'765'000'000 + n));
  }
  ASSERT_NO_FATAL_FAILURE(download_only_when_opened(account));
  sync_and_wait(account);
  std::vector<std::int64_t> ids;
  for (const auto& key : keys)
    ids.push_back(query_int("SELECT id FROM messages WHERE message_id='" + key + "@example.test'"));

  std::atomic<int> retrieved = 0;
  proxy.arm_matching([&](const std::string& line) { return line.rfind("RETR ", 0) == 0 && ++retrieved == 2; },
                     {false});
  std::vector<std::expected<std::uint64_t, quillpost_core::CoreError>> outcomes;
  for (const std::int64_t id : ids) {
    outcomes.push_back(run(quillpost_sync::mail::download_message(
        core(), LocalId::from_row(id), quillpost_sync::mail::kMaxOnDemandBodyBytes)));
  }
  EXPECT_EQ(proxy.matched_cuts(), 1u);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0]) << outcomes[0].error().message;
  ASSERT_FALSE(outcomes[1]);
  EXPECT_EQ(outcomes[1].error().code.name(), "Network") << outcomes[1].error().message;
  EXPECT_TRUE(outcomes[2]) << outcomes[2].error().message;
  const std::string cached = "SELECT body_cached FROM messages WHERE id=";
  EXPECT_EQ(query_int(cached + std::to_string(ids[0])), 1) << "the body that arrived is stored";
  EXPECT_EQ(query_int(cached + std::to_string(ids[1])), 0);
  EXPECT_EQ(query_int(cached + std::to_string(ids[2])), 1);
}
}  // namespace
}  // namespace quillpost_agents::testing
