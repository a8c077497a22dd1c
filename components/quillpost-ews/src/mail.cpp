// The mail interface of the Exchange provider: listing folders, synchronisation and fetching.

#include <fmt/format.h>
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "mail_support.hpp"
#include "provider_results.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_ews/calendar_xml.hpp"
#include "quillpost_ews/messages.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/base64.hpp"

namespace quillpost_ews {

using namespace mail_support;

// ---------------------------------------------------------------------------------------------
// Listing and reading

asio::awaitable<Result<std::vector<xml::XmlElement>>> EwsProvider::find_all_folders(
    provider::SessionPtr session) {
  // A deep traversal from this root gives the folders of every level as one flat list. The root is
  // not in that list, which is where list_folders ends its paths.
  const std::string parent = xml::distinguished_folder_id_xml("msgfolderroot", session->mailbox);
  std::vector<xml::XmlElement> folders;
  std::uint32_t offset = 0;
  // The page count is bounded so that a server that never reports the last page cannot keep the
  // loop going.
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
    // Tested after the page's folders are added, since the last page carries folders too. With 600
    // folders the offsets are 0, 256 and 512, and the third page ends the loop. An absent
    // attribute counts as more to come.
    if ((*root)->attribute("IncludesLastItemInRange") == std::optional<std::string_view>("true"))
      co_return folders;
    auto next = xml::parse_paging_offset((*root)->attribute("IndexedPagingOffset").value_or(""));
    if (!next) co_return fail(ProviderError::protocol("Missing EWS folder page offset"));
    // An offset that stays or goes back would read the same folders again, and an empty page that
    // is not the last brings nothing, so both end the listing with an error.
    if (*next <= offset || (*list)->children.empty()) {
      co_return fail(ProviderError::protocol("EWS folder pagination did not advance"));
    }
    offset = *next;
  }
  co_return fail(ProviderError::protocol("EWS folder list exceeds limits"));
}

// The result runs parallel to ids: entry i belongs to ids[i], and an empty entry means that the
// item no longer exists. With item_errors given, a protocol error of one item is stored under its
// index, also with an empty entry, and the batch goes on; without it, that error fails the call.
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
  // Answers are matched to ids by position, so a differing count would assign items to the wrong
  // ids.
  if (messages.size() != ids.size())
    co_return fail(ProviderError::protocol("Incomplete Exchange GetItem batch"));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const xml::XmlElement& message = *messages[i];
    if (auto checked = xml::check_response_code(message); !checked) {
      if (checked.error().is(ProviderErrorKind::NotFound)) {
        out.emplace_back();
        continue;
      }
      // Only protocol errors concern a single item here. Other kinds, except not found above, end
      // the whole batch even when item_errors is given.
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
    // Confirms the match by position: an item with another id is refused rather than returned
    // under the id that was asked for.
    if (xml::attribute_or_empty(**item_id, "Id") != ids[i]) {
      co_return fail(ProviderError::protocol("Exchange returned an unexpected item"));
    }
    out.emplace_back(item);
  }
  co_return out;
}

// Reads messages with their metadata and sorts the items the server refuses into three outcomes:
// gone, not a message, or refused. Indexes in refused refer to ids. It must not be null, and it
// can be filled even when the call itself fails.
asio::awaitable<Result<std::vector<std::optional<xml::XmlElement>>>> EwsProvider::get_message_items(
    provider::SessionPtr session, std::vector<std::string> ids,
    std::map<std::size_t, ProviderError>* refused) {
  std::map<std::size_t, ProviderError> errors;
  auto items = co_await get_items(session, ids, xml::message_metadata_shape(), &errors);
  // A batch that fails at one message still tells which earlier ones the server refused.
  std::vector<std::optional<xml::XmlElement>> none(ids.size());
  // When the batch failed there is no result to write into, so the loop uses a scratch vector of
  // the same size. It then still fills refused before the batch error is returned below.
  auto& read = items ? *items : none;
  for (auto& [index, error] : errors) {
    const auto* protocol = std::get_if<ProviderError::Protocol>(&error.value);
    if (protocol != nullptr &&
        protocol->detail == "EWS rejected the operation: ErrorInvalidPropertyRequest") {
      // Some items (public folder posts, odd mailboxes' entries) cannot carry every metadata property:
      // the id alone tells whether the item is a message at all, or gone.
      std::vector<std::string> one{ids[index]};
      auto bare = co_await get_items(session, std::move(one), "<t:BaseShape>IdOnly</t:BaseShape>");
      if (!bare) co_return fail(bare.error());
      std::optional<xml::XmlElement>& entry = bare->front();
      // The item is gone: read[index] is already empty, which callers take as not found, so the
      // refusal is not recorded.
      if (!entry) continue;
      // The bare element is enough for an item that is not a message, since callers look at its
      // kind and then drop it. A real message falls through and is recorded as refused.
      if (!xml::is_message_item_kind(entry->name)) {
        read[index] = std::move(entry);
        continue;
      }
    }
    refused->emplace(index, std::move(error));
  }
  if (!items) co_return fail(items.error());
  co_return items;
}

