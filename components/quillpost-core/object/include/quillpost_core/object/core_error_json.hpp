#pragma once
// A core error as the JSON value with which a failing call answers: {"code","message","retryable"}.

#include <nlohmann/json.hpp>

#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core {

/// The error as a value tree {"code","message","retryable"} (their byte order is also the field order).
/// Never fails: should building the object fail, the result is a JSON string holding the failure's text.
nlohmann::json core_error_to_json_value(CoreError error) noexcept;

}  // namespace quillpost_core
