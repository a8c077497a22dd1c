// The mail interface of the Exchange provider: folders, synchronisation, fetching, flags, moves,
// deletion, drafts and sending.

#include <fmt/format.h>
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "provider_results.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_ews/calendar_xml.hpp"
#include "quillpost_ews/messages.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/base64.hpp"

namespace quillpost_ews {

namespace asio = boost::asio;
using provider::Result;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::support::RemoteFolder;
using quillpost_contracts::support::RemoteMessage;

using detail::denied;
using detail::fail;

namespace {

constexpr std::size_t kGetItemBatch = 32;
constexpr std::size_t kMaxSyncRequests = 100000;
constexpr std::size_t kMaxFolderPages = 1024;
constexpr std::size_t kMaxRememberedMoves = 10000;

quillpost_contracts::DateTime now_utc() {
  return quillpost_contracts::DateTime::from_sys(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::optional<quillpost_contracts::model::FolderRole> role_of(std::string_view distinguished) {
  using quillpost_contracts::model::FolderRole;
  if (distinguished == "inbox") return FolderRole::Inbox;
  if (distinguished == "drafts") return FolderRole::Drafts;
  if (distinguished == "sentitems") return FolderRole::Sent;
  if (distinguished == "junkemail") return FolderRole::Junk;
  if (distinguished == "deleteditems") return FolderRole::Trash;
  if (distinguished == "outbox") return FolderRole::Outbox;
  return std::nullopt;
}

std::uint32_t count_of(const xml::XmlElement& folder, std::string_view name) {
  const xml::XmlElement* child = xml::find_child(folder, name);
  if (child == nullptr) return 0;
  auto value = xml::parse_unsigned(child->text);
  return value && *value <= 0xffffffffULL ? static_cast<std::uint32_t>(*value) : 0;
}

// The program's own property holding the SHA-256 of a saved draft's bytes.
constexpr std::string_view kDraftFingerprint = "DraftFingerprint";

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string_view importance_name(quillpost_contracts::model::Importance importance) {
  switch (importance) {
    case quillpost_contracts::model::Importance::Low:
      return "Low";
    case quillpost_contracts::model::Importance::High:
      return "High";
    case quillpost_contracts::model::Importance::Normal:
      break;
  }
  return "Normal";
}

std::string mime_content_xml(std::string_view raw) {
  return fmt::format("<t:MimeContent CharacterSet=\"UTF-8\">{}</t:MimeContent>",
                     quillpost_platform::base64_encode(raw));
}

// The one item id of a reply to a write; (id, change key).
Result<RemoteRef> single_item_id(quillpost_contracts::identity::LocalId account, std::string_view reply,
                                 std::string_view message_name) {
  if (auto checked = xml::response_messages(reply, message_name); !checked) return fail(checked.error());
  auto envelope = xml::parse_soap_response(reply);
  if (!envelope) return fail(ProviderError::protocol("Invalid EWS item response"));
  auto ids = xml::collect_descendants(*envelope, "ItemId");
  if (ids.empty()) return fail(ProviderError::protocol("EWS did not return the item id"));
  if (ids.size() > 1) return fail(ProviderError::protocol("EWS returned multiple item ids"));
  auto id = ids.front()->attribute("Id");
  if (!id || id->empty()) return fail(ProviderError::protocol("EWS returned an empty item id"));
  RemoteRef ref{.account_id = account, .remote_id = std::string(*id), .remote_rev = std::nullopt};
  if (auto key = ids.front()->attribute("ChangeKey")) ref.remote_rev = std::string(*key);
  return ref;
}

// The program's own property holding the SHA-256 of an imported message.
std::string fingerprint_field_uri() {
  return "<t:ExtendedFieldURI PropertySetId=\"b1521919-a935-4f0f-9bdc-61173429518e\" "
         "PropertyName=\"Fingerprint\" "
         "PropertyType=\"String\"/>";
}

std::string update_item_body(const RemoteRef& target, std::string_view changes) {
  return fmt::format(
      "<m:UpdateItem ConflictResolution=\"NeverOverwrite\" MessageDisposition=\"SaveOnly\" "
      "SendMeetingInvitationsOrCancellations=\"SendToNone\" SuppressReadReceipts=\"true\"><m:ItemChanges>"
      "<t:ItemChange>{}<t:Updates>{}</t:Updates></t:ItemChange></m:ItemChanges></m:UpdateItem>",
      xml::item_id_xml(target.remote_id, target.remote_rev), changes);
}

// The UpdateItem of one message: on the reference's change key when it carries one (a copy changed on the
// server meanwhile is then refused), else on the change key of the item just fetched.
Result<std::string> update_request(quillpost_contracts::identity::LocalId account, const RemoteRef& message,
                                   const xml::XmlElement& item, std::string_view changes) {
  if (message.remote_rev) return update_item_body(message, changes);
  auto current = xml::single_response_item(account, item);
  if (!current) return fail(current.error());
  return update_item_body(*current, changes);
}

std::string set_message_field(std::string_view uri, std::string_view value) {
  return fmt::format(
      "<t:SetItemField><t:FieldURI FieldURI=\"{}\"/><t:Message>{}</t:Message></t:SetItemField>", uri, value);
}

std::string categories_xml(const std::set<std::string>& categories) {
  std::string out = "<t:Categories>";
  for (const std::string& category : categories)
    out += fmt::format("<t:String>{}</t:String>", xml::escape_xml_text(category));
  out += "</t:Categories>";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listing and reading

asio::awaitable<Result<std::vector<xml::XmlElement>>> EwsProvider::find_all_folders(
    provider::SessionPtr session) {
  const std::string parent = xml::distinguished_folder_id_xml("msgfolderroot", session->mailbox);
  std::vector<xml::XmlElement> folders;
  std::uint64_t offset = 0;
  for (std::size_t page = 0; page < kMaxFolderPages; ++page) {
    auto message = co_await provider::execute_operation(
        session, "FindFolder",
        fmt::format("<m:FindFolder Traversal=\"Deep\"><m:FolderShape><t:BaseShape>AllProperties</t:BaseShape>"
                    "<t:AdditionalProperties><t:FieldURI "
                    "FieldURI=\"folder:EffectiveRights\"/></t:AdditionalProperties>"
                    "</m:FolderShape><m:IndexedPageFolderView MaxEntriesReturned=\"256\" Offset=\"{}\" "
                    "BasePoint=\"Beginning\"/><m:ParentFolderIds>{}</m:ParentFolderIds></m:FindFolder>",
                    offset, parent));
    if (!message) co_return fail(message.error());
    auto root = xml::require_child(*message, "RootFolder");
    if (!root) co_return fail(root.error());
    auto list = xml::require_child(**root, "Folders");
    if (!list) co_return fail(list.error());
    for (const xml::XmlElement& folder : (*list)->children) folders.push_back(folder);
    if ((*root)->attribute("IncludesLastItemInRange") == std::optional<std::string_view>("true"))
      co_return folders;
    auto next = xml::parse_unsigned((*root)->attribute("IndexedPagingOffset").value_or(""));
    if (!next) co_return fail(ProviderError::protocol("Missing EWS folder page offset"));
    if (*next <= offset || (*list)->children.empty()) {
      co_return fail(ProviderError::protocol("EWS folder pagination did not advance"));
    }
    offset = *next;
  }
  co_return fail(ProviderError::protocol("EWS folder list exceeds limits"));
}

asio::awaitable<Result<std::vector<std::optional<xml::XmlElement>>>> EwsProvider::get_items(
    provider::SessionPtr session, std::vector<std::string> ids, std::string shape,
    std::map<std::size_t, ProviderError>* item_errors) {
  std::vector<std::optional<xml::XmlElement>> out;
  if (ids.empty()) co_return out;
  if (ids.size() > kGetItemBatch)
    co_return fail(ProviderError::protocol("Exchange GetItem batch exceeds 32 items"));
  std::string id_xml;
  for (const std::string& id : ids) id_xml += xml::item_id_xml(id, std::nullopt);
  auto reply = co_await transport::send_with_retries(
      session->transport,
      xml::soap_envelope(fmt::format(
          "<m:GetItem><m:ItemShape>{}</m:ItemShape><m:ItemIds>{}</m:ItemIds></m:GetItem>", shape, id_xml)));
  if (!reply) co_return fail(reply.error());
  auto envelope = xml::parse_soap_response(*reply);
  if (!envelope) co_return fail(envelope.error());
  auto messages = xml::collect_descendants(*envelope, "GetItemResponseMessage");
  if (messages.size() != ids.size())
    co_return fail(ProviderError::protocol("Incomplete Exchange GetItem batch"));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const xml::XmlElement& message = *messages[i];
    if (auto checked = xml::check_response_code(message); !checked) {
      if (checked.error().is(ProviderErrorKind::NotFound)) {
        out.emplace_back();
        continue;
      }
      if (item_errors != nullptr && checked.error().is(ProviderErrorKind::Protocol)) {
        item_errors->emplace(i, checked.error());
        out.emplace_back();
        continue;
      }
      co_return fail(checked.error());
    }
    auto items = xml::require_child(message, "Items");
    if (!items) co_return fail(items.error());
    if ((*items)->children.size() != 1)
      co_return fail(ProviderError::protocol("Exchange returned an unexpected item"));
    const xml::XmlElement& item = (*items)->children.front();
    auto item_id = xml::require_child(item, "ItemId");
    if (!item_id) co_return fail(item_id.error());
    if (xml::attribute_or_empty(**item_id, "Id") != ids[i]) {
      co_return fail(ProviderError::protocol("Exchange returned an unexpected item"));
    }
    out.emplace_back(item);
  }
  co_return out;
}

asio::awaitable<Result<xml::XmlElement>> EwsProvider::fetch_item(provider::SessionPtr session,
                                                                 RemoteRef ref) {
  std::vector<std::string> ids;
  ids.push_back(ref.remote_id);
  // The metadata and the folder that holds the item.
  std::string shape = xml::message_metadata_shape();
  const std::string end = "</t:AdditionalProperties>";
  shape.insert(shape.rfind(end), "<t:FieldURI FieldURI=\"item:ParentFolderId\"/>");
  auto items = co_await get_items(session, std::move(ids), std::move(shape));
  if (!items) co_return fail(items.error());
  if (items->empty() || !items->front()) co_return fail(ProviderError::not_found());
  co_return std::move(*items->front());
}

quillpost_contracts::provider::ProviderFuture<std::vector<RemoteFolder>> EwsProvider::list_folders() {
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  auto listed = co_await find_all_folders(*session);
  if (!listed) co_return fail(listed.error());
  struct Entry {
    std::string name;
    std::optional<std::string> parent;
  };
  std::map<std::string, Entry> index;
  for (const xml::XmlElement& folder : *listed) {
    auto id = xml::require_child(folder, "FolderId");
    if (!id) co_return fail(id.error());
    Entry entry;
    if (const xml::XmlElement* name = xml::find_child(folder, "DisplayName")) entry.name = name->text;
    if (const xml::XmlElement* parent = xml::find_child(folder, "ParentFolderId")) {
      entry.parent = xml::attribute_or_empty(*parent, "Id");
    }
    index[xml::attribute_or_empty(**id, "Id")] = std::move(entry);
  }
  std::vector<RemoteFolder> out;
  for (const xml::XmlElement& folder : *listed) {
    const xml::XmlElement* folder_class = xml::find_child(folder, "FolderClass");
    if (folder_class != nullptr && !folder_class->text.empty() && folder_class->text != "IPF.Note") continue;
    if (folder.name == "SearchFolder") continue;
    auto id_element = xml::require_child(folder, "FolderId");
    if (!id_element) co_return fail(id_element.error());
    const std::string id = xml::attribute_or_empty(**id_element, "Id");
    RemoteFolder record;
    record.remote = RemoteRef{.account_id = account_,
                              .remote_id = id,
                              .remote_rev = xml::attribute_or_empty(**id_element, "ChangeKey")};
    if (const xml::XmlElement* name = xml::find_child(folder, "DisplayName")) record.name = name->text;
    std::vector<std::string> names{record.name};
    std::set<std::string> visited;
    std::optional<std::string> next;
    if (const xml::XmlElement* parent = xml::find_child(folder, "ParentFolderId")) {
      next = xml::attribute_or_empty(*parent, "Id");
      if (index.contains(*next))
        record.parent = RemoteRef{.account_id = account_, .remote_id = *next, .remote_rev = std::nullopt};
    }
    while (next) {
      if (!visited.insert(*next).second)
        co_return fail(ProviderError::protocol("Cycle in EWS folder hierarchy"));
      auto found = index.find(*next);
      if (found == index.end()) break;
      names.push_back(found->second.name);
      next = found->second.parent;
    }
    std::reverse(names.begin(), names.end());
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) record.full_path += "/";
      record.full_path += names[i];
    }
    record.counts.total = count_of(folder, "TotalCount");
    record.counts.unread = count_of(folder, "UnreadCount");
    for (const auto& [distinguished, folder_id] : (*session)->distinguished_folders) {
      if (folder_id == id) {
        record.role = role_of(distinguished);
        break;
      }
    }
    out.push_back(std::move(record));
  }
  co_return out;
}

asio::awaitable<Result<provider::FolderItemChanges>> EwsProvider::sync_folder_items(
    RemoteRef folder, std::optional<std::string> token, std::optional<std::string> shape) {
  if (!owns(folder)) co_return denied();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  provider::Checkpoint checkpoint;
  if (token) {
    auto decoded = provider::decode_checkpoint(*token);
    if (!decoded) co_return fail(decoded.error());
    checkpoint = std::move(*decoded);
  }
  if (!checkpoint.folder.empty() && checkpoint.folder != folder.remote_id) {
    co_return fail(ProviderError::protocol("EWS checkpoint belongs to another folder"));
  }
  struct Mark {
    bool deleted = false;
    std::optional<std::string> change_key;
  };
  std::map<std::string, Mark> marks;
  provider::FolderItemChanges result;
  const std::string item_shape = shape.value_or("<t:BaseShape>IdOnly</t:BaseShape>");
  for (std::size_t requests = 0;; ++requests) {
    if (requests == kMaxSyncRequests)
      co_return fail(ProviderError::protocol("EWS synchronization exceeds limits"));
    auto reply = co_await transport::send_with_retries(
        (*session)->transport,
        provider::sync_folder_items_request(folder.remote_id, checkpoint.state, item_shape));
    if (!reply) co_return fail(reply.error());
    auto message = provider::check_operation_response(*reply, "SyncFolderItems");
    if (!message) co_return fail(message.error());
    if (shape) {
      if (const xml::XmlElement* changes = xml::find_child(*message, "Changes")) {
        for (const xml::XmlElement& change : changes->children) {
          auto ids = xml::collect_descendants(change, "ItemId");
          if (ids.empty()) continue;
          const std::string id = xml::attribute_or_empty(*ids.front(), "Id");
          result.items.erase(id);
          if ((change.name == "Create" || change.name == "Update") && !change.children.empty()) {
            const xml::XmlElement& item = change.children.front();
            if (xml::find_child(item, "DateTimeReceived") && xml::find_child(item, "Size") &&
                xml::find_child(item, "IsRead")) {
              result.items.insert_or_assign(id, item);
            }
          }
        }
      }
    }
    auto page = provider::read_sync_changes(*reply);
    if (!page) co_return fail(page.error());
    if (page->state == checkpoint.state && !page->last) {
      co_return fail(ProviderError::protocol("EWS sync checkpoint did not advance"));
    }
    for (auto& change : page->changes) marks[change.id] = Mark{change.deleted, std::move(change.change_key)};
    checkpoint.state = std::move(page->state);
    if (page->last) break;
  }
  for (auto& [id, mark] : marks) {
    if (mark.deleted) {
      result.deleted.push_back(id);
    } else {
      result.upserts.push_back(provider::ChangedItem{id, std::move(mark.change_key)});
    }
  }
  checkpoint.folder = folder.remote_id;
  auto encoded = provider::encode_checkpoint(checkpoint);
  if (!encoded) co_return fail(encoded.error());
  result.token = std::move(*encoded);
  co_return result;
}

asio::awaitable<Result<mail::MailSyncResult>> EwsProvider::sync_messages(
    RemoteRef folder, std::optional<std::string> token, std::optional<quillpost_contracts::DateTime> cutoff) {
  auto changes = co_await sync_folder_items(folder, token, xml::message_metadata_shape());
  if (!changes && changes.error().is(ProviderErrorKind::Protocol)) {
    const std::string text = changes.error().display_text();
    if (text.find("ErrorInvalidPropertyRequest") != std::string::npos ||
        text.find("ErrorInvalidPropertyForOperation") != std::string::npos) {
      changes = co_await sync_folder_items(folder, token, std::nullopt);
    }
  }
  if (!changes) co_return fail(changes.error());
  mail::MailSyncResult result;
  result.changes.removed = changes->deleted;
  std::vector<std::string> to_fetch;
  // One item the reader cannot take is left out and reported; the rest of the folder, and its token,
  // go on without it, so that it cannot hold the folder's synchronisation back for ever.
  auto take = [&](const xml::XmlElement& item, const std::string& id) {
    if (!xml::is_message_item_kind(item.name)) {
      result.changes.removed.push_back(id);
      return;
    }
    auto message = xml::read_message_meta(account_, folder, item);
    if (!message) {
      result.skipped.push_back(provider::SkippedItem{folder.remote_id, id, message.error()});
      return;
    }
    if (cutoff && message->received_at < *cutoff) return;
    result.changes.messages.push_back(std::move(*message));
  };
  for (const provider::ChangedItem& upsert : changes->upserts) {
    auto found = changes->items.find(upsert.id);
    if (found == changes->items.end()) {
      to_fetch.push_back(upsert.id);
      continue;
    }
    take(found->second, upsert.id);
  }
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  for (std::size_t start = 0; start < to_fetch.size(); start += kGetItemBatch) {
    std::vector<std::string> chunk(
        to_fetch.begin() + static_cast<std::ptrdiff_t>(start),
        to_fetch.begin() + static_cast<std::ptrdiff_t>(std::min(start + kGetItemBatch, to_fetch.size())));
    std::map<std::size_t, ProviderError> unreadable;
    auto items = co_await get_items(*session, chunk, xml::message_metadata_shape(), &unreadable);
    if (!items) co_return fail(items.error());
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (auto error = unreadable.find(i); error != unreadable.end()) {
        result.skipped.push_back(provider::SkippedItem{folder.remote_id, chunk[i], error->second});
        continue;
      }
      if (!(*items)[i]) {
        result.changes.removed.push_back(chunk[i]);
        continue;
      }
      take(*(*items)[i], chunk[i]);
    }
  }
  result.changes.checkpoint = std::move(changes->token);
  for (const auto& skipped : result.skipped) {
    if (report_skipped_) report_skipped_(skipped);
  }
  co_return result;
}

quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::MailChanges>
EwsProvider::sync_folder(RemoteRef folder, std::optional<std::string> checkpoint,
                         quillpost_contracts::model::SyncWindow window) {
  std::optional<quillpost_contracts::DateTime> cutoff;
  if (const auto* days = std::get_if<quillpost_contracts::model::SyncWindow::Days>(&window.value)) {
    cutoff = quillpost_contracts::DateTime::from_sys(now_utc().to_sys() -
                                                     std::chrono::seconds(std::int64_t{days->days} * 86400));
  }
  auto result = co_await sync_messages(std::move(folder), std::move(checkpoint), cutoff);
  if (!result) co_return fail(result.error());
  co_return std::move(result->changes);
}

quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::MailChanges>
EwsProvider::sync_folder_bounded(RemoteRef folder, std::optional<std::string> checkpoint,
                                 quillpost_contracts::support::SyncBound bound) {
  std::optional<std::string> inner;
  if (checkpoint) {
    auto stored = provider::decode_bounded_checkpoint(*checkpoint);
    if (!stored) co_return fail(stored.error());
    if (stored->folder != folder.remote_id || stored->days != bound.days || stored->cutoff > bound.cutoff) {
      co_return fail(ProviderError::conflict());
    }
    inner = std::move(stored->token);
  }
  const std::string folder_id = folder.remote_id;
  auto result = co_await sync_messages(std::move(folder), std::move(inner), bound.cutoff);
  if (!result) co_return fail(result.error());
  auto encoded = provider::encode_bounded_checkpoint(
      provider::BoundedCheckpoint{folder_id, bound.days, bound.cutoff, result->changes.checkpoint});
  if (!encoded) co_return fail(encoded.error());
  result->changes.checkpoint = std::move(*encoded);
  co_return std::move(result->changes);
}

quillpost_contracts::provider::ProviderFuture<std::vector<RemoteMessage>> EwsProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
  if (!owns(folder)) co_return denied();
  for (const RemoteRef& message : messages) {
    if (!owns(message)) co_return denied();
  }
  std::vector<RemoteMessage> out;
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  for (std::size_t start = 0; start < messages.size(); start += kGetItemBatch) {
    std::vector<std::string> chunk;
    for (std::size_t i = start; i < std::min(start + kGetItemBatch, messages.size()); ++i) {
      chunk.push_back(messages[i].remote_id);
    }
    auto items = co_await get_items(*session, chunk, xml::message_metadata_shape());
    if (!items) co_return fail(items.error());
    for (const auto& item : *items) {
      if (!item || !xml::is_message_item_kind(item->name)) continue;
      auto message = xml::read_message_meta(account_, folder, *item);
      if (!message) co_return fail(message.error());
      out.push_back(std::move(*message));
    }
  }
  co_return out;
}

