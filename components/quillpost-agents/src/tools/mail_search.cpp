#include "quillpost_agents/tools/mail_search.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_agents::tools {

namespace {

using nlohmann::json;
using quillpost_core::CoreError;

struct Position {
  std::uint64_t index = 0;
  std::uint32_t offset = 0;
};

// The text every cursor of this one search carries: a digest of the grant, the arguments and the folders.
std::string scope_digest(const Grant& grant, LocalId account, const std::optional<LocalId>& folder,
                         const std::optional<std::string>& query, const std::vector<LocalId>& folders) {
  json set = json::array();
  for (const LocalId id : folders) set.push_back(id.to_string());
  const json scope =
      json::array({grant.serialize(), account.to_string(), folder ? json(folder->to_string()) : json(nullptr),
                   query ? json(*query) : json(nullptr), std::move(set)});
  return sha256_hex(scope.dump());
}

std::expected<Position, CoreError> read_cursor(const std::string& text, const std::string& digest,
                                               std::size_t folders) {
  auto read = QP_TRY(scoped_cursor(text, digest, texts::kSearchCursorInvalid, texts::kSearchCursorScope));
  const json& cursor = read;
  const auto index = cursor.find("index");
  const auto offset = cursor.find("offset");
  if (index == cursor.end() || !index->is_number_unsigned() || offset == cursor.end() ||
      !offset->is_number_unsigned() || offset->get<std::uint64_t>() > UINT32_MAX) {
    return std::unexpected(protocol_error(texts::kCursorInvalid));
  }
  const Position at{index->get<std::uint64_t>(), static_cast<std::uint32_t>(offset->get<std::uint64_t>())};
  if (at.offset > kMaxSearchCursorOffset || at.index > folders) {
    return std::unexpected(protocol_error(texts::kSearchCursorInvalid));
  }
  return at;
}

// One page of the walk from `at`: the folders' matches newest first, each message once, at most `limit`
// rows, and where the next page goes on.
struct WalkedPage {
  std::vector<quillpost_store::message_rows::MessageRow> rows;
  Position at;
};

// The whole walk runs as one storage task, so a page costs the store's folder queries and nothing
// between them. A folder page asks for the rows still missing and learns from the store whether more
// follow (the row after the page), without counting every match of the folder.
boost::asio::awaitable<std::expected<WalkedPage, CoreError>> walk_folders(quillpost_core::Core core,
                                                                          std::vector<LocalId> folders,
                                                                          std::optional<LocalId> profile,
                                                                          std::optional<std::string> query,
                                                                          std::uint32_t limit, Position at) {
  auto work =
      [folders = std::move(folders), profile, query = std::move(query), limit,
       at](const quillpost_store::Store& store) -> std::expected<WalkedPage, quillpost_store::StoreError> {
    WalkedPage page{{}, at};
    std::set<LocalId> placed;
    Position& here = page.at;
    while (here.index < folders.size() && page.rows.size() < limit) {
      quillpost_store::message_rows::MessageListQuery request;
      request.folder_id = folders[here.index];
      request.profile_id = profile;
      request.search = query;
      request.sort = "received_desc";
      request.offset = here.offset;
      request.limit = limit - static_cast<std::uint32_t>(page.rows.size());
      FolderStep step{here.offset, true};
      if (request.limit > 0) {
        auto found = QP_TRY(
            quillpost_store::message_rows::query_message_page(store, request, true, false, std::nullopt));
        const std::size_t returned = found.rows.size();
        for (auto& row : found.rows) {
          if (!placed.insert(row.id).second) continue;
          page.rows.push_back(std::move(row));
        }
        // The folder holds exactly what was passed and returned unless the store saw a row after the page.
        const std::uint64_t reached = std::uint64_t{here.offset} + returned;
        const auto known = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(reached + (found.next_cursor ? 1 : 0), UINT32_MAX));
        step = step_after_page(here.offset, returned, known);
      }
      if (step.folder_done) {
        here = Position{here.index + 1, 0};
        continue;
      }
      here.offset = step.offset;
      break;
    }
    return page;
  };
  auto walked = co_await quillpost_core::run_storage_task(core, work);
  co_return walked;
}

