// The fake JMAP server's mail half: the bodies of its longer handlers, compiled once.

#include "fake_jmap.hpp"

#include <cstdio>

namespace quillpost_jmap_test {

// Raises the state once and logs the whole batch under that one number. email_changes() never
// splits a state, so 500 mails added here come back in one answer even when maxChanges is 200.
void FakeJmap::add_emails(const std::string& mailbox, std::size_t count) {
  std::lock_guard lock(mutex_);
  ++state_;
  for (std::size_t i = 0; i < count; ++i) {
    std::string id = "m" + std::to_string(++next_id_);
    char when[32];
    // The mails all share one date, so query_ids() orders them by id alone.
    std::snprintf(when, sizeof when, "2020-01-01T00:00:00Z");
    // The blob id is given but no bytes are stored for it. Such a mail is announced with a size of
    // 100 unless a test set another, and a text search looks at its subject only.
    Email email{id, "b" + id, {mailbox}, {}, when, "Message " + id};
    emails_[id] = std::move(email);
    log_.push_back({state_, id});
  }
}

void FakeJmap::set_keyword(const std::string& id, const std::string& keyword, bool on) {
  std::lock_guard lock(mutex_);
  // An unknown id throws here, so a test's typing error shows up at once.
  auto& email = emails_.at(id);
  if (on) {
    email.keywords.insert(keyword);
  } else {
    email.keywords.erase(keyword);
  }
  // Called even when the keyword was already in the wanted state.
  touch(id);
}

// Takes no lock itself, because answer_api() calls it while holding mutex_.
Json FakeJmap::default_session() const {
  // The get and set limits are the values that answer_api() enforces on calendar calls, so what is
  // announced and what is refused stay in step.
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
  // These further accounts offer mail but no submission, so a client must look at each account's
  // own capabilities before it sends from one.
  for (const auto& extra : mail_accounts_)
    accounts[extra.id] = Json{{"name", extra.name},
                              {"isPersonal", extra.personal},
                              {"isReadOnly", extra.read_only},
                              {"accountCapabilities", Json{{"urn:ietf:params:jmap:mail", Json::object()}}}};
  if (calendars_.enabled()) {
    capabilities["urn:ietf:params:jmap:calendars"] = Json::object();
    accounts["u1"]["accountCapabilities"]["urn:ietf:params:jmap:calendars"] =
        FakeCalendars::account_capability();
    // Runs after the mail accounts, so an account with the same id in both lists ends up with this
    // entry, which carries both capabilities.
    for (const auto& extra : calendars_.accounts())
      accounts[extra.id] =
          Json{{"name", extra.name},
               {"isPersonal", extra.personal},
               {"isReadOnly", extra.read_only},
               {"accountCapabilities",
                Json{{"urn:ietf:params:jmap:mail", Json::object()},
                     {"urn:ietf:params:jmap:calendars", FakeCalendars::account_capability()}}}};
  }
  // The braces in the URLs are placeholders for the client to fill in. upload() and download() cut
  // the account and blob ids out of the path by position, so a change to these templates must be
  // made there too.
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

// The caller must already hold mutex_, as email_import() does through answer_api(). An empty date
// or blob id asks for a made-up one.
std::string FakeJmap::add_email_locked(const std::string& mailbox, const std::string& subject,
                                       std::set<std::string> keywords, std::string received_at,
                                       std::string blob_id) {
  std::string id = "m" + std::to_string(++next_id_);
  if (received_at.empty()) {
    char when[32];
    // The date follows the id counter, so later mails are newer. With next_id_ at 125, 125 / 60 is
    // 2 and 125 % 60 is 5, which gives 2026-12-03T10:00:05Z. The day stays between 1 and 28 and
    // starts again after 1680 ids.
    std::snprintf(when, sizeof when, "2026-12-%02dT10:00:%02dZ", 1 + static_cast<int>(next_id_ / 60 % 28),
                  static_cast<int>(next_id_ % 60));
    received_at = when;
  }
  // Only a mail without a given blob gets a message written for it; an import passes the blob that
  // was uploaded.
  if (blob_id.empty()) {
    blob_id = "b" + id;
    blobs_[blob_id] = "From: ann@example.org\r\nSubject: " + subject + "\r\n\r\nBody of " + id + "\r\n";
  }
  Email email{id, blob_id, {mailbox}, std::move(keywords), received_at, subject};
  // The mail belongs to the account of its mailbox, so a mail put in another account's folder is
  // not found under "u1". An unknown mailbox leaves the default account in place.
  if (auto box = mailboxes_.find(mailbox); box != mailboxes_.end()) email.account = box->second.account;
  emails_[id] = std::move(email);
  touch(id);
  return id;
}

fake_https::Response FakeJmap::upload(const fake_https::Request& r) {
  std::lock_guard lock(mutex_);
  // Counted before the queued answers are looked at, so an upload that is made to fail counts too.
  ++uploads_;
  // answer_next("upload", ...) stands in for the next upload's answer; the bytes are not kept.
  if (auto it = faults_.find("upload"); it != faults_.end() && !it->second.empty()) {
    auto response = std::move(it->second.front());
    it->second.pop_front();
    return response;
  }
  // Ids come from the counter shared with mails and folders, so a second upload never replaces the
  // first.
  std::string id = "up" + std::to_string(++next_id_);
  blobs_[id] = r.body;
  // "/jmap/upload/u1/" loses its prefix and everything from the next slash on, which leaves "u1".
  std::string account = r.path.substr(std::string("/jmap/upload/").size());
  account = account.substr(0, account.find('/'));
  return fake_https::Response::json(
      201, Json{{"accountId", account},
                {"blobId", id},
                {"type", r.header("Content-Type").value_or("application/octet-stream")},
                {"size", r.body.size()}}
               .dump());
}

fake_https::Response FakeJmap::download(const fake_https::Request& r) {
  std::lock_guard lock(mutex_);
  ++downloads_;
  // answer_next("download", ...) stands in for the next blob download.
  if (auto it = faults_.find("download"); it != faults_.end() && !it->second.empty()) {
    auto response = std::move(it->second.front());
    it->second.pop_front();
    return response;
  }
  // From "/jmap/download/u1/bm7/mail.eml" the code takes account "u1" and blob "bm7"; the file
  // name is not looked at. A queued answer has already been sent by now, whatever the path was.
  const std::string prefix = "/jmap/download/";
  if (r.method != "GET" || !r.path.starts_with(prefix)) return fake_https::Response::text(404, "no");
  std::string rest = r.path.substr(prefix.size());
  const std::string account = rest.substr(0, rest.find('/'));
  if (!serves_mail(account)) return fake_https::Response::text(404, "no");
  rest = rest.substr(rest.find('/') + 1);
  std::string blob_id = rest.substr(0, rest.find('/'));
  // Blobs are kept in one map for all accounts; the account in the path is only checked for being
  // served at all.
  auto it = blobs_.find(blob_id);
  if (it == blobs_.end()) return fake_https::Response::text(404, "no");
  return fake_https::Response::text(200, it->second, "message/rfc822");
}

fake_https::Response FakeJmap::events(const fake_https::Request&) {
  std::lock_guard lock(mutex_);
  fake_https::Response response;
  response.headers.push_back({"Content-Type", "text/event-stream"});
  // Everything queued goes out in this one stream, in its order, with 20 ms as the delay between
  // chunks.
  response.chunks.assign(push_chunks_.begin(), push_chunks_.end());
  // A line that starts with a colon is a comment in an event stream, so the client gets a body but
  // no event.
  if (response.chunks.empty()) response.chunks.push_back(": nothing\n\n");
  response.chunk_delay = std::chrono::milliseconds(20);
  // Emptied so that a client that connects again doesn't receive the same events twice.
  push_chunks_.clear();
  return response;
}

// Lets answer_api() do the work first and may then drop its answer. The server has changed
// although the client never learns the result, which is the case where a blind retry could do
// something twice.
fake_https::Response FakeJmap::api(const fake_https::Request& r) {
  // answer_api() takes mutex_ itself and releases it on return, so the lock here may only be taken
  // afterwards.
  fake_https::Response response = answer_api(r);
  std::lock_guard lock(mutex_);
  // erase() both asks and clears: the answer is dropped once, and the same call goes through the
  // next time.
  if (!methods_.empty() && cut_after_.erase(methods_.back()) > 0) {
    fake_https::Response cut;
    cut.raw = "";
    return cut;
  }
  return response;
}

// The checks run in a fixed order: the request's form, its capabilities, then a scripted change, a
// queued answer and the account, and last the method itself. A call stopped at one step leaves the
// later ones untouched.
fake_https::Response FakeJmap::answer_api(const fake_https::Request& r) {
  std::lock_guard lock(mutex_);
  // Parsing with exceptions off gives a discarded value for bad JSON, which is answered like a
  // request without methodCalls.
  Json request = Json::parse(r.body, nullptr, false);
  if (request.is_discarded() || !request.contains("methodCalls"))
    return fake_https::Response::json(400,
                                      R"({"type":"urn:ietf:params:jmap:error:notRequest","status":400})");
  // RFC 8620 section 3.3: "using" names capabilities the session offers, the core one among them
  // (erratum 6606); any other is refused as a whole with unknownCapability.
  const Json offered = (session_override_.is_null() ? default_session() : session_override_)["capabilities"];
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
  // One call per request is carried out: the first in the list.
  const Json& call = request["methodCalls"][0];
  const std::string method = call[0].get<std::string>();
  const Json& args = call[1];
  // Kept in a member because answer() and error() are not handed the id that their reply belongs
  // to.
  call_id_ = call.size() > 2 && call[2].is_string() ? call[2].get<std::string>() : "";
  // Recorded before any queued answer is used, so calls that are made to fail are seen by tests as
  // well. Requests refused above are not recorded.
  methods_.push_back(method);
  calls_.push_back(request);
  // A method whose capability the request does not use is not known to it (section 3.6.2).
  if (std::ranges::find(using_list, Json(capability_of(method))) == using_list.end())
    return json(error("unknownMethod"));
  // Touches a mail just before the method runs, once, as if another client had changed it in
  // between. This is how a test makes an ifInState that was right when sent go stale.
  if (auto it = changes_before_.find(method); it != changes_before_.end()) {
    touch(it->second);
    changes_before_.erase(it);
  }
  // Queued answers are used up in order, one per call of the method, and the method itself is then
  // not carried out.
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
      // The limit holds for the three parts together: with max_set_ at 10, four creations, four
      // updates and three removals make 11 and are refused. "destroy" is an array and the other
      // two are objects, so both shapes are counted.
      std::size_t objects = 0;
      for (const char* part : {"create", "update", "destroy"})
        if (args.contains(part) && (args[part].is_object() || args[part].is_array()))
          objects += args[part].size();
      if (objects > static_cast<std::size_t>(max_set_)) return json(error("requestTooLarge"));
    }
    // handle() reports failure by an empty result and can put the error type in here; if it leaves
    // it alone, the method counts as unknown.
    std::string type = "unknownMethod";
    auto result = calendars_.handle(method, args, type);
    if (!result) return json(error(type));
    (*result)["accountId"] = args["accountId"];
    return json(answer(method, std::move(*result)));
  }
  const std::string account = args.value("accountId", "");
  // This covers identities and submissions as well as mail, since they all come through this
  // point.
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
    // An empty result means that the anchor mail is no longer in the list, so the client has to
    // start paging again.
    if (!page) return json(error("anchorNotFound"));
    result = *page;
  } else if (method == "Email/queryChanges") {
    auto changes = email_query_changes(args);
    // The given query state has no stored snapshot; the client must run the full query again.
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
    // Plays a server that does not accept the condition on an import. It is tested before the
    // state is compared, so even a matching state is refused, and the answer names the argument so
    // that the client can leave it out.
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
  // Set here for all mail methods, so the handlers need not do it.
  result["accountId"] = account;
  return json(answer(method, std::move(result)));
}

