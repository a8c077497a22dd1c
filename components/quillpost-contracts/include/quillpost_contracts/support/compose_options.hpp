#pragma once
// The send options of a message being composed.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// How the sender of a message relates to the mailbox it names as its author.
enum class SenderMode : std::uint8_t {
  /// Sent from the draft's own account identity.
  Own,
  /// Names `delegated_owner` as author and the user's `delegated_identity` as sender.
  OnBehalf,
  /// Names `delegated_owner` as author and not the user's identity.
  SendAs,
};

constexpr auto describe(std::type_identity<SenderMode>) {
  return reflect::enumeration<SenderMode>({"SenderMode", reflect::kSupportModule},
                                          {"Own", "OnBehalf", "SendAs"});
}

/// Priority, receipt requests and sender mode of a draft. Every field may be missing on input
/// and then takes the default below; unknown members are refused.
struct ComposeOptions {
  model::Importance priority = model::Importance::Normal;
  bool request_read_receipt = false;
  bool request_delivery_receipt = false;
  SenderMode sender_mode = SenderMode::Own;
  /// For OnBehalf and SendAs: the mailbox the message is sent for.
  std::optional<std::string> delegated_owner;
  /// For OnBehalf and SendAs: the user's own identity address that sends it.
  std::optional<std::string> delegated_identity;

  bool delegated() const { return sender_mode != SenderMode::Own; }

  friend bool operator==(const ComposeOptions&, const ComposeOptions&) = default;
  friend constexpr auto describe(std::type_identity<ComposeOptions>) {
    using O = ComposeOptions;
    constexpr auto d = reflect::kDefaultWhenMissing;
    return reflect::strict_record<O>(
        {"ComposeOptions", reflect::kSupportModule}, reflect::field("priority", &O::priority, d),
        reflect::field("request_read_receipt", &O::request_read_receipt, d),
        reflect::field("request_delivery_receipt", &O::request_delivery_receipt, d),
        reflect::field("sender_mode", &O::sender_mode, d),
        reflect::field("delegated_owner", &O::delegated_owner, d),
        reflect::field("delegated_identity", &O::delegated_identity, d));
  }
};

inline constexpr std::string_view kClearDelegatedSender =
    "Clear the delegated sender before using your own identity";
inline constexpr std::string_view kChooseDelegatedMailbox = "Choose a delegated mailbox";
inline constexpr std::string_view kDelegatedPermissionGone =
    "Delegated sending permission is no longer available";
inline constexpr std::string_view kOwnMessageDelegated =
    "An own-account message cannot use a delegated sender";
inline constexpr std::string_view kDelegatedSenderMismatch =
    "Delegated sender does not match the selected identity";
inline constexpr std::string_view kChooseOwnIdentity = "Choose your own sending identity";
inline constexpr std::string_view kReadReceiptNeedsSender =
    "Choose a valid sender before requesting a read receipt";

/// The sender rules checked when a draft revision is stored, first failing rule deciding:
///  - Own with a delegated address: "Clear the delegated sender before using your own identity";
///  - a delegated mode without `delegated_owner`: "Choose a delegated mailbox";
///  - a delegated mode whose `delegated_identity` is absent or differs (byte for byte) from
///    `identity_email`, or whose account holds no folder that allows sending for
///    `delegated_owner` (`Folder::allows_delegated_sending_for`):
///    "Delegated sending permission is no longer available".
std::expected<void, std::string_view> check_draft_sender(const ComposeOptions& options,
                                                         std::string_view identity_email,
                                                         std::span<const model::Folder> account_folders);

/// The sender rules of a message being built from the options: an own-account message may name
/// no delegated address ("An own-account message cannot use a delegated sender"); a delegated
/// one needs its mailbox ("Choose a delegated mailbox") and the sending identity ("Choose your
/// own sending identity"), its author must equal `delegated_owner`, the identity must equal
/// `delegated_identity`, and the two must differ without regard to ASCII case ("Delegated sender
/// does not match the selected identity").
std::expected<void, std::string_view> check_built_sender(const ComposeOptions& options,
                                                         std::string_view author,
                                                         std::optional<std::string_view> sending_identity);

/// The importance a built message carries: "low", "normal" or "high".
std::string_view importance_header_value(model::Importance priority);
/// The matching X-Priority value: "5", "3" or "1".
std::string_view x_priority_value(model::Importance priority);

}  // namespace quillpost_contracts::support
