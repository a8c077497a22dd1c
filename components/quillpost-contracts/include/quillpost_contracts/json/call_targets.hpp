#pragma once
// The targets of an agent tool call, for its audit entry.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quillpost_contracts::json {

/// Looks at the arguments "id", "source_id", "account_id", "folder_id", "calendar_id",
/// "addressbook_id" and "list_id", in this order; each that holds a text of a valid local id
/// adds "name:number" (the number without leading zeros). Arguments that are not an object give
/// no targets.
std::vector<std::string> collect_call_targets(const nlohmann::json& arguments);

}  // namespace quillpost_contracts::json
