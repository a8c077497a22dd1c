// The JMAP session resource: which account is the mail account, the limits, and the URLs every later request
// of the account may go to.

#include <algorithm>
#include <cstdio>

#include "jmap_wire.hpp"
#include "protocol_errors.hpp"
#include "quillpost_jmap/transport.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_jmap::transport {

namespace {

using quillpost_contracts::provider::AuthError;

using quillpost_jmap::errors::protocol;

// Empty, or Unicode white space alone.
bool blank(std::string_view text) {
  // Text that does not decode as UTF-8 is not blank, so parse_session keeps such an account name
  // instead of using the id.
  const auto code_points = quillpost_platform::unicode::decode_utf8(text);
  return code_points && std::ranges::all_of(*code_points, quillpost_platform::unicode::is_white_space);
}

// An account as the session document gives it, before parse_session decides whether it is kept and
// under which name.
struct WireAccount {
  std::string name;
  bool personal = false;
  bool read_only = false;
  Json capabilities;
};

// A missing name or isPersonal leaves the default, but one of the wrong type refuses the account.
// isReadOnly and accountCapabilities must be present: there is no default for whether an account
// may be written to.
std::optional<WireAccount> read_account(const Json& given) {
  const auto object = record_object(given, {"name", "isPersonal", "accountCapabilities", "isReadOnly"});
  if (!object) return std::nullopt;
  const Json& value = *object;
  WireAccount account;
  if (auto it = value.find("name"); it != value.end()) {
    if (!it->is_string()) return std::nullopt;
    account.name = it->get<std::string>();
  }
  if (auto it = value.find("isPersonal"); it != value.end()) {
    if (!it->is_boolean()) return std::nullopt;
    account.personal = it->get<bool>();
  }
  auto ro = value.find("isReadOnly");
  if (ro == value.end() || !ro->is_boolean()) return std::nullopt;
  account.read_only = ro->get<bool>();
  auto caps = value.find("accountCapabilities");
  if (caps == value.end() || !caps->is_object()) return std::nullopt;
  account.capabilities = *caps;
  return account;
}

// Checks the shape of each member that parse_session later reads without looking again. Its
// unchecked string reads and its dereferences of read_account's result depend on this having
// returned true.
bool well_formed(const Json& d) {
  if (!d.is_object()) return false;
  for (const char* member : {"capabilities", "accounts", "primaryAccounts"}) {
    auto it = d.find(member);
    if (it == d.end() || !it->is_object()) return false;
  }
  for (const char* member : {"apiUrl", "uploadUrl", "downloadUrl", "eventSourceUrl", "state"}) {
    auto it = d.find(member);
    if (it == d.end() || !it->is_string()) return false;
  }
  for (const auto& [id, value] : d["primaryAccounts"].items())
    if (!value.is_string()) return false;
  // One malformed account refuses the whole session, even if it is not a mail account.
  for (const auto& [id, value] : d["accounts"].items())
    if (!read_account(value)) return false;
  return true;
}

// Some servers (Cyrus) write the session's URLs as paths of the session's own host ("/jmap/"): those
// are taken on the origin the session came from, before any check, since refusing them would leave such an
// account unable ever to connect. Full URLs and anything else stay as written (a "//host" reference would
// name another host, and is left for the checks to refuse).
std::string on_session_origin(const std::string& url, const quillpost_net::url::Url& session_url) {
  if (url.empty() || url[0] != '/' || (url.size() > 1 && url[1] == '/')) return url;
  // The search for the path starts after "://", so the slashes of the scheme are not taken for it.
  // What comes before the path is kept and the given path is put behind it; an href without a path
  // slash is kept whole.
  const std::string href = session_url.href();
  const auto authority = href.find("://");
  const auto path = authority == std::string::npos ? std::string::npos : href.find('/', authority + 3);
  return href.substr(0, path) + url;
}

// Letters and digits alone are left as they are. Other bytes, "-" and "." included, are
// percent-encoded by expand_url_template, which decodes to the same value.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Origin url_origin(const quillpost_net::url::Url& url) {
  return quillpost_net::url::origin_of(url).value_or(Origin{});
}

