// Email and Mailbox records, keywords, confirmed changes and blob transfers of the JMAP provider.

#include "mail.hpp"

#include <algorithm>
#include <set>

#include "protocol_errors.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_jmap::mail {

namespace {

using quillpost_contracts::DateTime;
using quillpost_contracts::model::Address;

using quillpost_jmap::errors::protocol;

// The RFC 3339 form of a date and time with its offset: "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z"
// or "+HH:MM" / "-HH:MM" ("T" and "Z" in either case). The values themselves are judged by the date reader.
bool rfc3339_form(std::string_view text) {
  auto digits = [&](std::size_t at, std::size_t count) {
    if (at + count > text.size()) return false;
    for (std::size_t i = at; i < at + count; ++i)
      if (text[i] < '0' || text[i] > '9') return false;
    return true;
  };
  auto is = [&](std::size_t at, std::string_view any) {
    return at < text.size() && any.find(text[at]) != std::string_view::npos;
  };
  if (!digits(0, 4) || !is(4, "-") || !digits(5, 2) || !is(7, "-") || !digits(8, 2) || !is(10, "Tt") ||
      !digits(11, 2) || !is(13, ":") || !digits(14, 2) || !is(16, ":") || !digits(17, 2))
    return false;
  std::size_t at = 19;
  if (is(at, ".")) {
    const std::size_t start = ++at;
    while (digits(at, 1)) ++at;
    if (at == start) return false;
  }
  if (is(at, "Zz")) return at + 1 == text.size();
  return is(at, "+-") && digits(at + 1, 2) && is(at + 3, ":") && digits(at + 4, 2) && at + 6 == text.size();
}

// Where a record read broke: the path of steps down to the fault ("[2].from[1].email"), and the name of
// a required property that is absent there.
struct Fault {
  std::string path;
  std::string missing;
  // An absent required property of the record being read, which a value of the wrong type met later in that
  // record takes the place of: the record's members are judged before what it lacks.
  bool open = false;
};

// Reads the properties of one JSON object at `path`; a fault ends nothing by itself, so a reader goes on
// harmlessly and its caller asks `failed()` at the end. An object's members are judged in the order the
// tree holds them, the bytes of their names: of two wrong members the one whose name comes first is the
// fault, whatever order the record declares them in. The array form is judged position by position.
class RecordReader {
 public:
  // How a property may be absent: required (absent or null is malformed), none (absent or null give no
  // value), or a default (absent gives the default, null is malformed).
  enum class Need : std::uint8_t { Required, None, Default };

  // `fields`, the record's properties in their declared order, let the record be given in the array form:
  // their values in that order, of which the last `optional_tail` may be left out. A value of the array
  // form is named by its position ("[0][3]").
  RecordReader(const Json& value, std::string path, std::optional<Fault>& fault,
               std::vector<std::string_view> fields = {}, std::size_t optional_tail = 0)
      : value_(value), path_(std::move(path)), fault_(fault), fields_(std::move(fields)) {
    if (!value_.is_array()) {
      fields_.clear();
      return;
    }
    if (value_.size() > fields_.size() || value_.size() + optional_tail < fields_.size())
      fault_ = Fault{path_, {}};
  }

  bool failed() const { return fault_.has_value(); }
  std::string at(std::string_view step) const {
    if (auto position = position_of(step)) return path_ + "[" + std::to_string(*position) + "]";
    return path_.empty() ? std::string(step) : path_ + "." + std::string(step);
  }
  // The member `name` is wrong at `path`.
  void bad(std::string_view name, std::string path) { fail(name, Fault{std::move(path), {}}); }
  // The member `name` is wrong, as `fault` says.
  void fail(std::string_view name, Fault fault) {
    fault.open = false;
    const bool earlier_member =
        value_.is_object() && failed_member_ && std::string_view(*failed_member_) > name;
    if (fault_ && !fault_->open && !earlier_member) return;
    fault_ = std::move(fault);
    failed_member_ = std::string(name);
  }

