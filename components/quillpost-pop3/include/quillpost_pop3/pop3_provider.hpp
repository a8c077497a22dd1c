#pragma once
// The POP3 account provider: one Inbox read over POP3 (never changed on the server), sending through SMTP
// exactly as an IMAP account does. Every server operation opens its own session and ends it with QUIT.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_connection/connection_test.hpp"
#include "quillpost_connection/transport.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_pop3/pop3_session.hpp"

namespace quillpost_pop3 {

inline constexpr std::uint64_t kMaxPop3MessageSize = 104'857'600;
inline constexpr std::size_t kMaxHeaderRequest = 100;
inline constexpr std::size_t kMigrationPageSize = 200;
inline constexpr std::size_t kSyncBatch = 100;

/// Time limits of the provider's operations; the defaults are the product's.
struct Pop3ProviderLimits {
  Pop3Limits pop3;
  std::chrono::milliseconds connect_inventory{8'000};  // the inventory taken by connect
  std::chrono::milliseconds attempt{8'000};            // one POP3 candidate inside verify_settings
  quillpost_connection::SmtpTestLimits smtp_test;
};

class Pop3Provider : public quillpost_contracts::provider::AccountProvider,
                     public quillpost_contracts::provider::MailProvider {
 public:
  using RemoteRef = quillpost_contracts::identity::RemoteRef;
  template <class T>
  using Future = quillpost_contracts::provider::ProviderFuture<T>;

  explicit Pop3Provider(
      quillpost_contracts::identity::LocalId account_id,
      quillpost_connection::TrustAnchors anchors = quillpost_connection::TrustAnchors::built_in(),
      Pop3ProviderLimits limits = {});

  quillpost_contracts::model::AccountKind kind() const override;

  /// Checks the settings, signs in, takes the inventory, probes TOP on the first message and stores the
  /// connection parameters. Errors: `Protocol` "POP3 provider requires a POP3 account", "Missing POP3
  /// server", "Missing SMTP server" and those of parse_server_address; `UnencryptedConnection` "mail";
  /// those of connect_pop3 and fetch_inventory; `Network` "POP3 inventory timed out"; `Unsupported` "POP3
  /// header-only TOP retrieval".
  Future<quillpost_contracts::support::ConnectionProbe> connect(
      quillpost_contracts::support::Credentials credentials,
      quillpost_contracts::support::AccountSettings settings) override;
  /// Finds working POP3 and SMTP endpoints and answers the settings rewritten to their URLs.
  Future<quillpost_contracts::support::AccountSettings> verify_settings(
      quillpost_contracts::support::Credentials credentials,
      quillpost_contracts::support::AccountSettings settings) override;
  boost::asio::awaitable<quillpost_contracts::provider::CapabilitySet> capabilities() override;
  static quillpost_contracts::provider::CapabilitySet fixed_capabilities();
  quillpost_contracts::provider::MailProvider* mail() override { return this; }

  /// "pop3:{host}:{port}:{user}" of the stored parameters; none before a connect.
  Future<std::optional<std::string>> migration_identity() override;
  /// The one folder, the Inbox.
  Future<std::vector<quillpost_contracts::support::RemoteFolder>> list_folders() override;
  /// `Unsupported` "POP3 server folders".
  Future<quillpost_contracts::support::RemoteFolder> create_folder(std::optional<RemoteRef> parent,
                                                                   std::string name) override;
  Future<std::optional<quillpost_contracts::support::RemoteFolder>> rename_folder(
      RemoteRef folder, std::string new_name) override;
  Future<void> delete_folder(RemoteRef folder) override;
  /// Pages of 200 references in unique-id order. Errors: `NotFound` for a folder other than this
  /// account's "INBOX"; `Conflict` for a cursor that does not read, or of another folder or inventory.
  Future<quillpost_contracts::support::InventoryPage> migration_inventory_page(
      RemoteRef folder, std::optional<std::string> cursor) override;
  bool tracks_folder_memberships() const override { return false; }
  /// sync_inbox under the window's bound. Error: `Protocol` "Mail period must be positive".
  Future<quillpost_contracts::support::MailChanges> sync_folder(
      RemoteRef folder, std::optional<std::string> checkpoint,
      quillpost_contracts::model::SyncWindow window) override;
  Future<quillpost_contracts::support::MailChanges> sync_folder_bounded(
      RemoteRef folder, std::optional<std::string> checkpoint,
      quillpost_contracts::support::SyncBound bound) override;
  /// Header summaries of those of at most 100 messages still in the maildrop, in request order.
  /// Errors: `NotFound`; `Protocol` "POP3 header request exceeds its page limit".
  Future<std::vector<quillpost_contracts::support::RemoteMessage>> fetch_headers(
      RemoteRef folder, std::vector<RemoteRef> messages) override;
  /// RETR. Errors: `NotFound` (also a message no longer in the maildrop); `TooLarge` 104,857,600;
  /// `Protocol` "POP3 message size differs from its inventory".
  Future<quillpost_contracts::support::SharedBytes> fetch_raw_message(RemoteRef message) override;
  Future<quillpost_contracts::support::SharedBytes> fetch_message_part(RemoteRef message,
                                                                       std::string part_id) override;
  Future<std::unique_ptr<quillpost_contracts::provider::PushStream>> watch_push(
      std::vector<RemoteRef> folders) override;
  /// Accepted without server traffic: POP3 keeps no flags. Error: `NotFound` for a reference of another
  /// account or without a remote id.
  Future<void> set_flags(std::vector<RemoteRef> messages,
                         quillpost_contracts::support::FlagsPatch patch) override;
  Future<void> set_keywords(std::vector<RemoteRef> messages, std::vector<std::string> add,
                            std::vector<std::string> remove) override;
  Future<std::vector<RemoteRef>> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
  Future<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
  Future<void> delete_messages(std::vector<RemoteRef> messages, bool permanent) override;
  Future<RemoteRef> save_draft(RemoteRef folder, std::string raw, std::optional<RemoteRef> replaces) override;
  /// The SMTP submission of an IMAP account with the same SMTP server and password.
  Future<quillpost_contracts::support::SendReceipt> send_message(
      std::string raw, quillpost_contracts::support::SmtpEnvelope envelope, bool keep_in_sent) override;
  Future<std::vector<RemoteRef>> search(quillpost_contracts::support::SearchQuery query) override;
  /// The message's bytes with no flags and its Received: (else Date:) time.
  Future<quillpost_contracts::support::MessageState> refresh_message_state(RemoteRef message) override;
  /// The inbox while the inventory lists the message's unique id; nothing is retrieved.
  Future<std::vector<RemoteRef>> locate_message(RemoteRef message) override;
  Future<quillpost_contracts::support::ImportOutcome> import_message(
      RemoteRef folder, quillpost_contracts::support::MessageImport item) override;

  quillpost_contracts::identity::LocalId account_id() const { return account_id_; }
  const quillpost_connection::TrustAnchors& trust_anchors() const { return trust_anchors_; }
  const Pop3ProviderLimits& limits() const { return limits_; }
  /// The current UTC time on the provider's clock.
  quillpost_contracts::DateTime now() const;

  // The guarded parameters: the lock is held only to copy or replace them, never across a wait.
  std::optional<Pop3ConnectionParams> copy_connection_params() const;
  void replace_connection_params(Pop3ConnectionParams params);

 private:
  quillpost_contracts::identity::LocalId account_id_;
  quillpost_connection::TrustAnchors trust_anchors_;
  Pop3ProviderLimits limits_;
  mutable std::shared_mutex params_lock_;
  std::optional<Pop3ConnectionParams> connection_params_;
};

/// A session from the provider's stored parameters. Errors: `Auth` sign-in required without parameters;
/// those of connect_pop3.
boost::asio::awaitable<Pop3Result<Pop3Session>> open_pop3_session(const Pop3Provider* provider);

/// One synchronisation of the Inbox: at most 100 header summaries after the checkpoint's position, in
/// unique-id order, those received before the bound's cutoff left out, and the new checkpoint.
/// Errors: `NotFound` for a folder other than this account's "INBOX"; `Conflict` for a checkpoint that
/// does not read or belong to the request; `Protocol` "POP3 checkpoint could not be encoded"; those of the
/// session, inventory and header fetch.
boost::asio::awaitable<Pop3Result<quillpost_contracts::support::MailChanges>> sync_inbox(
    const Pop3Provider* provider, quillpost_contracts::identity::RemoteRef folder,
    std::optional<std::string> checkpoint, std::optional<quillpost_contracts::support::SyncBound> bound);

/// A new `Pop3Provider` of `account` trusting the system certificate store, in the shape the program's
/// provider registry takes. The settings are not kept: the provider takes them with each connect.
std::shared_ptr<quillpost_contracts::provider::AccountProvider> make_pop3_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
    std::optional<quillpost_contracts::identity::LocalId> account);

}  // namespace quillpost_pop3