// The pointer refers into the session's own accounts, so it must not outlive the session or a
// change to that vector. An unknown id gives null.
const SessionAccount* JmapSession::account(std::string_view id) const {
  for (const auto& entry : accounts)
    if (entry.id == id) return &entry;
  return nullptr;
}

// Zero, negative and fractional numbers are refused like a missing member, so callers can take a
// returned limit to be at least 1.
std::expected<std::uint64_t, ProviderError> read_server_limit(const Json& core, std::string_view member) {
  if (!core.is_object()) return std::unexpected(protocol("Invalid JMAP server limits"));
  auto it = core.find(std::string(member));
  if (it == core.end()) return std::unexpected(protocol("Invalid JMAP server limits"));
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > 0) return it->get<std::uint64_t>();
  // The JSON library also has a signed integer kind, which can hold a positive number; it is
  // accepted here once it is known to be above zero, so the cast keeps its value.
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() > 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::unexpected(protocol("Invalid JMAP server limits"));
}

// The scheme is tested as well as the origin, so a plain http URL is refused whatever the list
// holds.
std::expected<void, ProviderError> check_trusted_origin(const std::vector<Origin>& origins,
                                                        const quillpost_net::url::Url& url) {
  if (url.scheme == "https" && std::ranges::find(origins, url_origin(url)) != origins.end()) return {};
  return std::unexpected(protocol("JMAP endpoint origin is not configured as trusted"));
}

// Replaces each "{name}" with its percent-encoded value and parses the result as an https
// endpoint. A name that is not in `values` is an error rather than an empty string, while a value
// the template does not use is ignored.
std::expected<quillpost_net::url::Url, ProviderError> expand_url_template(
    std::string_view url_template, const std::vector<std::pair<std::string, std::string>>& values) {
  if (url_template.size() > 8192) return std::unexpected(protocol("JMAP URL template is too long"));
  std::string out;
  std::size_t pos = 0;
  while (pos < url_template.size()) {
    auto open = url_template.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(url_template.substr(pos));
      break;
    }
    out.append(url_template.substr(pos, open - pos));
    auto close = url_template.find('}', open + 1);
    if (close == std::string_view::npos) return std::unexpected(protocol("Invalid JMAP URL template"));
    std::string_view name = url_template.substr(open + 1, close - open - 1);
    auto pair = std::ranges::find_if(values, [&](const auto& p) { return p.first == name; });
    if (pair == values.end()) return std::unexpected(protocol("Unknown JMAP URL template parameter"));
    // Encoding keeps a value inside its place in the URL: "message/rfc822" becomes
    // "message%2Frfc822" and adds no path segment. The loop variable is unsigned so that bytes
    // from 0x80 up print as two hex digits.
    for (unsigned char c : pair->second) {
      if (unreserved(c)) {
        out.push_back(static_cast<char>(c));
      } else {
        // Room for "%", two hex digits and the terminating zero.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out.append(hex);
      }
    }
    pos = close + 1;
  }
  // Catches a "}" without an opening brace in the literal text. Values cannot cause this error,
  // since their braces were encoded above.
  if (out.find_first_of("{}") != std::string::npos)
    return std::unexpected(protocol("Invalid JMAP URL template"));
  return parse_https_endpoint(out);
}

// A capability must be offered by the server and also by the primary account, whose capabilities
// parse_session stores in account_capabilities. The core capability is looked up on the server's
// side alone.
bool has_capability(const JmapSession& session, std::string_view capability) {
  std::string key(capability);
  if (!session.capabilities.contains(key)) return false;
  if (capability == kCoreCapability) return true;
  return session.account_capabilities.contains(key);
}

