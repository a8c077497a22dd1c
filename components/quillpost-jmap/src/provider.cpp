// The JMAP account provider: connection and session, folders, messages, drafts, submission and push.

#include "quillpost_jmap/provider.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "calendar.hpp"
#include "mail.hpp"
#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_contracts/provider/contacts_provider.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_contracts/provider/tasks_provider.hpp"
#include "quillpost_jmap/transport.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/mpsc.hpp"
#include "quillpost_platform/result.hpp"
#include "workspace.hpp"

namespace quillpost_jmap {

namespace {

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

ProviderError protocol(std::string text) { return ProviderError::protocol(std::move(text)); }

// A session that grants it keeps contacts and tasks in DAV collections on its origin.
constexpr std::string_view kContactsCapability = "urn:ietf:params:jmap:contacts";

std::optional<quillpost_contracts::model::FolderRole> role_of(const std::optional<std::string>& role) {
  using quillpost_contracts::model::FolderRole;
  if (!role) return std::nullopt;
  static const std::map<std::string, FolderRole> kRoles = {
      {"inbox", FolderRole::Inbox}, {"drafts", FolderRole::Drafts},   {"sent", FolderRole::Sent},
      {"junk", FolderRole::Junk},   {"trash", FolderRole::Trash},     {"archive", FolderRole::Archive},
      {"all", FolderRole::All},     {"flagged", FolderRole::Flagged}, {"important", FolderRole::Important}};
  auto it = kRoles.find(*role);
  if (it == kRoles.end()) return std::nullopt;
  return it->second;
}

void withhold_rights(RemoteFolder& folder) {
  folder.can_write = folder.can_mark_seen = folder.can_mark_keywords = folder.can_add_items = false;
  folder.can_submit = folder.can_remove_items = folder.can_create_child = folder.can_rename = false;
  folder.can_delete = false;
}

// The shared-folder root and each shared account's folder: listed, never held on the server.
RemoteFolder virtual_folder(RemoteRef remote, std::string name, std::string path,
                            std::optional<RemoteRef> parent, std::optional<std::string> owner) {
  RemoteFolder folder;
  folder.remote = std::move(remote);
  folder.name = std::move(name);
  folder.full_path = std::move(path);
  folder.parent = std::move(parent);
  folder.owner = std::move(owner);
  folder.is_shared = true;
  folder.is_virtual = true;
  withhold_rights(folder);
  return folder;
}

bool right(const mail::WireMailbox& mailbox, const char* name) {
  auto it = mailbox.rights.find(name);
  return it == mailbox.rights.end() || it->second;
}

// Whitespace, control characters and the at sign rule of envelope addresses.
bool valid_envelope_address(std::string_view text) {
  if (text.empty() || text.find('@') == std::string_view::npos) return false;
  if (text.front() == ' ' || text.back() == ' ' || text.front() == '\t' || text.back() == '\t') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return false;
  }
  return true;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The server's event stream: each "state" event naming one of the session's accounts is a notice.
// An event stream is only what says so: exactly "text/event-stream" before any parameters. A server that
// cannot push (Cyrus without WebSockets answers 204 No Content) must not pass for an open channel.
bool event_stream_type(const quillpost_net::http::HttpResponseHead& head) {
  auto value = head.headers.first("Content-Type");
  if (!value) return false;
  if (!std::ranges::all_of(*value, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); })) return false;
  return std::string_view(*value).substr(0, value->find(';')) == "text/event-stream";
}

class JmapPushStream final : public PushStream {
 public:
  struct Shared {
    std::optional<quillpost_platform::MpscSender<std::expected<std::optional<PushNotice>, ProviderError>>>
        sender;
    boost::asio::cancellation_signal cancel;
    std::string line_buffer;
    std::string event_name;
    std::string event_data;
    std::set<std::string> accounts;
    bool failed = false;

    void deliver(std::expected<std::optional<PushNotice>, ProviderError> item) {
      if (sender) (void)sender->try_send(std::move(item));
    }
    // Reads the stream line by line; false stops the transfer.
    bool feed(std::string_view data) {
      line_buffer.append(data);
      std::size_t pos;
      while ((pos = line_buffer.find('\n')) != std::string::npos) {
        std::string line = line_buffer.substr(0, pos);
        line_buffer.erase(0, pos + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 65536) return fail();
        if (line.empty()) {
          dispatch();
          continue;
        }
        if (line.starts_with("event:")) {
          event_name = line.substr(line.size() > 6 && line[6] == ' ' ? 7 : 6);
        } else if (line.starts_with("data:")) {
          if (!event_data.empty()) event_data.push_back('\n');
          event_data += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
          if (event_data.size() > 65536) return fail();
        }
      }
      if (line_buffer.size() > 65536) return fail();
      return true;
    }
    bool fail() {
      failed = true;
      deliver(std::unexpected(ProviderError::protocol("JMAP push event is too large")));
      return false;
    }
    void dispatch() {
      std::string name = std::exchange(event_name, {});
      std::string data = std::exchange(event_data, {});
      if (name != "state" && !(name.empty() && !data.empty())) return;
      Json value = Json::parse(data, nullptr, false);
      if (value.is_discarded() || !value.is_object() || !value.contains("changed") ||
          !value["changed"].is_object())
        return;
      for (const auto& [account, types] : value["changed"].items()) {
        if (!accounts.contains(account) || !types.is_object()) continue;
        if (types.contains("Email") || types.contains("Mailbox") || types.contains("Thread")) {
          deliver(std::optional<PushNotice>(PushNotice{}));
          return;
        }
      }
    }
  };

  JmapPushStream(
      std::shared_ptr<Shared> shared,
      quillpost_platform::MpscReceiver<std::expected<std::optional<PushNotice>, ProviderError>> receiver,
      boost::asio::strand<boost::asio::any_io_executor> strand)
      : shared_(std::move(shared)), receiver_(std::move(receiver)), strand_(std::move(strand)) {}

  ~JmapPushStream() override {
    boost::asio::post(strand_,
                      [shared = shared_] { shared->cancel.emit(boost::asio::cancellation_type::all); });
  }

  boost::asio::awaitable<std::expected<std::optional<PushNotice>, ProviderError>> next() override {
    if (ended_) co_return std::optional<PushNotice>();
    auto item = co_await receiver_.recv();
    if (!item) {
      ended_ = true;
      co_return std::optional<PushNotice>();
    }
    if (!*item || !**item) ended_ = true;
    co_return std::move(*item);
  }

 private:
  std::shared_ptr<Shared> shared_;
  quillpost_platform::MpscReceiver<std::expected<std::optional<PushNotice>, ProviderError>> receiver_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  bool ended_ = false;
};

