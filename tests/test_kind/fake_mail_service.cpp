/*
 * Keeps folders and messages in memory and serves them as JSON over HTTPS to requests that carry
 * the right Basic credentials. Tests seed and inspect the state through the public methods while
 * handle answers requests on the same maps, so both take mutex_ first. That mutex is not
 * recursive, so code already holding it must use the private helpers and not the public methods.
 * Folder membership changes only through enter and leave, which stamp each step from counter_.
 * changes later compares those stamps with the client's token to work out what was added, changed
 * or removed.
 */
#include "fake_mail_service.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "quillpost_platform/base64.hpp"

namespace quillpost_test_kind {

namespace {

using nlohmann::json;
using quillpost_test_support::fake_https::Request;
using quillpost_test_support::fake_https::Response;

Response error(int status, const std::string& type) {
  return Response::json(status, json{{"error", type}}.dump());
}

json flags_json(const FakeMailService::Flags& f) {
  return json{
      {"seen", f.seen},   {"flagged", f.flagged}, {"answered", f.answered}, {"forwarded", f.forwarded},
      {"draft", f.draft}, {"deleted", f.deleted}, {"junk", f.junk}};
}

// Applies the members of `set` to `flags`; false when one is not a known flag holding a boolean.
bool apply_flags(const json& set, FakeMailService::Flags& flags) {
  // Members are written as they are read, so a false result can leave `flags` half updated:
  // {"seen": true, "x": 1} sets seen and then fails on x. Callers should pass a copy. Flags not
  // named in `set` keep their value, and an empty object succeeds without a change.
  if (!set.is_object()) return false;
  // These names must match the ones flags_json writes, or a client could not send back what it has
  // read.
  const std::pair<const char*, bool FakeMailService::Flags::*> known[] = {
      {"seen", &FakeMailService::Flags::seen},         {"flagged", &FakeMailService::Flags::flagged},
      {"answered", &FakeMailService::Flags::answered}, {"forwarded", &FakeMailService::Flags::forwarded},
      {"draft", &FakeMailService::Flags::draft},       {"deleted", &FakeMailService::Flags::deleted},
      {"junk", &FakeMailService::Flags::junk}};
  for (const auto& [name, value] : set.items()) {
    auto it =
        std::find_if(std::begin(known), std::end(known), [&](const auto& k) { return name == k.first; });
    if (it == std::end(known) || !value.is_boolean()) return false;
    flags.*(it->second) = value.get<bool>();
  }
  return true;
}

// The ids of a request body {"ids": [...]}, none when the body is not of that form.
std::optional<std::vector<std::string>> ids_of(const json& body) {
  // The order of the tests matters: operator[] on a const json object requires the key to exist,
  // so contains comes first. A body that failed to parse is not an object and ends here too.
  if (!body.is_object() || !body.contains("ids") || !body["ids"].is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& id : body["ids"]) {
    // One element that is not a string rejects the whole list, while an empty list is accepted.
    if (!id.is_string()) return std::nullopt;
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

std::optional<std::uint64_t> number_of(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits that fit 64 bits. "12" gives 12, while "12x" stops early, "-1"
  // has no unsigned reading and a value too large sets ec, so all three give none.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The value of `name` in the query of `target`, none when absent.
std::optional<std::string> query_value(const std::string& target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query(target);
  query.remove_prefix(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    // With no further '&', amp is npos and substr takes all that remains. For "/x?a&since=4" the
    // first pair is "a" and the second "since=4", which yields "4". The first match wins, a name
    // without '=' yields an empty string, and percent escapes are not decoded.
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Drops the leading letter, so "m12" gives 12. The id must not be empty, because substr(1) throws
// on an empty string.
std::uint64_t id_number(const std::string& id) {
  return number_of(std::string_view(id).substr(1)).value_or(0);
}

}  // namespace

FakeMailService::FakeMailService(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  folders_["inbox"] = Folder{"Inbox", "inbox", {}, {}};
  folders_["archive"] = Folder{"Archive", "archive", {}, {}};
  folders_["trash"] = Folder{"Trash", "trash", {}, {}};
  // The handler captures this, which stays valid because the mutex member makes the class neither
  // copyable nor movable. server_ is declared last in the class, so it is destroyed before the
  // maps and the mutex the handler uses.
  server_.otherwise([this](const Request& request) { return handle(request); });
}

std::string FakeMailService::url(const std::string& path) const { return server_.url(path); }

std::string FakeMailService::add_message(const std::string& folder, const std::string& subject, Flags flags) {
  std::lock_guard lock(mutex_);
  const std::string id = "m" + std::to_string(next_id_++);
  Message message;
  message.subject = subject;
  message.flags = flags;
  // next_id_ has already moved on, so m1 gets 1'750'000'120 and each later message is 60 seconds
  // younger. The Date header in the raw text is the same for every message.
  message.received_at = 1'750'000'000 + static_cast<std::int64_t>(next_id_) * 60;
  message.raw = "From: Bob <bob@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: " + subject +
                "\r\nMessage-ID: <" + id +
                "@example.test>\r\nDate: Sun, 15 Jun 2025 15:06:40 +0000\r\n"
                "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello from " +
                subject + ".\r\n";
  // The message has to be in the map before enter, which looks it up by id and gives it its folder
  // and first rev.
  messages_[id] = std::move(message);
  enter(id, folder);
  return id;
}

void FakeMailService::set_flags(const std::string& id, Flags flags) {
  std::lock_guard lock(mutex_);
  // An unknown id throws std::out_of_range here, before the counter moves.
  auto& message = messages_.at(id);
  message.flags = flags;
  // A new rev is taken even when the flags are equal to the old ones, so clients see the message
  // as changed.
  message.rev = ++counter_;
}

void FakeMailService::move(const std::string& id, const std::string& folder) {
  std::lock_guard lock(mutex_);
  // Leaving and re-entering the same folder would give a new entry number, and changes would
  // report the message as added again.
  if (messages_.at(id).folder == folder) return;
  leave(id);
  enter(id, folder);
}

std::optional<FakeMailService::Held> FakeMailService::message(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = messages_.find(id);
  if (it == messages_.end()) return std::nullopt;
  return Held{it->second.folder, it->second.flags, it->second.rev};
}

std::vector<std::string> FakeMailService::ids_in(const std::string& folder) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, message] : messages_) {
    if (message.folder == folder) ids.push_back(id);
  }
  // The map orders ids as text, which puts "m10" before "m2"; comparing the numbers restores the
  // order of creation.
  std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return id_number(a) < id_number(b); });
  return ids;
}

std::uint64_t FakeMailService::token() const {
  std::lock_guard lock(mutex_);
  return counter_;
}

// Both below run with the lock held.
void FakeMailService::enter(const std::string& id, const std::string& folder) {
  auto& message = messages_.at(id);
  message.folder = folder;
  message.rev = ++counter_;
  auto& f = folders_.at(folder);
  // An id is in at most one of entered and left for a folder. Without this erase, a message that
  // came back would be reported as both added and removed.
  f.left.erase(id);
  f.entered[id] = counter_;
}

void FakeMailService::leave(const std::string& id) {
  auto& message = messages_.at(id);
  auto& f = folders_.at(message.folder);
  f.entered.erase(id);
  // A move takes two numbers: from counter 5, the old folder records left 6 and the new one
  // entered 7, which is also the rev. message.folder still names the old folder until enter runs.
  f.left[id] = ++counter_;
}

// Everything below runs with the lock held.
json FakeMailService::header_json(const std::string& id) const {
  const Message& m = messages_.at(id);
  return json{{"id", id},
              {"rev", std::to_string(m.rev)},
              {"folder", m.folder},
              {"subject", m.subject},
              {"from", json::array({json{{"name", "Bob"}, {"email", "bob@example.test"}}})},
              {"to", json::array({json{{"name", "Alice"}, {"email", "alice@example.test"}}})},
              {"messageId", "<" + id + "@example.test>"},
              {"receivedAt", m.received_at},
              {"size", m.raw.size()},
              {"flags", flags_json(m.flags)}};
}

Response FakeMailService::handle(const Request& request) {
  const std::string expected = "Basic " + quillpost_platform::base64_encode(user_ + ":" + password_);
  // Credentials are checked before the lock is taken, since user_ and password_ are not written
  // after construction.
  if (request.header("Authorization") != expected) return error(401, "unauthorized");
  std::lock_guard lock(mutex_);

  const std::string& path = request.path;
  if (request.method == "GET" && path == "/session")
    return Response::json(200, json{{"account", user_}, {"token", std::to_string(counter_)}}.dump());
  if (request.method == "GET" && path == "/folders") {
    json list = json::array();
    for (const auto& [id, folder] : folders_) {
      list.push_back(
          json{{"id", id}, {"name", folder.name}, {"role", folder.role ? json(*folder.role) : json()}});
    }
    return Response::json(200, json{{"folders", list}}.dump());
  }
  constexpr std::string_view kFolders = "/folders/";
  constexpr std::string_view kMessages = "/messages/";
  if (path.starts_with(kFolders)) {
    const std::string rest = path.substr(kFolders.size());
    // "inbox/changes" splits at the first slash into the folder id "inbox" and the action
    // "changes".
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return error(404, "notFound");
    auto folder = folders_.find(rest.substr(0, slash));
    if (folder == folders_.end()) return error(404, "notFound");
    const std::string action = rest.substr(slash + 1);
    if (request.method == "GET" && action == "changes") return changes(folder->first, request);
    if (request.method == "POST" && action == "headers") {
      // With exceptions turned off, malformed JSON gives a discarded value, which ids_of turns
      // into a 400.
      auto ids = ids_of(json::parse(request.body, nullptr, false));
      if (!ids) return error(400, "invalidArguments");
      json list = json::array();
      for (const auto& id : *ids) {
        auto m = messages_.find(id);
        // Unknown ids and messages now in another folder are left out silently, without a notFound
        // list.
        if (m != messages_.end() && m->second.folder == folder->first) list.push_back(header_json(id));
      }
      return Response::json(200, json{{"messages", list}}.dump());
    }
    return error(404, "notFound");
  }
  if (request.method == "GET" && path.starts_with(kMessages)) {
    std::string id = path.substr(kMessages.size());
    const bool raw = id.ends_with("/raw");
    // Cuts the four characters of "/raw", so "m3/raw" becomes "m3".
    if (raw) id.resize(id.size() - 4);
    auto m = messages_.find(id);
    if (m == messages_.end()) return error(404, "notFound");
    if (raw) return Response::text(200, m->second.raw, "message/rfc822");
    return Response::json(200, header_json(id).dump());
  }
  if (request.method == "POST" && path.starts_with(kMessages))
    return change_messages(path.substr(kMessages.size()), request.body);
  return error(404, "notFound");
}

Response FakeMailService::changes(const std::string& folder_id, const Request& request) const {
  const Folder& folder = folders_.at(folder_id);
  const auto since_text = query_value(request.target, "since");
  std::uint64_t since = 0;
  if (since_text) {
    auto parsed = number_of(*since_text);
    // A token equal to the counter is valid and gives three empty lists. An empty "since=" is not
    // a number and is refused.
    if (!parsed || *parsed > counter_) return error(400, "cannotCalculateChanges");
    since = *parsed;
  }
  json added = json::array();
  json changed = json::array();
  json removed = json::array();
  for (const auto& [id, entered] : folder.entered) {
    const Message& m = messages_.at(id);
    // A message that entered at 3 and was flagged at 5 is added for since=2, changed for since=3
    // and absent for since=5. Being added takes precedence, as the full header already carries the
    // current flags.
    if (!since_text || entered > since) {
      added.push_back(header_json(id));
    } else if (m.rev > since) {
      changed.push_back(json{{"id", id}, {"rev", std::to_string(m.rev)}, {"flags", flags_json(m.flags)}});
    }
  }
  if (since_text) {
    for (const auto& [id, left] : folder.left) {
      // A message that both entered and left after `since` is listed too, so a client may be told
      // to remove an id it never saw.
      if (left > since) removed.push_back(id);
    }
  }
  return Response::json(
      200,
      json{{"added", added}, {"changed", changed}, {"removed", removed}, {"token", std::to_string(counter_)}}
          .dump());
}

Response FakeMailService::change_messages(const std::string& action, const std::string& text) {
  const json body = json::parse(text, nullptr, false);
  auto ids = ids_of(body);
  if (!ids) return error(400, "invalidArguments");
  json done = json::array();
  json not_found = json::array();
  if (action == "flags") {
    if (!body.contains("set")) return error(400, "invalidArguments");
    for (const auto& id : *ids) {
      auto m = messages_.find(id);
      if (m == messages_.end()) {
        not_found.push_back(id);
        continue;
      }
      // Working on a copy keeps a rejected set from touching the stored message. The set is the
      // same for every id, so a rejection comes at the first known id, before any message has
      // changed.
      Flags flags = m->second.flags;
      if (!apply_flags(body["set"], flags)) return error(400, "invalidArguments");
      m->second.flags = flags;
      m->second.rev = ++counter_;
      done.push_back(json{{"id", id}, {"rev", std::to_string(m->second.rev)}});
    }
    return Response::json(200, json{{"updated", done}, {"notFound", not_found}}.dump());
  }
  if (action == "move") {
    if (!body.contains("to") || !body["to"].is_string()) return error(400, "invalidArguments");
    const std::string to = body["to"].get<std::string>();
    // Checked before the loop, so an unknown target moves nothing and enter always finds its
    // folder.
    if (!folders_.contains(to)) return error(404, "notFound");
    for (const auto& id : *ids) {
      auto m = messages_.find(id);
      if (m == messages_.end()) {
        not_found.push_back(id);
        continue;
      }
      // A message already in the target keeps its rev and the counter stands still, yet its id is
      // still reported as moved.
      if (m->second.folder != to) {
        leave(id);
        enter(id, to);
      }
      done.push_back(id);
    }
    return Response::json(200, json{{"moved", done}, {"notFound", not_found}}.dump());
  }
  if (action == "destroy") {
    for (const auto& id : *ids) {
      if (!messages_.contains(id)) {
        not_found.push_back(id);
        continue;
      }
      // leave reads the folder from the message, so it must run before the erase. It also drops
      // the id from entered, where changes expects every id to have a message. An id repeated in
      // the request is destroyed once and then listed in notFound.
      leave(id);
      messages_.erase(id);
      done.push_back(id);
    }
    return Response::json(200, json{{"destroyed", done}, {"notFound", not_found}}.dump());
  }
  return error(404, "notFound");
}

}  // namespace quillpost_test_kind
