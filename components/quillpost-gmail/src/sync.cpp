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
  const std::string scope = mode + ":" + folder.remote_id;
  const std::string baseline_key = mode + "-baseline:" + folder.remote_id;

  QP_CO_LET(auto stored, load_checkpoint(scope, token));
  std::optional<Checkpoint> checkpoint;
  if (stored) {
    checkpoint = from_json(*stored);
    if (!checkpoint) co_return std::unexpected(protocol_error("Invalid Gmail checkpoint"));
  }
  if (cutoff && checkpoint) {
    if (checkpoint->folder != folder.remote_id || checkpoint->window != window || !checkpoint->cutoff ||
        *cutoff < *checkpoint->cutoff)
      co_return std::unexpected(ProviderError::conflict());
  }
  if (checkpoint && (checkpoint->folder != folder.remote_id || checkpoint->window != window))
    checkpoint.reset();

  QP_CO_LET(auto profile, transport::get_json(&transport(), GoogleApi::Gmail, transport::list_of("profile"),
                                              transport::QueryPairs()));
  std::string history_id;
  if (profile.is_object()) {
    if (auto h = profile.find("historyId"); h != profile.end() && h->is_string())
      history_id = h->get<std::string>();
  }
  if (history_id.empty()) co_return std::unexpected(protocol_error("Incomplete Google response"));

  if (checkpoint && !checkpoint->scanning && checkpoint->history == history_id) {
    if (!token) co_return std::unexpected(protocol_error("Missing Gmail checkpoint token"));
    qc::support::MailChanges unchanged;
    unchanged.checkpoint = *token;
    co_return unchanged;
  }

  const auto& clock = transport().clock();
  const auto now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  std::optional<qc::DateTime> effective_cutoff = cutoff;
  if (!bounded && window) effective_cutoff = qc::DateTime{now_seconds - std::int64_t{*window} * 86'400, 0};

  Checkpoint work;
  std::vector<std::string> to_fetch;
  const auto fresh = [&](bool scanning, std::set<std::string> old_set) {
    Checkpoint c;
    c.folder = folder.remote_id;
    if (!scanning) c.ids = old_set;
    c.history = history_id;
    c.window = window;
    c.scanning = scanning;
    c.old_ids = std::move(old_set);
    c.cutoff = cutoff;
    if (bounded) {
      c.after = (checkpoint && checkpoint->after) ? *checkpoint->after : cutoff->unix_seconds - 1;
    } else if (window) {
      c.after = now_seconds - std::int64_t{*window} * 86'400;
    }
    return c;
  };

  if (!checkpoint) {
    QP_CO_LET(auto baseline, state().load_state(baseline_key));
    std::set<std::string> old_set;
    if (baseline) {
      auto ids = read_id_set(*baseline);
      if (!ids) co_return std::unexpected(protocol_error("Invalid Gmail baseline"));
      old_set = std::move(*ids);
    }
    work = fresh(true, std::move(old_set));
  } else if (checkpoint->scanning) {
    work = *checkpoint;
    work.scanning = true;
  } else {
    QP_CO_AWAIT_CHECK(state().write_state(
        baseline_key, Json(std::vector<std::string>(checkpoint->ids.begin(), checkpoint->ids.end()))));
    transport::PageRequest request;
    request.path = {"history"};
    request.query = {{"startHistoryId", checkpoint->history}, {"maxResults", "500"}};
    request.items_key = "history";
    auto records = co_await transport::list_all_pages(&transport(), std::move(request));
    if (!records) {
      if (!records.error().is(ProviderErrorKind::NotFound))
        co_return std::unexpected(std::move(records.error()));
      // The history id has expired: scan the folder again, remembering what it held.
      work = fresh(true, checkpoint->ids);
    } else {
      std::set<std::string> changed;
      for (const auto& record : *records) {
        if (!record.is_object()) continue;
        auto messages = record.find("messages");
        if (messages == record.end() || !messages->is_array()) continue;
        for (const auto& message : *messages) {
          std::string id = detail::id_of(message);
          if (id.empty()) co_return std::unexpected(protocol_error("Incomplete Google response"));
          changed.insert(std::move(id));
        }
      }
      work = fresh(false, checkpoint->ids);
      to_fetch.assign(changed.begin(), changed.end());
    }
  }

  if (work.scanning) {
    transport::QueryPairs query{{"maxResults", "50"}, {"includeSpamTrash", "true"}};
    const bool pseudo = folder.remote_id == kAllMail || folder.remote_id == kAnyMessage;
    if (!pseudo) query.emplace_back("labelIds", folder.remote_id);
    const bool unfiltered =
        folder.remote_id == "SPAM" || folder.remote_id == "TRASH" || folder.remote_id == kAnyMessage;
    std::string filter = unfiltered ? "" : "-in:trash -in:spam";
    if (work.after) filter += " after:" + std::to_string(*work.after);
    if (!filter.empty()) query.emplace_back("q", filter);
    const std::optional<std::string> used_page = work.page;
    if (used_page) query.emplace_back("pageToken", *used_page);
    QP_CO_LET(auto page, transport::get_json(&transport(), GoogleApi::Gmail, transport::list_of("messages"),
                                             std::move(query)));
    std::vector<std::string> page_ids;
    if (page.is_object()) {
      if (auto messages = page.find("messages"); messages != page.end() && messages->is_array()) {
        for (const auto& message : *messages) {
          std::string id = detail::id_of(message);
          if (id.empty()) co_return std::unexpected(protocol_error("Incomplete Google response"));
          page_ids.push_back(std::move(id));
        }
      }
    }
    if (page_ids.size() > kMaxPageIds)
      co_return std::unexpected(protocol_error("Gmail returned an oversized synchronization page"));
    work.ids.insert(page_ids.begin(), page_ids.end());
    if (work.ids.size() > kMaxFolderIds)
      co_return std::unexpected(protocol_error("Gmail folder exceeds the safe synchronization limit"));
    std::string next;
    if (page.is_object()) {
      if (auto n = page.find("nextPageToken"); n != page.end() && n->is_string())
        next = n->get<std::string>();
    }
    if (!next.empty() && used_page && next == *used_page)
      co_return std::unexpected(protocol_error("Google pagination did not advance"));
    if (!next.empty()) {
      work.page = next;
    } else {
      work.page.reset();
      work.scanning = false;
    }
    to_fetch = std::move(page_ids);
  }

  qc::support::MailChanges changes;
  std::set<std::string> dropped;
  for (const auto& id : to_fetch) {
    auto resource = co_await fetch_message(id, "metadata");
    if (!resource) {
      if (resource.error().is(ProviderErrorKind::NotFound)) {
        dropped.insert(id);
        continue;
      }
      co_return std::unexpected(std::move(resource.error()));
    }
    if (!message_in_folder(*resource, folder.remote_id)) {
      dropped.insert(id);
      continue;
    }
    auto header = QP_CO_TRY(parse_message_metadata(*resource, folder));
    if (effective_cutoff && header.received_at < *effective_cutoff && !work.old_ids.contains(id)) {
      dropped.insert(id);
      continue;
    }
    work.ids.insert(id);
    dropped.erase(id);
    changes.messages.push_back(std::move(header));
  }
  for (const auto& id : dropped) work.ids.erase(id);
  if (work.ids.size() > kMaxFolderIds)
    co_return std::unexpected(protocol_error("Gmail folder exceeds the safe synchronization limit"));
  if (cutoff) {
    std::erase_if(changes.messages, [&](const auto& message) { return message.received_at < *cutoff; });
  }
  if (!work.scanning) {
    for (const auto& id : work.old_ids)
      if (!work.ids.contains(id)) changes.removed.push_back(id);
    std::set<std::string> baseline = work.ids;
    baseline.insert(work.old_ids.begin(), work.old_ids.end());
    QP_CO_AWAIT_CHECK(
        state().write_state(baseline_key, Json(std::vector<std::string>(baseline.begin(), baseline.end()))));
  }
  QP_CO_LET(auto new_token, store_checkpoint(scope, token, to_json(work)));
  changes.checkpoint = std::move(new_token);
  co_return changes;
}

}  // namespace quillpost_gmail
