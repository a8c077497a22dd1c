// Email and Mailbox records, keywords, confirmed changes and blob transfers of the JMAP provider.

#include "mail.hpp"

#include <algorithm>

#include "quillpost_contracts/json/date_time.hpp"

namespace quillpost_jmap::mail {

namespace {

using quillpost_contracts::DateTime;
using quillpost_contracts::model::Address;

ProviderError protocol(std::string text) { return ProviderError::protocol(std::move(text)); }

// Reads one record; `fault` receives the member that broke it.
class RecordReader {
 public:
  explicit RecordReader(const Json& value) : value_(value) {}
  std::string fault;

  const Json* member(const char* name, bool required) {
    auto it = value_.find(name);
    if (it == value_.end() || (it->is_null() && !required)) {
      if (required && fault.empty()) fault = name;
      return nullptr;
    }
    return &*it;
  }
  std::string text(const char* name, bool required) {
    const Json* v = member(name, required);
    if (!v) return {};
    if (!v->is_string()) return fail(name), std::string();
    return v->get<std::string>();
  }
  std::optional<std::string> optional_text(const char* name) {
    const Json* v = member(name, false);
    if (!v) return std::nullopt;
    if (!v->is_string()) return fail(name), std::nullopt;
    return v->get<std::string>();
  }
  std::map<std::string, bool> flag_map(const char* name, bool required) {
    std::map<std::string, bool> out;
    const Json* v = member(name, required);
    if (!v) return out;
    if (!v->is_object()) return fail(name), out;
    for (const auto& [key, flag] : v->items()) {
      if (!flag.is_boolean()) return fail(name), out;
      out[key] = flag.get<bool>();
    }
    return out;
  }
  std::uint64_t count(const char* name, bool required) {
    const Json* v = member(name, required);
    if (!v) return 0;
    if (!v->is_number_unsigned()) return fail(name), 0;
    return v->get<std::uint64_t>();
  }
  std::optional<DateTime> date(const char* name, bool required) {
    const Json* v = member(name, required);
    if (!v) return std::nullopt;
    if (!v->is_string()) return fail(name), std::nullopt;
    auto parsed = quillpost_contracts::json::parse_date_time(v->get<std::string>());
    if (!parsed) return fail(name), std::nullopt;
    return *parsed;
  }
  std::vector<Address> addresses(const char* name) {
    std::vector<Address> out;
    const Json* v = member(name, false);
    if (!v) return out;
    if (!v->is_array()) return fail(name), out;
    for (const Json& entry : *v) {
      if (!entry.is_object() || !entry.contains("email") || !entry["email"].is_string())
        return fail(name), out;
      Address address;
      address.email = entry["email"].get<std::string>();
      if (entry.contains("name") && entry["name"].is_string())
        address.name = entry["name"].get<std::string>();
      out.push_back(std::move(address));
    }
    return out;
  }
  bool boolean(const char* name) {
    const Json* v = member(name, false);
    if (!v) return false;
    if (!v->is_boolean()) return fail(name), false;
    return v->get<bool>();
  }
  void fail(const char* name) {
    if (fault.empty()) fault = name;
  }

