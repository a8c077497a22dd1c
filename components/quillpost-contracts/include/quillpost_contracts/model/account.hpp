#pragma once
// Accounts as the interface lists them, with their kind, status, sync window and identities.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::model {

/// Which service and protocol an account uses; selects the provider that serves it. The
/// underlying value is the kind's numeric code. The named enumerators are the kinds built into
/// every build; the set of kinds is the records of the program's registry of kinds
/// (provider/account_kind_registry.hpp), which may name other codes as well. A kind's store
/// text and name come from its record.
enum class AccountKind : std::uint8_t {
  Corvane,
  ExchangeEws,
  MicrosoftGraph,
  Imap,
  CalDav,
  Pop3,
  Gmail,
  Local
};

/// The kind's name where the interface writes it ("Imap"); empty for a code no record names.
std::string_view account_kind_name(AccountKind kind);
/// The kind a record names `name`; none for any other text.
std::optional<AccountKind> account_kind_from_name(std::string_view name);
/// The names of every kind of the program, in code order.
std::vector<std::string_view> account_kind_names();

constexpr auto describe(std::type_identity<AccountKind>) {
  return reflect::open_enumeration<AccountKind>({"AccountKind", reflect::kModelModule}, &account_kind_name,
                                                &account_kind_from_name, &account_kind_names);
}

/// The kind's numeric code (the built-in kinds have 0 to 7, in declaration order).
constexpr std::uint8_t account_kind_code(AccountKind kind) { return static_cast<std::uint8_t>(kind); }
/// The kind of `code`; none when no record names the code.
std::optional<AccountKind> account_kind_from_code(std::uint8_t code);

/// The kind's text in the store's account table, as its record sets it ("corvane", "ews", "graph",
/// "imap", "caldav", "pop3", "gmail" and "local" for the built-in kinds); empty for a code no
/// record names.
std::string_view to_store_text(AccountKind kind);
/// The kind an exact stored text names; none for any other text.
std::optional<AccountKind> account_kind_from_store_text(std::string_view text);
/// The kind of a stored account row: the exact stored texts map to their kinds, every other text
/// reads as `Imap` (callers that want to report the odd row use `account_kind_from_store_text`).
AccountKind stored_account_kind(std::string_view text);

/// How much mail history an account keeps in sync: "All" or {"Days":n} with n at least 1.
struct SyncWindow {
  struct Days {
    std::uint16_t days = 1;
    friend bool operator==(const Days&, const Days&) = default;
    friend constexpr auto describe(std::type_identity<Days>) {
      return reflect::newtype_alternative(&Days::days);
    }
  };
  struct All {
    friend bool operator==(const All&, const All&) = default;
  };

  std::variant<Days, All> value{All{}};

  static SyncWindow all() { return SyncWindow{All{}}; }
  static SyncWindow last_days(std::uint16_t days) { return SyncWindow{Days{days}}; }
  bool is_all() const { return std::holds_alternative<All>(value); }
  /// The number of days, none for `All`.
  std::optional<std::uint16_t> days() const;

  friend bool operator==(const SyncWindow&, const SyncWindow&) = default;
  friend constexpr auto describe(std::type_identity<SyncWindow>) {
    return reflect::tagged({"SyncWindow", reflect::kModelModule}, &SyncWindow::value, {"Days", "All"});
  }
};

inline constexpr std::string_view kChooseAtLeastOneDay = "Choose at least one day of offline mail";

/// Refuses a window of zero days ("Choose at least one day of offline mail").
std::expected<void, std::string_view> check_sync_window(const SyncWindow& window);

/// The store's nullable window column: absent for `All`, n for `Days` with n.
std::optional<std::int64_t> sync_window_to_store(const SyncWindow& window);
/// The window a column holds: absent is `All`, 1 to 65535 is `Days`; none for any other number
/// (a column no window could have written).
std::optional<SyncWindow> sync_window_from_store(std::optional<std::int64_t> column);

