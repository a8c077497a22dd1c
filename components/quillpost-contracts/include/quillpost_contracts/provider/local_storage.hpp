#pragma once
// The storage the Local Folders provider works on: the store's operations on Local Folders rows, seen
// from the provider, which never includes the store itself.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/calendar.hpp"
#include "quillpost_contracts/model/contact.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_contracts/support/import_outcome.hpp"
#include "quillpost_contracts/support/message_import.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_contracts/support/scheduling.hpp"
#include "quillpost_contracts/support/shared_bytes.hpp"

namespace quillpost_contracts::provider {

/// A failure of local storage, as far as the provider tells failures apart. `text` carries the store's
/// fixed text for `Unsupported`, `Conflict` and `Invalid`; it is empty for the others.
struct LocalStorageError {
  enum class Kind : std::uint8_t {
    NotFound,
    Forbidden,
    Unsupported,
    Conflict,
    Invalid,
    /// Every other failure: the database, the disk, the pools, stored JSON, contention.
    Failed,
  };
  Kind kind = Kind::Failed;
  std::string text;

  friend bool operator==(const LocalStorageError&, const LocalStorageError&) = default;
};

template <class T>
using LocalStorageResult = std::expected<T, LocalStorageError>;

/// One page of a folder's messages, newest first, with the number of messages in the folder.
struct LocalMessagePage {
  std::vector<model::Message> messages;
  std::uint64_t total = 0;
};

/// One appointment resource written into a Local Folders calendar, found there by its UID and
/// recurrence identity.
struct LocalEventWrite {
  identity::LocalId calendar;
  /// The account the caller resolved the calendar in; the write is refused when it no longer owns it.
  identity::LocalId account;
  /// `uid`, `recurrence_id` and the descriptive fields read from `text`; ids and blob are ignored.
  model::Event record;
  /// The whole iCalendar text, stored unchanged.
  std::string text;
  /// The row the caller means to replace: the write is refused unless the UID names it.
  std::optional<identity::LocalId> expected;
  /// An item already stored under the UID is left as it is and answered.
  bool keep_existing = false;
};

/// One contact written into a Local Folders address book, found there by its UID.
struct LocalContactWrite {
  identity::LocalId address_book;
  /// The account the caller resolved the address book in.
  identity::LocalId account;
  /// `uid` and the listed fields; ids and blobs are ignored.
  model::Contact record;
  /// The vCard text to store.
  std::string text;
  std::optional<identity::LocalId> expected;
  bool keep_existing = false;
};

/// What a Local Folders item write did: the row the UID names, and whether the text was written to it
/// (false: the stored item was kept).
struct LocalItemWritten {
  identity::LocalId id;
  bool written = false;
};

/// The store's operations behind the Local Folders provider. Every call is one store call of its own
/// (a reader connection or one write transaction) and blocks: callers run it on the blocking pool.
/// Messages and folders of the Local Folders account are named by their remote id, which is their own
/// id in decimal for every row the store made without one. Implementations may be used from any thread.
class LocalStorage {
 public:
  virtual ~LocalStorage() = default;

  /// Makes sure the Local Folders account exists with its standard folders, calendar and address book,
  /// creating them once with `capabilities` as the account's set; answers the account's id. Errors: Failed.
  virtual LocalStorageResult<identity::LocalId> ensure_local_folders_account(
      const CapabilitySet& capabilities) = 0;

  /// The account's folders in the store's listing order (own before shared, by role, then by name).
  virtual LocalStorageResult<std::vector<model::Folder>> list_folders(identity::LocalId account) = 0;
  /// The folder of `folder.account_id` whose remote id is `folder.remote_id`. Errors: NotFound.
  virtual LocalStorageResult<model::Folder> find_folder(const identity::RemoteRef& folder) = 0;
  /// One folder by its id. Errors: NotFound.
  virtual LocalStorageResult<model::Folder> get_folder(identity::LocalId folder) = 0;
  /// Creates a folder under `parent` (absent: at the top). Errors: Invalid "Folder name is empty or
  /// contains a separator", "Cannot create a child of a virtual folder"; NotFound; Conflict "Folder
  /// already exists".
  virtual LocalStorageResult<model::Folder> create_folder(identity::LocalId account,
                                                          std::optional<identity::LocalId> parent,
                                                          std::string_view name) = 0;
  /// Errors: Invalid (name), NotFound, Conflict "Role folders cannot be renamed", "Folder already exists".
  virtual LocalStorageResult<void> rename_folder(identity::LocalId folder, std::string_view name) = 0;
  /// Errors: NotFound, Conflict "Role folders cannot be deleted", "Folder is not empty".
  virtual LocalStorageResult<void> delete_empty_folder(identity::LocalId folder) = 0;

  /// Messages `offset`.. of the folder, at most `limit` (1 to 500), newest first (received time, then
  /// id, both descending); messages waiting for purge are left out. Errors: Invalid "Page size must be
  /// between 1 and 500".
  virtual LocalStorageResult<LocalMessagePage> page_folder_messages(identity::LocalId folder,
                                                                    std::uint64_t offset,
                                                                    std::uint32_t limit) = 0;
  /// The account's message with this remote id. Errors: NotFound.
  virtual LocalStorageResult<model::Message> find_message(identity::LocalId account,
                                                          std::string_view remote_id) = 0;
  /// The stored content of a blob, checked against its address. Errors: Conflict "Blob integrity check
  /// failed", Failed (unreadable).
  virtual LocalStorageResult<std::string> read_content(const identity::Fingerprint& address) = 0;
  /// As `read_content`, the bytes read straight into one shared buffer (a message's raw bytes, handed
  /// on to its readers without a copy).
  virtual LocalStorageResult<support::SharedBytes> read_shared_content(
      const identity::Fingerprint& address) = 0;

