// The mail interface of the Exchange provider: drafts, sending, paged listings, search and import.

#include <fmt/format.h>
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "mail_support.hpp"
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

using namespace mail_support;

// ---------------------------------------------------------------------------------------------
// Drafts and sending

quillpost_contracts::provider::ProviderFuture<RemoteRef> EwsProvider::save_draft(
    RemoteRef folder, std::string raw, std::optional<RemoteRef> replaces) {
  if (!owns(folder)) co_return denied();
  // Taken before the lookups, not just before the write. send_message and import_message wait on
  // the same gate, and without it two saves of the same bytes could both find no draft and both
  // create one.
  auto gate = co_await write_gate_.lock();
  if (!gate) co_return fail(ProviderError::network("EWS request worker stopped"));
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  // The fingerprint is taken over the raw bytes and stored with the draft, so equal bytes identify
  // the same draft in this method and in send_message.
  const std::string fingerprint =
      quillpost_contracts::identity::fingerprint_to_hex(quillpost_contracts::identity::fingerprint_of(raw));
  if (replaces) {
    if (!owns(*replaces)) co_return denied();
    // The copy saved before is changed in place; one the server no longer holds is not made again.
    auto item = co_await get_item_with_properties(*session, replaces->remote_id, false);
    if (!item) co_return fail(item.error());
    auto current = xml::single_response_item(account_, *item);
    if (!current) co_return fail(current.error());
    // The stored fingerprint already matches when an earlier save of these bytes went through but
    // its answer was lost. Nothing is written, and the reference read just now is the answer.
    if (xml::read_extended_property(item->children, kDraftFingerprint) == fingerprint) {
      co_return std::move(*current);
    }
    // The change key just read is the one written against: the one the caller holds is stale after any
    // change of the draft's flags (those writes report no new key), and the whole content is replaced.
    std::string changes = xml::set_item_field("Message", "item:MimeContent", mime_content_xml(raw)) +
                          xml::set_extended_property_field("Message", kDraftFingerprint, fingerprint);
    // Content and fingerprint travel in one update. Written separately, a failure between them
    // would leave a fingerprint that describes other bytes, and the comparison above would then
    // skip a needed save.
    co_return co_await update_item(*session, *current, changes, false);
  }
  // A save whose answer was lost left its draft on the server: that one is the answer now.
  auto found = co_await find_item_by_property(*session, folder.remote_id, kDraftFingerprint, fingerprint);
  if (!found) co_return fail(found.error());
  // The outer level is the result of the request, the inner one whether a draft was found. An
  // empty inner value is no error and leads on to the creation.
  if (*found) co_return std::move(**found);
  co_return co_await create_item(
      *session, folder.remote_id, "Message",
      mime_content_xml(raw) + xml::extended_property_xml(kDraftFingerprint, fingerprint), false);
}

