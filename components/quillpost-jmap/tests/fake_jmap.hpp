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
  void add_emails(const std::string& mailbox, std::size_t count);
  void set_keyword(const std::string& id, const std::string& keyword, bool on);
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
  Json default_session() const;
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
                               std::set<std::string> keywords, std::string received_at, std::string blob_id);

  fake_https::Response session(const fake_https::Request&) {
    std::lock_guard lock(mutex_);
    return fake_https::Response::json(
        200, session_override_.is_null() ? default_session().dump() : session_override_.dump());
  }

  fake_https::Response upload(const fake_https::Request& r);

  fake_https::Response download(const fake_https::Request& r);

  fake_https::Response events(const fake_https::Request&);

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

  fake_https::Response api(const fake_https::Request& r);

  fake_https::Response answer_api(const fake_https::Request& r);

  bool serves_mail(const std::string& account) const {
    if (account == "u1" || calendars_.serves(account)) return true;
    return std::ranges::any_of(mail_accounts_, [&](const MailAccount& a) { return a.id == account; });
  }

  static fake_https::Response json(const Json& value) {
    return fake_https::Response::json(200, value.dump());
  }

  Json email_json(const Email& e) const;

  Json attachment_json(const std::string& id) const;

  // RFC 8620 /get: "properties" names the members returned ("id" always is), "ids" null or absent asks for
  // every mailbox.
  Json mailbox_get(const std::string& account, const Json& args) const;

  Json mailbox_set(const Json& args);

  Json email_get(const std::string& account, const Json& args);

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
  bool matches(const Json& filter, const Email& e) const;

  std::vector<std::string> query_ids(const std::string& account, const Json& filter,
                                     const std::map<std::string, Email>& emails) const;

  // Nothing when the anchor is not among the results.
  std::optional<Json> email_query(const std::string& account, const Json& args);

  std::optional<Json> email_query_changes(const Json& args);

  Json email_changes(const Json& args);

  void apply_patch(Email& e, const Json& patch);

  Json email_set(const Json& args);

  Json email_import(const Json& args);

  Json submission_set(const Json& args);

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
