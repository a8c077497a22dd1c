// The runner's own decisions: which jobs may start, the size limit, the waits before another attempt and
// what a failure does to the item or the job.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_transfer/runner_rules.hpp"

namespace quillpost_transfer {
namespace {

// A kind only this binary knows, whose messages a transfer may only copy: the runner asks its record.
constexpr auto kReadOnlyKind = static_cast<quillpost_contracts::model::AccountKind>(210);

// Only the read-only flag matters to check_transfer_start; the kind, store text and name identify
// the record.
quillpost_contracts::provider::AccountKindBehaviour read_only_kind() {
  quillpost_contracts::provider::AccountKindBehaviour record;
  record.kind = kReadOnlyKind;
  record.store_text = "readonlysource";
  record.name = "ReadOnlySource";
  record.read_only_mail_source = true;
  return record;
}

// Stands at namespace scope so that it is set up before the tests run, since check_transfer_start
// looks the kind up through behaviour_of. It is given the function's address, not a finished
// record.
const quillpost_contracts::provider::AccountKindRegistration kReadOnlyRegistration{&read_only_kind};

using quillpost_contracts::model::AccountKind;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::CapabilitySet;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::Throttle;
using quillpost_store::StoreError;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Capabilities are always set here, so both flags and has_mail count in the checks. Passing
// interface as false gives a side that claims mail but has no interface for it, which is the only
// way to reach the third refusal.
TransferSide server(AccountKind kind, bool mail, bool import, bool interface = true) {
  TransferSide side;
  side.kind = kind;
  CapabilitySet caps;
  caps.mail = mail;
  caps.mail_import = import;
  side.capabilities = caps;
  side.has_mail = interface;
  return side;
}

// The missing capabilities are the point of this side: the capability and interface checks let it
// through as source and as target.
TransferSide local_folders() { return TransferSide{AccountKind::Local, std::nullopt, true}; }

TEST(RunnerRules, StartRefusals) {
  // Whole errors are compared below, so these texts must match those in check_transfer_start
  // exactly.
  const std::optional<TransferError> read_only =
      TransferError::provider(ProviderError::unsupported("Read-only sources require Copy"));
  const std::optional<TransferError> no_import =
      TransferError::provider(ProviderError::unsupported("Mail import/export"));
  const std::optional<TransferError> no_interface =
      TransferError::provider(ProviderError::unsupported("Mail transfer"));
  struct Case {
    const char* name;
    bool move;
    bool imports;
    TransferSide source;
    TransferSide target;
    // Empty when the transfer may start.
    std::optional<TransferError> refusal;
  };
  // Several cases break two rules at once to fix the order of the checks. The POP3 source that
  // also lacks mail, with a target that lacks import, must still report the read-only refusal. The
  // source without an interface, with a target that lacks import, must report the import refusal.
  // The read-only kind appears as source of a move, source of a copy and target of a move, and
  // only the first is refused.
  const std::vector<Case> cases = {
      {"move out of POP3", true, true, server(AccountKind::Pop3, true, false),
       server(AccountKind::Imap, true, true), read_only},
      {"move out of a kind whose record keeps its source", true, true, server(kReadOnlyKind, true, true),
       server(AccountKind::Imap, true, true), read_only},
      {"copy out of a kind whose record keeps its source", false, true, server(kReadOnlyKind, true, true),
       server(AccountKind::Imap, true, true), std::nullopt},
      {"move into a kind whose record keeps its source", true, true, server(AccountKind::Imap, true, true),
       server(kReadOnlyKind, true, true), std::nullopt},
      {"copy out of POP3", false, true, server(AccountKind::Pop3, true, false),
       server(AccountKind::Imap, true, true), std::nullopt},
      {"POP3 is checked before capabilities", true, true, server(AccountKind::Pop3, false, false),
       server(AccountKind::Imap, false, false), read_only},
      {"destination without import", false, true, server(AccountKind::Imap, true, true),
       server(AccountKind::Imap, true, false), no_import},
      {"source without mail", false, true, server(AccountKind::Imap, false, true),
       server(AccountKind::Imap, true, true), no_import},
      {"within one account nothing is imported", true, false, server(AccountKind::Imap, true, false),
       server(AccountKind::Imap, true, false), std::nullopt},
      {"capabilities before interfaces", false, true, server(AccountKind::Imap, true, true, false),
       server(AccountKind::Imap, true, false), no_import},
      {"source without a mail interface", false, true, server(AccountKind::Imap, true, true, false),
       server(AccountKind::Imap, true, true), no_interface},
      {"destination without a mail interface", false, true, server(AccountKind::Imap, true, true),
       server(AccountKind::Imap, true, true, false), no_interface},
      {"into Local Folders", true, true, server(AccountKind::Imap, true, false), local_folders(),
       std::nullopt},
      {"out of Local Folders", true, true, local_folders(), server(AccountKind::Gmail, true, true),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = check_transfer_start(c.move, c.imports, c.source, c.target);
    if (c.refusal) {
      // The assertion has to stop the test here, because error() may not be called on a result
      // that holds no error.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(checked) << c.name;
    }
  }
}

TEST(RunnerRules, SizeLimitIsTheDestinationsAtMostTheCeiling) {
  // The ceiling is 100 * 1024 * 1024 bytes. The cases cover no limit, one below the ceiling, one
  // equal to it, one above it and zero, which must not be taken for a missing limit.
  EXPECT_EQ(transfer_size_limit(std::nullopt), 104'857'600u);
  EXPECT_EQ(transfer_size_limit(10'485'760u), 10'485'760u);
  EXPECT_EQ(transfer_size_limit(104'857'600u), 104'857'600u);
  EXPECT_EQ(transfer_size_limit(500'000'000u), 104'857'600u);
  EXPECT_EQ(transfer_size_limit(0u), 0u);
}

TEST(RunnerRules, OutboundAccountsAreDistinctAndAscending) {
  // The same pair is given both ways round, so neither sorting by role nor keeping the argument
  // order would pass.
  EXPECT_EQ(outbound_accounts(9, 4), (std::vector<std::int64_t>{4, 9}));
  EXPECT_EQ(outbound_accounts(4, 9), (std::vector<std::int64_t>{4, 9}));
  EXPECT_EQ(outbound_accounts(6, 6), (std::vector<std::int64_t>{6}));
}

// The two parts stay separate, so a case can ask for a fraction of a second or for more seconds
// than the clock can count.
ProviderError throttled(std::uint64_t secs, std::uint32_t nanos = 0) {
  Throttle throttle;
  throttle.retry_after = quillpost_contracts::Duration{secs, nanos};
  return ProviderError::throttled(throttle);
}

TEST(RunnerRules, FailureClasses) {
  struct Case {
    const char* name;
    TransferError error;
    std::uint32_t attempts;
    // Compared as a whole: action, wait and text must all match.
    FailureClass expected;
  };
  const auto provider = [](ProviderError e) { return TransferError::provider(std::move(e)); };
  const auto fail = [](std::string_view text) {
    // A failed item has no wait, and a paused job below has none either; the zero equals the empty
    // wait that classify_failure returns.
    return FailureClass{FailureAction::FailItem, milliseconds(0), text};
  };
  // A retry carries no text, as the failure is not final yet.
  const auto retry = [](milliseconds wait) { return FailureClass{FailureAction::Retry, wait, {}}; };
  const auto pause = [](std::string_view text) {
    return FailureClass{FailureAction::Pause, milliseconds(0), text};
  };
  // The attempt number matters only for network and throttling errors. Network waits grow with it,
  // while throttling follows the server: the second attempt waits 2500 ms as asked, not the 15 s
  // of a network error. From the fifth attempt both pause, and attempt 9 shows that the limit is a
  // lower bound and not an exact match. UINT64_MAX seconds would overflow when turned into
  // milliseconds, so that case must give the longest countable wait. The size text with an added
  // exclamation mark shows that details are matched whole and not by prefix.
  const std::vector<Case> cases = {
      {"sign-in pauses at once", provider(ProviderError::auth(AuthError::SignInRequired)), 1,
       pause(kAuthText)},
      {"permission pauses at once", provider(ProviderError::auth(AuthError::PermissionDenied)), 1,
       pause(kAuthText)},
      {"network, first attempt", provider(ProviderError::network("reset")), 1, retry(seconds(5))},
      {"network, second attempt", provider(ProviderError::network("reset")), 2, retry(seconds(15))},
      {"network, third attempt", provider(ProviderError::network("reset")), 3, retry(seconds(60))},
      {"network, fourth attempt", provider(ProviderError::network("reset")), 4, retry(seconds(300))},
      {"network, fifth attempt pauses", provider(ProviderError::network("reset")), 5,
       pause(kUnavailableText)},
      {"network after a resume kept counting", provider(ProviderError::network("reset")), 9,
       pause(kUnavailableText)},
      {"throttling waits the server's delay", provider(throttled(120)), 1, retry(seconds(120))},
      {"throttling keeps fractions", provider(throttled(2, 500'000'000)), 2, retry(milliseconds(2500))},
      {"throttling waits a day when asked", provider(throttled(86'400)), 1, retry(std::chrono::hours(24))},
      {"throttling beyond what the clock counts", provider(throttled(UINT64_MAX)), 1,
       retry(kLongestCountableWait)},
      {"throttling, fifth attempt pauses", provider(throttled(1)), 5, pause(kUnavailableText)},
      {"not found", provider(ProviderError::not_found()), 1, fail(kNotFoundText)},
      {"provider conflict", provider(ProviderError::conflict()), 1, fail(kConflictText)},
      {"store conflict",
       TransferError::store(StoreError::conflict("Source MIME changed before transfer staging")), 1,
       fail(kConflictText)},
      {"too large", provider(ProviderError::too_large(10)), 1, fail(kTooLargeText)},
      {"destination size", provider(ProviderError::protocol("Destination size mismatch")), 1,
       fail(kIncompleteText)},
      {"destination fingerprint", provider(ProviderError::protocol("Destination fingerprint mismatch")), 1,
       fail(kDiffersText)},
      {"a size text with more words", provider(ProviderError::protocol("Destination size mismatch!")), 1,
       fail(kUnverifiedText)},
      {"other protocol", provider(ProviderError::protocol("Missing staged MIME")), 1, fail(kUnverifiedText)},
      {"TLS", provider(ProviderError::tls("bad certificate")), 1, fail(kUnverifiedText)},
      {"unsupported", provider(ProviderError::unsupported("Mail transfer")), 1, fail(kUnverifiedText)},
      {"sender forbidden", provider(ProviderError::sender_forbidden()), 1, fail(kUnverifiedText)},
      {"store not found", TransferError::store(StoreError::not_found()), 1, fail(kUnverifiedText)},
      {"busy store", TransferError::store(StoreError::busy()), 1, fail(kUnverifiedText)},
      {"stopped worker", TransferError::worker_stopped(), 1, fail(kUnverifiedText)},
  };
  for (const auto& c : cases) {
    // The name is printed on a mismatch, and the remaining cases still run.
    EXPECT_EQ(classify_failure(c.error, c.attempts), c.expected) << c.name;
  }
}

TEST(RunnerRules, FiveTriesSpanTheWholeBackOffBeforeThePause) {
  // From a fresh count an unreachable account is tried five times, 380 s apart in all.
  const TransferError error = TransferError::provider(ProviderError::network("unreachable"));
  milliseconds waited{0};
  std::uint32_t tries = 0;
  // The loop has no condition of its own and ends only when a failure is no longer retried, so a
  // rule that always retried would hang the test.
  for (std::uint32_t attempts = 1;; ++attempts) {
    ++tries;
    const auto failure = classify_failure(error, attempts);
    if (failure.action != FailureAction::Retry) {
      EXPECT_EQ(failure.action, FailureAction::Pause);
      break;
    }
    // Reached only for retries, so the pausing fifth try adds no wait: 5 + 15 + 60 + 300 = 380 s
    // over four waits.
    waited += failure.wait;
  }
  EXPECT_EQ(tries, 5u);
  EXPECT_EQ(waited, seconds(5 + 15 + 60 + 300));
}

TEST(RunnerRules, ARetryWaitSleepsTheTimeLeftAtMostASecondAtATime) {
  using std::chrono::nanoseconds;
  using Duration = std::chrono::steady_clock::duration;
  // Each pair is the time left and the sleep expected for it. One second and one nanosecond is the
  // smallest excess tried, and it must already be cut to a second. The nanosecond values convert
  // implicitly only where the steady clock counts at least that finely.
  const std::vector<std::pair<Duration, Duration>> cases = {
      {nanoseconds(1), nanoseconds(1)}, {milliseconds(500), milliseconds(500)},
      {seconds(1), seconds(1)},         {seconds(1) + nanoseconds(1), seconds(1)},
      {seconds(300), seconds(1)},
  };
  for (const auto& [left, sleep] : cases) EXPECT_EQ(retry_sleep(left), sleep) << left.count();

  // A wait of 2.5 s is three sleeps that end on the deadline, not after it.
  Duration left = milliseconds(2500);
  std::vector<Duration> sleeps;
  // The time left goes from 2500 ms to 1500, 500 and then 0. It lands on zero exactly because
  // retry_sleep never returns more than it was given; a fixed one-second sleep would overshoot by
  // 500 ms.
  while (left > Duration::zero()) {
    sleeps.push_back(retry_sleep(left));
    left -= sleeps.back();
  }
  EXPECT_EQ(sleeps, (std::vector<Duration>{seconds(1), seconds(1), milliseconds(500)}));
}

}  // namespace
}  // namespace quillpost_transfer
