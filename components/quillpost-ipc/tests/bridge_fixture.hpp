#pragma once
// A command bridge over a Core on a throw-away data directory, with an in-memory keychain, a recording
// scheduler, fake providers and an emitter that records every event.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillpost_core/drive/drive_state.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/memory_credential_store.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_core/object/views/probe_account.hpp"
#include "quillpost_core/sign_in/google_accounts.hpp"
#include "quillpost_core/sign_in/microsoft/microsoft_accounts.hpp"
#include "quillpost_ipc/command_bridge.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_provider.hpp"

namespace quillpost_ipc::testing {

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

/// Records every delivered event; can be told to refuse the next deliveries.
class RecordingEmitter final : public EventEmitter {
 public:
  struct Event {
    std::string name;
    std::string payload;
    friend bool operator==(const Event&, const Event&) = default;
  };

  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
  std::vector<Event> events() const;
  void clear();
  void fail_next(std::size_t deliveries);
  /// Waits until at least `count` events were delivered (or refused), then answers them.
  std::vector<Event> wait_for(std::size_t count);
  /// Waits until a delivered event satisfies `match`, at most `limit` (for real servers); answers it.
  std::optional<Event> wait_until(const std::function<bool(const Event&)>& match, std::chrono::seconds limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::size_t attempts_ = 0;
  std::size_t failures_ = 0;
};

/// Every provider the factory builds is the same fake, whose connection checks the test can script.
class FakeProviderFactory final : public quillpost_core::ProviderFactory {
 public:
  std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, quillpost_core::CoreError>
  create_provider(std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
                  quillpost_contracts::model::AccountKind kind) override;
  std::shared_ptr<quillpost_core::views::DiscoveryBranches> discovery() const override {
    return branches ? branches : ProviderFactory::discovery();
  }
  std::shared_ptr<quillpost_test_support::FakeProvider> provider =
      quillpost_test_support::FakeProvider::create();
  int created = 0;
  /// The discovery the probes ask; none: the default, which finds nothing.
  std::shared_ptr<quillpost_core::views::DiscoveryBranches> branches;
};

/// One answer of the bridge.
struct Answer {
  bool ok = false;
  std::string json;
  nlohmann::json tree() const { return nlohmann::json::parse(json); }
};

class BridgeFixture : public ::testing::Test {
 protected:
  BridgeFixture();
  ~BridgeFixture() override;

  /// Builds the real providers of this platform (IMAP) instead of the fake one; call before install_core.
  void use_real_providers() { real_providers = true; }

  /// Opens the core and installs it in the bridge (with `statuses` as the sync status source).
  void install_core(std::shared_ptr<SyncStatusSource> statuses = nullptr);
  quillpost_core::Core& core() { return *core_; }

  /// Calls a command as the page of the window labelled `window` does and waits for its answer. Fails the
  /// test when the name is declined.
  Answer call(std::string_view command, std::string_view payload = "{}", std::string_view window = "main");
  /// The same, for names the bridge may decline: none when it did.
  std::optional<Answer> try_call(std::string_view command, std::string_view payload,
                                 std::string_view window = "main");

  void exec_sql(const std::string& sql);

  // For a core whose scheduler syncs real providers:
  /// Asks for a pass of the account through "sync.now" and waits for its "sync:status" events: busy,
  /// then at rest.
  void sync_and_wait(const std::string& account);
  /// The folder ids of an account by full path, from "folders.tree".
  std::map<std::string, std::string> folder_ids(const std::string& account);
  /// The rows of a folder, by subject.
  std::map<std::string, nlohmann::json> rows(const std::string& folder);
  /// Waits until the job `id` is done or failed and answers its final "job:progress" payload (none when it
  /// did not finish in time).
  std::optional<nlohmann::json> wait_job(const std::string& id);

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  TempDir dir;
  quillpost_platform::Runtime runtime;
  std::shared_ptr<quillpost_core::MemoryCredentialStore> keychain =
      std::make_shared<quillpost_core::MemoryCredentialStore>();
  std::shared_ptr<quillpost_core::scheduler::RecordingSyncScheduler> scheduler =
      std::make_shared<quillpost_core::scheduler::RecordingSyncScheduler>();
  /// When set, the Google sign-in of the Gmail account services (none: not configured).
  std::shared_ptr<quillpost_core::google_accounts::GoogleAccounts> google_accounts;
  /// When set, the Microsoft sign-in of the Microsoft Graph account services (none: not configured).
  std::shared_ptr<quillpost_core::microsoft::MicrosoftAccounts> microsoft_accounts;
  /// When set, the file drive state of the drive account services (its addresses point at a fake drive).
  std::shared_ptr<quillpost_core::drive::DriveState> drive_state;
  /// When set, the core runs this scheduler instead of the recording one.
  std::shared_ptr<quillpost_core::scheduler::SyncScheduler> real_scheduler;
  std::shared_ptr<FakeProviderFactory> providers = std::make_shared<FakeProviderFactory>();
  bool real_providers = false;
  /// When set, the core builds its providers with this factory (before `real_providers`).
  std::shared_ptr<quillpost_core::ProviderFactory> custom_providers;
  /// Runs recorded jobs with the program's job runner; without it jobs stay as recorded.
  bool run_jobs = false;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::optional<CommandBridge> bridge;
  std::optional<quillpost_core::Core> core_;
};

/// The JSON string of an argument failure, as the page receives it.
std::string text_answer(std::string_view text);

}  // namespace quillpost_ipc::testing
