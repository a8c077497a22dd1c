// The mail interface of the Exchange provider: flags, keywords, moves, copies and deletion.

#include <fmt/format.h>
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "mail_support.hpp"
#include "provider_results.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_ews/calendar_xml.hpp"
#include "quillpost_ews/mail_requests.hpp"
#include "quillpost_ews/messages.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/base64.hpp"

namespace quillpost_ews {

using namespace mail_support;

// ---------------------------------------------------------------------------------------------
// State changes

quillpost_contracts::provider::ProviderFuture<void> EwsProvider::set_flags(
    std::vector<RemoteRef> messages, quillpost_contracts::support::FlagsPatch patch) {
  // The whole list is checked before a session is taken, so one reference that fails owns()
  // rejects the call while nothing has been written yet.
  for (const RemoteRef& message : messages) {
    if (!owns(message)) co_return denied();
  }
  // Only setting these two flags is refused. A patch that carries deleted=false or junk=false
  // passes and adds nothing to the update.
  if (patch.deleted.value_or(false) || patch.junk.value_or(false)) {
    co_return fail(
        ProviderError::unsupported("Use draft, delete or move operations for these Exchange flags"));
  }
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  // Messages are handled one after another, each with its own read and write. When the third one
  // fails, the first two keep their new flags, and the caller gets just the error.
  for (const RemoteRef& message : messages) {
    auto item = co_await fetch_item(*session, message);
    if (!item) co_return fail(item.error());
    // The draft flag is compared, not written. Asking for the state the item already has is
    // accepted, and an item without an IsDraft element counts as not a draft.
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
    // Answered and forwarded share one stored number, so writing either rewrites both. The flag
    // the patch leaves out is therefore taken from the item just read.
    if (patch.answered || patch.forwarded) {
      auto state = xml::read_message_state(*item);
      if (!state) co_return fail(state.error());
      const bool answered = patch.answered.value_or(state->flags.answered);
      const bool forwarded = patch.forwarded.value_or(state->flags.forwarded);
      // Forwarded wins when both hold. A patch with answered=true on an already forwarded message
      // gives 104 again, while forwarded=false on a message read as forwarded but not answered
      // gives 0.
      const int verb = forwarded ? 104 : answered ? 102 : 0;
      changes += fmt::format(
          "<t:SetItemField><t:ExtendedFieldURI PropertyTag=\"0x1081\" PropertyType=\"Integer\"/><t:Message>"
          "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"0x1081\" "
          "PropertyType=\"Integer\"/><t:Value>{}"
          "</t:Value></t:ExtendedProperty></t:Message></t:SetItemField>",
          verb);
    }
    // An empty patch, or one that just confirms the draft state, ends here for this message and
    // sends no update.
    if (changes.empty()) continue;
    auto target = update_target(account_, message, *item);
    if (!target) co_return fail(target.error());
    auto updated = co_await send_update(*session, std::move(*target), changes, false);
    if (!updated) co_return fail(updated.error());
  }
  co_return Result<void>{};
}

// The server replaces the category list as a whole, so the present keywords are read, merged in
// memory with both lists and written back in full.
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
    // Additions come before removals, so a keyword named in both lists ends up absent. With {a, b}
    // stored, add {c} and remove {a, c}, the result is {b}. Removing a keyword that is not there
    // changes nothing.
    categories.insert(add.begin(), add.end());
    for (const std::string& gone : remove) categories.erase(gone);
    // An emptied set is written as the deletion of the field, and otherwise the merged set
    // replaces it. The update is sent even when the merge changed nothing.
    std::string change = "<t:DeleteItemField><t:FieldURI FieldURI=\"item:Categories\"/></t:DeleteItemField>";
    if (!categories.empty()) change = set_message_field("item:Categories", categories_xml(categories));
    auto target = update_target(account_, message, *item);
    if (!target) co_return fail(target.error());
    auto updated = co_await send_update(*session, std::move(*target), change, false);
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
  // One reference per message, in the order of the input. On an error the references gathered so
  // far are not returned, so a caller repeats the whole list and relies on the remembered moves
  // below.
  std::vector<RemoteRef> out;
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  for (const RemoteRef& message : messages) {
    // Copies skip this lookup because the source stays in place: repeating a copy makes a further
    // copy.
    if (!copy) {
      // A message moved to this target by an earlier call that failed later in its list: its old id is gone
      // from the server, so a request would fail with NotFound on every replay of the list.
      std::lock_guard lock(moved_mutex_);
      // The key joins both ids, so a message moved to one folder is not answered with that result
      // when another target is asked for.
      auto known = moved_.find(message.remote_id + '\n' + target.remote_id);
      if (known != moved_.end()) {
        out.push_back(known->second);
        continue;
      }
    }
    auto request = xml::move_copy_request(message.remote_id, target.remote_id, copy);
    if (!request) co_return fail(request.error());
    auto reply = co_await transport::send_with_retries((*session)->transport, std::move(*request));
    if (!reply) co_return fail(reply.error());
    auto moved =
        single_item_id(account_, *reply, copy ? "CopyItemResponseMessage" : "MoveItemResponseMessage");
    if (!moved) co_return fail(moved.error());
    if (!copy) {
      // The mutex is held just around the map access, here and in the lookup above. Each scope
      // closes before the next co_await, so no lock is carried across a suspension.
      std::lock_guard lock(moved_mutex_);
      // Keeps the map bounded. A move whose entry was dropped is sent to the server again when its
      // list is replayed.
      if (moved_.size() >= kMaxRememberedMoves) moved_.erase(moved_.begin());
      moved_.insert_or_assign(message.remote_id + '\n' + target.remote_id, *moved);
    }
    // This must stay after the insertion above, which copies the reference; moving it out first
    // would store an emptied one.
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
    // A message that is already gone counts as deleted. A list that failed halfway can thus be
    // sent again: the ids removed the first time answer NotFound and the loop goes on to the rest.
    if (!checked && !checked.error().is(ProviderErrorKind::NotFound)) co_return fail(checked.error());
  }
  co_return Result<void>{};
}

}  // namespace quillpost_ews