asio::awaitable<Result<xml::XmlElement>> EwsProvider::fetch_item(provider::SessionPtr session,
                                                                 RemoteRef ref) {
  std::vector<std::string> ids;
  ids.push_back(ref.remote_id);
  // The metadata and the folder that holds the item.
  std::string shape = xml::message_metadata_shape();
  const std::string end = "</t:AdditionalProperties>";
  // The field has to go inside the property list, so it is inserted just before the closing tag.
  // The shape must contain that tag: without it rfind gives npos and insert throws.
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
  // The index covers all listed folders, also those skipped below, so a mail folder that lies
  // under a folder of another class still gets its full path and parent.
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
    // A missing or empty class is accepted as mail. The comparison is exact, so a class that
    // merely starts with IPF.Note is left out.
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
      // The parent is set only if it was listed. A top-level folder, whose parent is the root,
      // therefore has no parent in the result.
      if (index.contains(*next))
        record.parent = RemoteRef{.account_id = account_, .remote_id = *next, .remote_rev = std::nullopt};
    }
    // Walks up from the folder and collects names. For Inbox/Projects/2024 the names arrive as
    // 2024, Projects, Inbox, and the walk stops at the root because the index does not hold it.
    // Meeting an id twice would loop for ever, so it is an error.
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
    // The role comes from the ids of the session's distinguished folders, not from the display
    // name, which users can change and which depends on the mailbox language.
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

