#include "quillpost_agents/grant.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/recipient_rules.hpp"
#include "quillpost_platform/unicode.hpp"
#include "strict_json.hpp"
#include "white_space.hpp"

namespace quillpost_agents {

namespace {

using nlohmann::json;
using quillpost_core::CoreError;
namespace unicode = quillpost_platform::unicode;

constexpr std::string_view kNameOrAccounts = "Choose a name and between 1 and 100 accounts";
constexpr std::string_view kAllWithSelection =
    "All-mailbox access cannot include selected accounts or a profile";
constexpr std::string_view kInvalidSendPolicy = "Invalid send policy";
constexpr std::string_view kExactAddresses = "Use exact email addresses in the recipient allowlist";
constexpr std::string_view kAutomaticNeedsAllowlist =
    "Automatic sending requires an explicit recipient allowlist";
constexpr std::string_view kMailNeedsRead = "Mail actions require read permission";

// ---- Readers shared by the journal text and the settings window's input ----

std::optional<LocalId> read_local_id(const json& value) {
  if (!value.is_string()) return std::nullopt;
  auto id = quillpost_contracts::identity::parse_local_id(value.get_ref<const std::string&>());
  if (!id) return std::nullopt;
  return *id;
}

std::optional<std::vector<LocalId>> read_id_list(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<LocalId> out;
  out.reserve(value.size());
  for (const json& element : value) {
    auto id = read_local_id(element);
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  return out;
}

// The scope as its word, or as an object whose one member is the word with the value null.
std::optional<AccountScope> read_scope(const json& value) {
  if (value.is_object()) {
    if (value.size() != 1 || !value.begin().value().is_null()) return std::nullopt;
    return read_scope(json(value.begin().key()));
  }
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text == "all") return AccountScope::All;
  if (text == "selected") return AccountScope::Selected;
  return std::nullopt;
}

// A record given as the array of its members' values in their declared order, the missing trailing ones
// left out, read as the object of those members; more values than members are refused.
std::optional<json> members_of(const json& value, std::initializer_list<std::string_view> names) {
  if (value.is_object()) return value;
  if (!value.is_array() || value.size() > names.size()) return std::nullopt;
  json out = json::object();
  auto name = names.begin();
  for (const json& element : value) out[std::string(*name++)] = element;
  return out;
}

template <class Int>
std::optional<Int> read_unsigned(const json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<json::number_unsigned_t>();
    if (v > std::numeric_limits<Int>::max()) return std::nullopt;
    return static_cast<Int>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<json::number_integer_t>();
    if (v < 0 || static_cast<json::number_unsigned_t>(v) > std::numeric_limits<Int>::max())
      return std::nullopt;
    return static_cast<Int>(v);
  }
  return std::nullopt;
}

std::optional<Permissions> read_permissions(const json& given) {
  const auto value = members_of(
      given, {"read", "drafts", "send", "organize", "attachments", "calendar", "contacts", "tasks"});
  if (!value) return std::nullopt;
  Permissions out;
  for (const auto& [name, member] : value->items()) {
    bool* slot = name == "read"          ? &out.read
                 : name == "drafts"      ? &out.drafts
                 : name == "send"        ? &out.send
                 : name == "organize"    ? &out.organize
                 : name == "attachments" ? &out.attachments
                 : name == "calendar"    ? &out.calendar
                 : name == "contacts"    ? &out.contacts
                 : name == "tasks"       ? &out.tasks
                                         : nullptr;
    if (slot == nullptr || !member.is_boolean()) return std::nullopt;
    *slot = member.get<bool>();
  }
  return out;
}

std::optional<SendPolicy> read_send_policy(const json& given) {
  const auto value = members_of(given, {"mode", "allowed_recipients", "daily_limit"});
  if (!value) return std::nullopt;
  SendPolicy out;
  for (const auto& [name, member] : value->items()) {
    if (name == "mode") {
      if (!member.is_string()) return std::nullopt;
      out.mode = member.get<std::string>();
    } else if (name == "allowed_recipients") {
      if (!member.is_array()) return std::nullopt;
      out.allowed_recipients.clear();
      for (const json& entry : member) {
        if (!entry.is_string()) return std::nullopt;
        out.allowed_recipients.push_back(entry.get<std::string>());
      }
    } else if (name == "daily_limit") {
      auto limit = read_unsigned<std::uint32_t>(member);
      if (!limit) return std::nullopt;
      out.daily_limit = *limit;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

json id_array(const std::vector<LocalId>& ids) {
  json out = json::array();
  for (const LocalId& id : ids) out.push_back(id.to_string());
  return out;
}

// ---- Text helpers of the validation ----

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxGrantNameBytes) return false;
  auto code_points = unicode::decode_utf8(name);
  if (!code_points) return false;
  return std::none_of(code_points->begin(), code_points->end(),
                      [](char32_t cp) { return unicode::is_control(cp); });
}

void lower_domain(std::string& address) {
  const auto at = address.rfind('@');
  if (at == std::string::npos) return;
  for (std::size_t i = at + 1; i < address.size(); ++i) {
    if (address[i] >= 'A' && address[i] <= 'Z') address[i] = static_cast<char>(address[i] - 'A' + 'a');
  }
}

template <class T>
void sort_unique(std::vector<T>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

}  // namespace

std::string_view account_scope_name(AccountScope scope) {
  return scope == AccountScope::All ? "all" : "selected";
}

json Permissions::serialize() const {
  return json{{"read", read},
              {"drafts", drafts},
              {"send", send},
              {"organize", organize},
              {"attachments", attachments},
              {"calendar", calendar},
              {"contacts", contacts},
              {"tasks", tasks}};
}

json SendPolicy::serialize() const {
  return json{{"mode", mode}, {"allowed_recipients", allowed_recipients}, {"daily_limit", daily_limit}};
}

json Grant::serialize() const {
  return json{{"id", id},
              {"name", name},
              {"account_scope", account_scope_name(account_scope)},
              {"token_generation", token_generation},
              {"account_ids", id_array(account_ids)},
              {"folder_ids", id_array(folder_ids)},
              {"profile_id", profile_id ? json(profile_id->to_string()) : json(nullptr)},
              {"profile_uuid", profile_uuid ? json(*profile_uuid) : json(nullptr)},
              {"permissions", permissions.serialize()},
              {"send_policy", send_policy.serialize()},
              {"revoked", revoked},
              {"created_at", created_at}};
}

std::string write_grant_json(const Grant& grant) {
  using detail::append_json_string;
  std::string out;
  const auto ids = [&out](const std::vector<LocalId>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      append_json_string(out, list[i].to_string());
    }
    out += ']';
  };
  const auto flag = [&out](std::string_view name, bool value, bool first) {
    if (!first) out += ',';
    append_json_string(out, name);
    out += value ? ":true" : ":false";
  };
  out += "{\"id\":";
  append_json_string(out, grant.id);
  out += ",\"name\":";
  append_json_string(out, grant.name);
  out += ",\"account_scope\":";
  append_json_string(out, account_scope_name(grant.account_scope));
  out += ",\"token_generation\":";
  out += std::to_string(grant.token_generation);
  out += ",\"account_ids\":";
  ids(grant.account_ids);
  out += ",\"folder_ids\":";
  ids(grant.folder_ids);
  out += ",\"profile_id\":";
  if (grant.profile_id) {
    append_json_string(out, grant.profile_id->to_string());
  } else {
    out += "null";
  }
  out += ",\"profile_uuid\":";
  if (grant.profile_uuid) {
    append_json_string(out, *grant.profile_uuid);
  } else {
    out += "null";
  }
  const Permissions& p = grant.permissions;
  out += ",\"permissions\":{";
  flag("read", p.read, true);
  flag("drafts", p.drafts, false);
  flag("send", p.send, false);
  flag("organize", p.organize, false);
  flag("attachments", p.attachments, false);
  flag("calendar", p.calendar, false);
  flag("contacts", p.contacts, false);
  flag("tasks", p.tasks, false);
  out += "},\"send_policy\":{\"mode\":";
  append_json_string(out, grant.send_policy.mode);
  out += ",\"allowed_recipients\":[";
  for (std::size_t i = 0; i < grant.send_policy.allowed_recipients.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, grant.send_policy.allowed_recipients[i]);
  }
  out += "],\"daily_limit\":";
  out += std::to_string(grant.send_policy.daily_limit);
  out += "},\"revoked\":";
  out += grant.revoked ? "true" : "false";
  out += ",\"created_at\":";
  append_json_string(out, grant.created_at);
  out += '}';
  return out;
}

