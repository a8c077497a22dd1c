// Fuzz target for the strict JSON readers: any bytes must give a value or an error, never a crash,
// and whatever reads must write back to text that reads again to the same value, however deep the text
// nests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/model/message.hpp"

namespace json = quillpost_contracts::json;
namespace model = quillpost_contracts::model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto value = json::read_json<model::JsonValue>(text)) {
    auto again = json::read_json<model::JsonValue>(json::to_json_text(*value));
    if (!again || !(*again == *value)) std::abort();
  }
  (void)json::parse_tree(text);
  // The reader of outside JSON: whatever it lets through can be copied, compared and written out.
  if (auto tree = json::parse_limited(text)) {
    const nlohmann::json copy = *tree;
    if (copy != *tree) std::abort();
    (void)copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (auto message = json::read_json<model::Message>(text)) {
    auto again = json::read_json<model::Message>(json::to_json_text(*message));
    if (!again || !(*again == *message)) std::abort();
  }
  (void)json::read_json<model::Event>(text);
  return 0;
}