// Walks the server's change pages from the token and folds them to one final state for each item.
// Without on_page, upserts are returned in the result; with it, they are handed over page by page
// and the result holds mainly deletions. Given a shape, complete items found in the pages are
// returned in items. A resumable call may stop early with complete false and a token to go on
// from.
asio::awaitable<Result<provider::FolderItemChanges>> EwsProvider::sync_folder_items(
    RemoteRef folder, std::optional<std::string> token, std::optional<std::string> shape, bool resumable,
    provider::UpsertSink on_page) {
  if (!owns(folder)) co_return denied();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  provider::Checkpoint checkpoint;
  if (token) {
    auto decoded = provider::decode_checkpoint(*token);
    if (!decoded) co_return fail(decoded.error());
    checkpoint = std::move(*decoded);
  }
  // A sync state is valid for one folder. A checkpoint without a folder, such as the fresh one
  // used when there is no token, passes.
  if (!checkpoint.folder.empty() && checkpoint.folder != folder.remote_id) {
    co_return fail(ProviderError::protocol("EWS checkpoint belongs to another folder"));
  }
  struct Mark {
    bool deleted = false;
    std::optional<std::string> change_key;
  };
  std::map<std::string, Mark> marks;
  // Items an earlier call could not read are asked for again, unless this call sees them change.
  for (std::string& id : checkpoint.retry) marks.emplace(std::move(id), Mark{});
  checkpoint.retry.clear();
  provider::FolderItemChanges result;
  result.complete = false;
  const std::string item_shape = shape.value_or("<t:BaseShape>IdOnly</t:BaseShape>");
  // A server can go on answering new changes for ever: what one call holds is bounded by pages and
  // bytes (a call that may answer part of the range hands the rest to the next call through its token)
  // and by items (a call that must list the whole folder), and the requests of one walk are counted in
  // the token across every call that resumes it.
  std::uint32_t pages = 0;
  std::uint64_t bytes = 0;
  // Upserts handed to `on_page`, which the call no longer holds but which count toward its items.
  std::size_t handed = 0;
  // Every bound of the walk gives the one text of a synchronisation that does not end.
  const auto exceeds_limits = [] { return ProviderError::protocol("EWS synchronization exceeds limits"); };
  for (;;) {
    // Requiring a page first means that each call makes progress, however small the limits are.
    // The byte limit is tested between pages, so the last page read may go beyond it.
    if (resumable && pages > 0 && (pages >= limits_.pages_per_call || bytes >= limits_.bytes_per_call)) break;
    if (checkpoint.changes >= limits_.changes_per_walk) {
      // What this call read up to the bound is answered first; the call that resumes from it stops here
      // before any request, so that an endless walk is not read again on every pass.
      if (resumable && pages > 0) break;
      co_return fail(exceeds_limits());
    }
    if (checkpoint.requests >= limits_.requests_per_walk) {
      co_return fail(exceeds_limits());
    }
    ++checkpoint.requests;
    ++pages;
    auto reply = co_await transport::send_with_retries(
        (*session)->transport,
        provider::sync_folder_items_request(folder.remote_id, checkpoint.state, item_shape));
    if (!reply) co_return fail(reply.error());
    bytes += reply->size();
    auto message = provider::check_operation_response(*reply, "SyncFolderItems");
    if (!message) co_return fail(message.error());
    // Items are taken from the reply here because the change list read further down is used for
    // ids, change keys and deletions only.
    if (shape) {
      if (const xml::XmlElement* changes = xml::find_child(*message, "Changes")) {
        for (const xml::XmlElement& change : changes->children) {
          auto ids = xml::collect_descendants(change, "ItemId");
          if (ids.empty()) continue;
          const std::string id = xml::attribute_or_empty(*ids.front(), "Id");
          // Any later change makes the stored item stale. If page 1 creates an item in full and
          // page 2 changes it without full data, the entry goes, and sync_messages fetches the
          // item because it finds the id missing.
          result.items.erase(id);
          if ((change.name == "Create" || change.name == "Update") && !change.children.empty()) {
            const xml::XmlElement& item = change.children.front();
            // An item without these three fields is taken as incomplete and is not kept, so that
            // it is fetched on its own later.
            if (xml::find_child(item, "DateTimeReceived") && xml::find_child(item, "Size") &&
                xml::find_child(item, "IsRead")) {
              result.items.insert_or_assign(id, item);
            }
          }
        }
      }
    }
    // The parsed tree is released before the same reply is parsed again, and the reply text after
    // that, so a large page is not held in several forms at once.
    message = Result<xml::XmlElement>{};
    auto page = provider::read_sync_changes(*reply);
    if (!page) co_return fail(page.error());
    *reply = std::string();
    // The same state with more to come would bring the same page again. On the last page an
    // unchanged state is normal: nothing has happened since.
    if (page->state == checkpoint.state && !page->last) {
      co_return fail(ProviderError::protocol("EWS sync checkpoint did not advance"));
    }
    checkpoint.changes += page->changes.size();
    if (on_page) {
      // The page's last change of each item decides, as across the call; what it made or changed is
      // handed over now, and a deletion is held for the answer unless a later page brings the item back.
      std::map<std::string, Mark> folded;
      for (auto& change : page->changes)
        folded[change.id] = Mark{change.deleted, std::move(change.change_key)};
      std::vector<provider::ChangedItem> upserts;
      // Say an item was deleted on page 1 and comes back on page 2: its mark is erased and it is
      // handed over as an upsert. In the opposite order it is handed over first and its deletion
      // follows in the answer.
      for (auto& [id, mark] : folded) {
        if (mark.deleted) {
          marks[id] = std::move(mark);
        } else {
          // This also drops the entry of an item due for a retry, which would otherwise be
          // reported a second time at the end.
          marks.erase(id);
          upserts.push_back(provider::ChangedItem{id, std::move(mark.change_key)});
        }
      }
      handed += upserts.size();
      // An item handed over on several pages counts each time, since the call no longer knows
      // which ids it has passed on.
      if (handed + marks.size() > limits_.items_per_call) co_return fail(exceeds_limits());
      // The state moves on before the sink runs. If the sink fails, the call ends without a token,
      // so the caller's old token still covers this page.
      checkpoint.state = std::move(page->state);
      if (!upserts.empty()) {
        auto taken = co_await on_page(std::move(upserts));
        if (!taken) co_return fail(taken.error());
      }
    } else {
      // Assigning by id lets the latest change win across pages: created, updated and then deleted
      // ends as one deletion.
      for (auto& change : page->changes)
        marks[change.id] = Mark{change.deleted, std::move(change.change_key)};
      if (marks.size() > limits_.items_per_call) co_return fail(exceeds_limits());
      checkpoint.state = std::move(page->state);
    }
    if (page->last) {
      result.complete = true;
      break;
    }
  }
  // Ids to be retried that no page mentioned are still here with their default mark, so they come
  // out as upserts without a change key.
  for (auto& [id, mark] : marks) {
    if (mark.deleted) {
      result.deleted.push_back(id);
    } else {
      result.upserts.push_back(provider::ChangedItem{id, std::move(mark.change_key)});
    }
  }
  checkpoint.folder = folder.remote_id;
  // The walk has reached the end, so the next call starts a new one with fresh counters. A call
  // that stopped early keeps them in the token.
  if (result.complete) {
    checkpoint.requests = 0;
    checkpoint.changes = 0;
  }
  auto encoded = provider::encode_checkpoint(checkpoint);
  if (!encoded) co_return fail(encoded.error());
  result.token = std::move(*encoded);
  co_return result;
}