  /// Applies a flag change to one message without queuing anything for a server. Errors: NotFound,
  /// Conflict "Draft is queued for sending or discard and cannot be edited", Invalid "Use the draft send or
  /// discard operation".
  virtual LocalStorageResult<void> apply_flags(identity::LocalId message,
                                               const support::FlagsPatch& patch) = 0;
  /// Adds `add` to the message's keyword set, then takes `remove` out of it. Errors: NotFound.
  virtual LocalStorageResult<void> set_keywords(identity::LocalId message,
                                                const std::vector<std::string>& add,
                                                const std::vector<std::string>& remove) = 0;
  /// Moves messages between folders of the account, all or none. Errors: Invalid "Select between 1 and
  /// 256 messages", "Choose an ordinary mail folder"; NotFound; Conflict "This message has an active draft
  /// or transfer operation".
  virtual LocalStorageResult<void> move_messages(const std::vector<identity::LocalId>& messages,
                                                 identity::LocalId target) = 0;
  /// Removes a message with its full-text entry, its thread when it was the last message there, and its
  /// content reference. Errors: NotFound; Conflict "Draft is queued for sending or discard and cannot be
  /// edited", "Message is being transferred; cancel its job or wait for completion".
  virtual LocalStorageResult<void> remove_message(identity::LocalId message) = 0;
  /// Stores `item` in `folder` unless the folder already holds a message with the same fingerprint, which
  /// is then answered (`AlreadyPresent`). `parsed` is the message record parsed from `item.raw` and
  /// `body_text` its text body, both for the listing and the full-text index. Errors: Invalid "MIME
  /// fingerprint mismatch", "Cannot import into a virtual folder"; NotFound.
  virtual LocalStorageResult<support::ImportOutcome> import_message(identity::LocalId folder,
                                                                    const support::MessageImport& item,
                                                                    const support::RemoteMessage& parsed,
                                                                    const std::string& body_text) = 0;

  /// The account's calendars by id. Errors: none of their own.
  virtual LocalStorageResult<std::vector<model::Calendar>> list_calendars(identity::LocalId account) = 0;
  /// The account's address books by id.
  virtual LocalStorageResult<std::vector<model::AddressBook>> list_address_books(
      identity::LocalId account) = 0;
  /// Events `offset`.. of a calendar that recur or overlap `range` (ending at or after its start,
  /// starting before its end), by start time then id, at most `limit` (capped at 500). An event
  /// without a remote id is named by its id in decimal.
  virtual LocalStorageResult<std::vector<model::Event>> page_calendar_events(identity::LocalId calendar,
                                                                             const support::DateRange& range,
                                                                             std::uint32_t offset,
                                                                             std::uint32_t limit) = 0;
  /// Contacts `offset`.. of an address book by display name then id, at most `limit` (capped at 500).
  virtual LocalStorageResult<std::vector<model::Contact>> page_address_book_contacts(
      identity::LocalId address_book, std::uint32_t offset, std::uint32_t limit) = 0;
  /// One event; its `remote.account_id` is the account of its calendar. Errors: NotFound.
  virtual LocalStorageResult<model::Event> get_event(identity::LocalId event) = 0;
  /// One contact; its `remote.account_id` is the account of its address book. Errors: NotFound.
  virtual LocalStorageResult<model::Contact> get_contact(identity::LocalId contact) = 0;
  /// Stores the text and writes the event row the UID and recurrence identity name (a new row when
  /// there is none). Errors: NotFound (calendar); Forbidden (calendar not writable or of another
  /// account); Conflict (`expected` does not match the stored row).
  virtual LocalStorageResult<LocalItemWritten> write_event(const LocalEventWrite& item) = 0;
  /// The same for a contact and its UID. Errors: NotFound (address book); Forbidden; Conflict.
  virtual LocalStorageResult<LocalItemWritten> write_contact(const LocalContactWrite& item) = 0;
  /// Deletes an event row and gives its resource back. Errors: NotFound; Forbidden; Conflict.
  virtual LocalStorageResult<void> delete_event(identity::LocalId event) = 0;
  /// Deletes a contact and gives its card back. Errors: NotFound; Forbidden.
  virtual LocalStorageResult<void> delete_contact(identity::LocalId contact) = 0;

  /// The JSON text kept under a settings key, or nothing.
  virtual LocalStorageResult<std::optional<std::string>> load_setting(std::string_view key) = 0;
  /// Writes (inserts or replaces) the JSON text of a settings key.
  virtual LocalStorageResult<void> store_setting(std::string_view key, std::string_view value_json) = 0;
  /// Deletes a settings key; a missing key is no error.
  virtual LocalStorageResult<void> delete_setting(std::string_view key) = 0;
};

}  // namespace quillpost_contracts::provider
