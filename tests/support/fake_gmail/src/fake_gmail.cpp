#include "quillpost_test_support/fake_gmail.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_platform/base64.hpp"

namespace quillpost_gmail::fake {

using nlohmann::json;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderFuture;

// --- tokens

ProviderFuture<std::string> FakeTokens::access_token() {
  std::lock_guard lock(mutex_);
  if (failure_) co_return std::unexpected(*failure_);
  ++handed_out_;
  co_return "token-" + std::to_string(generation_);
}

boost::asio::awaitable<void> FakeTokens::invalidate_token(std::string token) {
  std::lock_guard lock(mutex_);
  invalidated_.push_back(token);
  if (token == "token-" + std::to_string(generation_)) ++generation_;
  co_return;
}

ProviderFuture<void> FakeTokens::ensure_deletion_permission() {
  std::lock_guard lock(mutex_);
  if (!deletion_)
    co_return std::unexpected(
        ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied));
  co_return std::expected<void, ProviderError>();
}

void FakeTokens::set_deletion_permission(bool allowed) {
  std::lock_guard lock(mutex_);
  deletion_ = allowed;
}

void FakeTokens::fail_with(std::optional<ProviderError> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::vector<std::string> FakeTokens::invalidated() const {
  std::lock_guard lock(mutex_);
  return invalidated_;
}

std::size_t FakeTokens::tokens_handed_out() const {
  std::lock_guard lock(mutex_);
  return handed_out_;
}

// --- helpers

namespace {

constexpr std::string_view kBase = "/gmail/v1/users/me/";

std::string b64url_encode(std::string_view bytes) {
  std::string text = quillpost_platform::base64_encode(bytes, false);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::optional<std::string> b64url_decode(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  return quillpost_platform::base64_decode(text, false);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The unfolded top-level header fields of raw bytes.
std::vector<std::pair<std::string, std::string>> header_fields(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  auto end = raw.find("\r\n\r\n");
  std::string_view block = raw.substr(0, end == std::string_view::npos ? raw.size() : end);
  std::size_t pos = 0;
  while (pos < block.size()) {
    auto eol = block.find("\r\n", pos);
    std::string_view line =
        block.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? block.size() : eol + 2;
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !out.empty()) {
      out.back().second += std::string(line);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string value(line.substr(colon + 1));
    value.erase(0, value.find_first_not_of(' '));
    out.emplace_back(std::string(line.substr(0, colon)), value);
  }
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The time of a Date header ("Mon, 13 Nov 2023 10:00:00 +0000", the weekday and the seconds optional) in
// milliseconds since the epoch, or none when it does not read.
std::optional<std::int64_t> date_header_ms(std::string_view raw) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (const auto& [name, value] : header_fields(raw)) {
    if (!iequal(name, "Date")) continue;
    std::string text = value;
    if (auto comma = text.find(','); comma != std::string::npos) text = text.substr(comma + 1);
    std::istringstream in(text);
    int day = 0;
    int year = 0;
    std::string month;
    std::string clock;
    std::string zone;
    if (!(in >> day >> month >> year >> clock >> zone)) return std::nullopt;
    const auto found = std::find(std::begin(kMonths), std::end(kMonths), month);
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    char colon = 0;
    std::istringstream time(clock);
    time >> hours >> colon >> minutes;
    if (time.peek() == ':') time >> colon >> seconds;
    if (found == std::end(kMonths) || !time || zone.size() != 5 || (zone[0] != '+' && zone[0] != '-'))
      return std::nullopt;
    const std::chrono::year_month_day date{
        std::chrono::year(year), std::chrono::month(static_cast<unsigned>(found - std::begin(kMonths) + 1)),
        std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return std::nullopt;
    const int offset =
        (std::stoi(zone.substr(1, 2)) * 60 + std::stoi(zone.substr(3, 2))) * (zone[0] == '-' ? -1 : 1);
    const auto at = std::chrono::sys_days(date) + std::chrono::hours(hours) +
                    std::chrono::minutes(minutes - offset) + std::chrono::seconds(seconds);
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  }
  return std::nullopt;
}

fake_https::Response ok(const json& body) { return fake_https::Response::json(200, body.dump()); }
fake_https::Response not_found() {
  return fake_https::Response::json(404, R"({"error":{"code":404,"message":"Not Found"}})");
}

}  // namespace

std::string make_raw(const std::string& from, const std::string& to, const std::string& subject,
                     const std::string& message_id, const std::string& extra_headers) {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + message_id +
         ">\r\nDate: Mon, 13 Nov 2023 10:00:00 +0000\r\n" + extra_headers + "\r\nHello " + subject + "\r\n";
}

struct FakeGmailRoutes {
  FakeGmail& g;
  std::string method;
  std::vector<std::string> path;
  quillpost_net::form::Pairs query;
  json body;

  std::optional<std::string> param(std::string_view name) const {
    for (const auto& [k, v] : query)
      if (k == name) return v;
    return std::nullopt;
  }
  std::vector<std::string> params(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : query)
      if (k == name) out.push_back(v);
    return out;
  }

  void touch(const std::string& id) { g.log_.emplace_back(++g.history_, id); }

  std::string new_message(std::string raw, std::vector<std::string> labels, std::int64_t ms) {
    std::string id = "m" + std::to_string(g.next_id_++);
    FakeGmail::Message message{"t" + id, std::move(raw), std::move(labels), ms};
    g.messages_[id] = std::move(message);
    touch(id);
    return id;
  }

  json message_json(const std::string& id, const FakeGmail::Message& m, std::string_view format) {
    json out{{"id", id}, {"threadId", m.thread_id}, {"labelIds", m.labels}};
    if (format == "minimal") return out;
    if (format == "raw") {
      out["raw"] = b64url_encode(m.raw);
      return out;
    }
    out["internalDate"] = std::to_string(m.internal_ms);
    out["sizeEstimate"] = m.raw.size();
    const auto snippet = g.snippets_.find(id);
    out["snippet"] = snippet != g.snippets_.end() ? snippet->second : "snippet of " + id;
    json headers = json::array();
    const auto wanted = params("metadataHeaders");
    for (const auto& [name, value] : header_fields(m.raw)) {
      if (format == "metadata" &&
          std::none_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return iequal(w, name); }))
        continue;
      headers.push_back(json{{"name", name}, {"value", value}});
    }
    out["payload"] = json{{"headers", headers}, {"filename", ""}};
    if (m.raw.find("filename=") != std::string::npos)
      out["payload"]["parts"] = json::array({json{{"filename", "attached.bin"}}});
    return out;
  }

  bool matches_query(const FakeGmail::Message& m) {
    const auto labels = params("labelIds");
    for (const auto& label : labels)
      if (!has(m.labels, label)) return false;
    if (param("includeSpamTrash") != "true" && (has(m.labels, "TRASH") || has(m.labels, "SPAM")))
      return false;
    std::istringstream words(param("q").value_or(""));
    std::string word;
    while (words >> word) {
      if (word == "-in:trash" && has(m.labels, "TRASH")) return false;
      if (word == "-in:spam" && has(m.labels, "SPAM")) return false;
      if (word.starts_with("after:") && m.internal_ms / 1000 < std::stoll(word.substr(6))) return false;
      if (word.starts_with("rfc822msgid:")) {
        std::string wanted = word.substr(12);
        bool found = false;
        for (const auto& [name, value] : header_fields(m.raw))
          if (iequal(name, "Message-ID") && (value == wanted || value == "<" + wanted + ">")) found = true;
        if (!found) return false;
      }
    }
    return true;
  }

  fake_https::Response page(json items, const std::string& key, std::size_t default_size) {
    std::size_t size = param("maxResults") ? std::stoul(*param("maxResults")) : default_size;
    std::size_t offset = param("pageToken") ? std::stoul(*param("pageToken")) : 0;
    json out = json::object();
    json chosen = json::array();
    for (std::size_t i = offset; i < items.size() && i < offset + size; ++i) chosen.push_back(items[i]);
    if (!chosen.empty()) out[key] = chosen;
    if (offset + size < items.size()) out["nextPageToken"] = std::to_string(offset + size);
    out["resultSizeEstimate"] = items.size();
    return ok(out);
  }

  json label_json(const json& label) {
    json out = label;
    std::uint64_t total = 0;
    std::uint64_t unread = 0;
    for (const auto& [id, m] : g.messages_) {
      if (!has(m.labels, label["id"].get<std::string>())) continue;
      ++total;
      if (has(m.labels, "UNREAD")) ++unread;
    }
    out["messagesTotal"] = total;
    out["messagesUnread"] = unread;
    return out;
  }

  json* find_label(const std::string& id) {
    for (auto& label : g.labels_)
      if (label["id"] == id) return &label;
    return nullptr;
  }

  void apply_labels(const std::string& id, const std::vector<std::string>& add,
                    const std::vector<std::string>& remove) {
    auto found = g.messages_.find(id);
    if (found == g.messages_.end()) return;
    auto& labels = found->second.labels;
    for (const auto& label : add)
      if (!has(labels, label)) labels.push_back(label);
    std::erase_if(labels, [&](const std::string& l) { return has(remove, l); });
    touch(id);
  }

  fake_https::Response route() {
    const auto at = [&](std::initializer_list<std::string_view> shape) {
      if (path.size() != shape.size()) return false;
      std::size_t i = 0;
      for (auto part : shape) {
        if (part != "*" && path[i] != part) return false;
        ++i;
      }
      return true;
    };
    if (method == "GET" && at({"profile"}))
      return ok({{"emailAddress", g.email_},
                 {"historyId", std::to_string(g.history_)},
                 {"messagesTotal", g.messages_.size()}});
    if (method == "GET" && at({"labels"})) {
      json labels = json::array();
      for (const auto& label : g.labels_) labels.push_back(label_json(label));
      return ok({{"labels", labels}});
    }
    if (method == "GET" && at({"labels", "*"})) {
      if (auto* label = find_label(path[1])) return ok(label_json(*label));
      return not_found();
    }
    if (method == "POST" && at({"labels"})) {
      const std::string name = body.value("name", "");
      for (const auto& label : g.labels_)
        if (label["name"] == name) return fake_https::Response::json(409, R"({"error":{"code":409}})");
      json label{{"id", "Label_" + std::to_string(g.next_id_++)}, {"name", name}, {"type", "user"}};
      g.labels_.push_back(label);
      return ok(label);
    }
    if (method == "PATCH" && at({"labels", "*"})) {
      auto* label = find_label(path[1]);
      if (!label) return not_found();
      (*label)["name"] = body.value("name", "");
      return ok(*label);
    }
    if (method == "DELETE" && at({"labels", "*"})) {
      auto before = g.labels_.size();
      std::erase_if(g.labels_, [&](const json& l) { return l["id"] == path[1]; });
      if (before == g.labels_.size()) return not_found();
      return fake_https::Response::text(204, "");
    }
    if (method == "GET" && at({"history"})) {
      const std::int64_t start = std::stoll(param("startHistoryId").value_or("0"));
      if (start < g.expired_below_) return not_found();
      json records = json::array();
      for (const auto& [id, message] : g.log_)
        if (id > start)
          records.push_back(json{{"id", std::to_string(id)}, {"messages", json::array({{{"id", message}}})}});
      auto answer = page(records, "history", 100);
      json out = json::parse(answer.body);
      out["historyId"] = std::to_string(g.history_);
      answer.body = out.dump();
      return answer;
    }
    if (method == "GET" && at({"messages"})) {
      std::vector<std::pair<std::string, const FakeGmail::Message*>> listed;
      for (const auto& [id, m] : g.messages_)
        if (matches_query(m)) listed.emplace_back(id, &m);
      std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
        return a.second->internal_ms > b.second->internal_ms;
      });
      json items = json::array();
      for (const auto& [id, m] : listed) items.push_back(json{{"id", id}, {"threadId", m->thread_id}});
      return page(items, "messages", 100);
    }
    if (method == "GET" && path.size() == 2 && path[0] == "messages") {
      auto found = g.messages_.find(path[1]);
      if (found == g.messages_.end()) return not_found();
      return ok(message_json(found->first, found->second, param("format").value_or("full")));
    }
    if (method == "POST" && at({"messages", "batchModify"})) {
      auto add = body.value("addLabelIds", std::vector<std::string>{});
      auto remove = body.value("removeLabelIds", std::vector<std::string>{});
      for (const auto& id : body.value("ids", std::vector<std::string>{})) apply_labels(id, add, remove);
      return fake_https::Response::text(204, "");
    }
    if (method == "DELETE" && at({"messages", "*"})) {
      if (!g.messages_.erase(path[1])) return not_found();
      touch(path[1]);
      return fake_https::Response::text(204, "");
    }
    if (method == "POST" && (at({"messages"}) || at({"messages", "import"}))) {
      auto raw = b64url_decode(body.value("raw", ""));
      if (!raw) return fake_https::Response::json(400, R"({"error":{"code":400}})");
      // The internal date is the time of receipt unless the Date header is asked for and reads.
      std::int64_t internal_ms = 1'700'000'000'000;
      if (param("internalDateSource") == "dateHeader")
        internal_ms = date_header_ms(*raw).value_or(internal_ms);
      auto id = new_message(*raw, body.value("labelIds", std::vector<std::string>{}), internal_ms);
      return ok({{"id", id}, {"threadId", g.messages_[id].thread_id}});
    }
    if (method == "POST" && at({"messages", "send"})) {
      auto raw = b64url_decode(body.value("raw", ""));
      if (!raw) return fake_https::Response::json(400, R"({"error":{"code":400}})");
      auto id = new_message(*raw, {"SENT"}, 1'700'000'000'000);
      return ok({{"id", id}, {"threadId", g.messages_[id].thread_id}, {"labelIds", {"SENT"}}});
    }
    if (method == "GET" && at({"drafts"})) {
      json items = json::array();
      for (const auto& [draft, message] : g.drafts_)
        items.push_back(json{{"id", draft}, {"message", {{"id", message}, {"threadId", "t" + message}}}});
      return page(items, "drafts", 100);
    }
    if ((method == "POST" && at({"drafts"})) || (method == "PUT" && at({"drafts", "*"}))) {
      auto raw = b64url_decode(body["message"].value("raw", ""));
      if (!raw) return fake_https::Response::json(400, R"({"error":{"code":400}})");
      std::string draft;
      if (method == "PUT") {
        auto found = g.drafts_.find(path[1]);
        if (found == g.drafts_.end()) return not_found();
        draft = found->first;
        g.messages_.erase(found->second);
        touch(found->second);
      } else {
        draft = "r" + std::to_string(g.next_id_++);
      }
      auto id = new_message(*raw, {"DRAFT"}, 1'700'000'000'000);
      g.drafts_[draft] = id;
      return ok({{"id", draft}, {"message", {{"id", id}, {"threadId", g.messages_[id].thread_id}}}});
    }
    if (method == "DELETE" && at({"drafts", "*"})) {
      auto found = g.drafts_.find(path[1]);
      if (found == g.drafts_.end()) return not_found();
      g.messages_.erase(found->second);
      touch(found->second);
      g.drafts_.erase(found);
      return fake_https::Response::text(204, "");
    }
    if (method == "POST" && at({"drafts", "send"})) {
      auto found = g.drafts_.find(body.value("id", ""));
      if (found == g.drafts_.end()) return not_found();
      auto raw = b64url_decode(body["message"].value("raw", ""));
      if (!raw) return fake_https::Response::json(400, R"({"error":{"code":400}})");
      g.messages_.erase(found->second);
      touch(found->second);
      g.drafts_.erase(found);
      auto id = new_message(*raw, {"SENT"}, 1'700'000'000'000);
      return ok({{"id", id}, {"threadId", g.messages_[id].thread_id}, {"labelIds", {"SENT"}}});
    }
    return fake_https::Response::json(400, R"({"error":{"code":400,"message":"unknown request"}})");
  }
};