// Turns the raw changes of a folder into messages, removals and a new checkpoint. Items the sync
// pages carried in full are used directly, and the others are fetched in batches.
asio::awaitable<Result<mail::MailSyncResult>> EwsProvider::sync_messages(
    RemoteRef folder, std::optional<std::string> token, std::optional<quillpost_contracts::DateTime> cutoff) {
  auto changes = co_await sync_folder_items(folder, token, xml::message_metadata_shape(), true);
  // Some servers or folders refuse the metadata properties during a sync. The walk is then
  // repeated from the same token with ids only, which leaves items empty, so every upsert goes
  // through the batched fetch below.
  if (!changes && changes.error().is(ProviderErrorKind::Protocol)) {
    const std::string text = changes.error().display_text();
    if (text.find("ErrorInvalidPropertyRequest") != std::string::npos ||
        text.find("ErrorInvalidPropertyForOperation") != std::string::npos) {
      changes = co_await sync_folder_items(folder, token, std::nullopt, true);
    }
  }
  if (!changes) co_return fail(changes.error());
  mail::MailSyncResult result;
  result.changes.removed = changes->deleted;
  std::vector<std::string> to_fetch;
  // A message the reader cannot take, or that the server cannot give, is left out of this answer but not
  // dropped: the token names it, so that every later call asks for it again until it can be read, and the
  // answer counts it so that the pass says so. One such message never holds the rest of the folder back.
  std::vector<std::string> unreadable;
  auto put_aside = [&](const std::string& id, ProviderError error) {
    unreadable.push_back(id);
    result.skipped.push_back(provider::SkippedItem{folder.remote_id, id, std::move(error)});
  };
  auto take = [&](const xml::XmlElement& item, const std::string& id) {
    // Reported as removed, so that an id the caller may already hold as a message does not stay
    // behind.
    if (!xml::is_message_item_kind(item.name)) {
      result.changes.removed.push_back(id);
      return;
    }
    auto message = xml::read_message_meta(account_, folder, item);
    if (!message) {
      put_aside(id, message.error());
      return;
    }
    // Messages older than the cutoff are left out without being reported as removed, and the
    // checkpoint moves past them.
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
  // These elements have been turned into messages by now; they are released before the fetches
  // load more.
  changes->items.clear();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  // Batches follow the limit of get_items. With a batch of 32, 70 ids are fetched as 32, 32 and 6.
  for (std::size_t start = 0; start < to_fetch.size(); start += kGetItemBatch) {
    std::vector<std::string> chunk(
        to_fetch.begin() + static_cast<std::ptrdiff_t>(start),
        to_fetch.begin() + static_cast<std::ptrdiff_t>(std::min(start + kGetItemBatch, to_fetch.size())));
    std::map<std::size_t, ProviderError> refused;
    auto items = co_await get_message_items(*session, chunk, &refused);
    if (!items) co_return fail(items.error());
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      // Looked up before the empty entry is tested: a refused message has an empty entry too, and
      // would otherwise be reported as removed.
      if (auto error = refused.find(i); error != refused.end()) {
        put_aside(chunk[i], error->second);
        continue;
      }
      if (!(*items)[i]) {
        result.changes.removed.push_back(chunk[i]);
        continue;
      }
      take(*(*items)[i], chunk[i]);
    }
  }
  // Beyond this number the pass fails instead of carrying an ever longer retry list from call to
  // call.
  if (unreadable.size() > limits_.retried_items) {
    co_return fail(ProviderError::protocol(
        fmt::format("EWS folder holds more than {} messages that cannot be read", limits_.retried_items)));
  }
  result.changes.unreadable = static_cast<std::uint32_t>(unreadable.size());
  if (unreadable.empty()) {
    result.changes.checkpoint = std::move(changes->token);
  } else {
    auto checkpoint = provider::decode_checkpoint(changes->token);
    if (!checkpoint) co_return fail(checkpoint.error());
    // The list replaces the earlier one. Ids from the old token were asked for again in this call,
    // so those that could be read drop out and those still refused are back in unreadable.
    checkpoint->retry = std::move(unreadable);
    auto encoded = provider::encode_checkpoint(*checkpoint);
    if (!encoded) co_return fail(encoded.error());
    // The stricter of two limits applies: the configured one and the one for tokens of this
    // account kind.
    const std::size_t token_bytes =
        std::min(limits_.token_bytes, quillpost_contracts::provider::behaviour_of(kind()).sync_token_limit);
    if (encoded->size() > token_bytes) {
      co_return fail(ProviderError::protocol(fmt::format(
          "EWS folder holds more messages that cannot be read than its checkpoint of {} bytes can name",
          token_bytes)));
    }
    result.changes.checkpoint = std::move(*encoded);
  }
  // Reported last, when nothing can fail the pass any more, so a pass that ends in an error
  // reports no skipped messages.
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
    // The day count is widened to 64 bits before multiplying: 30 days are 2592000 seconds, but
    // 30000 days already exceed a signed 32-bit number. Windows of another kind leave the cutoff
    // empty.
    cutoff = quillpost_contracts::DateTime::from_sys(now_utc().to_sys() -
                                                     std::chrono::seconds(std::int64_t{days->days} * 86400));
  }
  auto result = co_await sync_messages(std::move(folder), std::move(checkpoint), cutoff);
  if (!result) co_return fail(result.error());
  co_return std::move(result->changes);
}

