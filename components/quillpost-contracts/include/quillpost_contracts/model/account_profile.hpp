#pragma once
// Account profiles: device-local, named groups of accounts with an icon and a colour.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::model {

/// One profile as the store lists it.
struct AccountProfile {
  identity::LocalId id;
  /// 1 to 128 characters, no control characters, no white space at either end.
  std::string name;
  /// From the icon catalogue.
  std::string icon;
  /// From the palette.
  std::string colour;
  /// Ascending, each once, at most 256; accounts being removed are left out.
  std::vector<identity::LocalId> account_ids;

  friend bool operator==(const AccountProfile&, const AccountProfile&) = default;
  friend constexpr auto describe(std::type_identity<AccountProfile>) {
    using P = AccountProfile;
    return reflect::record<P>({"AccountProfile", reflect::kModelModule,
                               "Device-local account grouping; no account data is copied."},
                              reflect::field("id", &P::id), reflect::field("name", &P::name),
                              reflect::field("icon", &P::icon), reflect::field("colour", &P::colour),
                              reflect::field("account_ids", &P::account_ids));
  }
};

/// A profile to create (no `id`) or to change, as the user saves it.
struct AccountProfileInput {
  std::optional<identity::LocalId> id;
  /// Trimmed of white space at both ends before the checks and stored trimmed.
  std::string name;
  std::string icon;
  std::string colour;
  /// The complete new membership.
  std::vector<identity::LocalId> account_ids;

  friend bool operator==(const AccountProfileInput&, const AccountProfileInput&) = default;
  friend constexpr auto describe(std::type_identity<AccountProfileInput>) {
    using P = AccountProfileInput;
    return reflect::object_record<P>({"AccountProfileInput", reflect::kModelModule},
                                     reflect::field("id", &P::id), reflect::field("name", &P::name),
                                     reflect::field("icon", &P::icon), reflect::field("colour", &P::colour),
                                     reflect::field("account_ids", &P::account_ids));
  }
};

/// Everything the interface needs to show and edit profiles.
struct AccountProfileState {
  /// In the display order the user last saved.
  std::vector<AccountProfile> profiles;
  /// Absent when none is selected or the selected one no longer exists (views show all accounts).
  std::optional<identity::LocalId> active_profile_id;
  /// The whole icon catalogue, in order.
  std::vector<std::string> icons;
  /// The whole palette, in order.
  std::vector<std::string> colours;

  /// A state with the given profiles and selection and the full catalogues. The selection is
  /// dropped when it names none of the profiles.
  static AccountProfileState with_catalogues(std::vector<AccountProfile> profiles,
                                             std::optional<identity::LocalId> active_profile_id);

  friend bool operator==(const AccountProfileState&, const AccountProfileState&) = default;
  friend constexpr auto describe(std::type_identity<AccountProfileState>) {
    using S = AccountProfileState;
    return reflect::record<S>({"AccountProfileState", reflect::kModelModule},
                              reflect::field("profiles", &S::profiles),
                              reflect::field("active_profile_id", &S::active_profile_id),
                              reflect::field("icons", &S::icons), reflect::field("colours", &S::colours));
  }
};

/// A profile to create together with a newly connected account.
struct NewAccountProfile {
  /// The caller's key for this creation request: 8 to 80 ASCII letters, digits, "-" or "_".
  std::string request_id;
  std::string name;
  std::string icon;
  std::string colour;

  friend bool operator==(const NewAccountProfile&, const NewAccountProfile&) = default;
  friend constexpr auto describe(std::type_identity<NewAccountProfile>) {
    using P = NewAccountProfile;
    return reflect::record<P>({"NewAccountProfile", reflect::kModelModule},
                              reflect::field("request_id", &P::request_id), reflect::field("name", &P::name),
                              reflect::field("icon", &P::icon), reflect::field("colour", &P::colour));
  }
};

/// The profiles a newly connected account joins, applied in the transaction that adds it.
struct AccountProfileSelection {
  /// Existing profiles; each once, at most 64.
  std::vector<identity::LocalId> profile_ids;
  std::optional<NewAccountProfile> new_profile;

  friend bool operator==(const AccountProfileSelection&, const AccountProfileSelection&) = default;
  friend constexpr auto describe(std::type_identity<AccountProfileSelection>) {
    using S = AccountProfileSelection;
    return reflect::record<S>({"AccountProfileSelection", reflect::kModelModule,
                               "Atomic grouping intent for a newly connected account."},
                              reflect::field("profile_ids", &S::profile_ids),
                              reflect::field("new_profile", &S::new_profile));
  }
};