quillpost_contracts::provider::ProviderFuture<std::string> EwsProvider::fetch_raw_message(RemoteRef message) {
  if (!owns(message)) co_return denied();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  auto request = xml::get_item_mime_request(message.remote_id);
  if (!request) co_return fail(request.error());
  auto reply = co_await transport::send_with_retries((*session)->transport, std::move(*request));
  if (!reply) co_return fail(reply.error());
  auto response = provider::check_operation_response(*reply, "GetItem");
  if (!response) co_return fail(response.error());
  auto items = xml::require_child(*response, "Items");
  if (!items) co_return fail(items.error());
  if ((*items)->children.size() != 1)
    co_return fail(ProviderError::protocol("Exchange returned an unexpected item"));
  co_return xml::read_item_mime((*items)->children.front());
}

quillpost_contracts::provider::ProviderFuture<std::string> EwsProvider::fetch_message_part(
    RemoteRef message, std::string part_id) {
  auto raw = co_await fetch_raw_message(std::move(message));
  if (!raw) co_return fail(raw.error());
  auto part = quillpost_mime::extract_part_content(*raw, part_id);
  if (!part) co_return fail(part.error());
  co_return std::string(**part);
}

quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::MessageState>
EwsProvider::refresh_message_state(RemoteRef message) {
  if (!owns(message)) co_return denied();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  auto item = co_await fetch_item(*session, message);
  if (!item) co_return fail(item.error());
  auto state = xml::read_message_state(*item);
  if (!state) co_return fail(state.error());
  auto raw = co_await fetch_raw_message(message);
  if (!raw) co_return fail(raw.error());
  quillpost_contracts::support::MessageState out;
  out.raw = std::move(*raw);
  out.received_at = state->received_at;
  out.flags = state->flags;
  out.keywords = std::move(state->keywords);
  if (const xml::XmlElement* parent = xml::find_child(*item, "ParentFolderId")) {
    out.folders.push_back(RemoteRef{.account_id = account_,
                                    .remote_id = xml::attribute_or_empty(*parent, "Id"),
                                    .remote_rev = std::nullopt});
  }
  co_return out;
}

