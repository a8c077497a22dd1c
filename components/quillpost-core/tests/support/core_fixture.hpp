#pragma once
// A Core over a throw-away data directory, with an in-memory keychain and a recording scheduler.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/job_recovery.hpp"
#include "quillpost_core/object/memory_credential_store.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_core::google_accounts {
class GoogleAccounts;
}
namespace quillpost_core::microsoft {
class MicrosoftAccounts;
}
namespace quillpost_core::drive {
class DriveState;
}

namespace quillpost_core::testing {

/// What the makers' account services keep: none of each gives the services without it (a sign-in that is
/// not configured, the drive's built-in addresses).
struct MakerState {
  std::shared_ptr<const google_accounts::GoogleAccounts> google;
  std::shared_ptr<const microsoft::MicrosoftAccounts> microsoft;
  std::shared_ptr<drive::DriveState> drive;
};

/// The account services the desktop program registers (Microsoft Graph, Gmail, then Corvane's file drive)
/// with `makers`, which `CoreFixture::open_core` hands the Core unless the test chose others.
std::shared_ptr<const accounts::AccountServicesRegistry> program_account_services(MakerState makers = {});

/// An appointment from 9:00 to 10:00 UTC on 10 March 2025 titled "Planning" as iCalendar text, with
/// `extra` (whole content lines) added to its event.
std::string appointment(const std::string& uid, const std::string& extra = "");

/// An IMAP account's settings for `email` at imap.example.test (submission at smtp.example.test), named
/// "Mail", colour "#112233".
quillpost_contracts::support::AccountSettings imap_settings(std::string email);

/// A fresh directory under the system temp directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A provider factory whose providers answer `verify_settings` through a function (the confirmed
/// settings or a provider error), so that setup runs without a server.
class ScriptedProviderFactory final : public ProviderFactory {
 public:
  using Verify = std::function<std::expected<quillpost_contracts::support::AccountSettings,
                                             quillpost_contracts::provider::ProviderError>(
      const quillpost_contracts::support::AccountSettings&,
      const quillpost_contracts::support::Credentials&)>;
  explicit ScriptedProviderFactory(Verify verify) : verify_(std::move(verify)) {}
  std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError> create_provider(
      std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
      quillpost_contracts::model::AccountKind kind) override;
  int created = 0;

 private:
  Verify verify_;
};

class CoreFixture : public ::testing::Test {
 protected:
  CoreFixture();
  ~CoreFixture() override;

  /// Opens (or re-opens) the Core over `dir`.
  std::expected<Core, CoreError> open_core(CoreOptions options = {});
  Core& core() { return *core_; }
  void open_or_fail();

  /// Runs one SQL statement on a direct connection of the database (arranging rows for a test).
  void exec_sql(const std::string& sql);
  std::int64_t query_int(const std::string& sql);

  /// Stores `text` as an appointment's content with its row in `calendar`, as a server's listing would
  /// leave it (the server id and revision of `remote`, title "Planning", 2025-03-10 09:00 to 10:00 UTC).
  /// Answers the new row id: one above the highest event id, at least 901.
  std::int64_t add_event_row(std::int64_t calendar, const quillpost_contracts::identity::RemoteRef& remote,
                             const std::string& uid, const std::string& text);

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  TempDir dir;
  quillpost_platform::Runtime runtime;
  /// The account services `open_core` hands the Core when its options carry none: the program's by
  /// default; a test of other services sets its own before the Core opens.
  std::shared_ptr<const accounts::AccountServicesRegistry> account_services = program_account_services();
  std::shared_ptr<MemoryCredentialStore> keychain = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<scheduler::RecordingSyncScheduler> scheduler =
      std::make_shared<scheduler::RecordingSyncScheduler>();
  std::shared_ptr<ScriptedProviderFactory> providers;
  std::optional<Core> core_;
};

}  // namespace quillpost_core::testing

namespace quillpost_core {
inline void PrintTo(const CoreError& error, std::ostream* out) {
  *out << "{" << error.code << ", \"" << error.message << "\", " << (error.retryable ? "retryable" : "final")
       << "}";
}
}  // namespace quillpost_core
