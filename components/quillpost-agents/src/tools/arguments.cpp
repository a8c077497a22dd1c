#include "quillpost_agents/tools/arguments.hpp"

#include <algorithm>
#include <cmath>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/grant.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_agents::tools {

std::expected<void, quillpost_core::CoreError> check_argument_keys(
    const nlohmann::json& arguments, std::initializer_list<std::string_view> allowed) {
  if (!arguments.is_object()) return std::unexpected(protocol_error(texts::kArgumentsNotObject));
  for (const auto& [key, value] : arguments.items()) {
    if (key == "request_id") continue;
    if (std::find(allowed.begin(), allowed.end(), std::string_view(key)) == allowed.end()) {
      return std::unexpected(protocol_error(texts::kUnknownArgument));
    }
  }
  return {};
}

std::expected<quillpost_contracts::identity::LocalId, quillpost_core::CoreError> required_local_id(
    const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::unexpected(protocol_error(texts::kRequiredIdMissing));
  const auto it = arguments.find(key);
  if (it == arguments.end()) return std::unexpected(protocol_error(texts::kRequiredIdMissing));
  return request_local_id_from_value(*it);
}

std::expected<std::optional<std::string>, quillpost_core::CoreError> optional_string(
    const nlohmann::json& arguments, std::string_view key, std::size_t limit) {
  if (!arguments.is_object()) return std::optional<std::string>();
  const auto it = arguments.find(key);
  if (it == arguments.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(protocol_error(texts::kRequiredString));
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > limit || text.find('\0') != std::string::npos) {
    return std::unexpected(protocol_error(texts::kStringLimit));
  }
  return std::optional<std::string>(text);
}

std::expected<std::string, quillpost_core::CoreError> required_text_argument(const nlohmann::json& arguments,
                                                                             std::string_view name,
                                                                             std::size_t limit) {
  auto text = QP_TRY(optional_string(arguments, name, limit));
  if (!text) return std::unexpected(protocol_error(texts::kRequiredString));
  return std::move(*text);
}

std::optional<std::uint64_t> argument_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  if (value.is_number_float() && std::isnan(value.get<double>())) return UINT64_MAX;
  return std::nullopt;
}

std::expected<std::uint32_t, quillpost_core::CoreError> page_limit(const nlohmann::json& arguments) {
  if (!arguments.is_object() || !arguments.contains("limit")) return kDefaultPageLimit;
  const auto limit = argument_integer(arguments["limit"]);
  if (!limit) return std::unexpected(protocol_error(texts::kInvalidLimit));
  if (*limit < 1 || *limit > kMaxPageLimit) return std::unexpected(protocol_error(texts::kLimitRange));
  return static_cast<std::uint32_t>(*limit);
}

std::expected<std::uint32_t, quillpost_core::CoreError> page_offset(const nlohmann::json& arguments) {
  if (!arguments.is_object() || !arguments.contains("offset")) return 0U;
  const auto offset = argument_integer(arguments["offset"]);
  if (!offset) return std::unexpected(protocol_error(texts::kInvalidOffset));
  if (*offset > kMaxPageOffset) return std::unexpected(protocol_error(texts::kOffsetLimit));
  return static_cast<std::uint32_t>(*offset);
}

std::expected<std::uint64_t, quillpost_core::CoreError> preparation_bound(const nlohmann::json& arguments,
                                                                          std::string_view key,
                                                                          std::uint64_t fallback,
                                                                          std::uint64_t limit) {
  std::uint64_t value = fallback;
  if (arguments.is_object()) {
    if (const auto it = arguments.find(key); it != arguments.end()) {
      const auto read = argument_integer(*it);
      if (!read) return std::unexpected(protocol_error(texts::kInvalidBound));
      value = *read;
    }
  }
  if (value == 0 || value > limit) return std::unexpected(protocol_error(texts::kBoundLimit));
  return value;
}

}  // namespace quillpost_agents::tools