quillpost_contracts::provider::ProviderFuture<std::vector<RemoteRef>> EwsProvider::locate_message(
    RemoteRef message) {
  if (!owns(message)) co_return denied();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  std::vector<std::string> ids;
  ids.push_back(message.remote_id);
  // The item's id and its folder: no MIME content, no body.
  std::string shape =
      "<t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties><t:FieldURI "
      "FieldURI=\"item:ParentFolderId\"/>"
      "</t:AdditionalProperties>";
  auto items = co_await get_items(*session, std::move(ids), std::move(shape));
  if (!items) co_return fail(items.error());
  if (items->empty() || !items->front()) co_return fail(ProviderError::not_found());
  std::vector<RemoteRef> held;
  if (const xml::XmlElement* parent = xml::find_child(*items->front(), "ParentFolderId")) {
    held.push_back(RemoteRef{.account_id = account_,
                             .remote_id = xml::attribute_or_empty(*parent, "Id"),
                             .remote_rev = std::nullopt});
  }
  co_return held;
}

// ---------------------------------------------------------------------------------------------
// Folders

quillpost_contracts::provider::ProviderFuture<RemoteFolder> EwsProvider::create_folder(
    std::optional<RemoteRef> parent, std::string name) {
  if (parent && !owns(*parent)) co_return denied();
  auto trimmed = name.find_first_not_of(" \t\r\n\f\v");
  if (trimmed == std::string::npos) co_return fail(ProviderError::protocol("Folder name is empty"));
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  std::string parent_id;
  if (parent) {
    parent_id = parent->remote_id;
  } else {
    auto root = (*session)->distinguished_folders.find("msgfolderroot");
    if (root == (*session)->distinguished_folders.end()) {
      co_return fail(ProviderError::protocol("Missing Exchange root folder"));
    }
    parent_id = root->second;
  }
  auto reply = co_await transport::send_with_retries(
      (*session)->transport,
      xml::soap_envelope(fmt::format(
          "<m:CreateFolder><m:ParentFolderId><t:FolderId Id=\"{}\"/></m:ParentFolderId><m:Folders><t:Folder>"
          "<t:FolderClass>IPF.Note</t:FolderClass><t:DisplayName>{}</t:DisplayName></t:Folder></m:Folders>"
          "</m:CreateFolder>",
          xml::escape_xml_text(parent_id), xml::escape_xml_text(name))));
  if (!reply) co_return fail(reply.error());
  auto message = provider::check_operation_response(*reply, "CreateFolder");
  if (!message) co_return fail(message.error());
  auto ids = xml::collect_descendants(*message, "FolderId");
  if (ids.empty() || xml::attribute_or_empty(*ids.front(), "Id").empty()) {
    co_return fail(ProviderError::protocol("EWS did not return the folder id"));
  }
  const std::string id = xml::attribute_or_empty(*ids.front(), "Id");
  auto listed = co_await list_folders();
  if (!listed) co_return fail(listed.error());
  for (auto& folder : *listed) {
    if (folder.remote.remote_id == id) co_return std::move(folder);
  }
  co_return fail(ProviderError::not_found());
}

