#pragma once
// A stateful stand-in for Microsoft Graph's mail resources on the fake HTTPS kit: the signed-in user, mail
// folders (well-known names, child folders, paging), messages as JSON and as MIME, delta queries with
// next and delta links, flag changes, moves, draft uploads, sends and permanent deletion. Answers errors
// with Graph's error bodies, refuses tokens it did not hand out, and lets a test put any answer in front
// of a request (throttling, broken connections).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/provider/access_token_source.hpp"
#include "quillpost_contracts/provider/provider_state_store.hpp"
#include "quillpost_test_support/fake_https.hpp"

namespace quillpost_graph::testing {

namespace fake = quillpost_test_support::fake_https;

class FakeGraph {
 public:
  struct Folder {
    std::string id;
    std::string name;
    std::string parent;      // empty at the top level
    std::string well_known;  // "inbox", "drafts", ... or empty
  };
  struct Message {
    std::string id;
    std::string folder;
    std::uint64_t version = 0;  // the change key is "ck" followed by it
    std::uint64_t seq = 0;      // when it last changed, on the mailbox's change counter
    bool read = false;
    bool draft = false;
    std::string flag = "notFlagged";
    std::vector<std::string> categories;
    std::string subject;
    std::string mime;
    nlohmann::json bcc = nlohmann::json::array();
    bool receipt = false;
  };

  struct Event {
    std::string id;
    std::string calendar;
    std::string subject;
    std::string start;  // "YYYY-MM-DDTHH:MM:SS", UTC
    std::string end;
    std::optional<std::string> uid_property;  // the program's UID property, when written
    nlohmann::json attendees = nlohmann::json::array();
    std::uint64_t version = 0;
    std::uint64_t seq = 0;
    std::string type = "singleInstance";  // or "seriesMaster", "occurrence", "exception"
    bool has_attachments = false;
    /// Members answered in place of the ones above ("body", "location", a reminder ...).
    nlohmann::json members = nlohmann::json::object();
  };

  FakeGraph();
  /// Stops answering before the state goes, so no late request reads it.
  ~FakeGraph();

  /// "https://localhost:<port>/v1.0/".
  std::string root() const;
  fake::FakeHttpsServer& server() { return server_; }

  void add_folder(Folder folder);
  /// Adds a message with the next change number.
  void add_message(const std::string& id, const std::string& folder, const std::string& subject = "Hello",
                   const std::string& mime = "");
  /// Changes a message as another client would (new change key and change number).
  void mark_read(const std::string& id, bool read);
  void set_categories(const std::string& id, std::vector<std::string> categories);
  /// The message's "bodyPreview" as Graph makes it from the body's text ("Body of <id>" unless set).
  void set_preview(const std::string& id, std::string preview);
  void move(const std::string& id, const std::string& folder);
  void erase(const std::string& id);
  std::optional<Message> message(const std::string& id) const;

  void add_calendar(const std::string& id, const std::string& name, bool is_default);
  void add_event(Event event);
  /// Another client changes the subject (new change key and change number).
  void rename_event(const std::string& id, const std::string& subject);
  void remove_event(const std::string& id);
  std::optional<Event> event(const std::string& id) const;
  /// The body of the last event creation, update or invitation answer.
  nlohmann::json last_event_write() const;
  std::vector<std::string> ids_in(const std::string& folder) const;

  /// Messages per delta, folder and inventory page (the service chooses its page size).
  void set_page_size(std::size_t size);

  /// Collections whose paging never ends, as a faulty service would answer them: every page holds
  /// `per_page` items never listed before and an "@odata.nextLink" with a new "$skiptoken", and no page
  /// carries the "@odata.deltaLink" that ends a delta round. What a client does with them shows whether
  /// its walks are bounded.
  enum class Endless {
    FolderList,      // the top level of "me/mailFolders": folders without children
    MessageDelta,    // "me/mailFolders/{id}/messages/delta" of any folder: new messages of that folder
    FolderMessages,  // "me/mailFolders/{id}/messages" of any folder (the plain listing), likewise
    CalendarDelta,   // "me/calendarView/delta": new single events of the default calendar
  };
  void set_endless(Endless what, std::size_t per_page);
  /// Pages the endless collections have answered.
  std::uint64_t endless_pages() const;
  /// The user "me" answers with.
  void set_user(std::string id, std::string mail, std::string upn);
  /// Only this bearer token is accepted; others get 401.
  void set_valid_token(std::string token);
  /// Bearer tokens of another issuer (a fake sign-in service): a token is good while `live` says so, in place
  /// of the one valid token.
  void accept_tokens(std::function<bool(const std::string&)> live);
  /// An answer put in front of the service for requests it returns one for.
  void set_fault(std::function<std::optional<fake::Response>(const fake::Request&)> fault);

