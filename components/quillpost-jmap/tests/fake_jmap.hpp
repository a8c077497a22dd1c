#pragma once
// A stateful JMAP mail server for tests, on the fake HTTPS kit: the session resource, Mailbox, Email,
// Identity and EmailSubmission methods, blob upload and download, an event-source push channel, and faults on
// demand.
//
//   FakeJmap jmap;                                   // account "u1" with Inbox, Drafts, Sent, Trash
//   jmap.add_email("inbox", "Hello", {"$seen"});
//   jmap.fail_next("Email/changes", "cannotCalculateChanges");
//   settings.endpoints["jmap_session_url"] = jmap.session_url();

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_jmap_calendars.hpp"
#include "quillpost_test_support/fake_https.hpp"

namespace quillpost_jmap_test {

namespace fake_https = quillpost_test_support::fake_https;
using Json = nlohmann::json;

class FakeJmap {
 public:
  struct Email {
    std::string id;
    std::string blob_id;
    std::set<std::string> mailboxes;
    std::set<std::string> keywords;
    std::string received_at;  // RFC 3339; sorts as text
    std::string subject;
    std::string from = "ann@example.org";
    std::string account = "u1";
  };
  struct Mailbox {
    std::string id;
    std::string name;
    std::optional<std::string> parent;
    std::optional<std::string> role;
    std::string account = "u1";
    Json rights = Json();  // null: every right
    bool subscribed = true;
  };
  // A further mail account of the session (another person's mailbox shared with the user, or one more of
  // the user's own).
  struct MailAccount {
    std::string id;
    std::string name;
    bool personal = false;
    bool read_only = false;
  };
  struct Submission {
    std::string identity_id;
    std::string email_id;
    Json envelope;
    std::string blob_id;  // the message's content as it was when submitted
  };

  FakeJmap() {
    mailboxes_["inbox"] = {"inbox", "Inbox", std::nullopt, "inbox"};
    mailboxes_["drafts"] = {"drafts", "Drafts", std::nullopt, "drafts"};
    mailboxes_["sent"] = {"sent", "Sent", std::nullopt, "sent"};
    mailboxes_["trash"] = {"trash", "Trash", std::nullopt, "trash"};
    server_.on("GET", "/jmap/session", [this](const fake_https::Request& r) { return session(r); });
    server_.on("POST", "/jmap/api", [this](const fake_https::Request& r) { return api(r); });
    server_.on("POST", "/jmap/upload/u1/", [this](const fake_https::Request& r) { return upload(r); });
    server_.on("GET", "/jmap/events", [this](const fake_https::Request& r) { return events(r); });
    server_.otherwise([this](const fake_https::Request& r) { return download(r); });
  }

  std::string session_url() const { return server_.url("/jmap/session"); }

  // One more mail account; its mailboxes come with add_mailbox.
  void add_mail_account(MailAccount account) {
    std::lock_guard lock(mutex_);
    server_.on("POST", "/jmap/upload/" + account.id + "/",
               [this](const fake_https::Request& r) { return upload(r); });
    mail_accounts_.push_back(std::move(account));
  }
  void add_mailbox(Mailbox mailbox) {
    std::lock_guard lock(mutex_);
    mailboxes_[mailbox.id] = std::move(mailbox);
  }
  void remove_mailbox(const std::string& id) {
    std::lock_guard lock(mutex_);
    mailboxes_.erase(id);
  }
  // A message with exactly these bytes (its size is theirs); answers its id.
  std::string add_raw_email(const std::string& mailbox, const std::string& bytes,
                            std::set<std::string> keywords = {}) {
    std::lock_guard lock(mutex_);
    const std::string blob_id = "raw" + std::to_string(++next_id_);
    blobs_[blob_id] = bytes;
    return add_email_locked(mailbox, "", std::move(keywords), "", blob_id);
  }
  // The next Email/import answers "alreadyExists" naming this Email instead of storing anything.
  void import_already_exists(const std::string& existing_id) {
    std::lock_guard lock(mutex_);
    already_exists_ = existing_id;
  }
  // The next Email/import stores these bytes instead of the uploaded ones (a server that rewrites them).
  void rewrite_next_import(std::string bytes) {
    std::lock_guard lock(mutex_);
    rewrite_import_ = std::move(bytes);
  }
  // The next Email/import stores these keywords instead of the ones asked (a server, or another client at
  // once, changing the new Email before it is read back).
  void import_keywords_next(std::set<std::string> keywords) {
    std::lock_guard lock(mutex_);
    import_keywords_ = std::move(keywords);
  }
  // The next Email/get that names ids lists these records too (a server answering what it was not asked).
  void also_answer_next_get(std::vector<std::string> ids) {
    std::lock_guard lock(mutex_);
    extra_records_ = std::move(ids);
  }
  // Answers every Email/query with this "total" (and no ids past the known ones).
  void report_query_total(std::optional<std::size_t> total) {
    std::lock_guard lock(mutex_);
    forced_total_ = total;
  }
  std::size_t uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
  }
  FakeCalendars& calendars() { return calendars_; }
  fake_https::FakeHttpsServer& server() { return server_; }