quillpost_contracts::provider::ProviderFuture<std::optional<RemoteFolder>> EwsProvider::rename_folder(
    RemoteRef folder, std::string new_name) {
  if (!owns(folder)) co_return denied();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  std::optional<std::string> change_key = folder.remote_rev;
  if (!change_key) {
    auto listed = co_await list_folders();
    if (!listed) co_return fail(listed.error());
    for (const auto& record : *listed) {
      if (record.remote.remote_id == folder.remote_id) {
        change_key = record.remote.remote_rev;
        break;
      }
    }
    if (!change_key) co_return fail(ProviderError::not_found());
  }
  if (change_key->empty()) co_return fail(ProviderError::protocol("EWS folder change key is empty"));
  auto reply = co_await transport::send_with_retries(
      (*session)->transport,
      xml::soap_envelope(fmt::format(
          "<m:UpdateFolder><m:FolderChanges><t:FolderChange><t:FolderId Id=\"{}\" "
          "ChangeKey=\"{}\"/><t:Updates>"
          "<t:SetFolderField><t:FieldURI FieldURI=\"folder:DisplayName\"/><t:Folder><t:DisplayName>{}"
          "</t:DisplayName></t:Folder></t:SetFolderField></t:Updates></t:FolderChange></m:FolderChanges>"
          "</m:UpdateFolder>",
          xml::escape_xml_text(folder.remote_id), xml::escape_xml_text(*change_key),
          xml::escape_xml_text(new_name))));
  if (!reply) co_return fail(reply.error());
  if (auto checked = xml::response_messages(*reply, "UpdateFolderResponseMessage"); !checked) {
    co_return fail(checked.error());
  }
  co_return std::nullopt;
}

quillpost_contracts::provider::ProviderFuture<void> EwsProvider::delete_folder(RemoteRef folder) {
  co_return co_await delete_folder_tree(std::move(folder), false);
}

quillpost_contracts::provider::ProviderFuture<void> EwsProvider::delete_folder_permanently(RemoteRef folder) {
  co_return co_await delete_folder_tree(std::move(folder), true);
}

bool EwsProvider::is_protected_folder(const provider::EwsSession& session, const xml::XmlElement& folder,
                                      std::string_view id) {
  for (const auto& [name, distinguished] : session.distinguished_folders) {
    if (distinguished == id) return true;
  }
  if (const xml::XmlElement* named = xml::find_child(folder, "DistinguishedFolderId");
      named != nullptr && !named->text.empty()) {
    return true;
  }
  // Calendars, address books, task lists and search folders have elements of their own.
  if (folder.name != "Folder") return true;
  if (const xml::XmlElement* folder_class = xml::find_child(folder, "FolderClass");
      folder_class != nullptr && !folder_class->text.empty() && folder_class->text != "IPF.Note") {
    return true;
  }
  if (const xml::XmlElement* rights = xml::find_child(folder, "EffectiveRights")) {
    if (const xml::XmlElement* can_delete = xml::find_child(*rights, "Delete")) {
      return can_delete->text != "1" && can_delete->text != "true";
    }
  }
  return false;
}

