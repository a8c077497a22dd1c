#include "quillpost_agents/tools/calendar_reading.hpp"

#include <algorithm>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_agents::tools {

namespace {

using nlohmann::json;
using quillpost_contracts::DateTime;
using quillpost_contracts::json::to_tree;
using quillpost_core::CoreError;

std::expected<DateTime, CoreError> instant_argument(const json& arguments, std::string_view key) {
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) {
    return std::unexpected(protocol_error(quillpost_agents::texts::kInvalidRequestFields));
  }
  auto instant = quillpost_contracts::json::parse_date_time(it->get_ref<const std::string&>());
  if (!instant) return std::unexpected(protocol_error(quillpost_agents::texts::kInvalidRequestFields));
  return *instant;
}

ToolOutcome calendars_list(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {}));
  auto core = QP_CO_TRY(tool_core(context));
  QP_CO_LET(auto calendars, quillpost_core::calendar::list_calendars(core));
  co_return scoped_items(context.grant, calendars, [](const auto& view) { return view.calendar.account_id; });
}

ToolOutcome events_list(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"calendar_id", "from", "to"}));
  auto calendar = QP_CO_TRY(required_local_id(arguments, "calendar_id"));
  auto core = QP_CO_TRY(tool_core(context));
  QP_CO_AWAIT_CHECK(authorize_calendar(core, context.grant, calendar));
  auto from = QP_CO_TRY(instant_argument(arguments, "from"));
  auto to = QP_CO_TRY(instant_argument(arguments, "to"));
  if (!(from < to)) co_return std::unexpected(protocol_error(texts::kEventWindow));
  std::int64_t seconds = to.unix_seconds - from.unix_seconds;
  if (to.nanos < from.nanos) --seconds;
  if (seconds > kMaxEventWindowSeconds) co_return std::unexpected(protocol_error(texts::kEventWindow));

  std::vector<LocalId> calendars(1, calendar);
  QP_CO_LET(auto listing, quillpost_core::calendar::events_in_range(core, from, to, std::move(calendars)));
  try {
    json events = json::array();
    const std::size_t kept = std::min(listing.size(), kMaxListedOccurrences);
    for (std::size_t i = 0; i < kept; ++i) {
      const auto& instance = listing[i];
      json event = to_tree(instance.event);
      event["start"] = quillpost_contracts::json::format_date_time(instance.start);
      event["end"] = quillpost_contracts::json::format_date_time(instance.end);
      event["recurrence_id"] = instance.recurrence_id ? json(*instance.recurrence_id) : json(nullptr);
      events.push_back(std::move(event));
    }
    const bool truncated = listing.size() > kMaxListedOccurrences;
    co_return json{{"events", std::move(events)}, {"truncated", truncated}};
  } catch (const json::exception&) {
    co_return std::unexpected(protocol_error(quillpost_agents::texts::kResultEncodingFailed));
  }
}

ToolOutcome events_get(json arguments, ToolContext context) {
  auto call = QP_CO_TRY(item_call(arguments, context));
  QP_CO_LET(auto detail, quillpost_core::calendar::get_event(call.core, call.id));
  QP_CO_AWAIT_CHECK(authorize_calendar(call.core, context.grant, detail.event.calendar_id));
  co_return encoded_event_detail(detail);
}

}  // namespace

std::expected<json, CoreError> encoded_event_detail(const quillpost_core::calendar::EventDetail& detail) {
  try {
    json out = to_tree(detail.event);
    out["revision"] = to_tree(detail.revision);
    return out;
  } catch (const json::exception&) {
    return std::unexpected(protocol_error(quillpost_agents::texts::kResultEncodingFailed));
  }
}

void add_calendar_reading_tools(ToolRegistry& registry) {
  const json instant = json{{"type", "string"}, {"format", "date-time"}};
  registry.add(reading_tool("calendars_list", "List the calendars this connection may use.",
                            object_schema({}, {}), &Permissions::calendar, &calendars_list));
  registry.add(reading_tool(
      "events_list", "List the occurrences of one calendar's appointments in a window of at most 31 days.",
      object_schema({{"calendar_id", id_property("The calendar, as calendars_list lists it.")},
                     {"from", instant},
                     {"to", instant}},
                    {"calendar_id", "from", "to"}),
      &Permissions::calendar, &events_list));
  registry.add(reading_tool("events_get", "Read one appointment with its revision.",
                            object_schema({{"id", id_property("The appointment.")}}, {"id"}),
                            &Permissions::calendar, &events_get));
}

}  // namespace quillpost_agents::tools