  // Server state.
  std::string add_email(const std::string& mailbox, const std::string& subject,
                        std::set<std::string> keywords = {}, std::string received_at = "") {
    std::lock_guard lock(mutex_);
    return add_email_locked(mailbox, subject, std::move(keywords), std::move(received_at), "");
  }
  // Many messages at once, with a single state change (for large folders).
  void add_emails(const std::string& mailbox, std::size_t count) {
    std::lock_guard lock(mutex_);
    ++state_;
    for (std::size_t i = 0; i < count; ++i) {
      std::string id = "m" + std::to_string(++next_id_);
      char when[32];
      std::snprintf(when, sizeof when, "2020-01-01T00:00:00Z");
      Email email{id, "b" + id, {mailbox}, {}, when, "Message " + id};
      emails_[id] = std::move(email);
      log_.push_back({state_, id});
    }
  }
  void set_keyword(const std::string& id, const std::string& keyword, bool on) {
    std::lock_guard lock(mutex_);
    auto& email = emails_.at(id);
    if (on) {
      email.keywords.insert(keyword);
    } else {
      email.keywords.erase(keyword);
    }
    touch(id);
  }
  void move_email(const std::string& id, const std::string& mailbox) {
    std::lock_guard lock(mutex_);
    emails_.at(id).mailboxes = {mailbox};
    touch(id);
  }
  void destroy_email(const std::string& id) {
    std::lock_guard lock(mutex_);
    emails_.erase(id);
    touch(id);
  }
  // An attachment part of the message, its bytes kept as a blob (a part listed without its blob id when
  // `listed_blob` is false).
  void add_attachment(const std::string& id, const std::string& part_id, const std::string& bytes,
                      bool listed_blob = true) {
    std::lock_guard lock(mutex_);
    blobs_["p" + id + part_id] = bytes;
    attachments_[id].push_back(part_id);
    if (!listed_blob) unlisted_part_blobs_.insert("p" + id + part_id);
  }
  // The size the message's record states from now on, whatever its blob holds.
  void announce_size(const std::string& id, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    announced_sizes_[id] = size;
  }
  std::optional<Email> email(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = emails_.find(id);
    if (it == emails_.end()) return std::nullopt;
    return it->second;
  }
  std::set<std::string> email_ids() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> ids;
    for (const auto& [id, e] : emails_) ids.insert(id);
    return ids;
  }
  std::size_t email_count() const {
    std::lock_guard lock(mutex_);
    return emails_.size();
  }
  std::string blob(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = blobs_.find(id);
    return it == blobs_.end() ? std::string() : it->second;
  }
  std::vector<Submission> submissions() const {
    std::lock_guard lock(mutex_);
    return submissions_;
  }
  // Method calls received, by method name, in order.
  std::vector<std::string> methods() const {
    std::lock_guard lock(mutex_);
    return methods_;
  }
  std::vector<Json> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    methods_.clear();
    calls_.clear();
    downloads_ = 0;
  }
  // Blob downloads asked for since the last clear_calls.
  std::size_t downloads() const {
    std::lock_guard lock(mutex_);
    return downloads_;
  }

  // Session and faults.
  void set_session(Json document) {
    std::lock_guard lock(mutex_);
    session_override_ = std::move(document);
  }
  Json default_session() const {
    Json core{{"maxSizeUpload", 50000000},   {"maxSizeRequest", 10000000}, {"maxObjectsInGet", max_get_},
              {"maxObjectsInSet", max_set_}, {"maxCallsInRequest", 16},    {"maxConcurrentUpload", 4}};
    Json account_caps{
        {"urn:ietf:params:jmap:mail", Json::object()},
        {"urn:ietf:params:jmap:submission", Json{{"submissionExtensions", Json{{"DSN", Json::array()}}}}}};
    Json capabilities{{"urn:ietf:params:jmap:core", core},
                      {"urn:ietf:params:jmap:mail", Json::object()},
                      {"urn:ietf:params:jmap:submission", Json::object()}};
    Json accounts{{"u1", Json{{"name", "jo@example.org"},
                              {"isPersonal", true},
                              {"isReadOnly", false},
                              {"accountCapabilities", account_caps}}}};
    for (const auto& extra : mail_accounts_)
      accounts[extra.id] = Json{{"name", extra.name},
                                {"isPersonal", extra.personal},
                                {"isReadOnly", extra.read_only},
                                {"accountCapabilities", Json{{"urn:ietf:params:jmap:mail", Json::object()}}}};
    if (calendars_.enabled()) {
      capabilities["urn:ietf:params:jmap:calendars"] = Json::object();
      accounts["u1"]["accountCapabilities"]["urn:ietf:params:jmap:calendars"] =
          FakeCalendars::account_capability();
      for (const auto& extra : calendars_.accounts())
        accounts[extra.id] =
            Json{{"name", extra.name},
                 {"isPersonal", extra.personal},
                 {"isReadOnly", extra.read_only},
                 {"accountCapabilities",
                  Json{{"urn:ietf:params:jmap:mail", Json::object()},
                       {"urn:ietf:params:jmap:calendars", FakeCalendars::account_capability()}}}};
    }
    return Json{
        {"capabilities", capabilities},
        {"accounts", accounts},
        {"primaryAccounts", calendars_.enabled() ? Json{{"urn:ietf:params:jmap:mail", "u1"},
                                                        {"urn:ietf:params:jmap:calendars", "u1"}}
                                                 : Json{{"urn:ietf:params:jmap:mail", "u1"}}},
        {"username", "jo@example.org"},
        {"apiUrl", server_.url("/jmap/api")},
        {"uploadUrl", server_.url("/jmap/upload/{accountId}/")},
        {"downloadUrl", server_.url("/jmap/download/{accountId}/{blobId}/{name}?accept={type}")},
        {"eventSourceUrl", server_.url("/jmap/events?types={types}&closeafter={closeafter}&ping={ping}")},
        {"state", "session-1"}};
  }
  void set_object_limits(int get, int set) {
    max_get_ = get;
    max_set_ = set;
  }
  // The next call of `method` answers this method error instead.
  void fail_next(const std::string& method, const std::string& type) {
    std::lock_guard lock(mutex_);
    faults_[method].push_back(fake_https::Response::json(
        200, Json{{"methodResponses", Json::array({Json::array({"error", Json{{"type", type}}, "qp0"})})}}
                 .dump()));
  }
  // The next call of `method` gets this HTTP answer instead.
  void answer_next(const std::string& method, fake_https::Response response) {
    std::lock_guard lock(mutex_);
    faults_[method].push_back(std::move(response));
  }
  // The next call of `method` is carried out, then its connection is dropped before a byte of the answer
  // (the connection cut just after the request reached the server).
  void cut_after_next(const std::string& method) {
    std::lock_guard lock(mutex_);
    cut_after_.insert(method);
  }
  // Drops the answers queued by fail_next and answer_next that no call took.
  void clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
    extra_records_.clear();
  }
  // Email/import refuses an "ifInState" argument as an invalidArguments method error naming it (RFC 8620
  // section 3.6.2), as a server that takes the condition on Email/set only does.
  void refuse_import_state_condition() {
    std::lock_guard lock(mutex_);
    refuse_import_condition_ = true;
  }
  // Another client changes the Email `id` just before the next call of `method` is answered.
  void change_before_next(const std::string& method, const std::string& id) {
    std::lock_guard lock(mutex_);
    changes_before_[method] = id;
  }
  // The next Email/query pages report another query state from this page on.
  void shift_query_state_after(std::size_t pages) {
    std::lock_guard lock(mutex_);
    shift_after_pages_ = pages;
  }
  // Email/queryChanges lists every added id under "removed" too, as Cyrus does (the protocol allows it).
  void list_additions_as_removed_too() { additions_also_removed_ = true; }

  // Push events sent on the next event-source connection, one chunk each.
  void queue_push_event(const std::string& event_text) {
    std::lock_guard lock(mutex_);
    push_chunks_.push_back(event_text);
  }

 private:
  struct Entry {
    long state;
    std::string id;
  };

  void touch(const std::string& id) {
    ++state_;
    log_.push_back({state_, id});
  }

  std::string add_email_locked(const std::string& mailbox, const std::string& subject,
                               std::set<std::string> keywords, std::string received_at, std::string blob_id) {
    std::string id = "m" + std::to_string(++next_id_);
    if (received_at.empty()) {
      char when[32];
      std::snprintf(when, sizeof when, "2026-12-%02dT10:00:%02dZ", 1 + static_cast<int>(next_id_ / 60 % 28),
                    static_cast<int>(next_id_ % 60));
      received_at = when;
    }
    if (blob_id.empty()) {
      blob_id = "b" + id;
      blobs_[blob_id] = "From: ann@example.org\r\nSubject: " + subject + "\r\n\r\nBody of " + id + "\r\n";
    }
    Email email{id, blob_id, {mailbox}, std::move(keywords), received_at, subject};
    if (auto box = mailboxes_.find(mailbox); box != mailboxes_.end()) email.account = box->second.account;
    emails_[id] = std::move(email);
    touch(id);
    return id;
  }

  fake_https::Response session(const fake_https::Request&) {
    std::lock_guard lock(mutex_);
    return fake_https::Response::json(
        200, session_override_.is_null() ? default_session().dump() : session_override_.dump());
  }

  fake_https::Response upload(const fake_https::Request& r) {
    std::lock_guard lock(mutex_);
    ++uploads_;
    // answer_next("upload", ...) stands in for the next upload's answer; the bytes are not kept.
    if (auto it = faults_.find("upload"); it != faults_.end() && !it->second.empty()) {
      auto response = std::move(it->second.front());
      it->second.pop_front();
      return response;
    }
    std::string id = "up" + std::to_string(++next_id_);
    blobs_[id] = r.body;
    std::string account = r.path.substr(std::string("/jmap/upload/").size());
    account = account.substr(0, account.find('/'));
    return fake_https::Response::json(
        201, Json{{"accountId", account},
                  {"blobId", id},
                  {"type", r.header("Content-Type").value_or("application/octet-stream")},
                  {"size", r.body.size()}}
                 .dump());
  }

  fake_https::Response download(const fake_https::Request& r) {
    std::lock_guard lock(mutex_);
    ++downloads_;
    // answer_next("download", ...) stands in for the next blob download.
    if (auto it = faults_.find("download"); it != faults_.end() && !it->second.empty()) {
      auto response = std::move(it->second.front());
      it->second.pop_front();
      return response;
    }
    const std::string prefix = "/jmap/download/";
    if (r.method != "GET" || !r.path.starts_with(prefix)) return fake_https::Response::text(404, "no");
    std::string rest = r.path.substr(prefix.size());
    const std::string account = rest.substr(0, rest.find('/'));
    if (!serves_mail(account)) return fake_https::Response::text(404, "no");
    rest = rest.substr(rest.find('/') + 1);
    std::string blob_id = rest.substr(0, rest.find('/'));
    auto it = blobs_.find(blob_id);
    if (it == blobs_.end()) return fake_https::Response::text(404, "no");
    return fake_https::Response::text(200, it->second, "message/rfc822");
  }

  fake_https::Response events(const fake_https::Request&) {
    std::lock_guard lock(mutex_);
    fake_https::Response response;
    response.headers.push_back({"Content-Type", "text/event-stream"});
    response.chunks.assign(push_chunks_.begin(), push_chunks_.end());
    if (response.chunks.empty()) response.chunks.push_back(": nothing\n\n");
    response.chunk_delay = std::chrono::milliseconds(20);
    push_chunks_.clear();
    return response;
  }

  // RFC 8620 section 3.4: each answer echoes the method call id of its call, and a Response object always
  // carries the session state, an answer holding a method error too.
  Json answer(const std::string& method, Json result) const {
    return Json{{"methodResponses", Json::array({Json::array({method, std::move(result), call_id_})})},
                {"sessionState", "session-1"}};
  }
  Json error(const std::string& type) const {
    return Json{{"methodResponses", Json::array({Json::array({"error", Json{{"type", type}}, call_id_})})},
                {"sessionState", "session-1"}};
  }

  // The capability a method belongs to (RFC 8621 sections 2 to 7; the calendars draft for Calendar*).
  static std::string capability_of(const std::string& method) {
    if (method.starts_with("Calendar")) return "urn:ietf:params:jmap:calendars";
    if (method.starts_with("Identity/") || method.starts_with("EmailSubmission/"))
      return "urn:ietf:params:jmap:submission";
    return "urn:ietf:params:jmap:mail";
  }

  fake_https::Response api(const fake_https::Request& r) {
    fake_https::Response response = answer_api(r);
    std::lock_guard lock(mutex_);
    if (!methods_.empty() && cut_after_.erase(methods_.back()) > 0) {
      fake_https::Response cut;
      cut.raw = "";
      return cut;
    }
    return response;
  }

  fake_https::Response answer_api(const fake_https::Request& r) {
    std::lock_guard lock(mutex_);
    Json request = Json::parse(r.body, nullptr, false);
    if (request.is_discarded() || !request.contains("methodCalls"))
      return fake_https::Response::json(400,
                                        R"({"type":"urn:ietf:params:jmap:error:notRequest","status":400})");
    // RFC 8620 section 3.3: "using" names capabilities the session offers, the core one among them
    // (erratum 6606); any other is refused as a whole with unknownCapability.
    const Json offered =
        (session_override_.is_null() ? default_session() : session_override_)["capabilities"];
    const Json using_list = request.value("using", Json::array());
    bool core = false;
    for (const auto& capability : using_list) {
      if (!capability.is_string() || !offered.contains(capability.get<std::string>()))
        return fake_https::Response::json(
            400, R"({"type":"urn:ietf:params:jmap:error:unknownCapability","status":400})");
      core = core || capability == "urn:ietf:params:jmap:core";
    }
    if (!core)
      return fake_https::Response::json(400,
                                        R"({"type":"urn:ietf:params:jmap:error:notRequest","status":400})");
    const Json& call = request["methodCalls"][0];
    const std::string method = call[0].get<std::string>();
    const Json& args = call[1];
    call_id_ = call.size() > 2 && call[2].is_string() ? call[2].get<std::string>() : "";
    methods_.push_back(method);
    calls_.push_back(request);
    // A method whose capability the request does not use is not known to it (section 3.6.2).
    if (std::ranges::find(using_list, Json(capability_of(method))) == using_list.end())
      return json(error("unknownMethod"));
    if (auto it = changes_before_.find(method); it != changes_before_.end()) {
      touch(it->second);
      changes_before_.erase(it);
    }
    if (auto it = faults_.find(method); it != faults_.end() && !it->second.empty()) {
      auto response = std::move(it->second.front());
      it->second.pop_front();
      return response;
    }
    if (method.starts_with("Calendar")) {
      if (!calendars_.serves(args.value("accountId", ""))) return json(error("accountNotFound"));
      // More objects than the session's limits allow in one call (RFC 8620 sections 5.1 and 5.3).
      if (method.ends_with("/get") && args.contains("ids") && args["ids"].is_array() &&
          args["ids"].size() > static_cast<std::size_t>(max_get_))
        return json(error("requestTooLarge"));
      if (method.ends_with("/set")) {
        std::size_t objects = 0;
        for (const char* part : {"create", "update", "destroy"})
          if (args.contains(part) && (args[part].is_object() || args[part].is_array()))
            objects += args[part].size();
        if (objects > static_cast<std::size_t>(max_set_)) return json(error("requestTooLarge"));
      }
      std::string type = "unknownMethod";
      auto result = calendars_.handle(method, args, type);
      if (!result) return json(error(type));
      (*result)["accountId"] = args["accountId"];
      return json(answer(method, std::move(*result)));
    }
    const std::string account = args.value("accountId", "");
    if (!serves_mail(account)) return json(error("accountNotFound"));
    Json result;
    if (method == "Mailbox/get") {
      result = mailbox_get(account, args);
    } else if (method == "Mailbox/set") {
      result = mailbox_set(args);
    } else if (method == "Email/get") {
      result = email_get(account, args);
    } else if (method == "Email/query") {
      auto page = email_query(account, args);
      if (!page) return json(error("anchorNotFound"));
      result = *page;
    } else if (method == "Email/queryChanges") {
      auto changes = email_query_changes(args);
      if (!changes) return json(error("cannotCalculateChanges"));
      result = *changes;
    } else if (method == "Email/changes") {
      result = email_changes(args);
    } else if (method == "Email/set") {
      // RFC 8620 section 5.3: a set whose ifInState is not the current state is refused as a whole.
      if (args.contains("ifInState") && args["ifInState"] != "s" + std::to_string(state_))
        return json(error("stateMismatch"));
      result = email_set(args);
    } else if (method == "Email/import") {
      if (refuse_import_condition_ && args.contains("ifInState"))
        return json(
            answer("error", Json{{"type", "invalidArguments"}, {"arguments", Json::array({"ifInState"})}}));
      if (args.contains("ifInState") && args["ifInState"] != "s" + std::to_string(state_))
        return json(error("stateMismatch"));
      result = email_import(args);
    } else if (method == "Identity/get") {
      result = Json{{"state", "i1"},
                    {"list", Json::array({Json{{"id", "id1"}, {"name", "Jo"}, {"email", "Jo@Example.org"}}})},
                    {"notFound", Json::array()}};
    } else if (method == "EmailSubmission/set") {
      result = submission_set(args);
    } else {
      return json(error("unknownMethod"));
    }
    result["accountId"] = account;
    return json(answer(method, std::move(result)));
  }

  bool serves_mail(const std::string& account) const {
    if (account == "u1" || calendars_.serves(account)) return true;
    return std::ranges::any_of(mail_accounts_, [&](const MailAccount& a) { return a.id == account; });
  }

  static fake_https::Response json(const Json& value) {
    return fake_https::Response::json(200, value.dump());
  }

  Json email_json(const Email& e) const {
    Json keywords = Json::object();
    for (const auto& k : e.keywords) keywords[k] = true;
    Json boxes = Json::object();
    for (const auto& m : e.mailboxes) boxes[m] = true;
    auto blob = blobs_.find(e.blob_id);
    return Json{{"id", e.id},
                {"blobId", e.blob_id},
                {"threadId", "t" + e.id},
                {"mailboxIds", boxes},
                {"keywords", keywords},
                {"size", announced_sizes_.contains(e.id) ? announced_sizes_.at(e.id)
                         : blob == blobs_.end()          ? 100
                                                         : blob->second.size()},
                {"receivedAt", e.received_at},
                {"messageId", Json::array({e.id + "@example.org"})},
                {"from", Json::array({Json{{"name", "Ann"}, {"email", e.from}}})},
                {"to", Json::array({Json{{"name", nullptr}, {"email", "jo@example.org"}}})},
                {"cc", nullptr},
                {"bcc", nullptr},
                {"replyTo", nullptr},
                {"subject", e.subject},
                {"sentAt", e.received_at},
                {"hasAttachment", false},
                {"preview", "Body of " + e.id},
                {"attachments", attachment_json(e.id)}};
  }

  Json attachment_json(const std::string& id) const {
    Json parts = Json::array();
    auto it = attachments_.find(id);
    if (it == attachments_.end()) return parts;
    for (const auto& part : it->second) {
      const std::string& bytes = blobs_.at("p" + id + part);
      Json listed{{"partId", part}, {"size", bytes.size()}, {"name", "file.txt"}, {"type", "text/plain"}};
      if (!unlisted_part_blobs_.contains("p" + id + part)) listed["blobId"] = "p" + id + part;
      parts.push_back(std::move(listed));
    }
    return parts;
  }

  // RFC 8620 /get: "properties" names the members returned ("id" always is), "ids" null or absent asks for
  // every mailbox.
  Json mailbox_get(const std::string& account, const Json& args) const {
    Json list = Json::array();
    for (const auto& [id, m] : mailboxes_) {
      if (m.account != account) continue;
      std::size_t total = 0;
      for (const auto& [eid, e] : emails_) total += e.mailboxes.contains(id);
      list.push_back(Json{{"id", id},
                          {"name", m.name},
                          {"parentId", m.parent ? Json(*m.parent) : Json(nullptr)},
                          {"role", m.role ? Json(*m.role) : Json(nullptr)},
                          {"sortOrder", 0},
                          {"totalEmails", total},
                          {"unreadEmails", 0},
                          {"isSubscribed", m.subscribed},
                          {"myRights", !m.rights.is_null() ? m.rights
                                                           : Json{{"mayReadItems", true},
                                                                  {"mayAddItems", true},
                                                                  {"mayRemoveItems", true},
                                                                  {"maySetSeen", true},
                                                                  {"maySetKeywords", true},
                                                                  {"mayCreateChild", true},
                                                                  {"mayRename", !m.role},
                                                                  {"mayDelete", !m.role},
                                                                  {"maySubmit", true}}}});
      if (args.contains("properties") && args["properties"].is_array()) {
        Json picked{{"id", id}};
        for (const auto& p : args["properties"])
          if (list.back().contains(p.get<std::string>())) picked[p.get<std::string>()] = list.back()[p];
        list.back() = std::move(picked);
      }
    }
    return Json{{"state", "mb" + std::to_string(state_)}, {"list", list}, {"notFound", Json::array()}};
  }

  Json mailbox_set(const Json& args) {
    Json result{{"oldState", "mb"}, {"newState", "mb"}};
    if (args.contains("create")) {
      for (const auto& [cid, spec] : args["create"].items()) {
        std::string id = "f" + std::to_string(++next_id_);
        Mailbox m{id, spec.value("name", ""), std::nullopt, std::nullopt};
        m.account = args.value("accountId", "u1");
        if (spec.contains("isSubscribed") && spec["isSubscribed"].is_boolean())
          m.subscribed = spec["isSubscribed"].get<bool>();
        if (spec.contains("parentId") && spec["parentId"].is_string())
          m.parent = spec["parentId"].get<std::string>();
        mailboxes_[id] = m;
        result["created"][cid] = Json{{"id", id}};
      }
    }
    if (args.contains("update")) {
      for (const auto& [id, patch] : args["update"].items()) {
        if (!mailboxes_.contains(id)) {
          result["notUpdated"][id] = Json{{"type", "notFound"}};
          continue;
        }
        if (patch.contains("name")) mailboxes_[id].name = patch["name"].get<std::string>();
        result["updated"][id] = nullptr;
      }
    }
    if (args.contains("destroy")) {
      for (const auto& id : args["destroy"]) {
        if (mailboxes_.erase(id.get<std::string>())) {
          result["destroyed"].push_back(id);
        } else {
          result["notDestroyed"][id.get<std::string>()] = Json{{"type", "notFound"}};
        }
      }
    }
    return result;
  }

  Json email_get(const std::string& account, const Json& args) {
    Json list = Json::array();
    Json not_found = Json::array();
    Json ids = args["ids"];
    if (!ids.empty())
      for (auto& extra : std::exchange(extra_records_, {})) ids.push_back(std::move(extra));
    for (const auto& id : ids) {
      auto it = emails_.find(id.get<std::string>());
      if (it == emails_.end() || it->second.account != account) {
        not_found.push_back(id);
        continue;
      }
      Json full = email_json(it->second);
      if (args.contains("properties") && args["properties"].is_array()) {
        Json picked = Json::object();
        for (const auto& p : args["properties"]) picked[p.get<std::string>()] = full[p.get<std::string>()];
        picked["id"] = it->second.id;
        full = std::move(picked);
      }
      list.push_back(std::move(full));
    }
    return Json{{"state", "s" + std::to_string(state_)}, {"list", list}, {"notFound", not_found}};
  }

  static bool contains_folded(const std::string& haystack, const std::string& needle) {
    auto fold = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    return fold(haystack).find(fold(needle)) != std::string::npos;
  }
  std::size_t size_of(const Email& e) const {
    auto blob = blobs_.find(e.blob_id);
    return blob == blobs_.end() ? 100 : blob->second.size();
  }
  // The filter conditions the provider sends: AND/OR/NOT operators, inMailbox, after, text, minSize,
  // maxSize.
  bool matches(const Json& filter, const Email& e) const {
    if (filter.contains("operator")) {
      const std::string op = filter["operator"].get<std::string>();
      std::size_t hits = 0;
      for (const auto& condition : filter["conditions"]) hits += matches(condition, e);
      if (op == "AND") return hits == filter["conditions"].size();
      if (op == "OR") return hits > 0;
      return hits == 0;
    }
    if (filter.contains("inMailbox") && !e.mailboxes.contains(filter["inMailbox"].get<std::string>()))
      return false;
    if (filter.contains("after") && e.received_at < filter["after"].get<std::string>()) return false;
    if (filter.contains("minSize") && size_of(e) < filter["minSize"].get<std::size_t>()) return false;
    if (filter.contains("maxSize") && size_of(e) >= filter["maxSize"].get<std::size_t>()) return false;
    if (filter.contains("text")) {
      const std::string text = filter["text"].get<std::string>();
      auto blob = blobs_.find(e.blob_id);
      if (!contains_folded(e.subject, text) && !(blob != blobs_.end() && contains_folded(blob->second, text)))
        return false;
    }
    return true;
  }

  std::vector<std::string> query_ids(const std::string& account, const Json& filter,
                                     const std::map<std::string, Email>& emails) const {
    std::vector<const Email*> hits;
    for (const auto& [id, e] : emails)
      if (e.account == account && matches(filter, e)) hits.push_back(&e);
    std::ranges::sort(hits, [](const Email* a, const Email* b) {
      return a->received_at != b->received_at ? a->received_at > b->received_at : a->id > b->id;
    });
    std::vector<std::string> ids;
    for (const Email* e : hits) ids.push_back(e->id);
    return ids;
  }

  // Nothing when the anchor is not among the results.
  std::optional<Json> email_query(const std::string& account, const Json& args) {
    const bool ascending = args.contains("sort") && args["sort"][0].value("isAscending", false);
    const std::string key =
        account + std::to_string(state_) + args["filter"].dump() + (ascending ? "up" : "down");
    auto cached = query_cache_.find(key);
    if (cached == query_cache_.end()) {
      auto found = query_ids(account, args["filter"], emails_);
      if (ascending) std::ranges::reverse(found);
      cached = query_cache_.emplace(key, std::move(found)).first;
    }
    const auto& ids = cached->second;
    std::size_t position = args.value("position", 0);
    if (args.contains("anchor")) {
      auto at = std::ranges::find(ids, args["anchor"].get<std::string>());
      if (at == ids.end()) return std::nullopt;
      position = static_cast<std::size_t>(at - ids.begin()) + args.value("anchorOffset", 0);
    }
    std::size_t limit = args.value("limit", 200);
    std::string query_state = "q" + std::to_string(state_);
    ++query_pages_;
    if (shift_after_pages_ && query_pages_ > *shift_after_pages_) query_state += "-shifted";
    snapshots_.try_emplace(query_state, emails_);
    Json page = Json::array();
    for (std::size_t i = position; i < ids.size() && i < position + limit; ++i) page.push_back(ids[i]);
    return Json{{"queryState", query_state},
                {"canCalculateChanges", true},
                {"position", position},
                {"ids", page},
                {"total", forced_total_.value_or(ids.size())}};
  }

  std::optional<Json> email_query_changes(const Json& args) {
    auto snapshot = snapshots_.find(args.value("sinceQueryState", ""));
    if (snapshot == snapshots_.end()) return std::nullopt;
    const std::string account = args.value("accountId", "");
    auto before = query_ids(account, args["filter"], snapshot->second);
    auto now = query_ids(account, args["filter"], emails_);
    std::set<std::string> before_set(before.begin(), before.end());
    std::set<std::string> now_set(now.begin(), now.end());
    Json added = Json::array();
    Json removed = Json::array();
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (before_set.contains(now[i])) continue;
      added.push_back(Json{{"id", now[i]}, {"index", i}});
      if (additions_also_removed_) removed.push_back(now[i]);
    }
    for (const auto& id : before)
      if (!now_set.contains(id)) removed.push_back(id);
    std::string query_state = "q" + std::to_string(state_);
    snapshots_.try_emplace(query_state, emails_);
    return Json{{"oldQueryState", args["sinceQueryState"]},
                {"newQueryState", query_state},
                {"total", now.size()},
                {"removed", removed},
                {"added", added}};
  }

  Json email_changes(const Json& args) {
    const std::string since = args.value("sinceState", "s0");
    const long since_state = std::stol(since.substr(1));
    const std::size_t max = args.value("maxChanges", 200);
    std::set<std::string> updated;
    long reached = since_state;
    bool more = false;
    for (const auto& entry : log_) {
      if (entry.state <= since_state) continue;
      if (updated.size() >= max && entry.state != reached) {
        more = true;
        break;
      }
      updated.insert(entry.id);
      reached = entry.state;
    }
    if (!more) reached = state_;
    Json list = Json::array();
    for (const auto& id : updated) list.push_back(id);
    return Json{{"oldState", since},      {"newState", "s" + std::to_string(reached)},
                {"hasMoreChanges", more}, {"created", Json::array()},
                {"updated", list},        {"destroyed", Json::array()}};
  }

  void apply_patch(Email& e, const Json& patch) {
    for (const auto& [path, value] : patch.items()) {
      auto unescape = [](std::string s) {
        for (std::size_t p; (p = s.find("~1")) != std::string::npos;) s.replace(p, 2, "/");
        for (std::size_t p; (p = s.find("~0")) != std::string::npos;) s.replace(p, 2, "~");
        return s;
      };
      if (path.starts_with("keywords/")) {
        if (value.is_null()) {
          e.keywords.erase(unescape(path.substr(9)));
        } else {
          e.keywords.insert(unescape(path.substr(9)));
        }
      } else if (path.starts_with("mailboxIds/")) {
        if (value.is_null()) {
          e.mailboxes.erase(unescape(path.substr(11)));
        } else {
          e.mailboxes.insert(unescape(path.substr(11)));
        }
      } else if (path == "mailboxIds") {
        e.mailboxes.clear();
        for (const auto& [m, on] : value.items()) e.mailboxes.insert(m);
      }
    }
  }

  Json email_set(const Json& args) {
    Json result{{"oldState", "s" + std::to_string(state_)}};
    if (args.contains("update")) {
      for (const auto& [id, patch] : args["update"].items()) {
        auto it = emails_.find(id);
        if (it == emails_.end()) {
          result["notUpdated"][id] = Json{{"type", "notFound"}};
          continue;
        }
        apply_patch(it->second, patch);
        touch(id);
        result["updated"][id] = nullptr;
      }
    }
    if (args.contains("destroy")) {
      for (const auto& id : args["destroy"]) {
        if (emails_.erase(id.get<std::string>())) {
          touch(id.get<std::string>());
          result["destroyed"].push_back(id);
        } else {
          result["notDestroyed"][id.get<std::string>()] = Json{{"type", "notFound"}};
        }
      }
    }
    result["newState"] = "s" + std::to_string(state_);
    return result;
  }

  Json email_import(const Json& args) {
    Json result{{"oldState", "s" + std::to_string(state_)}};
    for (const auto& [cid, spec] : args["emails"].items()) {
      std::string blob_id = spec["blobId"].get<std::string>();
      if (!blobs_.contains(blob_id)) {
        result["notCreated"][cid] = Json{{"type", "blobNotFound"}};
        continue;
      }
      if (auto existing = std::exchange(already_exists_, std::nullopt)) {
        result["notCreated"][cid] = Json{{"type", "alreadyExists"}, {"existingId", *existing}};
        continue;
      }
      if (auto bytes = std::exchange(rewrite_import_, std::nullopt)) {
        blob_id = "rw" + std::to_string(++next_id_);
        blobs_[blob_id] = *bytes;
      }
      std::string subject;
      const std::string& bytes = blobs_[blob_id];
      if (auto p = bytes.find("Subject: "); p != std::string::npos)
        subject = bytes.substr(p + 9, bytes.find('\r', p) - p - 9);
      std::set<std::string> keywords;
      for (const auto& [k, on] : spec["keywords"].items()) keywords.insert(k);
      if (auto forced = std::exchange(import_keywords_, std::nullopt)) keywords = std::move(*forced);
      std::string mailbox = spec["mailboxIds"].begin().key();
      std::string id = add_email_locked(mailbox, subject, keywords, spec.value("receivedAt", ""), blob_id);
      for (const auto& [m, on] : spec["mailboxIds"].items()) emails_[id].mailboxes.insert(m);
      result["created"][cid] =
          Json{{"id", id}, {"blobId", blob_id}, {"threadId", "t" + id}, {"size", bytes.size()}};
    }
    result["newState"] = "s" + std::to_string(state_);
    return result;
  }

  Json submission_set(const Json& args) {
    Json result{{"oldState", "es"}, {"newState", "es"}};
    for (const auto& [cid, spec] : args["create"].items()) {
      const std::string email_id = spec["emailId"].get<std::string>();
      auto it = emails_.find(email_id);
      submissions_.push_back({spec["identityId"].get<std::string>(), email_id, spec["envelope"],
                              it == emails_.end() ? std::string() : it->second.blob_id});
      result["created"][cid] = Json{{"id", "sub" + std::to_string(submissions_.size())}};
      if (it == emails_.end()) continue;
      if (args.contains("onSuccessUpdateEmail") && args["onSuccessUpdateEmail"].contains("#" + cid)) {
        apply_patch(it->second, args["onSuccessUpdateEmail"]["#" + cid]);
        touch(email_id);
      }
      if (args.contains("onSuccessDestroyEmail")) {
        emails_.erase(email_id);
        touch(email_id);
      }
    }
    return result;
  }

  mutable std::mutex mutex_;
  long state_ = 0;
  bool additions_also_removed_ = false;
  bool refuse_import_condition_ = false;
  long next_id_ = 0;
  int max_get_ = 50;
  int max_set_ = 50;
  std::map<std::string, Mailbox> mailboxes_;
  std::map<std::string, Email> emails_;
  std::map<std::string, std::string> blobs_;
  std::map<std::string, std::vector<std::string>> attachments_;
  std::set<std::string> unlisted_part_blobs_;
  std::map<std::string, std::uint64_t> announced_sizes_;
  std::vector<Entry> log_;
  std::map<std::string, std::map<std::string, Email>> snapshots_;
  std::map<std::string, std::deque<fake_https::Response>> faults_;
  std::set<std::string> cut_after_;
  std::map<std::string, std::string> changes_before_;
  std::vector<Submission> submissions_;
  std::vector<std::string> methods_;
  std::vector<Json> calls_;
  std::size_t downloads_ = 0;
  std::deque<std::string> push_chunks_;
  std::map<std::string, std::vector<std::string>> query_cache_;
  std::size_t query_pages_ = 0;
  std::optional<std::size_t> shift_after_pages_;
  std::vector<MailAccount> mail_accounts_;
  std::optional<std::string> already_exists_;
  std::optional<std::string> rewrite_import_;
  std::optional<std::set<std::string>> import_keywords_;
  std::optional<std::size_t> forced_total_;
  std::vector<std::string> extra_records_;
  std::size_t uploads_ = 0;
  Json session_override_;
  std::string call_id_;  // of the call being answered
  FakeCalendars calendars_;
  // Last, so that it stops (and no handler runs) before the state above goes.
  fake_https::FakeHttpsServer server_;
};

}  // namespace quillpost_jmap_test
