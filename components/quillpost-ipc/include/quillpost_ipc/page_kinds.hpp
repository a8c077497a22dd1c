#pragma once
// What the page may offer for an account of each kind. The page holds this table for the program's kinds
// (web/src/accounts/kind_behaviours.json, compared with these records by the tests), so it asks these
// answers and never compares kinds itself; a program that registers a kind gives the page its entry.

#include <string>
#include <type_traits>

#include "quillpost_contracts/provider/account_kind_behaviour.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_ipc {

/// What the page may offer for an account, by the rules of its kind.
struct AccountBehaviour {
  /// The account exists on every device and can be neither added nor removed (Local Folders); it is
  /// listed after the others and keeps its default name in the interface language.
  bool built_in = false;
  /// The account is synchronised with a server: sync, sign-in and status lines apply.
  bool syncs_with_server = true;
  /// The account carries mail at all.
  bool has_mail = true;
  /// New messages, replies and forwards may be written from the account.
  bool writes_mail = true;
  /// Replies and forwards may also be written from a message's own window.
  bool answers_from_message_window = true;
  /// The mail actions on a selection (flags, move, copy, archive, delete) are offered for its messages.
  bool files_mail = true;
  /// Its mail lives on this device: it receives transfers and dropped message files whatever its
  /// capabilities say.
  bool mail_kept_locally = false;
  /// Messages in its trash may be deleted permanently.
  bool deletes_permanently = false;
  /// Moves between its own folders work through the server's move even without import.
  bool moves_within_account_without_import = false;
  /// Its folders are labels: archiving takes a message out of the inbox into All Mail.
  bool labels_as_folders = false;
  /// "Not spam" is offered in its junk folder (with mail import).
  bool marks_not_spam = false;
  /// The account has a file drive.
  bool has_drive = false;
  /// Its messages' read marks and flags can be changed.
  bool changes_flags = true;
  /// A delivery receipt may be requested for a message sent from it.
  bool requests_delivery_receipts = true;
  /// What emptying its trash permanently says about the server's part; empty for nothing.
  std::string trash_emptying_note;
  /// What moving one of its folders to the trash says about the server's checks; empty for nothing.
  std::string folder_to_trash_note;

  friend bool operator==(const AccountBehaviour&, const AccountBehaviour&) = default;
  friend constexpr auto describe(std::type_identity<AccountBehaviour>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = AccountBehaviour;
    return reflect::record<R>(
        {"AccountBehaviour", "quillpost_ipc",
         "What the page may offer for an account, by the rules of its kind."},
        reflect::field("built_in", &R::built_in), reflect::field("syncs_with_server", &R::syncs_with_server),
        reflect::field("has_mail", &R::has_mail), reflect::field("writes_mail", &R::writes_mail),
        reflect::field("answers_from_message_window", &R::answers_from_message_window),
        reflect::field("files_mail", &R::files_mail),
        reflect::field("mail_kept_locally", &R::mail_kept_locally),
        reflect::field("deletes_permanently", &R::deletes_permanently),
        reflect::field("moves_within_account_without_import", &R::moves_within_account_without_import),
        reflect::field("labels_as_folders", &R::labels_as_folders),
        reflect::field("marks_not_spam", &R::marks_not_spam), reflect::field("has_drive", &R::has_drive),
        reflect::field("changes_flags", &R::changes_flags),
        reflect::field("requests_delivery_receipts", &R::requests_delivery_receipts),
        reflect::field("trash_emptying_note", &R::trash_emptying_note),
        reflect::field("folder_to_trash_note", &R::folder_to_trash_note));
  }
};

/// The page's answers for an account of the kind `kind` describes. The one place they are taken from the
/// kind's record.
AccountBehaviour page_behaviour(const quillpost_contracts::provider::AccountKindBehaviour& kind);

}  // namespace quillpost_ipc
