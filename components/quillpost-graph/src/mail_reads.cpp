// Reading a Microsoft mailbox: folders, delta synchronisation, headers, reconciliation, state refresh,
// raw downloads and the migration inventory. These only read, so a read-only migration source serves them
// as well.

#include <deque>
#include <map>
#include <set>

#include "quillpost_graph/cursors.hpp"
#include "quillpost_graph/graph_provider.hpp"
#include "quillpost_graph/message_records.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_graph {

using quillpost_contracts::model::FolderRole;

namespace {

// Bounds the ids one call of `fetch_headers` or `reconcile_batch` accepts, as each id costs a
// request of its own. It also bounds an inventory page, which asks for 200 entries.
constexpr std::size_t kMostIds = 200;
// The distinct delta pages one synchronisation of a folder may read.
constexpr std::size_t kMostSyncPages = 10000;
// One listing of the folder tree ends within these (a mailbox holds far fewer folders).
constexpr std::uint64_t kMostFolderPages = 10000;
constexpr std::uint64_t kMostFolders = 100000;

// Pairs a name that Graph accepts in place of a folder id with the role that folder gets in
// `list_folders`.
struct WellKnown {
  std::string_view name;
  FolderRole role;
};
constexpr WellKnown kWellKnownFolders[] = {
    {"inbox", FolderRole::Inbox},        {"sentitems", FolderRole::Sent}, {"drafts", FolderRole::Drafts},
    {"deleteditems", FolderRole::Trash}, {"junkemail", FolderRole::Junk}, {"archive", FolderRole::Archive},
};

constexpr std::string_view kFolderSelect = "id,displayName,childFolderCount,totalItemCount,unreadItemCount";

// A count as Graph writes it: a non-negative integer without fraction, clamped to 32 bits; else 0.
std::uint32_t count_of(const nlohmann::json& folder, std::string_view name) {
  const auto* m = member(folder, name);
  // The JSON library reports unsigned numbers as integers too, so the negative test below has to
  // single out the signed ones. A missing member, a text or a 3.0 gives 0.
  if (!m || !(m->is_number_unsigned() || m->is_number_integer())) return 0;
  if (m->is_number_integer() && !m->is_number_unsigned() && m->get<std::int64_t>() < 0) return 0;
  // The value is known to be non-negative here, so reading it as unsigned is exact. 5000000000
  // becomes 4294967295 instead of wrapping round to 705032704.
  const auto value = m->get<std::uint64_t>();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFFull));
}

// A missing member or a number with a fraction counts as not positive, so `list_folders` does not
// descend into such a folder.
bool is_positive_integer(const nlohmann::json* m) {
  if (!m) return false;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>() > 0;
  if (m->is_number_integer()) return m->get<std::int64_t>() > 0;
  return false;
}

}  // namespace

// Picks the page a listing starts from: the first page without a token, otherwise the link stored
// in the cursor. Both `sync_folder` and `migration_inventory_page` resume through it, with cursors
// they wrote themselves using the same account, user and folder.
std::expected<Url, ProviderError> GraphProvider::resume_at(const std::optional<std::string>& token,
                                                           const RemoteRef& folder,
                                                           const Url& first_page) const {
  if (!token) return first_page;
  // A token is honoured only for the account, user and folder it was written for, and its link is
  // checked again before it is used.
  auto cursor = read_cursor(*token);
  // The cursor must be readable before its fields are compared. A mismatch is an error and not a
  // quiet restart from the first page, so the caller learns that its token does not fit.
  if (!cursor || cursor->account != account_ || cursor->user != user_id_ ||
      cursor->folder != folder.remote_id)
    return std::unexpected(invalid_response_error());
  return continuation_url(root_, cursor->url, first_page);
}