// The message and its envelope are checked first, without changing anything on the server. Then,
// under the write gate, either a saved draft with the same bytes is sent or the message is created
// and sent in one request. The error tells the caller whether a repeat could send twice.
quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::SendReceipt>
EwsProvider::send_message(std::string raw, quillpost_contracts::support::SmtpEnvelope envelope,
                          bool keep_in_sent) {
  using quillpost_contracts::provider::Transmission;
  // Marks an error as raised before any send request, so nothing can have gone out. Every failure
  // up to the two send requests has to return through this.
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
  // Parsed just to read the headers and options. The reference with the id "send" is a placeholder
  // and is not used in a request; the bytes sent are those of raw.
  auto parsed = quillpost_mime::parse_message(
      raw, RemoteRef{.account_id = account_, .remote_id = "send", .remote_rev = std::nullopt},
      quillpost_mime::MessageMeta{.received_at = now_utc(), .flags = {}, .keywords = {}});
  if (!parsed) co_return unsent(std::move(parsed.error()));
  const auto& message = parsed->message;
  // Exchange delivers to every address of the message's headers, so each must be one the envelope
  // names; blind copies travel only in the envelope, never in a header every recipient would see.
  std::set<std::string> named;
  // Lowercased addresses in a set: one that appears in both To and Cc, or in different case,
  // counts once.
  for (const auto* list : {&message.to, &message.cc, &message.bcc}) {
    for (const auto& address : *list) named.insert(ascii_lower(address.email));
  }
  std::set<std::string> enveloped;
  for (const std::string& recipient : envelope.to) enveloped.insert(ascii_lower(recipient));
  // std::ranges::includes needs both ranges sorted, which std::set provides. A header address
  // missing from the envelope is refused, while an envelope address missing from the headers is
  // allowed and becomes a blind copy below.
  if (!message.bcc.empty() || !std::ranges::includes(enveloped, named)) {
    co_return unsent(ProviderError::protocol("Message recipients differ from the send envelope"));
  }
  // Together with the mailbox check above, this ties the From header, the envelope sender and the
  // signed-in mailbox to one address. No From address, or several, is refused too.
  if (message.from.size() != 1 || ascii_lower(message.from.front().email) != ascii_lower(envelope.from)) {
    co_return unsent(ProviderError::protocol("Message sender differs from the send envelope"));
  }
  // Blind copies: the envelope's addresses the headers do not name, lowercased and in byte order.
  std::string bcc;
  // With a, b and c in the envelope, a in To and b in Cc, just c is left and becomes the blind
  // copy.
  for (const std::string& address : enveloped) {
    if (named.contains(address)) continue;
    bcc += fmt::format("<t:Mailbox><t:EmailAddress>{}</t:EmailAddress></t:Mailbox>",
                       xml::escape_xml_text(address));
  }
  // Without blind copies the string stays empty, so no empty BccRecipients element enters either
  // request.
  if (!bcc.empty()) bcc = fmt::format("<t:BccRecipients>{}</t:BccRecipients>", bcc);
  const bool read_receipt = parsed->options.request_read_receipt;
  const std::string importance =
      fmt::format("<t:Importance>{}</t:Importance>", importance_name(message.importance));
  const std::string read_receipt_element =
      fmt::format("<t:IsReadReceiptRequested>{}</t:IsReadReceiptRequested>", read_receipt);
  const std::string delivery_receipt_element = fmt::format(
      "<t:IsDeliveryReceiptRequested>{}</t:IsDeliveryReceiptRequested>", envelope.request_delivery_receipt);
  // Stays empty when no copy is to be kept, and then drops out of both send requests.
  std::string saved_folder;
  if (keep_in_sent) {
    saved_folder = fmt::format("<m:SavedItemFolderId>{}</m:SavedItemFolderId>",
                               xml::distinguished_folder_id_xml("sentitems", (*session)->mailbox));
  }

  // The gate is taken after the checks, so a rejected message does not hold up other writers. It
  // covers the lookup and the send, so a save under the same gate cannot change the draft found in
  // between.
  auto gate = co_await write_gate_.lock();
  if (!gate) co_return unsent(ProviderError::network("EWS request worker stopped"));
  auto drafts = (*session)->distinguished_folders.find("drafts");
  if (drafts == (*session)->distinguished_folders.end()) {
    co_return unsent(ProviderError::protocol("Exchange Drafts folder is unavailable"));
  }
  const std::string fingerprint =
      quillpost_contracts::identity::fingerprint_to_hex(quillpost_contracts::identity::fingerprint_of(raw));
  // Searches for the property that save_draft writes. Only the Drafts folder is looked through, so
  // a draft saved to another folder is not found and the message is created anew.
  auto found = co_await find_item_by_property(*session, drafts->second, kDraftFingerprint, fingerprint);
  if (!found) co_return unsent(std::move(found.error()));
  quillpost_contracts::support::SendReceipt receipt;
  receipt.message_id = message.message_id;
  if (*found) {
    // These very bytes are saved as a draft: that draft is sent, with what the headers do not carry.
    RemoteRef draft = std::move(**found);
    // The extra write is skipped when there is nothing to add. If any one of the four conditions
    // holds, importance and both receipt fields are written together.
    if (!bcc.empty() || read_receipt || envelope.request_delivery_receipt ||
        message.importance != quillpost_contracts::model::Importance::Normal) {
      std::string changes =
          xml::set_item_field("Message", "item:Importance", importance) +
          xml::set_item_field("Message", "message:IsDeliveryReceiptRequested", delivery_receipt_element) +
          xml::set_item_field("Message", "message:IsReadReceiptRequested", read_receipt_element);
      if (!bcc.empty()) changes += xml::set_item_field("Message", "message:BccRecipients", bcc);
      auto updated = co_await update_item(*session, draft, changes, false);
      if (!updated) co_return unsent(std::move(updated.error()));
      // The update gives the item a new change key, and SendItem is checked against it. Sending
      // with the reference found earlier would be refused as stale.
      draft = std::move(*updated);
    }
    auto sent = co_await provider::execute_operation(
        *session, "SendItem",
        fmt::format("<m:SendItem SaveItemToFolder=\"{}\"><m:ItemIds>{}</m:ItemIds>{}</m:SendItem>",
                    keep_in_sent, xml::item_id_xml(draft.remote_id, draft.remote_rev), saved_folder));
    // Returned without the Transmission::None mark: the request may have reached the server before
    // the error, so the message may already be on its way.
    if (!sent) co_return fail(std::move(sent.error()));
    co_return receipt;
  }
  // The Exchange schema reads these elements as a sequence, so the order matters: the saved folder
  // before Items, and inside the message MIME content, importance, blind copies, read receipt,
  // delivery receipt.
  std::string body = fmt::format(
      "<m:CreateItem MessageDisposition=\"{}\">{}<m:Items><t:Message>{}{}{}{}{}</t:Message></m:Items>"
      "</m:CreateItem>",
      keep_in_sent ? "SendAndSaveCopy" : "SendOnly", saved_folder, mime_content_xml(raw), importance, bcc,
      read_receipt_element, delivery_receipt_element);
  auto sent = co_await provider::execute_operation(*session, "CreateItem", std::move(body));
  // As with SendItem above, a failure here does not prove that nothing was sent, so it is passed
  // on unmarked.
  if (!sent) co_return fail(std::move(sent.error()));
  co_return receipt;
}