  const Json* member(const char* name, Need need) {
    const Json* found = nullptr;
    if (value_.is_array()) {
      const auto position = position_of(name);
      if (position && *position < value_.size()) found = &value_[*position];
    } else if (auto it = value_.find(name); it != value_.end()) {
      found = &*it;
    }
    if (found == nullptr) {
      if (need == Need::Required && !fault_) fault_ = Fault{path_, name, true};
      return nullptr;
    }
    if (found->is_null()) {
      if (need != Need::None) bad(name, at(name));
      return nullptr;
    }
    return found;
  }
  std::optional<std::string> text(const char* name, Need need) {
    const Json* v = member(name, need);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return bad(name, at(name)), std::nullopt;
    return v->get<std::string>();
  }
  std::optional<std::uint64_t> whole(const char* name, Need need, std::uint64_t max) {
    const Json* v = member(name, need);
    if (v == nullptr) return std::nullopt;
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max) return bad(name, at(name)), std::nullopt;
    return v->get<std::uint64_t>();
  }
  std::optional<bool> boolean(const char* name, Need need) {
    const Json* v = member(name, need);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) return bad(name, at(name)), std::nullopt;
    return v->get<bool>();
  }
  std::optional<DateTime> date(const char* name, Need need) {
    const Json* v = member(name, need);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return bad(name, at(name)), std::nullopt;
    const std::string text = v->get<std::string>();
    auto parsed = quillpost_contracts::json::parse_date_time(text);
    if (!rfc3339_form(text) || !parsed) return bad(name, at(name)), std::nullopt;
    return *parsed;
  }
  std::map<std::string, bool> flag_map(const char* name, Need need) {
    std::map<std::string, bool> out;
    const Json* v = member(name, need);
    if (v == nullptr) return out;
    if (!v->is_object()) return bad(name, at(name)), out;
    for (const auto& [key, flag] : v->items()) {
      if (!flag.is_boolean()) return bad(name, at(name) + "." + key), out;
      out[key] = flag.get<bool>();
    }
    return out;
  }
  // The nine rights of "myRights", each false when absent; other members are not looked at.
  std::map<std::string, bool> rights(const char* name) {
    std::map<std::string, bool> out;
    static const std::vector<std::string_view> kRights = {"mayReadItems",   "mayAddItems", "maySubmit",
                                                          "mayRemoveItems", "maySetSeen",  "maySetKeywords",
                                                          "mayCreateChild", "mayRename",   "mayDelete"};
    const Json* v = member(name, Need::Default);
    if (v == nullptr) return out;
    if (!v->is_object() && !v->is_array()) return bad(name, at(name)), out;
    // In the array form, rights left out at the end are not held.
    std::optional<Fault> inner_fault;
    RecordReader inner(*v, at(name), inner_fault, kRights, kRights.size());
    for (const auto right_name : kRights) {
      const std::string right(right_name);
      if (auto held = inner.boolean(right.c_str(), Need::Default)) out[right] = *held;
    }
    if (inner_fault) fail(name, std::move(*inner_fault));
    return out;
  }
  std::vector<std::string> texts(const char* name, Need need) {
    std::vector<std::string> out;
    const Json* v = member(name, need);
    if (v == nullptr) return out;
    if (!v->is_array()) return bad(name, at(name)), out;
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (!(*v)[i].is_string()) return bad(name, at(name) + "[" + std::to_string(i) + "]"), out;
      out.push_back((*v)[i].get<std::string>());
    }
    return out;
  }
  // A list of records, each read by `read` (the element, its path, the fault).
  template <class Read>
  auto records(const char* name, Need need, Read read) {
    using Record = std::remove_cvref_t<decltype(*read(value_, std::string(), fault_))>;
    std::vector<Record> out;
    const Json* v = member(name, need);
    if (v == nullptr) return out;
    if (!v->is_array()) return bad(name, at(name)), out;
    for (std::size_t i = 0; i < v->size(); ++i) {
      // An element that fails, for whatever reason, fails this member of the record: never an open fault.
      std::optional<Fault> element;
      auto record = read((*v)[i], at(name) + "[" + std::to_string(i) + "]", element);
      if (element) {
        fail(name, std::move(*element));
        break;
      }
      if (record) out.push_back(std::move(*record));
    }
    return out;
  }

 private:
  std::optional<std::size_t> position_of(std::string_view name) const {
    const auto found = std::ranges::find(fields_, name);
    if (found == fields_.end()) return std::nullopt;
    return static_cast<std::size_t>(found - fields_.begin());
  }

  const Json& value_;
  std::string path_;
  std::optional<Fault>& fault_;
  std::vector<std::string_view> fields_;
  // The member of this record at which the fault was found.
  std::optional<std::string> failed_member_;
};