std::expected<Grant, std::string> read_grant_json(std::string_view text) {
  auto parsed = detail::parse_strict_json(text);
  if (!parsed) return std::unexpected("not one JSON value with distinct member names");
  if (!parsed->is_object()) return std::unexpected("not an object");
  Grant grant;
  bool has_id = false, has_name = false, has_accounts = false, has_folders = false, has_permissions = false,
       has_policy = false, has_revoked = false, has_created = false;
  for (const auto& [name, value] : parsed->items()) {
    if (name == "id" || name == "name" || name == "created_at") {
      if (!value.is_string()) return std::unexpected(name + " is not a string");
      std::string& slot = name == "id" ? grant.id : name == "name" ? grant.name : grant.created_at;
      slot = value.get<std::string>();
      (name == "id" ? has_id : name == "name" ? has_name : has_created) = true;
    } else if (name == "account_scope") {
      auto scope = read_scope(value);
      if (!scope) return std::unexpected("bad account_scope");
      grant.account_scope = *scope;
    } else if (name == "token_generation") {
      auto generation = read_unsigned<std::uint64_t>(value);
      if (!generation) return std::unexpected("bad token_generation");
      grant.token_generation = *generation;
    } else if (name == "account_ids" || name == "folder_ids") {
      auto ids = read_id_list(value);
      if (!ids) return std::unexpected("bad " + name);
      (name == "account_ids" ? grant.account_ids : grant.folder_ids) = std::move(*ids);
      (name == "account_ids" ? has_accounts : has_folders) = true;
    } else if (name == "profile_id") {
      if (!value.is_null()) {
        auto id = read_local_id(value);
        if (!id) return std::unexpected("bad profile_id");
        grant.profile_id = *id;
      }
    } else if (name == "profile_uuid") {
      if (!value.is_null()) {
        if (!value.is_string()) return std::unexpected("bad profile_uuid");
        grant.profile_uuid = value.get<std::string>();
      }
    } else if (name == "permissions") {
      auto permissions = read_permissions(value);
      if (!permissions) return std::unexpected("bad permissions");
      grant.permissions = *permissions;
      has_permissions = true;
    } else if (name == "send_policy") {
      auto policy = read_send_policy(value);
      if (!policy) return std::unexpected("bad send_policy");
      grant.send_policy = std::move(*policy);
      has_policy = true;
    } else if (name == "revoked") {
      if (!value.is_boolean()) return std::unexpected("bad revoked");
      grant.revoked = value.get<bool>();
      has_revoked = true;
    } else {
      return std::unexpected("unknown member " + name);
    }
  }
  if (!(has_id && has_name && has_accounts && has_folders && has_permissions && has_policy && has_revoked &&
        has_created)) {
    return std::unexpected("a required member is missing");
  }
  return grant;
}

