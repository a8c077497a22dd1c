#pragma once
// The provider of the test-only account kind: mail on the JSON service of fake_mail_service.hpp, reached
// at the account's "testkind_url". It offers folders, folder changes, headers, raw messages, flags, moves
// (a message keeps its id) and permanent deletion; everything else answers Unsupported.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_net/http/http_client.hpp"

namespace quillpost_test_kind {

namespace qc = quillpost_contracts;

/// The kind's code: no built-in kind uses it.
inline constexpr auto kTestKind = static_cast<qc::model::AccountKind>(200);
/// The settings key of the service's address.
inline constexpr std::string_view kTestKindUrl = "testkind_url";

/// What the service offers: mail with moves inside the account, nothing else.
qc::provider::CapabilitySet test_kind_capabilities();

class TestKindProvider final : public qc::provider::AccountProvider, public qc::provider::MailProvider {
 public:
  /// `account` is none for the connection check before the account exists.
  TestKindProvider(std::shared_ptr<const qc::support::AccountSettings> settings,
                   std::optional<qc::identity::LocalId> account);

  qc::model::AccountKind kind() const override { return kTestKind; }
  qc::provider::ProviderFuture<qc::support::ConnectionProbe> connect(
      qc::support::Credentials credentials, qc::support::AccountSettings settings) override;
  boost::asio::awaitable<qc::provider::CapabilitySet> capabilities() override;
  qc::provider::MailProvider* mail() override { return this; }

  qc::provider::ProviderFuture<std::vector<qc::support::RemoteFolder>> list_folders() override;
  qc::provider::ProviderFuture<qc::support::RemoteFolder> create_folder(
      std::optional<qc::identity::RemoteRef> parent, std::string name) override;
  qc::provider::ProviderFuture<std::optional<qc::support::RemoteFolder>> rename_folder(
      qc::identity::RemoteRef folder, std::string new_name) override;
  qc::provider::ProviderFuture<void> delete_folder(qc::identity::RemoteRef folder) override;
  qc::provider::ProviderFuture<qc::support::MailChanges> sync_folder(qc::identity::RemoteRef folder,
                                                                     std::optional<std::string> checkpoint,
                                                                     qc::model::SyncWindow window) override;
  qc::provider::ProviderFuture<std::vector<qc::support::RemoteMessage>> fetch_headers(
      qc::identity::RemoteRef folder, std::vector<qc::identity::RemoteRef> messages) override;
  qc::provider::ProviderFuture<qc::support::SharedBytes> fetch_raw_message(
      qc::identity::RemoteRef message) override;
  qc::provider::ProviderFuture<qc::support::SharedBytes> fetch_message_part(qc::identity::RemoteRef message,
                                                                            std::string part_id) override;
  qc::provider::ProviderFuture<std::unique_ptr<qc::provider::PushStream>> watch_push(
      std::vector<qc::identity::RemoteRef> folders) override;
  qc::provider::ProviderFuture<void> set_flags(std::vector<qc::identity::RemoteRef> messages,
                                               qc::support::FlagsPatch patch) override;
  qc::provider::ProviderFuture<void> set_keywords(std::vector<qc::identity::RemoteRef> messages,
                                                  std::vector<std::string> add,
                                                  std::vector<std::string> remove) override;
  qc::provider::ProviderFuture<std::vector<qc::identity::RemoteRef>> move_messages(
      std::vector<qc::identity::RemoteRef> messages, qc::identity::RemoteRef target) override;
  qc::provider::ProviderFuture<std::vector<qc::identity::RemoteRef>> copy_messages(
      std::vector<qc::identity::RemoteRef> messages, qc::identity::RemoteRef target) override;
  qc::provider::ProviderFuture<void> delete_messages(std::vector<qc::identity::RemoteRef> messages,
                                                     bool permanent) override;
  qc::provider::ProviderFuture<qc::identity::RemoteRef> save_draft(
      qc::identity::RemoteRef folder, std::string raw,
      std::optional<qc::identity::RemoteRef> replaces) override;
  qc::provider::ProviderFuture<qc::support::SendReceipt> send_message(std::string raw,
                                                                      qc::support::SmtpEnvelope envelope,
                                                                      bool keep_in_sent) override;
  qc::provider::ProviderFuture<std::vector<qc::identity::RemoteRef>> search(
      qc::support::SearchQuery query) override;
  qc::provider::ProviderFuture<qc::support::MessageState> refresh_message_state(
      qc::identity::RemoteRef message) override;
  qc::provider::ProviderFuture<qc::support::ImportOutcome> import_message(
      qc::identity::RemoteRef folder, qc::support::MessageImport item) override;

 private:
  /// Where and as whom requests go, and the client once made.
  struct Target {
    std::string authorization;
    std::string base;
    std::shared_ptr<quillpost_net::http::HttpClient> client;
  };
  std::expected<Target, qc::provider::ProviderError> target() const;
  /// Keeps the first client made; answers the one kept.
  std::shared_ptr<quillpost_net::http::HttpClient> keep_client(
      std::shared_ptr<quillpost_net::http::HttpClient> made);
  struct Reply {
    int status = 0;
    std::string body;
  };
  /// One request to the service with the account's sign-in; statuses other than 2xx become errors
  /// (401 Auth, 404 NotFound, 429 and 503 Throttled, others Protocol).
  qc::provider::ProviderFuture<Reply> send(std::string method, std::string path, std::string body);
  /// `send` whose answer must be a JSON object.
  qc::provider::ProviderFuture<nlohmann::json> call(std::string method, std::string path,
                                                    nlohmann::json body);
  /// Refuses a reference of another account (Auth PermissionDenied).
  std::expected<void, qc::provider::ProviderError> own(const qc::identity::RemoteRef& ref) const;
  qc::identity::LocalId account() const { return account_.value_or(qc::identity::LocalId{}); }

  std::shared_ptr<const qc::support::AccountSettings> settings_;
  std::optional<qc::identity::LocalId> account_;
  mutable std::mutex mutex_;
  std::optional<qc::support::Credentials> credentials_;
  std::shared_ptr<quillpost_net::http::HttpClient> client_;
};

/// The builder the provider registry takes for the kind.
std::shared_ptr<qc::provider::AccountProvider> make_test_kind_provider(
    std::shared_ptr<const qc::support::AccountSettings> settings,
    std::optional<qc::identity::LocalId> account);

}  // namespace quillpost_test_kind