 private:
  const Json& value_;
};

std::optional<WireEmail> read_email(const Json& value, std::string& fault) {
  if (!value.is_object()) {
    fault = "";
    return std::nullopt;
  }
  RecordReader r(value);
  WireEmail email;
  email.id = r.text("id", true);
  email.blob_id = r.text("blobId", false);
  email.thread_id = r.optional_text("threadId");
  email.mailbox_ids = r.flag_map("mailboxIds", true);
  email.keywords = r.flag_map("keywords", false);
  email.size = r.count("size", false);
  email.received_at = r.date("receivedAt", true).value_or(DateTime{});
  if (const Json* ids = r.member("messageId", false)) {
    if (!ids->is_array()) {
      r.fail("messageId");
    } else if (!ids->empty()) {
      if (!(*ids)[0].is_string()) {
        r.fail("messageId");
      } else {
        email.message_id = (*ids)[0].get<std::string>();
      }
    }
  }
  email.sent_at = r.date("sentAt", false);
  email.from = r.addresses("from");
  email.to = r.addresses("to");
  email.cc = r.addresses("cc");
  email.bcc = r.addresses("bcc");
  email.reply_to = r.addresses("replyTo");
  email.subject = r.text("subject", false);
  email.preview = r.text("preview", false);
  email.has_attachment = r.boolean("hasAttachment");
  if (const Json* parts = r.member("attachments", false)) {
    if (!parts->is_array()) r.fail("attachments");
    for (const Json& part : parts->is_array() ? *parts : Json::array()) {
      if (!part.is_object()) {
        r.fail("attachments");
        break;
      }
      RecordReader p(part);
      quillpost_contracts::model::AttachmentMeta meta;
      meta.part_id = p.text("partId", false);
      meta.filename = p.optional_text("name");
      meta.mime_type = p.text("type", false);
      meta.size = p.count("size", false);
      meta.content_id = p.optional_text("cid");
      if (!p.fault.empty()) {
        r.fail("attachments");
        break;
      }
      email.attachments.push_back(std::move(meta));
    }
  }
  if (!r.fault.empty() || email.id.empty()) {
    fault = r.fault.empty() ? "id" : r.fault;
    return std::nullopt;
  }
  return email;
}

constexpr std::pair<bool quillpost_contracts::model::Flags::*, const char*> kSystemKeywords[] = {
    {&quillpost_contracts::model::Flags::seen, "$seen"},
    {&quillpost_contracts::model::Flags::flagged, "$flagged"},
    {&quillpost_contracts::model::Flags::answered, "$answered"},
    {&quillpost_contracts::model::Flags::forwarded, "$forwarded"},
    {&quillpost_contracts::model::Flags::draft, "$draft"},
    {&quillpost_contracts::model::Flags::deleted, "$qp_deleted"},
    {&quillpost_contracts::model::Flags::junk, "$junk"},
};

}  // namespace

Json email_properties() {
  return Json::array({"id", "blobId", "threadId", "mailboxIds", "keywords", "size", "receivedAt", "messageId",
                      "from", "to", "cc", "bcc", "replyTo", "subject", "sentAt", "hasAttachment", "preview",
                      "attachments"});
}

std::expected<std::vector<WireEmail>, ProviderError> read_email_list(const Json& result) {
  if (!result.is_object() || !result.contains("list") || !result["list"].is_array())
    return std::unexpected(protocol("JMAP result list is missing"));
  std::vector<WireEmail> out;
  const Json& list = result["list"];
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string fault;
    auto email = read_email(list[i], fault);
    if (!email) {
      std::string where = "list[" + std::to_string(i) + "]";
      if (!fault.empty()) where += "." + fault;
      return std::unexpected(protocol("JMAP returned malformed records at " + where));
    }
    out.push_back(std::move(*email));
  }
  return out;
}

quillpost_contracts::model::Flags flags_from_keywords(const std::map<std::string, bool>& keywords) {
  quillpost_contracts::model::Flags flags;
  for (const auto& [field, keyword] : kSystemKeywords) {
    auto it = keywords.find(keyword);
    flags.*field = it != keywords.end() && it->second;
  }
  return flags;
}

std::vector<std::string> other_keywords(const std::map<std::string, bool>& keywords) {
  std::vector<std::string> out;
  for (const auto& [keyword, set] : keywords) {
    if (!set) continue;
    bool system =
        std::ranges::any_of(kSystemKeywords, [&](const auto& row) { return keyword == row.second; });
    if (!system) out.push_back(keyword);
  }
  return out;
}