/// The connection state of an account as last recorded.
struct AccountStatus {
  struct Connected {
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  struct Offline {
    friend bool operator==(const Offline&, const Offline&) = default;
  };
  struct AuthRequired {
    friend bool operator==(const AuthRequired&, const AuthRequired&) = default;
  };
  /// The account failed; the text describes the failure for the user.
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
    friend constexpr auto describe(std::type_identity<Error>) {
      return reflect::newtype_alternative(&Error::message);
    }
  };

  std::variant<Connected, Offline, AuthRequired, Error> value{Offline{}};

  static AccountStatus connected() { return {Connected{}}; }
  static AccountStatus offline() { return {Offline{}}; }
  static AccountStatus auth_required() { return {AuthRequired{}}; }
  static AccountStatus error(std::string message) { return {Error{std::move(message)}}; }
  bool is_connected() const { return std::holds_alternative<Connected>(value); }
  bool is_offline() const { return std::holds_alternative<Offline>(value); }
  bool is_auth_required() const { return std::holds_alternative<AuthRequired>(value); }
  /// The failure text of an `Error` status, else nullptr.
  const std::string* error_message() const;

  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
  friend constexpr auto describe(std::type_identity<AccountStatus>) {
    return reflect::tagged({"AccountStatus", reflect::kModelModule}, &AccountStatus::value,
                           {"Connected", "Offline", "AuthRequired", "Error"});
  }
};

/// A status as the account row keeps it: a status text and a nullable detail.
struct StoredAccountStatus {
  std::string_view status;
  std::optional<std::string> detail;
  friend bool operator==(const StoredAccountStatus&, const StoredAccountStatus&) = default;
};

/// "connected", "offline", "auth_required", or "error" with the failure text as detail.
StoredAccountStatus to_store(const AccountStatus& status);
/// "connected", "auth_required" and "error" map to their variants ("error" without detail is an
/// error with the empty text); every other text reads as `Offline`.
AccountStatus account_status_from_store(std::string_view status, const std::optional<std::string>& detail);

/// A sender identity of an account.
struct Identity {
  /// The sender name; empty when the identity has none.
  std::string name;
  std::string email;
  std::optional<std::string> signature_html;
  std::optional<std::string> signature_text;
  std::optional<std::string> reply_to;
  bool is_default = false;

  friend bool operator==(const Identity&, const Identity&) = default;
  friend constexpr auto describe(std::type_identity<Identity>) {
    using I = Identity;
    return reflect::record<I>(
        {"Identity", reflect::kModelModule}, reflect::field("name", &I::name),
        reflect::field("email", &I::email), reflect::field("signature_html", &I::signature_html),
        reflect::field("signature_text", &I::signature_text), reflect::field("reply_to", &I::reply_to),
        reflect::field("is_default", &I::is_default));
  }
};

/// The OAuth sign-in state of an account. Part of the interface's vocabulary only: listed
/// accounts never carry one; the grants themselves stay in the keychain.
struct OAuthState {
  std::string provider;
  std::vector<std::string> scopes;
  std::optional<DateTime> expires_at;

  friend bool operator==(const OAuthState&, const OAuthState&) = default;
  friend constexpr auto describe(std::type_identity<OAuthState>) {
    using O = OAuthState;
    return reflect::record<O>({"OAuthState", reflect::kModelModule}, reflect::field("provider", &O::provider),
                              reflect::field("scopes", &O::scopes),
                              reflect::field("expires_at", &O::expires_at));
  }
};

/// Counts of the locally stored mail of one account.
struct AccountStatistics {
  std::uint64_t messages = 0;
  std::uint64_t unread = 0;
  std::uint64_t cached_messages = 0;
  /// Sum of the sizes the server reported, in bytes.
  std::uint64_t known_message_bytes = 0;
  std::uint64_t cached_message_bytes = 0;
  std::uint64_t folders = 0;
  std::uint64_t checkpointed_folders = 0;
  /// Unix seconds: the oldest last checkpoint among the folders; absent unless every folder has
  /// both a checkpoint and a time of last synchronisation.
  std::optional<std::int64_t> last_checked_at;