ToolOutcome mail_search(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"account_id", "folder_id", "query", "limit", "cursor"}));
  auto account = QP_CO_TRY(scoped_account(arguments, context.grant));
  auto named = QP_CO_TRY(optional_local_id(arguments, "folder_id"));
  const std::optional<LocalId> folder = named;
  auto query = QP_CO_TRY(optional_string(arguments, "query", kMaxSearchQueryBytes));
  auto limit = QP_CO_TRY(page_limit(arguments));
  auto core = QP_CO_TRY(tool_core(context));
  QP_CO_LET(auto folders, resolve_search_folders(core, context.grant, account, folder));
  QP_CO_LET(auto coverage, content_coverage(core, account, folders));
  const std::string digest = scope_digest(context.grant, account, folder, query, folders);
  auto cursor_text = QP_CO_TRY(optional_string(arguments, "cursor", kMaxSearchCursorBytes));
  Position at;
  if (cursor_text) {
    auto read = QP_CO_TRY(read_cursor(*cursor_text, digest, folders.size()));
    at = read;
  }

  QP_CO_LET(auto walked, walk_folders(core, folders, context.grant.profile_id, query, limit, at));
  at = walked.at;
  json rows = json::array();
  for (const auto& row : walked.rows) {
    auto summary = QP_CO_TRY(message_summary(row));
    rows.push_back(std::move(summary));
  }
  json next = nullptr;
  if (at.index < folders.size()) {
    next = json{{"index", at.index}, {"offset", at.offset}, {"scope", digest}}.dump();
  }
  co_return json{{"content_coverage", std::move(coverage)},
                 {"coverage", texts::kSearchCoverage},
                 {"next_cursor", std::move(next)},
                 {"order", texts::kSearchOrder},
                 {"rows", std::move(rows)}};
}

// Ends at the batch's deadline (or when cancelled); what a download races against.
boost::asio::awaitable<void> deadline_passes(quillpost_platform::Clock* clock,
                                             quillpost_platform::Clock::SteadyTime deadline) {
  auto slept = co_await clock->sleep_until(deadline);
  (void)slept;
}

std::string preparation_digest(const Grant& grant, LocalId account, const std::optional<LocalId>& folder,
                               const std::vector<LocalId>& folders) {
  json set = json::array();
  for (const LocalId id : folders) set.push_back(id.to_string());
  const json scope = json::array({grant.serialize(), account.to_string(),
                                  folder ? json(folder->to_string()) : json(nullptr), std::move(set)});
  return sha256_hex(scope.dump());
}

std::expected<std::int64_t, CoreError> read_preparation_cursor(const std::string& text,
                                                               const std::string& digest) {
  auto read =
      QP_TRY(scoped_cursor(text, digest, texts::kPreparationCursorInvalid, texts::kPreparationCursorScope));
  const json& cursor = read;
  const auto after = cursor.find("after");
  if (after == cursor.end() || !after->is_number_unsigned() || after->get<std::uint64_t>() > INT64_MAX) {
    return std::unexpected(protocol_error(texts::kPreparationCursorInvalid));
  }
  return static_cast<std::int64_t>(after->get<std::uint64_t>());
}

boost::asio::awaitable<std::expected<std::vector<quillpost_store::SearchCoverage::Uncached>, CoreError>>
candidates(quillpost_core::Core core, LocalId account, std::vector<LocalId> folders, std::int64_t after,
           std::uint32_t limit) {
  std::vector<std::int64_t> ids;
  for (const LocalId id : folders) ids.push_back(id.value());
  const std::int64_t owner = account.value();
  auto work = [owner, ids = std::move(ids), after, limit](const quillpost_store::Store& store) {
    return quillpost_store::search_coverage(store, owner, ids, after, limit);
  };
  QP_CO_LET(auto listed, quillpost_core::run_storage_task(core, work));
  co_return std::move(listed.missing);
}