std::expected<std::string, ProviderError> validate_keyword(std::string_view keyword) {
  if (keyword.empty() || keyword.size() > 255) return std::unexpected(protocol("Invalid mail keyword"));
  std::string lowered;
  for (char c : keyword) {
    if (c < 0x21 || c > 0x7E || std::string_view("(){]%*\"\\").find(c) != std::string_view::npos)
      return std::unexpected(protocol("Invalid mail keyword"));
    lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return lowered;
}

std::expected<Json, ProviderError> import_keywords(const quillpost_contracts::support::MessageMeta& meta) {
  Json keywords = Json::object();
  for (const auto& keyword : meta.keywords) {
    auto valid = validate_keyword(keyword);
    if (!valid) return std::unexpected(std::move(valid.error()));
    keywords[*valid] = true;
  }
  // The system keywords follow the flags alone, whatever the other keywords held.
  for (const auto& [field, keyword] : kSystemKeywords) {
    keywords.erase(keyword);
    if (meta.flags.*field) keywords[keyword] = true;
  }
  return keywords;
}

std::string escape_pointer(std::string_view segment) {
  std::string out;
  for (char c : segment) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Json flags_patch(const quillpost_contracts::support::FlagsPatch& patch) {
  Json out = Json::object();
  const std::optional<bool> quillpost_contracts::support::FlagsPatch::*fields[] = {
      &quillpost_contracts::support::FlagsPatch::seen,
      &quillpost_contracts::support::FlagsPatch::flagged,
      &quillpost_contracts::support::FlagsPatch::answered,
      &quillpost_contracts::support::FlagsPatch::forwarded,
      &quillpost_contracts::support::FlagsPatch::draft,
      &quillpost_contracts::support::FlagsPatch::deleted,
      &quillpost_contracts::support::FlagsPatch::junk};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    const auto& value = patch.*fields[i];
    if (!value) continue;
    out[std::string("keywords/") + escape_pointer(kSystemKeywords[i].second)] =
        *value ? Json(true) : Json(nullptr);
  }
  if (patch.junk) out["keywords/$notjunk"] = *patch.junk ? Json(nullptr) : Json(true);
  return out;
}

boost::asio::awaitable<std::expected<std::vector<WireEmail>, ProviderError>> get_email_records(
    SessionPtr session, std::string account, std::vector<std::string> ids) {
  std::vector<WireEmail> out;
  const std::size_t batch = session->max_objects_in_get;
  for (std::size_t start = 0; start < ids.size(); start += batch) {
    Json arguments = Json::object();
    Json chunk = Json::array();
    for (std::size_t i = start; i < std::min(ids.size(), start + batch); ++i) chunk.push_back(ids[i]);
    arguments["ids"] = std::move(chunk);
    arguments["properties"] = email_properties();
    auto result = co_await transport::call_method(session, account, "Email/get", {}, std::move(arguments));
    if (!result) co_return std::unexpected(std::move(result.error()));
    auto records = read_email_list(*result);
    if (!records) co_return std::unexpected(std::move(records.error()));
    for (auto& record : *records) out.push_back(std::move(record));
  }
  co_return out;
}

quillpost_contracts::support::RemoteMessage message_from_email(
    const WireEmail& email, quillpost_contracts::identity::LocalId local_account, std::string_view account,
    const quillpost_contracts::identity::RemoteRef& folder) {
  quillpost_contracts::support::RemoteMessage message;
  message.remote = {local_account, encode_remote_id(account, email.id), std::nullopt};
  message.folder = folder;
  message.message_id = email.message_id;
  message.thread_id = email.thread_id;
  message.size = email.size;
  message.received_at = email.received_at;
  message.sent_at = email.sent_at;
  message.from = email.from;
  message.to = email.to;
  message.cc = email.cc;
  message.bcc = email.bcc;
  message.reply_to = email.reply_to;
  message.subject = email.subject;
  message.snippet = email.preview;
  message.flags = flags_from_keywords(email.keywords);
  message.keywords = other_keywords(email.keywords);
  auto high = email.keywords.find("$qp_importance_high");
  message.importance = high != email.keywords.end() && high->second
                           ? quillpost_contracts::model::Importance::High
                           : quillpost_contracts::model::Importance::Normal;
  message.has_attachments = email.has_attachment;
  message.attachments = email.attachments;
  return message;
}

std::expected<void, ProviderError> confirm_set_result(const Json& result, std::string_view confirmed,
                                                      std::string_view refused, std::string_view id,
                                                      bool excuse_not_found) {
  const std::string key(id);
  if (result.is_object()) {
    auto refusal = result.find(std::string(refused));
    if (refusal != result.end() && refusal->is_object() && refusal->contains(key)) {
      const Json& error = (*refusal)[key];
      if (excuse_not_found && error.is_object() && error.value("type", Json()) == "notFound") return {};
      return std::unexpected(transport::map_method_error(error));
    }
    auto confirmation = result.find(std::string(confirmed));
    if (confirmation != result.end()) {
      if (confirmation->is_array() && std::ranges::find(*confirmation, Json(key)) != confirmation->end())
        return {};
      if (confirmation->is_object() && confirmation->contains(key)) return {};
    }
  }
  return std::unexpected(protocol("Server did not confirm all requested changes"));
}

boost::asio::awaitable<std::expected<void, ProviderError>> update_emails(
    SessionPtr session, std::string account, std::vector<std::string> ids,
    std::function<Json(const std::string&)> patch) {
  const std::size_t batch = session->max_objects_in_set;
  for (std::size_t start = 0; start < ids.size(); start += batch) {
    const std::size_t end = std::min(ids.size(), start + batch);
    Json update = Json::object();
    for (std::size_t i = start; i < end; ++i) update[ids[i]] = patch(ids[i]);
    Json arguments = Json::object();
    arguments["update"] = std::move(update);
    auto result = co_await transport::call_method(session, account, "Email/set", {}, std::move(arguments));
    if (!result) co_return std::unexpected(std::move(result.error()));
    for (std::size_t i = start; i < end; ++i)
      if (auto ok = confirm_set_result(*result, "updated", "notUpdated", ids[i], false); !ok) co_return ok;
  }
  co_return std::expected<void, ProviderError>{};
}

boost::asio::awaitable<std::expected<void, ProviderError>> destroy_emails(SessionPtr session,
                                                                          std::string account,
                                                                          std::vector<std::string> ids) {
  const std::size_t batch = session->max_objects_in_set;
  for (std::size_t start = 0; start < ids.size(); start += batch) {
    const std::size_t end = std::min(ids.size(), start + batch);
    Json destroy = Json::array();
    for (std::size_t i = start; i < end; ++i) destroy.push_back(ids[i]);
    Json arguments = Json::object();
    arguments["destroy"] = std::move(destroy);
    auto result = co_await transport::call_method(session, account, "Email/set", {}, std::move(arguments));
    if (!result) co_return std::unexpected(std::move(result.error()));
    for (std::size_t i = start; i < end; ++i)
      if (auto ok = confirm_set_result(*result, "destroyed", "notDestroyed", ids[i], true); !ok) co_return ok;
  }
  co_return std::expected<void, ProviderError>{};
}

boost::asio::awaitable<std::expected<std::vector<WireMailbox>, ProviderError>> get_mailboxes(
    SessionPtr session, std::string account) {
  Json arguments = Json::object();
  arguments["ids"] = nullptr;
  auto result = co_await transport::call_method(session, account, "Mailbox/get", {}, std::move(arguments));
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (!result->contains("list") || !(*result)["list"].is_array())
    co_return std::unexpected(protocol("JMAP result list is missing"));
  std::vector<WireMailbox> out;
  const Json& list = (*result)["list"];
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& value = list[i];
    RecordReader r(value);
    WireMailbox mailbox;
    if (value.is_object()) {
      mailbox.id = r.text("id", true);
      mailbox.name = r.text("name", true);
      mailbox.parent_id = r.optional_text("parentId");
      mailbox.role = r.optional_text("role");
      if (value.contains("isSubscribed")) mailbox.subscribed = r.boolean("isSubscribed");
      mailbox.rights = r.flag_map("myRights", false);
      mailbox.total = r.count("totalEmails", false);
      mailbox.unread = r.count("unreadEmails", false);
    }
    if (!value.is_object() || !r.fault.empty() || mailbox.id.empty()) {
      std::string where = "list[" + std::to_string(i) + "]";
      if (!r.fault.empty()) where += "." + r.fault;
      co_return std::unexpected(protocol("JMAP returned malformed records at " + where));
    }
    out.push_back(std::move(mailbox));
  }
  co_return out;
}

