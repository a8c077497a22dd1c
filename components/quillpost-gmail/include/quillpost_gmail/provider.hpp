#pragma once
// The provider of a Gmail account: labels shown as folders, history-based synchronisation behind short
// checkpoint tokens, flags and keywords as labels, drafts, sending and import of raw messages. Every request
// goes through the account's one paced transport (transport.hpp).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_gmail/calendar.hpp"
#include "quillpost_gmail/contacts.hpp"
#include "quillpost_gmail/state_store.hpp"
#include "quillpost_gmail/tasks.hpp"
#include "quillpost_gmail/transport.hpp"

namespace quillpost_gmail {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

// The two folder ids that name no Gmail label: All Mail (neither Trash nor Spam), and any message at all.
inline constexpr std::string_view kAllMail = "quillpost:all";
inline constexpr std::string_view kAnyMessage = "quillpost:any";
// The largest message the provider uploads (drafts, sends, imports).
inline constexpr std::uint64_t kUploadLimit = 36'700'160;
// The user labels that hold the flags Gmail has no label for.
inline constexpr std::string_view kAnsweredLabel = "Quillpost/Answered";
inline constexpr std::string_view kForwardedLabel = "Quillpost/Forwarded";

struct GmailOptions {
  transport::TransportOptions transport;
  // How long a send that was started but never confirmed keeps its content from being sent again while
  // the server's search may not show the copy in Sent yet; a retry within it is asked to wait.
  std::chrono::seconds upload_grace{600};
};

class GmailProvider final : public quillpost_contracts::provider::AccountProvider,
                            public quillpost_contracts::provider::MailProvider,
                            public std::enable_shared_from_this<GmailProvider> {
 public:
  // Errors: Protocol "Could not initialize Google HTTPS".
  static Result<std::shared_ptr<GmailProvider>> create(
      boost::asio::any_io_executor executor, LocalId account,
      std::shared_ptr<quillpost_contracts::provider::GoogleAccessTokenSource> tokens,
      std::shared_ptr<ProviderStateStore> state, GmailOptions options = {});

  // --- AccountProvider
  quillpost_contracts::model::AccountKind kind() const override;
  std::optional<std::uint64_t> received_bytes() const override;
  Future<quillpost_contracts::support::ConnectionProbe> connect(
      quillpost_contracts::support::Credentials credentials,
      quillpost_contracts::support::AccountSettings settings) override;
  boost::asio::awaitable<quillpost_contracts::provider::CapabilitySet> capabilities() override;
  quillpost_contracts::provider::MailProvider* mail() override { return this; }
  quillpost_contracts::provider::CalendarProvider* calendar() override { return calendar_.get(); }
  quillpost_contracts::provider::TasksProvider* tasks() override { return tasks_.get(); }
  quillpost_contracts::provider::ContactsProvider* contacts() override { return contacts_.get(); }

  // --- MailProvider
  Future<std::vector<quillpost_contracts::support::RemoteFolder>> list_folders() override;
  Future<quillpost_contracts::support::RemoteFolder> create_folder(std::optional<RemoteRef> parent,
                                                                   std::string name) override;
  Future<std::optional<quillpost_contracts::support::RemoteFolder>> rename_folder(
      RemoteRef folder, std::string new_name) override;
  Future<void> delete_folder(RemoteRef folder) override;
  Future<void> empty_trash_recursively(RemoteRef trash) override;
  // A synchronisation without a checkpoint answers one page of a label and goes on with the next pages in
  // later passes, so a stored message it did not list yet is no sign that the message left the label.
  bool tracks_folder_memberships() const override { return false; }
  Future<quillpost_contracts::support::MailChanges> sync_folder(
      RemoteRef folder, std::optional<std::string> checkpoint,
      quillpost_contracts::model::SyncWindow window) override;
  Future<quillpost_contracts::support::MailChanges> sync_folder_bounded(
      RemoteRef folder, std::optional<std::string> checkpoint,
      quillpost_contracts::support::SyncBound bound) override;
  Future<std::vector<quillpost_contracts::support::RemoteMessage>> fetch_headers(
      RemoteRef folder, std::vector<RemoteRef> messages) override;
  Future<std::optional<std::vector<quillpost_contracts::support::ReconciledMessage>>> reconcile_batch(
      std::vector<RemoteRef> folders, std::vector<std::string> remote_ids) override;
  Future<std::vector<quillpost_contracts::support::RemoteMessage>> recent_inbox_preview(
      RemoteRef inbox, std::uint32_t limit, quillpost_contracts::model::SyncWindow window) override;
  Future<quillpost_contracts::support::InventoryPage> migration_inventory_page(
      RemoteRef folder, std::optional<std::string> cursor) override;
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
  Future<std::vector<RemoteRef>> move_messages_from(std::vector<RemoteRef> messages, RemoteRef source,
                                                    RemoteRef target) override;
  Future<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
  Future<void> delete_messages(std::vector<RemoteRef> messages, bool permanent) override;
  Future<void> delete_transferred_source(RemoteRef source) override;
  Future<RemoteRef> save_draft(RemoteRef folder, std::string raw, std::optional<RemoteRef> replaces) override;
  Future<void> discard_drafts(std::vector<RemoteRef> drafts) override;
  Future<quillpost_contracts::support::SendReceipt> send_message(
      std::string raw, quillpost_contracts::support::SmtpEnvelope envelope, bool keep_in_sent) override;
  Future<std::vector<RemoteRef>> search(quillpost_contracts::support::SearchQuery query) override;
  Future<quillpost_contracts::support::MessageState> refresh_message_state(RemoteRef message) override;
  /// The folders that show the message, from its labels in the minimal form (no part of the message).
  Future<std::vector<RemoteRef>> locate_message(RemoteRef message) override;
  Future<quillpost_contracts::support::ImportOutcome> import_message(
      RemoteRef folder, quillpost_contracts::support::MessageImport item) override;

  // --- building blocks shared by the operations (public for tests)
  LocalId account() const { return account_; }
  // Held for the whole of one calendar or task write, so that the duplicate check of a creation and the
  // creation itself never interleave with another write of the account.
  quillpost_platform::AsyncMutex& item_write_lock() { return item_write_lock_; }
  transport::GoogleTransport& transport() { return *transport_; }
  ProviderStateStore& state() { return *state_; }
  const GmailOptions& options() const { return options_; }
  RemoteRef ref(std::string id) const { return RemoteRef{account_, std::move(id), std::nullopt}; }
  // Protocol "Invalid Google resource reference" unless the reference is of this account with a remote id
  // of 1 to 4096 bytes.
  Result<void> check_ref(const RemoteRef& ref) const;

  // The label list as Google gives it; refreshes the label cache.
  Future<std::vector<Json>> list_labels();
  // The ids of the user labels with these names (by name, else by id), creating missing ones when asked.
  // Errors: Protocol "Too many Gmail labels", the label-name rule, the requests'.
  Future<std::vector<std::string>> resolve_label_ids(std::vector<std::string> names, bool create_missing);
  // A message resource in the given format ("metadata" asks for the headers the header record needs).
  Future<Json> fetch_message(std::string id, std::string format);
  // The header record of a message resource in metadata form. Errors: Protocol (see the source).
  Result<quillpost_contracts::support::RemoteMessage> parse_message_metadata(const Json& resource,
                                                                             const RemoteRef& folder) const;
  // The folders that show a message resource: its labels as message_in_folder sees them, then All Mail.
  std::vector<RemoteRef> folders_showing(const Json& resource) const;
  // Sends the label change for the messages in chunks of 1000.
  Future<void> batch_modify(std::vector<RemoteRef> messages, std::vector<std::string> add,
                            std::vector<std::string> remove);
  // A message of `folder` whose stored bytes are `raw` (or `raw` behind one Gmail trace line), or none.
  // Candidates are the messages Gmail finds by the Message-ID; when the Message-ID cannot be searched for
  // (none, or characters Gmail's search would misread) every message of the folder is one. Every candidate
  // is compared, whatever its age, one download at a time, up to the listing limit of the paged listing.
  // Errors: the parser's for `raw`; the requests' (the paged listing's above its limit).
  Future<std::optional<RemoteRef>> find_existing_copy(std::string folder, std::string raw);

  // The checkpoint store behind the short tokens the engine keeps.
  Future<std::optional<Json>> load_checkpoint(std::string scope, std::optional<std::string> token);
  Future<std::string> store_checkpoint(std::string scope, std::optional<std::string> previous, Json value);

 private:
  /// `send_message`, running `steps` as the submission goes.
  Future<quillpost_contracts::support::SendReceipt> send_message_reporting(
      std::string raw, quillpost_contracts::support::SmtpEnvelope envelope, SubmissionSteps steps);
  GmailProvider() = default;
  Future<quillpost_contracts::support::MailChanges> sync_mail_folder(
      RemoteRef folder, std::optional<std::string> token, std::optional<quillpost_contracts::DateTime> cutoff,
      std::optional<std::uint16_t> window, bool bounded);
  Future<Json> fetch_label(RemoteRef folder, bool change_guard);
  Future<void> delete_permanently(std::vector<RemoteRef> messages);

  LocalId account_{};
  GmailOptions options_;
  std::shared_ptr<transport::GoogleTransport> transport_;
  std::shared_ptr<ProviderStateStore> state_;
  // Serialises label creation and the destructive and uploading operations.
  quillpost_platform::AsyncMutex change_lock_;
  quillpost_platform::AsyncMutex item_write_lock_;
  std::unique_ptr<calendar::GoogleCalendar> calendar_;
  std::unique_ptr<tasks::GoogleTasks> tasks_;
  std::unique_ptr<contacts::GoogleContacts> contacts_;
  mutable std::shared_mutex label_cache_lock_;
  std::map<std::string, std::string> label_cache_;
};

// Flags from a message resource's labels (answered and forwarded come from user labels, see
// parse_message_metadata).
quillpost_contracts::model::Flags label_flags(const Json& resource);
// Whether a message resource belongs to a folder (Trash and Spam messages belong to nothing else).
bool message_in_folder(const Json& resource, std::string_view folder);
// Protocol "Enter a Gmail label name of 1 to 225 bytes" for a name that is too long, blank or holds a
// control character.
Result<void> validate_label_name(std::string_view name);
// The folder record of a label resource. Errors: Protocol "Incomplete Google response".
Result<quillpost_contracts::support::RemoteFolder> read_label_folder(LocalId account, const Json& label);

// The "raw" form of message bytes: Base64url without padding, and its strict reading (trailing "=" allowed).
std::string encode_raw(std::string_view bytes);
std::optional<std::string> decode_raw(std::string_view text);

}  // namespace quillpost_gmail
