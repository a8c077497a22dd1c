#include "quillpost_pop3/pop3_provider.hpp"

#include "quillpost_platform/result.hpp"

#include <mutex>

#include "quillpost_connection/account_endpoints.hpp"
#include "quillpost_connection/deadline.hpp"
#include "quillpost_connection/smtp_submission.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_pop3/pop3_checkpoint.hpp"
#include "quillpost_pop3/pop3_inventory.hpp"

namespace quillpost_pop3 {

namespace asio = boost::asio;
using quillpost_contracts::DateTime;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::CapabilitySet;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::ConnectionProbe;
using quillpost_contracts::support::Credentials;
using quillpost_contracts::support::InventoryPage;
using quillpost_contracts::support::MailChanges;
using quillpost_contracts::support::MessageState;
using quillpost_contracts::support::RemoteFolder;
using quillpost_contracts::support::RemoteMessage;
using quillpost_contracts::support::SyncBound;
using RemoteRef = quillpost_contracts::identity::RemoteRef;

Pop3Provider::Pop3Provider(quillpost_contracts::identity::LocalId account_id,
                           quillpost_connection::TrustAnchors anchors, Pop3ProviderLimits limits)
    : account_id_(account_id), trust_anchors_(anchors), limits_(limits) {}

AccountKind Pop3Provider::kind() const { return AccountKind::Pop3; }

CapabilitySet Pop3Provider::fixed_capabilities() {
  CapabilitySet c;
  c.mail = true;
  c.max_message_size = kMaxPop3MessageSize;
  return c;
}

asio::awaitable<CapabilitySet> Pop3Provider::capabilities() { co_return fixed_capabilities(); }

DateTime Pop3Provider::now() const {
  auto& clock = quillpost_connection::clock_or_system(limits_.pop3.transport.clock);
  return DateTime::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now()));
}

std::optional<Pop3ConnectionParams> Pop3Provider::copy_connection_params() const {
  std::shared_lock lock(params_lock_);
  return connection_params_;
}

void Pop3Provider::replace_connection_params(Pop3ConnectionParams params) {
  std::unique_lock lock(params_lock_);
  connection_params_ = std::move(params);
}

asio::awaitable<Pop3Result<Pop3Session>> open_pop3_session(const Pop3Provider* provider) {
  auto params = provider->copy_connection_params();
  if (!params) co_return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  co_return co_await connect_pop3(std::move(*params), provider->trust_anchors(), provider->limits().pop3);
}

