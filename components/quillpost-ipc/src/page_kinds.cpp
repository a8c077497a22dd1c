#include "quillpost_ipc/page_kinds.hpp"

namespace quillpost_ipc {

AccountBehaviour page_behaviour(const quillpost_contracts::provider::AccountKindBehaviour& kind) {
  AccountBehaviour page;
  page.built_in = kind.built_in;
  page.syncs_with_server = kind.syncs_with_server;
  page.has_mail = kind.has_mail;
  page.writes_mail = kind.writes_mail;
  page.answers_from_message_window = kind.answers_from_message_window;
  page.files_mail = kind.files_mail;
  page.mail_kept_locally = kind.mail_kept_locally;
  // Mail kept here is deleted here; server mail only where the server deletes it.
  page.deletes_permanently = kind.mail_kept_locally || kind.deletes_messages_on_server;
  page.moves_within_account_without_import = kind.moves_within_account_without_import;
  page.labels_as_folders = kind.labels_as_folders;
  page.marks_not_spam = kind.marks_not_spam;
  page.has_drive = kind.drive_endpoint;
  page.changes_flags = kind.replays_flag_changes;
  page.requests_delivery_receipts = kind.delivery_receipts;
  page.trash_emptying_note = std::string(kind.trash_emptying_note);
  page.folder_to_trash_note = std::string(kind.folder_to_trash_note);
  return page;
}

}  // namespace quillpost_ipc
