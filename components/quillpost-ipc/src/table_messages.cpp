// The entries of the message reading, mail download and storage commands, in the table's order.

#include "command_entries.hpp"

#include <optional>
#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_core/mail/attachments/attachments.hpp"
#include "quillpost_core/mail/images/images.hpp"
#include "quillpost_core/mail/views/invitation.hpp"
#include "quillpost_core/mail/views/message_detail.hpp"
#include "quillpost_core/mail/views/message_query.hpp"
#include "quillpost_core/object/store_access.hpp"
#include "whole_body.hpp"

namespace quillpost_ipc::commands {

// Lists the commands that count, page, open and download messages, with the storage limit and
// download policy beside them. All seventeen go through with_core. The list, page and count
// commands share the MessageQuery type, so one query can be used for both the rows and their
// number. Opening a message, opening it whole and loading its images all answer with
// MessageDetail.
std::span<const CommandEntry> table_messages() {
  using namespace entry_types;
  using quillpost_core::ContentCacheStatus;
  using quillpost_core::CursorMessagePage;
  using quillpost_core::MailDownloadPolicy;
  using quillpost_core::UnifiedFolderCounts;
  using quillpost_core::images::ImageLoadMode;
  using quillpost_core::views::InvitationAcceptance;
  using quillpost_core::views::MailInvitation;
  using quillpost_core::views::MessageDetail;
  using quillpost_core::views::MessagePage;
  using quillpost_core::views::MessageQuery;
  // messages.page differs from messages.list by its optional cursor and its CursorMessagePage
  // result. In mail.set_download_policy the policy type stands twice, first as the result and then
  // as the second argument, after the account id. messages.get_whole_part takes a U32 part, unlike
  // the string part_id of the commands that open or save parts.
  static constexpr CommandEntry entries[] = {
      // messages, mail download and storage
      with_core<&messages_unread_count, I64, OptId>("messages.unread_count", "profile_id"),
      with_core<&messages_folder_counts, UnifiedFolderCounts, OptId>("messages.folder_counts", "profile_id"),
      with_core<&storage_status, ContentCacheStatus>("storage.status"),
      with_core<&storage_set_cache_limit, ContentCacheStatus, U64>("storage.set_cache_limit", "bytes"),
      with_core<&messages_list, MessagePage, MessageQuery>("messages.list", "query"),
      with_core<&messages_download, Nothing, Id>("messages.download", "id"),
      with_core<&mail_download_policy, MailDownloadPolicy, Id>("mail.download_policy", "account"),
      with_core<&mail_set_download_policy, MailDownloadPolicy, Id, MailDownloadPolicy>(
          "mail.set_download_policy", "account", "policy"),
      with_core<&messages_page, CursorMessagePage, MessageQuery, OptStr>("messages.page", "query", "cursor"),
      with_core<&messages_count, U32, MessageQuery>("messages.count", "query"),
      with_core<&messages_get, MessageDetail, Id>("messages.get", "id"),
      with_core<&messages_get_whole, MessageDetail, Id>("messages.get_whole", "id"),
      with_core<&messages_get_whole_part, WholeBodyPart, Id, U32>("messages.get_whole_part", "id", "part"),
      with_core<&messages_leave_whole, Nothing, Id>("messages.leave_whole", "id"),
      with_core<&messages_invitation, std::optional<MailInvitation>, Id>("messages.invitation", "id"),
      with_core<&messages_accept_invitation, InvitationAcceptance, Id>("messages.accept_invitation", "id"),
      with_core<&messages_load_images, MessageDetail, Id, ImageLoadMode>("messages.load_images", "id",
                                                                         "mode"),
  };
  // Returning a view of a non-static local array would leave the caller with a dangling pointer,
  // so the array must stay static.
  return entries;
}

}  // namespace quillpost_ipc::commands
