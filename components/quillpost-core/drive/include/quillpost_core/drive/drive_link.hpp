#pragma once
// The link of a Corvane account to its file drive: the drive address of the account, the browser
// sign-in (authorization code with PKCE at the mail sign-in server, answered through the application's
// deep link), the saved sign-in in the keychain, the link status that the interface shows, unlinking,
// and the two server calls every sign-in needs (the token request and the drive's token exchange).

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_core/drive/drive_records.hpp"
#include "quillpost_core/drive/drive_state.hpp"
#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_net/http/http_client.hpp"

namespace quillpost_core::drive {

using quillpost_contracts::identity::LocalId;

/// The answer of the mail sign-in server's token request.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
};

/// The answer of the drive's token exchange.
struct ExchangeResponse {
  std::string token;
  quillpost_contracts::DateTime expires_at;
  std::string email;
};

/// The account's stored settings when its kind's services link the file drive (a Corvane account). Errors:
/// "Unsupported" "Not supported: Corvane Drive requires a Corvane account", the converted store errors (an
/// unknown account, one being removed), "Storage worker stopped".
boost::asio::awaitable<std::expected<quillpost_contracts::support::AccountSettings, CoreError>>
require_drive_account(Core core, LocalId account);

/// The account's drive address: the stored "internal.drive.url.{account}" setting, else the account's
/// "drive_url" endpoint, else the built-in address, always passed through `validate_drive_url`.
/// Errors: those of `require_drive_account` and `validate_drive_url`, a stored value that is not a JSON
/// string ("Protocol" "Local storage operation failed").
boost::asio::awaitable<std::expected<std::string, CoreError>> resolve_drive_url(Core core, LocalId account);

/// The link state of the account. Errors: those of `resolve_drive_url` and `load_drive_grant`.
boost::asio::awaitable<std::expected<DriveLinkStatus, CoreError>> link_status(Core core, LocalId account);

/// Validates and stores the account's drive address, any host, drops its cached token, answers the new
/// status. The saved sign-in stays. Errors: those of the account check and the address check, the store's.
boost::asio::awaitable<std::expected<DriveLinkStatus, CoreError>> set_drive_url(Core core, LocalId account,
                                                                                std::string address);

/// Starts a browser sign-in for the account (replacing any pending one, of any account), clears the
/// account's last error and opens the sign-in page. Errors: those of the account check, "Protocol"
/// "Invalid mail issuer", "Could not open Drive sign-in" (the pending sign-in is dropped again),
/// "Browser worker stopped" (the opening task did not complete; the pending sign-in stays).
boost::asio::awaitable<std::expected<DriveLinkStatus, CoreError>> start_drive_sign_in(Core core,
                                                                                      LocalId account);

/// Completes the pending sign-in with the deep link the browser opened: checks it, redeems the code,
/// exchanges the mail token at the drive, checks that the drive user is the account's address, saves
/// the sign-in, caches the drive token and restarts the account's paused drive jobs. A failure after
/// the pending sign-in was taken is kept as the account's last error. Errors: "Protocol" "Invalid Drive
/// sign-in callback", "Drive sign-in was not started", "Drive sign-in expired or did not match", "Drive
/// sign-in was cancelled", "Mail server did not provide a refresh token", "Drive sign-in belongs to
/// another email account", and those of the server calls, the keychain and the store.
boost::asio::awaitable<std::expected<void, CoreError>> complete_drive_sign_in(Core core, std::string link);

/// Forgets the account's pending sign-in, saved sign-in and cached token; its last error stays.
/// Errors: those of the account check and of the keychain, "Keychain worker stopped".
boost::asio::awaitable<std::expected<DriveLinkStatus, CoreError>> unlink_drive(Core core, LocalId account);

/// Stores the grant as the account's saved sign-in. Errors: the keychain's, "Keychain worker stopped".
boost::asio::awaitable<std::expected<void, CoreError>> save_drive_grant(Core core, LocalId account,
                                                                        Grant grant);

/// The account's saved sign-in, none without one. Errors: "Protocol" "Saved Drive sign-in is invalid",
/// the keychain's, "Keychain worker stopped".
boost::asio::awaitable<std::expected<std::optional<Grant>, CoreError>> load_drive_grant(Core core,
                                                                                        LocalId account);

