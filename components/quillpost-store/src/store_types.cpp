/*
 * Passes a set of store types, from message rows to the mail download policy, to describe_use, one
 * call for each type. The caller's registry is the target of every call, and nothing is returned
 * or kept here.
 */
#include "quillpost_store/store_types.hpp"

#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_store/parts/content_cache.hpp"
#include "quillpost_store/parts/message_list.hpp"
#include "quillpost_store/parts/message_rows.hpp"
#include "quillpost_store/parts/new_mail.hpp"

namespace quillpost_store {

void register_store_interface_types(quillpost_contracts::types::TypeRegistry& registry) {
  namespace types = quillpost_contracts::types;
  types::describe_use<message_rows::MessageRow>(registry);
  types::describe_use<message_rows::CursorMessagePage>(registry);
  types::describe_use<mail_notifications::UnifiedFolderCounts>(registry);
  types::describe_use<content_cache::ContentCacheStatus>(registry);
  types::describe_use<mail_download::MailDownloadPolicy>(registry);
}

}  // namespace quillpost_store
