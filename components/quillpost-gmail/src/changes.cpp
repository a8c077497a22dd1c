// Message changes: flags, keywords, moves, copies and Trash are all label changes in Gmail; only permanent
// deletion removes messages, and only messages already in Trash.

#include <set>

#include "quillpost_gmail/provider.hpp"
#include "quillpost_platform/result.hpp"
#include "shared.hpp"

namespace quillpost_gmail {

namespace qc = quillpost_contracts;
using detail::cancelled;
using qc::provider::AuthError;
using qc::provider::ProviderErrorKind;
using transport::GoogleApi;

namespace {

// Turns each requested change into one set of labels to add and one to remove, and sends both
// through batch_modify. Flags, keywords, moves, copies and ordinary deletion all end there.
// Permanent deletion takes its own path: delete_permanently first reads the messages to confirm
// that they are in Trash, then deletes them one by one, and empty_trash_recursively feeds it one
// page of the Trash listing at a time. set_keywords and delete_permanently hold change_lock_ while
// they work; emptying Trash takes it anew for each page.
constexpr std::size_t kBatchSize = 1000;
// With at most 100 messages to a page, this bounds one emptying of Trash at 100,000 messages.
constexpr std::size_t kTrashCycles = 1000;

}  // namespace

// Every reference is checked before the first request, so one bad reference means that nothing
// changes. An empty list succeeds without a request. When a later batch fails, the batches before
// it stay applied.
Future<void> GmailProvider::batch_modify(std::vector<RemoteRef> messages, std::vector<std::string> add,
                                         std::vector<std::string> remove) {
  for (const auto& message : messages) {
    QP_CO_CHECK(check_ref(message));
  }
  // Works in slices of kBatchSize: 2500 messages go out as 1000, 1000 and 500, the last slice cut
  // short by the std::min below.
  for (std::size_t start = 0; start < messages.size(); start += kBatchSize) {
    Json ids = Json::array();
    for (std::size_t i = start; i < std::min(messages.size(), start + kBatchSize); ++i)
      ids.push_back(messages[i].remote_id);
    transport::GoogleRequest request;
    request.method = "POST";
    request.path = {"messages", "batchModify"};
    // The label lists are copied because each slice sends them again; the ids are built afresh for
    // each slice and can be moved.
    request.body = Json{{"ids", std::move(ids)}, {"addLabelIds", add}, {"removeLabelIds", remove}};
    QP_CO_AWAIT_CHECK(transport::send_request(&transport(), std::move(request)));
  }
  co_return Result<void>();
}

// Errors: Unsupported "Changing the Gmail draft flag directly"; those of the label lookups and of
// batch_modify.
Future<void> GmailProvider::set_flags(std::vector<RemoteRef> messages, qc::support::FlagsPatch patch) {
  // The draft flag cannot be changed here, but a patch that names the value a message already has
  // is let through. That costs one fetch per message, and the first message that differs refuses
  // the whole patch before any label is touched.
  if (patch.draft) {
    for (const auto& message : messages) {
      QP_CO_CHECK(check_ref(message));
      QP_CO_LET(auto resource, fetch_message(message.remote_id, "metadata"));
      if (label_flags(resource).draft != *patch.draft)
        co_return std::unexpected(ProviderError::unsupported("Changing the Gmail draft flag directly"));
    }
  }
  std::vector<std::string> add;
  std::vector<std::string> remove;
  // An unset value leaves its label alone. set_adds says whether the label stands for true: seen =
  // true removes UNREAD and seen = false adds it, while flagged = true adds STARRED.
  const auto place = [&](const std::optional<bool>& value, std::string label, bool set_adds) {
    if (!value) return;
    (*value == set_adds ? add : remove).push_back(std::move(label));
  };
  place(patch.seen, "UNREAD", false);
  place(patch.flagged, "STARRED", true);
  place(patch.deleted, "TRASH", true);
  place(patch.junk, "SPAM", true);
  std::vector<std::pair<std::optional<bool>, std::string_view>> user_flags;
  user_flags.emplace_back(patch.answered, kAnsweredLabel);
  user_flags.emplace_back(patch.forwarded, kForwardedLabel);
  // Answered and forwarded have no fixed label id as the flags above do, so their names must first
  // be resolved to ids.
  for (const auto& [value, name] : user_flags) {
    if (!value) continue;
    // Created when missing only to set the flag; Gmail's refusal of a label another change made meanwhile
    // is the answer.
    std::vector<std::string> names{std::string(name)};
    QP_CO_LET(auto resolved, resolve_label_ids(std::move(names), *value));
    auto& target = *value ? add : remove;
    target.insert(target.end(), resolved.begin(), resolved.end());
  }
  co_return co_await batch_modify(std::move(messages), std::move(add), std::move(remove));
}

// The guard lives until the coroutine returns, so the lookups, which may create labels, and the
// change itself run as one step towards other holders of the lock. Missing labels are created only
// for keywords being added; one being removed never brings a label into being.
Future<void> GmailProvider::set_keywords(std::vector<RemoteRef> messages, std::vector<std::string> add,
                                         std::vector<std::string> remove) {
  auto guard = co_await change_lock_.lock();
  if (!guard) co_return std::unexpected(cancelled());
  QP_CO_LET(auto add_ids, resolve_label_ids(std::move(add), true));
  QP_CO_LET(auto remove_ids, resolve_label_ids(std::move(remove), false));
  co_return co_await batch_modify(std::move(messages), std::move(add_ids), std::move(remove_ids));
}

Future<std::vector<RemoteRef>> GmailProvider::move_messages(std::vector<RemoteRef>, RemoteRef) {
  co_return std::unexpected(ProviderError::unsupported("Gmail moves require an explicit source folder"));
}

// Works out the label change from the pair of folders. The messages keep their ids, so the
// references returned name the same messages as those passed in.
Future<std::vector<RemoteRef>> GmailProvider::move_messages_from(std::vector<RemoteRef> messages,
                                                                 RemoteRef source, RemoteRef target) {
  QP_CO_CHECK(check_ref(source));
  QP_CO_CHECK(check_ref(target));
  std::vector<std::string> add;
  std::vector<std::string> remove;
  const std::string& from = source.remote_id;
  const std::string& to = target.remote_id;
  // All Mail has no label to add, so moving there means taking off INBOX, and also SPAM or TRASH
  // when the message comes from one of them. Any other source label stays on the message.
  if (to == kAllMail) {
    remove.push_back("INBOX");
    if (from == "SPAM" || from == "TRASH") remove.push_back(from);
  } else if (to == "SPAM" || to == "TRASH") {
    // INBOX goes whatever the source was; another source label is kept.
    remove.push_back("INBOX");
    add.push_back(to);
  } else {
    // INBOX to a label L removes INBOX and adds L. From All Mail there is no label to remove, and
    // with equal source and target the test keeps the same label from being both added and
    // removed.
    if (from != kAllMail && from != to) remove.push_back(from);
    add.push_back(to);
  }
  std::vector<RemoteRef> moved;
  // Must come before the call below, which moves the messages away.
  for (const auto& message : messages) moved.push_back(ref(message.remote_id));
  QP_CO_AWAIT_CHECK(batch_modify(std::move(messages), std::move(add), std::move(remove)));
  co_return moved;
}

// A copy is one more label on the same message, so the references returned carry the original ids
// and a later deletion of the "copy" acts on the original.
Future<std::vector<RemoteRef>> GmailProvider::copy_messages(std::vector<RemoteRef> messages,
                                                            RemoteRef target) {
  QP_CO_CHECK(check_ref(target));
  if (target.remote_id == kAllMail)
    co_return std::unexpected(ProviderError::unsupported("Copying to All Mail"));
  std::vector<RemoteRef> copies;
  for (const auto& message : messages) copies.push_back(ref(message.remote_id));
  QP_CO_AWAIT_CHECK(
      batch_modify(std::move(messages), transport::list_of(target.remote_id), transport::list_of()));
  co_return copies;
}

// Without permanent, the messages only gain the TRASH label, and their other labels are not
// touched by this request.
Future<void> GmailProvider::delete_messages(std::vector<RemoteRef> messages, bool permanent) {
  if (!permanent)
    co_return co_await batch_modify(std::move(messages), transport::list_of("TRASH"), transport::list_of());
  co_return co_await delete_permanently(std::move(messages));
}

// Errors: Protocol "Select between 1 and 256 messages"; the full-access check's; Conflict for a message
// that is not in Trash (nothing deleted then); the requests'.
Future<void> GmailProvider::delete_permanently(std::vector<RemoteRef> messages) {
  if (messages.empty() || messages.size() > 256)
    co_return std::unexpected(protocol_error("Select between 1 and 256 messages"));
  QP_CO_AWAIT_CHECK(transport::require_full_access(&transport()));
  auto guard = co_await change_lock_.lock();
  if (!guard) co_return std::unexpected(cancelled());
  for (const auto& message : messages) {
    QP_CO_CHECK(check_ref(message));
  }
  std::vector<std::string> doomed;
  // First pass: only reads. No message is deleted until each one has been found in Trash or found
  // to be gone already.
  for (const auto& message : messages) {
    transport::QueryPairs query;
    query.emplace_back("format", "minimal");
    query.emplace_back("fields", "id,labelIds");
    auto found = co_await transport::get_json(
        &transport(), GoogleApi::Gmail, transport::list_of("messages", message.remote_id), std::move(query));
    if (!found) {
      // A message that no longer exists counts as done, so a call repeated after a partial failure
      // can finish the rest.
      if (found.error().is(ProviderErrorKind::NotFound)) continue;
      co_return std::unexpected(std::move(found.error()));
    }
    std::string id = detail::id_of(*found);
    if (id.empty()) co_return std::unexpected(protocol_error("Incomplete Google response"));
    if (id != message.remote_id || !label_flags(*found).deleted)
      co_return std::unexpected(ProviderError::conflict());
    doomed.push_back(id);
  }
  // Second pass. NotFound here means that the message vanished after the first pass, which is the
  // result wanted. Any other error stops the loop, with the ids before it already deleted.
  for (const auto& id : doomed) {
    transport::GoogleRequest request;
    request.method = transport::kHttpDelete;
    request.path = {"messages", id};
    auto deleted = co_await transport::send_request(&transport(), std::move(request));
    if (!deleted && !deleted.error().is(ProviderErrorKind::NotFound))
      co_return std::unexpected(std::move(deleted.error()));
  }
  co_return Result<void>();
}

// Once transferred, the source goes to Trash rather than being deleted for good.
Future<void> GmailProvider::delete_transferred_source(RemoteRef source) {
  std::vector<RemoteRef> messages;
  messages.push_back(std::move(source));
  co_return co_await delete_messages(std::move(messages), false);
}

// Errors: Auth(PermissionDenied) for a folder other than Trash; the full-access check's; Protocol "Oversized
// Google Trash page", "Incomplete Google Trash inventory", "Google Trash emptying exceeded its bounded
// inventory; synchronize and retry"; Conflict for a message listed twice; the deletions'.
Future<void> GmailProvider::empty_trash_recursively(RemoteRef trash) {
  QP_CO_CHECK(check_ref(trash));
  if (trash.remote_id != "TRASH") co_return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  QP_CO_AWAIT_CHECK(transport::require_full_access(&transport()));
  // Kept across all pages: an id listed again after its deletion ends the run with Conflict
  // instead of looping over the same messages.
  std::set<std::string> seen;
  for (std::size_t cycle = 1;; ++cycle) {
    // No page token is sent. Each cycle asks for the first page again, because the messages of the
    // page before have been deleted.
    transport::QueryPairs query;
    query.emplace_back("labelIds", "TRASH");
    query.emplace_back("includeSpamTrash", "true");
    query.emplace_back("maxResults", "100");
    query.emplace_back("fields", "messages(id),nextPageToken");
    QP_CO_LET(auto page, transport::get_json(&transport(), GoogleApi::Gmail, transport::list_of("messages"),
                                             std::move(query)));
    const Json* messages = nullptr;
    if (page.is_object()) {
      if (auto m = page.find("messages"); m != page.end() && m->is_array() && !m->empty()) messages = &*m;
    }
    // An empty page ends the work, but only when it offers no further page; a token beside an
    // empty page means that messages may remain, so success is not reported.
    if (!messages) {
      if (page.is_object()) {
        if (auto next = page.find("nextPageToken");
            next != page.end() && next->is_string() && !next->get_ref<const std::string&>().empty())
          co_return std::unexpected(protocol_error("Incomplete Google Trash inventory"));
      }
      co_return Result<void>();
    }
    // Holding the page to the 100 asked for also keeps it within the 256 that delete_permanently
    // accepts.
    if (messages->size() > 100) co_return std::unexpected(protocol_error("Oversized Google Trash page"));
    std::vector<RemoteRef> refs;
    for (const auto& message : *messages) {
      std::string id = detail::id_of(message);
      if (id.empty()) co_return std::unexpected(protocol_error("Incomplete Google response"));
      if (!seen.insert(id).second) co_return std::unexpected(ProviderError::conflict());
      refs.push_back(ref(id));
    }
    QP_CO_AWAIT_CHECK(delete_permanently(std::move(refs)));
    // Tested after the deletion, so the thousandth page is still removed before the error is
    // returned.
    if (cycle >= kTrashCycles)
      co_return std::unexpected(
          protocol_error("Google Trash emptying exceeded its bounded inventory; synchronize and retry"));
  }
}

}  // namespace quillpost_gmail