std::expected<GrantInput, CoreError> grant_input_from_value(json value) {
  const auto invalid = [] { return std::unexpected(protocol_error(texts::kInvalidRequestFields)); };
  if (!value.is_object()) return invalid();
  GrantInput input;
  bool has_name = false;
  for (const auto& [name, member] : value.items()) {
    if (name == "name") {
      if (!member.is_string()) return invalid();
      input.name = member.get<std::string>();
      has_name = true;
    } else if (name == "account_scope") {
      if (!member.is_null()) {
        auto scope = read_scope(member);
        if (!scope) return invalid();
        input.account_scope = *scope;
      }
    } else if (name == "account_ids" || name == "folder_ids") {
      auto ids = read_id_list(member);
      if (!ids) return invalid();
      (name == "account_ids" ? input.account_ids : input.folder_ids) = std::move(*ids);
    } else if (name == "profile_id") {
      if (!member.is_null()) {
        auto id = read_local_id(member);
        if (!id) return invalid();
        input.profile_id = *id;
      }
    } else if (name == "permissions") {
      auto permissions = read_permissions(member);
      if (!permissions) return invalid();
      input.permissions = *permissions;
    } else if (name == "send_policy") {
      auto policy = read_send_policy(member);
      if (!policy) return invalid();
      input.send_policy = std::move(*policy);
    } else {
      return invalid();
    }
  }
  if (!has_name) return invalid();
  return input;
}