namespace {

template <class T>
using Future = quillpost_contracts::provider::ProviderFuture<T>;

bool is_own(const Pop3Provider& p, const RemoteRef& ref) {
  return ref.account_id == p.account_id() && !ref.remote_id.empty();
}

bool is_own_inbox(const Pop3Provider& p, const RemoteRef& ref) {
  return ref.account_id == p.account_id() && ref.remote_id == kInboxRemoteId;
}

RemoteRef message_ref(const Pop3Provider& p, std::string unique_id) {
  return RemoteRef{p.account_id(), std::move(unique_id), std::nullopt};
}

asio::awaitable<Pop3Result<void>> take_inventory(Pop3Session* session, Pop3Inventory* out) {
  QP_CO_LET(auto inventory, fetch_inventory(session));
  *out = std::move(inventory);
  co_return Pop3Result<void>{};
}

asio::awaitable<Pop3Result<std::string>> retrieve(const Pop3Provider* provider, RemoteRef message) {
  if (!is_own(*provider, message)) co_return std::unexpected(ProviderError::not_found());
  QP_CO_LET(auto session, open_pop3_session(provider));
  QP_CO_LET(auto inventory, fetch_inventory(&session));
  const auto entry = inventory.find(message.remote_id);
  if (entry == inventory.end()) co_return std::unexpected(ProviderError::not_found());
  if (entry->second.size > kMaxPop3MessageSize)
    co_return std::unexpected(ProviderError::too_large(kMaxPop3MessageSize));
  QP_CO_LET(auto raw,
            fetch_multiline(&session, "RETR " + std::to_string(entry->second.number), kMaxPop3MessageSize));
  co_await quit(&session);
  if (raw.size() != entry->second.size)
    co_return std::unexpected(ProviderError::protocol("POP3 message size differs from its inventory"));
  co_return raw;
}

// The window's bound: none for All, else the midnight (UTC) of the day n days ago.
Pop3Result<std::optional<SyncBound>> bound_of(const Pop3Provider& provider,
                                              const quillpost_contracts::model::SyncWindow& window) {
  const auto days = window.days();
  if (!days) return std::optional<SyncBound>{};
  if (*days == 0) return std::unexpected(ProviderError::protocol("Mail period must be positive"));
  const std::int64_t start = provider.now().unix_seconds - static_cast<std::int64_t>(*days) * 86'400;
  const std::int64_t day = start >= 0 ? start / 86'400 : (start - 86'399) / 86'400;
  return std::optional<SyncBound>(SyncBound{*days, DateTime{day * 86'400, 0}});
}

}  // namespace

asio::awaitable<Pop3Result<MailChanges>> sync_inbox(const Pop3Provider* provider, RemoteRef folder,
                                                    std::optional<std::string> checkpoint_text,
                                                    std::optional<SyncBound> bound) {
  if (!is_own_inbox(*provider, folder)) co_return std::unexpected(ProviderError::not_found());
  std::optional<Checkpoint> checkpoint;
  if (checkpoint_text) {
    checkpoint = decode_checkpoint(*checkpoint_text);
    if (!checkpoint) co_return std::unexpected(ProviderError::conflict());
  }
  if (checkpoint_conflicts(checkpoint, bound)) co_return std::unexpected(ProviderError::conflict());

  QP_CO_LET(auto session, open_pop3_session(provider));
  QP_CO_LET(auto inventory, fetch_inventory(&session));
  const std::string signature = inventory_signature(inventory);

  // Unique ids are stable, so a walk through a changing maildrop keeps its place: otherwise mail that
  // arrives more often than a walk takes would keep it from ever getting past its first batch. Only a walk
  // that has reached the end of a changed maildrop starts again from the first unique id.
  std::optional<std::string> start = checkpoint ? checkpoint->after : std::nullopt;
  auto first = start ? inventory.upper_bound(*start) : inventory.begin();
  if (checkpoint && checkpoint->signature != signature && first == inventory.end()) {
    start.reset();
    first = inventory.begin();
  }

  MailChanges changes;
  std::optional<std::string> position = start;
  std::size_t taken = 0;
  for (auto it = first; it != inventory.end() && taken < kSyncBatch; ++it, ++taken) {
    QP_CO_LET(auto summary,
              fetch_header_summary(provider, &session, it->first, it->second.number, it->second.size));
    position = it->first;
    if (bound && summary.received_at < bound->cutoff) continue;
    changes.messages.push_back(std::move(summary));
  }
  co_await quit(&session);

  Checkpoint next;
  next.folder = std::string(kInboxRemoteId);
  next.signature = signature;
  next.after = std::move(position);
  if (bound) {
    next.days = bound->days;
    next.cutoff = bound->cutoff;
  }
  changes.checkpoint = encode_checkpoint(next);
  co_return changes;
}

Future<ConnectionProbe> Pop3Provider::connect(Credentials credentials, AccountSettings settings) {
  if (settings.kind != AccountKind::Pop3)
    co_return std::unexpected(ProviderError::protocol("POP3 provider requires a POP3 account"));
  auto [pop3, smtp] =
      QP_CO_TRY(quillpost_connection::account_endpoints(settings, "pop3", "Missing POP3 server"));
  Pop3ConnectionParams params{pop3, smtp, credentials};
  QP_CO_LET(auto session, connect_pop3(params, trust_anchors_, limits_.pop3));
  Pop3Inventory inventory;
  QP_CO_AWAIT_CHECK(within_limit(&session, limits_.connect_inventory, "POP3 inventory timed out",
                                 take_inventory(&session, &inventory)));
  if (!inventory.empty()) {
    // Synchronisation reads headers with TOP: a server without it cannot serve this account.
    auto probe = co_await fetch_multiline(
        &session, "TOP " + std::to_string(inventory.begin()->second.number) + " 0", kHeaderBudget);
    if (!probe) {
      if (probe.error().kind() == ProviderErrorKind::Protocol)
        co_return std::unexpected(ProviderError::unsupported("POP3 header-only TOP retrieval"));
      co_return std::unexpected(std::move(probe.error()));
    }
  }
  co_await quit(&session);
  replace_connection_params(std::move(params));

  ConnectionProbe result;
  result.capabilities = fixed_capabilities();
  quillpost_contracts::model::Identity identity;
  identity.name = settings.display_name;
  identity.email = settings.email;
  identity.is_default = true;
  result.identities.push_back(std::move(identity));
  co_return result;
}

Future<AccountSettings> Pop3Provider::verify_settings(Credentials credentials, AccountSettings settings) {
  AccountSettings r = settings;
  auto smtp_candidates = QP_CO_TRY(quillpost_connection::endpoints_from_settings(settings, "smtp"));
  r.endpoints["smtp_url"] = quillpost_connection::url_text("smtp", smtp_candidates.candidates.front());

  const auto attempt_connect = [](Pop3Provider* self, Credentials c,
                                  AccountSettings trial) -> asio::awaitable<Pop3Result<void>> {
    QP_CO_AWAIT_CHECK(self->connect(std::move(c), std::move(trial)));
    co_return Pop3Result<void>{};
  };
  quillpost_connection::EndpointAttempt attempt =
      [this, &r, &credentials, attempt_connect](quillpost_connection::ServerAddress candidate) {
        AccountSettings trial = r;
        trial.endpoints["pop3_url"] = quillpost_connection::url_text("pop3", candidate);
        return attempt_connect(this, credentials, std::move(trial));
      };
  QP_CO_LET(auto pop3, quillpost_connection::test_endpoints(settings, "pop3", std::move(attempt),
                                                            limits_.attempt, limits_.pop3.transport.clock));
  QP_CO_LET(auto smtp,
            quillpost_connection::test_smtp(settings, credentials, trust_anchors_, limits_.smtp_test));

  // The POP3 attempts stored the first SMTP candidate; sending must use the one that answered.
  if (auto params = copy_connection_params()) {
    params->smtp_server = smtp;
    replace_connection_params(std::move(*params));
  }

  r.endpoints.erase("pop3_host");
  r.endpoints.erase("smtp_host");
  r.endpoints["pop3_url"] = quillpost_connection::url_text("pop3", pop3);
  r.endpoints["smtp_url"] = quillpost_connection::url_text("smtp", smtp);
  if (pop3.connection_type != quillpost_connection::ConnectionType::Plain &&
      smtp.connection_type != quillpost_connection::ConnectionType::Plain)
    r.endpoints.erase("allow_unencrypted");
  co_return r;
}

Future<std::optional<std::string>> Pop3Provider::migration_identity() {
  auto params = copy_connection_params();
  if (!params) co_return std::optional<std::string>{};
  const auto* password = params->credentials.if_password();
  if (password == nullptr) co_return std::optional<std::string>{};
  co_return "pop3:" + params->pop3_server.host + ":" + std::to_string(params->pop3_server.port) + ":" +
      password->username;
}

Future<std::vector<RemoteFolder>> Pop3Provider::list_folders() {
  RemoteFolder inbox;
  inbox.remote = RemoteRef{account_id_, std::string(kInboxRemoteId), std::nullopt};
  inbox.name = "Inbox";
  inbox.full_path = "Inbox";
  inbox.is_shared = false;
  inbox.can_write = inbox.can_mark_seen = inbox.can_mark_keywords = inbox.can_add_items = true;
  inbox.can_submit = inbox.can_remove_items = inbox.can_create_child = inbox.can_rename = true;
  inbox.can_delete = true;
  inbox.is_virtual = false;
  inbox.is_subscribed = true;
  inbox.role = quillpost_contracts::model::FolderRole::Inbox;
  co_return std::vector<RemoteFolder>{std::move(inbox)};
}

Future<RemoteFolder> Pop3Provider::create_folder(std::optional<RemoteRef>, std::string) {
  co_return std::unexpected(ProviderError::unsupported("POP3 server folders"));
}

Future<std::optional<RemoteFolder>> Pop3Provider::rename_folder(RemoteRef, std::string) {
  co_return std::unexpected(ProviderError::unsupported("POP3 server folders"));
}

Future<void> Pop3Provider::delete_folder(RemoteRef) {
  co_return std::unexpected(ProviderError::unsupported("POP3 server folders"));
}

Future<InventoryPage> Pop3Provider::migration_inventory_page(RemoteRef folder,
                                                             std::optional<std::string> cursor_text) {
  if (!is_own_inbox(*this, folder)) co_return std::unexpected(ProviderError::not_found());
  std::optional<InventoryCursor> cursor;
  if (cursor_text) {
    cursor = decode_inventory_cursor(*cursor_text);
    if (!cursor) co_return std::unexpected(ProviderError::conflict());
  }
  QP_CO_LET(auto session, open_pop3_session(this));
  QP_CO_LET(auto inventory, fetch_inventory(&session));
  co_await quit(&session);
  const std::string signature = inventory_signature(inventory);
  if (cursor && (cursor->folder != kInboxRemoteId || cursor->signature != signature))
    co_return std::unexpected(ProviderError::conflict());

  InventoryPage page;
  auto it = cursor ? inventory.upper_bound(cursor->after) : inventory.begin();
  for (; it != inventory.end() && page.items.size() < kMigrationPageSize; ++it)
    page.items.push_back(message_ref(*this, it->first));
  if (it != inventory.end())
    page.next_cursor =
        encode_inventory_cursor({std::string(kInboxRemoteId), signature, page.items.back().remote_id});
  co_return page;
}

Future<MailChanges> Pop3Provider::sync_folder(RemoteRef folder, std::optional<std::string> checkpoint,
                                              quillpost_contracts::model::SyncWindow window) {
  auto bound = QP_CO_TRY(bound_of(*this, window));
  co_return co_await sync_inbox(this, std::move(folder), std::move(checkpoint), bound);
}

Future<MailChanges> Pop3Provider::sync_folder_bounded(RemoteRef folder, std::optional<std::string> checkpoint,
                                                      SyncBound bound) {
  co_return co_await sync_inbox(this, std::move(folder), std::move(checkpoint), bound);
}

Future<std::vector<RemoteMessage>> Pop3Provider::fetch_headers(RemoteRef folder,
                                                               std::vector<RemoteRef> messages) {
  if (!is_own(*this, folder)) co_return std::unexpected(ProviderError::not_found());
  if (messages.size() > kMaxHeaderRequest)
    co_return std::unexpected(ProviderError::protocol("POP3 header request exceeds its page limit"));
  QP_CO_LET(auto session, open_pop3_session(this));
  QP_CO_LET(auto inventory, fetch_inventory(&session));
  std::vector<RemoteMessage> out;
  for (const auto& message : messages) {
    const auto entry = inventory.find(message.remote_id);
    if (entry == inventory.end()) continue;
    QP_CO_LET(auto summary,
              fetch_header_summary(this, &session, entry->first, entry->second.number, entry->second.size));
    out.push_back(std::move(summary));
  }
  co_await quit(&session);
  co_return out;
}

Future<quillpost_contracts::support::SharedBytes> Pop3Provider::fetch_raw_message(RemoteRef message) {
  QP_CO_LET(auto bytes, retrieve(this, message));
  co_return std::make_shared<const std::string>(std::move(bytes));
}

Future<quillpost_contracts::support::SharedBytes> Pop3Provider::fetch_message_part(RemoteRef, std::string) {
  co_return std::unexpected(ProviderError::unsupported("POP3 partial message retrieval"));
}

Future<std::unique_ptr<quillpost_contracts::provider::PushStream>> Pop3Provider::watch_push(
    std::vector<RemoteRef>) {
  co_return std::unexpected(ProviderError::unsupported("POP3 push"));
}

Future<void> Pop3Provider::set_flags(std::vector<RemoteRef> messages,
                                     quillpost_contracts::support::FlagsPatch) {
  for (const auto& m : messages)
    if (!is_own(*this, m)) co_return std::unexpected(ProviderError::not_found());
  co_return Pop3Result<void>{};
}

Future<void> Pop3Provider::set_keywords(std::vector<RemoteRef>, std::vector<std::string>,
                                        std::vector<std::string>) {
  co_return std::unexpected(ProviderError::unsupported("POP3 server keywords"));
}

Future<std::vector<RemoteRef>> Pop3Provider::move_messages(std::vector<RemoteRef>, RemoteRef) {
  co_return std::unexpected(ProviderError::unsupported("POP3 server moves"));
}

Future<std::vector<RemoteRef>> Pop3Provider::copy_messages(std::vector<RemoteRef>, RemoteRef) {
  co_return std::unexpected(ProviderError::unsupported("POP3 server copies"));
}

Future<void> Pop3Provider::delete_messages(std::vector<RemoteRef>, bool) {
  co_return std::unexpected(ProviderError::unsupported("POP3 source deletion"));
}

Future<RemoteRef> Pop3Provider::save_draft(RemoteRef, std::string, std::optional<RemoteRef>) {
  co_return std::unexpected(ProviderError::unsupported("POP3 server drafts"));
}

Future<quillpost_contracts::support::SendReceipt> Pop3Provider::send_message(
    std::string raw, quillpost_contracts::support::SmtpEnvelope envelope, bool) {
  auto params = copy_connection_params();
  if (!params) co_return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  const auto* password = params->credentials.if_password();
  if (password == nullptr) co_return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  // Submission through the account's SMTP server with its password. A POP3 server has no Sent folder to
  // keep a copy in.
  auto credentials =
      quillpost_contracts::support::Credentials::password(password->username, password->password);
  co_return co_await quillpost_connection::submit_message(params->smtp_server, std::move(credentials),
                                                          trust_anchors_, {}, std::move(raw),
                                                          std::move(envelope), {});
}

Future<std::vector<RemoteRef>> Pop3Provider::search(quillpost_contracts::support::SearchQuery) {
  co_return std::unexpected(ProviderError::unsupported("POP3 server search"));
}

Future<std::vector<RemoteRef>> Pop3Provider::locate_message(RemoteRef message) {
  if (!is_own(*this, message)) co_return std::unexpected(ProviderError::not_found());
  QP_CO_LET(auto session, open_pop3_session(this));
  QP_CO_LET(auto inventory, fetch_inventory(&session));
  co_await quit(&session);
  if (!inventory.contains(message.remote_id)) co_return std::unexpected(ProviderError::not_found());
  co_return std::vector<RemoteRef>{RemoteRef{account_id_, std::string(kInboxRemoteId), std::nullopt}};
}

Future<MessageState> Pop3Provider::refresh_message_state(RemoteRef message) {
  QP_CO_LET(auto raw, retrieve(this, message));
  const DateTime fetched = now();
  quillpost_contracts::support::MessageMeta meta;
  meta.received_at = fetched;
  auto parsed = QP_CO_TRY(quillpost_mime::parse_message(
      raw, RemoteRef{account_id_, std::string(kInboxRemoteId), std::nullopt}, meta));
  std::optional<DateTime> received;
  if (const auto blank = raw.find("\r\n\r\n"); blank != std::string::npos) {
    std::string head = raw.substr(0, blank);
    if (!quillpost_platform::unicode::decode_utf8(head)) {
      // Invalid sequences become U+FFFD so that the Received: fields can still be read.
      std::string cleaned;
      for (char c : head) {
        if (static_cast<unsigned char>(c) < 0x80) {
          cleaned += c;
        } else {
          cleaned += "\xEF\xBF\xBD";
        }
      }
      head = std::move(cleaned);
    }
    received = received_time_from_headers(head);
  }
  MessageState state;
  state.received_at = received ? *received : parsed.message.sent_at.value_or(fetched);
  state.raw = std::make_shared<const std::string>(std::move(raw));
  state.folders.push_back(RemoteRef{account_id_, std::string(kInboxRemoteId), std::nullopt});
  co_return state;
}

Future<quillpost_contracts::support::ImportOutcome> Pop3Provider::import_message(
    RemoteRef, quillpost_contracts::support::MessageImport) {
  co_return std::unexpected(ProviderError::unsupported("POP3 source-only account import"));
}

std::shared_ptr<quillpost_contracts::provider::AccountProvider> make_pop3_provider(
    std::shared_ptr<const AccountSettings>, std::optional<quillpost_contracts::identity::LocalId> account) {
  return std::make_shared<Pop3Provider>(account.value_or(quillpost_contracts::identity::LocalId{}));
}

}  // namespace quillpost_pop3