asio::awaitable<Result<void>> EwsProvider::delete_folder_tree(RemoteRef folder, bool permanent) {
  if (!owns(folder)) co_return denied();
  const std::string target = folder.remote_id;
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  const auto& distinguished = (*session)->distinguished_folders;
  // The mailbox's own folders (Inbox, Sent Items, the root...) are never removed.
  for (const auto& [name, id] : distinguished) {
    if (id == target) co_return denied();
  }
  auto trash = distinguished.find("deleteditems");
  auto root = distinguished.find("msgfolderroot");
  if (trash == distinguished.end() || root == distinguished.end()) co_return denied();
  auto listed = co_await find_all_folders(*session);
  if (!listed) co_return fail(listed.error());
  if (listed->empty()) co_return Result<void>{};
  std::map<std::string, const xml::XmlElement*> by_id;
  std::map<std::string, std::vector<std::string>> children;
  for (const xml::XmlElement& element : *listed) {
    auto id_element = xml::require_child(element, "FolderId");
    if (!id_element) co_return fail(id_element.error());
    const std::string id = xml::attribute_or_empty(**id_element, "Id");
    if (id.empty() || !by_id.emplace(id, &element).second) co_return denied();
    if (const xml::XmlElement* parent = xml::find_child(element, "ParentFolderId")) {
      children[xml::attribute_or_empty(*parent, "Id")].push_back(id);
    }
  }
  // Already gone: what the caller asked for holds.
  if (!by_id.contains(target)) co_return Result<void>{};
  // The folder and everything below it must be mail folders the user may delete: Exchange would take
  // calendars, address books and task lists below it along to Deleted Items.
  std::vector<std::string> pending{target};
  std::set<std::string> checked;
  while (!pending.empty()) {
    std::string id = std::move(pending.back());
    pending.pop_back();
    if (!checked.insert(id).second) co_return denied();
    if (is_protected_folder(**session, *by_id.at(id), id)) co_return denied();
    if (auto below = children.find(id); below != children.end()) {
      for (const std::string& child : below->second) {
        if (!by_id.contains(child)) co_return denied();
        pending.push_back(child);
      }
    }
  }
  // Where the folder lives: below Deleted Items or below the mailbox root, proven by its parents.
  constexpr std::size_t kMaxAncestors = 256;
  bool in_trash = false;
  std::set<std::string> ancestors{target};
  for (const xml::XmlElement* at = by_id.at(target);;) {
    const xml::XmlElement* parent = xml::find_child(*at, "ParentFolderId");
    if (parent == nullptr) co_return denied();
    const std::string parent_id = xml::attribute_or_empty(*parent, "Id");
    if (parent_id == trash->second) {
      in_trash = true;
      break;
    }
    if (parent_id == root->second) break;
    if (!ancestors.insert(parent_id).second || ancestors.size() > kMaxAncestors) co_return denied();
    auto next = by_id.find(parent_id);
    if (next == by_id.end()) co_return denied();
    at = next->second;
  }
  if (permanent != in_trash) {
    // A folder outside Deleted Items is never removed for good; one inside it is where a delete puts it.
    if (permanent) co_return denied();
    co_return Result<void>{};
  }
  auto reply = co_await transport::send_with_retries(
      (*session)->transport,
      xml::soap_envelope(fmt::format("<m:DeleteFolder DeleteType=\"{}\"><m:FolderIds><t:FolderId "
                                     "Id=\"{}\"/></m:FolderIds></m:DeleteFolder>",
                                     permanent ? "HardDelete" : "MoveToDeletedItems",
                                     xml::escape_xml_text(target))));
  if (!reply) {
    if (reply.error().is(ProviderErrorKind::NotFound)) co_return Result<void>{};
    co_return fail(reply.error());
  }
  if (auto checked_reply = provider::check_operation_response(*reply, "DeleteFolder"); !checked_reply) {
    if (checked_reply.error().is(ProviderErrorKind::NotFound)) co_return Result<void>{};
    co_return fail(checked_reply.error());
  }
  co_return Result<void>{};
}

quillpost_contracts::provider::ProviderFuture<void> EwsProvider::empty_trash_recursively(RemoteRef trash) {
  if (!owns(trash)) co_return denied();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  auto known = (*session)->distinguished_folders.find("deleteditems");
  if (known == (*session)->distinguished_folders.end() || known->second != trash.remote_id)
    co_return denied();
  std::string body = fmt::format(
      "<m:EmptyFolder DeleteType=\"HardDelete\" DeleteSubFolders=\"true\"><m:FolderIds><t:FolderId "
      "Id=\"{}\"/>"
      "</m:FolderIds></m:EmptyFolder>",
      xml::escape_xml_text(trash.remote_id));
  auto emptied = co_await provider::execute_operation(*session, "EmptyFolder", std::move(body));
  if (!emptied) co_return fail(emptied.error());
  co_return Result<void>{};
}

quillpost_contracts::provider::ProviderFuture<std::unique_ptr<quillpost_contracts::provider::PushStream>>
EwsProvider::watch_push(std::vector<RemoteRef> /*folders*/) {
  co_return fail(ProviderError::unsupported("Exchange uses background polling"));
}

// ---------------------------------------------------------------------------------------------
// State changes

quillpost_contracts::provider::ProviderFuture<void> EwsProvider::set_flags(
    std::vector<RemoteRef> messages, quillpost_contracts::support::FlagsPatch patch) {
  for (const RemoteRef& message : messages) {
    if (!owns(message)) co_return denied();
  }
  if (patch.deleted.value_or(false) || patch.junk.value_or(false)) {
    co_return fail(
        ProviderError::unsupported("Use draft, delete or move operations for these Exchange flags"));
  }
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  for (const RemoteRef& message : messages) {
    auto item = co_await fetch_item(*session, message);
    if (!item) co_return fail(item.error());
    if (patch.draft) {
      const xml::XmlElement* draft = xml::find_child(*item, "IsDraft");
      if (*patch.draft != (draft != nullptr && draft->text == "true")) {
        co_return fail(ProviderError::unsupported("Draft state changes require saving a draft"));
      }
    }
    std::string changes;
    if (patch.seen)
      changes += set_message_field("message:IsRead", fmt::format("<t:IsRead>{}</t:IsRead>", *patch.seen));
    if (patch.flagged) {
      changes +=
          set_message_field("item:Flag", fmt::format("<t:Flag><t:FlagStatus>{}</t:FlagStatus></t:Flag>",
                                                     *patch.flagged ? "Flagged" : "NotFlagged"));
    }
    if (patch.answered || patch.forwarded) {
      auto state = xml::read_message_state(*item);
      if (!state) co_return fail(state.error());
      const bool answered = patch.answered.value_or(state->flags.answered);
      const bool forwarded = patch.forwarded.value_or(state->flags.forwarded);
      const int verb = forwarded ? 104 : answered ? 102 : 0;
      changes += fmt::format(
          "<t:SetItemField><t:ExtendedFieldURI PropertyTag=\"0x1081\" PropertyType=\"Integer\"/><t:Message>"
          "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"0x1081\" "
          "PropertyType=\"Integer\"/><t:Value>{}"
          "</t:Value></t:ExtendedProperty></t:Message></t:SetItemField>",
          verb);
    }
    if (changes.empty()) continue;
    auto request = update_request(account_, message, *item, changes);
    if (!request) co_return fail(request.error());
    auto updated = co_await provider::execute_operation(*session, "UpdateItem", std::move(*request));
    if (!updated) co_return fail(updated.error());
  }
  co_return Result<void>{};
}

