#pragma once
// What an account's provider and server offer.

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::provider {

/// 22 yes/no capabilities and two limits, as a provider reports them. A value-initialised set
/// (every capability false, no limits) is what an account without a recorded set lists with.
struct CapabilitySet {
  /// The account has mail.
  bool mail = false;
  /// Messages can be imported into the account's folders (needed on a transfer's target).
  bool mail_import = false;
  /// The server pushes mail changes.
  bool mail_push = false;
  bool server_threads = false;
  bool server_search = false;
  bool arbitrary_keywords = false;
  /// The most keywords the server accepts; absent when it states no limit.
  std::optional<std::uint32_t> keyword_limit;
  /// The largest message in bytes the server accepts; absent when it states no limit.
  std::optional<std::uint64_t> max_message_size;
  bool folder_hierarchy = false;
  bool multi_folder_message = false;
  /// The server moves messages between the account's folders.
  bool move_within_account = false;
  bool drafts_on_server = false;
  bool sent_on_server = false;
  /// Automatic replies (out of office).
  bool vacation_response = false;
  bool server_rules = false;
  bool shared_mailboxes = false;
  bool calendar = false;
  bool calendar_ical_native = false;
  /// Availability (free/busy) lookups.
  bool freebusy = false;
  /// The server sends and processes meeting invitations.
  bool scheduling = false;
  bool tasks = false;
  bool contacts = false;
  bool directory_search = false;
  /// The account signs in through OAuth.
  bool oauth = false;

  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
  friend constexpr auto describe(std::type_identity<CapabilitySet>) {
    using C = CapabilitySet;
    return reflect::record<C>(
        {"CapabilitySet", reflect::kProviderModule}, reflect::field("mail", &C::mail),
        reflect::field("mail_import", &C::mail_import), reflect::field("mail_push", &C::mail_push),
        reflect::field("server_threads", &C::server_threads),
        reflect::field("server_search", &C::server_search),
        reflect::field("arbitrary_keywords", &C::arbitrary_keywords),
        reflect::field("keyword_limit", &C::keyword_limit),
        reflect::field("max_message_size", &C::max_message_size),
        reflect::field("folder_hierarchy", &C::folder_hierarchy),
        reflect::field("multi_folder_message", &C::multi_folder_message),
        reflect::field("move_within_account", &C::move_within_account),
        reflect::field("drafts_on_server", &C::drafts_on_server),
        reflect::field("sent_on_server", &C::sent_on_server),
        reflect::field("vacation_response", &C::vacation_response),
        reflect::field("server_rules", &C::server_rules),
        reflect::field("shared_mailboxes", &C::shared_mailboxes), reflect::field("calendar", &C::calendar),
        reflect::field("calendar_ical_native", &C::calendar_ical_native),
        reflect::field("freebusy", &C::freebusy), reflect::field("scheduling", &C::scheduling),
        reflect::field("tasks", &C::tasks), reflect::field("contacts", &C::contacts),
        reflect::field("directory_search", &C::directory_search), reflect::field("oauth", &C::oauth));
  }
};

/// No transferred message is ever larger than 100 MiB.
inline constexpr std::uint64_t kMaxTransferMessageSize = 104'857'600;

/// The per-message size limit of a mail transfer into an account with this (live) set: the
/// stated maximum when it is below 100 MiB, else 100 MiB.
constexpr std::uint64_t transfer_message_size_limit(const CapabilitySet& target) {
  if (target.max_message_size && *target.max_message_size < kMaxTransferMessageSize) {
    return *target.max_message_size;
  }
  return kMaxTransferMessageSize;
}

// Feature texts of the `Unsupported` provider error that the users of the set report.
inline constexpr std::string_view kFeatureMailImport = "Mail import/export";
inline constexpr std::string_view kFeatureAutomaticReplies = "Automatic replies";
inline constexpr std::string_view kFeatureCalendarTransfer = "Calendar import/export for this account";
inline constexpr std::string_view kFeatureInvitations = "Calendar invitations for this account";
inline constexpr std::string_view kFeatureAvailability = "Availability";
inline constexpr std::string_view kFeatureNoAvailabilityAccount =
    "Connect an account that supports server availability.";

}  // namespace quillpost_contracts::provider