// Builds the full record; email_get() then cuts it down to the properties asked for.
Json FakeJmap::email_json(const Email& e) const {
  // JMAP sends keywords and mailboxes as objects whose values are true, not as arrays.
  Json keywords = Json::object();
  for (const auto& k : e.keywords) keywords[k] = true;
  Json boxes = Json::object();
  for (const auto& m : e.mailboxes) boxes[m] = true;
  auto blob = blobs_.find(e.blob_id);
  // The size is a test's announced value if there is one, then 100 for a mail without stored
  // bytes, then the true length. An announced size can thus disagree with what a download returns.
  // The null lists and the null name are there because a client must cope with them.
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

Json FakeJmap::attachment_json(const std::string& id) const {
  Json parts = Json::array();
  auto it = attachments_.find(id);
  if (it == attachments_.end()) return parts;
  for (const auto& part : it->second) {
    // The bytes live under "p", mail id and part id joined, so part "2" of "m7" is "pm72". at()
    // throws if a test listed a part without storing its bytes.
    const std::string& bytes = blobs_.at("p" + id + part);
    Json listed{{"partId", part}, {"size", bytes.size()}, {"name", "file.txt"}, {"type", "text/plain"}};
    // A part can be listed without its blob id, so that a client has to manage without one.
    if (!unlisted_part_blobs_.contains("p" + id + part)) listed["blobId"] = "p" + id + part;
    parts.push_back(std::move(listed));
  }
  return parts;
}

Json FakeJmap::mailbox_get(const std::string& account, const Json& args) const {
  Json list = Json::array();
  for (const auto& [id, m] : mailboxes_) {
    if (m.account != account) continue;
    std::size_t total = 0;
    // Counted anew on each call from the mails themselves, so the total can't drift from them. A
    // mail in two folders counts in both.
    for (const auto& [eid, e] : emails_) total += e.mailboxes.contains(id);
    // Rights set by a test replace the whole default set. By default a folder with a role, such as
    // the Inbox, can be neither renamed nor deleted.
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
    // The full entry is already in the list and is swapped for the smaller one. The id stays in
    // even if it was not asked for, and unknown property names are skipped.
    if (args.contains("properties") && args["properties"].is_array()) {
      Json picked{{"id", id}};
      for (const auto& p : args["properties"])
        if (list.back().contains(p.get<std::string>())) picked[p.get<std::string>()] = list.back()[p];
      list.back() = std::move(picked);
    }
  }
  // The state uses the same counter as mail, so a change to a mail also changes the mailbox state.
  return Json{{"state", "mb" + std::to_string(state_)}, {"list", list}, {"notFound", Json::array()}};
}

Json FakeJmap::mailbox_set(const Json& args) {
  // "created", "updated" and the other members come into being on first use, so the answer holds
  // only those that have an entry.
  Json result{{"oldState", "mb"}, {"newState", "mb"}};
  if (args.contains("create")) {
    for (const auto& [cid, spec] : args["create"].items()) {
      std::string id = "f" + std::to_string(++next_id_);
      Mailbox m{id, spec.value("name", ""), std::nullopt, std::nullopt};
      m.account = args.value("accountId", "u1");
      // Only a true or false value is taken; otherwise the folder keeps the default.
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
      // Null is JMAP's way of saying that the update worked and the server changed nothing beyond
      // it.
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

Json FakeJmap::email_get(const std::string& account, const Json& args) {
  Json list = Json::array();
  Json not_found = Json::array();
  Json ids = args["ids"];
  // Adds records that nobody asked for to the next request with ids, once; a client must ignore
  // them. A request without ids leaves them waiting for a later one.
  if (!ids.empty())
    for (auto& extra : std::exchange(extra_records_, {})) ids.push_back(std::move(extra));
  for (const auto& id : ids) {
    auto it = emails_.find(id.get<std::string>());
    // A mail of another account is reported as not found, just like one that doesn't exist.
    if (it == emails_.end() || it->second.account != account) {
      not_found.push_back(id);
      continue;
    }
    Json full = email_json(it->second);
    if (args.contains("properties") && args["properties"].is_array()) {
      Json picked = Json::object();
      // Indexing creates a missing member, so a property this server doesn't know comes back as
      // null instead of being left out.
      for (const auto& p : args["properties"]) picked[p.get<std::string>()] = full[p.get<std::string>()];
      picked["id"] = it->second.id;
      full = std::move(picked);
    }
    list.push_back(std::move(full));
  }
  return Json{{"state", "s" + std::to_string(state_)}, {"list", list}, {"notFound", not_found}};
}

// Conditions in one filter must all hold, so each line below may only rule the mail out. A filter
// with none of the known conditions matches every mail.
bool FakeJmap::matches(const Json& filter, const Email& e) const {
  if (filter.contains("operator")) {
    const std::string op = filter["operator"].get<std::string>();
    std::size_t hits = 0;
    // Calls itself for each condition and counts the matches: AND needs them all, OR at least one,
    // and any other operator is treated as NOT, where none may match. AND with an empty list is
    // true, since 0 equals 0.
    for (const auto& condition : filter["conditions"]) hits += matches(condition, e);
    if (op == "AND") return hits == filter["conditions"].size();
    if (op == "OR") return hits > 0;
    return hits == 0;
  }
  if (filter.contains("inMailbox") && !e.mailboxes.contains(filter["inMailbox"].get<std::string>()))
    return false;
  // The dates are UTC text of one shape, so comparing them as text gives their order in time. A
  // mail at exactly the given moment still matches.
  if (filter.contains("after") && e.received_at < filter["after"].get<std::string>()) return false;
  if (filter.contains("minSize") && size_of(e) < filter["minSize"].get<std::size_t>()) return false;
  // minSize includes its bound and maxSize does not: a mail of 100 bytes passes minSize 100 but
  // fails maxSize 100.
  if (filter.contains("maxSize") && size_of(e) >= filter["maxSize"].get<std::size_t>()) return false;
  if (filter.contains("text")) {
    const std::string text = filter["text"].get<std::string>();
    auto blob = blobs_.find(e.blob_id);
    // Finds the text in the subject or anywhere in the raw message, headers included.
    if (!contains_folded(e.subject, text) && !(blob != blobs_.end() && contains_folded(blob->second, text)))
      return false;
  }
  return true;
}

// The mails are a parameter so that the same filter can run over today's mails and over an older
// snapshot. The list holds pointers into that map, which stays unchanged meanwhile.
std::vector<std::string> FakeJmap::query_ids(const std::string& account, const Json& filter,
                                             const std::map<std::string, Email>& emails) const {
  std::vector<const Email*> hits;
  for (const auto& [id, e] : emails)
    if (e.account == account && matches(filter, e)) hits.push_back(&e);
  // Newest first. Equal dates fall back to the id, so the order is complete and pages neither
  // repeat nor miss a mail. Ids compare as text, so "m9" comes before "m10".
  std::ranges::sort(hits, [](const Email* a, const Email* b) {
    return a->received_at != b->received_at ? a->received_at > b->received_at : a->id > b->id;
  });
  std::vector<std::string> ids;
  for (const Email* e : hits) ids.push_back(e->id);
  return ids;
}

std::optional<Json> FakeJmap::email_query(const std::string& account, const Json& args) {
  const bool ascending = args.contains("sort") && args["sort"][0].value("isAscending", false);
  // The state is part of the key, so a new state leads to a new search while the pages of one long
  // list share a single sorted result.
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
    // The anchor takes the place of "position": with the anchor at index 40 and an offset of 1,
    // the page starts at 41.
    position = static_cast<std::size_t>(at - ids.begin()) + args.value("anchorOffset", 0);
  }
  std::size_t limit = args.value("limit", 200);
  std::string query_state = "q" + std::to_string(state_);
  ++query_pages_;
  // With the limit set to 2, the first two pages report "q7" and the third "q7-shifted", as if the
  // list had changed during paging. The counter runs over all queries, not just one list.
  if (shift_after_pages_ && query_pages_ > *shift_after_pages_) query_state += "-shifted";
  // Stores all mails under the reported state, for email_query_changes() to compare with later. An
  // existing snapshot for that state is kept.
  snapshots_.try_emplace(query_state, emails_);
  Json page = Json::array();
  // A position past the end gives an empty page, not an error.
  for (std::size_t i = position; i < ids.size() && i < position + limit; ++i) page.push_back(ids[i]);
  return Json{{"queryState", query_state},
              {"canCalculateChanges", true},
              {"position", position},
              {"ids", page},
              {"total", forced_total_.value_or(ids.size())}};
}

std::optional<Json> FakeJmap::email_query_changes(const Json& args) {
  auto snapshot = snapshots_.find(args.value("sinceQueryState", ""));
  if (snapshot == snapshots_.end()) return std::nullopt;
  const std::string account = args.value("accountId", "");
  // Runs the same filter over the old mails and the current ones; the difference between the two
  // lists is the answer.
  auto before = query_ids(account, args["filter"], snapshot->second);
  auto now = query_ids(account, args["filter"], emails_);
  std::set<std::string> before_set(before.begin(), before.end());
  std::set<std::string> now_set(now.begin(), now.end());
  Json added = Json::array();
  Json removed = Json::array();
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (before_set.contains(now[i])) continue;
    // The index is the place in the new list, and entries come in rising order, so a client can
    // insert them one after another.
    added.push_back(Json{{"id", now[i]}, {"index", i}});
    // JMAP lets an added id also appear among the removed ones. A client that adds first and
    // removes second would lose the mail.
    if (additions_also_removed_) removed.push_back(now[i]);
  }
  for (const auto& id : before)
    if (!now_set.contains(id)) removed.push_back(id);
  std::string query_state = "q" + std::to_string(state_);
  // The new state needs its own snapshot, or the next call that starts from it could not be
  // answered.
  snapshots_.try_emplace(query_state, emails_);
  return Json{{"oldQueryState", args["sinceQueryState"]},
              {"newQueryState", query_state},
              {"total", now.size()},
              {"removed", removed},
              {"added", added}};
}

// Walks the log of changes, whose entries are in rising order of state, and gathers each mail once
// however often it changed.
Json FakeJmap::email_changes(const Json& args) {
  const std::string since = args.value("sinceState", "s0");
  // Turns "s12" into 12.
  const long since_state = std::stol(since.substr(1));
  const std::size_t max = args.value("maxChanges", 200);
  std::set<std::string> updated;
  long reached = since_state;
  bool more = false;
  for (const auto& entry : log_) {
    if (entry.state <= since_state) continue;
    // Stops only between two states. With entries at states 5, 5 and 6, maxChanges 1 and a start
    // at "s4", both entries of state 5 are returned and the new state is "s5". Stopping between
    // them would lose the second, since the next call skips all entries up to 5.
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
  // Each change is listed as updated, new and removed mails included. A client finds out that a
  // mail is gone when Email/get puts it in notFound.
  return Json{{"oldState", since},      {"newState", "s" + std::to_string(reached)},
              {"hasMoreChanges", more}, {"created", Json::array()},
              {"updated", list},        {"destroyed", Json::array()}};
}

// Handles single keywords and mailboxes by path, and the mailbox set as a whole; other paths leave
// the mail as it is. Null at a path removes the entry, and any other value adds it.
void FakeJmap::apply_patch(Email& e, const Json& patch) {
  for (const auto& [path, value] : patch.items()) {
    auto unescape = [](std::string s) {
      // The slash is restored before the tilde. The other way round, "~01" would become "~1" and
      // then a slash, though it stands for the text "~1".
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
      // A whole set replaces the old one, so the mail leaves each folder that is not named.
      e.mailboxes.clear();
      for (const auto& [m, on] : value.items()) e.mailboxes.insert(m);
    }
  }
}

Json FakeJmap::email_set(const Json& args) {
  // Read before the first change, so that the client can tell whether the set followed straight on
  // from the state it knew.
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
        // The mail is already gone, so touch() has only the id to work with.
        touch(id.get<std::string>());
        result["destroyed"].push_back(id);
      } else {
        result["notDestroyed"][id.get<std::string>()] = Json{{"type", "notFound"}};
      }
    }
  }
  // Read after all changes, so a client that stores it won't be told of its own changes again.
  result["newState"] = "s" + std::to_string(state_);
  return result;
}

