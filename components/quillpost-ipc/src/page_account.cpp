#include "page_account.hpp"

#include <utility>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_ipc::commands {

AccountBehaviour page_behaviour(const quillpost_contracts::provider::AccountKindBehaviour& kind) {
  AccountBehaviour page;
  page.built_in = kind.built_in;
  page.syncs_with_server = kind.syncs_with_server;
  page.has_mail = kind.has_mail;
  page.writes_mail = kind.writes_mail;
  page.files_mail = kind.files_mail;
  page.mail_kept_locally = kind.mail_kept_locally;
  // Mail kept here is deleted here; server mail only where the server deletes it.
  page.deletes_permanently = kind.mail_kept_locally || kind.deletes_messages_on_server;
  page.moves_within_account_without_import = kind.moves_within_account_without_import;
  page.labels_as_folders = kind.labels_as_folders;
  page.marks_not_spam = kind.marks_not_spam;
  page.has_drive = kind.drive_endpoint;
  return page;
}

PageAccount page_account(quillpost_contracts::model::Account account) {
  PageAccount page;
  page.behaviour = page_behaviour(quillpost_contracts::provider::behaviour_of(account.kind));
  static_cast<quillpost_contracts::model::Account&>(page) = std::move(account);
  return page;
}

std::expected<PageAccount, quillpost_core::CoreError> page_account(
    std::expected<quillpost_contracts::model::Account, quillpost_core::CoreError> account) {
  return page_account(QP_TRY(std::move(account)));
}

std::expected<std::vector<PageAccount>, quillpost_core::CoreError> page_accounts(
    std::expected<std::vector<quillpost_contracts::model::Account>, quillpost_core::CoreError> accounts) {
  auto listed = QP_TRY(std::move(accounts));
  std::vector<PageAccount> pages;
  pages.reserve(listed.size());
  for (auto& account : listed) pages.push_back(page_account(std::move(account)));
  return pages;
}

}  // namespace quillpost_ipc::commands
