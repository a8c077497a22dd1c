#include "quillpost_agents/tools/calendar_reading.hpp"

#include <algorithm>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_core/calendar/calendar_service.hpp"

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
  if (auto keys = check_argument_keys(arguments, {}); !keys)
    co_return std::unexpected(std::move(keys.error()));
  auto core = tool_core(context);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto calendars = co_await quillpost_core::calendar::list_calendars(*core);
  if (!calendars) co_return std::unexpected(std::move(calendars.error()));
  co_return scoped_items(context.grant, *calendars,
                         [](const auto& view) { return view.calendar.account_id; });
}

ToolOutcome events_list(json arguments, ToolContext context) {
  if (auto keys = check_argument_keys(arguments, {"calendar_id", "from", "to"}); !keys) {
    co_return std::unexpected(std::move(keys.error()));
  }
  auto calendar = required_local_id(arguments, "calendar_id");
  if (!calendar) co_return std::unexpected(std::move(calendar.error()));
  auto core = tool_core(context);
  if (!core) co_return std::unexpected(std::move(core.error()));
  if (auto allowed = co_await authorize_calendar(*core, context.grant, *calendar); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto from = instant_argument(arguments, "from");
  if (!from) co_return std::unexpected(std::move(from.error()));
  auto to = instant_argument(arguments, "to");
  if (!to) co_return std::unexpected(std::move(to.error()));
  if (!(*from < *to)) co_return std::unexpected(protocol_error(texts::kEventWindow));
  std::int64_t seconds = to->unix_seconds - from->unix_seconds;
  if (to->nanos < from->nanos) --seconds;
  if (seconds > kMaxEventWindowSeconds) co_return std::unexpected(protocol_error(texts::kEventWindow));

  std::vector<LocalId> calendars(1, *calendar);
  auto listing = co_await quillpost_core::calendar::events_in_range(*core, *from, *to, std::move(calendars));
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  try {
    json events = json::array();
    const std::size_t kept = std::min(listing->instances.size(), kMaxListedOccurrences);
    for (std::size_t i = 0; i < kept; ++i) {
      const auto& instance = listing->instances[i];
      json event = to_tree(instance.event);
      event["start"] = quillpost_contracts::json::format_date_time(instance.start);
      event["end"] = quillpost_contracts::json::format_date_time(instance.end);
      event["recurrence_id"] = instance.recurrence_id ? json(*instance.recurrence_id) : json(nullptr);
      events.push_back(std::move(event));
    }
    co_return json{{"events", std::move(events)},
                   {"truncated", listing->instances.size() > kMaxListedOccurrences}};
  } catch (const json::exception&) {
    co_return std::unexpected(protocol_error(quillpost_agents::texts::kResultEncodingFailed));
  }
}

ToolOutcome events_get(json arguments, ToolContext context) {
  auto call = item_call(arguments, context);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto detail = co_await quillpost_core::calendar::get_event(call->core, call->id);
  if (!detail) co_return std::unexpected(unknown_as_forbidden(std::move(detail.error())));
  if (auto allowed = co_await authorize_calendar(call->core, context.grant, detail->event.calendar_id);
      !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  co_return encoded_event_detail(*detail);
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
