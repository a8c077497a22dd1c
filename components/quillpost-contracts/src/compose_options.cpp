#include "quillpost_contracts/support/compose_options.hpp"

#include "text_rules_internal.hpp"

namespace quillpost_contracts::support {

std::expected<void, std::string_view> check_draft_sender(const ComposeOptions& options,
                                                         std::string_view identity_email,
                                                         std::span<const model::Folder> account_folders) {
  if (!options.delegated()) {
    if (options.delegated_owner || options.delegated_identity) return std::unexpected(kClearDelegatedSender);
    return {};
  }
  if (!options.delegated_owner) return std::unexpected(kChooseDelegatedMailbox);
  if (!options.delegated_identity || *options.delegated_identity != identity_email) {
    return std::unexpected(kDelegatedPermissionGone);
  }
  for (const auto& folder : account_folders) {
    if (folder.allows_delegated_sending_for(*options.delegated_owner)) return {};
  }
  return std::unexpected(kDelegatedPermissionGone);
}

std::expected<void, std::string_view> check_built_sender(const ComposeOptions& options,
                                                         std::string_view author,
                                                         std::optional<std::string_view> sending_identity) {
  if (!options.delegated()) {
    if (options.delegated_owner || options.delegated_identity) return std::unexpected(kOwnMessageDelegated);
    return {};
  }
  if (!options.delegated_owner) return std::unexpected(kChooseDelegatedMailbox);
  if (!sending_identity) return std::unexpected(kChooseOwnIdentity);
  if (author != *options.delegated_owner || !options.delegated_identity ||
      *sending_identity != *options.delegated_identity ||
      text_rules::equal_ignoring_ascii_case(*options.delegated_owner, *options.delegated_identity)) {
    return std::unexpected(kDelegatedSenderMismatch);
  }
  return {};
}

std::string_view importance_header_value(model::Importance priority) {
  switch (priority) {
    case model::Importance::Low:
      return "low";
    case model::Importance::High:
      return "high";
    case model::Importance::Normal:
      break;
  }
  return "normal";
}

std::string_view x_priority_value(model::Importance priority) {
  switch (priority) {
    case model::Importance::Low:
      return "5";
    case model::Importance::High:
      return "1";
    case model::Importance::Normal:
      break;
  }
  return "3";
}

}  // namespace quillpost_contracts::support
