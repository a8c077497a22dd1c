/*
 * Fills in one record of fixed values describing what an account of this kind can do and returns
 * it by value, so each caller gets its own copy and can change it without affecting others.
 */
#include "test_kind_record.hpp"

namespace quillpost_test_kind {

quillpost_contracts::provider::AccountKindBehaviour test_account_kind() {
  quillpost_contracts::provider::AccountKindBehaviour record;
  record.kind = static_cast<quillpost_contracts::model::AccountKind>(200);
  record.store_text = "testkind";
  record.name = "TestKind";
  record.writes_mail = false;
  record.offered_for_compose = false;
  record.composes_on_mobile = false;
  record.delivery_receipts = false;
  record.moves_within_account_without_import = true;
  record.moves_keep_message_id = true;
  record.deletes_messages_on_server = true;
  record.deletes_permanently_only_in_trash = true;
  return record;
}

}  // namespace quillpost_test_kind