// A record is an object, or the array of its properties' values in their declared order.
bool record_shaped(const Json& value) { return value.is_object() || value.is_array(); }

using Need = RecordReader::Need;

// An EmailAddress: "email" required, "name" none when absent.
std::optional<Address> read_address(const Json& value, std::string path, std::optional<Fault>& fault) {
  if (!record_shaped(value)) {
    if (!fault) fault = Fault{std::move(path), {}};
    return std::nullopt;
  }
  RecordReader r(value, std::move(path), fault, {"name", "email"});
  Address address;
  address.name = r.text("name", Need::None);
  address.email = r.text("email", Need::Required).value_or("");
  if (r.failed()) return std::nullopt;
  return address;
}

// An EmailBodyPart of "attachments": "size" and "type" required, the rest none when absent.
std::optional<WirePart> read_part(const Json& value, std::string path, std::optional<Fault>& fault) {
  if (!record_shaped(value)) {
    if (!fault) fault = Fault{std::move(path), {}};
    return std::nullopt;
  }
  RecordReader r(value, std::move(path), fault, {"partId", "blobId", "size", "name", "type", "cid"});
  WirePart part;
  part.part_id = r.text("partId", Need::None);
  part.blob_id = r.text("blobId", Need::None);
  part.size = r.whole("size", Need::Required, UINT64_MAX).value_or(0);
  part.name = r.text("name", Need::None);
  part.type = r.text("type", Need::Required).value_or("");
  part.cid = r.text("cid", Need::None);
  if (r.failed()) return std::nullopt;
  return part;
}

std::optional<WireEmail> read_email(const Json& value, std::string path, std::optional<Fault>& fault) {
  if (!record_shaped(value)) {
    if (!fault) fault = Fault{std::move(path), {}};
    return std::nullopt;
  }
  RecordReader r(
      value, path, fault,
      {"id", "blobId", "threadId", "mailboxIds", "keywords", "size", "receivedAt", "messageId", "from", "to",
       "cc", "bcc", "replyTo", "subject", "sentAt", "hasAttachment", "preview", "attachments"});
  WireEmail email;
  email.id = r.text("id", Need::Required).value_or("");
  email.blob_id = r.text("blobId", Need::Required).value_or("");
  email.thread_id = r.text("threadId", Need::Required);
  email.mailbox_ids = r.flag_map("mailboxIds", Need::Required);
  email.keywords = r.flag_map("keywords", Need::Required);
  email.size = r.whole("size", Need::Required, UINT64_MAX).value_or(0);
  email.received_at = r.date("receivedAt", Need::Required).value_or(DateTime{});
  if (auto ids = r.texts("messageId", Need::None); !ids.empty()) email.message_id = std::move(ids.front());
  email.from = r.records("from", Need::None, read_address);
  email.to = r.records("to", Need::None, read_address);
  email.cc = r.records("cc", Need::None, read_address);
  email.bcc = r.records("bcc", Need::None, read_address);
  email.reply_to = r.records("replyTo", Need::None, read_address);
  email.subject = r.text("subject", Need::None).value_or("");
  email.sent_at = r.date("sentAt", Need::None);
  email.has_attachment = r.boolean("hasAttachment", Need::Required).value_or(false);
  email.preview = r.text("preview", Need::Default).value_or("");
  email.attachments = r.records("attachments", Need::None, read_part);
  if (r.failed()) return std::nullopt;
  return email;
}