std::expected<LocalId, CoreError> request_local_id_from_value(json value) {
  auto id = read_local_id(value);
  if (!id) return std::unexpected(protocol_error(texts::kInvalidRequestFields));
  return *id;
}

std::expected<json, CoreError> grant_to_result_value(Grant grant) {
  try {
    return grant.serialize();
  } catch (const json::exception&) {
    return std::unexpected(protocol_error(texts::kResultEncodingFailed));
  }
}

std::expected<void, CoreError> validate_grant_input(GrantInput& input) {
  const auto fail = [](std::string_view message) { return std::unexpected(protocol_error(message)); };
  input.name = std::string(detail::trim_white_space(input.name));
  if (!valid_name(input.name)) return fail(kNameOrAccounts);

  const std::size_t accounts = input.account_ids.size();
  if (accounts > 0) {
    if (accounts > kMaxGrantAccounts || input.folder_ids.size() > kMaxGrantFolders)
      return fail(kNameOrAccounts);
    if (input.account_scope == AccountScope::All) return fail(kAllWithSelection);
    sort_unique(input.account_ids);
  } else {
    if (input.account_scope == AccountScope::Selected || input.folder_ids.size() > kMaxGrantFolders) {
      return fail(kNameOrAccounts);
    }
    if (input.profile_id) return fail(kAllWithSelection);
  }
  sort_unique(input.folder_ids);

  SendPolicy& policy = input.send_policy;
  if ((policy.mode != "approval" && policy.mode != "automatic") || policy.daily_limit < 1 ||
      policy.daily_limit > kMaxDailyLimit || policy.allowed_recipients.size() > kMaxAllowedRecipients) {
    return fail(kInvalidSendPolicy);
  }
  for (std::string& entry : policy.allowed_recipients) {
    entry = std::string(detail::trim_white_space(entry));
    lower_domain(entry);
    if (entry.size() > kMaxRecipientAddressBytes || entry.find('@') == std::string::npos ||
        address_has_forbidden_character(entry)) {
      return fail(kExactAddresses);
    }
  }
  sort_unique(policy.allowed_recipients);

  const Permissions& p = input.permissions;
  if (p.send && policy.mode == "automatic" && policy.allowed_recipients.empty()) {
    return fail(kAutomaticNeedsAllowlist);
  }
  if (!p.read && (p.drafts || p.send || p.organize || p.attachments)) return fail(kMailNeedsRead);
  return {};
}

AccountScope effective_scope(const GrantInput& input) {
  if (input.account_scope) return *input.account_scope;
  return input.account_ids.empty() ? AccountScope::All : AccountScope::Selected;
}

}  // namespace quillpost_agents
