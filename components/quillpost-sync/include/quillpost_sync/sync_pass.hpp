#pragma once
// One synchronisation pass of one account: local changes first, then mail, then offline bodies.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/push_stream.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/semaphore.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/sync_environment.hpp"

namespace quillpost_sync {

/// Most local operations one pass replays.
inline constexpr std::uint32_t kOutboundBatch = 20;

/// The process-wide limit of four passes at a time.
quillpost_platform::Semaphore& sync_pass_permits();

/// The cells of the actor that a pass reads and writes in place.
struct PassCells {
  bool has_mail = false;
  /// The next pass runs the full check (collaboration steps, mail, push).
  bool collaboration_due = true;
  quillpost_platform::Clock::SteadyTime last_collaboration_check{};
  /// Set by the pass when its outbound replay completed.
  bool outbound_done = false;
  std::unique_ptr<quillpost_contracts::provider::PushStream> push_watch;
  std::optional<std::string> contacts_warning;
  std::optional<std::string> calendar_warning;
  std::optional<std::string> tasks_warning;
};

struct PassOutcome {
  /// The messages of the body batch this pass worked on (0 when it took none or cut it short); a full
  /// batch (kBodyBatch) asks for a follow-up pass.
  std::uint64_t batch_len = 0;
  /// The outbound replay filled its limit: more local changes wait.
  bool more_pending = false;
  friend bool operator==(const PassOutcome&, const PassOutcome&) = default;
};

/// Runs one pass. Errors: the first failing step's error (replay, mail, push set-up when throttled,
/// offline downloads), WorkerStopped when no pass permit can be had.
boost::asio::awaitable<std::expected<PassOutcome, SyncError>> run_sync_pass(
    SyncEnvironment env, quillpost_store::Store store,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider, std::int64_t account,
    PassCells* cells, actor::StatusSender* status);

}  // namespace quillpost_sync