// Works in two phases. It first resolves the well-known names to ids, since the listing is matched
// to roles by id and not by display name. It then walks the tree breadth first, one folder level
// per queue entry, so a parent comes before its children in the result.
qcp::ProviderFuture<std::vector<qcs::RemoteFolder>> GraphProvider::list_folders() {
  auto self = shared_from_this();
  std::map<std::string, FolderRole> roles;
  for (const auto& known : kWellKnownFolders) {
    auto url = QP_CO_TRY(url_of(path("me", "mailFolders", std::string(known.name))));
    auto answer = co_await get_json(with_query(std::move(url), "$select", "id"));
    // A mailbox may lack one of these folders, such as the archive; that role is then left
    // unassigned. Any other failure ends the listing.
    if (!answer && answer.error().is(qcp::ProviderErrorKind::NotFound)) continue;
    auto folder = QP_CO_TRY(std::move(answer));
    auto id = non_empty_string(folder, "id");
    if (!id) co_return std::unexpected(invalid_response_error());
    roles[*id] = known.role;
  }

  // One listing still to be read. `parent` is unset for the top level, and `path` is the full path
  // of the parent, empty at the top.
  struct Entry {
    std::optional<std::string> parent;
    std::string path;
  };
  std::deque<Entry> queue;
  // The empty entry stands for the top level and starts the walk.
  queue.emplace_back();
  std::set<std::string> seen_folders;
  std::vector<qcs::RemoteFolder> out;
  // Pages of the whole listing: every level's next links count, so that no level's links can go on for
  // ever, whatever the service puts on a page.
  std::uint64_t pages = 0;
  while (!queue.empty()) {
    Entry entry = std::move(queue.front());
    queue.pop_front();
    std::vector<std::string> segments = path("me", "mailFolders");
    // The top level is read from me/mailFolders, and the children of a folder from
    // me/mailFolders/{id}/childFolders.
    if (entry.parent) {
      segments.push_back(*entry.parent);
      segments.emplace_back("childFolders");
    }
    auto first = QP_CO_TRY(url_of(segments));
    const Url first_page = with_query(std::move(first), "$top", "200", "$select", std::string(kFolderSelect));
    // Repeated links are looked for within one parent's listing, while `pages` and `seen_folders`
    // span the whole walk.
    std::set<std::string> seen_pages;
    Url page_url = first_page;
    for (;;) {
      // The limit is tested before the request, so 10000 pages can be read and the next one fails.
      // The call then returns an error and not a shortened list, which could pass for a complete
      // one.
      if (pages == kMostFolderPages)
        co_return std::unexpected(limit_error("mail folder list", kMostFolderPages, "pages"));
      if (!seen_pages.insert(page_url.href()).second) co_return std::unexpected(invalid_response_error());
      ++pages;
      QP_CO_LET(auto page, get_json(page_url));
      const auto* value = member(page, "value");
      if (page.empty() || !value || !value->is_array()) co_return std::unexpected(invalid_response_error());
      for (const auto& item : *value) {
        auto id = non_empty_string(item, "id");
        auto name = non_empty_string(item, "displayName");
        if (!id || !name) co_return std::unexpected(invalid_response_error());
        // The same folder twice (or a cycle in the tree) would make the walk endless.
        if (!seen_folders.insert(*id).second) co_return std::unexpected(invalid_response_error());
        if (out.size() == kMostFolders)
          co_return std::unexpected(limit_error("mail folder list", kMostFolders, "folders"));
        qcs::RemoteFolder folder;
        folder.remote = remote_ref(*id);
        if (entry.parent) folder.parent = remote_ref(*entry.parent);
        folder.name = *name;
        // A folder 2024 below Inbox gets the path Inbox/2024, and this path becomes the prefix for
        // its own children.
        folder.full_path = entry.path.empty() ? *name : entry.path + "/" + *name;
        folder.counts.total = count_of(item, "totalItemCount");
        folder.counts.unread = count_of(item, "unreadItemCount");
        if (auto role = roles.find(*id); role != roles.end()) folder.role = role->second;
        // Only folders that report children are queued, which saves a request for every leaf.
        if (is_positive_integer(member(item, "childFolderCount")))
          queue.push_back(Entry{*id, folder.full_path});
        out.push_back(std::move(folder));
      }
      const auto* next = member(page, "@odata.nextLink");
      if (!next) break;
      if (!next->is_string()) co_return std::unexpected(invalid_response_error());
      // The next link comes from the service, so it goes through `continuation_url` with this
      // level's first page before it is followed. `first_page` stays unchanged for that reason
      // while `page_url` advances.
      auto accepted = QP_CO_TRY(continuation_url(root_, next->get_ref<const std::string&>(), first_page));
      page_url = std::move(accepted);
    }
  }
  co_return out;
}