boost::asio::awaitable<std::expected<std::string, ProviderError>> find_role_folder(SessionPtr session,
                                                                                   std::string account,
                                                                                   std::string role) {
  auto mailboxes = co_await get_mailboxes(session, account);
  if (!mailboxes) co_return std::unexpected(std::move(mailboxes.error()));
  for (const auto& mailbox : *mailboxes)
    if (mailbox.role == role) co_return mailbox.id;
  co_return std::unexpected(protocol("The account is missing a required role folder"));
}

boost::asio::awaitable<std::expected<std::string, ProviderError>> upload_blob(SessionPtr session,
                                                                              std::string account,
                                                                              std::string bytes,
                                                                              std::string type) {
  if (bytes.size() > session->max_size_upload)
    co_return std::unexpected(ProviderError::too_large(session->max_size_upload));
  auto url = transport::upload_url(*session, account);
  if (!url) co_return std::unexpected(std::move(url.error()));
  quillpost_net::http::HttpRequest request;
  request.method = "POST";
  request.url = url->href();
  request.headers.set("Content-Type", type);
  request.body = std::move(bytes);
  request.max_body_bytes = transport::kResponseLimit;
  if (auto ok = transport::apply_credentials(request, session->credentials, session->trusted_origins); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto sent = co_await session->client->send(std::move(request));
  if (!sent)
    co_return std::unexpected(transport::map_transport_error(sent.error(), transport::kResponseLimit));
  auto answer = transport::read_json_response(*sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto blob = required_result_field(*answer, "blobId");
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  if (answer->contains("accountId") && (*answer)["accountId"] != account)
    co_return std::unexpected(protocol("JMAP response belongs to another account"));
  co_return std::move(*blob);
}

boost::asio::awaitable<std::expected<std::string, ProviderError>> download_blob(SessionPtr session,
                                                                                std::string account,
                                                                                std::string blob_id,
                                                                                std::uint64_t limit) {
  auto url = transport::download_url(*session, account, blob_id, "message.eml", "message/rfc822");
  if (!url) co_return std::unexpected(std::move(url.error()));
  quillpost_net::http::HttpRequest request;
  request.url = url->href();
  request.max_body_bytes = limit;
  if (auto ok = transport::apply_credentials(request, session->credentials, session->trusted_origins); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto response = co_await transport::send_with_retry(*session->client, std::move(request), limit);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (auto status = transport::check_api_status(*response, std::chrono::system_clock::now()); !status)
    co_return std::unexpected(std::move(status.error()));
  if (response->body.size() > limit) co_return std::unexpected(ProviderError::too_large(limit));
  co_return std::move(response->body);
}

}  // namespace quillpost_jmap::mail
