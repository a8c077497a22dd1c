// Folder synchronisation: a paged scan of the folder when there is no usable state, otherwise one pass
// through Gmail's history since the stored history id. The state lives in the provider's state rows; the
// engine keeps only the "g1:" token that names it.

#include <algorithm>
#include <set>

#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_gmail/provider.hpp"
#include "quillpost_platform/result.hpp"
#include "shared.hpp"

namespace quillpost_gmail {

namespace qc = quillpost_contracts;
using qc::provider::ProviderErrorKind;
using transport::GoogleApi;

namespace {

constexpr std::size_t kMaxFolderIds = 100'000;
constexpr std::size_t kMaxPageIds = 200;

// The stored state of one folder's synchronisation.
struct Checkpoint {
  std::string folder;
  std::set<std::string> ids;
  std::string history;
  std::optional<std::uint16_t> window;
  std::optional<std::string> page;
  bool scanning = false;
  std::set<std::string> old_ids;
  std::optional<std::int64_t> after;
  std::optional<qc::DateTime> cutoff;
};

Json to_json(const Checkpoint& c) {
  Json out = Json::object();
  out["folder"] = c.folder;
  out["ids"] = Json(std::vector<std::string>(c.ids.begin(), c.ids.end()));
  out["history"] = c.history;
  out["window"] = c.window ? Json(*c.window) : Json(nullptr);
  out["page"] = c.page ? Json(*c.page) : Json(nullptr);
  out["scanning"] = c.scanning;
  out["old_ids"] = Json(std::vector<std::string>(c.old_ids.begin(), c.old_ids.end()));
  out["after"] = c.after ? Json(*c.after) : Json(nullptr);
  out["cutoff"] = c.cutoff ? Json(qc::json::format_date_time(*c.cutoff)) : Json(nullptr);
  return out;
}

std::optional<std::set<std::string>> read_id_set(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& id : value) {
    if (!id.is_string()) return std::nullopt;
    out.insert(id.get<std::string>());
  }
  return out;
}

std::optional<Checkpoint> from_json(const Json& stored) {
  static constexpr std::string_view kNames[] = {"folder",   "ids",     "history", "window", "page",
                                                "scanning", "old_ids", "after",   "cutoff"};
  Json object = stored;
  if (stored.is_array()) {
    if (stored.size() != std::size(kNames)) return std::nullopt;
    object = Json::object();
    for (std::size_t i = 0; i < stored.size(); ++i) object[std::string(kNames[i])] = stored[i];
  }
  if (!object.is_object()) return std::nullopt;
  Checkpoint c;
  auto folder = object.find("folder");
  auto ids = object.find("ids");
  auto history = object.find("history");
  if (folder == object.end() || !folder->is_string() || ids == object.end() || history == object.end() ||
      !history->is_string())
    return std::nullopt;
  c.folder = folder->get<std::string>();
  c.history = history->get<std::string>();
  auto id_set = read_id_set(*ids);
  if (!id_set) return std::nullopt;
  c.ids = std::move(*id_set);
  if (auto w = object.find("window"); w != object.end() && !w->is_null()) {
    if (!w->is_number_unsigned() || *w > 65535) return std::nullopt;
    c.window = w->get<std::uint16_t>();
  }
  if (auto p = object.find("page"); p != object.end() && !p->is_null()) {
    if (!p->is_string()) return std::nullopt;
    c.page = p->get<std::string>();
  }
  if (auto s = object.find("scanning"); s != object.end()) {
    if (!s->is_boolean()) return std::nullopt;
    c.scanning = s->get<bool>();
  }
  if (auto o = object.find("old_ids"); o != object.end()) {
    auto old = read_id_set(*o);
    if (!old) return std::nullopt;
    c.old_ids = std::move(*old);
  }
  if (auto a = object.find("after"); a != object.end() && !a->is_null()) {
    if (!a->is_number_integer()) return std::nullopt;
    c.after = a->get<std::int64_t>();
  }
  if (auto t = object.find("cutoff"); t != object.end() && !t->is_null()) {
    if (!t->is_string()) return std::nullopt;
    auto parsed = qc::json::parse_date_time(t->get<std::string>());
    if (!parsed) return std::nullopt;
    c.cutoff = *parsed;
  }
  return c;
}

// The parts of one synchronisation call that stay fixed while it runs.
struct FolderScope {
  RemoteRef folder;
  std::string baseline_key;
  std::string history_id;
  std::optional<std::uint16_t> window;
  std::optional<qc::DateTime> cutoff;
  bool bounded = false;
  std::int64_t now_seconds = 0;
};

// The checkpoint one call advances, the messages it reads and what it reports.
struct FolderWork {
  Checkpoint checkpoint;
  std::vector<std::string> to_fetch;
  qc::support::MailChanges changes;
};

// The stored checkpoint when it still describes this folder and window. Errors: Protocol "Invalid Gmail
// checkpoint"; Conflict for a bounded call against another folder, window or a later cutoff.
Result<std::optional<Checkpoint>> usable_checkpoint(const std::optional<Json>& stored,
                                                    const RemoteRef& folder,
                                                    std::optional<std::uint16_t> window,
                                                    const std::optional<qc::DateTime>& cutoff) {
  std::optional<Checkpoint> checkpoint;
  if (stored) {
    checkpoint = from_json(*stored);
    if (!checkpoint) return std::unexpected(protocol_error("Invalid Gmail checkpoint"));
  }
  if (cutoff && checkpoint) {
    if (checkpoint->folder != folder.remote_id || checkpoint->window != window || !checkpoint->cutoff ||
        *cutoff < *checkpoint->cutoff)
      return std::unexpected(ProviderError::conflict());
  }
  if (checkpoint && (checkpoint->folder != folder.remote_id || checkpoint->window != window))
    checkpoint.reset();
  return checkpoint;
}

// The mailbox's current history id from its profile. Errors: Protocol "Incomplete Google response".
Result<std::string> read_history_id(const Json& profile) {
  std::string history_id;
  if (profile.is_object()) {
    if (auto h = profile.find("historyId"); h != profile.end() && h->is_string())
      history_id = h->get<std::string>();
  }
  if (history_id.empty()) return std::unexpected(protocol_error("Incomplete Google response"));
  return history_id;
}

// A checkpoint that starts over at the current history id: a scan when `scanning`, else the folder as
// `old_set` holds it.
Checkpoint fresh_checkpoint(const FolderScope& scope, const std::optional<Checkpoint>& previous,
                            bool scanning, std::set<std::string> old_set) {
  Checkpoint c;
  c.folder = scope.folder.remote_id;
  if (!scanning) c.ids = old_set;
  c.history = scope.history_id;
  c.window = scope.window;
  c.scanning = scanning;
  c.old_ids = std::move(old_set);
  c.cutoff = scope.cutoff;
  if (scope.bounded) {
    c.after = (previous && previous->after) ? *previous->after : scope.cutoff->unix_seconds - 1;
  } else if (scope.window) {
    c.after = scope.now_seconds - std::int64_t{*scope.window} * 86'400;
  }
  return c;
}

// The ids of the messages a list of history records names, in order and each once. Errors: Protocol
// "Incomplete Google response".
Result<std::vector<std::string>> changed_message_ids(const std::vector<Json>& records) {
  std::set<std::string> changed;
  for (const auto& record : records) {
    if (!record.is_object()) continue;
    auto messages = record.find("messages");
    if (messages == record.end() || !messages->is_array()) continue;
    for (const auto& message : *messages) {
      std::string id = detail::id_of(message);
      if (id.empty()) return std::unexpected(protocol_error("Incomplete Google response"));
      changed.insert(std::move(id));
    }
  }
  return std::vector<std::string>(changed.begin(), changed.end());
}

// What this call does: a fresh scan (remembering the last baseline), the rest of a scan, or the changes
// Gmail's history lists since the checkpoint (a fresh scan when that history has expired). Errors:
// Protocol "Invalid Gmail baseline", those of `changed_message_ids`, the requests' and the store's.
Future<FolderWork> plan_work(GmailProvider* provider, FolderScope scope,
                             std::optional<Checkpoint> checkpoint) {
  FolderWork work;
  if (!checkpoint) {
    QP_CO_LET(auto baseline, provider->state().load_state(scope.baseline_key));
    std::set<std::string> old_set;
    if (baseline) {
      auto ids = read_id_set(*baseline);
      if (!ids) co_return std::unexpected(protocol_error("Invalid Gmail baseline"));
      old_set = std::move(*ids);
    }
    work.checkpoint = fresh_checkpoint(scope, checkpoint, true, std::move(old_set));
    co_return work;
  }
  if (checkpoint->scanning) {
    work.checkpoint = *checkpoint;
    work.checkpoint.scanning = true;
    co_return work;
  }
  QP_CO_AWAIT_CHECK(provider->state().write_state(
      scope.baseline_key, Json(std::vector<std::string>(checkpoint->ids.begin(), checkpoint->ids.end()))));
  transport::PageRequest request;
  request.path = {"history"};
  request.query = {{"startHistoryId", checkpoint->history}, {"maxResults", "500"}};
  request.items_key = "history";
  auto records = co_await transport::list_all_pages(&provider->transport(), std::move(request));
  if (!records) {
    if (!records.error().is(ProviderErrorKind::NotFound))
      co_return std::unexpected(std::move(records.error()));
    // The history id has expired: scan the folder again, remembering what it held.
    work.checkpoint = fresh_checkpoint(scope, checkpoint, true, checkpoint->ids);
    co_return work;
  }
  work.to_fetch = QP_CO_TRY(changed_message_ids(*records));
  work.checkpoint = fresh_checkpoint(scope, checkpoint, false, checkpoint->ids);
  co_return work;
}

// The listing query for the next page of a scan: the folder's label (none for the pseudo folders), the
// search filter and the page token.
transport::QueryPairs scan_query(const std::string& folder, const Checkpoint& work) {
  transport::QueryPairs query{{"maxResults", "50"}, {"includeSpamTrash", "true"}};
  const bool pseudo = folder == kAllMail || folder == kAnyMessage;
  if (!pseudo) query.emplace_back("labelIds", folder);
  const bool unfiltered = folder == "SPAM" || folder == "TRASH" || folder == kAnyMessage;
  std::string filter = unfiltered ? "" : "-in:trash -in:spam";
  if (work.after) filter += " after:" + std::to_string(*work.after);
  if (!filter.empty()) query.emplace_back("q", filter);
  if (work.page) query.emplace_back("pageToken", *work.page);
  return query;
}

// Takes one listing page into the scan: its ids join the folder, and the scan moves to the next page or
// ends. Answers the page's ids. Errors: Protocol "Incomplete Google response", "Gmail returned an oversized
// synchronization page", "Gmail folder exceeds the safe synchronization limit", "Google pagination did not
// advance".
Result<std::vector<std::string>> take_scan_page(Checkpoint& work, const Json& page) {
  std::vector<std::string> page_ids;
  if (page.is_object()) {
    if (auto messages = page.find("messages"); messages != page.end() && messages->is_array()) {
      for (const auto& message : *messages) {
        std::string id = detail::id_of(message);
        if (id.empty()) return std::unexpected(protocol_error("Incomplete Google response"));
        page_ids.push_back(std::move(id));
      }
    }
  }
  if (page_ids.size() > kMaxPageIds)
    return std::unexpected(protocol_error("Gmail returned an oversized synchronization page"));
  work.ids.insert(page_ids.begin(), page_ids.end());
  if (work.ids.size() > kMaxFolderIds)
    return std::unexpected(protocol_error("Gmail folder exceeds the safe synchronization limit"));
  std::string next;
  if (page.is_object()) {
    if (auto n = page.find("nextPageToken"); n != page.end() && n->is_string()) next = n->get<std::string>();
  }
  if (!next.empty() && work.page && next == *work.page)
    return std::unexpected(protocol_error("Google pagination did not advance"));
  if (!next.empty()) {
    work.page = next;
  } else {
    work.page.reset();
    work.scanning = false;
  }
  return page_ids;
}

// Reads the next page of a scan; its messages are the ones this call fetches. Errors: those of
// `take_scan_page`, the request's.
Future<FolderWork> scan_page(GmailProvider* provider, std::string folder, FolderWork work) {
  auto query = scan_query(folder, work.checkpoint);
  QP_CO_LET(auto page, transport::get_json(&provider->transport(), GoogleApi::Gmail,
                                           transport::list_of("messages"), std::move(query)));
  work.to_fetch = QP_CO_TRY(take_scan_page(work.checkpoint, page));
  co_return work;
}

// Fetches the header records of the messages to read: those still in the folder and inside the window
// (or known from before) are reported and kept, the rest leave the folder's ids. Errors: Protocol "Gmail
// folder exceeds the safe synchronization limit", the header parser's, the requests'.
Future<FolderWork> read_headers(GmailProvider* provider, FolderScope scope,
                                std::optional<qc::DateTime> effective_cutoff, FolderWork work) {
  std::set<std::string> dropped;
  for (const auto& id : work.to_fetch) {
    auto resource = co_await provider->fetch_message(id, "metadata");
    if (!resource) {
      if (resource.error().is(ProviderErrorKind::NotFound)) {
        dropped.insert(id);
        continue;
      }
      co_return std::unexpected(std::move(resource.error()));
    }
    if (!message_in_folder(*resource, scope.folder.remote_id)) {
      dropped.insert(id);
      continue;
    }
    auto header = QP_CO_TRY(provider->parse_message_metadata(*resource, scope.folder));
    if (effective_cutoff && header.received_at < *effective_cutoff && !work.checkpoint.old_ids.contains(id)) {
      dropped.insert(id);
      continue;
    }
    work.checkpoint.ids.insert(id);
    dropped.erase(id);
    work.changes.messages.push_back(std::move(header));
  }
  for (const auto& id : dropped) work.checkpoint.ids.erase(id);
  if (work.checkpoint.ids.size() > kMaxFolderIds)
    co_return std::unexpected(protocol_error("Gmail folder exceeds the safe synchronization limit"));
  co_return work;
}

// At the end of a scan or a history pass: reports the messages of the last baseline that are gone, and
// answers the new baseline (what the folder holds now and held before).
std::vector<std::string> finish_pass(FolderWork& work) {
  for (const auto& id : work.checkpoint.old_ids)
    if (!work.checkpoint.ids.contains(id)) work.changes.removed.push_back(id);
  std::set<std::string> baseline = work.checkpoint.ids;
  baseline.insert(work.checkpoint.old_ids.begin(), work.checkpoint.old_ids.end());
  return std::vector<std::string>(baseline.begin(), baseline.end());
}

}  // namespace