// Follows the delta links of one folder from the checkpoint, or from the start without one, until
// a page carries a delta link. That link becomes the new checkpoint. As nothing is returned on
// failure, the caller keeps its old checkpoint and can repeat the same call.
qcp::ProviderFuture<qcs::MailChanges> GraphProvider::sync_folder(RemoteRef folder,
                                                                 std::optional<std::string> checkpoint,
                                                                 quillpost_contracts::model::SyncWindow) {
  auto self = shared_from_this();
  if (!owns(folder)) co_return std::unexpected(invalid_response_error());
  auto first = QP_CO_TRY(url_of(path("me", "mailFolders", folder.remote_id, "messages", "delta")));
  const Url first_page = with_query(std::move(first), "$select", std::string(kEnvelopeSelect), "$top", "200");
  Url page_url = QP_CO_TRY(resume_at(checkpoint, folder, first_page));

  // The whole call is gathered before it answers: the last entry of an id decides, and any failure
  // answers nothing of what was read.
  std::map<std::string, qcs::RemoteMessage> present;
  std::set<std::string> removed;
  std::set<std::string> visited;
  for (;;) {
    // The link is added before the count is tested, so 10000 distinct pages may be read and the
    // next fails. A repeated link fails at once, since following it would go round in a circle.
    if (!visited.insert(page_url.href()).second || visited.size() > kMostSyncPages)
      co_return std::unexpected(invalid_response_error());
    QP_CO_LET(auto page, get_json(page_url));
    const auto* value = member(page, "value");
    if (!value || !value->is_array()) co_return std::unexpected(invalid_response_error());
    for (const auto& item : *value) {
      auto id = non_empty_string(item, "id");
      if (!id) co_return std::unexpected(invalid_response_error());
      // An id is kept in only one of `present` and `removed`. If it arrives as a message on page 1
      // and as removed on page 3, it ends in `removed` alone; in the opposite order, it ends in
      // `present` alone.
      if (member(item, "@removed")) {
        present.erase(*id);
        removed.insert(*id);
        continue;
      }
      removed.erase(*id);
      auto envelope = QP_CO_TRY(read_message_envelope(item, folder));
      // A later copy of the same message replaces the earlier one; a plain `insert` would keep the
      // outdated copy.
      present.insert_or_assign(*id, std::move(envelope));
    }
    const auto* next = member(page, "@odata.nextLink");
    const auto* delta = member(page, "@odata.deltaLink");
    if (next) {
      // A page either continues or ends the round. One carrying both links is refused, because it
      // would be unclear whether the changes are complete.
      if (delta || !next->is_string()) co_return std::unexpected(invalid_response_error());
      auto accepted = QP_CO_TRY(continuation_url(root_, next->get_ref<const std::string&>(), first_page));
      page_url = std::move(accepted);
      continue;
    }
    // The last page must bring a delta link. Without it there would be no checkpoint from which
    // the next synchronisation could go on.
    if (!delta || !delta->is_string() || delta->get_ref<const std::string&>().empty())
      co_return std::unexpected(invalid_response_error());
    auto accepted = QP_CO_TRY(continuation_url(root_, delta->get_ref<const std::string&>(), first_page));
    page_url = std::move(accepted);
    break;
  }

  qcs::MailChanges out;
  // Messages and removed ids come out sorted by id, the order of the containers, and not in the
  // order the service sent them.
  for (auto& [id, envelope] : present) out.messages.push_back(std::move(envelope));
  out.removed.assign(removed.begin(), removed.end());
  // `page_url` holds the accepted delta link at this point. Account, user and folder are stored
  // with it because `resume_at` refuses the cursor when one of them differs.
  out.checkpoint = write_cursor(Cursor{account_, user_id_, folder.remote_id, page_url.href()});
  co_return out;
}

// Returns the envelopes of those messages that are still in `folder`. Deleted and moved messages
// are left out without an error, so the result can be shorter than the request and must be matched
// by id, not by position.
qcp::ProviderFuture<std::vector<qcs::RemoteMessage>> GraphProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
  auto self = shared_from_this();
  if (!owns(folder) || messages.size() > kMostIds) co_return std::unexpected(invalid_response_error());
  std::vector<qcs::RemoteMessage> out;
  for (const auto& message : messages) {
    if (!owns(message)) co_return std::unexpected(invalid_response_error());
    auto url = QP_CO_TRY(url_of(path("me", "messages", message.remote_id)));
    auto answer = co_await get_json(with_query(std::move(url), "$select", std::string(kEnvelopeSelect)));
    if (!answer && answer.error().is(qcp::ProviderErrorKind::NotFound)) continue;
    auto item = QP_CO_TRY(std::move(answer));
    const auto* parent = member(item, "parentFolderId");
    // The folder is tested before the envelope is read, since the envelope is built for `folder`
    // and would place a moved message wrongly.
    if (!parent || !parent->is_string() || parent->get_ref<const std::string&>() != folder.remote_id)
      continue;
    if (non_empty_string(item, "id") != message.remote_id)
      co_return std::unexpected(invalid_response_error());
    auto envelope = QP_CO_TRY(read_message_envelope(item, folder));
    out.push_back(std::move(envelope));
  }
  co_return out;
}

