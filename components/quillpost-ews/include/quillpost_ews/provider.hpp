#pragma once
// The Exchange Web Services account provider: its session (transport, mailbox and the ids of the
// distinguished folders), the sending of one operation with its response check, folder item
// synchronisation with checkpoints, and the mail interface.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_contracts/provider/contacts_provider.hpp"
#include "quillpost_contracts/provider/extras_provider.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_contracts/provider/tasks_provider.hpp"
#include "quillpost_ews/transport.hpp"
#include "quillpost_ews/xml.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_platform/async_mutex.hpp"

namespace quillpost_ews {

namespace provider {

using quillpost_contracts::provider::ProviderError;
template <class T>
using Result = std::expected<T, ProviderError>;

// Resolved at connect, in this order.
inline constexpr std::string_view DISTINGUISHED_FOLDERS[] = {
    "msgfolderroot", "inbox",  "drafts",   "sentitems", "deleteditems",
    "junkemail",     "outbox", "calendar", "contacts",  "tasks"};

struct EwsSession {
  transport::SoapTransport transport;
  std::string mailbox;
  std::string account_colour;
  std::map<std::string, std::string> distinguished_folders;
};

// A session as coroutines take it: by value, so that it outlives every request made with it.
using SessionPtr = std::shared_ptr<const EwsSession>;

// The fixed capabilities of an Exchange account as far as this provider serves them.
quillpost_contracts::provider::CapabilitySet ews_capabilities();

// Wraps the body in the envelope, sends it and answers its one response message named
// `operation` + "ResponseMessage" once its response code is a success.
boost::asio::awaitable<Result<xml::XmlElement>> execute_operation(SessionPtr session,
                                                                  std::string_view operation,
                                                                  std::string body);
Result<xml::XmlElement> check_operation_response(std::string_view reply, std::string_view operation);

// How far one folder synchronisation goes.
struct SyncLimits {
  // SyncFolderItems requests between two points where the server said that every change had been given,
  // across all the calls that resume the walk from their tokens, and the changes they may bring.
  std::uint32_t requests_per_walk = 100000;
  std::uint64_t changes_per_walk = 2000000;
  // What one call reads before it answers what it has, with a token that goes on from there (a call that
  // must list the whole folder reads on).
  std::uint32_t pages_per_call = 16;
  std::uint64_t bytes_per_call = std::uint64_t{32} << 20;
  // Items one call may hold: what a call that must list the whole folder can cost.
  std::size_t items_per_call = 250000;
  // Unreadable messages a mail folder's token carries, to be asked for again by the next call, and the
  // most its token may then hold (what the store keeps of a folder's token for this kind).
  std::size_t retried_items = 250;
  std::size_t token_bytes = 65536;
};

// Where a folder's synchronisation stands: the folder and the server's last SyncState; while a walk is
// under way, the requests it has sent and the changes they brought; and the items to ask for again.
struct Checkpoint {
  std::string folder;
  std::string state;
  std::uint32_t requests = 0;
  std::vector<std::string> retry{};
  std::uint64_t changes = 0;
};
// The compact JSON object: "folder" and "state", then "requests" and "changes" only while a walk is under
// way and "retry" only when it names items. Errors: Protocol "Could not encode EWS checkpoint".
Result<std::string> encode_checkpoint(const Checkpoint& checkpoint);
// Also takes the members in any order, with white space, members of other names, and the array
// [folder, state]. Errors: Protocol "Invalid EWS sync checkpoint".
Result<Checkpoint> decode_checkpoint(std::string_view token);

// The checkpoint of a synchronisation bounded by a cutoff: the folder, the bound it was made under and
// the folder's synchronisation token.
struct BoundedCheckpoint {
  std::string folder;
  std::uint16_t days = 0;
  quillpost_contracts::DateTime cutoff;
  std::string token;
};
Result<std::string> encode_bounded_checkpoint(const BoundedCheckpoint& checkpoint);

// The cursor of a folder's migration walk: the compact JSON array [folder id, offset]. Errors: Protocol
// "Invalid migration cursor" when the folder id is not UTF-8 (JSON cannot hold it) or the offset is past
// the 32 bits a cursor is read with.
Result<std::string> encode_migration_cursor(std::string_view folder_id, std::uint64_t offset);
// Errors: Conflict for any text that is not such a checkpoint.
Result<BoundedCheckpoint> decode_bounded_checkpoint(std::string_view text);

struct ChangedItem {
  std::string id;
  std::optional<std::string> change_key;
  friend bool operator==(const ChangedItem&, const ChangedItem&) = default;
};

struct FolderItemChanges {
  std::vector<ChangedItem> upserts;  // ascending by id
  std::vector<std::string> deleted;  // ascending
  std::string token;
  // With a custom shape: the items whose last change carried their metadata, by id.
  std::map<std::string, xml::XmlElement> items;
  // Whether the server said that these are all its changes; else the token goes on where the call stopped.
  bool complete = true;
};

// Takes the items of one page of a synchronisation whose last change in the walk so far made or changed
// them; an error it answers ends the synchronisation with that error.
using UpsertSink = std::function<boost::asio::awaitable<Result<void>>(std::vector<ChangedItem>)>;

// What reading one changed item of a calendar, address book or task list gave: its record and the size of
// its text, or no record when the item is left out (not of the folder's kind, or unreadable and reported).
template <class Record>
struct SyncedItem {
  std::optional<Record> record;
  std::size_t size = 0;
};

struct ItemChange {
  bool deleted = false;
  std::string id;
  std::optional<std::string> change_key;
};
struct SyncPage {
  std::vector<ItemChange> changes;
  std::string state;
  bool last = false;
};
std::string sync_folder_items_request(std::string_view folder_id, std::string_view state,
                                      std::string_view shape);
Result<SyncPage> read_sync_changes(std::string_view reply);

// An item that a folder synchronisation could not read: it is left out and the caller is told. A mail
// folder's token names it, so that the next call asks for it again; the other folders' tokens move past it.
struct SkippedItem {
  std::string folder;
  std::string id;
  ProviderError error;
};

// Whether a failure met while reading one item of a synchronisation ends the whole pass (the connection
// or the sign-in failed) rather than leaving that one item out.
bool ends_sync_pass(const ProviderError& error);

// What a creation that is idempotent by UID did: wrote the item now (Created), or found the item that
// already held the UID and wrote nothing (Existing).
struct CreateOutcome {
  enum class Kind { Created, Existing };
  Kind kind = Kind::Created;
  quillpost_contracts::identity::RemoteRef remote;
};

// A folder of one folder class, as the calendar and task interfaces list them.
struct ClassFolder {
  quillpost_contracts::identity::RemoteRef remote;
  std::string name;
  // CreateContents, Modify and Delete rights (true when the server does not say).
  bool can_write = true;
};

}  // namespace provider

namespace mail {
// The result of one mail synchronisation pass, with the items left out of it.
struct MailSyncResult {
  quillpost_contracts::support::MailChanges changes;
  std::vector<provider::SkippedItem> skipped;
};
}  // namespace mail

// One Exchange account's provider.
class EwsProvider final : public quillpost_contracts::provider::AccountProvider,
                          public quillpost_contracts::provider::MailProvider,
                          public quillpost_contracts::provider::ExtrasProvider,
                          public quillpost_contracts::provider::CalendarProvider,
                          public quillpost_contracts::provider::TasksProvider,
                          public quillpost_contracts::provider::ContactsProvider {
 public:
  using ProviderError = quillpost_contracts::provider::ProviderError;
  template <class T>
  using Future = quillpost_contracts::provider::ProviderFuture<T>;
  using RemoteRef = quillpost_contracts::identity::RemoteRef;

  // `http` carries the trust anchors and connection overrides of the HTTP client (tests point the
  // endpoint at a fake server through them).
  explicit EwsProvider(quillpost_contracts::identity::LocalId account,
                       quillpost_net::http::HttpClientOptions http = {}, provider::SyncLimits limits = {});

  quillpost_contracts::identity::LocalId account_id() const { return account_; }

  // Called with every item a synchronisation leaves out. Default: a line on standard error.
  void on_skipped_item(std::function<void(const provider::SkippedItem&)> report);

  // --- AccountProvider
  quillpost_contracts::model::AccountKind kind() const override;
  boost::asio::awaitable<std::optional<std::string>> server_host() override;
  std::optional<std::uint64_t> received_bytes() const override;
  Future<quillpost_contracts::support::ConnectionProbe> connect(
      quillpost_contracts::support::Credentials credentials,
      quillpost_contracts::support::AccountSettings settings) override;
  boost::asio::awaitable<quillpost_contracts::provider::CapabilitySet> capabilities() override;
  quillpost_contracts::provider::MailProvider* mail() override { return this; }
  quillpost_contracts::provider::ExtrasProvider* extras() override { return this; }
  quillpost_contracts::provider::CalendarProvider* calendar() override { return this; }
  quillpost_contracts::provider::TasksProvider* tasks() override { return this; }
  quillpost_contracts::provider::ContactsProvider* contacts() override { return this; }

  // --- session
  // The current session. Errors: Auth SignInRequired when there is none.
  std::expected<std::shared_ptr<const provider::EwsSession>, ProviderError> acquire_session() const;
  // Every folder below the mailbox root, in server order.
  boost::asio::awaitable<provider::Result<std::vector<xml::XmlElement>>> find_all_folders(
      provider::SessionPtr session);
  // One GetItem of at most 32 ids; one entry per id, empty when the item is gone. With `item_errors`,
  // an item the server answers with a Protocol error (one it cannot render) is left empty and its error
  // recorded there by its index, instead of failing the batch.
  boost::asio::awaitable<provider::Result<std::vector<std::optional<xml::XmlElement>>>> get_items(
      provider::SessionPtr session, std::vector<std::string> ids, std::string shape,
      std::map<std::size_t, ProviderError>* item_errors = nullptr);
  // The changes of a folder since `token`, folded per item. A `resumable` call stops once it has read the
  // limits' pages or bytes and answers what it has, with a token that goes on from there; any call holds
  // at most the limits' items, and a walk sends at most their requests and takes at most their changes
  // across the calls that resume it (a resumable call that reaches the changes' bound answers what it read,
  // and the call resuming from it fails at once). The items of the token's retry list come back as
  // upserts. With `on_page` (and no shape), each page's upserts are handed to it as they are read and left
  // out of the answer, so that the call holds only the deletions; the items it handed and holds count
  // toward the limits' items. Errors: Auth PermissionDenied, Protocol "Invalid EWS sync checkpoint", "EWS
  // checkpoint belongs to another folder", "EWS synchronization exceeds limits: ...", those of the response
  // check, of the change reader and of `on_page`, and the transport's.
  // One GetItem of at most 32 message ids with the metadata shape, one entry per id (empty when the item
  // is gone). An item whose metadata the server refuses (ErrorInvalidPropertyRequest) is asked for again
  // alone by its id only: an item of another kind comes back bare, one gone comes back empty, and a message
  // is recorded in `refused` by its index with the error of its first answer, as is any item answered with
  // another Protocol error. Errors: those of get_items (the messages refused before the one that failed
  // the batch are recorded all the same).
  boost::asio::awaitable<provider::Result<std::vector<std::optional<xml::XmlElement>>>> get_message_items(
      provider::SessionPtr session, std::vector<std::string> ids,
      std::map<std::size_t, ProviderError>* refused);
  // fetch_headers, or with `leave_out_unreadable` the same leaving out the messages the server cannot
  // give or the reader cannot take.
  boost::asio::awaitable<provider::Result<std::vector<quillpost_contracts::support::RemoteMessage>>>
  read_headers(RemoteRef folder, std::vector<RemoteRef> messages, bool leave_out_unreadable);
  boost::asio::awaitable<provider::Result<provider::FolderItemChanges>> sync_folder_items(
      RemoteRef folder, std::optional<std::string> token, std::optional<std::string> shape, bool resumable,
      provider::UpsertSink on_page = {});
  boost::asio::awaitable<provider::Result<mail::MailSyncResult>> sync_messages(
      RemoteRef folder, std::optional<std::string> token,
      std::optional<quillpost_contracts::DateTime> cutoff);

  // --- MailProvider
  Future<std::vector<quillpost_contracts::support::RemoteFolder>> list_folders() override;
  Future<quillpost_contracts::support::RemoteFolder> create_folder(std::optional<RemoteRef> parent,
                                                                   std::string name) override;
  Future<std::optional<quillpost_contracts::support::RemoteFolder>> rename_folder(
      RemoteRef folder, std::string new_name) override;
  Future<void> delete_folder(RemoteRef folder) override;
  // Only a folder inside Deleted Items is removed for good, with its subfolders.
  Future<void> delete_folder_permanently(RemoteRef folder) override;
  // Only Deleted Items itself can be emptied.
  Future<void> empty_trash_recursively(RemoteRef trash) override;
  Future<quillpost_contracts::support::InventoryPage> migration_inventory_page(
      RemoteRef folder, std::optional<std::string> cursor) override;
  Future<std::vector<quillpost_contracts::support::RemoteMessage>> recent_inbox_preview(
      RemoteRef inbox, std::uint32_t limit, quillpost_contracts::model::SyncWindow window) override;
  // A large or endless change range is answered a bounded part a call, with a checkpoint that goes on
  // from there. A message that cannot be read is counted in `unreadable` and asked for again next time.
  Future<quillpost_contracts::support::MailChanges> sync_folder(
      RemoteRef folder, std::optional<std::string> checkpoint,
      quillpost_contracts::model::SyncWindow window) override;
  Future<quillpost_contracts::support::MailChanges> sync_folder_bounded(
      RemoteRef folder, std::optional<std::string> checkpoint,
      quillpost_contracts::support::SyncBound bound) override;
  Future<std::vector<quillpost_contracts::support::RemoteMessage>> fetch_headers(
      RemoteRef folder, std::vector<RemoteRef> messages) override;
  Future<quillpost_contracts::support::SharedBytes> fetch_raw_message(RemoteRef message) override;
  Future<quillpost_contracts::support::SharedBytes> fetch_message_part(RemoteRef message,
                                                                       std::string part_id) override;
  Future<std::unique_ptr<quillpost_contracts::provider::PushStream>> watch_push(
      std::vector<RemoteRef> folders) override;
  Future<void> set_flags(std::vector<RemoteRef> messages,
                         quillpost_contracts::support::FlagsPatch patch) override;
  Future<void> set_keywords(std::vector<RemoteRef> messages, std::vector<std::string> add,
                            std::vector<std::string> remove) override;
  Future<std::vector<RemoteRef>> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
  Future<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
  Future<void> delete_messages(std::vector<RemoteRef> messages, bool permanent) override;
  Future<RemoteRef> save_draft(RemoteRef folder, std::string raw, std::optional<RemoteRef> replaces) override;
  Future<quillpost_contracts::support::SendReceipt> send_message(
      std::string raw, quillpost_contracts::support::SmtpEnvelope envelope, bool keep_in_sent) override;
  Future<std::vector<RemoteRef>> search(quillpost_contracts::support::SearchQuery query) override;
  Future<quillpost_contracts::support::MessageState> refresh_message_state(RemoteRef message) override;
  /// The item's parent folder, from a GetItem of its id and ParentFolderId alone.
  Future<std::vector<RemoteRef>> locate_message(RemoteRef message) override;
  Future<quillpost_contracts::support::ImportOutcome> import_message(
      RemoteRef folder, quillpost_contracts::support::MessageImport item) override;

  // --- ExtrasProvider
  // The automatic reply comes back as Exchange holds it, markup included: whoever shows it treats it as
  // untrusted HTML.
  Future<quillpost_contracts::support::OofSettings> get_automatic_replies() override;
  Future<void> set_automatic_replies(quillpost_contracts::support::OofSettings settings) override;
  Future<std::string> get_sieve_rules() override;
  Future<void> set_sieve_rules(std::string rules) override;
  Future<std::string> create_meeting_link(quillpost_contracts::support::MeetingDetails details) override;

  // --- CalendarProvider
  // Folders of class "IPF.Appointment", all in the account's colour and owned by its mailbox.
  Future<std::vector<quillpost_contracts::support::RemoteCalendar>> list_calendars() override;
  // The whole calendar (the range is not used): every changed appointment as its calendar text, in
  // `updated`; an appointment deleted before it could be fetched is listed in `removed`. An appointment
  // that cannot be read is left out and reported, so that it never holds the calendar back.
  Future<quillpost_contracts::support::EventChanges> sync_events(
      RemoteRef calendar, std::optional<std::string> checkpoint,
      quillpost_contracts::support::DateRange range) override;
  // The server's calendar text of the appointment, with the meeting-link lines of the copy this program
  // stored on it.
  Future<std::string> fetch_event(RemoteRef event) override;
  // Creates (or finds by its UID) or updates an appointment. An update carries new excluded dates and new
  // or changed overridden occurrences to the series' occurrences on the server.
  Future<RemoteRef> save_event(RemoteRef calendar, std::string ical, std::optional<RemoteRef> existing,
                               bool send_scheduling) override;
  // Moves the appointment to Deleted Items; a reference with a change key must still be current.
  Future<void> delete_event(RemoteRef event, bool send_scheduling) override;
  Future<void> respond_to_invitation(RemoteRef event, quillpost_contracts::model::PartStat answer,
                                     std::optional<std::string> comment) override;
  // Busy periods in the server's order, one record per address as it was given.
  Future<std::vector<quillpost_contracts::support::FreeBusy>> free_busy(
      std::vector<std::string> attendees, quillpost_contracts::support::DateRange range) override;
  Future<std::string> export_event(RemoteRef event) override;
  // The appointment already holding the UID is answered as it is; otherwise it is created without
  // mailing anyone.
  Future<quillpost_contracts::support::ImportOutcome> import_event(RemoteRef calendar, std::string ical,
                                                                   std::string uid) override;

  // --- TasksProvider
  // Folders of class "IPF.Task", all in the account's colour.
  Future<std::vector<quillpost_contracts::support::RemoteTaskList>> list_task_lists() override;
  // Every changed task as its task calendar text, in `updated`; a task deleted before it could be fetched
  // is listed in `removed`; one that cannot be read is left out and reported.
  Future<quillpost_contracts::support::TaskChanges> sync_tasks(
      RemoteRef task_list, std::optional<std::string> checkpoint) override;
  Future<std::string> fetch_task(RemoteRef task) override;
  // The task already holding the UID is answered as it is; otherwise it is created.
  Future<RemoteRef> create_task(RemoteRef task_list, std::string vtodo) override;
  // create_task, telling a task written now from one the list already held under its UID.
  Future<provider::CreateOutcome> create_task_with_outcome(RemoteRef task_list, std::string vtodo);
  Future<RemoteRef> update_task(RemoteRef task_list, std::string vtodo, RemoteRef task) override;
  Future<void> delete_task(RemoteRef task) override;

  // --- ContactsProvider
  // Folders of class "IPF.Contact"; the distinguished Contacts folder is the default one.
  Future<std::vector<quillpost_contracts::support::RemoteAddressBook>> list_address_books() override;
  // Every changed contact as its vCard text, in `updated`; a contact deleted before it could be fetched
  // is listed in `removed`; other items of the folder (distribution lists) are left out, and a contact
  // that cannot be read is left out and reported.
  Future<quillpost_contracts::support::ContactChanges> sync_contacts(
      RemoteRef address_book, std::optional<std::string> checkpoint) override;
  Future<std::string> fetch_contact(RemoteRef contact) override;
  // Without `existing`, the contact already holding the card's UID is answered as it is; otherwise it is
  // created. With `existing`, that contact is updated (a reference with a change key must be current).
  Future<RemoteRef> save_contact(RemoteRef address_book, std::string vcard,
                                 std::optional<RemoteRef> existing) override;
  // Moves the contact to Deleted Items; a reference with a change key must still be current.
  Future<void> delete_contact(RemoteRef contact) override;
  // ResolveNames over the directory; a blank query sends nothing, no match is an empty list.
  Future<std::vector<quillpost_contracts::support::DirectoryEntry>> search_directory(
      std::string query, std::uint32_t max_entries) override;
  Future<std::string> export_contact(RemoteRef contact) override;
  // The card must carry `uid`; the contact already holding it is answered as it is.
  Future<quillpost_contracts::support::ImportOutcome> import_contact(RemoteRef address_book,
                                                                     std::string vcard,
                                                                     std::string uid) override;

 private:
  struct ItemPage {
    std::vector<xml::XmlElement> items;
    bool last = false;
    std::uint32_t next_offset = 0;
  };
  // What narrows a FindItem: its Restriction and QueryString elements (each empty or whole), written in
  // the order the request's schema gives them.
  struct ItemFilter {
    std::string restriction{};
    std::string query_string{};
  };
  // One FindItem page of a folder, of 1 to 512 entries (`size` clamped). The next offset is the server's,
  // else `offset` plus the items received (32 bits, wrapping). A page before the last that does not move
  // the offset on fails with Protocol `stalled`.
  boost::asio::awaitable<provider::Result<ItemPage>> find_items_page(
      provider::SessionPtr session, std::string folder_id, std::uint32_t offset, std::uint32_t size,
      ItemFilter filter, std::string_view stalled = "EWS item pagination did not advance");
  bool owns(const RemoteRef& ref) const;
  // Deletes a mail folder with the folders below it: to Deleted Items, or for good (`permanent`) when it
  // lies inside Deleted Items. Refused (PermissionDenied) unless the whole listed subtree is plain mail
  // folders the account may delete and the folder's place is proven; a folder already gone is success.
  boost::asio::awaitable<provider::Result<void>> delete_folder_tree(RemoteRef folder, bool permanent);
  // A folder that is distinguished, not a plain mail folder, or one the account has no right to delete.
  static bool is_protected_folder(const provider::EwsSession& session, const xml::XmlElement& folder,
                                  std::string_view id);
  boost::asio::awaitable<provider::Result<std::shared_ptr<const provider::EwsSession>>> open_session(
      quillpost_contracts::support::Credentials credentials,
      quillpost_contracts::support::AccountSettings settings);
  boost::asio::awaitable<provider::Result<std::vector<RemoteRef>>> relocate(std::vector<RemoteRef> messages,
                                                                            RemoteRef target, bool copy);
  boost::asio::awaitable<provider::Result<xml::XmlElement>> fetch_item(provider::SessionPtr session,
                                                                       RemoteRef ref);
  // The folders whose class is exactly `folder_class`, in listing order.
  boost::asio::awaitable<provider::Result<std::vector<provider::ClassFolder>>> list_folders_of_class(
      provider::SessionPtr session, std::string_view folder_class);
  // One item with the program's properties (and its MIME content when asked); NotFound when gone.
  boost::asio::awaitable<provider::Result<xml::XmlElement>> get_item_with_properties(
      provider::SessionPtr session, std::string id, bool mime);
  // The reference with the item's current change key: as it is when it carries one (no request), else
  // read from the server. Refuses a reference of another account.
  boost::asio::awaitable<provider::Result<RemoteRef>> current_reference(RemoteRef item);
  // Every item of the folder whose field (`field`, an element written as it is) holds `value`, paged
  // 256 at a time; a search whose 1024th page is not its last fails with Protocol "EWS search exceeds
  // limits".
  boost::asio::awaitable<provider::Result<std::vector<xml::XmlElement>>> find_items_with_value(
      provider::SessionPtr session, std::string folder, std::string_view field, std::string_view value);
  // The first item of the folder whose program property `name` holds `value`, if any.
  boost::asio::awaitable<provider::Result<std::optional<RemoteRef>>> find_item_by_property(
      provider::SessionPtr session, std::string folder, std::string_view name, std::string_view value);
  boost::asio::awaitable<provider::Result<RemoteRef>> create_item(provider::SessionPtr session,
                                                                  std::string folder,
                                                                  std::string_view element,
                                                                  std::string_view content,
                                                                  bool send_invitations);
  // One UpdateItem of `item` (never overwriting a newer copy, saving only); its response message.
  // Conflict, with nothing sent, for a reference without change key.
  boost::asio::awaitable<provider::Result<xml::XmlElement>> send_update(provider::SessionPtr session,
                                                                        RemoteRef item,
                                                                        std::string_view changes,
                                                                        bool send_updates);
  // The same, answering the item's new reference.
  boost::asio::awaitable<provider::Result<RemoteRef>> update_item(provider::SessionPtr session,
                                                                  RemoteRef item, std::string_view changes,
                                                                  bool send_updates);
  // Moves one item to Deleted Items, with its change key when the reference has one: an appointment
  // with or without cancellations to its attendees, a task with all its occurrences.
  boost::asio::awaitable<provider::Result<void>> delete_item(provider::SessionPtr session, RemoteRef item,
                                                             std::string_view element,
                                                             bool send_cancellations);
  // The Exchange occurrence of the series `master` that starts in the pattern at `occurrence`.
  boost::asio::awaitable<provider::Result<RemoteRef>> find_occurrence(
      provider::SessionPtr session, RemoteRef master, quillpost_ical::protocol::ParsedCalendar plain_series,
      quillpost_contracts::DateTime occurrence);
  // Carries new exclusions and new or changed overrides of a saved series to its occurrences; true when
  // any occurrence was written.
  boost::asio::awaitable<provider::Result<bool>> update_occurrences(
      provider::SessionPtr session, RemoteRef master,
      std::vector<quillpost_ical::protocol::ParsedEvent> stored,
      std::vector<quillpost_ical::protocol::ParsedEvent> updated, std::string updated_text,
      bool send_updates);
  boost::asio::awaitable<provider::Result<std::string>> fetch_task_text(provider::SessionPtr session,
                                                                        std::string id);
  // One changed item of a synchronisation of `folder` read as the interface's record, or left out (and
  // reported) when it cannot be read. Errors: NotFound when it was deleted since, and the connection and
  // sign-in failures. `leave_out` is that decision: those errors, else nothing once the item is reported.
  provider::Result<void> leave_out(std::string folder, std::string id, ProviderError error);
  boost::asio::awaitable<provider::Result<provider::SyncedItem<quillpost_contracts::support::RemoteEvent>>>
  read_synced_event(provider::SessionPtr session, std::string folder, provider::ChangedItem upsert);
  boost::asio::awaitable<provider::Result<provider::SyncedItem<quillpost_contracts::support::RemoteContact>>>
  read_synced_contact(provider::SessionPtr session, std::string folder, provider::ChangedItem upsert);
  boost::asio::awaitable<provider::Result<provider::SyncedItem<quillpost_contracts::support::RemoteTask>>>
  read_synced_task(provider::SessionPtr session, std::string folder, provider::ChangedItem upsert);
  // Creates the task (no `existing`) or updates `existing`; the caller holds the write gate. The list and the
  // text are checked before the session is taken, the existing reference after.
  boost::asio::awaitable<provider::Result<RemoteRef>> write_task(RemoteRef task_list, std::string vtodo,
                                                                 std::optional<RemoteRef> existing);
  // One item read with `shape`; NotFound when gone.
  boost::asio::awaitable<provider::Result<xml::XmlElement>> get_one_item(provider::SessionPtr session,
                                                                         std::string id, std::string shape);
  using ItemWriter =
      std::function<boost::asio::awaitable<provider::Result<RemoteRef>>(provider::SessionPtr session)>;
  // Under the write gate: the item of `folder` whose program property "Uid" holds `uid`, as it is, or else
  // the one `create` writes. A write repeated after a lost answer finds the first copy.
  boost::asio::awaitable<provider::Result<provider::CreateOutcome>> create_once_by_uid(std::string folder,
                                                                                       std::string uid,
                                                                                       ItemWriter create);
  // The same for a caller that holds the write gate already.
  boost::asio::awaitable<provider::Result<provider::CreateOutcome>> find_or_create_by_uid(std::string folder,
                                                                                          std::string uid,
                                                                                          ItemWriter create);
  // Creates the contact (no `existing`) or updates `existing`; the caller holds the write gate. The address
  // book and the card are checked before the session is taken, the existing reference after.
  boost::asio::awaitable<provider::Result<RemoteRef>> write_contact(RemoteRef address_book, std::string vcard,
                                                                    std::optional<RemoteRef> existing);
  boost::asio::awaitable<provider::Result<std::string>> fetch_event_text(provider::SessionPtr session,
                                                                         std::string id);
  // A new appointment of `calendar` from its calendar text; the caller holds the write gate.
  boost::asio::awaitable<provider::Result<RemoteRef>> create_appointment(provider::SessionPtr session,
                                                                         std::string calendar,
                                                                         std::string ical, std::string uid,
                                                                         bool send_invitations);

  quillpost_contracts::identity::LocalId account_;
  quillpost_net::http::HttpClientOptions http_;
  provider::SyncLimits limits_;
  // Held shared while the session handle is cloned, exclusively while connect clears or stores it.
  mutable std::shared_mutex session_mutex_;
  std::shared_ptr<const provider::EwsSession> session_;
  quillpost_platform::AsyncMutex write_gate_;
  std::function<void(const provider::SkippedItem&)> report_skipped_;
  // The new references of messages moved by earlier calls, by their old id, so that a move list
  // replayed after a partial failure answers the references already made instead of failing on the
  // messages that are no longer where they were.
  std::mutex moved_mutex_;
  std::map<std::string, RemoteRef> moved_;
};

// The builder in the shape of the program's provider registry.
std::shared_ptr<quillpost_contracts::provider::AccountProvider> make_ews_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
    std::optional<quillpost_contracts::identity::LocalId> account);

}  // namespace quillpost_ews
