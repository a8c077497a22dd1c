#pragma once
// The JMAP account provider's class. Its operations are defined by area: connection, session
// and capabilities (provider.cpp); push (provider_push.cpp); contacts, tasks and the migration inventory
// (provider_collections.cpp) with calendars; folders and reading (provider_folders.cpp);
// changes, drafts and submission (provider_changes.cpp).

#include "quillpost_jmap/provider.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calendar.hpp"
#include "mail.hpp"
#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_contracts/provider/contacts_provider.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_contracts/provider/tasks_provider.hpp"
#include "quillpost_jmap/transport.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/result.hpp"
#include "workspace.hpp"

namespace quillpost_jmap::jmap_provider {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::CapabilitySet;
using quillpost_contracts::provider::ProviderFuture;
using quillpost_contracts::provider::PushNotice;
using quillpost_contracts::provider::PushStream;
using quillpost_contracts::provider::Transmission;
using quillpost_contracts::support::RemoteFolder;
using transport::JmapSession;
using SessionPtr = std::shared_ptr<const JmapSession>;

inline ProviderError protocol(std::string text) { return ProviderError::protocol(std::move(text)); }

inline bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

class JmapProvider final : public quillpost_contracts::provider::AccountProvider,
                           public quillpost_contracts::provider::MailProvider,
                           public quillpost_contracts::provider::CalendarProvider,
                           public quillpost_contracts::provider::ContactsProvider,
                           public quillpost_contracts::provider::TasksProvider {
 public:
  explicit JmapProvider(std::optional<LocalId> account) : account_(account.value_or(LocalId{})) {}

  quillpost_contracts::model::AccountKind kind() const override;

  boost::asio::awaitable<std::optional<std::string>> server_host() override;

  ProviderFuture<quillpost_contracts::support::ConnectionProbe> connect(
      quillpost_contracts::support::Credentials credentials,
      quillpost_contracts::support::AccountSettings settings) override;

  boost::asio::awaitable<CapabilitySet> capabilities() override;

  quillpost_contracts::provider::MailProvider* mail() override { return this; }

  // Calendars, contacts and tasks are always this provider: whether the session offers them is told by
  // capabilities(); before the account is opened the operations ask for a sign-in.
  quillpost_contracts::provider::CalendarProvider* calendar() override { return this; }
  quillpost_contracts::provider::ContactsProvider* contacts() override { return this; }
  quillpost_contracts::provider::TasksProvider* tasks() override { return this; }

  ProviderFuture<std::vector<quillpost_contracts::support::RemoteAddressBook>> list_address_books() override;

  ProviderFuture<quillpost_contracts::support::ContactChanges> sync_contacts(
      RemoteRef address_book, std::optional<std::string> checkpoint) override;

  ProviderFuture<std::string> fetch_contact(RemoteRef contact) override {
    return export_contact(std::move(contact));
  }

  ProviderFuture<RemoteRef> save_contact(RemoteRef address_book, std::string vcard,
                                         std::optional<RemoteRef> existing) override;

  ProviderFuture<void> delete_contact(RemoteRef contact) override;

  ProviderFuture<std::vector<quillpost_contracts::support::DirectoryEntry>> search_directory(
      std::string, std::uint32_t) override;

  ProviderFuture<std::string> export_contact(RemoteRef contact) override;

  ProviderFuture<quillpost_contracts::support::ImportOutcome> import_contact(RemoteRef address_book,
                                                                             std::string vcard,
                                                                             std::string uid) override;

  ProviderFuture<std::vector<quillpost_contracts::support::RemoteTaskList>> list_task_lists() override;

  ProviderFuture<quillpost_contracts::support::TaskChanges> sync_tasks(
      RemoteRef task_list, std::optional<std::string> checkpoint) override;

  ProviderFuture<std::string> fetch_task(RemoteRef task) override;

  ProviderFuture<RemoteRef> create_task(RemoteRef task_list, std::string vtodo) override;

  ProviderFuture<RemoteRef> update_task(RemoteRef task_list, std::string vtodo, RemoteRef task) override;

  ProviderFuture<void> delete_task(RemoteRef task) override;

  ProviderFuture<std::vector<quillpost_contracts::support::RemoteCalendar>> list_calendars() override;

  ProviderFuture<quillpost_contracts::support::EventChanges> sync_events(
      RemoteRef calendar, std::optional<std::string> checkpoint,
      quillpost_contracts::support::DateRange range) override;

  ProviderFuture<std::string> fetch_event(RemoteRef event) override;

  ProviderFuture<RemoteRef> save_event(RemoteRef calendar, std::string ical,
                                       std::optional<RemoteRef> existing, bool send_scheduling) override;

  ProviderFuture<void> delete_event(RemoteRef event, bool send_scheduling) override;

  ProviderFuture<void> respond_to_invitation(RemoteRef, quillpost_contracts::model::PartStat,
                                             std::optional<std::string>) override;

  ProviderFuture<std::vector<quillpost_contracts::support::FreeBusy>> free_busy(
      std::vector<std::string>, quillpost_contracts::support::DateRange) override;

  ProviderFuture<std::string> export_event(RemoteRef event) override { return fetch_event(std::move(event)); }

  ProviderFuture<quillpost_contracts::support::ImportOutcome> import_event(RemoteRef calendar,
                                                                           std::string ical,
                                                                           std::string uid) override;

  ProviderFuture<std::optional<RemoteRef>> import_transfer_event(
      RemoteRef calendar, quillpost_contracts::support::EventTransfer transfer) override;

  // Folders.

  // The folders of every mail account of the session: the user's own accounts first, then, under one
  // "Shared Folders" folder, a folder per shared account holding that account's mailboxes with the rights the
  // server grants there.
  ProviderFuture<std::vector<RemoteFolder>> list_folders() override;
  // The listing of list_folders over the session the caller holds.
  ProviderFuture<std::vector<RemoteFolder>> list_mailboxes(SessionPtr session);
  // The folder with `role` in the JMAP account `account`, as the listing shows it (a shared account's folder
  // by the role it holds there); when the server lists two, the first. Errors: those of the listing; Protocol
  // "The account is missing a required role folder".
  ProviderFuture<RemoteRef> find_role_folder(SessionPtr session, std::string account,
                                             quillpost_contracts::model::FolderRole role);

  std::optional<quillpost_contracts::support::ServerIdUpgrade> server_id_upgrade(
      const std::vector<RemoteFolder>& listed) const override {
    return folder_id_upgrade(listed);
  }

  ProviderFuture<RemoteFolder> create_folder(std::optional<RemoteRef> parent, std::string name) override;

  ProviderFuture<std::optional<RemoteFolder>> rename_folder(RemoteRef folder, std::string new_name) override;

  ProviderFuture<void> delete_folder(RemoteRef folder) override;

  // Synchronisation and reading.

  ProviderFuture<quillpost_contracts::support::MailChanges> sync_folder(
      RemoteRef folder, std::optional<std::string> checkpoint,
      quillpost_contracts::model::SyncWindow window) override;

  ProviderFuture<quillpost_contracts::support::MailChanges> sync_folder_bounded(
      RemoteRef folder, std::optional<std::string> checkpoint,
      quillpost_contracts::support::SyncBound bound) override;

  ProviderFuture<std::vector<quillpost_contracts::support::RemoteMessage>> fetch_headers(
      RemoteRef folder, std::vector<RemoteRef> messages) override;

  ProviderFuture<quillpost_contracts::support::SharedBytes> fetch_raw_message(RemoteRef message) override;

  ProviderFuture<quillpost_contracts::support::SharedBytes> fetch_message_part(RemoteRef message,
                                                                               std::string part_id) override;

  ProviderFuture<std::vector<RemoteRef>> search(quillpost_contracts::support::SearchQuery query) override;

  // The message's bytes and state, with those candidate folders that hold it (in the given order).
  ProviderFuture<quillpost_contracts::support::MessageState> find_messages(
      RemoteRef message, std::vector<RemoteRef> candidate_folders) override;

  ProviderFuture<quillpost_contracts::support::MessageState> refresh_message_state(
      RemoteRef message) override;

  // Email/get of the id and its mailboxes alone: no body, no blob.
  ProviderFuture<std::vector<RemoteRef>> locate_message(RemoteRef message) override;

  // Imports and draft saves of the account run one after another, under the draft lock.
  ProviderFuture<quillpost_contracts::support::ImportOutcome> import_message(
      RemoteRef folder, quillpost_contracts::support::MessageImport item) override;

  // Changes.

  ProviderFuture<void> set_flags(std::vector<RemoteRef> messages,
                                 quillpost_contracts::support::FlagsPatch patch) override;

  ProviderFuture<void> set_keywords(std::vector<RemoteRef> messages, std::vector<std::string> add,
                                    std::vector<std::string> remove) override;

  ProviderFuture<std::vector<RemoteRef>> move_messages(std::vector<RemoteRef> messages,
                                                       RemoteRef target) override;

  ProviderFuture<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages,
                                                       RemoteRef target) override;