ToolOutcome mail_search_prepare(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(
      arguments, {"account_id", "folder_id", "cursor", "max_messages", "max_bytes", "timeout_seconds"}));
  auto account = QP_CO_TRY(required_local_id(arguments, "account_id"));
  auto named = QP_CO_TRY(optional_local_id(arguments, "folder_id"));
  const std::optional<LocalId> folder = named;
  auto core = QP_CO_TRY(tool_core(context));
  QP_CO_LET(auto folders, resolve_search_folders(core, context.grant, account, folder));
  auto max_messages = QP_CO_TRY(
      preparation_bound(arguments, "max_messages", kDefaultPreparationMessages, kMaxPreparationMessages));
  auto max_bytes =
      QP_CO_TRY(preparation_bound(arguments, "max_bytes", kDefaultPreparationBytes, kMaxPreparationBytes));
  auto seconds = QP_CO_TRY(
      preparation_bound(arguments, "timeout_seconds", kDefaultPreparationSeconds, kMaxPreparationSeconds));
  const std::string digest = preparation_digest(context.grant, account, folder, folders);
  auto cursor_text = QP_CO_TRY(optional_string(arguments, "cursor", kMaxSearchCursorBytes));
  std::int64_t after = 0;
  if (cursor_text) {
    auto read = QP_CO_TRY(read_preparation_cursor(*cursor_text, digest));
    after = read;
  }
  const BodyDownload download = context.runtime->download_body;
  if (download == nullptr) co_return std::unexpected(protocol_error(texts::kToolsUnavailable));
  QP_CO_LET(auto listed,
            candidates(core, account, folders, after, static_cast<std::uint32_t>(max_messages + 1)));

  quillpost_platform::Clock& clock = context.runtime->clock != nullptr
                                         ? *context.runtime->clock
                                         : quillpost_platform::SystemClock::instance();
  const auto deadline = clock.steady_now() + std::chrono::seconds(seconds);
  std::uint64_t admitted = 0, downloaded = 0, budget = max_messages;
  std::int64_t last = after;
  std::string stop = "traversal_complete";
  json outcomes = json::array();
  // One body at a time, each raced against the batch's deadline.
  for (const auto& candidate : listed) {
    if (budget == 0) break;
    --budget;
    if (admitted >= max_bytes) {
      stop = "byte_budget";
      break;
    }
    if (clock.steady_now() >= deadline) {
      stop = "time_budget";
      break;
    }
    QP_CO_AWAIT_CHECK(authorize_item(core, context.grant, LocalId::from_row(candidate.id)));
    const std::string id = std::to_string(candidate.id);
    const std::uint64_t remaining = max_bytes - admitted;
    if (candidate.size > remaining) {
      last = candidate.id;
      outcomes.push_back(json{{"id", id}, {"status", "size_exceeds_remaining_budget"}});
      continue;
    }
    auto done = co_await quillpost_platform::detail::run_against<std::expected<std::uint64_t, CoreError>,
                                                                 quillpost_platform::TimedOut>(
        download(core, LocalId::from_row(candidate.id), remaining), deadline_passes(&clock, deadline));
    // A timed-out message is passed over like a failed one, so the next batch starts after it: a body that
    // never arrives within the deadline would otherwise start every batch of the traversal again, and the
    // traversal could never end.
    last = candidate.id;
    if (!done) {
      outcomes.push_back(json{{"id", id}, {"status", "timeout"}});
      stop = "time_budget";
      break;
    }
    if (!*done) {
      outcomes.push_back(json{{"code", done->error().code.name()},
                              {"id", id},
                              {"retryable", done->error().retryable},
                              {"status", "failed"}});
      continue;
    }
    // What the download admitted: 0 for a body that was cached meanwhile (by sync, say).
    const std::uint64_t bytes = **done;
    admitted += bytes;
    if (bytes > 0) ++downloaded;
    outcomes.push_back(json{{"admitted_bytes", bytes}, {"id", id}, {"status", "cached"}});
  }
  const bool more = std::any_of(listed.begin(), listed.end(), [last](const auto& c) { return c.id > last; });
  json next = nullptr;
  if (more) {
    next = json{{"after", last}, {"scope", digest}}.dump();
    if (stop == "traversal_complete") stop = "message_budget";
  }
  QP_CO_LET(auto coverage, content_coverage(core, account, folders));
  co_return json{{"admitted_bytes", admitted},
                 {"content_coverage", std::move(coverage)},
                 {"continuation", texts::kContinuation},
                 {"downloaded", downloaded},
                 {"next_cursor", next},
                 {"outcomes", std::move(outcomes)},
                 {"restart_search_pagination", true},
                 {"stop_reason", stop},
                 {"traversal_complete", next.is_null()}};
}

}  // namespace

