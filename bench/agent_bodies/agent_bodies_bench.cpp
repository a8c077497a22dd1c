// The driver of bench/agent_bodies/run.sh: 500 message bodies fetched from a throw-away Dovecot (its state
// directory is the first argument) by an agent's prepared search, beside the synchronisation engine's
// offline download of the same 500, in the same run. Each side gets a fresh core over its own data
// directory whose scheduler first synchronises the headers only (bodies when opened), then:
//   agent: mail_search_prepare of the Inbox, batch after batch of at most 25, until the traversal is
//   complete; engine: the account's download policy turned to offline bodies, and one synchronisation pass.
// Printed: bodies, seconds and bodies per second of each, and the ratio.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/tools/catalogue.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_core/object/account_setup/account_setup.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/memory_credential_store.hpp"
#include "quillpost_core/object/store_access.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "quillpost_sync/mail/on_demand_download.hpp"
#include "quillpost_sync/scheduler/supervised_scheduler.hpp"
#include "quillpost_sync/sync_environment.hpp"
#include "quillpost_test_support/imap_providers.hpp"
#include "quillpost_test_support/mail_servers.hpp"

namespace {

namespace agents = quillpost_agents;
namespace qc = quillpost_contracts;
using nlohmann::json;
using qc::identity::LocalId;
using quillpost_core::scheduler::SupervisedSyncScheduler;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 500;

boost::asio::awaitable<std::expected<quillpost_sync::actor::SyncStatus, quillpost_platform::RecvError>>
receive(quillpost_platform::BroadcastReceiver<quillpost_sync::actor::SyncStatus>* rx) {
  co_return co_await rx->recv();
}

// A message of about 20 KB of text, different for each number.
std::string message(int n) {
  std::string body;
  for (int line = 0; line < 260; ++line) {
    body += "Line " + std::to_string(line) + " of message " + std::to_string(n) +
            ": the quarterly figures and the travel plans, as discussed.\r\n";
  }
  return "From: Carol <carol@example.test>\r\nTo: Bench <bench@example.test>\r\nSubject: Figures " +
         std::to_string(n) + "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <bodies-" +
         std::to_string(n) +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

// One side's core: a fresh data directory, the real scheduler, the bench account synchronised with its
// headers only.
struct Side {
  quillpost_platform::Runtime& runtime;
  std::filesystem::path dir;
  std::shared_ptr<SupervisedSyncScheduler> sync;
  std::optional<quillpost_platform::BroadcastReceiver<quillpost_sync::actor::SyncStatus>> rx;
  std::optional<quillpost_core::Core> core;
  std::int64_t account = 0;

  Side(quillpost_platform::Runtime& rt, std::filesystem::path d) : runtime(rt), dir(std::move(d)) {}

  bool wait_for(const std::string& state) {
    for (;;) {
      auto got = runtime.block_on(quillpost_platform::with_timeout(
          quillpost_platform::SystemClock::instance(), std::chrono::seconds(300), receive(&*rx)));
      if (!got) return false;
      if (!*got) {
        if (got->error().kind == quillpost_platform::RecvError::Kind::Lagged) continue;
        return false;
      }
      if (quillpost_sync::actor::state_name((*got)->state) == state) return true;
    }
  }

  bool pass() {
    for (;;) {
      auto old = rx->try_recv();
      if (!old && old.error().kind != quillpost_platform::RecvError::Kind::Lagged) break;
    }
    if (!runtime.block_on(quillpost_core::request_sync(*core, LocalId::from_row(account)))) return false;
    return wait_for("syncing") && wait_for("idle");
  }

  bool open(const std::map<std::string, std::string>& env) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto providers = quillpost_test_support::imap_providers();
    sync = SupervisedSyncScheduler::create(quillpost_sync::SyncEnvironment::of(runtime), providers);
    rx.emplace(sync->subscribe_sync_status());
    quillpost_core::CoreOptions options;
    options.scheduler = sync;
    auto opened = runtime.block_on(
        quillpost_core::Core::open(&runtime, dir, std::make_shared<quillpost_core::MemoryCredentialStore>(),
                                   providers, std::move(options)));
    if (!opened) return false;
    core.emplace(std::move(*opened));
    const auto credentials = qc::support::Credentials::password("bench@example.test", "bench-secret");
    auto confirmed = runtime.block_on(quillpost_core::scheduler::verify_account_connection(
        *core, quillpost_test_support::test_account_settings(env, "bench"), credentials));
    if (!confirmed) return false;
    auto added = runtime.block_on(
        quillpost_core::accounts::save_new_account(core->services(), *confirmed, credentials));
    if (!added) return false;
    account = added->id.value();
    quillpost_core::MailDownloadPolicy policy;
    policy.download_on_open = true;
    if (!runtime.block_on(quillpost_core::set_mail_download_policy(*core, added->id, policy))) return false;
    return pass();
  }

  std::int64_t bodies() {
    auto reader = quillpost_store::reader_connection(core->store());
    if (!reader) return -1;
    return quillpost_store::testing::raw_sql(reader->db())
        .query_value<std::int64_t>(
            "SELECT count(*) FROM messages WHERE account_id=?1 AND blob_hash IS NOT NULL", account)
        .value_or(-1);
  }

  std::optional<LocalId> inbox() {
    auto folders = runtime.block_on(quillpost_core::list_folders(*core, LocalId::from_row(account)));
    if (!folders) return std::nullopt;
    for (const auto& folder : *folders) {
      if (folder.role == qc::model::FolderRole::Inbox) return folder.id;
    }
    return std::nullopt;
  }

  void close() {
    core.reset();
    sync.reset();
    std::filesystem::remove_all(dir);
  }
};

int fail(const char* what) {
  std::fprintf(stderr, "agent_bodies_bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: agent_bodies_bench <mail server state dir> <work dir>");
  const auto env = quillpost_test_support::read_mail_server_env(argv[1]);
  if (env.empty()) return fail("no ports.env in the state directory");
  const std::filesystem::path work = argv[2];
  quillpost_platform::Runtime runtime;

  // The 500 messages in the bench user's Inbox, appended once.
  {
    auto filler = std::make_shared<quillpost_imap::ImapProvider>(LocalId::from_row(1));
    auto signed_in = runtime.block_on(
        filler->connect(qc::support::Credentials::password("bench@example.test", "bench-secret"),
                        quillpost_test_support::test_account_settings(env, "bench")));
    if (!signed_in) return fail("sign-in to the bench mailbox failed");
    const qc::identity::RemoteRef inbox{LocalId::from_row(1), "INBOX", std::nullopt};
    for (int n = 0; n < kMessages; ++n) {
      qc::support::MessageImport item;
      item.raw = std::make_shared<const std::string>(message(n));
      item.fingerprint = qc::identity::fingerprint_of(*item.raw);
      item.meta.received_at = qc::DateTime{1'765'000'000 + n, 0};
      if (!runtime.block_on(filler->import_message(inbox, item))) return fail("append failed");
    }
  }

  // The agent's prepared search.
  Side agent(runtime, work / "agent");
  if (!agent.open(env)) return fail("the agent side's first synchronisation failed");
  const auto inbox = agent.inbox();
  if (!inbox || agent.bodies() != 0) return fail("the agent side has no Inbox or already holds bodies");
  auto access = std::make_shared<agents::AgentAccessRuntime>();
  access->core = *agent.core;
  access->download_body = &quillpost_sync::mail::download_message;
  agents::Grant grant;
  grant.id = std::string(64, 'b');
  grant.name = "Bench";
  grant.account_scope = agents::AccountScope::All;
  const auto tools = agents::tools::agent_tool_registry();
  const agents::AgentTool* prepare = tools->find("mail_search_prepare");
  json arguments = {{"account_id", std::to_string(agent.account)},
                    {"folder_id", inbox->to_string()},
                    {"max_messages", 25},
                    {"max_bytes", 26'214'400},
                    {"timeout_seconds", 20}};
  const auto agent_start = Clock::now();
  int batches = 0;
  for (std::string request = "bench-prepare-0001";; ++batches) {
    arguments["request_id"] = request;
    auto answer = runtime.block_on(prepare->handler(arguments, agents::ToolContext{access, grant, request}));
    if (!answer) return fail(answer.error().message.c_str());
    if ((*answer)["traversal_complete"] == true || batches > 100) break;
    arguments["cursor"] = (*answer)["next_cursor"];
    request = "bench-prepare-" + std::to_string(10'000 + batches);
  }
  const double agent_seconds = std::chrono::duration<double>(Clock::now() - agent_start).count();
  const std::int64_t agent_bodies = agent.bodies();
  agent.close();

  // The engine's offline download of the same 500.
  Side engine(runtime, work / "engine");
  if (!engine.open(env)) return fail("the engine side's first synchronisation failed");
  if (engine.bodies() != 0) return fail("the engine side already holds bodies");
  quillpost_core::MailDownloadPolicy offline;
  offline.download_on_open = false;
  offline.window = qc::model::SyncWindow::all();
  if (!runtime.block_on(quillpost_core::set_mail_download_policy(
          *engine.core, LocalId::from_row(engine.account), offline))) {
    return fail("the download policy could not be set");
  }
  const auto engine_start = Clock::now();
  if (!engine.pass()) return fail("the engine's download pass failed");
  // A pass downloads its batches one after the other; a full batch asks for a follow-up pass.
  for (int more = 0; more < 10 && engine.bodies() < kMessages; ++more) {
    if (!engine.pass()) return fail("a follow-up pass failed");
  }
  const double engine_seconds = std::chrono::duration<double>(Clock::now() - engine_start).count();
  const std::int64_t engine_bodies = engine.bodies();
  engine.close();

  const double agent_rate = static_cast<double>(agent_bodies) / agent_seconds;
  const double engine_rate = static_cast<double>(engine_bodies) / engine_seconds;
  std::printf("agent mail_search_prepare: %lld bodies in %.3f s (%d batches), %.1f bodies/s\n",
              static_cast<long long>(agent_bodies), agent_seconds, batches + 1, agent_rate);
  std::printf("engine offline download:   %lld bodies in %.3f s, %.1f bodies/s\n",
              static_cast<long long>(engine_bodies), engine_seconds, engine_rate);
  std::printf("agent / engine: %.2f\n", agent_rate / engine_rate);
  return agent_bodies == kMessages && engine_bodies == kMessages ? 0 : 1;
}