// The scripted outcomes below are each used up by the first mail that reaches them, so in an
// import of two mails the second goes through normally.
Json FakeJmap::email_import(const Json& args) {
  Json result{{"oldState", "s" + std::to_string(state_)}};
  for (const auto& [cid, spec] : args["emails"].items()) {
    std::string blob_id = spec["blobId"].get<std::string>();
    if (!blobs_.contains(blob_id)) {
      result["notCreated"][cid] = Json{{"type", "blobNotFound"}};
      continue;
    }
    // Tells the client which mail it already has, by id. It comes after the blob check, so a
    // missing blob does not use it up.
    if (auto existing = std::exchange(already_exists_, std::nullopt)) {
      result["notCreated"][cid] = Json{{"type", "alreadyExists"}, {"existingId", *existing}};
      continue;
    }
    // Plays a server that alters a message when storing it. The new bytes get a blob id of their
    // own, so the answer's blob id and size differ from the upload's, which stays as it was.
    if (auto bytes = std::exchange(rewrite_import_, std::nullopt)) {
      blob_id = "rw" + std::to_string(++next_id_);
      blobs_[blob_id] = *bytes;
    }
    std::string subject;
    const std::string& bytes = blobs_[blob_id];
    // Takes the text after "Subject: ", nine characters long, up to the next carriage return.
    if (auto p = bytes.find("Subject: "); p != std::string::npos)
      subject = bytes.substr(p + 9, bytes.find('\r', p) - p - 9);
    std::set<std::string> keywords;
    for (const auto& [k, on] : spec["keywords"].items()) keywords.insert(k);
    // Replaces the keywords the client asked for, as a server may do.
    if (auto forced = std::exchange(import_keywords_, std::nullopt)) keywords = std::move(*forced);
    // The first mailbox decides the account of the mail, so at least one must be given. The others
    // are added below.
    std::string mailbox = spec["mailboxIds"].begin().key();
    std::string id = add_email_locked(mailbox, subject, keywords, spec.value("receivedAt", ""), blob_id);
    for (const auto& [m, on] : spec["mailboxIds"].items()) emails_[id].mailboxes.insert(m);
    // The size is that of the stored bytes, which after a rewrite is not the uploaded size.
    result["created"][cid] =
        Json{{"id", id}, {"blobId", blob_id}, {"threadId", "t" + id}, {"size", bytes.size()}};
  }
  result["newState"] = "s" + std::to_string(state_);
  return result;
}