FolderStep step_after_page(std::uint32_t offset, std::size_t returned, std::uint32_t total) {
  if (returned == 0) return FolderStep{0, true};
  const std::uint64_t reached = std::uint64_t{offset} + returned;
  if (reached >= total) return FolderStep{0, true};
  return FolderStep{static_cast<std::uint32_t>(reached), false};
}

boost::asio::awaitable<std::expected<std::vector<LocalId>, CoreError>> resolve_search_folders(
    quillpost_core::Core core, Grant grant, LocalId account, std::optional<LocalId> folder) {
  QP_CO_CHECK(check_account_scope(grant, account));
  if (folder) {
    QP_CO_LET(auto named, check_item_scope(core, grant, *folder));
    if (named.account_id != account) co_return std::unexpected(forbidden_error());
  }
  QP_CO_LET(auto listed, quillpost_core::list_folders(core, account));
  std::vector<LocalId> kept;
  for (const auto& f : listed) {
    if (f.is_virtual || f.account_id != account) continue;
    if (!grant.folder_ids.empty() &&
        std::find(grant.folder_ids.begin(), grant.folder_ids.end(), f.id) == grant.folder_ids.end()) {
      continue;
    }
    if (folder && f.id != *folder) continue;
    kept.push_back(f.id);
  }
  std::sort(kept.begin(), kept.end());
  if (kept.size() > kMaxSearchFolders) co_return std::unexpected(protocol_error(texts::kLargeAccount));
  co_return kept;
}

boost::asio::awaitable<std::expected<json, CoreError>> content_coverage(quillpost_core::Core core,
                                                                        LocalId account,
                                                                        std::vector<LocalId> folders) {
  std::vector<std::int64_t> ids;
  ids.reserve(folders.size());
  for (const LocalId id : folders) ids.push_back(id.value());
  const std::int64_t owner = account.value();
  auto work = [owner, ids = std::move(ids)](const quillpost_store::Store& store) {
    return quillpost_store::search_coverage(store, owner, ids, 0, 0);
  };
  QP_CO_LET(auto counted, quillpost_core::run_storage_task(core, work));
  const std::uint64_t missing = counted.total - std::min(counted.cached, counted.total);
  co_return json{{"all_known_mime_cached", missing == 0},
                 {"cached_mime", counted.cached},
                 {"known_messages", counted.total},
                 {"remaining_missing", missing},
                 {"server_history_complete", false},
                 {"server_history_status", "not_verified"},
                 {"text_limitations", texts::kTextLimitations}};
}

void add_mail_search_tools(ToolRegistry& registry) {
  registry.add(reading_tool(
      "mail_search",
      "Search one account's stored mail, folder by folder and newest first within a folder, and see in "
      "content_coverage how much of it has its text stored. Continue with next_cursor; the search never asks "
      "a server.",
      object_schema(
          {{"account_id", id_property("The account, as mail_accounts lists it.")},
           {"folder_id", id_property("Only this folder, as mail_folders lists it.")},
           {"query", query_property()},
           {"limit", limit_property()},
           {"cursor", json{{"type", json::array({"string", "null"})}, {"maxLength", kMaxSearchCursorBytes}}}},
          {"account_id"}),
      &Permissions::read, &mail_search));
  const auto bound = [](std::uint64_t limit) {
    return json{{"type", "integer"}, {"minimum", 1}, {"maximum", limit}};
  };
  registry.add(mutating_tool(
      "mail_search_prepare",
      "Download one bounded batch of the missing bodies of the folders mail_search walks, so that a search "
      "finds "
      "their text. Continue next_cursor with a new request_id; start mail_search paging again afterwards. No "
      "message is marked as read.",
      object_schema(
          {{"account_id", id_property("The account, as mail_accounts lists it.")},
           {"folder_id", id_property("Only this folder, as mail_folders lists it.")},
           {"cursor", json{{"type", json::array({"string", "null"})}, {"maxLength", kMaxSearchCursorBytes}}},
           {"max_messages", bound(kMaxPreparationMessages)},
           {"max_bytes", bound(kMaxPreparationBytes)},
           {"timeout_seconds", bound(kMaxPreparationSeconds)}},
          {"account_id"}),
      {&Permissions::read}, false, &mail_search_prepare));
}

}  // namespace quillpost_agents::tools