/// The JSON text of a grant ("version", "email", "refresh_token").
std::string encode_grant(const Grant& grant);
/// Reads a grant from an object (members in any order, unknown ones ignored) or an array of its three
/// values; none when the text is neither.
std::optional<Grant> decode_grant(std::string_view text);

/// The parameters of a sign-in deep link: the application's scheme, no host, the path "/oauth", no
/// fragment, no parameter twice. Errors: "Protocol" "Invalid Drive sign-in callback".
std::expected<std::map<std::string, std::string>, CoreError> parse_drive_callback(const DriveConfig& config,
                                                                                  std::string_view link);

/// An HTTP client with the drive's time-outs (10 s to connect, 90 s for a whole request).
/// Errors: "Network" "Drive connection could not be started" (retryable).
std::expected<std::shared_ptr<quillpost_net::http::HttpClient>, CoreError> drive_http_client(
    boost::asio::any_io_executor executor, const DriveConfig& config);

/// POST of form pairs to the mail sign-in server's "/auth/token". Errors: "Network" "Mail sign-in server
/// is unreachable", "Protocol" "Invalid mail sign-in response", the mapped refusals, the body limits and
/// "Network" "Drive response was interrupted".
boost::asio::awaitable<std::expected<TokenResponse, CoreError>> request_mail_token(
    std::shared_ptr<quillpost_net::http::HttpClient> client, DriveConfig config,
    std::vector<std::pair<std::string, std::string>> pairs);

/// Exchanges a mail access token for a drive token at "{drive}/api/v1/auth/exchange"; nothing is sent to
/// a drive address outside the trusted hosts. Errors: "Protocol" "This Drive address is not trusted",
/// "Network" "Drive is unreachable", "Protocol" "Invalid Drive sign-in response", the mapped refusals, the
/// body limits and "Network" "Drive response was interrupted".
boost::asio::awaitable<std::expected<ExchangeResponse, CoreError>> exchange_drive_token(
    std::shared_ptr<quillpost_net::http::HttpClient> client, DriveConfig config, std::string drive_url,
    std::string mail_token);

/// Whether the drive address's host is one of the configured trusted hosts (or below one).
bool trusted_drive_address(const DriveConfig& config, std::string_view drive_url);

/// The drive's web page of an item: the address with its path replaced by "/app/open/{id}".
/// Errors: "Protocol" "Invalid Drive item", the address check's, "Invalid Drive URL".
std::expected<std::string, CoreError> item_open_url(std::string_view drive_url, std::string_view id);

/// Opens `url` (the sign-in page or an item's page) with the configured opener and waits for it.
/// Blocking. Errors: "Protocol" "Could not open Drive sign-in" when it cannot start or fails.
std::expected<void, CoreError> open_in_browser(const DriveConfig& config, std::string_view url);

/// Opens a drive item of the account in the browser. Errors: those of `resolve_drive_url` and
/// `item_open_url`; "Protocol" "Could not open Drive" when the opener cannot start, fails or its task is
/// lost.
boost::asio::awaitable<std::expected<void, CoreError>> open_drive_item(Core core, LocalId account,
                                                                       std::string node);

/// The account services of the kind whose accounts link the file drive (Corvane), for the program's
/// registry (`AccountServicesRegistry`): `require_drive_account` admits the accounts of the kinds whose
/// services say so. They keep the one drive state of the program, which every drive operation uses.
class DriveServices final : public accounts::AccountServices {
 public:
  /// None gives a state with the built-in addresses.
  explicit DriveServices(std::shared_ptr<DriveState> state = nullptr)
      : state_(state ? std::move(state) : std::make_shared<DriveState>()) {}

  /// The drive's addresses, cached tokens, last errors, retry delays and pending sign-in (never none).
  DriveState& state() const { return *state_; }

  bool links_file_drive() const override { return true; }

 private:
  std::shared_ptr<DriveState> state_;
};

/// The drive services the core was opened with; none when the program registered none for Corvane.
const DriveServices* drive_services(const CoreServices& services);

/// The drive services (`DriveServices`) over `state`; none gives the built-in addresses.
std::shared_ptr<const accounts::AccountServices> drive_account_services(
    std::shared_ptr<DriveState> state = nullptr);

}  // namespace quillpost_core::drive