// --- catalogues ------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 64> kProfileIcons{
    "briefcase", "building",    "building-2", "house",        "users",    "user",
    "heart",     "star",        "globe",      "mail",         "inbox",    "folder",
    "archive",   "calendar",    "clock",      "coffee",       "book",     "graduation-cap",
    "school",    "landmark",    "store",      "shopping-bag", "wallet",   "credit-card",
    "chart",     "rocket",      "lightbulb",  "code",         "terminal", "monitor",
    "laptop",    "smartphone",  "headphones", "camera",       "palette",  "music",
    "film",      "plane",       "car",        "bike",         "train",    "ship",
    "compass",   "map",         "mountain",   "tree",         "leaf",     "flower",
    "sun",       "moon",        "shield",     "key",          "lock",     "wrench",
    "hammer",    "stethoscope", "paw",        "gift",         "trophy",   "flag",
    "gem",       "crown",       "smile",      "sparkles"};

/// Eight rows of the same eight hues (red, orange, yellow, green, cyan, blue, violet, magenta);
/// also the palette of calendar colours.
inline constexpr std::array<std::string_view, 64> kProfileColours{
    "#E1190E", "#E1710E", "#E1B70E", "#0EE120", "#0EE1DA", "#0E78E1", "#660EE1", "#E10EAD",
    "#B9160E", "#B95E0E", "#B9970E", "#0EB91C", "#0EB9B3", "#0E63B9", "#550EB9", "#B90E8E",
    "#F12D22", "#F18322", "#F1C822", "#22F134", "#22F1EA", "#228AF1", "#7822F1", "#F122BD",
    "#CF2017", "#CF6D17", "#CFAA17", "#17CF26", "#17CFC8", "#1773CF", "#6317CF", "#CF17A1",
    "#A11912", "#A15412", "#A18412", "#12A11E", "#12A19C", "#1259A1", "#4D12A1", "#A1127D",
    "#F04B42", "#F09342", "#F0CD42", "#42F051", "#42F0EA", "#4299F0", "#8B42F0", "#F042C4",
    "#E72C23", "#E77E23", "#E7BF23", "#23E733", "#23E7E0", "#2385E7", "#7423E7", "#E723B6",
    "#881711", "#884911", "#887011", "#11881B", "#118884", "#114D88", "#431188", "#88116A"};

/// Exact, byte-for-byte catalogue membership.
bool is_profile_icon(std::string_view icon);
bool is_profile_colour(std::string_view colour);

// --- limits and checks -----------------------------------------------------------------------

inline constexpr std::size_t kMaxProfileNameChars = 128;
inline constexpr std::size_t kMaxProfileAccounts = 256;
inline constexpr std::size_t kMaxProfiles = 64;
inline constexpr std::size_t kMaxSelectedProfiles = 64;

inline constexpr std::string_view kProfileNameRule = "Choose a profile name of 1 to 128 characters";
inline constexpr std::string_view kProfileCatalogRule = "Choose an icon and colour from the profile catalog";
inline constexpr std::string_view kProfileAccountsRule = "Choose up to 256 different accounts";
inline constexpr std::string_view kProfileCountRule = "You can create up to 64 profiles";
inline constexpr std::string_view kProfileSelectionRule = "Choose different profiles";
inline constexpr std::string_view kProfileRequestRule = "Invalid profile creation request";
inline constexpr std::string_view kProfileRequestChanged =
    "Profile creation request changed. Try adding the account again.";
inline constexpr std::string_view kProfileSelectionOnlyWhenAdding =
    "Profile selection is only available when adding an account";

/// The name to store: `raw` without Unicode white space at either end, 1 to 128 characters
/// (code points), none of them a control character (U+0000-U+001F, U+007F-U+009F).
/// Error: "Choose a profile name of 1 to 128 characters" (also for text that is not UTF-8).
std::expected<std::string, std::string_view> normalize_profile_name(std::string_view raw);

/// 8 to 80 characters, each an ASCII letter, digit, "-" or "_".
bool is_valid_profile_request_id(std::string_view request_id);

/// The checks of a saved profile that need no store, in order: name, icon and colour, accounts
/// (at most 256, none twice). Gives the input with its name trimmed. The caller checks that the
/// profile and accounts exist and, when creating, `check_profile_count`.
std::expected<AccountProfileInput, std::string_view> check_profile_input(AccountProfileInput input);

/// Creating one more profile beside `existing` ones: "You can create up to 64 profiles".
std::expected<void, std::string_view> check_profile_count(std::size_t existing);

/// The checks of a selection that need no store, in order: profile ids (at most 64, none twice:
/// "Choose different profiles"), then the new profile's name, icon and colour, and request key
/// ("Invalid profile creation request"). Gives the selection with the new name trimmed. The
/// caller checks that the named profiles exist, between the id rule and the new profile's rules.
std::expected<AccountProfileSelection, std::string_view> check_profile_selection(
    AccountProfileSelection selection);

}  // namespace quillpost_contracts::model
