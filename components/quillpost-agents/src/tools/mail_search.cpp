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
#include "quillpost_core/listings.hpp"
#include "quillpost_core/views/message_views.hpp"
#include "quillpost_store/message_queries.hpp"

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
  const json cursor = json::parse(text, nullptr, false);
  if (cursor.is_discarded()) return std::unexpected(protocol_error(texts::kSearchCursorInvalid));
  const auto scope = cursor.is_object() ? cursor.find("scope") : cursor.end();
  if (scope == cursor.end() || !scope->is_string() || scope->get_ref<const std::string&>() != digest) {
    return std::unexpected(protocol_error(texts::kSearchCursorScope));
  }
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

ToolOutcome mail_search(json arguments, ToolContext context) {
  if (auto keys = check_argument_keys(arguments, {"account_id", "folder_id", "query", "limit", "cursor"});
      !keys) {
    co_return std::unexpected(std::move(keys.error()));
  }
  auto account = required_local_id(arguments, "account_id");
  if (!account) co_return std::unexpected(std::move(account.error()));
  if (auto scoped = check_account_scope(context.grant, *account); !scoped) {
    co_return std::unexpected(std::move(scoped.error()));
  }
  std::optional<LocalId> folder;
  if (arguments.contains("folder_id")) {
    auto named = required_local_id(arguments, "folder_id");
    if (!named) co_return std::unexpected(std::move(named.error()));
    folder = *named;
  }
  auto query = optional_string(arguments, "query", kMaxSearchQueryBytes);
  if (!query) co_return std::unexpected(std::move(query.error()));
  auto limit = page_limit(arguments);
  if (!limit) co_return std::unexpected(std::move(limit.error()));
  auto core = tool_core(context);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto folders = co_await resolve_search_folders(*core, context.grant, *account, folder);
  if (!folders) co_return std::unexpected(std::move(folders.error()));
  auto coverage = co_await content_coverage(*core, *account, *folders);
  if (!coverage) co_return std::unexpected(std::move(coverage.error()));
  const std::string digest = scope_digest(context.grant, *account, folder, *query, *folders);
  auto cursor_text = optional_string(arguments, "cursor", kMaxSearchCursorBytes);
  if (!cursor_text) co_return std::unexpected(std::move(cursor_text.error()));
  Position at;
  if (*cursor_text) {
    auto read = read_cursor(**cursor_text, digest, folders->size());
    if (!read) co_return std::unexpected(std::move(read.error()));
    at = *read;
  }

  json rows = json::array();
  std::set<LocalId> placed;
  while (at.index < folders->size() && rows.size() < *limit) {
    quillpost_core::views::MessageQuery request;
    request.folder_id = (*folders)[at.index];
    request.profile_id = context.grant.profile_id;
    request.search = *query;
    request.sort = "received_desc";
    request.offset = at.offset;
    request.limit = folder_request(*limit - static_cast<std::uint32_t>(rows.size()), at.offset);
    FolderStep step{at.offset, true};
    if (request.limit > 0) {
      auto page = co_await quillpost_core::views::list_messages(*core, std::move(request));
      if (!page) co_return std::unexpected(std::move(page.error()));
      for (const auto& row : page->rows) {
        if (!placed.insert(row.id).second) continue;
        auto summary = encoded(row);
        if (!summary) co_return std::unexpected(std::move(summary.error()));
        rows.push_back(std::move(*summary));
      }
      step = step_after_page(at.offset, page->rows.size(), page->total);
    }
    if (step.folder_done) {
      at = Position{at.index + 1, 0};
      continue;
    }
    at.offset = step.offset;
    break;
  }
  json next = nullptr;
  if (at.index < folders->size()) {
    next = json{{"index", at.index}, {"offset", at.offset}, {"scope", digest}}.dump();
  }
  co_return json{{"content_coverage", std::move(*coverage)},
                 {"coverage", texts::kSearchCoverage},
                 {"next_cursor", std::move(next)},
                 {"order", texts::kSearchOrder},
                 {"rows", std::move(rows)}};
}

}  // namespace

std::uint32_t folder_request(std::uint32_t room, std::uint32_t offset) {
  if (offset >= kMaxSearchCursorOffset) return 0;
  return std::min(room, kMaxSearchCursorOffset - offset);
}

FolderStep step_after_page(std::uint32_t offset, std::size_t returned, std::uint32_t total) {
  if (returned == 0) return FolderStep{0, true};
  const std::uint64_t reached = std::uint64_t{offset} + returned;
  if (reached >= total || reached >= kMaxSearchCursorOffset) return FolderStep{0, true};
  return FolderStep{static_cast<std::uint32_t>(reached), false};
}

boost::asio::awaitable<std::expected<std::vector<LocalId>, CoreError>> resolve_search_folders(
    quillpost_core::Core core, Grant grant, LocalId account, std::optional<LocalId> folder) {
  if (auto scoped = check_account_scope(grant, account); !scoped)
    co_return std::unexpected(std::move(scoped.error()));
  if (folder) {
    auto named = co_await check_item_scope(core, grant, *folder);
    if (!named) co_return std::unexpected(std::move(named.error()));
    if (named->account_id != account) co_return std::unexpected(forbidden_error());
  }
  auto listed = co_await quillpost_core::list_folders(core, account);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<LocalId> kept;
  for (const auto& f : *listed) {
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
  auto counted = co_await quillpost_core::run_storage_task(core, work);
  if (!counted) co_return std::unexpected(std::move(counted.error()));
  const std::uint64_t missing = counted->total - std::min(counted->cached, counted->total);
  co_return json{{"all_known_mime_cached", missing == 0},      {"cached_mime", counted->cached},
                 {"known_messages", counted->total},           {"remaining_missing", missing},
                 {"server_history_complete", false},           {"server_history_status", "not_verified"},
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
}

}  // namespace quillpost_agents::tools
