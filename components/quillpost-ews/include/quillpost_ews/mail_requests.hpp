#pragma once
// The request documents of the mail interface's folder writes (CreateFolder, the DisplayName change of
// UpdateFolder, DeleteFolder) and of its item moves and copies. Each refuses what would make a request
// without its ids before anything is sent.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_ews::xml {

using quillpost_contracts::provider::ProviderError;

// A plain mail folder named `name` (written as given) under the folder `parent_id`, or under the mailbox
// root without one. Errors: Protocol "EWS folder name is empty" (nothing but white space), Protocol "EWS
// parent folder id is empty" (a parent id given but empty).
std::expected<std::string, ProviderError> create_folder_request(const std::optional<std::string>& parent_id,
                                                                std::string_view name);

// Sets the folder's DisplayName (written as given). Errors: Protocol "EWS folder rename needs an id,
// revision, and name" (an empty id or change key, or a name of nothing but white space).
std::expected<std::string, ProviderError> rename_folder_request(std::string_view id,
                                                                std::string_view change_key,
                                                                std::string_view name);

// Deletes one folder: for good (`hard`) or to Deleted Items. Errors: Protocol "EWS folder id is empty".
std::expected<std::string, ProviderError> delete_folder_request(std::string_view id, bool hard);

// Moves (or with `copy` copies) one item to a folder, asking for the new item id. Errors: Protocol "EWS
// move or copy needs item and folder ids".
std::expected<std::string, ProviderError> move_copy_request(std::string_view item_id,
                                                            std::string_view folder_id, bool copy);

}  // namespace quillpost_ews::xml