quillpost_contracts::provider::ProviderFuture<void> EwsProvider::set_keywords(
    std::vector<RemoteRef> messages, std::vector<std::string> add, std::vector<std::string> remove) {
  for (const RemoteRef& message : messages) {
    if (!owns(message)) co_return denied();
  }
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  for (const RemoteRef& message : messages) {
    auto item = co_await fetch_item(*session, message);
    if (!item) co_return fail(item.error());
    auto state = xml::read_message_state(*item);
    if (!state) co_return fail(state.error());
    std::set<std::string> categories(state->keywords.begin(), state->keywords.end());
    categories.insert(add.begin(), add.end());
    for (const std::string& gone : remove) categories.erase(gone);
    std::string change = "<t:DeleteItemField><t:FieldURI FieldURI=\"item:Categories\"/></t:DeleteItemField>";
    if (!categories.empty()) change = set_message_field("item:Categories", categories_xml(categories));
    auto request = update_request(account_, message, *item, change);
    if (!request) co_return fail(request.error());
    auto updated = co_await provider::execute_operation(*session, "UpdateItem", std::move(*request));
    if (!updated) co_return fail(updated.error());
  }
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------------------------
// Moves, copies and deletion

asio::awaitable<Result<std::vector<RemoteRef>>> EwsProvider::relocate(std::vector<RemoteRef> messages,
                                                                      RemoteRef target, bool copy) {
  if (!owns(target)) co_return denied();
  for (const RemoteRef& message : messages) {
    if (!owns(message)) co_return denied();
  }
  std::vector<RemoteRef> out;
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  const std::string_view operation = copy ? "CopyItem" : "MoveItem";
  for (const RemoteRef& message : messages) {
    if (!copy) {
      // A message moved to this target by an earlier call that failed later in its list.
      std::lock_guard lock(moved_mutex_);
      auto known = moved_.find(message.remote_id + '\n' + target.remote_id);
      if (known != moved_.end()) {
        out.push_back(known->second);
        continue;
      }
    }
    auto reply = co_await transport::send_with_retries(
        (*session)->transport,
        xml::soap_envelope(fmt::format(
            "<m:{0}><m:ToFolderId><t:FolderId Id=\"{1}\"/></m:ToFolderId><m:ItemIds><t:ItemId Id=\"{2}\"/>"
            "</m:ItemIds><m:ReturnNewItemIds>true</m:ReturnNewItemIds></m:{0}>",
            operation, xml::escape_xml_text(target.remote_id), xml::escape_xml_text(message.remote_id))));
    if (!reply) co_return fail(reply.error());
    auto moved =
        single_item_id(account_, *reply, copy ? "CopyItemResponseMessage" : "MoveItemResponseMessage");
    if (!moved) co_return fail(moved.error());
    if (!copy) {
      std::lock_guard lock(moved_mutex_);
      if (moved_.size() >= kMaxRememberedMoves) moved_.erase(moved_.begin());
      moved_.insert_or_assign(message.remote_id + '\n' + target.remote_id, *moved);
    }
    out.push_back(std::move(*moved));
  }
  co_return out;
}

quillpost_contracts::provider::ProviderFuture<std::vector<RemoteRef>> EwsProvider::move_messages(
    std::vector<RemoteRef> messages, RemoteRef target) {
  co_return co_await relocate(std::move(messages), std::move(target), false);
}

quillpost_contracts::provider::ProviderFuture<std::vector<RemoteRef>> EwsProvider::copy_messages(
    std::vector<RemoteRef> messages, RemoteRef target) {
  co_return co_await relocate(std::move(messages), std::move(target), true);
}

quillpost_contracts::provider::ProviderFuture<void> EwsProvider::delete_messages(
    std::vector<RemoteRef> messages, bool permanent) {
  for (const RemoteRef& message : messages) {
    if (!owns(message)) co_return denied();
  }
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  for (const RemoteRef& message : messages) {
    auto reply = co_await transport::send_with_retries(
        (*session)->transport,
        xml::soap_envelope(fmt::format(
            "<m:DeleteItem DeleteType=\"{}\" SuppressReadReceipts=\"true\"><m:ItemIds>"
            "<t:ItemId Id=\"{}\"/></m:ItemIds></m:DeleteItem>",
            permanent ? "HardDelete" : "MoveToDeletedItems", xml::escape_xml_text(message.remote_id))));
    if (!reply) co_return fail(reply.error());
    auto checked = xml::response_messages(*reply, "DeleteItemResponseMessage");
    if (!checked && !checked.error().is(ProviderErrorKind::NotFound)) co_return fail(checked.error());
  }
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------------------------
// Drafts and sending

quillpost_contracts::provider::ProviderFuture<RemoteRef> EwsProvider::save_draft(
    RemoteRef folder, std::string raw, std::optional<RemoteRef> replaces) {
  if (!owns(folder) || (replaces && !owns(*replaces))) co_return denied();
  auto gate = co_await write_gate_.lock();
  if (!gate) co_return fail(ProviderError::network("EWS request worker stopped"));
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  const std::string fingerprint =
      quillpost_contracts::identity::fingerprint_to_hex(quillpost_contracts::identity::fingerprint_of(raw));
  if (replaces) {
    // The copy saved before is changed in place; one the server no longer holds is not made again.
    auto item = co_await get_one_item(
        *session, replaces->remote_id,
        fmt::format("<t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties>{}</t:AdditionalProperties>",
                    xml::extended_field_uri_xml(kDraftFingerprint)));
    if (!item) co_return fail(item.error());
    auto current = xml::single_response_item(account_, *item);
    if (!current) co_return fail(current.error());
    if (xml::read_extended_property(item->children, kDraftFingerprint) == fingerprint) {
      co_return std::move(*current);
    }
    // The change key just read is the one written against: the one the caller holds is stale after any
    // change of the draft's flags (those writes report no new key), and the whole content is replaced.
    std::string changes = xml::set_item_field("Message", "item:MimeContent", mime_content_xml(raw)) +
                          xml::set_extended_property_field("Message", kDraftFingerprint, fingerprint);
    co_return co_await update_item(*session, *current, changes, false);
  }
  // A save whose answer was lost left its draft on the server: that one is the answer now.
  auto found = co_await find_item_by_property(*session, folder.remote_id, kDraftFingerprint, fingerprint);
  if (!found) co_return fail(found.error());
  if (*found) co_return std::move(**found);
  co_return co_await create_item(
      *session, folder.remote_id, "Message",
      mime_content_xml(raw) + xml::extended_property_xml(kDraftFingerprint, fingerprint), false);
}

quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::SendReceipt>
EwsProvider::send_message(std::string raw, quillpost_contracts::support::SmtpEnvelope envelope,
                          bool keep_in_sent) {
  using quillpost_contracts::provider::Transmission;
  auto unsent = [](ProviderError error) {
    return std::unexpected(std::move(error).with_transmission(Transmission::None));
  };
  auto session = acquire_session();
  if (!session) co_return unsent(std::move(session.error()));
  // Exchange sends as the mailbox it signs in to; another sender would be rewritten or refused.
  if (envelope.to.empty() || ascii_lower(envelope.from) != ascii_lower((*session)->mailbox)) {
    co_return unsent(
        ProviderError::protocol("Exchange send requires this account's sender and at least one recipient"));
  }
  auto parsed = quillpost_mime::parse_message(
      raw, RemoteRef{.account_id = account_, .remote_id = "send", .remote_rev = std::nullopt},
      quillpost_mime::MessageMeta{.received_at = now_utc(), .flags = {}, .keywords = {}});
  if (!parsed) co_return unsent(std::move(parsed.error()));
  const auto& message = parsed->message;
  // Exchange delivers to every address of the message's headers, so each must be one the envelope
  // names; blind copies travel only in the envelope, never in a header every recipient would see.
  std::set<std::string> named;
  for (const auto* list : {&message.to, &message.cc, &message.bcc}) {
    for (const auto& address : *list) named.insert(ascii_lower(address.email));
  }
  std::set<std::string> enveloped;
  for (const std::string& recipient : envelope.to) enveloped.insert(ascii_lower(recipient));
  if (!message.bcc.empty() || !std::ranges::includes(enveloped, named)) {
    co_return unsent(ProviderError::protocol("Message recipients differ from the send envelope"));
  }
  if (message.from.size() != 1 || ascii_lower(message.from.front().email) != ascii_lower(envelope.from)) {
    co_return unsent(ProviderError::protocol("Message sender differs from the send envelope"));
  }
  std::string bcc;
  for (const std::string& recipient : enveloped) {
    if (named.contains(recipient)) continue;
    bcc += fmt::format("<t:Mailbox><t:EmailAddress>{}</t:EmailAddress></t:Mailbox>",
                       xml::escape_xml_text(recipient));
  }
  if (!bcc.empty()) bcc = fmt::format("<t:BccRecipients>{}</t:BccRecipients>", bcc);
  const bool read_receipt = parsed->options.request_read_receipt;
  const std::string importance =
      fmt::format("<t:Importance>{}</t:Importance>", importance_name(message.importance));
  const std::string read_receipt_element =
      fmt::format("<t:IsReadReceiptRequested>{}</t:IsReadReceiptRequested>", read_receipt);
  const std::string delivery_receipt_element = fmt::format(
      "<t:IsDeliveryReceiptRequested>{}</t:IsDeliveryReceiptRequested>", envelope.request_delivery_receipt);
  std::string saved_folder;
  if (keep_in_sent) {
    saved_folder = fmt::format("<m:SavedItemFolderId>{}</m:SavedItemFolderId>",
                               xml::distinguished_folder_id_xml("sentitems", (*session)->mailbox));
  }

  auto gate = co_await write_gate_.lock();
  if (!gate) co_return unsent(ProviderError::network("EWS request worker stopped"));
  auto drafts = (*session)->distinguished_folders.find("drafts");
  if (drafts == (*session)->distinguished_folders.end()) {
    co_return unsent(ProviderError::protocol("Exchange Drafts folder is unavailable"));
  }
  const std::string fingerprint =
      quillpost_contracts::identity::fingerprint_to_hex(quillpost_contracts::identity::fingerprint_of(raw));
  auto found = co_await find_item_by_property(*session, drafts->second, kDraftFingerprint, fingerprint);
  if (!found) co_return unsent(std::move(found.error()));
  quillpost_contracts::support::SendReceipt receipt;
  receipt.message_id = message.message_id;
  if (*found) {
    // These very bytes are saved as a draft: that draft is sent, with what the headers do not carry.
    RemoteRef draft = std::move(**found);
    if (!bcc.empty() || read_receipt || envelope.request_delivery_receipt ||
        message.importance != quillpost_contracts::model::Importance::Normal) {
      std::string changes =
          xml::set_item_field("Message", "item:Importance", importance) +
          xml::set_item_field("Message", "message:IsDeliveryReceiptRequested", delivery_receipt_element) +
          xml::set_item_field("Message", "message:IsReadReceiptRequested", read_receipt_element);
      if (!bcc.empty()) changes += xml::set_item_field("Message", "message:BccRecipients", bcc);
      auto updated = co_await update_item(*session, draft, changes, false);
      if (!updated) co_return unsent(std::move(updated.error()));
      draft = std::move(*updated);
    }
    auto sent = co_await provider::execute_operation(
        *session, "SendItem",
        fmt::format("<m:SendItem SaveItemToFolder=\"{}\"><m:ItemIds>{}</m:ItemIds>{}</m:SendItem>",
                    keep_in_sent, xml::item_id_xml(draft.remote_id, draft.remote_rev), saved_folder));
    if (!sent) co_return fail(std::move(sent.error()));
    co_return receipt;
  }
  std::string body = fmt::format(
      "<m:CreateItem MessageDisposition=\"{}\">{}<m:Items><t:Message>{}{}{}{}{}</t:Message></m:Items>"
      "</m:CreateItem>",
      keep_in_sent ? "SendAndSaveCopy" : "SendOnly", saved_folder, mime_content_xml(raw), importance, bcc,
      read_receipt_element, delivery_receipt_element);
  auto sent = co_await provider::execute_operation(*session, "CreateItem", std::move(body));
  if (!sent) co_return fail(std::move(sent.error()));
  co_return receipt;
}

asio::awaitable<Result<EwsProvider::ItemPage>> EwsProvider::find_items_page(
    provider::SessionPtr session, std::string folder_id, std::uint64_t offset, std::uint32_t size,
    std::string sort, std::string query) {
  std::string body = fmt::format(
      "<m:FindItem Traversal=\"Shallow\"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape>"
      "<m:IndexedPageItemView MaxEntriesReturned=\"{}\" Offset=\"{}\" BasePoint=\"Beginning\"/>{}"
      "<m:ParentFolderIds><t:FolderId Id=\"{}\"/></m:ParentFolderIds>{}</m:FindItem>",
      size, offset, sort, xml::escape_xml_text(folder_id), query);
  auto message = co_await provider::execute_operation(session, "FindItem", std::move(body));
  if (!message) co_return fail(message.error());
  auto root = xml::require_child(*message, "RootFolder");
  if (!root) co_return fail(root.error());
  auto items = xml::require_child(**root, "Items");
  if (!items) co_return fail(items.error());
  ItemPage page;
  page.items = (*items)->children;
  page.last = (*root)->attribute("IncludesLastItemInRange") == std::optional<std::string_view>("true");
  auto next = xml::parse_unsigned((*root)->attribute("IndexedPagingOffset").value_or(""));
  page.next_offset = next && *next <= 0xffffffffULL ? *next : offset + page.items.size();
  if (!page.last && page.next_offset <= offset) {
    co_return fail(ProviderError::protocol("EWS item pagination did not advance"));
  }
  co_return page;
}

quillpost_contracts::provider::ProviderFuture<std::vector<RemoteMessage>> EwsProvider::recent_inbox_preview(
    RemoteRef inbox, std::uint32_t limit, quillpost_contracts::model::SyncWindow window) {
  if (!owns(inbox)) co_return denied();
  if (limit == 0 || limit > 100) {
    co_return fail(ProviderError::protocol("Recent mail limit must be between 1 and 100"));
  }
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  auto page = co_await find_items_page(*session, inbox.remote_id, 0, limit,
                                       "<m:SortOrder><t:FieldOrder Order=\"Descending\"><t:FieldURI "
                                       "FieldURI=\"item:DateTimeReceived\"/></t:FieldOrder></m:SortOrder>",
                                       std::string());
  if (!page) co_return fail(page.error());
  if (page->items.size() > limit) {
    co_return fail(ProviderError::protocol("Exchange exceeded the requested Inbox preview limit"));
  }
  std::vector<RemoteRef> refs;
  for (const xml::XmlElement& item : page->items) {
    const xml::XmlElement* id = xml::find_child(item, "ItemId");
    refs.push_back(RemoteRef{.account_id = account_,
                             .remote_id = id == nullptr ? std::string() : xml::attribute_or_empty(*id, "Id"),
                             .remote_rev = std::nullopt});
  }
  auto records = co_await fetch_headers(inbox, std::move(refs));
  if (!records) co_return fail(records.error());
  if (const auto* days = std::get_if<quillpost_contracts::model::SyncWindow::Days>(&window.value)) {
    const auto cutoff = quillpost_contracts::DateTime::from_sys(
        now_utc().to_sys() - std::chrono::seconds(std::int64_t{days->days} * 86400));
    std::erase_if(*records, [&](const RemoteMessage& m) { return m.received_at < cutoff; });
  }
  std::stable_sort(records->begin(), records->end(), [](const RemoteMessage& a, const RemoteMessage& b) {
    return a.received_at > b.received_at;
  });
  co_return std::move(*records);
}

quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::InventoryPage>
EwsProvider::migration_inventory_page(RemoteRef folder, std::optional<std::string> cursor) {
  if (!owns(folder)) co_return denied();
  std::uint64_t offset = 0;
  if (cursor) {
    auto json = quillpost_contracts::json::parse_limited_or_discarded(*cursor);
    if (json.is_discarded() || !json.is_array() || json.size() != 2 || !json[0].is_string() ||
        !json[1].is_number_unsigned() || json[1].get<std::uint64_t>() > 0xffffffffULL ||
        json[0].get<std::string>() != folder.remote_id) {
      co_return fail(ProviderError::conflict());
    }
    offset = json[1].get<std::uint64_t>();
  }
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  constexpr std::uint32_t kPage = 200;
  auto page =
      co_await find_items_page(*session, folder.remote_id, offset, kPage, std::string(), std::string());
  if (!page) co_return fail(page.error());
  if (page->items.size() > kPage)
    co_return fail(ProviderError::protocol("Migration page exceeds requested size"));
  quillpost_contracts::support::InventoryPage out;
  for (const xml::XmlElement& item : page->items) {
    if (!xml::is_message_item_kind(item.name)) continue;
    auto id = xml::require_child(item, "ItemId");
    if (!id) co_return fail(id.error());
    out.items.push_back(RemoteRef{.account_id = account_,
                                  .remote_id = xml::attribute_or_empty(**id, "Id"),
                                  .remote_rev = std::nullopt});
  }
  if (!page->last) {
    nlohmann::json next = nlohmann::json::array({folder.remote_id, page->next_offset});
    out.next_cursor = next.dump();
  }
  co_return out;
}

quillpost_contracts::provider::ProviderFuture<std::vector<RemoteRef>> EwsProvider::search(
    quillpost_contracts::support::SearchQuery query) {
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  std::vector<std::string> folders = query.folders;
  if (folders.empty()) {
    auto listed = co_await list_folders();
    if (!listed) co_return fail(listed.error());
    for (const auto& folder : *listed) folders.push_back(folder.remote.remote_id);
  }
  std::string query_element;
  if (query.text.find_first_not_of(" \t\r\n\f\v") != std::string::npos) {
    query_element = fmt::format("<m:QueryString>{}</m:QueryString>", xml::escape_xml_text(query.text));
  }
  std::vector<RemoteRef> out;
  std::uint64_t skip = query.offset;
  for (const std::string& folder : folders) {
    std::uint64_t offset = 0;
    // Every page the folder has, up to the limit: each page before the last must hold an item, so the
    // requests end once offset plus limit items have been seen.
    for (;;) {
      auto page = co_await find_items_page(*session, folder, offset, 256, std::string(), query_element);
      if (!page) co_return fail(page.error());
      if (!page->last && page->items.empty()) {
        co_return fail(ProviderError::protocol("EWS item pagination did not advance"));
      }
      for (const xml::XmlElement& item : page->items) {
        if (skip > 0) {
          --skip;
          continue;
        }
        if (out.size() >= query.limit) co_return out;
        auto ref = xml::single_response_item(account_, item);
        if (!ref) co_return fail(ref.error());
        out.push_back(std::move(*ref));
      }
      if (page->last) break;
      offset = page->next_offset;
    }
  }
  co_return out;
}

quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::ImportOutcome>
EwsProvider::import_message(RemoteRef folder, quillpost_contracts::support::MessageImport item) {
  if (!owns(folder)) co_return denied();
  if (!item.fingerprint_matches()) co_return fail(ProviderError::protocol("MIME fingerprint mismatch"));
  auto gate = co_await write_gate_.lock();
  if (!gate) co_return fail(ProviderError::network("EWS request worker stopped"));
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  const std::string hex = quillpost_contracts::identity::fingerprint_to_hex(item.fingerprint);
  const std::string fingerprint_field = fingerprint_field_uri();
  // A copy imported before (a retried import) carries the same fingerprint: it is answered, not
  // imported twice.
  std::string restriction = fmt::format(
      "<m:Restriction><t:IsEqualTo>{}<t:FieldURIOrConstant><t:Constant Value=\"{}\"/></t:FieldURIOrConstant>"
      "</t:IsEqualTo></m:Restriction>",
      fingerprint_field, hex);
  auto existing =
      co_await find_items_page(*session, folder.remote_id, 0, 1, std::string(), std::move(restriction));
  if (!existing) co_return fail(existing.error());
  if (!existing->items.empty()) {
    auto ref = xml::single_response_item(account_, existing->items.front());
    if (!ref) co_return fail(ref.error());
    co_return quillpost_contracts::support::ImportOutcome::already_present(std::move(*ref));
  }
  // The same message placed there by other means (another program, an earlier copy) is found by its
  // Message-ID and taken when its bytes are the ones being imported.
  auto parsed = quillpost_mime::parse_message(item.raw, folder, item.meta);
  if (!parsed) co_return fail(parsed.error());
  if (parsed->message.message_id && !parsed->message.message_id->empty()) {
    const std::string wanted = "<" + std::string(xml::trim_angle_brackets(*parsed->message.message_id)) + ">";
    std::string by_id = fmt::format(
        "<m:Restriction><t:IsEqualTo><t:FieldURI "
        "FieldURI=\"message:InternetMessageId\"/><t:FieldURIOrConstant>"
        "<t:Constant Value=\"{}\"/></t:FieldURIOrConstant></t:IsEqualTo></m:Restriction>",
        xml::escape_xml_text(wanted));
    auto same_id =
        co_await find_items_page(*session, folder.remote_id, 0, 256, std::string(), std::move(by_id));
    if (!same_id) co_return fail(same_id.error());
    for (const xml::XmlElement& candidate : same_id->items) {
      auto ref = xml::single_response_item(account_, candidate);
      if (!ref) co_return fail(ref.error());
      auto bytes = co_await fetch_raw_message(*ref);
      if (!bytes) co_return fail(bytes.error());
      if (quillpost_contracts::identity::fingerprint_of(*bytes) == item.fingerprint) {
        co_return quillpost_contracts::support::ImportOutcome::already_present(std::move(*ref));
      }
    }
  }
  const auto& meta = item.meta;
  std::string categories = "<t:Categories>";
  for (const std::string& keyword : meta.keywords) {
    categories += fmt::format("<t:String>{}</t:String>", xml::escape_xml_text(keyword));
  }
  categories += "</t:Categories>";
  const int verb = meta.flags.forwarded ? 104 : meta.flags.answered ? 102 : 0;
  std::string properties = fmt::format(
      "<t:ExtendedProperty>{}<t:Value>{}</t:Value></t:ExtendedProperty>"
      "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"0x0E07\" PropertyType=\"Integer\"/><t:Value>{}"
      "</t:Value></t:ExtendedProperty>"
      "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"0x0E06\" "
      "PropertyType=\"SystemTime\"/><t:Value>{}"
      "</t:Value></t:ExtendedProperty>"
      "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"0x1081\" PropertyType=\"Integer\"/><t:Value>{}"
      "</t:Value></t:ExtendedProperty>",
      fingerprint_field, hex, meta.flags.draft ? 9 : 1, xml::format_ews_datetime(meta.received_at), verb);
  std::string body = fmt::format(
      "<m:CreateItem MessageDisposition=\"SaveOnly\"><m:SavedItemFolderId><t:FolderId Id=\"{}\"/>"
      "</m:SavedItemFolderId><m:Items><t:Message>{}{}<t:Flag><t:FlagStatus>{}</t:FlagStatus></t:Flag>{}"
      "<t:IsRead>{}</t:IsRead></t:Message></m:Items></m:CreateItem>",
      xml::escape_xml_text(folder.remote_id), mime_content_xml(item.raw), categories,
      meta.flags.flagged ? "Flagged" : "NotFlagged", properties, meta.flags.seen ? "true" : "false");
  auto reply = co_await transport::send_with_retries((*session)->transport, xml::soap_envelope(body));
  if (!reply) co_return fail(reply.error());
  auto created = single_item_id(account_, *reply, "CreateItemResponseMessage");
  if (!created) co_return fail(created.error());
  co_return quillpost_contracts::support::ImportOutcome::imported(std::move(*created));
}

}  // namespace quillpost_ews
