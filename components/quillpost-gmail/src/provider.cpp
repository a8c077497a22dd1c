/*
 * Turns Gmail labels into folders and Gmail message resources into RemoteMessage records, and sets
 * up the provider's transport, state store and calendar, task and contact parts. Changes to an
 * existing label first pass fetch_label, which refuses All Mail and system labels. list_labels
 * also refills label_cache_, from which parse_message_metadata takes the keywords, so a user label
 * shows up on messages only once it has been listed. Folder membership and most flags come from
 * the resource's labelIds alone; answered and forwarded come from the keywords.
 */
#include "quillpost_gmail/provider.hpp"

#include <algorithm>
#include <charconv>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "shared.hpp"

namespace quillpost_gmail {

namespace qc = quillpost_contracts;
using detail::ascii_iequal;
using detail::hex_digest;
using detail::text_member;
using qc::provider::AuthError;
using qc::support::RemoteFolder;
using transport::GoogleApi;

namespace {

// A missing or malformed labelIds gives an empty list and entries that are not text are skipped.
// To the callers, a message without labels is therefore seen, in All Mail and in no label's
// folder.
std::vector<std::string> label_ids_of(const Json& resource) {
  std::vector<std::string> out;
  if (!resource.is_object()) return out;
  auto labels = resource.find("labelIds");
  if (labels == resource.end() || !labels->is_array()) return out;
  for (const auto& label : *labels)
    if (label.is_string()) out.push_back(label.get<std::string>());
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Values are held within 32 bits instead of wrapping: 4294967296 becomes 4294967295, while a
// negative, absent or non-integer member becomes 0.
std::uint32_t count_member(const Json& label, std::string_view key) {
  auto found = label.find(key);
  if (found == label.end()) return 0;
  const std::uint64_t most = 4294967295ull;
  if (found->is_number_unsigned())
    return static_cast<std::uint32_t>(std::min(found->get<std::uint64_t>(), most));
  // The sign is tested before the cast to unsigned; otherwise -1 would turn into a huge number and
  // be reported as the largest count.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(std::min(static_cast<std::uint64_t>(found->get<std::int64_t>()), most));
  return 0;
}

struct SystemFolder {
  std::string_view id;
  std::string_view name;
  qc::model::FolderRole role;
};

// Matching is by id, so a user label that happens to be named "Inbox" does not take the Inbox
// role. For a system label the name here replaces the one Gmail sends.
constexpr SystemFolder kSystemFolders[] = {
    {"INBOX", "Inbox", qc::model::FolderRole::Inbox},
    {"DRAFT", "Drafts", qc::model::FolderRole::Drafts},
    {"SENT", "Sent", qc::model::FolderRole::Sent},
    {"SPAM", "Junk", qc::model::FolderRole::Junk},
    {"TRASH", "Trash", qc::model::FolderRole::Trash},
    {"STARRED", "Starred", qc::model::FolderRole::Flagged},
    {"IMPORTANT", "Important", qc::model::FolderRole::Important},
    {kAllMail, "All Mail", qc::model::FolderRole::All},
};

// Walks the part tree depth first and stops at the first part with a non-empty filename; a part
// without one is still searched for children.
bool has_attachment(const Json& part) {
  if (!part.is_object()) return false;
  if (const auto* name = text_member(part, "filename"); name && !name->empty()) return true;
  if (auto parts = part.find("parts"); parts != part.end() && parts->is_array()) {
    for (const auto& child : *parts)
      if (has_attachment(child)) return true;
  }
  return false;
}

ProviderError incomplete() { return detail::incomplete_response(); }

}  // namespace

// Gmail's raw field uses the URL-safe base64 alphabet. The bytes FB FF, "+/8" in the standard
// alphabet, come out starting with "-_8".
std::string encode_raw(std::string_view bytes) {
  std::string text = quillpost_platform::base64_encode(bytes, false);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::optional<std::string> decode_raw(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string standard(text);
  for (char& c : standard) {
    // The standard "+" and "/" are refused before the mapping, because afterwards they could not
    // be told from a mapped "-" and "_" and mixed alphabets would pass.
    if (c == '+' || c == '/') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return quillpost_platform::base64_decode(standard, false);
}

Result<std::shared_ptr<GmailProvider>> GmailProvider::create(
    boost::asio::any_io_executor executor, LocalId account,
    std::shared_ptr<qc::provider::GoogleAccessTokenSource> tokens, std::shared_ptr<ProviderStateStore> state,
    GmailOptions options) {
  // options.transport is read here, before options is moved into the provider below.
  auto built =
      QP_TRY(transport::GoogleTransport::create(std::move(executor), std::move(tokens), options.transport));
  std::shared_ptr<GmailProvider> provider(new GmailProvider());
  provider->account_ = account;
  provider->options_ = std::move(options);
  provider->transport_ = std::move(built);
  // Without a store from the caller the provider gets its own MemoryStateStore, so state_ is never
  // null.
  provider->state_ = state ? std::move(state) : std::make_shared<MemoryStateStore>();
  // The three parts receive a reference to the provider, so they are built last, when account,
  // options, transport and state are in place.
  provider->calendar_ = std::make_unique<calendar::GoogleCalendar>(*provider);
  provider->tasks_ = std::make_unique<tasks::GoogleTasks>(*provider);
  provider->contacts_ = std::make_unique<contacts::GoogleContacts>(*provider);
  return provider;
}

qc::model::AccountKind GmailProvider::kind() const { return qc::model::AccountKind::Gmail; }

std::optional<std::uint64_t> GmailProvider::received_bytes() const { return transport_->received_bytes(); }

// Guards ids before they go into a request path: the reference must belong to this account and its
// id must have 1 to 4096 bytes.
Result<void> GmailProvider::check_ref(const RemoteRef& ref) const {
  if (ref.account_id != account_ || ref.remote_id.empty() || ref.remote_id.size() > 4096)
    return std::unexpected(protocol_error("Invalid Google resource reference"));
  return {};
}

// A fixed answer that needs no request; connect copies it into its probe.
boost::asio::awaitable<qc::provider::CapabilitySet> GmailProvider::capabilities() {
  qc::provider::CapabilitySet set;
  set.mail = true;
  set.mail_import = true;
  set.server_threads = true;
  set.server_search = true;
  set.arbitrary_keywords = true;
  set.keyword_limit = 10000;
  set.max_message_size = kUploadLimit;
  set.multi_folder_message = true;
  set.move_within_account = true;
  set.drafts_on_server = true;
  set.oauth = true;
  set.calendar = true;
  set.scheduling = true;
  set.tasks = true;
  set.contacts = true;
  co_return set;
}

Future<qc::support::ConnectionProbe> GmailProvider::connect(qc::support::Credentials,
                                                            qc::support::AccountSettings settings) {
  // The credentials argument is unused: the transport signs in with the token source given to
  // create. Asking for the profile proves that the token works and tells whose mailbox it opens.
  QP_CO_LET(auto profile, transport::get_json(transport_.get(), GoogleApi::Gmail,
                                              transport::list_of("profile"), transport::QueryPairs()));
  const auto* email = text_member(profile, "emailAddress");
  if (!email || email->empty()) co_return std::unexpected(incomplete());
  // A token for another mailbox is refused even though Gmail accepts it, so that mail of one
  // address is never filed under the account of another. Only ASCII case may differ.
  if (!ascii_iequal(*email, settings.email))
    co_return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  qc::support::ConnectionProbe probe;
  probe.capabilities = co_await capabilities();
  qc::model::Identity identity;
  identity.name = settings.display_name;
  identity.email = settings.email;
  identity.is_default = true;
  probe.identities.push_back(std::move(identity));
  co_return probe;
}

// --- labels

Result<void> validate_label_name(std::string_view name) {
  const auto refuse = [] {
    return std::unexpected(protocol_error("Enter a Gmail label name of 1 to 225 bytes"));
  };
  // The limit counts bytes, not characters: a name of 113 two-byte letters has 226 bytes and is
  // refused.
  if (name.size() > 225) return refuse();
  auto points = quillpost_platform::unicode::decode_utf8(name);
  if (!points) return refuse();
  // Starting from true lets the empty name fall under the same refusal as one made only of white
  // space.
  bool blank = true;
  for (char32_t c : *points) {
    if (quillpost_platform::unicode::is_control(c)) return refuse();
    if (!quillpost_platform::unicode::is_white_space(c)) blank = false;
  }
  if (blank) return refuse();
  return {};
}

Result<RemoteFolder> read_label_folder(LocalId account, const Json& label) {
  const auto* id = text_member(label, "id");
  if (!id || id->empty()) return std::unexpected(incomplete());
  RemoteFolder folder;
  folder.remote = RemoteRef{account, *id, std::nullopt};
  // The table is consulted first, so a system label needs no name of its own; a user label without
  // one is an incomplete answer.
  auto system = std::find_if(std::begin(kSystemFolders), std::end(kSystemFolders),
                             [&](const SystemFolder& s) { return s.id == *id; });
  if (system != std::end(kSystemFolders)) {
    folder.name = std::string(system->name);
    folder.role = system->role;
  } else {
    const auto* name = text_member(label, "name");
    if (!name || name->empty()) return std::unexpected(incomplete());
    folder.name = *name;
  }
  folder.full_path = folder.name;
  folder.counts.total = count_member(label, "messagesTotal");
  folder.counts.unread = count_member(label, "messagesUnread");
  return folder;
}

Future<std::vector<Json>> GmailProvider::list_labels() {
  QP_CO_LET(auto answer, transport::get_json(transport_.get(), GoogleApi::Gmail, transport::list_of("labels"),
                                             transport::QueryPairs()));
  std::vector<Json> labels;
  if (answer.is_object()) {
    if (auto list = answer.find("labels"); list != answer.end() && list->is_array())
      labels.assign(list->begin(), list->end());
  }
  // Labels without an id stay out of the cache but are still answered.
  std::map<std::string, std::string> cache;
  for (const auto& label : labels) {
    const auto* id = text_member(label, "id");
    if (!id || id->empty()) continue;
    const auto* name = text_member(label, "name");
    cache[*id] = name ? *name : std::string();
  }
  {
    // The new map is built outside the lock and swapped in whole, so a concurrent
    // parse_message_metadata sees either the old names or the new ones, never a half-filled cache.
    // Labels deleted at Gmail drop out this way too.
    std::unique_lock lock(label_cache_lock_);
    label_cache_ = std::move(cache);
  }
  co_return labels;
}

Future<std::vector<RemoteFolder>> GmailProvider::list_folders() {
  QP_CO_LET(auto labels, list_labels());
  std::vector<RemoteFolder> folders;
  for (const auto& label : labels) {
    if (const auto* id = text_member(label, "id")) {
      // UNREAD is a message state, reported through the seen flag, and the CATEGORY_ labels are
      // not shown as folders; folders_showing leaves out the same ones. A label without an id
      // passes this test and makes read_label_folder fail the whole listing.
      if (*id == "UNREAD" || (id->size() > 8 && id->starts_with("CATEGORY_"))) continue;
    }
    auto folder = QP_CO_TRY(read_label_folder(account_, label));
    folders.push_back(std::move(folder));
  }
  // All Mail is not a Gmail label and has to be added by hand. The result is dereferenced
  // unchecked because kAllMail is in kSystemFolders, so no error path is reached. Its counts are
  // 0, as the object has no count members.
  folders.push_back(*read_label_folder(account_, Json{{"id", kAllMail}, {"name", "All Mail"}}));
  co_return folders;
}

Future<Json> GmailProvider::fetch_label(RemoteRef folder, bool change_guard) {
  QP_CO_CHECK(check_ref(folder));
  // Answered without a request, since Gmail has no label under this id to fetch.
  if (folder.remote_id == kAllMail) {
    if (change_guard) co_return std::unexpected(ProviderError::unsupported("Changing the All Mail folder"));
    co_return Json{{"id", kAllMail}, {"name", "All Mail"}, {"type", "system"}};
  }
  QP_CO_LET(auto label,
            transport::get_json(transport_.get(), GoogleApi::Gmail,
                                transport::list_of("labels", folder.remote_id), transport::QueryPairs()));
  // Anything not marked "user" is refused, including a label whose type is missing. Callers that
  // change a label rely on this and send their request only after it succeeds.
  if (change_guard) {
    const auto* type = text_member(label, "type");
    if (!type || *type != "user")
      co_return std::unexpected(ProviderError::unsupported("Changing a Gmail system folder"));
  }
  co_return std::move(label);
}

Future<RemoteFolder> GmailProvider::create_folder(std::optional<RemoteRef> parent, std::string name) {
  // Held to the end of the coroutine, so that two calls for the same name cannot both find it
  // missing in the listing and both send a create request.
  auto guard = co_await change_lock_.lock();
  if (!guard) co_return std::unexpected(protocol_error("Cancelled"));
  QP_CO_CHECK(validate_label_name(name));
  std::string full_name = name;
  if (parent) {
    QP_CO_LET(auto label, fetch_label(*parent, true));
    const auto* parent_name = text_member(label, "name");
    if (!parent_name || parent_name->empty()) co_return std::unexpected(incomplete());
    // Gmail nests labels by "/" in the name: "2024" under "Work" is created as "Work/2024". The
    // joined name is validated again because two valid names can be too long together: 200 + 1 +
    // 40 bytes is 241, over the limit of 225.
    full_name = *parent_name + "/" + name;
    QP_CO_CHECK(validate_label_name(full_name));
  }
  QP_CO_LET(auto labels, list_labels());
  // An existing label of exactly this name is returned as if just created, so repeating the call
  // after a lost answer makes no second label.
  for (const auto& label : labels) {
    const auto* label_name = text_member(label, "name");
    if (label_name && *label_name == full_name) co_return read_label_folder(account_, label);
  }
  transport::GoogleRequest request;
  request.method = "POST";
  request.path = {"labels"};
  request.body = Json{{"name", full_name}};
  QP_CO_LET(auto created, transport::send_request(transport_.get(), std::move(request)));
  co_return read_label_folder(account_, created);
}

Future<std::optional<RemoteFolder>> GmailProvider::rename_folder(RemoteRef folder, std::string new_name) {
  QP_CO_CHECK(validate_label_name(new_name));
  QP_CO_AWAIT_CHECK(fetch_label(folder, true));
  transport::GoogleRequest request;
  request.method = "PATCH";
  request.path = {"labels", folder.remote_id};
  // new_name is sent as the complete label name; unlike in create_folder, no parent name is put in
  // front.
  request.body = Json{{"name", new_name}};
  QP_CO_AWAIT_CHECK(transport::send_request(transport_.get(), std::move(request)));
  co_return std::optional<RemoteFolder>();
}

Future<void> GmailProvider::delete_folder(RemoteRef folder) {
  auto label = co_await fetch_label(folder, true);
  if (!label) {
    // A label already gone at this lookup counts as deleted, so a repeated delete succeeds.
    if (label.error().is(qc::provider::ProviderErrorKind::NotFound)) co_return Result<void>();
    co_return std::unexpected(std::move(label.error()));
  }
  transport::GoogleRequest request;
  request.method = transport::kHttpDelete;
  request.path = {"labels", folder.remote_id};
  QP_CO_AWAIT_CHECK(transport::send_request(transport_.get(), std::move(request)));
  co_return Result<void>();
}

Future<std::vector<std::string>> GmailProvider::resolve_label_ids(std::vector<std::string> names,
                                                                  bool create_missing) {
  if (names.size() > 100) co_return std::unexpected(protocol_error("Too many Gmail labels"));
  QP_CO_LET(auto listed, list_labels());
  std::vector<Json> labels = std::move(listed);
  // A user label whose name matches wins over one whose id matches, wherever they stand in the
  // list, so the id match is only remembered while the search goes on. The pointer refers into
  // `labels` and is invalid after the push_back below.
  const auto find = [&](const std::string& name) -> const Json* {
    const Json* by_id = nullptr;
    for (const auto& label : labels) {
      const auto* type = text_member(label, "type");
      if (!type || *type != "user") continue;
      const auto* label_name = text_member(label, "name");
      if (label_name && *label_name == name) return &label;
      const auto* id = text_member(label, "id");
      if (!by_id && id && *id == name) by_id = &label;
    }
    return by_id;
  };
  std::vector<std::string> ids;
  for (const auto& name : names) {
    if (const Json* label = find(name)) {
      const auto* id = text_member(*label, "id");
      if (!id || id->empty()) co_return std::unexpected(incomplete());
      ids.push_back(*id);
      continue;
    }
    // Unknown names are skipped, not reported, so the answer can be shorter than `names` and its
    // positions need not line up with them.
    if (!create_missing) continue;
    QP_CO_CHECK(validate_label_name(name));
    transport::GoogleRequest request;
    request.method = "POST";
    request.path = {"labels"};
    request.body =
        Json{{"name", name}, {"labelListVisibility", "labelShow"}, {"messageListVisibility", "show"}};
    QP_CO_LET(auto created, transport::send_request(transport_.get(), std::move(request)));
    const auto* id = text_member(created, "id");
    if (!id || id->empty()) co_return std::unexpected(incomplete());
    ids.push_back(*id);
    // Lets a later repeat of the same name find this label in the list instead of asking Gmail to
    // create it again.
    labels.push_back(std::move(created));
  }
  co_return ids;
}

// Gmail marks unread messages, so seen is the absence of a label where the other flags are the
// presence of one. Answered and forwarded are not set here; parse_message_metadata adds them.
qc::model::Flags label_flags(const Json& resource) {
  const auto labels = label_ids_of(resource);
  qc::model::Flags flags;
  flags.seen = !contains(labels, "UNREAD");
  flags.flagged = contains(labels, "STARRED");
  flags.draft = contains(labels, "DRAFT");
  flags.deleted = contains(labels, "TRASH");
  flags.junk = contains(labels, "SPAM");
  return flags;
}

// Trash and Spam hide a message from the other folders even though Gmail may keep its other
// labels: one with INBOX and TRASH is in TRASH, but not in INBOX or All Mail. kAnyMessage holds
// every message, hidden ones too.
bool message_in_folder(const Json& resource, std::string_view folder) {
  const auto labels = label_ids_of(resource);
  const bool hidden = contains(labels, "TRASH") || contains(labels, "SPAM");
  if (folder == kAnyMessage) return true;
  if (folder == kAllMail) return !hidden;
  if (!contains(labels, folder)) return false;
  if (folder == "TRASH" || folder == "SPAM") return true;
  return !hidden;
}

// --- message metadata

Future<Json> GmailProvider::fetch_message(std::string id, std::string format) {
  // The header names matter only to the "metadata" format. The key is repeated once per header,
  // and a header not named here never reaches parse_message_metadata.
  transport::QueryPairs query{{"format", format}};
  if (format == "metadata") {
    for (std::string_view header : {"From", "Reply-To", "To", "Cc", "Bcc", "Subject", "Date", "Message-ID",
                                    "In-Reply-To", "References", "Content-Type", "Content-Disposition"})
      query.emplace_back("metadataHeaders", std::string(header));
  }
  co_return co_await transport::get_json(transport_.get(), GoogleApi::Gmail,
                                         transport::list_of("messages", std::move(id)), std::move(query));
}

// Errors (Protocol): "Incomplete Google response" (no id, a header without a name), "Invalid Gmail received
// date", "Invalid Gmail message header" (a name with CR, LF or ":", a value with NUL), "Missing Gmail size
// estimate", and the MIME reader's.
Result<qc::support::RemoteMessage> GmailProvider::parse_message_metadata(const Json& resource,
                                                                         const RemoteRef& folder) const {
  const auto* id = text_member(resource, "id");
  if (!id || id->empty()) return std::unexpected(incomplete());
  const auto* internal_date = text_member(resource, "internalDate");
  std::int64_t millis = 0;
  {
    if (!internal_date) return std::unexpected(protocol_error("Invalid Gmail received date"));
    // One optional sign: a "+" is taken off here, a "-" is read with the digits.
    std::string_view digits = *internal_date;
    if (digits.starts_with("+-")) return std::unexpected(protocol_error("Invalid Gmail received date"));
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // The whole text must be used up: "12x" stops early and is refused, as is a number too large
    // for 64 bits, which from_chars reports as an error.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), millis);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
      return std::unexpected(protocol_error("Invalid Gmail received date"));
    // Only the instants a date-time carries: from -262143-01-01T00:00:00Z to 262142-12-31T23:59:59.999Z.
    constexpr std::int64_t kFirstMillis = -8'334'601'315'200'000;
    constexpr std::int64_t kLastMillis = 8'210'266'876'799'999;
    if (millis < kFirstMillis || millis > kLastMillis)
      return std::unexpected(protocol_error("Invalid Gmail received date"));
  }
  // Whole seconds rounded down and the milliseconds left (from_unix_millis passes through nanoseconds, which
  // hold only some 292 years around 1970).
  const std::int64_t seconds = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
  // Rounding down keeps the remainder within 0 to 999, which the unsigned cast needs: -1 ms gives
  // second -1 and 999'000'000 ns, and 1500 ms gives second 1 and 500'000'000 ns.
  const qc::DateTime received{seconds, static_cast<std::uint32_t>(millis - seconds * 1000) * 1'000'000u};

  std::string block;
  if (auto payload = resource.find("payload"); payload != resource.end() && payload->is_object()) {
    if (auto headers = payload->find("headers"); headers != payload->end() && headers->is_array()) {
      for (const auto& header : *headers) {
        const auto* name = text_member(header, "name");
        if (!name || name->empty()) return std::unexpected(incomplete());
        const auto* value_text = text_member(header, "value");
        std::string value = value_text ? *value_text : std::string();
        if (name->find_first_of("\r\n:") != std::string::npos || value.find('\0') != std::string::npos)
          return std::unexpected(protocol_error("Invalid Gmail message header"));
        // The values go into a header block that is parsed again, so a line break left inside one
        // would begin a new header line. "a\r\nb" becomes "a", two spaces and "b".
        std::replace(value.begin(), value.end(), '\r', ' ');
        std::replace(value.begin(), value.end(), '\n', ' ');
        block += *name + ": " + value + "\r\n";
      }
    }
  }
  // The blank line closes the header section. With no payload it is the entire block, and the
  // parser then sees a message without headers.
  block += "\r\n";

  std::vector<std::string> keywords;
  {
    // Shared, so that several messages can be parsed at once; only list_labels takes the lock
    // exclusively. Ids not in the cache are dropped without an error.
    std::shared_lock lock(label_cache_lock_);
    for (const auto& label : label_ids_of(resource)) {
      if (label.size() <= 5 || !label.starts_with("Label_")) continue;
      if (auto found = label_cache_.find(label); found != label_cache_.end())
        keywords.push_back(found->second);
    }
  }
  auto flags = label_flags(resource);
  // Both states are kept as ordinary user labels with reserved names, so they can be recognised
  // only after the ids have been turned into names.
  flags.answered = contains(keywords, kAnsweredLabel);
  flags.forwarded = contains(keywords, kForwardedLabel);

  qc::support::MessageMeta meta;
  meta.received_at = received;
  meta.flags = flags;
  meta.keywords = keywords;
  auto parsed = QP_TRY(quillpost_mime::parse_message(block, folder, meta));
  qc::support::RemoteMessage message = std::move(parsed.message);
  // The parser saw only a few headers and no body, so identity, date, flags, size, snippet and
  // attachment state are set from Gmail's resource afterwards.
  message.remote = ref(*id);
  message.folder = folder;
  message.received_at = received;
  message.flags = flags;
  message.keywords = std::move(keywords);
  const auto* thread = text_member(resource, "threadId");
  message.thread_id = thread ? *thread : std::string();
  auto size = resource.find("sizeEstimate");
  // Zero is accepted; an absent, negative or fractional size fails the message.
  if (size == resource.end() || !(size->is_number_unsigned() || (size->is_number_integer() && *size >= 0)))
    return std::unexpected(protocol_error("Missing Gmail size estimate"));
  message.size = size->get<std::uint64_t>();
  const auto* snippet = text_member(resource, "snippet");
  message.snippet = snippet ? *snippet : std::string();
  auto payload = resource.find("payload");
  message.has_attachments = payload != resource.end() && has_attachment(*payload);
  return message;
}

}  // namespace quillpost_gmail
