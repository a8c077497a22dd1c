#pragma once
// The IMAP account provider: account checks, connection and the connection parameters that every IMAP
// session and SMTP submission of the account are opened with.

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_imap/connection/connection_test.hpp"
#include "quillpost_imap/connection/transport.hpp"
#include "quillpost_imap/imap_connection_params.hpp"
#include "quillpost_imap/imap_session.hpp"
#include "quillpost_imap/quirks.hpp"

namespace quillpost_imap {

/// Time limits of the provider's operations; the defaults are the product's.
struct ImapProviderLimits {
  ImapLimits imap;
  connection::SmtpTestLimits smtp_test;
  std::chrono::milliseconds imap_attempt{8'000};  // one IMAP candidate inside verify_settings
};

class ImapProvider : public quillpost_contracts::provider::AccountProvider {
 public:
  explicit ImapProvider(connection::TrustAnchors anchors = connection::TrustAnchors::system_store(),
                        ImapProviderLimits limits = {}, Quirks quirks = {});

  quillpost_contracts::model::AccountKind kind() const override;

  /// Checks the account against its stored "imap_url" and "smtp_url" and, on success, replaces the
  /// connection parameters and empties the folder-name set.
  /// Errors: `Protocol` "IMAP provider requires an IMAP account", "Missing IMAP server", "Missing SMTP
  /// server" and those of parse_server_address; `Auth` sign-in required for credentials that are not a
  /// non-empty user name and password; `UnencryptedConnection` "mail"; those of establish_session;
  /// `Network` "IMAP capability check timed out" or map_imap_error for CAPABILITY; `Unsupported` "IMAP
  /// server must support UIDPLUS for safe per-message deletion".
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::ConnectionProbe> connect(
      quillpost_contracts::support::Credentials credentials,
      quillpost_contracts::support::AccountSettings settings) override;

  /// Finds the working IMAP and SMTP endpoints and returns the settings rewritten to their URLs.
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::AccountSettings> verify_settings(
      quillpost_contracts::support::Credentials credentials,
      quillpost_contracts::support::AccountSettings settings) override;

  /// The fixed set (never touches the network).
  boost::asio::awaitable<quillpost_contracts::provider::CapabilitySet> capabilities() override;
  static quillpost_contracts::provider::CapabilitySet fixed_capabilities();

  const connection::TrustAnchors& trust_anchors() const { return trust_anchors_; }
  const ImapProviderLimits& limits() const { return limits_; }
  const Quirks& quirks() const { return quirks_; }

  // Guarded state: each lock is held only to copy, replace or empty the value, never across a wait.
  std::optional<ImapConnectionParams> copy_connection_params() const;
  void replace_connection_params(ImapConnectionParams params);
  std::set<std::string> copy_folder_names() const;
  void add_folder_name(std::string name);
  void clear_folder_names();

 private:
  boost::asio::awaitable<std::expected<void, quillpost_contracts::provider::ProviderError>> connect_attempt(
      quillpost_contracts::support::Credentials credentials, quillpost_contracts::support::AccountSettings settings);

  connection::TrustAnchors trust_anchors_;
  ImapProviderLimits limits_;
  Quirks quirks_;
  mutable std::shared_mutex params_lock_;
  std::optional<ImapConnectionParams> connection_params_;
  mutable std::shared_mutex folder_lock_;
  std::set<std::string> folder_names_;
};

/// A copy of the provider's connection parameters, or `Auth` sign-in required when none are stored.
std::expected<ImapConnectionParams, quillpost_contracts::provider::ProviderError> load_connection_params(
    const ImapProvider& provider);

/// establish_session with the provider's trust anchors, limits and quirks.
boost::asio::awaitable<std::expected<ImapSession, quillpost_contracts::provider::ProviderError>> establish_session(
    ImapConnectionParams params, const ImapProvider& provider);

/// load_connection_params followed by establish_session; nothing is sent without parameters.
boost::asio::awaitable<std::expected<ImapSession, quillpost_contracts::provider::ProviderError>> open_session(
    const ImapProvider& provider);

}  // namespace quillpost_imap