FakeGmail::FakeGmail(std::string email) : email_(std::move(email)), tokens_(std::make_shared<FakeTokens>()) {
  for (const char* id :
       {"INBOX", "SENT", "DRAFT", "SPAM", "TRASH", "STARRED", "IMPORTANT", "UNREAD", "CATEGORY_SOCIAL"})
    labels_.push_back(json{{"id", id}, {"name", id}, {"type", "system"}});
  fake_https::FakeHttpsServer::Options options;
  options.hosts = {"gmail.googleapis.com", "localhost", "127.0.0.1"};
  server_ = std::make_unique<fake_https::FakeHttpsServer>(options);
  server_->otherwise([this](const fake_https::Request& request) { return handle(request); });
}

FakeGmail::~FakeGmail() { server_->stop(); }

void FakeGmail::accept_tokens(std::function<bool(const std::string&)> live) {
  std::lock_guard lock(mutex_);
  live_token_ = std::move(live);
}

transport::TransportOptions FakeGmail::transport_options(std::chrono::milliseconds pace) const {
  transport::TransportOptions options;
  options.pace_per_unit = pace;
  options.http.ca_file = fake_https::TestCa::shared().ca_file();
  quillpost_net::http::ConnectOverride route;
  route.host = "gmail.googleapis.com";
  route.port = 443;
  route.to_port = server_->port();
  options.http.connect_overrides.push_back(route);
  return options;
}

