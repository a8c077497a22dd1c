#pragma once
// An in-process account provider for tests: in-memory mail, calendars, address books, task
// lists and extras, with scriptable answers, injected failures and a record of the calls made.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_contracts/provider/contacts_provider.hpp"
#include "quillpost_contracts/provider/extras_provider.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_contracts/provider/tasks_provider.hpp"

namespace quillpost_test_support {

namespace qc = quillpost_contracts;

/// A provider object whose "server" is a few maps in memory.
///
/// - Every operation first records its name (see `calls`), then fails with an injected error if
///   one is pending for it (`fail_next`, `fail_always`), and otherwise works on the store.
/// - Mail: folders and messages with fresh server ids ("f1", "m1", ...); folder synchronization
///   answers everything without a checkpoint and the changes since it with one (checkpoints are
///   "cp:<sequence>"); windows and bounds are not applied. Each message lives in one folder.
/// - Calendars, address books and task lists: collections of texts with the same checkpoint
///   scheme; saves give the item a new revision ("r<sequence>").
/// - The interface defaults (prepare_folder_trash, move_messages_from, find_messages, ...) are
///   not overridden, so tests see the defaults at work over this store.
/// - Answers are immediate; nothing waits. The object is safe to use from several threads.
class FakeProvider final : public qc::provider::AccountProvider,
                           public qc::provider::MailProvider,
                           public qc::provider::CalendarProvider,
                           public qc::provider::ContactsProvider,
                           public qc::provider::TasksProvider,
                           public qc::provider::ExtrasProvider {
 public:
  using RemoteRef = qc::identity::RemoteRef;
  using ProviderError = qc::provider::ProviderError;
  template <class T>
  using Future = qc::provider::ProviderFuture<T>;

  struct Options {
    qc::model::AccountKind kind = qc::model::AccountKind::Imap;
    qc::identity::LocalId account_id = qc::identity::LocalId::from_row(1);
    // Which sub-interfaces the provider hands out.
    bool mail = true;
    bool calendar = true;
    bool contacts = true;
    bool tasks = true;
    bool extras = false;
  };

  static std::shared_ptr<FakeProvider> create(Options options);
  static std::shared_ptr<FakeProvider> create() { return create(Options{}); }

  // --- scripting -----------------------------------------------------------------------------

  /// Names of the operations called so far, in call order ("connect", "sync_folder", ...).
  std::vector<std::string> calls() const;
  std::size_t call_count(std::string_view operation) const;
  void clear_calls();
  /// Each `fetch_raw_messages` (or `fetch_raw_messages_as_they_arrive`) request so far: the folder (server
  /// id) of every message it asked for, in the order asked.
  std::vector<std::vector<std::string>> fetch_requests() const;
  /// The buffers `fetch_raw_message` answered, and those `import_message` was given, in call order.
  std::vector<quillpost_contracts::support::SharedBytes> served_raw() const;
  std::vector<quillpost_contracts::support::SharedBytes> imported_raw() const;

  /// The next call of `operation` fails with `error`; queued errors are used in order.
  void fail_next(std::string_view operation, ProviderError error);
  /// The call of `operation` after the next `successes` ones fails with `error`.
  void fail_after(std::string_view operation, std::size_t successes, ProviderError error);
  /// Every call of `operation` fails with `error` until `clear_failures`.
  void fail_always(std::string_view operation, ProviderError error);
  void clear_failures();
  /// Called with "connected" when a reported submission has its connection, before any data.
  void set_send_hook(std::function<void(std::string_view)> hook);
  /// Called at the start of every `fetch_raw_message`, `fetch_raw_messages` (or
  /// `fetch_raw_messages_as_they_arrive`) request, outside the provider's lock.
  void set_fetch_hook(std::function<void()> hook);
  /// Called at the start of every `sync_folder`, outside the provider's lock.
  void set_folder_sync_hook(std::function<void()> hook);
  /// Called at the start of every `create_folder`, outside the provider's lock (another client acting
  /// between a listing and the creation).
  void set_create_folder_hook(std::function<void()> hook);
  /// Called before each answer of a `fetch_raw_messages_as_they_arrive` request is handed over, with its
  /// place in the request, on the request's thread and outside the provider's lock (an answer held back).
  void set_arrival_hook(std::function<void(std::size_t)> hook);
  /// The next `move_messages` moves as asked but answers `answer` (a server answering badly).
  void answer_next_move_with(std::vector<RemoteRef> answer);
  /// Moves keep a message's server id, as a server whose ids name the message wherever it lies does
  /// (a label change, an immutable id); by default a move gives it a fresh id, as IMAP does.
  void set_moves_keep_identity(bool keep);
  /// Every imported message is stored as `transform` makes it (a server that adds a trace line).
  void set_import_transform(std::function<std::string(std::string)> transform);
  /// Every imported appointment is stored as `transform` makes it (a server that keeps no field for some
  /// of its properties); with `on_save` an appointment saved over an existing one is too.
  void set_event_import_transform(std::function<std::string(std::string)> transform, bool on_save = false);
  /// An appointment's UID may be in one calendar of the account only (a JMAP server: one event per UID
  /// across the account): importing it into another calendar is refused with `Conflict`.
  void set_event_uids_account_wide(bool account_wide);
  /// `fetch_headers` reports every size `delta` bytes off the stored bytes (a server's own figure).
  void report_sizes_off_by(std::int64_t delta);
  /// Every `sync_folder` answer says that `count` messages of the folder could not be read.
  void report_unreadable(std::uint32_t count);

  void set_probe(qc::support::ConnectionProbe probe);
  void set_capabilities(qc::provider::CapabilitySet capabilities);
  void set_server_host(std::optional<std::string> host);
  void set_received_bytes(std::optional<std::uint64_t> bytes);
  void set_tracks_folder_memberships(bool tracks);
  /// `reconcile_batch` answers, for every asked id, the message in each given folder that holds it (none
  /// when no given folder does), as a provider that looks messages up account-wide does; by default it
  /// answers nothing (the provider cannot reconcile).
  void set_reconciles(bool reconciles);
  /// What `server_id_upgrade` answers for every listing (default: nothing).
  void set_server_id_upgrade(std::optional<qc::support::ServerIdUpgrade> upgrade);
  /// The settings `connect` was last called with.
  std::optional<qc::support::AccountSettings> last_connect_settings() const;

  // --- mail store ----------------------------------------------------------------------------

  RemoteRef ref(std::string remote_id, std::optional<std::string> rev = std::nullopt) const;

  /// Adds a folder of the account's own mailbox; answers its reference.
  RemoteRef add_folder(std::string name, std::optional<qc::model::FolderRole> role = std::nullopt,
                       std::optional<RemoteRef> parent = std::nullopt);
  /// Whether the account subscribes to `folder` (listed either way; only a subscribed one is
  /// synchronised). Folders start subscribed.
  void set_folder_subscribed(const RemoteRef& folder, bool subscribed);
  /// Adds a message to `folder`; `header`'s `remote`, `folder` and `size` are filled in here.
  RemoteRef add_message(const RemoteRef& folder, std::string raw, qc::support::RemoteMessage header = {});
  /// Drops a message as if another client had deleted it.
  void remove_message(const RemoteRef& message);
  /// The header of a stored message, or nothing.
  std::optional<qc::support::RemoteMessage> message(const RemoteRef& message) const;
  /// Server ids of the messages in a folder, in id order.
  std::vector<std::string> messages_in(const RemoteRef& folder) const;

  struct SentMessage {
    std::string raw;
    qc::support::SmtpEnvelope envelope;
    bool keep_in_sent = false;
  };
  std::vector<SentMessage> sent() const;

  /// Queues a notice for the push stream `watch_push` opens (push must be enabled).
  void enable_push(bool enabled);
  void queue_push_notice();

  // --- collections ---------------------------------------------------------------------------

  RemoteRef add_calendar(std::string name, bool is_default = false);
  RemoteRef add_event(const RemoteRef& calendar, std::string uid, std::string ical);
  /// Names a server id in the `unreadable` of every later calendar answer, as a provider does for a member
  /// it lists but cannot read.
  void report_unreadable_event(std::string remote_id);
  /// The same for every later answer of one address book or task list.
  void report_unreadable_item(const RemoteRef& collection, std::string remote_id);
  RemoteRef add_address_book(std::string name, bool is_default = false);
  RemoteRef add_contact(const RemoteRef& address_book, std::string uid, std::string vcard);
  RemoteRef add_task_list(std::string name);
  RemoteRef add_task(const RemoteRef& task_list, std::string vtodo);
  /// The stored text of an event, contact or task, or nothing.
  std::optional<std::string> item_text(const RemoteRef& item) const;
  void set_free_busy(std::vector<qc::support::FreeBusy> answer);
  void set_directory(std::vector<qc::support::DirectoryEntry> entries);

  // --- AccountProvider -----------------------------------------------------------------------

  qc::model::AccountKind kind() const override;
  boost::asio::awaitable<std::optional<std::string>> server_host() override;
  std::optional<std::uint64_t> received_bytes() const override;
  Future<qc::support::ConnectionProbe> connect(qc::support::Credentials credentials,
                                               qc::support::AccountSettings settings) override;
  boost::asio::awaitable<qc::provider::CapabilitySet> capabilities() override;
  qc::provider::MailProvider* mail() override;
  qc::provider::CalendarProvider* calendar() override;
  qc::provider::ContactsProvider* contacts() override;
  qc::provider::TasksProvider* tasks() override;
  qc::provider::ExtrasProvider* extras() override;

  // --- MailProvider --------------------------------------------------------------------------

  Future<std::vector<qc::support::RemoteFolder>> list_folders() override;
  Future<qc::support::RemoteFolder> create_folder(std::optional<RemoteRef> parent, std::string name) override;
  Future<std::optional<qc::support::RemoteFolder>> rename_folder(RemoteRef folder,
                                                                 std::string new_name) override;
  Future<void> delete_folder(RemoteRef folder) override;
  bool tracks_folder_memberships() const override;
  Future<std::optional<std::vector<qc::support::ReconciledMessage>>> reconcile_batch(
      std::vector<RemoteRef> folders, std::vector<std::string> remote_ids) override;
  std::optional<qc::support::ServerIdUpgrade> server_id_upgrade(
      const std::vector<qc::support::RemoteFolder>& listed) const override;
  Future<qc::support::MailChanges> sync_folder(RemoteRef folder, std::optional<std::string> checkpoint,
                                               qc::model::SyncWindow window) override;
  Future<std::vector<qc::support::RemoteMessage>> fetch_headers(RemoteRef folder,
                                                                std::vector<RemoteRef> messages) override;
  Future<quillpost_contracts::support::SharedBytes> fetch_raw_message(RemoteRef message) override;
  Future<void> fetch_raw_messages_as_they_arrive(std::vector<RemoteRef> messages,
                                                 RawMessageArrival arrived) override;
  Future<quillpost_contracts::support::SharedBytes> fetch_message_part(RemoteRef message,
                                                                       std::string part_id) override;
  Future<std::unique_ptr<qc::provider::PushStream>> watch_push(std::vector<RemoteRef> folders) override;
  Future<void> set_flags(std::vector<RemoteRef> messages, qc::support::FlagsPatch patch) override;
  Future<void> set_keywords(std::vector<RemoteRef> messages, std::vector<std::string> add,
                            std::vector<std::string> remove) override;
  Future<std::vector<RemoteRef>> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
  Future<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
  Future<void> delete_messages(std::vector<RemoteRef> messages, bool permanent) override;
  Future<RemoteRef> save_draft(RemoteRef folder, std::string raw, std::optional<RemoteRef> replaces) override;
  Future<qc::support::SendReceipt> send_message(std::string raw, qc::support::SmtpEnvelope envelope,
                                                bool keep_in_sent) override;
  Future<std::vector<RemoteRef>> search(qc::support::SearchQuery query) override;
  Future<qc::support::MessageState> refresh_message_state(RemoteRef message) override;
  /// The folder that holds the message, read like refresh_message_state without its bytes.
  Future<std::vector<RemoteRef>> locate_message(RemoteRef message) override;
  Future<qc::support::ImportOutcome> import_message(RemoteRef folder,
                                                    qc::support::MessageImport item) override;

  // --- CalendarProvider ----------------------------------------------------------------------

  Future<std::vector<qc::support::RemoteCalendar>> list_calendars() override;
  Future<qc::support::EventChanges> sync_events(RemoteRef calendar, std::optional<std::string> checkpoint,
                                                qc::support::DateRange range) override;
  Future<std::string> fetch_event(RemoteRef event) override;
  Future<RemoteRef> save_event(RemoteRef calendar, std::string ical, std::optional<RemoteRef> existing,
                               bool send_scheduling) override;
  Future<void> delete_event(RemoteRef event, bool send_scheduling) override;
  Future<void> respond_to_invitation(RemoteRef event, qc::model::PartStat answer,
                                     std::optional<std::string> comment) override;
  Future<std::vector<qc::support::FreeBusy>> free_busy(std::vector<std::string> attendees,
                                                       qc::support::DateRange range) override;
  Future<std::string> export_event(RemoteRef event) override;
  Future<qc::support::ImportOutcome> import_event(RemoteRef calendar, std::string ical,
                                                  std::string uid) override;

  // --- ContactsProvider ----------------------------------------------------------------------

  Future<std::vector<qc::support::RemoteAddressBook>> list_address_books() override;
  Future<qc::support::ContactChanges> sync_contacts(RemoteRef address_book,
                                                    std::optional<std::string> checkpoint) override;
  Future<std::string> fetch_contact(RemoteRef contact) override;
  Future<RemoteRef> save_contact(RemoteRef address_book, std::string vcard,
                                 std::optional<RemoteRef> existing) override;
  Future<void> delete_contact(RemoteRef contact) override;
  Future<std::vector<qc::support::DirectoryEntry>> search_directory(std::string query,
                                                                    std::uint32_t max_entries) override;
  Future<std::string> export_contact(RemoteRef contact) override;
  Future<qc::support::ImportOutcome> import_contact(RemoteRef address_book, std::string vcard,
                                                    std::string uid) override;

  // --- TasksProvider -------------------------------------------------------------------------

  Future<std::vector<qc::support::RemoteTaskList>> list_task_lists() override;
  Future<qc::support::TaskChanges> sync_tasks(RemoteRef task_list,
                                              std::optional<std::string> checkpoint) override;
  Future<std::string> fetch_task(RemoteRef task) override;
  Future<RemoteRef> create_task(RemoteRef task_list, std::string vtodo) override;
  Future<RemoteRef> update_task(RemoteRef task_list, std::string vtodo, RemoteRef task) override;
  Future<void> delete_task(RemoteRef task) override;

  // --- ExtrasProvider ------------------------------------------------------------------------

  Future<qc::support::OofSettings> get_automatic_replies() override;
  Future<void> set_automatic_replies(qc::support::OofSettings settings) override;
  Future<std::string> get_sieve_rules() override;
  Future<void> set_sieve_rules(std::string rules) override;
  Future<std::string> create_meeting_link(qc::support::MeetingDetails details) override;

  struct State;  // the in-memory server, defined in the source

  explicit FakeProvider(Options options);  // use create()
  ~FakeProvider() override;

 private:
  Options options_;
  std::unique_ptr<State> state_;
  mutable std::mutex mutex_;
};

}  // namespace quillpost_test_support