Json FakeJmap::submission_set(const Json& args) {
  Json result{{"oldState", "es"}, {"newState", "es"}};
  for (const auto& [cid, spec] : args["create"].items()) {
    const std::string email_id = spec["emailId"].get<std::string>();
    auto it = emails_.find(email_id);
    // Recorded before anything else, so a submission for an unknown mail is kept too. The mail's
    // blob id is noted now because the mail may be removed a few lines later.
    submissions_.push_back({spec["identityId"].get<std::string>(), email_id, spec["envelope"],
                            it == emails_.end() ? std::string() : it->second.blob_id});
    // Numbered by the count of all submissions so far, so the first is "sub1".
    result["created"][cid] = Json{{"id", "sub" + std::to_string(submissions_.size())}};
    if (it == emails_.end()) continue;
    // The key is "#" and the creation id, JMAP's way to refer to something created in the same
    // call: for "k1" it is "#k1".
    if (args.contains("onSuccessUpdateEmail") && args["onSuccessUpdateEmail"].contains("#" + cid)) {
      apply_patch(it->second, args["onSuccessUpdateEmail"]["#" + cid]);
      touch(email_id);
    }
    if (args.contains("onSuccessDestroyEmail")) {
      // Follows the patch when both are requested. Only the mail goes; its blob stays, so the
      // recorded blob id still leads to what was sent.
      emails_.erase(email_id);
      touch(email_id);
    }
  }
  return result;
}

}  // namespace quillpost_jmap_test
