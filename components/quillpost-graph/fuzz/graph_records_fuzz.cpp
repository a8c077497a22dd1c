// Any bytes as the continuation tokens the provider hands out and reads back (up to the 8 MiB of a calendar
// cursor), and as a Microsoft Graph answer (at most 4 MiB of JSON): each element of its "value" (or the value
// itself) read as a message envelope, a calendar and an event as the provider reads them. A cursor that reads
// is written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillpost_graph/calendar.hpp"
#include "quillpost_graph/cursors.hpp"
#include "quillpost_graph/message_records.hpp"
#include "quillpost_graph/requests.hpp"

namespace {

void read_item(const nlohmann::json& item) {
  static const quillpost_contracts::identity::RemoteRef folder{
      quillpost_contracts::identity::LocalId::from_row(7), "inbox-id", std::nullopt};
  (void)quillpost_graph::read_message_envelope(item, folder);
  (void)quillpost_graph::read_flags(item);
  (void)quillpost_graph::calendar::read_calendar(folder.account_id, item);
  (void)quillpost_graph::calendar::remote_event_from_graph(folder.account_id, item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cursor = quillpost_graph::read_cursor(text)) {
    auto again = quillpost_graph::read_cursor(quillpost_graph::write_cursor(*cursor));
    if (!again || *again != *cursor) std::abort();
  }
  if (auto cursor = quillpost_graph::calendar::read_calendar_cursor(text)) {
    if (quillpost_graph::calendar::read_calendar_cursor(quillpost_graph::calendar::write_cursor(*cursor)) !=
        cursor)
      std::abort();
  }
  if (auto cursor = quillpost_graph::calendar::read_delta_cursor(text)) {
    if (quillpost_graph::calendar::read_delta_cursor(quillpost_graph::calendar::write_cursor(*cursor)) !=
        cursor)
      std::abort();
  }
  if (text.size() > quillpost_graph::kJsonLimit) return 0;
  (void)quillpost_graph::rejection_text(400, text);
  auto value = quillpost_graph::parse_json(text);
  if (!value) return 0;
  const auto items = value->is_object() ? value->find("value") : value->end();
  if (items != value->end() && items->is_array()) {
    for (const auto& item : *items) read_item(item);
  } else {
    read_item(*value);
  }
  return 0;
}
