// Changing a Microsoft mailbox: flags, moves, deletion into Deleted Items, discarding drafts, and the
// removal of a transferred source. Every request goes through `send_change`.

#include "quillpost_graph/graph_provider.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_graph {

// The patch and all references are checked before the first request, so a refused call changes
// nothing. The messages are then changed one by one, and a failure part way leaves the earlier
// ones changed.
qcp::ProviderFuture<void> GraphProvider::set_flags(std::vector<RemoteRef> messages, qcs::FlagsPatch patch) {
  auto self = shared_from_this();
  if (!full_access_) co_return std::unexpected(ProviderError::unsupported(kReadOnly));
  // Graph keeps no answered, forwarded, deleted or junk flag, and a draft cannot be turned into a message.
  const auto sets = [](const std::optional<bool>& v) { return v.value_or(false); };
  // Only a request to set one of these four flags is refused; clearing one passes, since Graph
  // never holds it. For `draft` it is the reverse: false is refused and true passes without adding
  // anything to the body. A patch of answered=false and seen=true therefore sends only isRead.
  if (sets(patch.answered) || sets(patch.forwarded) || sets(patch.deleted) || sets(patch.junk) ||
      patch.draft == std::optional<bool>(false))
    co_return std::unexpected(ProviderError::unsupported("Microsoft flag change"));
  for (const auto& message : messages)
    if (!owns(message)) co_return std::unexpected(invalid_response_error());
  nlohmann::json body = nlohmann::json::object();
  // Only the flags present in the patch enter the body, because a PATCH leaves the members it does
  // not name as they are. An absent `seen` is thus different from false, which marks the message
  // unread.
  if (patch.seen) body["isRead"] = *patch.seen;
  if (patch.flagged) body["flag"]["flagStatus"] = *patch.flagged ? "flagged" : "notFlagged";
  // Nothing to change counts as success and costs no request.
  if (body.empty()) co_return std::expected<void, ProviderError>{};
  for (const auto& message : messages) {
    // No change key is passed, so the update is sent without If-Match and applies whatever the
    // message's current version is. The body is passed by copy because each message needs it
    // again.
    QP_CO_AWAIT_CHECK(send_change("PATCH", path("me", "messages", message.remote_id), std::nullopt, body));
  }
  co_return std::expected<void, ProviderError>{};
}

// Returns one reference per message in the order given. Messages move one at a time, so a failure
// can leave the first ones already in the destination.
qcp::ProviderFuture<std::vector<RemoteRef>> GraphProvider::move_messages_to_folder(
    std::vector<RemoteRef> messages, RemoteRef destination) {
  auto self = shared_from_this();
  if (!full_access_) co_return std::unexpected(ProviderError::unsupported(kReadOnly));
  if (!owns(destination)) co_return std::unexpected(invalid_response_error());
  for (const auto& message : messages)
    if (!owns(message)) co_return std::unexpected(invalid_response_error());
  std::vector<RemoteRef> out;
  for (const auto& message : messages) {
    QP_CO_LET(auto state, get_message_state(message.remote_id));
    // A message already in the destination is reported as moved without a POST. This lets a call
    // that failed half way be repeated, and a message listed twice is moved only once.
    if (const auto* parent = member(state, "parentFolderId");
        parent && parent->is_string() && parent->get_ref<const std::string&>() == destination.remote_id) {
      out.push_back(message);
      continue;
    }
    nlohmann::json body = nlohmann::json::object();
    body["destinationId"] = destination.remote_id;
    // The id in the answer is compared as an optional, so an answer without a usable id fails as
    // well, although the service has accepted the move by then.
    QP_CO_LET(auto moved, send_change("POST", path("me", "messages", message.remote_id, "move"), std::nullopt,
                                      std::move(body)));
    // Identifiers are asked immutable, so the moved message keeps its id.
    if (non_empty_string(moved, "id") != message.remote_id)
      co_return std::unexpected(invalid_response_error());
    out.push_back(remote_ref(message.remote_id));
  }
  co_return out;
}

// Deleting is a move into Deleted Items, and permanent deletion is refused before any request is
// made.
qcp::ProviderFuture<void> GraphProvider::move_messages_to_deleted_items(std::vector<RemoteRef> messages,
                                                                        bool permanent) {
  auto self = shared_from_this();
  if (!full_access_) co_return std::unexpected(ProviderError::unsupported(kReadOnly));
  if (permanent) co_return std::unexpected(ProviderError::unsupported("Microsoft permanent deletion"));
  for (const auto& message : messages)
    if (!owns(message)) co_return std::unexpected(invalid_response_error());
  // The well-known name is first resolved to the folder's real id. The move compares the
  // destination with each message's parentFolderId, and the name would not match an id there.
  auto url = QP_CO_TRY(url_of(path("me", "mailFolders", "deleteditems")));
  QP_CO_LET(auto folder, get_json(with_query(std::move(url), "$select", "id")));
  auto id = non_empty_string(folder, "id");
  if (!id) co_return std::unexpected(invalid_response_error());
  // The references returned by the move are dropped; only success or failure matters to the
  // caller.
  QP_CO_AWAIT_CHECK(move_messages_to_folder(std::move(messages), remote_ref(std::move(*id))));
  co_return std::expected<void, ProviderError>{};
}

qcp::ProviderFuture<std::vector<RemoteRef>> GraphProvider::move_messages(std::vector<RemoteRef> messages,
                                                                         RemoteRef target) {
  auto self = shared_from_this();
  co_return co_await move_messages_to_folder(std::move(messages), std::move(target));
}

qcp::ProviderFuture<void> GraphProvider::delete_messages(std::vector<RemoteRef> messages, bool permanent) {
  auto self = shared_from_this();
  co_return co_await move_messages_to_deleted_items(std::move(messages), permanent);
}

qcp::ProviderFuture<void> GraphProvider::discard_drafts(std::vector<RemoteRef> drafts) {
  auto self = shared_from_this();
  if (!full_access_) co_return std::unexpected(ProviderError::unsupported(kReadOnly));
  // Every draft is checked before the first one is moved, so a single message that is no longer a
  // draft stops the whole call with nothing moved.
  for (const auto& draft : drafts) {
    if (!owns(draft)) co_return std::unexpected(invalid_response_error());
    QP_CO_LET(auto state, get_message_state(draft.remote_id));
    // A missing or non-boolean isDraft is treated like false, so a message is discarded only when
    // the service states that it is a draft.
    const auto* is_draft = member(state, "isDraft");
    // A draft sent in the meantime is mail now: nothing is discarded.
    if (!is_draft || !is_draft->is_boolean() || !is_draft->get<bool>())
      co_return std::unexpected(ProviderError::conflict());
  }
  co_return co_await move_messages_to_deleted_items(std::move(drafts), false);
}

// The source ends up in Deleted Items rather than being erased. Access and ownership are checked
// by the method it delegates to.
qcp::ProviderFuture<void> GraphProvider::delete_transferred_source(RemoteRef source) {
  auto self = shared_from_this();
  std::vector<RemoteRef> one;
  one.push_back(std::move(source));
  co_return co_await move_messages_to_deleted_items(std::move(one), false);
}

}  // namespace quillpost_graph
