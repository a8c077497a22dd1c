#pragma once
// The fixture of the mail commands' tests over a store that the real sync engine fills from the test
// Dovecot (synced_store_test.cpp, inbox_only_mailbox_test.cpp); synced_store_fixture.cpp defines it.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "bridge_fixture.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/support/account_settings.hpp"

namespace quillpost_imap {
class ImapProvider;
}
namespace quillpost_core::scheduler {
class SupervisedSyncScheduler;
}

namespace quillpost_ipc::testing {

/// `prefix`, a dash and a random number.
std::string unique(const std::string& prefix);

/// A command's error record as the bridge answers it.
std::string record(std::string_view code, std::string_view message, bool retryable = false);

class SyncedStoreTest : public BridgeFixture {
 protected:
  static void SetUpTestSuite();

  void SetUp() override;

  quillpost_contracts::support::AccountSettings settings(const std::string& user);

  std::string settings_json(const std::string& user);

  /// Another program on the user's mailbox.
  std::shared_ptr<quillpost_imap::ImapProvider> other_client(const std::string& user);

  quillpost_contracts::identity::RemoteRef folder_ref(const std::string& name);

  void ensure_folders(quillpost_imap::ImapProvider& client, std::initializer_list<const char*> names);

  void append(quillpost_imap::ImapProvider& client, const std::string& folder, const std::string& subject);

  /// Subjects of a server folder, with their seen flag.
  std::map<std::string, bool> server_subjects(quillpost_imap::ImapProvider& client,
                                              const std::string& folder);

  /// Polls the server until `done` holds (delivery and replay take their own time), at most `limit`.
  bool server_eventually(const std::function<bool()>& done,
                         std::chrono::seconds limit = std::chrono::seconds(120));

  std::shared_ptr<quillpost_core::scheduler::SupervisedSyncScheduler> sync_scheduler_;
  static inline std::map<std::string, std::string> env_;
};

}  // namespace quillpost_ipc::testing