// Reads one page of a folder's item ids and works out where the next one starts. Callers loop by
// passing next_offset back as offset until last is set.
asio::awaitable<Result<EwsProvider::ItemPage>> EwsProvider::find_items_page(
    provider::SessionPtr session, std::string folder_id, std::uint32_t offset, std::uint32_t size,
    ItemFilter filter, std::string_view stalled) {
  // A size of 0 becomes 1 and 1000 becomes 512. The callers in this file ask for 200 and 256,
  // which pass unchanged.
  size = std::clamp<std::uint32_t>(size, 1, 512);
  // The restriction stands before the parent folders and the query string after them, as the
  // schema's order demands. Either may be empty and then leaves no trace in the request.
  std::string body = fmt::format(
      "<m:FindItem Traversal=\"Shallow\"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape>"
      "<m:IndexedPageItemView MaxEntriesReturned=\"{}\" Offset=\"{}\" BasePoint=\"Beginning\"/>{}"
      "<m:ParentFolderIds><t:FolderId Id=\"{}\"/></m:ParentFolderIds>{}</m:FindItem>",
      size, offset, filter.restriction, xml::escape_xml_text(folder_id), filter.query_string);
  auto message = co_await provider::execute_operation(session, "FindItem", std::move(body));
  if (!message) co_return fail(message.error());
  auto root = xml::require_child(*message, "RootFolder");
  if (!root) co_return fail(root.error());
  auto items = xml::require_child(**root, "Items");
  if (!items) co_return fail(items.error());
  ItemPage page;
  page.items = (*items)->children;
  // Only the literal "true" marks the end. A missing attribute counts as more to come, which the
  // progress check below keeps from looping for ever.
  page.last = (*root)->attribute("IncludesLastItemInRange") == std::optional<std::string_view>("true");
  auto next = xml::parse_paging_offset((*root)->attribute("IndexedPagingOffset").value_or(""));
  // The server's own offset is preferred. Without a usable one the items received are counted:
  // offset 400 with 200 items gives 600.
  page.next_offset = next ? *next : static_cast<std::uint32_t>(offset + page.items.size());
  // A page that is not the last has to move forward. An empty page at offset 400 without a paging
  // offset would give 400 again, and a caller would ask for it endlessly, so it ends as an error
  // instead.
  if (!page.last && page.next_offset <= offset) co_return fail(ProviderError::protocol(std::string(stalled)));
  co_return page;
}

