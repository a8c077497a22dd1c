#pragma once
// The tools that read calendars within a grant: calendars_list, events_list (one calendar, a window of at
// most 31 days) and events_get. An appointment or calendar outside the grant answers exactly as an unknown
// one does.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <expected>

#include <nlohmann/json.hpp>

#include "quillpost_agents/agent_service.hpp"
#include "quillpost_core/calendars/calendar/calendar_records.hpp"

namespace quillpost_agents::tools {

inline constexpr std::int64_t kMaxEventWindowSeconds = 31LL * 86'400;
inline constexpr std::size_t kMaxListedOccurrences = 1000;

namespace texts {
inline constexpr std::string_view kEventWindow = "Agent event queries are limited to 31 days";
}  // namespace texts

/// An appointment with its revision beside its fields, as events_get answers it. Errors: "Protocol" "Agent
/// result encoding failed".
std::expected<nlohmann::json, quillpost_core::CoreError> encoded_event_detail(
    const quillpost_core::calendar::EventDetail& detail);

/// Adds the calendar reading tools to the registry.
void add_calendar_reading_tools(ToolRegistry& registry);

}  // namespace quillpost_agents::tools