  ProviderFuture<void> delete_messages(std::vector<RemoteRef> messages, bool permanent) override;

  // Destroys the Emails that are still drafts; one the server sent and filed (no "$draft") stays.
  ProviderFuture<void> discard_drafts(std::vector<RemoteRef> drafts) override;

  ProviderFuture<RemoteRef> save_draft(RemoteRef folder, std::string raw,
                                       std::optional<RemoteRef> replaces) override;

  ProviderFuture<quillpost_contracts::support::SendReceipt> send_message(
      std::string raw, quillpost_contracts::support::SmtpEnvelope envelope, bool keep_in_sent) override;

  ProviderFuture<std::optional<std::string>> migration_identity() override;

  // A page of the folder, oldest first. The cursor is [folder remote id, query state, next position].
  // When the folder changed since the previous page the positions no longer mean what they meant (a
  // message placed before the position would be skipped, one taken away would shift the rest), so the
  // page is refused with Conflict and the caller starts the inventory again.
  ProviderFuture<quillpost_contracts::support::InventoryPage> migration_inventory_page(
      RemoteRef folder, std::optional<std::string> cursor) override;

  ProviderFuture<std::unique_ptr<PushStream>> watch_push(std::vector<RemoteRef> folders) override;

  // The time limit of the channel's request, an hour; shorter only in tests. Set before the provider is used.
  void set_push_request_timeout(std::chrono::milliseconds limit) { push_request_timeout_ = limit; }