std::shared_ptr<GmailProvider> FakeGmail::provider(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<ProviderStateStore> state,
                                                   std::chrono::milliseconds pace) {
  GmailOptions options;
  options.transport = transport_options(pace);
  return GmailProvider::create(std::move(executor), quillpost_contracts::identity::LocalId::from_row(1),
                               tokens_, state ? std::move(state) : std::make_shared<MemoryStateStore>(),
                               std::move(options))
      .value();
}

fake_https::Response FakeGmail::handle(const fake_https::Request& request) {
  std::lock_guard lock(mutex_);
  if (!request.path.starts_with(kBase)) return not_found();
  std::string rest = request.path.substr(kBase.size());
  std::string query_text;
  if (auto q = request.target.find('?'); q != std::string::npos) query_text = request.target.substr(q + 1);
  seen_.emplace_back(request.method + " " + rest + (query_text.empty() ? "" : "?" + query_text),
                     request.body);

  const auto auth = request.header("Authorization");
  if (live_token_) {
    if (!auth || !auth->starts_with("Bearer ") || !live_token_(auth->substr(7)))
      return fake_https::Response::json(401, R"({"error":{"code":401}})");
  } else {
    const std::string expected = "Bearer token-";
    if (!auth || !auth->starts_with(expected))
      return fake_https::Response::json(401, R"({"error":{"code":401}})");
    for (const auto& revoked : tokens_->invalidated())
      if (*auth == "Bearer " + revoked) return fake_https::Response::json(401, R"({"error":{"code":401}})");
  }

  std::optional<fake_https::Response> after;
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->method == request.method && rest.starts_with(it->prefix)) {
      Fault fault = std::move(*it);
      faults_.erase(it);
      if (!fault.after) return fault.response;
      after = std::move(fault.response);
      break;
    }
  }
  FakeGmailRoutes routes{*this, request.method, {}, quillpost_net::form::decode(query_text), json::object()};
  std::size_t start = 0;
  while (start <= rest.size()) {
    auto slash = rest.find('/', start);
    routes.path.push_back(
        percent_decode(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!request.body.empty()) {
    routes.body = json::parse(request.body, nullptr, false);
    if (routes.body.is_discarded()) return fake_https::Response::json(400, R"({"error":{"code":400}})");
  }
  auto response = routes.route();
  if (after) return *after;
  return response;
}

std::string FakeGmail::add_message(std::string raw, std::vector<std::string> labels,
                                   std::int64_t internal_ms) {
  std::lock_guard lock(mutex_);
  FakeGmailRoutes routes{*this, "", {}, {}, json()};
  return routes.new_message(std::move(raw), std::move(labels), internal_ms);
}

std::string FakeGmail::add_label(std::string name, std::string type) {
  std::lock_guard lock(mutex_);
  std::string id = "Label_" + std::to_string(next_id_++);
  labels_.push_back(json{{"id", id}, {"name", std::move(name)}, {"type", std::move(type)}});
  return id;
}

void FakeGmail::set_labels(const std::string& id, std::vector<std::string> labels) {
  std::lock_guard lock(mutex_);
  messages_.at(id).labels = std::move(labels);
  log_.emplace_back(++history_, id);
}

void FakeGmail::set_snippet(const std::string& id, std::string snippet) {
  std::lock_guard lock(mutex_);
  snippets_[id] = std::move(snippet);
}

void FakeGmail::remove_message(const std::string& id) {
  std::lock_guard lock(mutex_);
  messages_.erase(id);
  log_.emplace_back(++history_, id);
}

std::optional<FakeGmail::Message> FakeGmail::message(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = messages_.find(id);
  if (found == messages_.end()) return std::nullopt;
  return found->second;
}

std::map<std::string, FakeGmail::Message> FakeGmail::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::map<std::string, std::string> FakeGmail::labels() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> out;
  for (const auto& label : labels_) out[label["id"].get<std::string>()] = label["name"].get<std::string>();
  return out;
}

