/*
 * Decides which accounts and identities may be used as a sender. Own identities are matched by
 * address, while sending for another mailbox depends on the account kind and on a shared inbox
 * that allows submission. compose_accounts prepares the choices, and check_draft_sender checks a
 * chosen identity against the draft's options with the help of may_send_for_owner.
 */
#include "quillpost_core/mail/compose/senders.hpp"
#include "quillpost_platform/result.hpp"

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_store/account_store.hpp"

namespace quillpost_core::compose {

namespace model = quillpost_contracts::model;
using quillpost_contracts::provider::behaviour_of;

// Returns a copy of the first identity whose address equals the account's own, or nothing if none
// does.
std::optional<model::Identity> primary_identity(const model::Account& account) {
  for (const auto& identity : account.identities) {
    if (addresses_equal(identity.email, account.email)) return identity;
  }
  return std::nullopt;
}

// Answers false when the folder list cannot be read, so a storage error denies permission. An
// owner who is one of the account's own identities is also refused, since that is not delegation.
bool may_send_for_owner(const quillpost_store::Store& store, const model::Account& account,
                        std::string_view owner) {
  if (!behaviour_of(account.kind).sends_for_shared_owner) return false;
  for (const auto& identity : account.identities) {
    if (addresses_equal(owner, identity.email)) return false;
  }
  auto folders = quillpost_store::list_folders(store, account.id);
  if (!folders) return false;
  for (const auto& folder : *folders) {
    // The evidence is a real shared inbox with this owner and can_submit set; other shared folders
    // of the same owner grant nothing.
    if (folder.is_shared && !folder.is_virtual && folder.shared_role == model::FolderRole::Inbox &&
        folder.owner && addresses_equal(*folder.owner, owner) && folder.can_submit) {
      return true;
    }
  }
  return false;
}

boost::asio::awaitable<std::expected<std::vector<model::Account>, CoreError>> compose_accounts(Core core) {
  QP_CO_LET(auto listed, list_accounts(core));
  std::vector<model::Account> kept;
  for (auto& account : listed) {
    if (!model::offered_for_compose(account)) continue;
    auto primary = primary_identity(account);
    if (!primary) continue;
    // primary is a copy, so replacing the list it came from is fine. An account with three
    // identities is then offered with one, unless its kind allows several.
    if (!behaviour_of(account.kind).several_sending_identities) account.identities = {*primary};
    kept.push_back(std::move(account));
  }
  co_return kept;
}

// The options must agree with the mode: delegated modes need an owner and a delegated identity
// spelled exactly like the matched one, and other modes need both fields empty. The returned
// identity is the user's own, even when sending for an owner.
std::expected<model::Identity, CoreError> check_draft_sender(
    const quillpost_store::Store& store, const model::Account& account, std::string_view identity_email,
    const quillpost_contracts::support::ComposeOptions& options) {
  const model::Identity* matched = nullptr;
  for (const auto& identity : account.identities) {
    if (addresses_equal(identity.email, identity_email)) {
      matched = &identity;
      break;
    }
  }
  if (!matched) return std::unexpected(protocol_error("Choose an identity belonging to this account"));
  using quillpost_contracts::support::SenderMode;
  if (options.sender_mode == SenderMode::OnBehalf || options.sender_mode == SenderMode::SendAs) {
    if (!options.delegated_owner) return std::unexpected(protocol_error("Choose a delegated mailbox"));
    if (!options.delegated_identity || *options.delegated_identity != matched->email ||
        !may_send_for_owner(store, account, *options.delegated_owner)) {
      return std::unexpected(protocol_error("Delegated sending permission is no longer available"));
    }
  } else if (options.delegated_owner || options.delegated_identity) {
    return std::unexpected(protocol_error("Clear the delegated sender before using your own identity"));
  }
  return *matched;
}

}  // namespace quillpost_core::compose