 private:
  // A calendar write: the draft lock held (taken before the session), then the writable session.
  struct CalendarWrite {
    quillpost_platform::AsyncMutexGuard guard;
    calendar::Context context;
  };
  boost::asio::awaitable<std::expected<CalendarWrite, ProviderError>> calendar_write();

  SessionPtr published() const {
    std::lock_guard lock(mutex_);
    return session_;
  }

  std::expected<SessionPtr, ProviderError> current_session() const {
    auto current = published();
    if (!current) return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
    return current;
  }

  // What the account's DAV collections held when it connected.
  struct DavHoldings {
    bool contacts = false;
    bool tasks = false;
  };
  DavHoldings holdings() const {
    std::lock_guard lock(mutex_);
    return holdings_;
  }

  // The context of a contacts or tasks call: each of its steps that needs the session takes the one
  // published at that moment, after the operation's own checks (none before a connect; the read-only flag
  // is judged by the writes themselves).
  workspace::Context workspace_context() const {
    return workspace::Context{account_, nullptr, dav::kSyncBodyLimit, [this] { return published(); }};
  }

  std::expected<SessionPtr, ProviderError> writable() const {
    auto current = current_session();
    if (current && (*current)->read_only)
      return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
    return current;
  }

  std::expected<void, ProviderError> validate(const RemoteRef& ref) const {
    return validate_remote_ref(account_, ref);
  }

  std::expected<ResolvedId, ProviderError> resolve(const JmapSession& session, const RemoteRef& ref) const {
    return resolve_remote_ref(account_, session, ref);
  }

  std::expected<SessionPtr, ProviderError> checked(const RemoteRef& ref) const {
    QP_CHECK(validate(ref));
    return current_session();
  }

  static bool supports_delivery_receipts(const JmapSession& session) {
    auto it = session.account_capabilities.find(std::string(transport::kSubmissionCapability));
    if (it == session.account_capabilities.end() || !it->is_object()) return false;
    auto extensions = it->find("submissionExtensions");
    if (extensions == it->end() || !extensions->is_object()) return false;
    for (const auto& [name, value] : extensions->items())
      if (equal_ignoring_ascii_case(name, "dsn")) return true;
    return false;
  }

  static CapabilitySet capability_set(const JmapSession& session, DavHoldings holdings);

  // The primary mail account's sender identities, in the server's order; none without submission.
  boost::asio::awaitable<std::expected<std::vector<mail::WireIdentity>, ProviderError>> get_identities(
      SessionPtr session);
  // The shared record of the identity at `position` of that list (the first is the default).
  static quillpost_contracts::model::Identity identity_from_wire(const mail::WireIdentity& identity,
                                                                 std::size_t position);

  // Applies the same kind of patch to every message, account by account. With `only_account`, every message
  // must belong to it (moves and copies stay inside one JMAP account); one that does not is refused as
  // Unsupported, the move or (with `copying`) the copy between JMAP mail accounts.
  boost::asio::awaitable<std::expected<void, ProviderError>> patch_messages(
      std::vector<RemoteRef> messages, std::function<Json(const std::string&)> patch,
      std::optional<std::string> only_account = std::nullopt, bool copying = false);

  // Puts messages into `target` of their own JMAP account: as their only folder (a move) or in addition to
  // the folders that hold them (a copy). A JMAP message keeps its id either way.
  boost::asio::awaitable<std::expected<std::vector<RemoteRef>, ProviderError>> place_messages(
      std::vector<RemoteRef> messages, RemoteRef target, bool only_there);

  // Uploads the bytes, imports them into the folder as a seen draft and retires the version they replace.
  // Runs under the draft lock.
  boost::asio::awaitable<std::expected<RemoteRef, ProviderError>> store_draft(
      SessionPtr session, RemoteRef folder, std::string raw, std::optional<RemoteRef> replaces);

  const LocalId account_;
  // The client's own request time.
  std::chrono::milliseconds push_request_timeout_{std::chrono::seconds(3600)};
  mutable std::mutex mutex_;
  SessionPtr session_;
  DavHoldings holdings_;
  quillpost_platform::AsyncMutex draft_lock_;
};

}  // namespace quillpost_jmap::jmap_provider
