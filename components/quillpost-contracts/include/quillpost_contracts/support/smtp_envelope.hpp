#pragma once
// The envelope of one submission.

#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// Kept in the stored send record under these field names.
struct SmtpEnvelope {
  /// Ask the server for delivery status notifications (success, failure, delay), returning the
  /// headers only. A provider whose server cannot honour it refuses the submission.
  bool request_delivery_receipt = false;
  /// The envelope sender address.
  std::string from;
  /// The envelope recipient addresses (visible and hidden alike).
  std::vector<std::string> to;

  friend bool operator==(const SmtpEnvelope&, const SmtpEnvelope&) = default;
  friend constexpr auto describe(std::type_identity<SmtpEnvelope>) {
    using R = SmtpEnvelope;
    return reflect::record<R>({"SmtpEnvelope", reflect::kSupportModule},
                              reflect::field("request_delivery_receipt", &R::request_delivery_receipt),
                              reflect::field("from", &R::from), reflect::field("to", &R::to));
  }
};

}  // namespace quillpost_contracts::support