// Wraps the sync token together with the folder and bound it was made for, so that a later call
// can tell whether it may resume from it.
quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::MailChanges>
EwsProvider::sync_folder_bounded(RemoteRef folder, std::optional<std::string> checkpoint,
                                 quillpost_contracts::support::SyncBound bound) {
  std::optional<std::string> inner;
  if (checkpoint) {
    auto stored = provider::decode_bounded_checkpoint(*checkpoint);
    if (!stored) co_return fail(stored.error());
    // A cutoff may move forward but not back. If the stored pass left out everything before 10
    // March, a bound of 1 March needs messages the token has already gone past, hence the
    // conflict.
    if (stored->folder != folder.remote_id || stored->days != bound.days || stored->cutoff > bound.cutoff) {
      co_return fail(ProviderError::conflict());
    }
    inner = std::move(stored->token);
  }
  // Copied first, because folder is moved into the call below and its id is needed for the new
  // checkpoint.
  const std::string folder_id = folder.remote_id;
  auto result = co_await sync_messages(std::move(folder), std::move(inner), bound.cutoff);
  if (!result) co_return fail(result.error());
  auto encoded = provider::encode_bounded_checkpoint(
      provider::BoundedCheckpoint{folder_id, bound.days, bound.cutoff, result->changes.checkpoint});
  if (!encoded) co_return fail(encoded.error());
  result->changes.checkpoint = std::move(*encoded);
  co_return std::move(result->changes);
}