std::optional<WireMailbox> read_mailbox(const Json& value, std::string path, std::optional<Fault>& fault) {
  if (!record_shaped(value)) {
    if (!fault) fault = Fault{std::move(path), {}};
    return std::nullopt;
  }
  // "myRights" may be left out of the array form.
  RecordReader r(
      value, path, fault,
      {"id", "name", "parentId", "role", "totalEmails", "unreadEmails", "isSubscribed", "myRights"}, 1);
  WireMailbox mailbox;
  mailbox.id = r.text("id", Need::Required).value_or("");
  mailbox.name = r.text("name", Need::Required).value_or("");
  mailbox.parent_id = r.text("parentId", Need::None);
  mailbox.role = r.text("role", Need::None);
  mailbox.total = r.whole("totalEmails", Need::Required, UINT32_MAX).value_or(0);
  mailbox.unread = r.whole("unreadEmails", Need::Required, UINT32_MAX).value_or(0);
  mailbox.subscribed = r.boolean("isSubscribed", Need::Required).value_or(false);
  mailbox.rights = r.rights("myRights");
  if (r.failed()) return std::nullopt;
  return mailbox;
}

std::optional<WireIdentity> read_identity(const Json& value, std::string path, std::optional<Fault>& fault) {
  if (!record_shaped(value)) {
    if (!fault) fault = Fault{std::move(path), {}};
    return std::nullopt;
  }
  RecordReader r(value, path, fault, {"id", "name", "email", "textSignature", "htmlSignature", "replyTo"});
  WireIdentity identity;
  identity.id = r.text("id", Need::Required).value_or("");
  identity.name = r.text("name", Need::Required).value_or("");
  identity.email = r.text("email", Need::Required).value_or("");
  identity.text_signature = r.text("textSignature", Need::None);
  identity.html_signature = r.text("htmlSignature", Need::None);
  identity.reply_to = r.records("replyTo", Need::None, read_address);
  if (r.failed()) return std::nullopt;
  return identity;
}

