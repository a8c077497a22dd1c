#pragma once
// GraphProvider: a Microsoft account's mail through Microsoft Graph v1.0.
//
// Two modes, fixed when built: full access (reading, flags, moves, drafts, sending) and a read-only
// migration source (folders, synchronisation, inventory and downloads; every change is refused with
// Unsupported "Read-only Microsoft migration source").
//
// Reads go through `get_bytes` (one retry after a refused token, Graph's statuses and error bodies mapped
// to provider errors); changes go through `send_change`, which reports a write whose outcome is unknown
// as "could not be confirmed" instead of a retryable network failure. Drafts and sends are guarded by
// records in the account's state store so that the same content is never uploaded or sent twice.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/access_token_source.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_contracts/provider/provider_state_store.hpp"
#include "quillpost_graph/requests.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/async_mutex.hpp"

namespace quillpost_graph {

namespace qcp = quillpost_contracts::provider;
namespace qcs = quillpost_contracts::support;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using TokenSource = qcp::AccessTokenSource;

/// The text of every change refused by a read-only migration source, and of the operations no Graph
/// account offers here.
inline constexpr std::string_view kReadOnly = "Read-only Microsoft migration source";

/// Where the provider talks to and how. The defaults are Microsoft's; tests point them at a fake.
struct GraphOptions {
  std::string service_root = "https://graph.microsoft.com/v1.0/";
  /// Connect 10 s and whole request 90 s are set by the provider; the rest is the client's default.
  quillpost_net::http::HttpClientOptions http{};
};

/// The signed-in user as Graph reports it.
struct GraphIdentity {
  std::string id;
  std::string address;
  friend bool operator==(const GraphIdentity&, const GraphIdentity&) = default;
};

class GraphProvider final : public qcp::AccountProvider,
                            public qcp::MailProvider,
                            public qcp::CalendarProvider,
                            public std::enable_shared_from_this<GraphProvider> {
 public:
  /// Only the factories below build providers.
  struct Private {
    explicit Private() = default;
  };

  /// A read-only migration source. Errors: the invalid-response error when the client cannot be built
  /// or the service root does not parse.
  static std::expected<std::shared_ptr<GraphProvider>, ProviderError> create_read_only(
      boost::asio::any_io_executor executor, LocalId account, std::string user_id,
      std::shared_ptr<TokenSource> tokens, GraphOptions options = {});
  /// A full-access provider, with the account's state store (drafts and sends need it).
  static std::expected<std::shared_ptr<GraphProvider>, ProviderError> create_full_access(
      boost::asio::any_io_executor executor, LocalId account, std::string user_id,
      std::shared_ptr<TokenSource> tokens, std::shared_ptr<qcp::ProviderStateStore> state,
      GraphOptions options = {});

  GraphProvider(Private, LocalId account, std::string user_id, std::shared_ptr<TokenSource> tokens,
                std::shared_ptr<quillpost_net::http::HttpClient> http, Url root, bool full_access);

  bool full_access() const noexcept { return full_access_; }
  const std::string& user_id() const noexcept { return user_id_; }
  LocalId account() const noexcept { return account_; }
  const Url& root() const noexcept { return root_; }
  /// Replaces the state store (a provider without one refuses drafts and sends).
  void set_state_store(std::shared_ptr<qcp::ProviderStateStore> store) { state_ = std::move(store); }
  RemoteRef remote_ref(std::string id) const { return RemoteRef{account_, std::move(id), std::nullopt}; }
  /// True when `ref` is of this account with an id of 1 to 4096 bytes.
  bool owns(const RemoteRef& ref) const;

  // ---- Requests ----
  /// The service root followed by the segments (see `resource_url`).
  std::expected<Url, ProviderError> url_of(const std::vector<std::string>& segments) const {
    return resource_url(root_, segments);
  }
  /// An authenticated GET; the body, at most `limit` bytes. Errors: the token source's; Auth
  /// SignInRequired after a second 401, PermissionDenied for 403; NotFound (404); Conflict (410);
  /// Throttled (429, 503); Network "Microsoft is temporarily unavailable" (other 5xx), "Microsoft request
  /// failed" (no answer), "Microsoft response interrupted" (body broken off); TooLarge(limit); Protocol
  /// with the rejection text for any other status.
  qcp::ProviderFuture<std::string> get_bytes(Url url, std::uint64_t limit);
  /// `get_bytes` with 4 MiB, parsed as one JSON value (else the invalid-response error).
  qcp::ProviderFuture<nlohmann::json> get_json(Url url);
  /// One change: `method` on the segments' address, "If-Match" W/"key" when a change key is given, the
  /// body as JSON. Answers the response's JSON (null for an empty body). Errors: Unsupported (read-only);
  /// the invalid-response error (bad change key, bad answer); Protocol "Microsoft change could not be
  /// confirmed. Refresh before trying again" (no answer); Auth (401 after telling the token source, 403);
  /// NotFound (404); Conflict (409, 412); Throttled (429); Protocol "Microsoft change was not confirmed"
  /// (any other status).
  qcp::ProviderFuture<nlohmann::json> send_change(std::string method, std::vector<std::string> segments,
                                                  std::optional<std::string> change_key,
                                                  std::optional<nlohmann::json> body);
  /// The state projection of one message (NotFound when it is gone).
  qcp::ProviderFuture<nlohmann::json> get_message_state(std::string id);
  /// The signed-in user ("me" with id, mail and userPrincipalName).
  qcp::ProviderFuture<GraphIdentity> fetch_identity();
  /// Moves each message into `destination` unless it is there already; answers the references after
  /// the move (an unmoved one keeps its revision).
  qcp::ProviderFuture<std::vector<RemoteRef>> move_messages_to_folder(std::vector<RemoteRef> messages,
                                                                      RemoteRef destination);
  /// Moves the messages into Deleted Items; `permanent` is refused.
  qcp::ProviderFuture<void> move_messages_to_deleted_items(std::vector<RemoteRef> messages, bool permanent);

  // ---- AccountProvider ----
  quillpost_contracts::model::AccountKind kind() const override;
  qcp::ProviderFuture<qcs::ConnectionProbe> connect(qcs::Credentials credentials,
                                                    qcs::AccountSettings settings) override;
  boost::asio::awaitable<qcp::CapabilitySet> capabilities() override;
  /// The capability set of a provider of this mode.
  static qcp::CapabilitySet capability_set(bool full_access);
  qcp::MailProvider* mail() override { return this; }
  /// The calendars, with full access only.
  qcp::CalendarProvider* calendar() override { return full_access_ ? this : nullptr; }

  // ---- MailProvider ----
  qcp::ProviderFuture<std::optional<std::string>> migration_identity() override;
  /// Every mail folder, breadth first. A listing stops at 10000 pages or 100000 folders with the error
  /// that names the bound, and later listings on this provider then fail at once.
  qcp::ProviderFuture<std::vector<qcs::RemoteFolder>> list_folders() override;
  qcp::ProviderFuture<qcs::RemoteFolder> create_folder(std::optional<RemoteRef> parent,
                                                       std::string name) override;
  qcp::ProviderFuture<std::optional<qcs::RemoteFolder>> rename_folder(RemoteRef folder,
                                                                      std::string new_name) override;
  qcp::ProviderFuture<void> delete_folder(RemoteRef folder) override;
  qcp::ProviderFuture<qcs::InventoryPage> migration_inventory_page(
      RemoteRef folder, std::optional<std::string> cursor) override;
  /// The folder's changes since the checkpoint, by delta query, in steps (see `GraphOptions`). One delta
  /// walk, whether read in one call or over many through its checkpoints, ends at 10000 pages or 2000000
  /// messages: the call that reaches the bound hands back what it read, and the next one fails with the
  /// error naming the bound, without a request.
  qcp::ProviderFuture<qcs::MailChanges> sync_folder(RemoteRef folder, std::optional<std::string> checkpoint,
                                                    quillpost_contracts::model::SyncWindow window) override;
  qcp::ProviderFuture<std::vector<qcs::RemoteMessage>> fetch_headers(
      RemoteRef folder, std::vector<RemoteRef> messages) override;
  qcp::ProviderFuture<std::optional<std::vector<qcs::ReconciledMessage>>> reconcile_batch(
      std::vector<RemoteRef> folders, std::vector<std::string> remote_ids) override;
  qcp::ProviderFuture<quillpost_contracts::support::SharedBytes> fetch_raw_message(
      RemoteRef message) override;
  qcp::ProviderFuture<qcs::SharedBytes> fetch_message_part(RemoteRef message, std::string part_id) override;
  qcp::ProviderFuture<std::unique_ptr<qcp::PushStream>> watch_push(std::vector<RemoteRef> folders) override;
  qcp::ProviderFuture<void> set_flags(std::vector<RemoteRef> messages, qcs::FlagsPatch patch) override;
  qcp::ProviderFuture<void> set_keywords(std::vector<RemoteRef> messages, std::vector<std::string> add,
                                         std::vector<std::string> remove) override;
  qcp::ProviderFuture<std::vector<RemoteRef>> move_messages(std::vector<RemoteRef> messages,
                                                            RemoteRef target) override;
  qcp::ProviderFuture<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages,
                                                            RemoteRef target) override;
  qcp::ProviderFuture<void> delete_messages(std::vector<RemoteRef> messages, bool permanent) override;
  qcp::ProviderFuture<void> discard_drafts(std::vector<RemoteRef> drafts) override;
  qcp::ProviderFuture<void> delete_transferred_source(RemoteRef source) override;
  qcp::ProviderFuture<RemoteRef> save_draft(RemoteRef folder, std::string raw,
                                            std::optional<RemoteRef> replaces) override;
  qcp::ProviderFuture<qcs::SendReceipt> send_message(std::string raw, qcs::SmtpEnvelope envelope,
                                                     bool keep_in_sent) override;
  qcp::ProviderFuture<std::vector<RemoteRef>> search(qcs::SearchQuery query) override;
  qcp::ProviderFuture<qcs::MessageState> refresh_message_state(RemoteRef message) override;
  /// The message's parent folder, from its state properties alone (no download).
  qcp::ProviderFuture<std::vector<RemoteRef>> locate_message(RemoteRef message) override;
  qcp::ProviderFuture<qcs::ImportOutcome> import_message(RemoteRef folder, qcs::MessageImport item) override;

