#pragma once
// The record with which every failing command answers the interface.

#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>

#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::json {

/// A command's failure as the interface receives it: the error's code (an upper camel case
/// name such as "Protocol" or "Busy"), its text for the user, and whether trying again may help.
struct ErrorRecord {
  std::string code;
  std::string message;
  bool retryable = false;

  friend bool operator==(const ErrorRecord&, const ErrorRecord&) = default;
  friend constexpr auto describe(std::type_identity<ErrorRecord>) {
    using R = ErrorRecord;
    return reflect::record<R>({"ErrorRecord", "quillpost_contracts::json"}, reflect::field("code", &R::code),
                              reflect::field("message", &R::message),
                              reflect::field("retryable", &R::retryable));
  }
};

/// The error record as a value tree {"code","message","retryable"} (byte order equals field
/// order). Never fails: should building the object fail, the result is a JSON string holding
/// the failure's text instead.
nlohmann::json error_record_to_tree(ErrorRecord error) noexcept;

}  // namespace quillpost_contracts::json
