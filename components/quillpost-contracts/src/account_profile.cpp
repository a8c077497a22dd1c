#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <set>

#include "text_rules_internal.hpp"

namespace quillpost_contracts::model {
namespace {

bool has_duplicates(const std::vector<identity::LocalId>& ids) {
  std::set<identity::LocalId> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) return true;
  }
  return false;
}

std::expected<void, std::string_view> check_catalogue(std::string_view icon, std::string_view colour) {
  if (!is_profile_icon(icon) || !is_profile_colour(colour)) return std::unexpected(kProfileCatalogRule);
  return {};
}

}  // namespace

AccountProfileState AccountProfileState::with_catalogues(std::vector<AccountProfile> profiles,
                                                         std::optional<identity::LocalId> active_profile_id) {
  AccountProfileState state;
  const bool active_exists =
      active_profile_id && std::any_of(profiles.begin(), profiles.end(),
                                       [&](const AccountProfile& p) { return p.id == *active_profile_id; });
  state.profiles = std::move(profiles);
  if (active_exists) state.active_profile_id = active_profile_id;
  state.icons.assign(kProfileIcons.begin(), kProfileIcons.end());
  state.colours.assign(kProfileColours.begin(), kProfileColours.end());
  return state;
}

bool is_profile_icon(std::string_view icon) {
  return std::find(kProfileIcons.begin(), kProfileIcons.end(), icon) != kProfileIcons.end();
}

bool is_profile_colour(std::string_view colour) {
  return std::find(kProfileColours.begin(), kProfileColours.end(), colour) != kProfileColours.end();
}

std::expected<std::string, std::string_view> normalize_profile_name(std::string_view raw) {
  const std::string_view name = text_rules::trim_white_space(raw);
  auto count = text_rules::code_point_count(name);
  if (!count || *count < 1 || *count > kMaxProfileNameChars || text_rules::has_control_character(name)) {
    return std::unexpected(kProfileNameRule);
  }
  return std::string(name);
}

bool is_valid_profile_request_id(std::string_view request_id) {
  if (request_id.size() < 8 || request_id.size() > 80) return false;
  return std::all_of(request_id.begin(), request_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::expected<AccountProfileInput, std::string_view> check_profile_input(AccountProfileInput input) {
  auto name = QP_TRY(normalize_profile_name(input.name));
  input.name = std::move(name);
  if (auto catalogue = check_catalogue(input.icon, input.colour); !catalogue) {
    return std::unexpected(catalogue.error());
  }
  if (input.account_ids.size() > kMaxProfileAccounts || has_duplicates(input.account_ids)) {
    return std::unexpected(kProfileAccountsRule);
  }
  return input;
}

std::expected<void, std::string_view> check_profile_count(std::size_t existing) {
  if (existing >= kMaxProfiles) return std::unexpected(kProfileCountRule);
  return {};
}

std::expected<AccountProfileSelection, std::string_view> check_profile_selection(
    AccountProfileSelection selection) {
  if (selection.profile_ids.size() > kMaxSelectedProfiles || has_duplicates(selection.profile_ids)) {
    return std::unexpected(kProfileSelectionRule);
  }
  if (selection.new_profile) {
    auto& profile = *selection.new_profile;
    auto name = QP_TRY(normalize_profile_name(profile.name));
    profile.name = std::move(name);
    if (auto catalogue = check_catalogue(profile.icon, profile.colour); !catalogue) {
      return std::unexpected(catalogue.error());
    }
    if (!is_valid_profile_request_id(profile.request_id)) return std::unexpected(kProfileRequestRule);
  }
  return selection;
}

}  // namespace quillpost_contracts::model