std::map<std::string, std::string> FakeGmail::drafts() const {
  std::lock_guard lock(mutex_);
  return drafts_;
}

std::int64_t FakeGmail::history_id() const {
  std::lock_guard lock(mutex_);
  return history_;
}

void FakeGmail::expire_history() {
  std::lock_guard lock(mutex_);
  expired_below_ = history_;
}

void FakeGmail::fail_next(std::string method, std::string path_prefix, fake_https::Response response) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{std::move(method), std::move(path_prefix), std::move(response), false});
}

void FakeGmail::lose_answer_of_next(std::string method, std::string path_prefix,
                                    fake_https::Response response) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{std::move(method), std::move(path_prefix), std::move(response), true});
}

std::vector<std::string> FakeGmail::requests() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [line, body] : seen_) out.push_back(line);
  return out;
}

std::size_t FakeGmail::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  const std::string head = std::string(method) + " " + std::string(path);
  return std::count_if(seen_.begin(), seen_.end(), [&](const auto& entry) {
    return entry.first == head || entry.first.starts_with(head + "?");
  });
}

void FakeGmail::clear_requests() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

std::vector<json> FakeGmail::bodies(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  const std::string head = std::string(method) + " " + std::string(path);
  std::vector<json> out;
  for (const auto& [line, body] : seen_)
    if (line == head || line.starts_with(head + "?")) out.push_back(json::parse(body, nullptr, false));
  return out;
}

}  // namespace quillpost_gmail::fake