// The strict form of read_headers: one message that is refused or cannot be read fails the whole
// call.
quillpost_contracts::provider::ProviderFuture<std::vector<RemoteMessage>> EwsProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
  co_return co_await read_headers(std::move(folder), std::move(messages), false);
}

asio::awaitable<Result<std::vector<RemoteMessage>>> EwsProvider::read_headers(RemoteRef folder,
                                                                              std::vector<RemoteRef> messages,
                                                                              bool leave_out_unreadable) {
  if (!owns(folder)) co_return denied();
  // All references are checked before the first request, so a foreign one among them is denied
  // without any reading.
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
    std::map<std::size_t, ProviderError> refused;
    auto items = co_await get_message_items(*session, chunk, &refused);
    // Read one after another, the first message the server refuses ends the call.
    if (!refused.empty() && !leave_out_unreadable) co_return fail(refused.begin()->second);
    if (!items) co_return fail(items.error());
    for (const auto& item : *items) {
      // Items that are gone or are not messages are left out in both modes. The result can be
      // shorter than the request, so callers must match by id, not by position.
      if (!item || !xml::is_message_item_kind(item->name)) continue;
      auto message = xml::read_message_meta(account_, folder, *item);
      if (!message && leave_out_unreadable) continue;
      if (!message) co_return fail(message.error());
      out.push_back(std::move(*message));
    }
  }
  co_return out;
}

// Returns the complete MIME source in shared ownership, so later holders can keep it without
// copying the text.
quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::SharedBytes>
EwsProvider::fetch_raw_message(RemoteRef message) {
  if (!owns(message)) co_return denied();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  auto request = xml::get_item_mime_request(message.remote_id);
  if (!request) co_return fail(request.error());
  auto reply = co_await transport::send_with_retries((*session)->transport, std::move(*request));
  if (!reply) co_return fail(reply.error());
  auto mime = xml::read_mime_content(*reply);
  if (!mime) co_return fail(mime.error());
  co_return std::make_shared<const std::string>(std::move(*mime));
}

quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::SharedBytes>
EwsProvider::fetch_message_part(RemoteRef message, std::string part_id) {
  // Each part costs a download of the whole message, from which the part is then cut out locally.
  // Ownership is checked inside fetch_raw_message.
  auto raw = co_await fetch_raw_message(std::move(message));
  if (!raw) co_return fail(raw.error());
  auto part = quillpost_mime::extract_part_content(**raw, part_id);
  if (!part) co_return fail(part.error());
  co_return std::move(*part);
}

quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::MessageState>
EwsProvider::refresh_message_state(RemoteRef message) {
  if (!owns(message)) co_return denied();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  // One read: the item with all its properties and its MIME content; the content is read first.
  auto item = co_await get_item_with_properties(*session, message.remote_id, true);
  if (!item) co_return fail(item.error());
  auto raw = xml::read_item_mime(*item);
  if (!raw) co_return fail(raw.error());
  auto state = xml::read_message_state(*item);
  if (!state) co_return fail(state.error());
  quillpost_contracts::support::MessageState out;
  out.raw = std::make_shared<const std::string>(std::move(*raw));
  out.received_at = state->received_at;
  out.flags = state->flags;
  out.keywords = std::move(state->keywords);
  // The folder is optional in the answer: without a ParentFolderId the state is returned with an
  // empty folder list.
  if (const xml::XmlElement* parent = xml::find_child(*item, "ParentFolderId")) {
    out.folders.push_back(RemoteRef{.account_id = account_,
                                    .remote_id = xml::attribute_or_empty(*parent, "Id"),
                                    .remote_rev = std::nullopt});
  }
  co_return out;
}

// Gives the one folder that holds the item now, or an empty list if the answer names none. An item
// that is gone is a not-found error, which callers can tell apart from the empty list.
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

}  // namespace quillpost_ews
