#include "core_fixture.hpp"

#include <sqlite3.h>

#include <atomic>
#include <random>
#include <span>
#include <stdexcept>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_core/drive/drive_link.hpp"
#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/sign_in/google_accounts.hpp"
#include "quillpost_core/sign_in/microsoft/microsoft_accounts.hpp"
#include "quillpost_store/blob_store.hpp"

namespace quillpost_core::testing {

quillpost_contracts::support::AccountSettings imap_settings(std::string email) {
  quillpost_contracts::support::AccountSettings s;
  s.kind = quillpost_contracts::model::AccountKind::Imap;
  s.email = std::move(email);
  s.display_name = "Mail";
  s.colour = "#112233";
  s.endpoints = {{"imap_url", "imaps://imap.example.test:993"},
                 {"smtp_url", "smtps://smtp.example.test:465"}};
  return s;
}

// `extra` lands just before END:VEVENT, so each of its lines must end in CRLF or it would run into
// that line.
std::string appointment(const std::string& uid, const std::string& extra) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\n"
         "SUMMARY:Planning\r\nCATEGORIES:Work\r\n" +
         extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

namespace provider = quillpost_contracts::provider;
namespace support = quillpost_contracts::support;

TempDir::TempDir() {
  // The counter is shared by all objects of the process and separates directories made within it,
  // while the random number separates processes that run at the same time.
  static std::atomic<int> counter{0};
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() /
          ("qp-core-" + std::to_string(random()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code is used because a destructor must not throw. A directory that
  // cannot be removed is left behind.
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// Only verify_settings has scripted behaviour. connect fails with NotFound and capabilities is an
// empty set, so a test that needs either has to supply its own provider.
class ScriptedProvider final : public provider::AccountProvider {
 public:
  ScriptedProvider(quillpost_contracts::model::AccountKind kind, ScriptedProviderFactory::Verify verify)
      : kind_(kind), verify_(std::move(verify)) {}
  quillpost_contracts::model::AccountKind kind() const override { return kind_; }
  provider::ProviderFuture<support::ConnectionProbe> connect(support::Credentials,
                                                             support::AccountSettings) override {
    co_return std::unexpected(provider::ProviderError{provider::ProviderError::NotFound{}});
  }
  provider::ProviderFuture<support::AccountSettings> verify_settings(
      support::Credentials credentials, support::AccountSettings settings) override {
    co_return verify_(settings, credentials);
  }
  boost::asio::awaitable<provider::CapabilitySet> capabilities() override {
    co_return provider::CapabilitySet{};
  }

 private:
  quillpost_contracts::model::AccountKind kind_;
  ScriptedProviderFactory::Verify verify_;
};

}  // namespace

std::expected<std::shared_ptr<provider::AccountProvider>, CoreError> ScriptedProviderFactory::create_provider(
    std::shared_ptr<const support::AccountSettings>, quillpost_contracts::model::AccountKind kind) {
  // Counts the calls, so a test can tell whether and how often a provider was requested.
  ++created;
  return std::make_shared<ScriptedProvider>(kind, verify_);
}

// By default verification succeeds and hands back the settings it was given, whatever the
// credentials are.
CoreFixture::CoreFixture()
    : providers(std::make_shared<ScriptedProviderFactory>(
          [](const support::AccountSettings& s, const support::Credentials&) { return s; })) {}

// The Core is destroyed first, while the runtime, the keychain and the directory it was opened
// with still exist.
CoreFixture::~CoreFixture() { core_.reset(); }

std::shared_ptr<const accounts::AccountServicesRegistry> program_account_services(MakerState makers) {
  auto services = std::make_shared<accounts::AccountServicesRegistry>();
  // A refused registration is recorded as a test failure, but the registry is still returned with
  // whatever was registered.
  EXPECT_TRUE(services
                  ->register_kind(quillpost_contracts::model::AccountKind::MicrosoftGraph,
                                  microsoft::graph_account_services(std::move(makers.microsoft)))
                  .has_value());
  EXPECT_TRUE(services
                  ->register_kind(quillpost_contracts::model::AccountKind::Gmail,
                                  google_accounts::gmail_account_services(std::move(makers.google)))
                  .has_value());
  EXPECT_TRUE(services
                  ->register_kind(quillpost_contracts::model::AccountKind::Corvane,
                                  drive::drive_account_services(std::move(makers.drive)))
                  .has_value());
  return services;
}

std::expected<Core, CoreError> CoreFixture::open_core(CoreOptions options) {
  // Only what the caller left empty is filled in, so a test's own scheduler or services take
  // precedence over the fixture's.
  if (!options.scheduler) options.scheduler = scheduler;
  if (!options.account_services) options.account_services = account_services;
  return runtime.block_on(Core::open(&runtime, dir.path(), keychain, providers, std::move(options)));
}

// ASSERT_TRUE returns from this function alone. After a failure core_ is not replaced, and on a
// first opening it stays empty, so core() must not be called.
void CoreFixture::open_or_fail() {
  auto opened = open_core();
  ASSERT_TRUE(opened.has_value()) << opened.error().code << ": " << opened.error().message;
  core_.emplace(std::move(*opened));
}

void CoreFixture::exec_sql(const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "quillpost.db").c_str(), &db), SQLITE_OK);
  // The Core may be writing at this moment, so the statement waits up to five seconds for the lock
  // before it fails as busy.
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // The message is copied before SQLite's buffer is freed. The assertion comes last because it
  // returns on failure and would otherwise skip the clean-up.
  std::string text = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text << " in " << sql;
}

// Gives the first column of the first row. An SQL error or an empty result gives -1, and a NULL
// column reads as 0.
std::int64_t CoreFixture::query_int(const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open((dir.path() / "quillpost.db").c_str(), &db);
  // As for exec_sql: a write of the Core in progress is waited for, not read as a missing row.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

std::int64_t CoreFixture::add_event_row(std::int64_t calendar,
                                        const quillpost_contracts::identity::RemoteRef& remote,
                                        const std::string& uid, const std::string& text) {
  auto blob = quillpost_store::blobs::put_blob(
      core().store(),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(blob);
  if (!blob) return 0;
  // An empty table gives 901, and a highest id of 950 gives 951.
  const std::int64_t id = query_int("SELECT coalesce(max(id),900)+1 FROM events");
  // The values are pasted into the statement as text, so ids and uid must not contain a single
  // quote. Title and times are fixed, whatever `text` says: 1741597200 is 09:00 UTC on 10 March
  // 2025, and the end lies 3600 seconds later.
  exec_sql(
      "INSERT INTO events(id,calendar_id,remote_id,remote_rev,uid,ical_blob_hash,title,start_utc,end_utc) "
      "VALUES(" +
      std::to_string(id) + "," + std::to_string(calendar) + ",'" + remote.remote_id + "'," +
      (remote.remote_rev ? "'" + *remote.remote_rev + "'" : std::string("NULL")) + ",'" + uid + "',x'" +
      quillpost_contracts::identity::fingerprint_to_hex(*blob) + "','Planning',1741597200,1741600800)");
  return id;
}

}  // namespace quillpost_core::testing