namespace {

// The shared path of upload_url and download_url. The account must be one of the session's mail
// accounts, and the origin is checked after expansion because the template comes from the server
// and could name any host.
std::expected<quillpost_net::url::Url, ProviderError> account_url(
    const JmapSession& session, const std::string& url_template, std::string_view account_id,
    std::vector<std::pair<std::string, std::string>> pairs) {
  if (!session.account(account_id)) return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  auto url = QP_TRY(expand_url_template(url_template, pairs));
  QP_CHECK(check_trusted_origin(session.trusted_origins, url));
  return url;
}

}  // namespace

std::expected<quillpost_net::url::Url, ProviderError> upload_url(const JmapSession& session,
                                                                 std::string_view account_id) {
  return account_url(session, session.upload_url_template, account_id,
                     {{"accountId", std::string(account_id)}});
}

std::expected<quillpost_net::url::Url, ProviderError> download_url(const JmapSession& session,
                                                                   std::string_view account_id,
                                                                   std::string_view blob_id,
                                                                   std::string_view name,
                                                                   std::string_view type) {
  return account_url(session, session.download_url_template, account_id,
                     {{"accountId", std::string(account_id)},
                      {"blobId", std::string(blob_id)},
                      {"name", std::string(name)},
                      {"type", std::string(type)}});
}

// No account is named, as the stream serves the whole session. The types asked for are the same
// three that EventStreamReader::dispatch counts as mail changes, so the two lists have to be
// changed together.
std::expected<quillpost_net::url::Url, ProviderError> event_source_url(const JmapSession& session) {
  auto url = expand_url_template(session.event_source_url_template,
                                 {{"types", "Email,Mailbox,Thread"}, {"closeafter", "no"}, {"ping", "300"}});
  if (!url) return url;
  QP_CHECK(check_trusted_origin(session.trusted_origins, *url));
  return url;
}

// Accepts a record as an object or as an array of its values in the order of `fields`. The last
// `optional_tail` fields may be left off an array: with four fields and a tail of 1, three or four
// values pass, while two or five are refused.
std::optional<Json> record_object(const Json& value, std::initializer_list<std::string_view> fields,
                                  std::size_t optional_tail) {
  if (value.is_object()) return value;
  if (!value.is_array() || value.size() > fields.size() || value.size() + optional_tail < fields.size())
    return std::nullopt;
  Json out = Json::object();
  std::size_t i = 0;
  for (const auto field : fields) {
    // Fields cut off the end stay absent from the result, so the caller's own check for a missing
    // member decides about them.
    if (i == value.size()) break;
    out[std::string(field)] = value[i++];
  }
  return out;
}