// The text after "JMAP returned malformed records at ": the path (at most 120 characters, "." when
// empty), then the name of a missing property.
std::string location_text(const Fault& fault) {
  std::string out = fault.path.empty() ? "." : fault.path;
  if (auto characters = quillpost_platform::unicode::decode_utf8(out);
      characters && characters->size() > 120) {
    std::string cut;
    for (std::size_t i = 0; i < 120; ++i) quillpost_platform::unicode::append_utf8(cut, (*characters)[i]);
    out = std::move(cut);
  }
  const bool plain_name = !fault.missing.empty() && std::ranges::all_of(fault.missing, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (plain_name) out += "." + fault.missing;
  return out;
}

// The records of a "/get" result's "list", each read by `read`.
template <class Read>
auto read_record_list(const Json& result, Read read)
    -> std::expected<std::vector<std::remove_cvref_t<decltype(*read(result, std::string(),
                                                                    std::declval<std::optional<Fault>&>()))>>,
                     ProviderError> {
  using Record =
      std::remove_cvref_t<decltype(*read(result, std::string(), std::declval<std::optional<Fault>&>()))>;
  if (!result.is_object() || !result.contains("list"))
    return std::unexpected(protocol("JMAP result list is missing"));
  const Json& list = result["list"];
  std::optional<Fault> fault;
  std::vector<Record> out;
  if (!list.is_array()) {
    fault = Fault{};
  } else {
    for (std::size_t i = 0; i < list.size() && !fault; ++i) {
      auto record = read(list[i], "[" + std::to_string(i) + "]", fault);
      if (record) out.push_back(std::move(*record));
    }
  }
  if (fault) return std::unexpected(protocol("JMAP returned malformed records at " + location_text(*fault)));
  return out;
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
  return read_record_list(result, read_email);
}

std::expected<std::vector<WireIdentity>, ProviderError> read_identity_list(const Json& result) {
  return read_record_list(result, read_identity);
}

std::expected<std::vector<WireMailbox>, ProviderError> read_mailbox_list(const Json& result) {
  return read_record_list(result, read_mailbox);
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
  for (const auto& entry : keywords) {
    if (!entry.second) continue;
    const std::string& keyword = entry.first;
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
    auto valid = QP_TRY(validate_keyword(keyword));
    keywords[valid] = true;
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
    // The ids come from the server's query and change lists: each must name a message that can be handed
    // on, before its record is asked for.
    for (std::size_t i = start; i < std::min(ids.size(), start + batch); ++i) {
      QP_CO_CHECK(check_remote_id(encode_remote_id(account, ids[i])));
      chunk.push_back(ids[i]);
    }
    arguments["ids"] = std::move(chunk);
    arguments["properties"] = email_properties();
    QP_CO_LET(auto result, transport::call_method(session, account, "Email/get", {}, std::move(arguments)));
    auto records = QP_CO_TRY(read_email_list(result));
    // Only what this batch asked for, each once: a record of another message, or one given twice, would
    // be stored as a message of the folder.
    std::set<std::string_view> asked;
    for (std::size_t i = start; i < std::min(ids.size(), start + batch); ++i) asked.insert(ids[i]);
    std::set<std::string_view> answered;
    for (const auto& record : records)
      if (!asked.contains(record.id) || !answered.insert(record.id).second)
        co_return std::unexpected(protocol("Email/get returned unexpected or duplicate records"));
    for (auto& record : records) out.push_back(std::move(record));
  }
  co_return out;
}

boost::asio::awaitable<std::expected<ReplacementRecord, ProviderError>> get_replacement_record(
    SessionPtr session, std::string account, std::string id) {
  Json arguments{{"ids", Json::array({id})}, {"properties", email_properties()}};
  QP_CO_LET(auto result, transport::call_method(session, account, "Email/get", {}, std::move(arguments)));
  auto records = QP_CO_TRY(read_email_list(result));
  if (records.size() > 1 || (records.size() == 1 && records.front().id != id))
    co_return std::unexpected(protocol("Email/get returned an unexpected replacement record"));
  auto state = QP_CO_TRY(required_result_field(result, "state"));
  ReplacementRecord out{std::move(state), std::nullopt};
  if (!records.empty()) out.record = std::move(records.front());
  co_return out;
}

quillpost_contracts::support::RemoteMessage message_from_email(
    const WireEmail& email, quillpost_contracts::identity::LocalId local_account, std::string_view account,
    const quillpost_contracts::identity::RemoteRef& folder) {
  quillpost_contracts::support::RemoteMessage message;
  message.remote = {local_account, encode_remote_id(account, email.id), std::nullopt};
  message.folder = folder;
  message.message_id = email.message_id;
  if (email.thread_id) message.thread_id = encode_remote_id(account, *email.thread_id);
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
  for (const WirePart& part : email.attachments) {
    // A part without an id could never be fetched.
    if (!part.part_id) continue;
    quillpost_contracts::model::AttachmentMeta meta;
    meta.part_id = *part.part_id;
    meta.filename = part.name;
    meta.mime_type = part.type;
    meta.size = part.size;
    meta.content_id = part.cid;
    message.attachments.push_back(std::move(meta));
  }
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

std::expected<void, ProviderError> validate_folder_name(std::string_view name) {
  auto refused = [] { return std::unexpected(protocol("Enter a valid folder name of at most 255 bytes")); };
  if (name.size() > 255) return refused();
  auto characters = quillpost_platform::unicode::decode_utf8(name);
  if (!characters) return refused();
  if (std::ranges::any_of(*characters, quillpost_platform::unicode::is_control)) return refused();
  if (std::ranges::all_of(*characters, quillpost_platform::unicode::is_white_space)) return refused();
  return {};
}

boost::asio::awaitable<std::expected<void, ProviderError>> update_emails(
    SessionPtr session, std::string account, std::vector<std::string> ids,
    std::function<Json(const std::string&)> patch) {
  const std::size_t batch = session->max_objects_in_set;
  for (std::size_t start = 0; start < ids.size(); start += batch) {
    const std::size_t end = std::min(ids.size(), start + batch);
    // Each batch is applied only to the state just read: a change another client makes in between
    // refuses the whole batch (stateMismatch) instead of being overwritten.
    Json read = Json::object();
    read["ids"] = Json::array();
    read["properties"] = Json::array({"id"});
    QP_CO_LET(auto seen, transport::call_method(session, account, "Email/get", {}, std::move(read)));
    if (!seen.is_object() || !seen.contains("state") || !seen["state"].is_string())
      co_return std::unexpected(protocol("JMAP result field is missing"));
    Json update = Json::object();
    for (std::size_t i = start; i < end; ++i) update[ids[i]] = patch(ids[i]);
    Json arguments = Json::object();
    arguments["ifInState"] = seen["state"];
    arguments["update"] = std::move(update);
    QP_CO_LET(auto result, transport::call_method(session, account, "Email/set", {}, std::move(arguments)));
    for (std::size_t i = start; i < end; ++i)
      if (auto ok = confirm_set_result(result, "updated", "notUpdated", ids[i], false); !ok) co_return ok;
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
    QP_CO_LET(auto result, transport::call_method(session, account, "Email/set", {}, std::move(arguments)));
    for (std::size_t i = start; i < end; ++i)
      if (auto ok = confirm_set_result(result, "destroyed", "notDestroyed", ids[i], true); !ok) co_return ok;
  }
  co_return std::expected<void, ProviderError>{};
}

boost::asio::awaitable<std::expected<std::vector<WireMailbox>, ProviderError>> get_mailboxes(
    SessionPtr session, std::string account) {
  // Every mailbox of the account ("ids" left out), with the members the listing reads.
  Json arguments{{"properties", Json::array({"id", "name", "parentId", "role", "totalEmails", "unreadEmails",
                                             "isSubscribed", "myRights"})}};
  QP_CO_LET(auto result, transport::call_method(session, account, "Mailbox/get", {}, std::move(arguments)));
  co_return read_mailbox_list(result);
}

boost::asio::awaitable<std::expected<std::string, ProviderError>> upload_blob(SessionPtr session,
                                                                              std::string account,
                                                                              std::string bytes,
                                                                              std::string type) {
  const std::uint64_t limit = std::min<std::uint64_t>(session->max_size_upload, transport::kBlobLimit);
  if (bytes.size() > limit) co_return std::unexpected(ProviderError::too_large(limit));
  const std::uint64_t sent_size = bytes.size();
  auto url = QP_CO_TRY(transport::upload_url(*session, account));
  quillpost_net::http::HttpRequest request;
  request.method = "POST";
  request.url = url.href();
  request.headers.set("Content-Type", type);
  request.body = std::move(bytes);
  // Sent once: a POST is never repeated below this code either.
  request.repeatable = false;
  QP_CO_CHECK(transport::apply_credentials(request, session->credentials, session->trusted_origins));
  auto sent = co_await transport::receive(session->client, std::move(request), transport::kResponseLimit);
  if (!sent)
    co_return std::unexpected(transport::map_transport_error(sent.error(), transport::kResponseLimit));
  auto answer = QP_CO_TRY(transport::read_json_response(*sent));
  // The blob must be the bytes sent, stored in the account they were sent to (RFC 8620 section 6.1).
  const auto account_it = answer.find("accountId");
  const auto size_it = answer.find("size");
  if (!answer.is_object() || account_it == answer.end() || *account_it != account ||
      size_it == answer.end() || !size_it->is_number_unsigned() || size_it->get<std::uint64_t>() != sent_size)
    co_return std::unexpected(protocol("Upload response does not match the message or account"));
  const auto blob = answer.find("blobId");
  if (blob == answer.end() || !blob->is_string() || blob->get_ref<const std::string&>().empty())
    co_return std::unexpected(protocol("Upload returned no blob ID"));
  co_return blob->get<std::string>();
}

boost::asio::awaitable<std::expected<std::string, ProviderError>> download_blob(
    SessionPtr session, std::string account, std::string blob_id,
    std::optional<std::uint64_t> expected_size) {
  if (expected_size && *expected_size > transport::kBlobLimit)
    co_return std::unexpected(ProviderError::too_large(transport::kBlobLimit));
  const std::uint64_t limit = expected_size.value_or(transport::kBlobLimit);
  auto url = QP_CO_TRY(transport::download_url(*session, account, blob_id, "message.eml", "message/rfc822"));
  quillpost_net::http::HttpRequest request;
  request.url = url.href();
  QP_CO_CHECK(transport::apply_credentials(request, session->credentials, session->trusted_origins));
  QP_CO_LET(auto response, transport::send_with_retry(session->client, std::move(request), limit));
  QP_CO_CHECK(transport::check_http_status(response));
  if (response.body.size() > limit) co_return std::unexpected(ProviderError::too_large(limit));
  if (expected_size && response.body.size() != *expected_size)
    co_return std::unexpected(protocol("Downloaded message size does not match server metadata"));
  co_return std::move(response.body);
}

}  // namespace quillpost_jmap::mail