  // ---- CalendarProvider ----
  /// Lists the calendars and remembers the default one (only it is synchronised by delta query).
  qcp::ProviderFuture<std::vector<qcs::RemoteCalendar>> list_calendars() override;
  /// The default calendar by calendar-view delta (a `DeltaCursor` token), every other calendar by a full
  /// calendar-view listing of the window in spans of 1825 days (a `CalendarCursor` token whose ids give
  /// the removals). A token of another window answers Conflict, so that the engine starts again. The whole
  /// call is gathered before it answers; past 1000 page links (a delta pass or a span) or 100000 events it
  /// fails with the invalid-response error, and any failure answers nothing of what was read.
  qcp::ProviderFuture<qcs::EventChanges> sync_events(RemoteRef calendar,
                                                     std::optional<std::string> checkpoint,
                                                     qcs::DateRange range) override;
  /// The event as iCalendar text; a series master is refused (Unsupported "Microsoft recurring series
  /// export").
  qcp::ProviderFuture<std::string> fetch_event(RemoteRef event) override;
  /// The text for a transfer; refused for an event with attachments or a series master, and for an
  /// occurrence or exception of a series, whose text would carry one instance only.
  qcp::ProviderFuture<std::string> export_event(RemoteRef event) override;
  /// Creates (at most once per calendar and UID, through "calendar-create:" records; an event deleted on
  /// the server since is made again) or updates an event from iCalendar text. Zone definitions and CLASS
  /// are accepted (times go in UTC, CLASS becomes the sensitivity); what Graph cannot carry out
  /// faithfully (recurrence, attachments, several reminders, invitations it would send unasked, another
  /// organizer) is refused with Unsupported before anything is written.
  qcp::ProviderFuture<RemoteRef> save_event(RemoteRef calendar, std::string ical,
                                            std::optional<RemoteRef> existing, bool send_scheduling) override;
  qcp::ProviderFuture<void> delete_event(RemoteRef event, bool send_scheduling) override;
  qcp::ProviderFuture<void> respond_to_invitation(RemoteRef event,
                                                  quillpost_contracts::model::PartStat answer,
                                                  std::optional<std::string> comment) override;
  qcp::ProviderFuture<std::vector<qcs::FreeBusy>> free_busy(std::vector<std::string> attendees,
                                                            qcs::DateRange range) override;
  /// The event of `calendar` that already carries `uid` in the program's UID property (nothing written; two
  /// such events answer Conflict), else a creation through `save_event` without invitations. A text that is
  /// not one event with that UID is an invalid response; a meeting with attendees is refused.
  qcp::ProviderFuture<quillpost_contracts::support::ImportOutcome> import_event(RemoteRef calendar,
                                                                                std::string ical,
                                                                                std::string uid) override;
  /// Every item of a collection, page after page (at most 1000 page links and 100000 items; past them
  /// the invalid-response error).
  qcp::ProviderFuture<std::vector<nlohmann::json>> collect_collection(Url first);
  /// One walk over a collection's pages. `first` is the address every link is checked against; `next` the
  /// page to read, none once the last was read; a `delta` walk ends with a delta link (`delta_link`, as
  /// checked), any other walk with a page without a next link.
  struct PageWalk {
    Url first;
    std::optional<Url> next;
    bool delta = false;
    std::set<std::string> visited;
    std::uint64_t items = 0;
    std::optional<std::string> delta_link;
  };
  /// Reads the walk's next page and answers its "value" array. Errors: the invalid-response error past 1000
  /// page links or (not for a delta walk) 100000 items, for a repeated link, a page without a "value"
  /// array, a bad or missing link; the request's.
  qcp::ProviderFuture<nlohmann::json> next_page(PageWalk* walk);
  /// One event with the program's UID property.
  qcp::ProviderFuture<nlohmann::json> get_event_with_uid(RemoteRef event);

