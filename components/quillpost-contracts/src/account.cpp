#include "quillpost_contracts/model/account.hpp"

#include <cstddef>
#include <limits>
#include <tuple>

#include "quillpost_contracts/provider/account_kind_registry.hpp"

namespace quillpost_contracts::model {

namespace {

const provider::AccountKindRegistry& kinds() { return provider::AccountKindRegistry::program(); }

}  // namespace

std::string_view account_kind_name(AccountKind kind) {
  const auto* record = kinds().find(kind);
  return record ? record->name : std::string_view{};
}

std::optional<AccountKind> account_kind_from_name(std::string_view name) {
  if (const auto* record = kinds().find_name(name)) return record->kind;
  return std::nullopt;
}

std::vector<std::string_view> account_kind_names() {
  std::vector<std::string_view> names;
  for (const auto* record : kinds().records()) names.push_back(record->name);
  return names;
}

std::optional<AccountKind> account_kind_from_code(std::uint8_t code) {
  const auto kind = static_cast<AccountKind>(code);
  if (kinds().find(kind)) return kind;
  return std::nullopt;
}

std::string_view to_store_text(AccountKind kind) {
  const auto* record = kinds().find(kind);
  return record ? record->store_text : std::string_view{};
}

std::optional<AccountKind> account_kind_from_store_text(std::string_view text) {
  if (const auto* record = kinds().find_store_text(text)) return record->kind;
  return std::nullopt;
}

AccountKind stored_account_kind(std::string_view text) {
  return account_kind_from_store_text(text).value_or(AccountKind::Imap);
}

std::optional<std::uint16_t> SyncWindow::days() const {
  if (const auto* d = std::get_if<Days>(&value)) return d->days;
  return std::nullopt;
}

std::expected<void, std::string_view> check_sync_window(const SyncWindow& window) {
  if (window.days() == std::uint16_t{0}) return std::unexpected(kChooseAtLeastOneDay);
  return {};
}

std::optional<std::int64_t> sync_window_to_store(const SyncWindow& window) {
  if (auto days = window.days()) return std::int64_t{*days};
  return std::nullopt;
}

std::optional<SyncWindow> sync_window_from_store(std::optional<std::int64_t> column) {
  if (!column) return SyncWindow::all();
  if (*column < 1 || *column > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return SyncWindow::last_days(static_cast<std::uint16_t>(*column));
}

const std::string* AccountStatus::error_message() const {
  if (const auto* e = std::get_if<Error>(&value)) return &e->message;
  return nullptr;
}

StoredAccountStatus to_store(const AccountStatus& status) {
  struct Visitor {
    StoredAccountStatus operator()(const AccountStatus::Connected&) const {
      return {"connected", std::nullopt};
    }
    StoredAccountStatus operator()(const AccountStatus::Offline&) const { return {"offline", std::nullopt}; }
    StoredAccountStatus operator()(const AccountStatus::AuthRequired&) const {
      return {"auth_required", std::nullopt};
    }
    StoredAccountStatus operator()(const AccountStatus::Error& e) const { return {"error", e.message}; }
  };
  return std::visit(Visitor{}, status.value);
}

AccountStatus account_status_from_store(std::string_view status, const std::optional<std::string>& detail) {
  if (status == "connected") return AccountStatus::connected();
  if (status == "auth_required") return AccountStatus::auth_required();
  if (status == "error") return AccountStatus::error(detail.value_or(std::string{}));
  return AccountStatus::offline();
}

bool listed_before(const Account& a, const Account& b) {
  // The built-in account (Local Folders) comes after every account the user added.
  const bool a_last = provider::behaviour_of(a.kind).built_in;
  const bool b_last = provider::behaviour_of(b.kind).built_in;
  return std::tuple(a_last, a.order, a.id) < std::tuple(b_last, b.order, b.id);
}

std::expected<void, std::string_view> check_mail_transfer(const Account& source, const Account& target,
                                                          bool is_move) {
  auto mail_kind = [](AccountKind kind) { return provider::behaviour_of(kind).transfers_mail; };
  if (!mail_kind(source.kind) || !source.capabilities.mail) return std::unexpected(kNoMailTransfer);
  if (!mail_kind(target.kind) || !target.capabilities.mail) return std::unexpected(kNoMailTransfer);
  const bool graph_move_within = is_move && source.id == target.id &&
                                 provider::behaviour_of(target.kind).moves_within_account_without_import;
  const bool can_receive =
      target.capabilities.mail_import || (graph_move_within && target.capabilities.move_within_account);
  if (!can_receive) return std::unexpected(kNoMailTransfer);
  return {};
}

bool offered_for_compose(const Account& account) {
  return provider::behaviour_of(account.kind).offered_for_compose && account.capabilities.mail &&
         account.capabilities.drafts_on_server;
}

bool supports_calendar_transfer(const Account& account) {
  return provider::behaviour_of(account.kind).transfers_calendar && account.capabilities.calendar;
}

bool kind_sends_invitations(AccountKind kind) { return provider::behaviour_of(kind).sends_invitations; }

}  // namespace quillpost_contracts::model