// The event stream's one request, until it ends; its end or failure is delivered to the stream's reader.
boost::asio::awaitable<void> run_push_channel(std::shared_ptr<quillpost_net::http::HttpClient> client,
                                              quillpost_net::http::HttpRequest request,
                                              std::shared_ptr<JmapPushStream::Shared> shared) {
  auto done = co_await client->send(std::move(request));
  if (!shared->failed) {
    if (done) {
      // The channel never ends quietly: its end is a failure the caller retries after a pause.
      shared->deliver(std::unexpected(ProviderError::network("Mail push connection closed")));
    } else if (done.error().kind != quillpost_net::http::HttpErrorKind::Cancelled) {
      shared->deliver(std::unexpected(transport::map_transport_error(done.error(), 65536)));
    }
  }
  shared->sender.reset();
}

class JmapProvider final : public quillpost_contracts::provider::AccountProvider,
                           public quillpost_contracts::provider::MailProvider,
                           public quillpost_contracts::provider::CalendarProvider,
                           public quillpost_contracts::provider::ContactsProvider,
                           public quillpost_contracts::provider::TasksProvider {
 public:
  explicit JmapProvider(std::optional<LocalId> account) : account_(account.value_or(LocalId{})) {}

  quillpost_contracts::model::AccountKind kind() const override {
    return quillpost_contracts::model::AccountKind::Corvane;
  }

  boost::asio::awaitable<std::optional<std::string>> server_host() override {
    auto current = published();
    if (!current) co_return std::nullopt;
    co_return current->api_url.host;
  }

  ProviderFuture<quillpost_contracts::support::ConnectionProbe> connect(
      quillpost_contracts::support::Credentials credentials,
      quillpost_contracts::support::AccountSettings settings) override {
    auto guard = co_await draft_lock_.lock();
    if (!guard) co_return std::unexpected(ProviderError::network("Connection cancelled"));
    QP_CO_CHECK(transport::validate_credentials(credentials));
    const std::string* configured = settings.endpoint("jmap_session_url");
    if (!configured) co_return std::unexpected(protocol("JMAP session URL is not configured"));
    auto session_url = QP_CO_TRY(transport::parse_https_endpoint(*configured));
    auto executor = co_await boost::asio::this_coro::executor;
    auto client = QP_CO_TRY(transport::build_https_client(executor));
    quillpost_net::http::HttpRequest request;
    request.url = session_url.href();
    request.headers.set("Accept", "application/json");
    request.max_body_bytes = transport::kResponseLimit;
    // The session URL's origin is the only one credentials go to before the session names any other.
    QP_CO_CHECK(transport::apply_credentials(request, credentials, {transport::url_origin(session_url)}));
    QP_CO_LET(auto response,
              transport::send_with_retry(client, std::move(request), transport::kResponseLimit));
    auto document = QP_CO_TRY(transport::read_json_response(response));
    auto parsed = QP_CO_TRY(transport::parse_session(document, session_url, settings));
    parsed.credentials = std::move(credentials);
    parsed.client = std::move(client);
    auto session = std::make_shared<const JmapSession>(std::move(parsed));
    // Contacts and tasks live in DAV collections on the session's origin; an account whose discovery fails
    // still connects, without them.
    DavHoldings holdings;
    if (transport::has_capability(*session, kContactsCapability)) {
      auto collections = co_await dav::discover_dav_collections(session);
      if (collections) {
        for (const auto& collection : *collections) {
          holdings.contacts = holdings.contacts || collection.contacts;
          holdings.tasks = holdings.tasks || collection.tasks;
        }
      }
    }
    quillpost_contracts::support::ConnectionProbe probe;
    probe.capabilities = capability_set(*session, holdings);
    if (transport::has_capability(*session, transport::kSubmissionCapability)) {
      QP_CO_LET(auto identities, get_identities(session));
      for (const auto& identity : identities) {
        quillpost_contracts::model::Identity entry;
        entry.name = identity.name;
        entry.email = identity.email;
        probe.identities.push_back(std::move(entry));
      }
      if (!probe.identities.empty()) probe.identities.front().is_default = true;
    }
    {
      std::lock_guard lock(mutex_);
      session_ = session;
      holdings_ = holdings;
    }
    co_return probe;
  }

  boost::asio::awaitable<CapabilitySet> capabilities() override {
    auto current = published();
    if (!current) co_return CapabilitySet{};
    co_return capability_set(*current, holdings());
  }

  quillpost_contracts::provider::MailProvider* mail() override { return this; }

  // Calendars are offered by sessions that grant them; before the account is opened the operations ask for
  // a sign-in.
  quillpost_contracts::provider::CalendarProvider* calendar() override {
    auto current = published();
    if (current && !transport::has_capability(*current, transport::kCalendarsCapability)) return nullptr;
    return this;
  }

  // Contacts and tasks: offered when the account's DAV collections hold them; before the account is opened
  // the operations ask for a sign-in.
  quillpost_contracts::provider::ContactsProvider* contacts() override {
    if (published() && !holdings().contacts) return nullptr;
    return this;
  }
  quillpost_contracts::provider::TasksProvider* tasks() override {
    if (published() && !holdings().tasks) return nullptr;
    return this;
  }

  ProviderFuture<std::vector<quillpost_contracts::support::RemoteAddressBook>> list_address_books() override {
    auto context = QP_CO_TRY(workspace_context());
    co_return co_await workspace::list_address_books(std::move(context));
  }

  ProviderFuture<quillpost_contracts::support::ContactChanges> sync_contacts(
      RemoteRef address_book, std::optional<std::string> checkpoint) override {
    auto context = QP_CO_TRY(workspace_context());
    co_return co_await workspace::sync_contacts(std::move(context), std::move(address_book),
                                                std::move(checkpoint));
  }

  ProviderFuture<std::string> fetch_contact(RemoteRef contact) override {
    return export_contact(std::move(contact));
  }

  ProviderFuture<RemoteRef> save_contact(RemoteRef address_book, std::string vcard,
                                         std::optional<RemoteRef> existing) override {
    auto context = QP_CO_TRY(workspace_context());
    co_return co_await workspace::save_contact(std::move(context), std::move(address_book), std::move(vcard),
                                               std::move(existing));
  }

  ProviderFuture<void> delete_contact(RemoteRef contact) override {
    auto context = QP_CO_TRY(workspace_context());
    co_return co_await workspace::delete_contact(std::move(context), std::move(contact));
  }

  ProviderFuture<std::vector<quillpost_contracts::support::DirectoryEntry>> search_directory(
      std::string, std::uint32_t) override {
    co_return std::unexpected(ProviderError::unsupported("DAV directory search"));
  }

  ProviderFuture<std::string> export_contact(RemoteRef contact) override {
    auto context = QP_CO_TRY(workspace_context());
    co_return co_await workspace::fetch_contact(std::move(context), std::move(contact));
  }

  ProviderFuture<RemoteRef> import_contact(RemoteRef address_book, std::string vcard,
                                           std::string uid) override {
    auto context = QP_CO_TRY(workspace_context());
    co_return co_await workspace::import_contact(std::move(context), std::move(address_book),
                                                 std::move(vcard), std::move(uid));
  }

  ProviderFuture<std::vector<quillpost_contracts::support::RemoteTaskList>> list_task_lists() override {
    auto context = QP_CO_TRY(workspace_context());
    co_return co_await workspace::list_task_lists(std::move(context));
  }

  ProviderFuture<quillpost_contracts::support::TaskChanges> sync_tasks(
      RemoteRef task_list, std::optional<std::string> checkpoint) override {
    auto context = QP_CO_TRY(workspace_context());
    co_return co_await workspace::sync_tasks(std::move(context), std::move(task_list), std::move(checkpoint));
  }

  ProviderFuture<std::string> fetch_task(RemoteRef task) override {
    auto context = QP_CO_TRY(workspace_context());
    co_return co_await workspace::fetch_task(std::move(context), std::move(task));
  }

  ProviderFuture<RemoteRef> create_task(RemoteRef task_list, std::string vtodo) override {
    auto context = QP_CO_TRY(workspace_context());
    co_return co_await workspace::create_task(std::move(context), std::move(task_list), std::move(vtodo));
  }

  ProviderFuture<RemoteRef> update_task(RemoteRef task_list, std::string vtodo, RemoteRef task) override {
    auto context = QP_CO_TRY(workspace_context());
    co_return co_await workspace::save_task(std::move(context), std::move(task_list), std::move(vtodo),
                                            std::move(task));
  }

  ProviderFuture<void> delete_task(RemoteRef task) override {
    auto context = QP_CO_TRY(workspace_context());
    co_return co_await workspace::delete_task(std::move(context), std::move(task));
  }

  ProviderFuture<std::vector<quillpost_contracts::support::RemoteCalendar>> list_calendars() override {
    auto session = QP_CO_TRY(current_session());
    calendar::Context context{account_, session};
    co_return co_await calendar::list_calendars(std::move(context));
  }

  ProviderFuture<quillpost_contracts::support::EventChanges> sync_events(
      RemoteRef calendar, std::optional<std::string> checkpoint,
      quillpost_contracts::support::DateRange range) override {
    auto session = QP_CO_TRY(current_session());
    calendar::Context context{account_, session};
    co_return co_await calendar::sync_events(std::move(context), std::move(calendar), std::move(checkpoint),
                                             range);
  }

  ProviderFuture<std::string> fetch_event(RemoteRef event) override {
    auto session = QP_CO_TRY(current_session());
    calendar::Context context{account_, session};
    co_return co_await calendar::fetch_event(std::move(context), std::move(event));
  }

  ProviderFuture<RemoteRef> save_event(RemoteRef calendar, std::string ical,
                                       std::optional<RemoteRef> existing, bool send_scheduling) override {
    QP_CO_LET(auto write, calendar_write());
    co_return co_await calendar::write_event(std::move(write.context), std::move(calendar), std::move(ical),
                                             std::move(existing), send_scheduling);
  }

  ProviderFuture<void> delete_event(RemoteRef event, bool send_scheduling) override {
    QP_CO_LET(auto write, calendar_write());
    co_return co_await calendar::delete_event(std::move(write.context), std::move(event), send_scheduling);
  }

  ProviderFuture<void> respond_to_invitation(RemoteRef, quillpost_contracts::model::PartStat,
                                             std::optional<std::string>) override {
    co_return std::unexpected(ProviderError::unsupported("Calendar invitation replies"));
  }

  ProviderFuture<std::vector<quillpost_contracts::support::FreeBusy>> free_busy(
      std::vector<std::string>, quillpost_contracts::support::DateRange) override {
    co_return std::unexpected(ProviderError::unsupported("Calendar availability"));
  }

  ProviderFuture<std::string> export_event(RemoteRef event) override { return fetch_event(std::move(event)); }

  ProviderFuture<RemoteRef> import_event(RemoteRef calendar, std::string ical, std::string uid) override {
    QP_CO_LET(auto write, calendar_write());
    co_return co_await calendar::import_event(std::move(write.context), std::move(calendar), std::move(ical),
                                              std::move(uid));
  }

  ProviderFuture<std::optional<RemoteRef>> import_transfer_event(
      RemoteRef calendar, quillpost_contracts::support::EventTransfer transfer) override {
    QP_CO_LET(auto write, calendar_write());
    co_return co_await calendar::import_transfer_event(std::move(write.context), std::move(calendar),
                                                       std::move(transfer));
  }

  // Folders.

  // The folders of every mail account of the session: the user's own accounts first, then, under one
  // "Shared Folders" folder, a folder per shared account holding that account's mailboxes with the rights the
  // server grants there.
  ProviderFuture<std::vector<RemoteFolder>> list_folders() override {
    auto session = QP_CO_TRY(current_session());
    std::vector<RemoteFolder> folders;
    const RemoteRef root{account_, "jv:shared", std::nullopt};
    bool root_listed = false;
    for (const auto& entry : session->accounts) {
      QP_CO_LET(auto mailboxes, mail::get_mailboxes(session, entry.id));
      std::map<std::string, const mail::WireMailbox*> by_id;
      for (const auto& mailbox : mailboxes) by_id[mailbox.id] = &mailbox;
      if (by_id.size() != mailboxes.size()) co_return std::unexpected(protocol("Duplicate remote folders"));
      const bool shared = !entry.personal;
      std::optional<RemoteRef> account_folder;
      if (shared) {
        if (!root_listed) {
          folders.push_back(
              virtual_folder(root, "Shared Folders", "Shared Folders", std::nullopt, std::nullopt));
          root_listed = true;
        }
        account_folder = RemoteRef{account_, "jv:" + std::to_string(entry.id.size()) + ":" + entry.id, {}};
        folders.push_back(
            virtual_folder(*account_folder, entry.name, "Shared Folders/" + entry.name, root, entry.name));
      }
      for (const auto& mailbox : mailboxes) {
        RemoteFolder folder;
        folder.remote = {account_, encode_remote_id(entry.id, mailbox.id), std::nullopt};
        folder.name = mailbox.name;
        std::string path = mailbox.name;
        std::set<std::string> visited{mailbox.id};
        for (auto parent = mailbox.parent_id; parent;) {
          auto it = by_id.find(*parent);
          if (it == by_id.end() || !visited.insert(*parent).second) break;
          path = it->second->name + "/" + path;
          parent = it->second->parent_id;
        }
        folder.full_path = shared ? "Shared Folders/" + entry.name + "/" + path : std::move(path);
        if (mailbox.parent_id) {
          folder.parent = RemoteRef{account_, encode_remote_id(entry.id, *mailbox.parent_id), {}};
        } else {
          folder.parent = account_folder;
        }
        folder.counts.total = static_cast<decltype(folder.counts.total)>(mailbox.total);
        folder.counts.unread = static_cast<decltype(folder.counts.unread)>(mailbox.unread);
        if (shared) {
          // Only what the owner granted: a right the server does not name is not held.
          auto granted = [&mailbox](const char* name) {
            auto it = mailbox.rights.find(name);
            return it != mailbox.rights.end() && it->second;
          };
          folder.is_shared = true;
          folder.owner = entry.name;
          folder.shared_role = role_of(mailbox.role);
          folder.can_mark_seen = granted("maySetSeen");
          folder.can_mark_keywords = granted("maySetKeywords");
          folder.can_add_items = granted("mayAddItems");
          folder.can_submit = granted("maySubmit");
          folder.can_remove_items = granted("mayRemoveItems");
          folder.can_create_child = granted("mayCreateChild");
          folder.can_rename = granted("mayRename");
          folder.can_delete = granted("mayDelete");
          folder.can_write = folder.can_add_items || folder.can_remove_items || folder.can_create_child ||
                             folder.can_rename || folder.can_delete;
          folder.is_subscribed = mailbox.subscribed && granted("mayReadItems");
        } else {
          folder.can_write = right(mailbox, "mayAddItems") && right(mailbox, "mayRemoveItems");
          folder.can_mark_seen = right(mailbox, "maySetSeen");
          folder.can_mark_keywords = right(mailbox, "maySetKeywords");
          folder.can_add_items = right(mailbox, "mayAddItems");
          folder.can_submit = right(mailbox, "maySubmit");
          folder.can_remove_items = right(mailbox, "mayRemoveItems");
          folder.can_create_child = right(mailbox, "mayCreateChild");
          folder.can_rename = right(mailbox, "mayRename");
          folder.can_delete = right(mailbox, "mayDelete") && !mailbox.role;
          folder.is_subscribed = mailbox.subscribed;
          folder.role = role_of(mailbox.role);
        }
        if (entry.read_only) withhold_rights(folder);
        folders.push_back(std::move(folder));
      }
    }
    co_return folders;
  }

  std::optional<quillpost_contracts::support::ServerIdUpgrade> server_id_upgrade(
      const std::vector<RemoteFolder>& listed) const override {
    return folder_id_upgrade(listed);
  }

  ProviderFuture<RemoteFolder> create_folder(std::optional<RemoteRef> parent, std::string name) override {
    QP_CO_CHECK(mail::validate_folder_name(name));
    auto session = QP_CO_TRY(writable());
    std::string account = session->primary_account_id;
    Json mailbox{{"name", name}, {"parentId", nullptr}, {"isSubscribed", true}};
    if (parent) {
      auto resolved = QP_CO_TRY(resolve(*session, *parent));
      account = resolved.account_id;
      mailbox["parentId"] = resolved.object_id;
    }
    Json arguments{{"create", Json{{"qp", mailbox}}}};
    QP_CO_LET(auto result, transport::call_method(session, account, "Mailbox/set", {}, std::move(arguments)));
    QP_CO_CHECK(mail::confirm_set_result(result, "created", "notCreated", "qp", false));
    auto id = QP_CO_TRY(required_result_field(result["created"]["qp"], "id"));
    // The folder as the listing shows it: its path below its parents (or below "Shared Folders"), its
    // rights and role.
    const std::string created = encode_remote_id(account, id);
    QP_CO_LET(auto listed, list_folders());
    for (RemoteFolder& folder : listed) {
      if (folder.remote.remote_id == created) co_return std::move(folder);
    }
    co_return std::unexpected(ProviderError::not_found());
  }

  ProviderFuture<std::optional<RemoteFolder>> rename_folder(RemoteRef folder, std::string new_name) override {
    auto session = QP_CO_TRY(writable());
    auto resolved = QP_CO_TRY(resolve(*session, folder));
    QP_CO_CHECK(mail::validate_folder_name(new_name));
    Json arguments{{"update", Json{{resolved.object_id, Json{{"name", new_name}}}}}};
    QP_CO_LET(auto result,
              transport::call_method(session, resolved.account_id, "Mailbox/set", {}, std::move(arguments)));
    QP_CO_CHECK(mail::confirm_set_result(result, "updated", "notUpdated", resolved.object_id, false));
    co_return std::optional<RemoteFolder>();
  }

  ProviderFuture<void> delete_folder(RemoteRef folder) override {
    auto session = QP_CO_TRY(writable());
    auto resolved = QP_CO_TRY(resolve(*session, folder));
    QP_CO_LET(auto mailboxes, mail::get_mailboxes(session, resolved.account_id));
    for (const auto& mailbox : mailboxes)
      if (mailbox.id == resolved.object_id && mailbox.role)
        co_return std::unexpected(protocol("Role folders cannot be deleted"));
    Json arguments{{"destroy", Json::array({resolved.object_id})}, {"onDestroyRemoveEmails", false}};
    QP_CO_LET(auto result,
              transport::call_method(session, resolved.account_id, "Mailbox/set", {}, std::move(arguments)));
    co_return mail::confirm_set_result(result, "destroyed", "notDestroyed", resolved.object_id, true);
  }

  // Synchronisation and reading.

  ProviderFuture<quillpost_contracts::support::MailChanges> sync_folder(
      RemoteRef folder, std::optional<std::string> checkpoint,
      quillpost_contracts::model::SyncWindow window) override {
    auto session = QP_CO_TRY(checked(folder));
    co_return co_await sync::sync_mailbox(session, account_, std::move(folder), std::move(checkpoint), window,
                                          std::nullopt);
  }

  ProviderFuture<quillpost_contracts::support::MailChanges> sync_folder_bounded(
      RemoteRef folder, std::optional<std::string> checkpoint,
      quillpost_contracts::support::SyncBound bound) override {
    auto session = QP_CO_TRY(checked(folder));
    co_return co_await sync::sync_mailbox(session, account_, std::move(folder), std::move(checkpoint),
                                          quillpost_contracts::model::SyncWindow::last_days(bound.days),
                                          bound.cutoff);
  }

  ProviderFuture<std::vector<quillpost_contracts::support::RemoteMessage>> fetch_headers(
      RemoteRef folder, std::vector<RemoteRef> messages) override {
    auto session = QP_CO_TRY(checked(folder));
    auto mailbox = QP_CO_TRY(resolve(*session, folder));
    std::vector<std::string> ids;
    for (const auto& message : messages) {
      auto resolved = QP_CO_TRY(resolve(*session, message));
      if (resolved.account_id == mailbox.account_id) ids.push_back(resolved.object_id);
    }
    std::vector<quillpost_contracts::support::RemoteMessage> out;
    if (ids.empty()) co_return out;
    QP_CO_LET(auto records, mail::get_email_records(session, mailbox.account_id, ids));
    for (const auto& record : records) {
      auto in = record.mailbox_ids.find(mailbox.object_id);
      if (in == record.mailbox_ids.end() || !in->second) continue;
      out.push_back(mail::message_from_email(record, account_, mailbox.account_id, folder));
    }
    co_return out;
  }

  ProviderFuture<std::string> fetch_raw_message(RemoteRef message) override {
    auto session = QP_CO_TRY(checked(message));
    auto resolved = QP_CO_TRY(resolve(*session, message));
    Json arguments{{"ids", Json::array({resolved.object_id})},
                   {"properties", Json::array({"id", "blobId", "size"})}};
    QP_CO_LET(auto result,
              transport::call_method(session, resolved.account_id, "Email/get", {}, std::move(arguments)));
    if (!result.contains("list") || !result["list"].is_array())
      co_return std::unexpected(protocol("JMAP result list is missing"));
    for (const Json& entry : result["list"]) {
      if (entry.value("id", Json()) != resolved.object_id) continue;
      auto blob = QP_CO_TRY(required_result_field(entry, "blobId"));
      std::uint64_t limit = transport::kBlobLimit;
      if (entry.contains("size") && entry["size"].is_number_unsigned())
        limit = std::min<std::uint64_t>(limit, entry["size"].get<std::uint64_t>());
      co_return co_await mail::download_blob(session, resolved.account_id, blob, limit);
    }
    co_return std::unexpected(ProviderError::not_found());
  }

  ProviderFuture<std::string> fetch_message_part(RemoteRef message, std::string part_id) override {
    auto session = QP_CO_TRY(checked(message));
    auto resolved = QP_CO_TRY(resolve(*session, message));
    Json arguments{{"ids", Json::array({resolved.object_id})},
                   {"properties", Json::array({"id", "attachments"})},
                   {"bodyProperties", Json::array({"partId", "blobId", "size"})}};
    QP_CO_LET(auto result,
              transport::call_method(session, resolved.account_id, "Email/get", {}, std::move(arguments)));
    if (!result.contains("list") || !result["list"].is_array())
      co_return std::unexpected(protocol("JMAP result list is missing"));
    for (const Json& entry : result["list"]) {
      if (!entry.is_object() || entry.value("id", Json()) != resolved.object_id) continue;
      auto parts = entry.find("attachments");
      if (parts == entry.end() || !parts->is_array()) break;
      for (const Json& part : *parts) {
        if (!part.is_object() || part.value("partId", Json()) != part_id) continue;
        auto blob = QP_CO_TRY(required_result_field(part, "blobId"));
        std::uint64_t limit = transport::kBlobLimit;
        if (part.contains("size") && part["size"].is_number_unsigned())
          limit = std::min<std::uint64_t>(limit, part["size"].get<std::uint64_t>());
        co_return co_await mail::download_blob(session, resolved.account_id, blob, limit);
      }
    }
    co_return std::unexpected(ProviderError::not_found());
  }

  ProviderFuture<std::vector<RemoteRef>> search(quillpost_contracts::support::SearchQuery query) override {
    if (query.limit == 0) co_return std::vector<RemoteRef>();
    auto session = QP_CO_TRY(current_session());
    co_return co_await mail::search_emails(session, account_, std::move(query));
  }

  // The message's bytes and state, with those candidate folders that hold it (in the given order).
  ProviderFuture<quillpost_contracts::support::MessageState> find_messages(
      RemoteRef message, std::vector<RemoteRef> candidate_folders) override {
    QP_CO_CHECK(validate(message));
    for (const auto& folder : candidate_folders) {
      QP_CO_CHECK(validate(folder));
    }
    auto session = QP_CO_TRY(current_session());
    auto resolved = QP_CO_TRY(resolve(*session, message));
    QP_CO_LET(auto records, mail::get_email_records(session, resolved.account_id,
                                                    std::vector<std::string>(1, resolved.object_id)));
    auto record = std::ranges::find(records, resolved.object_id, &mail::WireEmail::id);
    if (record == records.end()) co_return std::unexpected(ProviderError::not_found());
    quillpost_contracts::support::MessageState state;
    for (const auto& folder : candidate_folders) {
      // A candidate that names no mailbox of this session is simply not among the message's folders.
      auto mailbox = resolve_remote_id(*session, folder.remote_id);
      if (!mailbox || mailbox->account_id != resolved.account_id) continue;
      auto held = record->mailbox_ids.find(mailbox->object_id);
      if (held != record->mailbox_ids.end() && held->second) state.folders.push_back(folder);
    }
    QP_CO_LET(auto raw, mail::download_exact(session, resolved.account_id, record->blob_id, record->size));
    state.raw = std::move(raw);
    state.received_at = record->received_at;
    state.flags = mail::flags_from_keywords(record->keywords);
    state.keywords = mail::other_keywords(record->keywords);
    co_return state;
  }

  ProviderFuture<quillpost_contracts::support::MessageState> refresh_message_state(
      RemoteRef message) override {
    auto session = QP_CO_TRY(checked(message));
    auto resolved = QP_CO_TRY(resolve(*session, message));
    std::vector<std::string> ids(1, resolved.object_id);
    QP_CO_LET(auto records, mail::get_email_records(session, resolved.account_id, std::move(ids)));
    auto record = std::ranges::find(records, resolved.object_id, &mail::WireEmail::id);
    if (record == records.end()) co_return std::unexpected(ProviderError::not_found());
    std::uint64_t limit =
        std::min<std::uint64_t>(transport::kBlobLimit, std::max<std::uint64_t>(record->size, 1));
    QP_CO_LET(auto raw, mail::download_blob(session, resolved.account_id, record->blob_id, limit));
    quillpost_contracts::support::MessageState state;
    state.raw = std::move(raw);
    state.received_at = record->received_at;
    state.flags = mail::flags_from_keywords(record->keywords);
    state.keywords = mail::other_keywords(record->keywords);
    for (const auto& [mailbox, held] : record->mailbox_ids)
      if (held)
        state.folders.push_back(RemoteRef{account_, encode_remote_id(resolved.account_id, mailbox), {}});
    co_return state;
  }

  // Email/get of the id and its mailboxes alone: no body, no blob.
  ProviderFuture<std::vector<RemoteRef>> locate_message(RemoteRef message) override {
    auto session = QP_CO_TRY(checked(message));
    auto resolved = QP_CO_TRY(resolve(*session, message));
    Json arguments{{"ids", Json::array({resolved.object_id})},
                   {"properties", Json::array({"id", "mailboxIds"})}};
    QP_CO_LET(auto result,
              transport::call_method(session, resolved.account_id, "Email/get", {}, std::move(arguments)));
    const auto list = result.find("list");
    if (list == result.end() || !list->is_array())
      co_return std::unexpected(protocol("Invalid Email/get response"));
    for (const auto& record : *list) {
      const auto id = record.find("id");
      if (!record.is_object() || id == record.end() || *id != resolved.object_id) continue;
      const auto mailboxes = record.find("mailboxIds");
      if (mailboxes == record.end() || !mailboxes->is_object())
        co_return std::unexpected(protocol("Invalid Email/get response"));
      std::vector<RemoteRef> held;
      for (const auto& [mailbox, in] : mailboxes->items())
        if (in == true)
          held.push_back(RemoteRef{account_, encode_remote_id(resolved.account_id, mailbox), {}});
      co_return held;
    }
    co_return std::unexpected(ProviderError::not_found());
  }

  // Imports and draft saves of the account run one after another, under the draft lock.
  ProviderFuture<quillpost_contracts::support::ImportOutcome> import_message(
      RemoteRef folder, quillpost_contracts::support::MessageImport item) override {
    QP_CO_CHECK(validate(folder));
    auto guard = co_await draft_lock_.lock();
    if (!guard) co_return std::unexpected(ProviderError::network("Import cancelled"));
    auto session = QP_CO_TRY(writable());
    auto target = QP_CO_TRY(resolve(*session, folder));
    co_return co_await mail::import_email(session, std::move(folder), std::move(target), std::move(item),
                                          std::nullopt, false);
  }

  // Changes.

  ProviderFuture<void> set_flags(std::vector<RemoteRef> messages,
                                 quillpost_contracts::support::FlagsPatch patch) override {
    Json body = mail::flags_patch(patch);
    std::function<Json(const std::string&)> same = [body](const std::string&) { return body; };
    auto done = co_await patch_messages(std::move(messages), std::move(same));
    co_return done;
  }

  ProviderFuture<void> set_keywords(std::vector<RemoteRef> messages, std::vector<std::string> add,
                                    std::vector<std::string> remove) override {
    Json body = Json::object();
    for (const auto& keyword : add) {
      auto valid = QP_CO_TRY(mail::validate_keyword(keyword));
      body["keywords/" + mail::escape_pointer(valid)] = true;
    }
    for (const auto& keyword : remove) {
      auto valid = QP_CO_TRY(mail::validate_keyword(keyword));
      body["keywords/" + mail::escape_pointer(valid)] = nullptr;
    }
    std::function<Json(const std::string&)> same = [body](const std::string&) { return body; };
    auto done = co_await patch_messages(std::move(messages), std::move(same));
    co_return done;
  }

  ProviderFuture<std::vector<RemoteRef>> move_messages(std::vector<RemoteRef> messages,
                                                       RemoteRef target) override {
    co_return co_await place_messages(std::move(messages), std::move(target), true);
  }

  ProviderFuture<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages,
                                                       RemoteRef target) override {
    co_return co_await place_messages(std::move(messages), std::move(target), false);
  }

  ProviderFuture<void> delete_messages(std::vector<RemoteRef> messages, bool permanent) override {
    auto session = QP_CO_TRY(writable());
    std::map<std::string, std::vector<std::string>> by_account;
    for (const auto& message : messages) {
      auto resolved = QP_CO_TRY(resolve(*session, message));
      by_account[resolved.account_id].push_back(resolved.object_id);
    }
    for (auto& [account, ids] : by_account) {
      if (permanent) {
        auto done = co_await mail::destroy_emails(session, account, ids);
        if (!done) co_return done;
        continue;
      }
      QP_CO_LET(auto trash, mail::find_role_folder(session, account, "trash"));
      Json body{{"mailboxIds", Json{{trash, true}}}};
      std::function<Json(const std::string&)> same = [body](const std::string&) { return body; };
      auto done = co_await mail::update_emails(session, account, ids, std::move(same));
      if (!done) co_return done;
    }
    co_return std::expected<void, ProviderError>{};
  }

  ProviderFuture<RemoteRef> save_draft(RemoteRef folder, std::string raw,
                                       std::optional<RemoteRef> replaces) override {
    auto guard = co_await draft_lock_.lock();
    if (!guard) co_return std::unexpected(ProviderError::network("Draft saving cancelled"));
    auto session = QP_CO_TRY(writable());
    co_return co_await store_draft(session, std::move(folder), std::move(raw), std::move(replaces));
  }

  ProviderFuture<quillpost_contracts::support::SendReceipt> send_message(
      std::string raw, quillpost_contracts::support::SmtpEnvelope envelope, bool keep_in_sent) override {
    auto not_sent = [](ProviderError error) {
      return std::unexpected(std::move(error).with_transmission(Transmission::None));
    };
    if (!valid_envelope_address(envelope.from) || envelope.to.empty() || envelope.to.size() > 1000 ||
        !std::ranges::all_of(envelope.to, valid_envelope_address))
      co_return not_sent(protocol("Invalid send envelope"));
    auto session = writable();
    if (!session) co_return not_sent(std::move(session.error()));
    const SessionPtr s = *session;
    if (!transport::has_capability(*s, transport::kSubmissionCapability))
      co_return not_sent(ProviderError::unsupported("JMAP mail submission"));
    if (envelope.request_delivery_receipt && !supports_delivery_receipts(*s))
      co_return not_sent(
          ProviderError::unsupported("This JMAP server does not advertise delivery receipts (DSN)"));
    auto identities = co_await get_identities(s);
    if (!identities) co_return not_sent(std::move(identities.error()));
    std::optional<std::string> identity_id;
    for (const auto& identity : *identities) {
      if (equal_ignoring_ascii_case(identity.email, envelope.from)) {
        identity_id = identity.id;
        break;
      }
    }
    if (!identity_id) co_return not_sent(ProviderError::auth(AuthError::PermissionDenied));
    std::string sender_account = s->primary_account_id;
    for (const auto& entry : s->accounts) {
      if (!entry.personal && equal_ignoring_ascii_case(entry.name, envelope.from)) {
        sender_account = entry.id;
        break;
      }
    }
    const bool primary = sender_account == s->primary_account_id;
    auto drafts = co_await mail::find_role_folder(s, sender_account, "drafts");
    if (!drafts) co_return not_sent(std::move(drafts.error()));
    std::optional<std::string> sent;
    if (keep_in_sent) {
      auto found = co_await mail::find_role_folder(s, sender_account, "sent");
      if (!found) co_return not_sent(std::move(found.error()));
      sent = *found;
    }
    RemoteRef drafts_ref{account_, encode_remote_id(sender_account, *drafts), std::nullopt};
    std::expected<RemoteRef, ProviderError> draft = std::unexpected(ProviderError::conflict());
    {
      auto guard = co_await draft_lock_.lock();
      if (!guard) co_return not_sent(ProviderError::network("Sending cancelled"));
      draft = co_await store_draft(s, drafts_ref, std::move(raw), std::nullopt);
    }
    if (!draft) co_return not_sent(std::move(draft.error()));
    auto email = resolve(*s, *draft);
    if (!email) co_return not_sent(std::move(email.error()));
    Json patch = Json::object();
    if (sent) {
      patch["keywords/$draft"] = nullptr;
      patch["mailboxIds"] = Json{{*sent, true}};
    }
    Json mail_from{{"email", envelope.from}};
    Json rcpt_to = Json::array();
    for (const auto& recipient : envelope.to) {
      Json entry{{"email", recipient}};
      if (envelope.request_delivery_receipt) entry["parameters"] = Json{{"NOTIFY", "SUCCESS,FAILURE,DELAY"}};
      rcpt_to.push_back(std::move(entry));
    }
    if (envelope.request_delivery_receipt) mail_from["parameters"] = Json{{"RET", "HDRS"}};
    Json arguments{
        {"create", Json{{"qp", Json{{"identityId", *identity_id},
                                    {"emailId", email->object_id},
                                    {"envelope", Json{{"mailFrom", mail_from}, {"rcptTo", rcpt_to}}}}}}}};
    if (primary && sent) arguments["onSuccessUpdateEmail"] = Json{{"#qp", patch}};
    if (primary && !sent) arguments["onSuccessDestroyEmail"] = Json::array({"#qp"});
    const auto unknown = [] {
      return std::unexpected(
          ProviderError::protocol(
              "Submission status is unknown; check Sent before retrying to avoid duplicate delivery")
              .with_transmission(Transmission::Started));
    };
    std::vector<std::string> extra{std::string(transport::kSubmissionCapability)};
    auto result = co_await transport::call_method(s, s->primary_account_id, "EmailSubmission/set",
                                                  std::move(extra), std::move(arguments));
    if (!result) {
      if (result.error().kind() == quillpost_contracts::provider::ProviderErrorKind::Network)
        co_return unknown();
      co_return std::unexpected(std::move(result.error()));
    }
    const bool answered = (result->contains("created") && (*result)["created"].is_object() &&
                           (*result)["created"].contains("qp")) ||
                          (result->contains("notCreated") && (*result)["notCreated"].is_object() &&
                           (*result)["notCreated"].contains("qp"));
    // Without an answer for the submission the server may have taken it: the caller must not send again.
    if (!answered) co_return unknown();
    if (auto ok = mail::confirm_set_result(*result, "created", "notCreated", "qp", false); !ok) {
      if (ok.error().kind() == quillpost_contracts::provider::ProviderErrorKind::SenderForbidden)
        (void)co_await mail::destroy_emails(s, email->account_id,
                                            std::vector<std::string>(1, email->object_id));
      co_return std::unexpected(std::move(ok.error()).with_transmission(Transmission::None));
    }
    if (!primary) {
      // The message is submitted: a failed tidy-up leaves the draft where it is but never turns the send into
      // a failure that would make the caller submit it again.
      if (sent) {
        std::function<Json(const std::string&)> same = [patch](const std::string&) { return patch; };
        (void)co_await mail::update_emails(s, email->account_id,
                                           std::vector<std::string>(1, email->object_id), std::move(same));
      } else {
        (void)co_await mail::destroy_emails(s, email->account_id,
                                            std::vector<std::string>(1, email->object_id));
      }
    }
    quillpost_contracts::support::SendReceipt receipt;
    receipt.remote = *draft;
    co_return receipt;
  }

  ProviderFuture<std::optional<std::string>> migration_identity() override {
    auto session = QP_CO_TRY(current_session());
    Json identity = Json::array();
    identity.push_back(session->api_url.href());
    identity.push_back(session->primary_account_id);
    co_return identity.dump();
  }

  // A page of the folder, oldest first. The cursor is [folder remote id, query state, next position].
  // When the folder changed since the previous page the positions no longer mean what they meant (a
  // message placed before the position would be skipped, one taken away would shift the rest), so the
  // page is refused with Conflict and the caller starts the inventory again.
  ProviderFuture<quillpost_contracts::support::InventoryPage> migration_inventory_page(
      RemoteRef folder, std::optional<std::string> cursor) override {
    QP_CO_CHECK(validate(folder));
    std::uint64_t position = 0;
    std::optional<std::string> expected_state;
    if (cursor) {
      Json value = Json::parse(*cursor, nullptr, false);
      if (value.is_discarded() || !value.is_array() || value.size() != 3 || !value[0].is_string() ||
          !value[1].is_string() || !value[2].is_number_unsigned() ||
          value[0].get<std::string>() != folder.remote_id)
        co_return std::unexpected(ProviderError::conflict());
      expected_state = value[1].get<std::string>();
      position = value[2].get<std::uint64_t>();
    }
    auto session = QP_CO_TRY(current_session());
    auto mailbox = QP_CO_TRY(resolve(*session, folder));
    Json arguments{{"filter", Json{{"inMailbox", mailbox.object_id}}},
                   {"sort", Json::array({Json{{"property", "receivedAt"}, {"isAscending", true}}})},
                   {"position", position},
                   {"limit", 200},
                   {"calculateTotal", true}};
    QP_CO_LET(auto result, transport::call_method(session, mailbox.account_id, "Email/query", {}, arguments));
    auto state = QP_CO_TRY(required_result_field(result, "queryState"));
    if (expected_state && *expected_state != state) co_return std::unexpected(ProviderError::conflict());
    auto ids = QP_CO_TRY(read_id_list(result, "ids"));
    auto total_it = result.find("total");
    if (total_it == result.end() || !total_it->is_number_unsigned())
      co_return std::unexpected(protocol("Migration inventory total missing"));
    const std::uint64_t total = total_it->get<std::uint64_t>();
    const std::uint64_t reached = position + ids.size();
    if (ids.size() > 200 || reached > total || (ids.empty() && reached != total))
      co_return std::unexpected(protocol("Invalid migration inventory page"));
    quillpost_contracts::support::InventoryPage page;
    for (const auto& id : ids)
      page.items.push_back(RemoteRef{account_, encode_remote_id(mailbox.account_id, id), std::nullopt});
    if (reached < total) {
      Json next = Json::array();
      next.push_back(folder.remote_id);
      next.push_back(state);
      next.push_back(reached);
      page.next_cursor = next.dump();
    }
    co_return page;
  }

  ProviderFuture<std::unique_ptr<PushStream>> watch_push(std::vector<RemoteRef> folders) override {
    auto session = QP_CO_TRY(current_session());
    for (const auto& folder : folders) {
      QP_CO_CHECK(validate(folder));
    }
    auto url = QP_CO_TRY(transport::event_source_url(*session));
    quillpost_net::http::HttpRequest request;
    request.url = url.href();
    request.headers.set("Accept", "text/event-stream");
    request.timeout = std::chrono::seconds(3600);
    QP_CO_CHECK(transport::apply_credentials(request, session->credentials, session->trusted_origins));
    auto [sender, receiver] =
        quillpost_platform::mpsc_channel<std::expected<std::optional<PushNotice>, ProviderError>>(256);
    auto shared = std::make_shared<JmapPushStream::Shared>();
    shared->sender = std::move(sender);
    for (const auto& account : session->accounts) shared->accounts.insert(account.id);
    auto executor = co_await boost::asio::this_coro::executor;
    auto strand = boost::asio::make_strand(executor);
    quillpost_net::http::BodySink sink;
    sink.on_head = [shared](const quillpost_net::http::HttpResponseHead& head) {
      if (auto ok = transport::check_api_status(head, std::chrono::system_clock::now()); !ok) {
        shared->failed = true;
        shared->deliver(std::unexpected(std::move(ok.error())));
        return false;
      }
      if (!event_stream_type(head)) {
        shared->failed = true;
        shared->deliver(std::unexpected(protocol("Mail push endpoint returned an unexpected content type")));
        return false;
      }
      return true;
    };
    sink.on_data = [shared](std::string_view data) { return shared->feed(data); };
    request.sink = std::move(sink);
    boost::asio::co_spawn(strand, run_push_channel(session->client, std::move(request), shared),
                          boost::asio::bind_cancellation_slot(shared->cancel.slot(), boost::asio::detached));
    co_return std::make_unique<JmapPushStream>(shared, std::move(receiver), strand);
  }

 private:
  // A calendar write: the draft lock held (taken before the session), then the writable session.
  struct CalendarWrite {
    quillpost_platform::AsyncMutexGuard guard;
    calendar::Context context;
  };
  boost::asio::awaitable<std::expected<CalendarWrite, ProviderError>> calendar_write() {
    auto guard = co_await draft_lock_.lock();
    if (!guard) co_return std::unexpected(ProviderError::network("Connection cancelled"));
    auto session = QP_CO_TRY(writable());
    CalendarWrite write{std::move(*guard), calendar::Context{account_, session}};
    co_return write;
  }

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

  // The context of a contacts or tasks call: the published session (the read-only flag is judged by the
  // writes themselves).
  std::expected<workspace::Context, ProviderError> workspace_context() const {
    auto current = QP_TRY(current_session());
    return workspace::Context{account_, current};
  }

  std::expected<SessionPtr, ProviderError> writable() const {
    auto current = current_session();
    if (current && (*current)->read_only)
      return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
    return current;
  }

  std::expected<void, ProviderError> validate(const RemoteRef& ref) const {
    if (ref.account_id != account_ || ref.remote_id.empty())
      return std::unexpected(protocol("Invalid remote item ID"));
    return {};
  }

  std::expected<ResolvedId, ProviderError> resolve(const JmapSession& session, const RemoteRef& ref) const {
    QP_CHECK(validate(ref));
    return resolve_remote_id(session, ref.remote_id);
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

  static CapabilitySet capability_set(const JmapSession& session, DavHoldings holdings) {
    CapabilitySet set;
    set.mail = true;
    set.mail_import = !session.read_only;
    set.mail_push = true;
    set.server_threads = true;
    set.arbitrary_keywords = true;
    set.server_search = true;
    set.max_message_size = session.max_size_upload;
    set.folder_hierarchy = true;
    set.multi_folder_message = true;
    set.move_within_account = true;
    set.drafts_on_server = true;
    set.sent_on_server = transport::has_capability(session, transport::kSubmissionCapability);
    set.shared_mailboxes = session.accounts.size() > 1;
    set.calendar = transport::has_capability(session, transport::kCalendarsCapability);
    set.contacts = holdings.contacts;
    set.tasks = holdings.tasks;
    set.oauth = session.credentials.if_bearer() != nullptr;
    return set;
  }

  boost::asio::awaitable<std::expected<std::vector<mail::WireIdentity>, ProviderError>> get_identities(
      SessionPtr session) {
    Json arguments{{"ids", nullptr}};
    std::vector<std::string> extra{std::string(transport::kSubmissionCapability)};
    QP_CO_LET(auto result, transport::call_method(session, session->primary_account_id, "Identity/get",
                                                  std::move(extra), std::move(arguments)));
    co_return mail::read_identity_list(result);
  }

  // Applies the same kind of patch to every message, account by account. With `only_account`, every message
  // must belong to it (moves and copies stay inside one JMAP account).
  boost::asio::awaitable<std::expected<void, ProviderError>> patch_messages(
      std::vector<RemoteRef> messages, std::function<Json(const std::string&)> patch,
      std::optional<std::string> only_account = std::nullopt) {
    auto session = QP_CO_TRY(writable());
    std::map<std::string, std::vector<std::string>> by_account;
    for (const auto& message : messages) {
      auto resolved = QP_CO_TRY(resolve(*session, message));
      if (only_account && resolved.account_id != *only_account)
        co_return std::unexpected(ProviderError::unsupported("Moves between JMAP accounts"));
      by_account[resolved.account_id].push_back(resolved.object_id);
    }
    for (auto& [account, ids] : by_account) {
      auto done = co_await mail::update_emails(session, account, ids, patch);
      if (!done) co_return done;
    }
    co_return std::expected<void, ProviderError>{};
  }

  // Puts messages into `target` of their own JMAP account: as their only folder (a move) or in addition to
  // the folders that hold them (a copy). A JMAP message keeps its id either way.
  boost::asio::awaitable<std::expected<std::vector<RemoteRef>, ProviderError>> place_messages(
      std::vector<RemoteRef> messages, RemoteRef target, bool only_there) {
    auto session = QP_CO_TRY(writable());
    auto folder = QP_CO_TRY(resolve(*session, target));
    Json body = Json::object();
    if (only_there) {
      body["mailboxIds"] = Json{{folder.object_id, true}};
    } else {
      body["mailboxIds/" + mail::escape_pointer(folder.object_id)] = true;
    }
    std::function<Json(const std::string&)> same = [body](const std::string&) { return body; };
    std::optional<std::string> only = folder.account_id;
    QP_CO_AWAIT_CHECK(patch_messages(messages, std::move(same), std::move(only)));
    co_return messages;
  }

  // Uploads the bytes, imports them into the folder as a seen draft and retires the version they replace.
  // Runs under the draft lock.
  boost::asio::awaitable<std::expected<RemoteRef, ProviderError>> store_draft(
      SessionPtr session, RemoteRef folder, std::string raw, std::optional<RemoteRef> replaces) {
    auto mailbox = QP_CO_TRY(resolve(*session, folder));
    std::optional<ResolvedId> old;
    if (replaces) {
      auto resolved = QP_CO_TRY(resolve(*session, *replaces));
      old = std::move(resolved);
    }
    QP_CO_LET(auto blob, mail::upload_blob(session, mailbox.account_id, std::move(raw), "message/rfc822"));
    Json email{{"blobId", blob},
               {"mailboxIds", Json{{mailbox.object_id, true}}},
               {"keywords", Json{{"$draft", true}, {"$seen", true}}}};
    Json arguments{{"emails", Json{{"qp", email}}}};
    QP_CO_LET(auto result,
              transport::call_method(session, mailbox.account_id, "Email/import", {}, std::move(arguments)));
    QP_CO_CHECK(mail::confirm_set_result(result, "created", "notCreated", "qp", false));
    auto id = required_result_field(result["created"]["qp"], "id");
    if (!id) co_return std::unexpected(protocol("Import returned no created message"));
    if (old && old->object_id != *id) {
      QP_CO_AWAIT_CHECK(
          mail::destroy_emails(session, old->account_id, std::vector<std::string>(1, old->object_id)));
    }
    co_return RemoteRef{account_, encode_remote_id(mailbox.account_id, *id), std::nullopt};
  }

  const LocalId account_;
  mutable std::mutex mutex_;
  SessionPtr session_;
  DavHoldings holdings_;
  quillpost_platform::AsyncMutex draft_lock_;
};

}  // namespace

std::shared_ptr<quillpost_contracts::provider::AccountProvider> make_jmap_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
    std::optional<LocalId> account) {
  (void)settings;
  return std::make_shared<JmapProvider>(account);
}

}  // namespace quillpost_jmap