 private:
  /// Where a folder read continues: the first page without a token, else the token's checked link, with
  /// the pages and items the walk read before.
  std::expected<Url, ProviderError> resume_at(const std::optional<std::string>& token,
                                              const RemoteRef& folder, const Url& first_page) const;
  qcp::ProviderFuture<qcs::EventChanges> sync_calendar_delta(RemoteRef calendar,
                                                             std::optional<std::string> token,
                                                             qcs::DateRange range);
  qcp::ProviderFuture<qcs::EventChanges> sync_calendar_view(RemoteRef calendar,
                                                            std::optional<std::string> token,
                                                            qcs::DateRange range);

  LocalId account_;
  std::string user_id_;
  std::shared_ptr<TokenSource> tokens_;
  std::shared_ptr<quillpost_net::http::HttpClient> http_;
  Url root_;
  bool full_access_;
  std::shared_ptr<qcp::ProviderStateStore> state_;
  quillpost_platform::AsyncMutex submission_lock_;
  // The default calendar's id from the last listing; held only to copy the value in or out.
  mutable std::shared_mutex default_calendar_lock_;
  std::optional<std::string> default_calendar_;
};

/// Reads whom a token source's tokens belong to, as the Graph user id and the address ("me", as
/// `fetch_identity` reads it). Each call builds a read-only provider for that one read and drops it, so
/// that the profile check of a sign-in or a token refresh maps Graph's answers as every Graph read does.
/// Errors: those of `fetch_identity`; the invalid-response error when no provider can be built.
using IdentityReader = std::function<qcp::ProviderFuture<std::pair<std::string, std::string>>(
    std::shared_ptr<TokenSource> tokens)>;
IdentityReader identity_reader(boost::asio::any_io_executor executor, GraphOptions options = {});

/// The largest draft uploaded, and the largest raw message downloaded.
inline constexpr std::uint64_t kLargestDraft = 3000000;
inline constexpr std::uint64_t kLargestDownload = 104857600;

namespace submission {
/// The lower-cased To and Cc addresses of a message, sorted, without repeats.
std::vector<std::string> header_recipient_set(const std::vector<quillpost_contracts::model::Address>& to,
                                              const std::vector<quillpost_contracts::model::Address>& cc);
/// Whether every member of the header set equals an envelope recipient, compared the same way (lower case).
bool envelope_covers_headers(const std::vector<std::string>& header_set,
                             const std::vector<std::string>& envelope);
/// The envelope recipients whose lower-cased form is not in the header set, in envelope order.
std::vector<std::string> bcc_recipients(const std::vector<std::string>& header_set,
                                        const std::vector<std::string>& envelope);
}  // namespace submission

}  // namespace quillpost_graph
