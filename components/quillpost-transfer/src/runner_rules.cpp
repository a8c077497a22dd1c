/*
 * Decides whether a transfer may start, how large a message may be, how long to wait before
 * another attempt and what a failure does to the item or the job. A failure goes through
 * classify_failure, which takes its text from transfer_failure_text and its wait from
 * network_retry_delay or throttle_wait. No function keeps state, so the caller supplies the
 * attempt count and the time left.
 */
#include "quillpost_transfer/runner_rules.hpp"

#include <algorithm>

#include "quillpost_contracts/provider/account_kind_registry.hpp"

namespace quillpost_transfer {

using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;

// The order of the checks decides which refusal is reported when several apply: a read-only source
// first, then capabilities, then mail interfaces.
std::expected<void, TransferError> check_transfer_start(bool move, bool imports, const TransferSide& source,
                                                        const TransferSide& target) {
  // Only the source's kind is asked, so a read-only kind can still be the target of a move.
  if (move && quillpost_contracts::provider::behaviour_of(source.kind).read_only_mail_source)
    return std::unexpected(
        TransferError::provider(ProviderError::unsupported("Read-only sources require Copy")));
  // A side without capabilities passes this check and the interface check below, whatever its
  // has_mail says.
  const bool source_mail = !source.capabilities || source.capabilities->mail;
  const bool target_import = !imports || !target.capabilities || target.capabilities->mail_import;
  if (!source_mail || !target_import)
    return std::unexpected(TransferError::provider(ProviderError::unsupported("Mail import/export")));
  const bool source_interface = !source.capabilities || source.has_mail;
  const bool target_interface = !target.capabilities || target.has_mail;
  if (!source_interface || !target_interface)
    return std::unexpected(TransferError::provider(ProviderError::unsupported("Mail transfer")));
  return {};
}

std::chrono::steady_clock::duration retry_sleep(std::chrono::steady_clock::duration left) {
  // The caller has to loop, subtracting each sleep from the time left, until nothing remains.
  return std::min<std::chrono::steady_clock::duration>(left, kLongestSleep);
}

std::uint64_t transfer_size_limit(std::optional<std::uint64_t> max_message_size) {
  // Only an absent limit gives the ceiling; a limit of 0 is present and stays 0.
  if (!max_message_size) return kContentCeiling;
  return std::min(*max_message_size, kContentCeiling);
}

std::vector<std::int64_t> outbound_accounts(std::int64_t source, std::int64_t target) {
  if (source == target) return {source};
  // Both directions give the same order: (9, 4) and (4, 9) return {4, 9}.
  return {std::min(source, target), std::max(source, target)};
}

std::chrono::seconds network_retry_delay(std::uint32_t attempts) {
  switch (attempts) {
    case 0:
    case 1:
      return std::chrono::seconds(5);
    case 2:
      return std::chrono::seconds(15);
    case 3:
      return std::chrono::seconds(60);
    default:
      return std::chrono::seconds(300);
  }
}

namespace {

std::chrono::milliseconds throttle_wait(const ProviderError& error) {
  const auto* throttle = error.throttle();
  if (throttle == nullptr) return network_retry_delay(1);
  const auto& after = throttle->retry_after;
  // The server's delay, however long (the user can pause or cancel the job meanwhile), as far as the clock
  // can count it.
  if (after.seconds >= static_cast<std::uint64_t>(kLongestCountableWait.count() / 1000))
    return kLongestCountableWait;
  // The check above keeps this multiplication from overflowing. Parts below a millisecond are cut
  // off: 2 s and 500'000'000 ns give 2500 ms.
  return std::chrono::milliseconds(after.seconds * 1000 + after.nanos / 1'000'000);
}

}  // namespace

std::string_view transfer_failure_text(const TransferError& error) {
  if (const auto* store = error.store_error()) {
    return store->kind() == quillpost_store::StoreErrorKind::Conflict ? kConflictText : kUnverifiedText;
  }
  const auto* provider = error.provider_error();
  if (provider == nullptr) return kUnverifiedText;
  switch (provider->kind()) {
    case ProviderErrorKind::Auth:
      return kAuthText;
    case ProviderErrorKind::Network:
    case ProviderErrorKind::Throttled:
      return kUnavailableText;
    case ProviderErrorKind::NotFound:
      return kNotFoundText;
    case ProviderErrorKind::Conflict:
      return kConflictText;
    case ProviderErrorKind::TooLarge:
      return kTooLargeText;
    case ProviderErrorKind::Protocol: {
      const auto& detail = std::get<ProviderError::Protocol>(provider->value).detail;
      // The details are compared whole, so rewording one where it is raised would turn its text
      // into kUnverifiedText.
      if (detail == "Destination size mismatch") return kIncompleteText;
      if (detail == "Destination fingerprint mismatch") return kDiffersText;
      return kUnverifiedText;
    }
    default:
      return kUnverifiedText;
  }
}

FailureClass classify_failure(const TransferError& error, std::uint32_t attempts) {
  const std::string_view text = transfer_failure_text(error);
  const auto* provider = error.provider_error();
  // Errors from outside the provider, a busy store included, fail the item on the first attempt.
  if (provider == nullptr) return {FailureAction::FailItem, {}, text};
  switch (provider->kind()) {
    case ProviderErrorKind::Auth:
      return {FailureAction::Pause, {}, text};
    case ProviderErrorKind::Network:
      // The limit is tested before the delay is chosen, so a count at or past it pauses without
      // another wait.
      if (attempts >= kAttemptsBeforePause) return {FailureAction::Pause, {}, text};
      return {FailureAction::Retry, network_retry_delay(attempts), {}};
    case ProviderErrorKind::Throttled:
      if (attempts >= kAttemptsBeforePause) return {FailureAction::Pause, {}, text};
      return {FailureAction::Retry, throttle_wait(*provider), {}};
    default:
      return {FailureAction::FailItem, {}, text};
  }
}

}  // namespace quillpost_transfer