quillpost_contracts::provider::ProviderFuture<std::vector<RemoteMessage>> EwsProvider::recent_inbox_preview(
    RemoteRef inbox, std::uint32_t limit, quillpost_contracts::model::SyncWindow window) {
  if (!owns(inbox)) co_return denied();
  // Both bounds are errors, not clamped: 0 and 101 are refused, 1 and 100 accepted.
  if (limit == 0 || limit > 100) {
    co_return fail(ProviderError::protocol("Recent mail limit must be between 1 and 100"));
  }
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  // One page, newest first: what the server says of further pages does not matter here.
  auto message = co_await provider::execute_operation(
      *session, "FindItem",
      fmt::format("<m:FindItem Traversal=\"Shallow\"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape>"
                  "</m:ItemShape><m:IndexedPageItemView MaxEntriesReturned=\"{}\" Offset=\"0\" "
                  "BasePoint=\"Beginning\"/><m:SortOrder><t:FieldOrder Order=\"Descending\"><t:FieldURI "
                  "FieldURI=\"item:DateTimeReceived\"/></t:FieldOrder></m:SortOrder><m:ParentFolderIds>"
                  "<t:FolderId Id=\"{}\"/></m:ParentFolderIds></m:FindItem>",
                  limit, xml::escape_xml_text(inbox.remote_id)));
  if (!message) co_return fail(message.error());
  auto root = xml::require_child(*message, "RootFolder");
  if (!root) co_return fail(root.error());
  auto listed = xml::require_child(**root, "Items");
  if (!listed) co_return fail(listed.error());
  // The limit is a promise to the caller, so a longer answer is refused before any headers are
  // read.
  if ((*listed)->children.size() > limit) {
    co_return fail(ProviderError::protocol("Exchange exceeded the requested Inbox preview limit"));
  }
  std::vector<RemoteRef> refs;
  for (const xml::XmlElement& item : (*listed)->children) {
    auto id = xml::require_child(item, "ItemId");
    if (!id) co_return fail(id.error());
    refs.push_back(RemoteRef{.account_id = account_,
                             .remote_id = xml::attribute_or_empty(**id, "Id"),
                             .remote_rev = std::nullopt});
  }
  // A message the server cannot give, or the reader cannot take, is left out: the first look at an account
  // must not fail for it (its folder's synchronisation counts it and asks for it again).
  auto records = co_await read_headers(inbox, std::move(refs), true);
  if (!records) co_return fail(records.error());
  // Just the Days form of the window filters; with any other the list stays whole. The filter runs
  // after the page was read, so fewer than limit messages can come back. A window of 7 days puts
  // the cutoff 604800 seconds back, and a message received exactly then is kept.
  if (const auto* days = std::get_if<quillpost_contracts::model::SyncWindow::Days>(&window.value)) {
    const auto cutoff = quillpost_contracts::DateTime::from_sys(
        now_utc().to_sys() - std::chrono::seconds(std::int64_t{days->days} * 86400));
    std::erase_if(*records, [&](const RemoteMessage& m) { return m.received_at < cutoff; });
  }
  // Puts the newest first by the received time in the records, whatever order the header read
  // returned. Messages with equal times keep their relative order.
  std::stable_sort(records->begin(), records->end(), [](const RemoteMessage& a, const RemoteMessage& b) {
    return a.received_at > b.received_at;
  });
  co_return std::move(*records);
}

quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::InventoryPage>
EwsProvider::migration_inventory_page(RemoteRef folder, std::optional<std::string> cursor) {
  if (!owns(folder)) co_return denied();
  std::uint32_t offset = 0;
  // The cursor is a JSON array of the folder id and the next offset. It is valid for its own
  // folder only: used with another one, or malformed, it is answered with a conflict.
  if (cursor) {
    auto json = quillpost_contracts::json::parse_limited_or_discarded(*cursor);
    // The order of the tests matters: shape and types are established before json[0] and json[1]
    // are read as values. The upper bound makes the cast to 32 bits below lossless.
    if (json.is_discarded() || !json.is_array() || json.size() != 2 || !json[0].is_string() ||
        !json[1].is_number_unsigned() || json[1].get<std::uint64_t>() > 0xffffffffULL ||
        json[0].get<std::string>() != folder.remote_id) {
      co_return fail(ProviderError::conflict());
    }
    offset = static_cast<std::uint32_t>(json[1].get<std::uint64_t>());
  }
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  constexpr std::uint32_t kPage = 200;
  auto page = co_await find_items_page(*session, folder.remote_id, offset, kPage, ItemFilter());
  if (!page) co_return fail(page.error());
  if (page->items.size() > kPage)
    co_return fail(ProviderError::protocol("Migration page exceeds requested size"));
  quillpost_contracts::support::InventoryPage out;
  for (const xml::XmlElement& item : page->items) {
    // Items of other kinds are left out but still count towards the offset. A page of 200 with 3
    // of them gives 197 references, and a page may even give none while more follow.
    if (!xml::is_message_item_kind(item.name)) continue;
    auto id = xml::require_child(item, "ItemId");
    if (!id) co_return fail(id.error());
    out.items.push_back(RemoteRef{.account_id = account_,
                                  .remote_id = xml::attribute_or_empty(**id, "Id"),
                                  .remote_rev = std::nullopt});
  }
  // The absence of next_cursor is the one sign of the end, so a caller must go on after an empty
  // page that carries a cursor.
  if (!page->last) {
    auto next = provider::encode_migration_cursor(folder.remote_id, page->next_offset);
    if (!next) co_return fail(next.error());
    out.next_cursor = std::move(*next);
  }
  co_return out;
}