// Answers each id in the order asked: an entry with a message if it lies in one of `folders`, or
// an entry without messages if it no longer exists. An empty optional means that this provider
// does not reconcile at all, which differs from an empty list.
qcp::ProviderFuture<std::optional<std::vector<qcs::ReconciledMessage>>> GraphProvider::reconcile_batch(
    std::vector<RemoteRef> folders, std::vector<std::string> remote_ids) {
  auto self = shared_from_this();
  // A migration source does not reconcile.
  if (!full_access_) co_return std::nullopt;
  if (remote_ids.size() > kMostIds) co_return std::unexpected(invalid_response_error());
  // A set drops duplicates, so a smaller size means that an id was given twice.
  if (std::set<std::string>(remote_ids.begin(), remote_ids.end()).size() != remote_ids.size())
    co_return std::unexpected(invalid_response_error());
  for (const auto& folder : folders)
    if (!owns(folder)) co_return std::unexpected(invalid_response_error());
  std::vector<qcs::ReconciledMessage> out;
  for (const auto& id : remote_ids) {
    // The ids arrive as plain strings and not as references, so `owns` cannot check them;
    // emptiness and length are tested here instead.
    if (id.empty() || id.size() > 4096) co_return std::unexpected(invalid_response_error());
    auto url = QP_CO_TRY(url_of(path("me", "messages", id)));
    auto answer = co_await get_json(with_query(std::move(url), "$select", std::string(kEnvelopeSelect)));
    if (!answer && answer.error().is(qcp::ProviderErrorKind::NotFound)) {
      // Only a definite not-found answer marks a message as gone. Other failures end the batch, so
      // a network fault is not mistaken for a deletion.
      qcs::ReconciledMessage gone;
      gone.remote_id = id;
      out.push_back(std::move(gone));
      continue;
    }
    auto item = QP_CO_TRY(std::move(answer));
    if (non_empty_string(item, "id") != id) co_return std::unexpected(invalid_response_error());
    const auto* parent = member(item, "parentFolderId");
    // Points into `folders`, which this coroutine owns and does not change, so the pointer stays
    // valid until the envelope is read.
    const RemoteRef* holder = nullptr;
    if (parent && parent->is_string()) {
      for (const auto& folder : folders)
        if (folder.remote_id == parent->get_ref<const std::string&>()) {
          holder = &folder;
          break;
        }
    }
    // A message that still exists outside every folder asked about fails the batch.
    if (!holder) co_return std::unexpected(ProviderError::conflict());
    auto envelope = QP_CO_TRY(read_message_envelope(item, *holder));
    qcs::ReconciledMessage found;
    found.remote_id = id;
    found.messages.push_back(std::move(envelope));
    out.push_back(std::move(found));
  }
  co_return out;
}

// Reads the small set of fields that the move, discard, refresh and locate methods decide on,
// without the message content. A missing message comes back as a not-found error.
qcp::ProviderFuture<nlohmann::json> GraphProvider::get_message_state(std::string id) {
  auto url = QP_CO_TRY(url_of(path("me", "messages", std::move(id))));
  co_return co_await get_json(with_query(std::move(url), "$select", std::string(kStateSelect)));
}

qcp::ProviderFuture<qcs::SharedBytes> GraphProvider::fetch_raw_message(RemoteRef message) {
  auto self = shared_from_this();
  if (!owns(message)) co_return std::unexpected(invalid_response_error());
  // The $value segment asks Graph for the message's raw MIME content instead of its JSON form.
  auto url = QP_CO_TRY(url_of(path("me", "messages", message.remote_id, "$value")));
  QP_CO_LET(auto bytes, get_bytes(std::move(url), kLargestDownload));
  co_return std::make_shared<const std::string>(std::move(bytes));
}

