/*
 * Pulls the local ids out of a call's argument object and returns them as "name:id" strings, in
 * the order of the fixed name list, or an empty list when the arguments are not an object.
 */
#include "quillpost_contracts/json/call_targets.hpp"

#include "quillpost_contracts/identity/local_id.hpp"

namespace quillpost_contracts::json {

std::vector<std::string> collect_call_targets(const nlohmann::json& arguments) {
  std::vector<std::string> targets;
  if (!arguments.is_object()) return targets;
  static constexpr std::string_view kNames[] = {"id",          "source_id",      "account_id", "folder_id",
                                                "calendar_id", "addressbook_id", "list_id"};
  for (auto name : kNames) {
    auto it = arguments.find(std::string(name));
    if (it == arguments.end() || !it->is_string()) continue;
    auto id = identity::parse_local_id(it->get_ref<const std::string&>());
    // Text that does not parse as a local id is passed over, and the remaining names are still
    // tried.
    if (!id) continue;
    targets.push_back(std::string(name) + ":" + id->to_string());
  }
  return targets;
}

}  // namespace quillpost_contracts::json
