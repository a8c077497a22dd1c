#pragma once
// Server-side extras of an account provider: automatic replies, filter rules, meeting links.

#include <string>
#include <string_view>

#include "quillpost_contracts/provider/provider_future.hpp"
#include "quillpost_contracts/support/meeting_details.hpp"
#include "quillpost_contracts/support/scheduling.hpp"

namespace quillpost_contracts::provider {

/// Obtained from `AccountProvider::extras`.
class ExtrasProvider {
 public:
  virtual ~ExtrasProvider() = default;

  virtual ProviderFuture<support::OofSettings> get_automatic_replies() = 0;

  virtual ProviderFuture<void> set_automatic_replies(support::OofSettings settings) = 0;

  /// The account's server filter rules, as a Sieve script.
  virtual ProviderFuture<std::string> get_sieve_rules() = 0;

  virtual ProviderFuture<void> set_sieve_rules(std::string rules) = 0;

  /// A new online-meeting link (its URL) for the meeting.
  virtual ProviderFuture<std::string> create_meeting_link(support::MeetingDetails details) = 0;
};

}  // namespace quillpost_contracts::provider