Future<qc::support::MailChanges> GmailProvider::sync_folder(RemoteRef folder,
                                                            std::optional<std::string> checkpoint,
                                                            qc::model::SyncWindow window) {
  std::optional<std::uint16_t> days;
  if (const auto* d = std::get_if<qc::model::SyncWindow::Days>(&window.value)) days = d->days;
  co_return co_await sync_mail_folder(std::move(folder), std::move(checkpoint), std::nullopt, days, false);
}

Future<qc::support::MailChanges> GmailProvider::sync_folder_bounded(RemoteRef folder,
                                                                    std::optional<std::string> checkpoint,
                                                                    qc::support::SyncBound bound) {
  co_return co_await sync_mail_folder(std::move(folder), std::move(checkpoint), bound.cutoff, bound.days,
                                      true);
}

// Errors: Protocol "Invalid Google resource reference", the checkpoint texts, "Invalid Gmail checkpoint",
// "Invalid Gmail baseline", "Incomplete Google response", "Gmail returned an oversized synchronization page",
// "Gmail folder exceeds the safe synchronization limit", "Google pagination did not advance", "Missing Gmail
// checkpoint token"; Conflict for a bounded call against another folder, window or a later cutoff; the
// requests' and the store's errors. A failure stores no checkpoint.
Future<qc::support::MailChanges> GmailProvider::sync_mail_folder(RemoteRef folder,
                                                                 std::optional<std::string> token,
                                                                 std::optional<qc::DateTime> cutoff,
                                                                 std::optional<std::uint16_t> window,
                                                                 bool bounded) {
  QP_CO_CHECK(check_ref(folder));
  const std::string mode = bounded ? "mail-bounded" : "mail";
  const std::string scope_key = mode + ":" + folder.remote_id;

  QP_CO_LET(auto stored, load_checkpoint(scope_key, token));
  auto checkpoint = QP_CO_TRY(usable_checkpoint(stored, folder, window, cutoff));
  QP_CO_LET(auto profile, transport::get_json(&transport(), GoogleApi::Gmail, transport::list_of("profile"),
                                              transport::QueryPairs()));
  auto history_id = QP_CO_TRY(read_history_id(profile));
  if (checkpoint && !checkpoint->scanning && checkpoint->history == history_id) {
    if (!token) co_return std::unexpected(protocol_error("Missing Gmail checkpoint token"));
    qc::support::MailChanges unchanged;
    unchanged.checkpoint = *token;
    co_return unchanged;
  }

  FolderScope scope;
  scope.folder = folder;
  scope.baseline_key = mode + "-baseline:" + folder.remote_id;
  scope.history_id = std::move(history_id);
  scope.window = window;
  scope.cutoff = cutoff;
  scope.bounded = bounded;
  scope.now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(transport().clock().now().time_since_epoch()).count();
  std::optional<qc::DateTime> effective_cutoff = cutoff;
  if (!bounded && window)
    effective_cutoff = qc::DateTime{scope.now_seconds - std::int64_t{*window} * 86'400, 0};

  QP_CO_LET(auto work, plan_work(this, scope, std::move(checkpoint)));
  if (work.checkpoint.scanning) {
    auto scanned = co_await scan_page(this, folder.remote_id, std::move(work));
    work = QP_CO_TRY(std::move(scanned));
  }
  auto read = co_await read_headers(this, scope, effective_cutoff, std::move(work));
  work = QP_CO_TRY(std::move(read));
  if (cutoff) {
    std::erase_if(work.changes.messages, [&](const auto& message) { return message.received_at < *cutoff; });
  }
  if (!work.checkpoint.scanning) {
    QP_CO_AWAIT_CHECK(state().write_state(scope.baseline_key, Json(finish_pass(work))));
  }
  QP_CO_LET(auto new_token, store_checkpoint(scope_key, token, to_json(work.checkpoint)));
  work.changes.checkpoint = std::move(new_token);
  co_return std::move(work.changes);
}

}  // namespace quillpost_gmail
