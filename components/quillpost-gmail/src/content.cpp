// Reading messages: header records by id, raw content and attachments, search over label listings and the
// state of one message.

#include <algorithm>
#include <set>

#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_gmail/provider.hpp"
#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_mime/trace_header.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "shared.hpp"

namespace quillpost_gmail {

namespace qc = quillpost_contracts;
using qc::provider::ProviderErrorKind;
using transport::GoogleApi;

namespace {

constexpr std::uint32_t kMaxSearchResults = 1000;

// The query of a listing of the folder's messages, `count` to a page: its label (none for the pseudo
// folders) and the search text, which keeps Trash and Spam out except where they are the folder, narrowed
// by `extra` in Gmail's search syntax.
transport::QueryPairs folder_listing_query(const std::string& id, const std::optional<std::string>& extra,
                                           std::size_t count) {
  transport::QueryPairs query{{"maxResults", std::to_string(count)}, {"includeSpamTrash", "true"}};
  if (id != kAllMail && id != kAnyMessage) query.emplace_back("labelIds", id);
  std::string text = (id == kAnyMessage || id == "SPAM" || id == "TRASH") ? "" : "-in:trash -in:spam";
  if (extra) text += " " + *extra;
  const auto first = text.find_first_not_of(" \t\r\n");
  text = first == std::string::npos ? std::string()
                                    : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (!text.empty()) query.emplace_back("q", text);
  return query;
}

// The ids of a folder's messages in Gmail's order; `extra` narrows the listing with Gmail's search syntax.
Future<std::vector<std::string>> list_message_ids(GmailProvider* provider, RemoteRef folder,
                                                  std::optional<std::string> extra) {
  QP_CO_CHECK(provider->check_ref(folder));
  transport::PageRequest request;
  request.path = {"messages"};
  request.query = folder_listing_query(folder.remote_id, extra, 500);
  request.items_key = "messages";
  QP_CO_LET(auto items, transport::list_all_pages(&provider->transport(), std::move(request)));
  std::vector<std::string> ids;
  for (const auto& item : items) {
    std::string message = detail::id_of(item);
    if (message.empty()) co_return std::unexpected(protocol_error("Incomplete Google response"));
    ids.push_back(std::move(message));
  }
  co_return ids;
}

bool searchable_message_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
                    c == '+' || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Future<std::vector<qc::support::RemoteMessage>> GmailProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
  QP_CO_CHECK(check_ref(folder));
  std::vector<qc::support::RemoteMessage> out;
  for (const auto& message : messages) {
    QP_CO_CHECK(check_ref(message));
    auto resource = co_await fetch_message(message.remote_id, "metadata");
    if (!resource) {
      if (resource.error().is(ProviderErrorKind::NotFound)) continue;
      co_return std::unexpected(std::move(resource.error()));
    }
    if (!message_in_folder(*resource, folder.remote_id)) continue;
    auto header = QP_CO_TRY(parse_message_metadata(*resource, folder));
    out.push_back(std::move(header));
  }
  co_return out;
}

// One answer per id, in request order: the message's header in each of `folders` that holds it.
// Errors: Protocol "Invalid Gmail reconciliation batch" (over 200 ids, or one twice), "Invalid Google
// resource reference", "Incomplete Google response", "Invalid Gmail reconciliation identity"; the requests'.
Future<std::optional<std::vector<qc::support::ReconciledMessage>>> GmailProvider::reconcile_batch(
    std::vector<RemoteRef> folders, std::vector<std::string> remote_ids) {
  std::set<std::string> distinct(remote_ids.begin(), remote_ids.end());
  if (remote_ids.size() > 200 || distinct.size() != remote_ids.size())
    co_return std::unexpected(protocol_error("Invalid Gmail reconciliation batch"));
  for (const auto& folder : folders) {
    QP_CO_CHECK(check_ref(folder));
  }
  std::vector<qc::support::ReconciledMessage> out;
  for (const auto& id : remote_ids) {
    QP_CO_CHECK(check_ref(ref(id)));
    qc::support::ReconciledMessage entry;
    entry.remote_id = id;
    auto resource = co_await fetch_message(id, "metadata");
    if (!resource) {
      if (!resource.error().is(ProviderErrorKind::NotFound))
        co_return std::unexpected(std::move(resource.error()));
      out.push_back(std::move(entry));
      continue;
    }
    std::string answered;
    if (resource->is_object()) {
      if (auto i = resource->find("id"); i != resource->end() && i->is_string())
        answered = i->get<std::string>();
    }
    if (answered.empty()) co_return std::unexpected(protocol_error("Incomplete Google response"));
    if (answered != id) co_return std::unexpected(protocol_error("Invalid Gmail reconciliation identity"));
    for (const auto& folder : folders) {
      if (!message_in_folder(*resource, folder.remote_id)) continue;
      auto header = QP_CO_TRY(parse_message_metadata(*resource, folder));
      entry.messages.push_back(std::move(header));
    }
    out.push_back(std::move(entry));
  }
  co_return std::optional<std::vector<qc::support::ReconciledMessage>>(std::move(out));
}

// The newest messages of the folder (at most 100), as Gmail lists them.
Future<std::vector<qc::support::RemoteMessage>> GmailProvider::recent_inbox_preview(
    RemoteRef inbox, std::uint32_t limit, qc::model::SyncWindow window) {
  QP_CO_CHECK(check_ref(inbox));
  const std::uint32_t count = std::clamp<std::uint32_t>(limit, 1, 100);
  transport::QueryPairs query;
  query.emplace_back("maxResults", std::to_string(count));
  query.emplace_back("labelIds", inbox.remote_id);
  if (const auto* days = std::get_if<qc::model::SyncWindow::Days>(&window.value)) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(transport().clock().now().time_since_epoch())
            .count();
    query.emplace_back("q", "after:" + std::to_string(now - std::int64_t{days->days} * 86'400));
  }
  QP_CO_LET(auto listed, transport::get_json(&transport(), GoogleApi::Gmail, transport::list_of("messages"),
                                             std::move(query)));
  std::vector<RemoteRef> messages;
  if (listed.is_object()) {
    if (auto items = listed.find("messages"); items != listed.end() && items->is_array()) {
      for (const auto& item : *items) {
        if (messages.size() >= std::min<std::uint32_t>(limit, 100)) break;
        std::string id = detail::id_of(item);
        if (id.empty()) co_return std::unexpected(protocol_error("Incomplete Google response"));
        messages.push_back(ref(std::move(id)));
      }
    }
  }
  co_return co_await fetch_headers(std::move(inbox), std::move(messages));
}

// One page of 200 of every message carrying the folder's label (Trash and Spam included); the cursor is
// the JSON array [folder id, page token]. Errors: Conflict for a cursor of another folder or not of that
// form; Protocol "Migration page exceeds requested size", "Incomplete Google response", "Invalid migration
// cursor" (a next cursor that cannot be written); the request's.
Future<qc::support::InventoryPage> GmailProvider::migration_inventory_page(
    RemoteRef folder, std::optional<std::string> cursor) {
  QP_CO_CHECK(check_ref(folder));
  std::optional<std::string> page_token;
  if (cursor) {
    Json parsed = quillpost_contracts::json::parse_limited_or_discarded(*cursor);
    if (parsed.is_discarded() || !parsed.is_array() || parsed.size() != 2 || !parsed[0].is_string() ||
        !parsed[1].is_string() || parsed[0].get<std::string>() != folder.remote_id)
      co_return std::unexpected(ProviderError::conflict());
    page_token = parsed[1].get<std::string>();
  }
  transport::QueryPairs query;
  query.emplace_back("maxResults", "200");
  query.emplace_back("includeSpamTrash", "true");
  if (folder.remote_id != kAllMail) query.emplace_back("labelIds", folder.remote_id);
  if (page_token) query.emplace_back("pageToken", *page_token);
  QP_CO_LET(auto listed, transport::get_json(&transport(), GoogleApi::Gmail, transport::list_of("messages"),
                                             std::move(query)));
  qc::support::InventoryPage page;
  if (listed.is_object()) {
    if (auto items = listed.find("messages"); items != listed.end() && items->is_array()) {
      if (items->size() > 200)
        co_return std::unexpected(protocol_error("Migration page exceeds requested size"));
      for (const auto& item : *items) {
        std::string id = detail::id_of(item);
        if (id.empty()) co_return std::unexpected(protocol_error("Incomplete Google response"));
        page.items.push_back(ref(std::move(id)));
      }
    }
    if (auto next = listed.find("nextPageToken");
        next != listed.end() && next->is_string() && !next->get_ref<const std::string&>().empty()) {
      // Only UTF-8 text can be written into the cursor's JSON (the folder id comes from the store).
      const std::string& token = next->get_ref<const std::string&>();
      if (!quillpost_platform::unicode::is_utf8(folder.remote_id) ||
          !quillpost_platform::unicode::is_utf8(token))
        co_return std::unexpected(protocol_error("Invalid migration cursor"));
      page.next_cursor = Json::array({folder.remote_id, token}).dump();
    }
  }
  co_return page;
}

// Errors: Protocol "Invalid Google resource reference", "Incomplete Google response" (no "raw" text),
// "Invalid Gmail MIME encoding"; the request's.
Future<qc::support::SharedBytes> GmailProvider::fetch_raw_message(RemoteRef message) {
  QP_CO_CHECK(check_ref(message));
  QP_CO_LET(auto resource, fetch_message(message.remote_id, "raw"));
  if (!resource.is_object()) co_return std::unexpected(protocol_error("Incomplete Google response"));
  auto raw = resource.find("raw");
  if (raw == resource.end() || !raw->is_string())
    co_return std::unexpected(protocol_error("Incomplete Google response"));
  auto bytes = decode_raw(raw->get_ref<const std::string&>());
  if (!bytes) co_return std::unexpected(protocol_error("Invalid Gmail MIME encoding"));
  co_return std::make_shared<const std::string>(std::move(*bytes));
}

Future<qc::support::SharedBytes> GmailProvider::fetch_message_part(RemoteRef message, std::string part_id) {
  QP_CO_LET(auto raw, fetch_raw_message(std::move(message)));
  auto parts = QP_CO_TRY(quillpost_mime::list_attachments(*raw, {part_id}, kUploadLimit));
  if (parts.empty()) co_return std::unexpected(ProviderError::not_found());
  co_return std::make_shared<const std::string>(std::move(parts.front().content));
}

Future<std::unique_ptr<qc::provider::PushStream>> GmailProvider::watch_push(std::vector<RemoteRef>) {
  co_return std::unexpected(ProviderError::unsupported("Gmail push requires a server subscription"));
}

Future<std::vector<RemoteRef>> GmailProvider::search(qc::support::SearchQuery query) {
  std::vector<std::string> folders = query.folders;
  if (folders.empty()) folders.emplace_back(kAllMail);
  std::vector<std::string> merged;
  std::set<std::string> seen;
  for (const auto& folder : folders) {
    QP_CO_LET(auto ids, list_message_ids(this, ref(folder), query.text));
    for (auto& id : ids)
      if (seen.insert(id).second) merged.push_back(std::move(id));
  }
  std::vector<RemoteRef> out;
  const std::uint32_t limit = std::min(query.limit, kMaxSearchResults);
  for (std::size_t i = query.offset; i < merged.size() && out.size() < limit; ++i)
    out.push_back(ref(merged[i]));
  co_return out;
}

// The folders that show a message: its labels (as message_in_folder sees them), then All Mail.
std::vector<RemoteRef> GmailProvider::folders_showing(const Json& resource) const {
  std::vector<RemoteRef> folders;
  if (auto labels = resource.find("labelIds"); labels != resource.end() && labels->is_array()) {
    for (const auto& label : *labels) {
      if (!label.is_string()) continue;
      const auto& id = label.get_ref<const std::string&>();
      if (id == "UNREAD" || id.starts_with("CATEGORY_")) continue;
      if (message_in_folder(resource, id)) folders.push_back(ref(id));
    }
  }
  if (message_in_folder(resource, kAllMail)) folders.push_back(ref(std::string(kAllMail)));
  return folders;
}

Future<qc::support::MessageState> GmailProvider::refresh_message_state(RemoteRef message) {
  QP_CO_CHECK(check_ref(message));
  QP_CO_LET(auto resource, fetch_message(message.remote_id, "metadata"));
  auto header = QP_CO_TRY(parse_message_metadata(resource, ref(std::string(kAllMail))));
  QP_CO_LET(auto raw, fetch_raw_message(message));
  qc::support::MessageState state;
  state.raw = std::move(raw);
  state.received_at = header.received_at;
  state.flags = header.flags;
  state.keywords = header.keywords;
  state.folders = folders_showing(resource);
  co_return state;
}

Future<std::vector<RemoteRef>> GmailProvider::locate_message(RemoteRef message) {
  QP_CO_CHECK(check_ref(message));
  // The minimal form carries the labels and no part of the message.
  QP_CO_LET(auto resource, fetch_message(message.remote_id, "minimal"));
  co_return folders_showing(resource);
}

Future<std::optional<RemoteRef>> GmailProvider::find_existing_copy(std::string folder, std::string raw) {
  auto parsed = QP_CO_TRY(quillpost_mime::parse_message(raw, ref(folder), {}));
  std::optional<std::string> extra;
  if (parsed.message.message_id && searchable_message_id(*parsed.message.message_id))
    extra = "rfc822msgid:" + *parsed.message.message_id;
  QP_CO_LET(auto ids, list_message_ids(this, ref(folder), extra));
  for (const auto& id : ids) {
    QP_CO_LET(auto stored, fetch_raw_message(ref(id)));
    if (quillpost_mime::mime_matches_with_trace_header(raw, *stored))
      co_return std::optional<RemoteRef>(ref(id));
  }
  co_return std::optional<RemoteRef>();
}

}  // namespace quillpost_gmail
