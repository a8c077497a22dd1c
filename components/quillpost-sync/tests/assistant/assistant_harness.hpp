#pragma once
// The fixtures of the assistant's tests against the real servers: the synchronised core, a scripted model
// for the planner, and what the tests read back from the servers. The cases are in
// assistant_real_servers_test.cpp and assistant_radicale_test.cpp; assistant_harness.cpp and
// assistant_planning.cpp define what this declares.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_core/ai/ai_assistant/plan_register.hpp"
#include "quillpost_core/ai/ai_assistant/records.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "synced_core_harness.hpp"

namespace quillpost_imap {
class ImapProvider;
}

namespace quillpost_sync::testing {

inline constexpr const char* kAlice = "alice@example.test";
inline constexpr const char* kAlicePassword = "alice-secret";
inline constexpr const char* kBob = "bob@example.test";
inline constexpr const char* kBobPassword = "bob-secret";

/// `prefix` and a random number.
std::string unique(const std::string& prefix);

/// A model's raw action of `kind` (a mail kept as a draft).
std::string raw_action(const std::string& kind, const std::string& recipient, const std::string& subject,
                       const std::string& body);

/// A model's raw appointment in the Work calendar.
std::string raw_event(const std::string& title, const std::string& start, const std::string& end);

/// A name of letters only, so that no reader of the instruction takes part of it for a date or time.
std::string unique_name(const std::string& prefix);

// The synchronised core, with what the assistant's tests read back from the servers.
class AssistantHarness : public SyncedCoreHarness {
 protected:
  // The core harness's steps, compiled once in assistant_harness.cpp instead of in every case's source.
  void open_with(std::shared_ptr<quillpost_core::DefaultProviderFactory> providers);
  std::int64_t add(const quillpost_contracts::support::AccountSettings& settings,
                   const quillpost_contracts::support::Credentials& credentials);
  std::int64_t add_radicale_account(const std::string& url);
  void sync_and_wait(std::int64_t account);

  /// The messages of a server folder (none when the folder does not exist).
  std::vector<quillpost_contracts::support::RemoteMessage> on_server(quillpost_imap::ImapProvider& server,
                                                                     std::int64_t account,
                                                                     const std::string& folder);

  static std::size_t with_subject(const std::vector<quillpost_contracts::support::RemoteMessage>& messages,
                                  const std::string& subject) {
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(), [&](const auto& m) { return m.subject == subject; }));
  }

  /// Plans `actions` (raw model actions) for `instruction` on `source`.
  quillpost_core::ai_assistant::AssistantPlan plan(
      const std::string& instruction, const std::vector<std::string>& actions,
      std::optional<quillpost_contracts::identity::LocalId> source, const std::string& request);

  std::expected<quillpost_core::ai_assistant::AssistantReceipt, quillpost_core::CoreError> confirm(
      std::shared_ptr<quillpost_core::ai_runtime::assistant_execute::AssistantPlanRegister> plans,
      const quillpost_core::ai_assistant::AssistantPlan& plan,
      std::vector<quillpost_core::ai_assistant::AssistantActionChoice> choices);

  static quillpost_core::ai_assistant::AssistantActionChoice send_now(std::uint8_t index) {
    quillpost_core::ai_assistant::AssistantActionChoice choice;
    choice.index = index;
    choice.send_now = true;
    return choice;
  }

  std::shared_ptr<quillpost_core::ai_runtime::assistant_execute::AssistantPlanRegister> plans_ =
      std::make_shared<quillpost_core::ai_runtime::assistant_execute::AssistantPlanRegister>();
};

}  // namespace quillpost_sync::testing