// The raw download and the state are separate requests, so the state is read both before and after
// the download. Only if the two agree do the bytes and the flags describe the same version;
// otherwise the caller gets a conflict and can try again.
qcp::ProviderFuture<qcs::MessageState> GraphProvider::refresh_message_state(RemoteRef message) {
  auto self = shared_from_this();
  if (!owns(message)) co_return std::unexpected(invalid_response_error());
  QP_CO_LET(auto before, get_message_state(message.remote_id));
  QP_CO_LET(auto raw, fetch_raw_message(message));
  QP_CO_LET(auto after, get_message_state(message.remote_id));
  // Both keys have to be present, since two missing keys would compare equal and prove nothing.
  const auto key_before = non_empty_string(before, "changeKey");
  const auto key_after = non_empty_string(after, "changeKey");
  if (!key_before || !key_after) co_return std::unexpected(invalid_response_error());
  // The message changed while it was being downloaded: the bytes and the state may not belong together.
  if (*key_before != *key_after || before != after) co_return std::unexpected(ProviderError::conflict());
  qcs::MessageState out;
  // From here on `before` and `after` are known to be equal, so it does not matter which one the
  // fields are taken from.
  auto received = QP_CO_TRY(read_date_time_field(before, "receivedDateTime"));
  out.received_at = received;
  const auto* categories = member(before, "categories");
  if (!categories) co_return std::unexpected(invalid_response_error());
  auto keywords = QP_CO_TRY(read_string_array(*categories));
  out.keywords = std::move(keywords);
  auto flags = QP_CO_TRY(read_flags(before));
  out.flags = flags;
  out.raw = std::move(raw);
  co_return out;
}

// The mail pass asks where a message it no longer finds lies. The interface's default would answer the
// folders of the message's state, which names none for this provider: a message still in a synchronised
// folder would be taken for one that left them and dropped from the store. The message's parent folder
// answers, from one state read, without downloading it.
qcp::ProviderFuture<std::vector<RemoteRef>> GraphProvider::locate_message(RemoteRef message) {
  auto self = shared_from_this();
  if (!owns(message)) co_return std::unexpected(invalid_response_error());
  QP_CO_LET(auto state, get_message_state(message.remote_id));
  std::vector<RemoteRef> held;
  // The list holds one folder at most and is empty if the state names no parent. A message that no
  // longer exists gives an error from the state read, not an empty list.
  if (auto parent = non_empty_string(state, "parentFolderId")) held.push_back(remote_ref(*parent));
  co_return held;
}

// Reads a single page per call and hands back a cursor for the next, so a long inventory can be
// continued across calls.
qcp::ProviderFuture<qcs::InventoryPage> GraphProvider::migration_inventory_page(
    RemoteRef folder, std::optional<std::string> token) {
  auto self = shared_from_this();
  if (!owns(folder)) co_return std::unexpected(invalid_response_error());
  auto first = QP_CO_TRY(url_of(path("me", "mailFolders", folder.remote_id, "messages")));
  const Url first_page = with_query(std::move(first), "$top", "200", "$select", "id");
  Url page_url = QP_CO_TRY(resume_at(token, folder, first_page));
  // The address is copied before `page_url` is moved into the request, as it is needed later for
  // comparison with the next link.
  const std::string fetched = page_url.href();
  QP_CO_LET(auto page, get_json(std::move(page_url)));
  const auto* value = member(page, "value");
  // The request asks for 200 entries, so a page with more than that is not an answer to it and is
  // refused.
  if (!value || !value->is_array() || value->size() > kMostIds)
    co_return std::unexpected(invalid_response_error());
  qcs::InventoryPage out;
  for (const auto& item : *value) {
    auto id = non_empty_string(item, "id");
    if (!id) co_return std::unexpected(invalid_response_error());
    out.items.push_back(remote_ref(std::move(*id)));
  }
  if (const auto* next = member(page, "@odata.nextLink")) {
    if (!next->is_string()) co_return std::unexpected(invalid_response_error());
    auto accepted = QP_CO_TRY(continuation_url(root_, next->get_ref<const std::string&>(), first_page));
    // A link back to the page just read would repeat it for ever.
    if (accepted.href() == fetched) co_return std::unexpected(invalid_response_error());
    // The cursor is set only if the page had a next link; a result without one is the end of the
    // inventory.
    out.next_cursor = write_cursor(Cursor{account_, user_id_, folder.remote_id, accepted.href()});
  }
  co_return out;
}

}  // namespace quillpost_graph
