#include <set>

#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_graph/cursors.hpp"
#include "quillpost_graph/message_records.hpp"
#include "quillpost_graph/requests.hpp"
#include "quillpost_platform/result.hpp"
#include "strict_record.hpp"

namespace quillpost_graph {

using quillpost_contracts::model::Address;
using quillpost_contracts::support::RemoteMessage;

namespace {

std::expected<Address, ProviderError> read_email_address(const nlohmann::json& element) {
  const auto* email = member(element, "emailAddress");
  if (!email || !email->is_object()) return std::unexpected(invalid_response_error());
  auto address = non_empty_string(*email, "address");
  if (!address) return std::unexpected(invalid_response_error());
  Address out;
  out.email = std::move(*address);
  if (const auto* name = member(*email, "name"); name && name->is_string())
    out.name = name->get<std::string>();
  return out;
}

std::optional<std::string> string_member(const nlohmann::json& value, std::string_view name) {
  const auto* m = member(value, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

}  // namespace

std::expected<std::vector<Address>, ProviderError> read_recipients(const nlohmann::json& value) {
  std::vector<Address> out;
  if (value.is_null()) return out;
  if (value.is_array()) {
    for (const auto& element : value) {
      auto address = QP_TRY(read_email_address(element));
      out.push_back(std::move(address));
    }
    return out;
  }
  auto address = QP_TRY(read_email_address(value));
  out.push_back(std::move(address));
  return out;
}

std::expected<std::vector<std::string>, ProviderError> read_string_array(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(invalid_response_error());
  std::vector<std::string> out;
  for (const auto& element : value) {
    if (!element.is_string()) return std::unexpected(invalid_response_error());
    out.push_back(element.get<std::string>());
  }
  return out;
}

namespace {

// RFC 3339's form as Graph writes it: the date, "T", "t" or a blank, the time with an optional fraction,
// then "Z" or a numeric offset ±HH:MM, nothing after. The values themselves are checked by the parser.
bool date_time_form(std::string_view t) {
  const auto digits = [t](std::size_t at, std::size_t count) {
    if (at + count > t.size()) return false;
    for (std::size_t i = at; i < at + count; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  if (!digits(0, 4) || t.size() < 20 || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2))
    return false;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
  if (!digits(11, 2) || t[13] != ':' || !digits(14, 2) || t[16] != ':' || !digits(17, 2)) return false;
  std::size_t at = 19;
  if (t[at] == '.') {
    const std::size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at < t.size() && t[at] == 'Z') return at + 1 == t.size();
  if (at < t.size() && (t[at] == '+' || t[at] == '-'))
    return at + 6 == t.size() && digits(at + 1, 2) && t[at + 3] == ':' && digits(at + 4, 2);
  return false;
}

}  // namespace

std::expected<quillpost_contracts::DateTime, ProviderError> read_date_time_field(const nlohmann::json& object,
                                                                                 std::string_view name) {
  auto text = non_empty_string(object, name);
  if (!text || !date_time_form(*text)) return std::unexpected(invalid_response_error());
  auto parsed = quillpost_contracts::json::parse_date_time(*text);
  if (!parsed) return std::unexpected(invalid_response_error());
  return *parsed;
}

std::string strip_message_id(std::string_view text) {
  while (!text.empty() && (text.front() == '<' || text.front() == '>')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '<' || text.back() == '>')) text.remove_suffix(1);
  return std::string(text);
}

std::expected<quillpost_contracts::model::Flags, ProviderError> read_flags(const nlohmann::json& value) {
  const auto* read = member(value, "isRead");
  const auto* draft = member(value, "isDraft");
  if (!read || !read->is_boolean() || !draft || !draft->is_boolean()) {
    return std::unexpected(invalid_response_error());
  }
  quillpost_contracts::model::Flags flags;
  flags.seen = read->get<bool>();
  flags.draft = draft->get<bool>();
  if (const auto* flag = member(value, "flag")) {
    const auto status = string_member(*flag, "flagStatus");
    flags.flagged = status && *status == "flagged";
  }
  return flags;
}

std::expected<RemoteMessage, ProviderError> read_message_envelope(
    const nlohmann::json& value, const quillpost_contracts::identity::RemoteRef& folder) {
  if (!value.is_object()) return std::unexpected(invalid_response_error());
  auto parent = non_empty_string(value, "parentFolderId");
  if (!parent) return std::unexpected(invalid_response_error());
  if (*parent != folder.remote_id) return std::unexpected(ProviderError::conflict());
  auto id = non_empty_string(value, "id");
  auto change_key = non_empty_string(value, "changeKey");
  if (!id || !change_key) return std::unexpected(invalid_response_error());

  RemoteMessage out;
  out.remote = {folder.account_id, std::move(*id), std::move(*change_key)};
  out.folder = folder;
  if (auto message_id = string_member(value, "internetMessageId"))
    out.message_id = strip_message_id(*message_id);
  out.thread_id = string_member(value, "conversationId");
  auto received = QP_TRY(read_date_time_field(value, "receivedDateTime"));
  out.received_at = received;
  if (const auto* sent = member(value, "sentDateTime"); sent && sent->is_string()) {
    auto parsed = QP_TRY(read_date_time_field(value, "sentDateTime"));
    out.sent_at = parsed;
  }
  static const nlohmann::json kNull;
  const std::pair<std::string_view, std::vector<Address>*> lists[] = {{"from", &out.from},
                                                                      {"toRecipients", &out.to},
                                                                      {"ccRecipients", &out.cc},
                                                                      {"bccRecipients", &out.bcc},
                                                                      {"replyTo", &out.reply_to}};
  for (const auto& [name, target] : lists) {
    const auto* m = member(value, name);
    auto addresses = QP_TRY(read_recipients(m ? *m : kNull));
    *target = std::move(addresses);
  }
  out.subject = string_member(value, "subject").value_or(std::string());
  out.snippet = string_member(value, "bodyPreview").value_or(std::string());
  auto flags = QP_TRY(read_flags(value));
  out.flags = flags;
  const auto* categories = member(value, "categories");
  if (!categories) return std::unexpected(invalid_response_error());
  auto keywords = QP_TRY(read_string_array(*categories));
  out.keywords = std::move(keywords);
  const auto importance = string_member(value, "importance");
  if (importance == "low") {
    out.importance = quillpost_contracts::model::Importance::Low;
  } else if (importance == "high") {
    out.importance = quillpost_contracts::model::Importance::High;
  } else {
    out.importance = quillpost_contracts::model::Importance::Normal;
  }
  const auto* attachments = member(value, "hasAttachments");
  if (!attachments || !attachments->is_boolean()) return std::unexpected(invalid_response_error());
  out.has_attachments = attachments->get<bool>();
  out.size = 0;
  return out;
}

std::string write_cursor(const Cursor& cursor) {
  // nlohmann keeps object members sorted, so the record's own field order is written by hand.
  std::string out = "{\"account\":";
  out += nlohmann::json(cursor.account.to_string()).dump();
  out += ",\"user\":" + nlohmann::json(cursor.user).dump();
  out += ",\"folder\":" + nlohmann::json(cursor.folder).dump();
  out += ",\"url\":" + nlohmann::json(cursor.url).dump();
  out += "}";
  return out;
}

namespace detail {

std::optional<std::vector<nlohmann::json>> read_strict_record(std::string_view text,
                                                              const std::vector<std::string_view>& fields) {
  bool repeated = false;
  std::set<std::string> keys;
  const nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
        !keys.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  auto value = quillpost_contracts::json::parse_limited_or_discarded(text, watch);
  if (value.is_discarded() || repeated) return std::nullopt;
  std::vector<nlohmann::json> out;
  if (value.is_object()) {
    if (value.size() != fields.size()) return std::nullopt;
    for (const auto name : fields) {
      const auto* m = member(value, name);
      if (!m) return std::nullopt;
      out.push_back(*m);
    }
  } else if (value.is_array() && value.size() == fields.size()) {
    for (auto& element : value) out.push_back(std::move(element));
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace detail

std::expected<Cursor, ProviderError> read_cursor(std::string_view text) {
  if (text.size() > kLongestCursor) return std::unexpected(invalid_response_error());
  auto fields = detail::read_strict_record(text, {"account", "user", "folder", "url"});
  if (!fields) return std::unexpected(invalid_response_error());
  for (const auto& field : *fields)
    if (!field.is_string()) return std::unexpected(invalid_response_error());
  auto account = quillpost_contracts::identity::parse_local_id((*fields)[0].get_ref<const std::string&>());
  if (!account) return std::unexpected(invalid_response_error());
  return Cursor{*account, (*fields)[1].get<std::string>(), (*fields)[2].get<std::string>(),
                (*fields)[3].get<std::string>()};
}

}  // namespace quillpost_graph