  friend bool operator==(const AccountStatistics&, const AccountStatistics&) = default;
  friend constexpr auto describe(std::type_identity<AccountStatistics>) {
    using S = AccountStatistics;
    return reflect::record<S>({"AccountStatistics", reflect::kModelModule,
                               "Local message content totals, not server quota or physical disk allocation."},
                              reflect::field("messages", &S::messages), reflect::field("unread", &S::unread),
                              reflect::field("cached_messages", &S::cached_messages),
                              reflect::field("known_message_bytes", &S::known_message_bytes),
                              reflect::field("cached_message_bytes", &S::cached_message_bytes),
                              reflect::field("folders", &S::folders),
                              reflect::field("checkpointed_folders", &S::checkpointed_folders),
                              reflect::field("last_checked_at", &S::last_checked_at));
  }
};

/// The colour of the Local Folders account.
inline constexpr std::string_view kLocalFoldersColour = "#185b94";
inline constexpr std::string_view kLocalAccountExists = "Local account already exists";

/// One configured account as the interface lists it. Never holds a secret: `credential_ref` is
/// the name of the keychain entry that does.
struct Account {
  identity::LocalId id;
  AccountKind kind = AccountKind::Imap;
  /// 1 to 256 bytes.
  std::string display_name;
  /// Empty for the Local Folders account.
  std::string email;
  /// "#" and six hexadecimal digits.
  std::string colour;
  /// Position in the user's list of accounts.
  std::int32_t order = 0;
  SyncWindow sync_window;
  /// The set recorded when the account last connected.
  provider::CapabilitySet capabilities;
  /// The default identity first, then by row id.
  std::vector<Identity> identities;
  std::optional<std::string> credential_ref;
  std::optional<OAuthState> oauth;
  AccountStatus status;

  friend bool operator==(const Account&, const Account&) = default;
  friend constexpr auto describe(std::type_identity<Account>) {
    using A = Account;
    return reflect::record<A>(
        {"Account", reflect::kModelModule}, reflect::field("id", &A::id), reflect::field("kind", &A::kind),
        reflect::field("display_name", &A::display_name), reflect::field("email", &A::email),
        reflect::field("colour", &A::colour), reflect::field("order", &A::order),
        reflect::field("sync_window", &A::sync_window), reflect::field("capabilities", &A::capabilities),
        reflect::field("identities", &A::identities), reflect::field("credential_ref", &A::credential_ref),
        reflect::field("oauth", &A::oauth), reflect::field("status", &A::status));
  }
};

/// The listing order: every account but Local Folders by `order`, then by `id`; Local Folders last.
bool listed_before(const Account& a, const Account& b);

inline constexpr std::string_view kNoMailTransfer = "This account does not support mail transfer";

/// Whether mail may be transferred from `source` to `target` by their recorded sets: neither may
/// be a CalDav or Pop3 account, both need `mail`, and the target needs `mail_import` (a move
/// within one MicrosoftGraph account may use `move_within_account` instead).
/// Error: "This account does not support mail transfer".
std::expected<void, std::string_view> check_mail_transfer(const Account& source, const Account& target,
                                                          bool is_move);

/// The composer offers an account for sending: not Local Folders, with `mail` and `drafts_on_server`.
bool offered_for_compose(const Account& account);

/// Appointments may be copied or moved with this account: its recorded set has `calendar` and its
/// kind is Corvane, ExchangeEws, CalDav or Local.
bool supports_calendar_transfer(const Account& account);

/// The kinds whose stored events may send invitations (Corvane, ExchangeEws, Gmail).
bool kind_sends_invitations(AccountKind kind);

}  // namespace quillpost_contracts::model