quillpost_contracts::provider::ProviderFuture<std::vector<RemoteRef>> EwsProvider::search(
    quillpost_contracts::support::SearchQuery query) {
  constexpr std::string_view kSearchStalled = "Exchange search did not advance";
  constexpr std::size_t kMaxSearchPages = 1024;
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  std::vector<std::string> folders = query.folders;
  // No folders named means every folder that list_folders returns, in that order, which also
  // decides the order of the results.
  if (folders.empty()) {
    auto listed = co_await list_folders();
    if (!listed) co_return fail(listed.error());
    for (const auto& folder : *listed) folders.push_back(folder.remote.remote_id);
  }
  std::string query_element;
  // Blank text leaves the query element out, so the folders are listed unfiltered.
  if (!xml::is_blank(query.text)) {
    query_element = fmt::format("<m:QueryString>{}</m:QueryString>", xml::escape_xml_text(query.text));
  }
  std::vector<RemoteRef> out;
  // The offset counts hits across all folders, not per folder. With offset 300 and 280 hits in the
  // first folder, those 280 are passed over and 20 more in the second. The skipped items are still
  // fetched page by page.
  std::uint64_t skip = query.offset;
  for (const std::string& folder : folders) {
    std::uint32_t offset = 0;
    // At most kMaxSearchPages pages of one folder are read; the search then goes on with the next folder.
    for (std::size_t pages = 0; pages < kMaxSearchPages; ++pages) {
      // Built anew for each page, because the filter is moved into the call.
      ItemFilter filter;
      filter.query_string = query_element;
      auto page = co_await find_items_page(*session, folder, offset, 256, std::move(filter), kSearchStalled);
      if (!page) co_return fail(page.error());
      for (const xml::XmlElement& item : page->items) {
        if (skip > 0) {
          --skip;
          continue;
        }
        // Tested before adding, so the result never exceeds the limit, and a limit of 0 returns an
        // empty list at the first item after the skipped ones.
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
  // The fingerprint is both searched for and stored below, so a wrong one would make later imports
  // match the wrong message.
  if (!item.fingerprint_matches()) co_return fail(ProviderError::protocol("MIME fingerprint mismatch"));
  // Held over the searches and the creation, so that two imports of the same message cannot both
  // find it missing and both create it.
  auto gate = co_await write_gate_.lock();
  if (!gate) co_return fail(ProviderError::network("EWS request worker stopped"));
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  const std::string hex = quillpost_contracts::identity::fingerprint_to_hex(item.fingerprint);
  // A copy imported before (a retried import) carries the same fingerprint: it is answered, not
  // imported twice.
  auto existing = co_await find_item_by_property(*session, folder.remote_id, "Fingerprint", hex);
  if (!existing) co_return fail(existing.error());
  if (*existing)
    co_return quillpost_contracts::support::ImportOutcome::already_present(std::move(**existing));
  // The same message placed there by other means (another program, an earlier copy) is found by its
  // Message-ID and taken when its bytes are the ones being imported.
  auto parsed = quillpost_mime::parse_message(item.bytes(), folder, item.meta);
  if (!parsed) co_return fail(parsed.error());
  // A message without a Message-ID cannot be looked up this way and goes straight on to the
  // creation.
  if (parsed->message.message_id && !parsed->message.message_id->empty()) {
    // The id is searched in one form: x and <x> both become <x>.
    const std::string wanted = fmt::format("<{}>", xml::trim_angle_brackets(*parsed->message.message_id));
    auto same_id = co_await find_items_with_value(*session, folder.remote_id,
                                                  xml::field_uri_xml("message:InternetMessageId"), wanted);
    if (!same_id) co_return fail(same_id.error());
    for (const xml::XmlElement& candidate : *same_id) {
      auto ref = xml::single_response_item(account_, candidate);
      if (!ref) co_return fail(ref.error());
      // An error while reading a candidate ends the import. Going on could create a second copy of
      // a message that is already there.
      auto bytes = co_await fetch_raw_message(*ref);
      if (!bytes) co_return fail(bytes.error());
      // An equal Message-ID alone is not enough. A candidate with other bytes is passed over, and
      // if none matches the message is imported beside them.
      if (quillpost_contracts::identity::fingerprint_of(**bytes) == item.fingerprint) {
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
  // The same numbers and the same precedence as in set_flags: forwarded and answered together give
  // 104.
  const int verb = meta.flags.forwarded ? 104 : meta.flags.answered ? 102 : 0;
  // The message flags: read (1) and unsent (8).
  const int message_flags = (meta.flags.seen ? 1 : 0) + (meta.flags.draft ? 8 : 0);
  // These values go in with the creation: the message flags, the received time from the metadata,
  // the answered or forwarded state, and the fingerprint by which a retried import finds this
  // copy.
  std::string properties = fmt::format(
      "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"0x0E07\" PropertyType=\"Integer\"/><t:Value>{}"
      "</t:Value></t:ExtendedProperty>"
      "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"0x0E06\" "
      "PropertyType=\"SystemTime\"/><t:Value>{}"
      "</t:Value></t:ExtendedProperty>"
      "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"0x1081\" PropertyType=\"Integer\"/><t:Value>{}"
      "</t:Value></t:ExtendedProperty>{}",
      message_flags, xml::format_ews_datetime(meta.received_at), verb,
      xml::extended_property_xml("Fingerprint", hex));
  const std::string content =
      fmt::format("{}{}{}<t:Flag><t:FlagStatus>{}</t:FlagStatus></t:Flag>", mime_content_xml(item.bytes()),
                  categories, properties, meta.flags.flagged ? "Flagged" : "NotFlagged");
  // Everything travels in a single request, so the copy does not exist without its fingerprint. If
  // the answer is lost, the next attempt finds it at the first search and reports it as already
  // present.
  auto created = co_await create_item(*session, folder.remote_id, "Message", content, false);
  if (!created) co_return fail(created.error());
  co_return quillpost_contracts::support::ImportOutcome::imported(std::move(*created));
}

}  // namespace quillpost_ews