  /// Requests received, as "METHOD path" (path without query), in order.
  std::vector<std::string> calls() const;
  std::vector<fake::Request> requests() const { return server_.requests(); }
  void clear_requests() { server_.clear_requests(); }

  /// A Graph error answer: {"error":{"code":code,"message":...}}.
  static fake::Response error(int status, const std::string& code);

 private:
  fake::Response handle(const fake::Request& request);
  fake::Response handle_locked(const fake::Request& request);
  // The parts of handle_locked, by the resource a request names (`parts`: the path's segments after the
  // prefix).
  fake::Response calendars_request(const fake::Request& request, const std::vector<std::string>& parts,
                                   const std::map<std::string, std::string>& query);
  fake::Response create_event(const fake::Request& request, const std::string& calendar);
  fake::Response invitation_answer(const fake::Request& request, const std::string& id);
  fake::Response event_request(const fake::Request& request, const std::string& id,
                               const std::map<std::string, std::string>& query);
  fake::Response mail_folders_request(const fake::Request& request, const std::vector<std::string>& parts,
                                      const std::map<std::string, std::string>& query);
  fake::Response folder_messages(const Folder& folder, const std::string& path,
                                 const std::map<std::string, std::string>& query);
  fake::Response create_draft(const fake::Request& request, const Folder& folder);
  fake::Response message_request(const fake::Request& request, const std::vector<std::string>& parts);
  fake::Response move_message(const fake::Request& request, std::map<std::string, Message>::iterator it);
  nlohmann::json message_json(const Message& m) const;
  const Folder* find_folder(const std::string& id_or_name) const;
  fake::Response folder_page(const std::string& parent, const std::string& path,
                             const std::map<std::string, std::string>& query);
  fake::Response delta(const std::string& folder, const std::string& path,
                       const std::map<std::string, std::string>& query);
  void bump(Message& m);
  nlohmann::json event_json(const Event& e, bool with_uid) const;
  fake::Response calendar_view(const std::string& calendar, const std::string& path,
                               const std::map<std::string, std::string>& query);
  fake::Response calendar_events(const std::string& calendar,
                                 const std::map<std::string, std::string>& query);
  fake::Response calendar_delta(const std::string& path, const std::map<std::string, std::string>& query);
  std::optional<fake::Response> endless_page(const std::string& path, const std::vector<std::string>& parts);

  fake::FakeHttpsServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, Folder> folders_;
  std::vector<std::string> folder_order_;
  std::map<std::string, Message> messages_;
  std::map<std::string, std::string> previews_;
  // folder -> message id -> change number when it left the folder
  std::map<std::string, std::map<std::string, std::uint64_t>> departed_;
  std::uint64_t seq_ = 0;
  std::vector<std::pair<std::string, nlohmann::json>> calendars_;
  std::map<std::string, Event> events_;
  std::map<std::string, std::uint64_t> events_gone_;
  nlohmann::json last_write_;
  std::uint64_t drafts_made_ = 0;
  std::uint64_t moves_made_ = 0;
  std::size_t page_size_ = 200;
  std::optional<Endless> endless_;
  std::size_t endless_per_page_ = 0;
  std::uint64_t endless_pages_ = 0;
  std::uint64_t endless_items_ = 0;
  std::string user_id_ = "user-1";
  std::string mail_ = "ann@example.com";
  std::string upn_ = "ann@example.com";
  std::string valid_token_ = "token-1";
  std::function<bool(const std::string&)> live_token_;
  std::function<std::optional<fake::Response>(const fake::Request&)> fault_;
};

/// Hands out one token at a time; `invalidate_token` of the current one makes the next call hand out the
/// next ("token-1", "token-2", ...).
class FakeTokens final : public quillpost_contracts::provider::AccessTokenSource {
 public:
  quillpost_contracts::provider::ProviderFuture<std::string> access_token() override;
  boost::asio::awaitable<void> invalidate_token(std::string token) override;
  std::vector<std::string> invalidated() const;

 private:
  mutable std::mutex mutex_;
  int current_ = 1;
  std::vector<std::string> invalidated_;
};

/// The provider state store as a map, with a switch that makes writes fail.
class MemoryStateStore final : public quillpost_contracts::provider::ProviderStateStore {
 public:
  quillpost_contracts::provider::ProviderFuture<std::optional<std::string>> load_state(
      std::string key) override;
  quillpost_contracts::provider::ProviderFuture<bool> write_state(std::string key, std::string json) override;
  quillpost_contracts::provider::ProviderFuture<bool> write_state_if_absent(std::string key,
                                                                            std::string json) override;
  std::map<std::string, std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

}  // namespace quillpost_graph::testing
