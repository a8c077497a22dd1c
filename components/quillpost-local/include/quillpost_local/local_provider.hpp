#pragma once
// The provider of the Local Folders account: its mail, calendars and address books live only in the store.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_contracts/provider/contacts_provider.hpp"
#include "quillpost_contracts/provider/local_storage.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_platform/blocking_pool.hpp"

namespace quillpost_local {

/// What Local Folders offers: mail with import, arbitrary keywords and a folder tree, calendars (in
/// iCalendar) and contacts; nothing that needs a server (no scheduling, availability or directory). No
/// keyword or size limit.
quillpost_contracts::provider::CapabilitySet local_capabilities();

/// The text of the lost-task failure of every store-backed operation.
inline constexpr std::string_view kLocalWorkerStopped = "Local worker stopped";

/// Turns a storage failure into the provider's error: NotFound, Auth PermissionDenied (Forbidden),
/// Unsupported with the storage's text (when it is one of the storage's known refusals, else Unsupported
/// "Local storage feature": a refusal stays a refusal), Conflict (the storage's text dropped), Protocol
/// with the storage's text (Invalid), and Protocol "Local storage operation failed" for everything else.
quillpost_contracts::provider::ProviderError local_storage_error(
    const quillpost_contracts::provider::LocalStorageError& error);

/// The provider of the one Local Folders account. It holds the storage, the blocking pool its store
/// work runs on and the account id, nothing else: copies are cheap and share the storage, and its
/// operations may run concurrently from any task. Every store-backed operation first refuses a
/// reference of another account (Auth PermissionDenied, before any store work), then runs as one task
/// on the blocking pool whose store calls are separate transactions.
///
/// It serves the mail, calendar and contacts interfaces. Events and contacts are named by their id in
/// decimal; an event keeps a remote id it was stored with. Calendars and address books report their
/// changes from the same change histories as folders, a calendar's per window.
class LocalProvider final : public quillpost_contracts::provider::AccountProvider,
                            public quillpost_contracts::provider::MailProvider,
                            public quillpost_contracts::provider::CalendarProvider,
                            public quillpost_contracts::provider::ContactsProvider {
 public:
  LocalProvider(std::shared_ptr<quillpost_contracts::provider::LocalStorage> storage,
                quillpost_platform::BlockingPool& pool, quillpost_contracts::identity::LocalId account);

  quillpost_contracts::identity::LocalId account_id() const { return account_; }
  /// The storage it works on, shared with every copy.
  const std::shared_ptr<quillpost_contracts::provider::LocalStorage>& storage() const { return storage_; }

  // Base interface.
  quillpost_contracts::model::AccountKind kind() const override;
  /// At once and without store work: the Local Folders capabilities and nothing else.
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::ConnectionProbe> connect(
      quillpost_contracts::support::Credentials credentials,
      quillpost_contracts::support::AccountSettings settings) override;
  boost::asio::awaitable<quillpost_contracts::provider::CapabilitySet> capabilities() override;
  quillpost_contracts::provider::MailProvider* mail() override { return this; }
  quillpost_contracts::provider::CalendarProvider* calendar() override { return this; }
  quillpost_contracts::provider::ContactsProvider* contacts() override { return this; }

  // Folders.
  quillpost_contracts::provider::ProviderFuture<std::vector<quillpost_contracts::support::RemoteFolder>>
  list_folders() override;
  /// Creates the folder in the store; the answer's `parent` is the reference it was created under.
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::RemoteFolder> create_folder(
      std::optional<quillpost_contracts::identity::RemoteRef> parent, std::string name) override;
  /// Renames in the store; the folder keeps its remote id. Answers the folder as it is now.
  quillpost_contracts::provider::ProviderFuture<std::optional<quillpost_contracts::support::RemoteFolder>>
  rename_folder(quillpost_contracts::identity::RemoteRef folder, std::string new_name) override;
  quillpost_contracts::provider::ProviderFuture<void> delete_folder(
      quillpost_contracts::identity::RemoteRef folder) override;

  // Synchronisation from the change histories.
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::MailChanges> sync_folder(
      quillpost_contracts::identity::RemoteRef folder, std::optional<std::string> checkpoint,
      quillpost_contracts::model::SyncWindow window) override;
  quillpost_contracts::provider::ProviderFuture<std::vector<quillpost_contracts::support::RemoteMessage>>
  fetch_headers(quillpost_contracts::identity::RemoteRef folder,
                std::vector<quillpost_contracts::identity::RemoteRef> messages) override;

  // Content.
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::SharedBytes> fetch_raw_message(
      quillpost_contracts::identity::RemoteRef message) override;
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::SharedBytes> fetch_message_part(
      quillpost_contracts::identity::RemoteRef message, std::string part_id) override;
  /// Unsupported "Local changes use store events".
  quillpost_contracts::provider::ProviderFuture<std::unique_ptr<quillpost_contracts::provider::PushStream>>
  watch_push(std::vector<quillpost_contracts::identity::RemoteRef> folders) override;

  // Message state.
  quillpost_contracts::provider::ProviderFuture<void> set_flags(
      std::vector<quillpost_contracts::identity::RemoteRef> messages,
      quillpost_contracts::support::FlagsPatch patch) override;
  quillpost_contracts::provider::ProviderFuture<void> set_keywords(
      std::vector<quillpost_contracts::identity::RemoteRef> messages, std::vector<std::string> add,
      std::vector<std::string> remove) override;
  /// All or none, at most 256; the moved messages keep their references, which are answered.
  quillpost_contracts::provider::ProviderFuture<std::vector<quillpost_contracts::identity::RemoteRef>>
  move_messages(std::vector<quillpost_contracts::identity::RemoteRef> messages,
                quillpost_contracts::identity::RemoteRef target) override;
  quillpost_contracts::provider::ProviderFuture<std::vector<quillpost_contracts::identity::RemoteRef>>
  copy_messages(std::vector<quillpost_contracts::identity::RemoteRef> messages,
                quillpost_contracts::identity::RemoteRef target) override;
  quillpost_contracts::provider::ProviderFuture<void> delete_messages(
      std::vector<quillpost_contracts::identity::RemoteRef> messages, bool permanent) override;
  /// Imports the draft (only the draft flag, received now) into `folder`, then deletes the draft it
  /// replaces for good. The replaced message must be a draft of the same folder.
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::identity::RemoteRef> save_draft(
      quillpost_contracts::identity::RemoteRef folder, std::string raw,
      std::optional<quillpost_contracts::identity::RemoteRef> replaces) override;
  /// Unsupported "Local Folders has no mail transport".
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::SendReceipt> send_message(
      std::string raw, quillpost_contracts::support::SmtpEnvelope envelope, bool keep_in_sent) override;
  /// Unsupported "Use offline store search".
  quillpost_contracts::provider::ProviderFuture<std::vector<quillpost_contracts::identity::RemoteRef>> search(
      quillpost_contracts::support::SearchQuery query) override;
  /// The stored bytes, flags, keywords and received time, and the one folder that holds the message.
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::MessageState>
  refresh_message_state(quillpost_contracts::identity::RemoteRef message) override;
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::ImportOutcome> import_message(
      quillpost_contracts::identity::RemoteRef folder,
      quillpost_contracts::support::MessageImport item) override;

  // Calendars.
  /// The account's calendars by id, hidden ones included.
  quillpost_contracts::provider::ProviderFuture<std::vector<quillpost_contracts::support::RemoteCalendar>>
  list_calendars() override;
  /// The calendar's events that recur or overlap `range`, against the snapshot `checkpoint` names for
  /// this calendar and this very range (Conflict when there is none).
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::EventChanges> sync_events(
      quillpost_contracts::identity::RemoteRef calendar, std::optional<std::string> checkpoint,
      quillpost_contracts::support::DateRange range) override;
  /// The stored text, as `export_event`.
  quillpost_contracts::provider::ProviderFuture<std::string> fetch_event(
      quillpost_contracts::identity::RemoteRef event) override;
  /// Stores the text as it is, in the row its UID and recurrence identity name (with several VEVENTs of
  /// one UID, the series'); `existing` must be that row. Unsupported "Local scheduling" when asked to
  /// send scheduling messages.
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::identity::RemoteRef> save_event(
      quillpost_contracts::identity::RemoteRef calendar, std::string ical,
      std::optional<quillpost_contracts::identity::RemoteRef> existing, bool send_scheduling) override;
  quillpost_contracts::provider::ProviderFuture<void> delete_event(
      quillpost_contracts::identity::RemoteRef event, bool send_scheduling) override;
  /// Unsupported "Local scheduling".
  quillpost_contracts::provider::ProviderFuture<void> respond_to_invitation(
      quillpost_contracts::identity::RemoteRef event, quillpost_contracts::model::PartStat answer,
      std::optional<std::string> comment) override;
  /// Unsupported "Local free/busy".
  quillpost_contracts::provider::ProviderFuture<std::vector<quillpost_contracts::support::FreeBusy>>
  free_busy(std::vector<std::string> attendees, quillpost_contracts::support::DateRange range) override;
  quillpost_contracts::provider::ProviderFuture<std::string> export_event(
      quillpost_contracts::identity::RemoteRef event) override;
  /// Stores the text unless an event with its UID and recurrence identity is already there, which is
  /// answered unchanged. The text must carry `uid` (Protocol "Event UID mismatch").
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::ImportOutcome> import_event(
      quillpost_contracts::identity::RemoteRef calendar, std::string ical, std::string uid) override;

  // Address books.
  quillpost_contracts::provider::ProviderFuture<std::vector<quillpost_contracts::support::RemoteAddressBook>>
  list_address_books() override;
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::ContactChanges> sync_contacts(
      quillpost_contracts::identity::RemoteRef address_book, std::optional<std::string> checkpoint) override;
  quillpost_contracts::provider::ProviderFuture<std::string> fetch_contact(
      quillpost_contracts::identity::RemoteRef contact) override;
  /// Stores the card rewritten as vCard 4.0 under its UID; `existing` must be that contact.
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::identity::RemoteRef> save_contact(
      quillpost_contracts::identity::RemoteRef address_book, std::string vcard,
      std::optional<quillpost_contracts::identity::RemoteRef> existing) override;
  quillpost_contracts::provider::ProviderFuture<void> delete_contact(
      quillpost_contracts::identity::RemoteRef contact) override;
  /// Unsupported "Local directory search".
  quillpost_contracts::provider::ProviderFuture<std::vector<quillpost_contracts::support::DirectoryEntry>>
  search_directory(std::string query, std::uint32_t max_entries) override;
  quillpost_contracts::provider::ProviderFuture<std::string> export_contact(
      quillpost_contracts::identity::RemoteRef contact) override;
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::ImportOutcome> import_contact(
      quillpost_contracts::identity::RemoteRef address_book, std::string vcard, std::string uid) override;

 private:
  std::shared_ptr<quillpost_contracts::provider::LocalStorage> storage_;
  quillpost_platform::BlockingPool* pool_;
  quillpost_contracts::identity::LocalId account_;
};

/// A provider of the Local Folders account `account` over `storage`, made afresh for each caller.
std::shared_ptr<quillpost_contracts::provider::AccountProvider> make_local_provider(
    std::shared_ptr<quillpost_contracts::provider::LocalStorage> storage,
    quillpost_platform::BlockingPool& pool, quillpost_contracts::identity::LocalId account);

/// Makes sure the Local Folders account exists with its folders, calendar and address book (created once,
/// with `local_capabilities` as its set) and answers its provider. The storage call runs on the calling task,
/// not on the pool. Errors: the storage's failure as `local_storage_error` maps it ("Local storage operation
/// failed" for a database failure, a busy one too).
std::expected<std::shared_ptr<LocalProvider>, quillpost_contracts::provider::ProviderError>
ensure_local_account(std::shared_ptr<quillpost_contracts::provider::LocalStorage> storage,
                     quillpost_platform::BlockingPool& pool);

}  // namespace quillpost_local