// Builds the session in dependent steps: shape, primary account, account list, trusted origins,
// limits, then URLs. Any failure returns an error and no partly filled session.
std::expected<JmapSession, ProviderError> parse_session(
    const Json& document, const quillpost_net::url::Url& session_url,
    const quillpost_contracts::support::AccountSettings& settings) {
  const auto object = record_object(document, {"capabilities", "accounts", "primaryAccounts", "apiUrl",
                                               "uploadUrl", "downloadUrl", "eventSourceUrl", "state"});
  if (!object || !well_formed(*object)) return std::unexpected(protocol("Malformed JMAP session"));
  const Json& d = *object;
  const Json& capabilities = d["capabilities"];
  const std::string core(kCoreCapability);
  const std::string mail(kMailCapability);
  if (!capabilities.contains(core)) return std::unexpected(protocol("JMAP core capability is missing"));
  if (!d["primaryAccounts"].contains(mail))
    return std::unexpected(ProviderError::unsupported("JMAP mail account"));
  const std::string primary = d["primaryAccounts"][mail].get<std::string>();
  if (!d["accounts"].contains(primary)) return std::unexpected(protocol("JMAP primary account is missing"));
  // The dereference relies on well_formed, which has already read each account successfully.
  auto primary_account = *read_account(d["accounts"][primary]);
  if (!capabilities.contains(mail) || !primary_account.capabilities.contains(mail))
    return std::unexpected(ProviderError::unsupported("JMAP mail"));
  const std::string state = d["state"].get<std::string>();
  if (primary.empty() || primary.size() > 255 || state.size() > 4096)
    return std::unexpected(protocol("Invalid JMAP account or session state"));

  JmapSession session;
  for (const auto& [id, value] : d["accounts"].items()) {
    auto account = *read_account(value);
    // Accounts without mail are left out before their id is checked, so an odd id on one of them
    // does not refuse the session. The primary account is kept, as its mail capability was tested
    // above.
    if (!account.capabilities.contains(mail)) continue;
    if (id.empty() || id.size() > 255) return std::unexpected(protocol("Invalid JMAP mail account"));
    SessionAccount entry;
    entry.id = id;
    entry.name = blank(account.name) ? id : account.name;
    // The primary account counts as personal whatever the server says, which places it in the
    // first group of the sort below.
    entry.personal = account.personal || id == primary;
    entry.read_only = account.read_only;
    entry.calendars = account.capabilities.contains(std::string(kCalendarsCapability));
    session.accounts.push_back(std::move(entry));
  }
  // Personal accounts come first, then names in byte order; accounts with equal names keep the
  // order they were read in.
  std::ranges::stable_sort(session.accounts, [](const SessionAccount& a, const SessionAccount& b) {
    if (a.personal != b.personal) return a.personal;
    return a.name < b.name;
  });

  session.base_url = session_url;
  // Trust comes from the URL the session was fetched from and from the user's settings. The URLs
  // inside the document add nothing to the list and are only checked against it.
  session.trusted_origins.push_back(url_origin(session_url));
  for (const char* key : {"jmap_api", "jmap_upload", "jmap_download", "jmap_events"}) {
    if (const std::string* value = settings.endpoint(key)) {
      auto url = QP_TRY(parse_https_endpoint(*value));
      session.trusted_origins.push_back(url_origin(url));
    }
  }
  const Json& core_value = capabilities[core];
  // The two arrays run in parallel: the name at an index fills the limit at the same index, so a
  // new limit needs an entry in both and a higher loop bound.
  std::uint64_t* limits[] = {&session.max_size_upload, &session.max_size_request, &session.max_objects_in_get,
                             &session.max_objects_in_set};
  const char* names[] = {"maxSizeUpload", "maxSizeRequest", "maxObjectsInGet", "maxObjectsInSet"};
  for (int i = 0; i < 4; ++i) {
    auto limit = QP_TRY(read_server_limit(core_value, names[i]));
    *limits[i] = limit;
  }
  // The server's figure is lowered to at most 200 objects a call: 500 becomes 200, and 50 stays
  // 50.
  session.max_objects_in_get = std::min<std::uint64_t>(session.max_objects_in_get, 200);
  session.max_objects_in_set = std::min<std::uint64_t>(session.max_objects_in_set, 200);
  auto api = QP_TRY(parse_https_endpoint(on_session_origin(d["apiUrl"].get<std::string>(), session_url)));
  session.api_url = std::move(api);
  session.account_capabilities = primary_account.capabilities;
  session.capabilities = capabilities;
  session.read_only = primary_account.read_only;
  session.primary_account_id = primary;
  session.state = state;
  session.upload_url_template = on_session_origin(d["uploadUrl"].get<std::string>(), session_url);
  session.download_url_template = on_session_origin(d["downloadUrl"].get<std::string>(), session_url);
  session.event_source_url_template = on_session_origin(d["eventSourceUrl"].get<std::string>(), session_url);
  // The templates are expanded once here with sample values, and the URLs are thrown away, so a
  // bad template or a foreign origin fails the connection now instead of the first upload or
  // download. These checks read the accounts, origins and templates, and must come after all of
  // them are set.
  QP_CHECK(check_trusted_origin(session.trusted_origins, session.api_url));
  QP_CHECK(upload_url(session, primary));
  QP_CHECK(download_url(session, primary, "validation", "message.eml", "message/rfc822"));
  QP_CHECK(event_source_url(session));
  return session;
}

}  // namespace quillpost_jmap::transport
