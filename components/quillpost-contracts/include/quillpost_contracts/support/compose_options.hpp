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

inline constexpr std::string_view kReadReceiptNeedsSender =
    "Choose a valid sender before requesting a read receipt";

/// The importance a built message carries: "low", "normal" or "high".
std::string_view importance_header_value(model::Importance priority);
/// The matching X-Priority value: "5", "3" or "1".
std::string_view x_priority_value(model::Importance priority);

}  // namespace quillpost_contracts::support
