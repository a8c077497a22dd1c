// The fixtures of agent_harness.hpp, compiled once for the test sources that use them: the mail half (the
// other client of the test server, the fixtures' set-up); agent_harness_server.cpp has the agent server's.

#include "agent_harness.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_core/object/store_access.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_test_support/imap_providers.hpp"
#include "quillpost_test_support/mail_servers.hpp"

namespace quillpost_agents::testing {

namespace agents = quillpost_agents;
namespace qc = quillpost_contracts;
using nlohmann::json;
using qc::identity::LocalId;
using qc::identity::RemoteRef;

// The generator is seeded once per process, so later calls continue one sequence. The number lies
// between 0 and 999,999,999 without padding: "Local agent " may become "Local agent 48213". A
// repeat is improbable, not impossible.
std::string unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return prefix + std::to_string(rng() % 1'000'000'000);
}

// The class qualifier matters in this and the next three forwarders: they share their names with
// the base's functions, and an unqualified call would call itself without end.
void AgentHarness::open_with(std::shared_ptr<quillpost_core::DefaultProviderFactory> providers) {
  SyncedCoreHarness::open_with(std::move(providers));
}

std::int64_t AgentHarness::add(const qc::support::AccountSettings& settings,
                               const qc::support::Credentials& credentials) {
  return SyncedCoreHarness::add(settings, credentials);
}

std::int64_t AgentHarness::add_radicale_account(const std::string& url) {
  return SyncedCoreHarness::add_radicale_account(url);
}

void AgentHarness::sync_and_wait(std::int64_t account) { SyncedCoreHarness::sync_and_wait(account); }

// The account id only labels the client and its references; the mailbox is chosen by the user name
// "alice".
std::shared_ptr<quillpost_imap::ImapProvider> AgentHarness::second_client(std::int64_t account) {
  return client_of(account, "alice");
}

std::shared_ptr<quillpost_imap::ImapProvider> AgentHarness::client_of(std::int64_t account,
                                                                      const std::string& user) {
  auto provider = std::make_shared<quillpost_imap::ImapProvider>(LocalId::from_row(account));
  auto probe =
      run(provider->connect(qc::support::Credentials::password(user + "@example.test", user + "-secret"),
                            quillpost_test_support::test_account_settings(env_, user)));
  // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT. After a
  // failed connection the test is marked as failed but still gets the provider.
  EXPECT_TRUE(probe) << probe.error().display_text();
  return provider;
}

// The fingerprint and the stored bytes both come from the same raw text, so they agree. A failed
// import is fatal only within this function: the ASSERT returns from here, and the calling test
// runs on.
void AgentHarness::plant(quillpost_imap::ImapProvider& client, std::int64_t account, const std::string& raw,
                         std::int64_t received_at) {
  qc::support::MessageImport import;
  import.fingerprint = qc::identity::fingerprint_of(raw);
  import.raw = std::make_shared<const std::string>(raw);
  import.meta.received_at = qc::DateTime{received_at, 0};
  const RemoteRef inbox{LocalId::from_row(account), "INBOX", std::nullopt};
  auto imported = run(client.import_message(inbox, import));
  ASSERT_TRUE(imported) << imported.error().display_text();
}

// Sets the policy for this one account; members other than download_on_open keep the defaults of
// MailDownloadPolicy.
void AgentHarness::download_only_when_opened(std::int64_t account) {
  quillpost_core::MailDownloadPolicy policy;
  policy.download_on_open = true;
  auto set = run(quillpost_core::set_mail_download_policy(core(), LocalId::from_row(account), policy));
  ASSERT_TRUE(set) << set.error().message;
}

std::map<std::string, std::pair<bool, bool>> AgentHarness::on_server(quillpost_imap::ImapProvider& client,
                                                                     const RemoteRef& folder) {
  std::map<std::string, std::pair<bool, bool>> out;
  auto changes = run(client.sync_folder(folder, std::nullopt, qc::model::SyncWindow::all()));
  EXPECT_TRUE(changes) << changes.error().display_text();
  // A failed listing also yields an empty map, but the EXPECT above has then already failed the
  // test.
  if (!changes) return out;
  // Later entries replace earlier ones with the same key, and all messages without a Message-ID
  // share the key "". The map's size can therefore be smaller than the number of messages.
  for (const auto& m : changes->messages) out[m.message_id.value_or("")] = {m.flags.seen, m.flags.flagged};
  return out;
}

// Unlike the map of on_server, the list keeps duplicates, so a test can count how often a subject
// occurs.
std::vector<std::string> AgentHarness::subjects_on_server(quillpost_imap::ImapProvider& client,
                                                          const RemoteRef& folder) {
  std::vector<std::string> out;
  auto changes = run(client.sync_folder(folder, std::nullopt, qc::model::SyncWindow::all()));
  EXPECT_TRUE(changes) << changes.error().display_text();
  if (changes) {
    for (const auto& m : changes->messages) out.push_back(m.subject);
  }
  return out;
}

// Reads env_ first, because settings() and client_of() take the servers' ports from it. A fatal
// failure here makes GoogleTest skip the test body, while TearDown still runs.
void AgentRealServers::SetUp() {
  env_ = quillpost_test_support::read_mail_server_env(
      quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
  // The text is the reason the servers cannot be used; empty means they can.
  const std::string unusable = quillpost_test_support::mail_servers_unusable(env_);
  ASSERT_TRUE(unusable.empty()) << unusable;
  open_with(quillpost_test_support::imap_providers());
}

// Needs the env_ filled by SetUp: at() throws std::out_of_range when a port is absent. An
// IMAPS_PORT of "10993" gives the endpoint "localhost:10993".
qc::support::AccountSettings AgentRealServers::settings() const {
  qc::support::AccountSettings s;
  s.kind = qc::model::AccountKind::Imap;
  s.email = kAlice;
  s.display_name = "Alice";
  s.colour = "#0078d4";
  s.endpoints = {{"imap_host", "localhost:" + env_.at("IMAPS_PORT")},
                 {"smtp_host", "localhost:" + env_.at("SUBMISSION_PORT")}};
  return s;
}

std::int64_t AgentRealServers::add_alice() {
  return add(settings(), qc::support::Credentials::password(kAlice, kAlicePassword));
}

void RadicaleCollections::SetUpTestSuite() { RadicaleSuite::SetUpTestSuite(); }

void RadicaleCollections::TearDownTestSuite() { RadicaleSuite::TearDownTestSuite(); }

// Reads the resource files straight from the server's storage directory, so neither the core nor
// CalDAV stands between the test and what was stored. If the directory cannot be opened, the error
// code keeps the iterator from throwing and the result is empty.
std::vector<std::string> RadicaleCollections::on_server(const std::string& collection) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(server_->collection_dir(collection), error)) {
    // Radicale keeps its own data under dotted names such as .Radicale.props; counting those would
    // mix metadata with the resources.
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Counts files, not occurrences: a resource holding the text twice counts once. The match is on
// raw bytes, so text that iCalendar folds across lines (beyond 75 octets) would not be found.
// "SUMMARY:Agent planning " plus nine digits is 32 characters and stays on one line.
std::size_t RadicaleCollections::holding(const std::string& collection, const std::string& text) {
  const auto all = on_server(collection);
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const std::string& item) { return item.find(text) != std::string::npos; }));
}

}  // namespace quillpost_agents::testing
