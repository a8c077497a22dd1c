#include "quillpost_store/parts/message_list.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <variant>

#include "id_set_internal.hpp"
#include "mail_rows_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/search_text.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::message_rows {

namespace json = quillpost_contracts::json;

namespace {

struct SortField {
  std::string_view name;
  std::string_view expression;
  SortKeyKind kind;
  // The indexes in this order of the visible messages of one folder, of all folders, and of the
  // flagged ones alone (empty: the order has none, and its pages are sorted).
  std::string_view folder_index = {};
  std::string_view all_index = {};
  std::string_view flagged_index = {};
};

// The sender sort key; the sender indexes are built on this very expression.
constexpr std::string_view sender_key =
    "COALESCE(NULLIF(json_extract(from_json,'$[0].name'),''),json_extract(from_json,'$[0].email'),'') "
    "COLLATE NOCASE";

constexpr std::array<SortField, 10> sort_fields{{
    {"received", "received_at", SortKeyKind::Integer, "messages_visible_folder_date", "messages_visible_date",
     "messages_flagged_date"},
    {"sent", "COALESCE(sent_at,received_at)", SortKeyKind::Integer},
    {"from", sender_key, SortKeyKind::Text, "messages_visible_folder_sender", "messages_visible_sender",
     "messages_flagged_sender"},
    {"to",
     "COALESCE(NULLIF(json_extract(to_json,'$[0].name'),''),json_extract(to_json,'$[0].email'),'') "
     "COLLATE NOCASE",
     SortKeyKind::Text},
    {"subject", "subject COLLATE NOCASE", SortKeyKind::Text, "messages_visible_folder_subject",
     "messages_visible_subject", "messages_flagged_subject"},
    {"size", "size", SortKeyKind::Integer, "messages_visible_folder_size", "messages_visible_size",
     "messages_flagged_size"},
    {"seen", "seen", SortKeyKind::Integer},
    {"flagged", "flagged", SortKeyKind::Integer},
    {"importance", "importance", SortKeyKind::Integer},
    {"attachments", "has_attachments", SortKeyKind::Integer},
}};

struct VirtualView {
  std::string_view name;
  std::string_view role;  // empty: not a unified view
};

constexpr std::array<VirtualView, 6> virtual_views{{
    {"search", ""},
    {"flagged", ""},
    {"unified_inbox", "inbox"},
    {"unified_drafts", "drafts"},
    {"unified_sent", "sent"},
    {"unified_trash", "trash"},
}};

// Decodes one UTF-8 code point at `i` (advancing it); malformed bytes decode as themselves.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]) & 0x3fu; };
  if (b < 0x80) {
    i += 1;
    return b;
  }
  if ((b & 0xe0) == 0xc0 && i + 1 < s.size()) {
    char32_t c = ((b & 0x1fu) << 6) | cont(1);
    i += 2;
    return c;
  }
  if ((b & 0xf0) == 0xe0 && i + 2 < s.size()) {
    char32_t c = ((b & 0x0fu) << 12) | (cont(1) << 6) | cont(2);
    i += 3;
    return c;
  }
  if ((b & 0xf8) == 0xf0 && i + 3 < s.size()) {
    char32_t c = ((b & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    i += 4;
    return c;
  }
  i += 1;
  return b;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::vector<std::string_view> split_terms(std::string_view text) {
  std::vector<std::string_view> terms;
  std::size_t i = 0;
  std::size_t start = 0;
  bool in_term = false;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = next_code_point(text, i);
    if (is_unicode_space(c)) {
      if (in_term) terms.push_back(text.substr(start, at - start));
      in_term = false;
    } else if (!in_term) {
      in_term = true;
      start = at;
    }
  }
  if (in_term) terms.push_back(text.substr(start));
  return terms;
}

using Param = std::variant<std::int64_t, std::string>;

class SqlBuilder {
 public:
  std::string push(Param value) {
    params_.push_back(std::move(value));
    return "?" + std::to_string(params_.size());
  }
  [[nodiscard]] const std::vector<Param>& params() const { return params_; }

 private:
  std::vector<Param> params_;
};

// Binds `params` to the first parameters of `stmt`, which has `bound_apart` more that its caller binds.
std::expected<void, StoreError> bind_params(Statement& stmt, const std::vector<Param>& params,
                                            int bound_apart = 0) {
  if (stmt.parameter_count() != static_cast<int>(params.size()) + bound_apart) {
    return std::unexpected(StoreError::sql(SqlError{SqlCondition::ParameterCount, 0, 0, std::nullopt}));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    auto bound = std::visit([&](const auto& v) { return stmt.bind(static_cast<int>(i + 1), v); }, params[i]);
    if (!bound) return bound;
  }
  return {};
}

void append_optional_text(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    json::write_string(out, *value);
  } else {
    out.append("null");
  }
}

void append_optional_bool(std::string& out, const std::optional<bool>& value) {
  out.append(!value ? "null" : (*value ? "true" : "false"));
}

std::string view_scope(const MessageListQuery& q, std::string_view sort_name) {
  std::string out = "[";
  if (q.profile_id) {
    out.append("\"" + q.profile_id->to_string() + "\"");
  } else {
    out.append("null");
  }
  out.push_back(',');
  if (q.folder_id) {
    out.append("\"" + q.folder_id->to_string() + "\"");
  } else {
    out.append("null");
  }
  out.push_back(',');
  append_optional_text(out, q.virtual_view);
  out.push_back(',');
  append_optional_text(out, q.search);
  out.push_back(',');
  json::write_string(out, sort_name);
  out.push_back(',');
  append_optional_bool(out, q.unread);
  out.push_back(',');
  append_optional_bool(out, q.flagged);
  out.push_back(',');
  append_optional_bool(out, q.attachments);
  out.push_back(']');
  return out;
}

// Room for the scope and, past it, for a text sort value of `kMaxListedTextBytes` with every byte written
// as a six-character escape.
constexpr std::size_t max_cursor_bytes = 16384 + 6 * kMaxListedTextBytes;

// The most folders of one role whose ranges a unified view's page merges.
constexpr std::size_t max_merged_folders = 100;

}  // namespace

std::optional<SortClause> sort_clause(std::string_view sort_name) {
  auto cut = sort_name.rfind('_');
  if (cut == std::string_view::npos) return std::nullopt;
  auto field = sort_name.substr(0, cut);
  auto direction = sort_name.substr(cut + 1);
  bool descending = false;
  if (direction == "desc") {
    descending = true;
  } else if (direction != "asc") {
    return std::nullopt;
  }
  for (const auto& f : sort_fields) {
    if (f.name == field) return SortClause{f.expression, descending, f.kind, f.name == "received"};
  }
  return std::nullopt;
}

namespace {

// The search expression of the words of `search`: every word must occur as a whole word, and what
// the user typed (quotes, stars, column names, operators) is matched as plain text.
std::optional<std::string> match_expression(const std::optional<std::string>& search) {
  if (!search) return std::nullopt;
  auto terms = split_terms(*search);
  if (terms.empty()) return std::nullopt;
  std::string out;
  for (auto term : terms) {
    if (!out.empty()) out.append(" AND ");
    out.push_back('"');
    out.append(quote_fts_text(term));
    out.push_back('"');
  }
  return out;
}

}  // namespace

std::optional<std::string> search_match_expression(const std::optional<std::string>& search) {
  return match_expression(search);
}

std::string encode_page_cursor(const PageCursor& cursor) { return json::to_json_text(cursor); }

namespace {

// A cursor from an earlier page of the same view (scope, sort and key type match), checked before use.
std::expected<PageCursor, StoreError> read_page_cursor(const std::string& cursor_text,
                                                       const std::string& scope, const SortClause& sort) {
  if (cursor_text.size() > max_cursor_bytes)
    return std::unexpected(StoreError::invalid("Invalid page cursor"));
  auto parsed = json::read_json<PageCursor>(cursor_text);
  if (!parsed) return std::unexpected(StoreError::invalid("Invalid page cursor"));
  bool text_key = std::holds_alternative<PageCursorKey::Text>(parsed->key.value);
  if (parsed->scope != scope || parsed->id <= 0 || text_key != (sort.key_kind == SortKeyKind::Text)) {
    return std::unexpected(StoreError::invalid("Page cursor does not match this view"));
  }
  return std::move(*parsed);
}

// The start of the search condition.
constexpr std::string_view match_condition =
    " AND id IN(SELECT rowid FROM messages_fts WHERE messages_fts MATCH ";

// The index of the visible messages by date; its condition is the visibility condition itself.
constexpr std::string_view visible_index = "messages_visible_date";

// A message of search results has its entry in the search map.
constexpr std::string_view indexed_message_condition =
    " AND EXISTS(SELECT 1 FROM messages_fts_map fm WHERE fm.message_id=messages.id AND "
    "fm.fts_rowid=messages.id)";

// The conditions of a page's messages past the visibility and the search: not on its way to the Trash,
// not of an account being removed, of the profile's accounts, the filters and the flagged view.
std::string row_conditions(const MessageListQuery& query, const VirtualView* view, SqlBuilder& b) {
  std::string c;
  c.append(mail_internal::not_moving_to_trash_filter);
  c.append(
      " AND account_id NOT IN(SELECT a.id FROM accounts a JOIN settings s ON "
      "s.key='internal.account_removal.'||a.id)");
  if (query.profile_id) {
    c.append(" AND account_id IN(SELECT account_id FROM account_profile_members WHERE profile_id=" +
             b.push(query.profile_id->value()) + ")");
  }
  if (query.unread) c.append(*query.unread ? " AND seen=0" : " AND seen=1");
  if (query.flagged) c.append(*query.flagged ? " AND flagged=1" : " AND flagged=0");
  if (query.attachments) c.append(*query.attachments ? " AND has_attachments=1" : " AND has_attachments=0");
  if (view && view->name == "flagged") c.append(" AND flagged=1");
  return c;
}

// The conditions every message of the page meets: visible, not on its way to the Trash, not of an account
// being removed, of the profile's accounts, matching the search and the unread, flagged and attachment
// filters. The values go into `b` as parameters.
std::string shared_conditions(const MessageListQuery& query, const VirtualView* view,
                              const std::optional<std::string>& match_text, SqlBuilder& b) {
  std::string c;
  c.append(mail_internal::visible_filter);
  if (const auto& match = match_text) {
    // An entry's row id is its message's id (the indexer writes both), so the matches are read
    // straight as message ids; the map row is still required, through its primary key,
    // instead of scanning the map for its unindexed fts_rowid column. The match comes before the
    // conditions that read the message row: a walk of an order index tests it on the index entry
    // alone and reads only the rows of matching messages.
    c.append(std::string(match_condition) + b.push(*match) + ")" + std::string(indexed_message_condition));
  }
  c.append(" AND ");
  c.append(row_conditions(query, view, b));
  return c;
}

// The sort value of the row in `key_column`, as the next page's cursor carries it.
std::expected<PageCursorKey, StoreError> read_sort_key(const Statement& stmt, int key_column) {
  PageCursorKey key;
  switch (stmt.column_type(key_column)) {
    case ColumnType::Integer:
      key.value = PageCursorKey::Integer{stmt.column_int64(key_column).value_or(0)};
      break;
    case ColumnType::Text: {
      auto text = QP_TRY(stmt.column_text(key_column));
      key.value = PageCursorKey::Text{std::move(text)};
      break;
    }
    default:
      return std::unexpected(mail_internal::conversion_error("sort value is neither integer nor text"));
  }
  return key;
}

// The ids of `matched` (ascending) in the order a walk of an order index reads them, gathered until
// `enough` says they fill the page or the walk ends. The walk, `walk_select` with its conditions and
// then `walk_order`, reads index entries alone, and tests each against `matched` inside SQLite, so
// only the matches come back to be gathered (many times fewer than the entries passed); `enough`
// checks the gathered ids against the conditions that read the message rows, and the walk goes on,
// taking twice as many, while too few of them pass.
// With `only_matches`, the walk stops at the first entry not in `matched` and says so in `met_other`.
struct WalkedMatches {
  std::vector<std::int64_t> gathered;
  bool met_other = false;
};

std::expected<WalkedMatches, StoreError> walk_matches(
    Database& db, const std::string& walk_select, const std::string& walk_order,
    const std::vector<Param>& params, const std::vector<std::int64_t>& matched, std::size_t first_target,
    bool only_matches,
    const std::function<std::expected<bool, StoreError>(const std::vector<std::int64_t>&)>& enough) {
  const IdSet is_match(matched);
  const int set_param = static_cast<int>(params.size()) + 1;
  std::string walk = walk_select;
  if (!only_matches) walk.append(" AND quillpost_id_in(?" + std::to_string(set_param) + ",id)");
  walk.append(walk_order);
  auto stmt = QP_TRY(raw_sql(db).prepare(walk));
  QP_CHECK(bind_params(stmt, params, only_matches ? 0 : 1));
  if (!only_matches) {
    QP_CHECK(bind_id_set(stmt, set_param, is_match));
  }
  WalkedMatches walked;
  std::vector<std::int64_t>& gathered = walked.gathered;
  std::size_t target = std::max<std::size_t>(first_target, 1);
  for (;;) {
    auto row = QP_TRY(stmt.step());
    if (row) {
      auto id = QP_TRY(stmt.get<std::int64_t>(0));
      // Without `only_matches` the statement hands back matches alone.
      if (only_matches && !is_match.contains(id)) {
        walked.met_other = true;
        return walked;
      }
      gathered.push_back(id);
      if (gathered.size() < target) continue;
    }
    if (!row || QP_TRY(enough(gathered))) return walked;
    target *= 2;
  }
}

std::string id_array(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (const auto id : ids) {
    if (out.size() > 1) out.push_back(',');
    out.append(std::to_string(id));
  }
  out.push_back(']');
  return out;
}

// One page request, checked: its view, its order, the cursor it goes on from, and the conditions its
// messages meet, with their values in `params`.
struct PageRequest {
  explicit PageRequest(const MessageListQuery& q) : query(q) {}

  const MessageListQuery& query;
  const VirtualView* view = nullptr;
  SortClause sort;
  std::string scope;
  std::optional<PageCursor> cursor;
  std::optional<std::string> match_text;
  SqlBuilder params;
  std::string conditions;
  std::optional<std::string> folder_param;
  std::optional<std::string> role_param;
  bool union_view = false;
  std::string dir;
  std::string order_key_collate;

  // The two halves of the union shape: messages stored in a matching folder (minus those
  // queued in their account's virtual Outbox), and messages linked to one of their account.
  // `folder` narrows the half to one folder (a parameter); without it the half covers the folder or
  // the folders of the role the query names.
  [[nodiscard]] std::string home_half(std::string_view columns, std::string_view extra,
                                      std::string_view index = {}, std::string_view folder = {}) const {
    std::string s = "SELECT ";
    s.append(columns);
    s.append(" FROM messages");
    if (!index.empty()) s.append(" INDEXED BY " + std::string(index));
    s.append(" WHERE ");
    s.append(conditions);
    if (!folder.empty()) {
      s.append(" AND folder_id=" + std::string(folder));
    } else if (folder_param) {
      s.append(" AND folder_id=" + *folder_param);
    } else {
      s.append(" AND folder_id IN(SELECT id FROM folders WHERE role=" + *role_param + ")");
    }
    s.append(" AND ");
    s.append(mail_internal::queued_message_filter);
    s.append(extra);
    return s;
  }

  [[nodiscard]] std::string link_half(std::string_view columns, std::string_view extra) const {
    std::string s = "SELECT ";
    s.append(columns);
    s.append(" FROM messages WHERE ");
    s.append(conditions);
    s.append(
        " AND id IN(SELECT mf.message_id FROM message_folders mf JOIN folders target ON "
        "target.id=mf.folder_id "
        "JOIN messages member ON member.id=mf.message_id WHERE target.");
    s.append(folder_param ? "id=" + *folder_param : "role=" + *role_param);
    s.append(" AND member.account_id=target.account_id)");
    s.append(extra);
    return s;
  }

  // The condition that starts the page after the cursor, its values pushed into `into`.
  std::string keyset_in(SqlBuilder& into) const {
    if (!cursor) return {};
    const std::string op = sort.descending ? "<" : ">";
    const std::string id_param = into.push(cursor->id);
    std::string key_param;
    if (const auto* i = std::get_if<PageCursorKey::Integer>(&cursor->key.value)) {
      key_param = into.push(i->value);
    } else {
      key_param = into.push(std::get<PageCursorKey::Text>(cursor->key.value).value);
    }
    const std::string e(sort.expression);
    if (sort.by_received) return " AND (received_at,id)" + op + "(" + key_param + "," + id_param + ")";
    return " AND (" + e + op + key_param + " OR (" + e + "=" + key_param + " AND id" + op + id_param + "))";
  }
};

// The view a query names, if any; a query names a folder or a view, not both.
std::expected<const VirtualView*, StoreError> requested_view(const MessageListQuery& query) {
  if (query.folder_id && query.virtual_view) {
    return std::unexpected(StoreError::invalid("Choose a folder or a virtual view, not both"));
  }
  const VirtualView* view = nullptr;
  if (query.virtual_view) {
    for (const auto& v : virtual_views) {
      if (v.name == *query.virtual_view) view = &v;
    }
    if (!view) return std::unexpected(StoreError::invalid("Unknown virtual view"));
  }
  return view;
}

// Checks the query and the cursor and writes the conditions of its messages.
std::expected<void, StoreError> read_page_request(PageRequest& r,
                                                  const std::optional<std::string>& cursor_text) {
  const MessageListQuery& query = r.query;
  if (query.limit < 1 || query.limit > 500) {
    return std::unexpected(StoreError::invalid("Page size must be between 1 and 500"));
  }
  r.view = QP_TRY(requested_view(query));
  const std::string sort_name = query.sort.value_or("received_desc");
  auto sort = sort_clause(sort_name);
  if (!sort) return std::unexpected(StoreError::invalid("Unknown message sort"));
  r.sort = *sort;
  r.scope = view_scope(query, sort_name);
  if (cursor_text) {
    auto read = QP_TRY(read_page_cursor(*cursor_text, r.scope, r.sort));
    r.cursor = std::move(read);
  }
  r.dir = r.sort.descending ? " DESC" : " ASC";
  r.order_key_collate = r.sort.key_kind == SortKeyKind::Text ? " COLLATE NOCASE" : "";
  r.match_text = search_match_expression(query.search);
  r.conditions = shared_conditions(query, r.view, r.match_text, r.params);
  if (query.folder_id) r.folder_param = r.params.push(query.folder_id->value());
  if (r.view && !r.view->role.empty()) r.role_param = r.params.push(std::string(r.view->role));
  r.union_view = r.folder_param || r.role_param;
  return {};
}

// The number of messages of the whole view.
std::expected<std::uint32_t, StoreError> count_page_total(Database& db, const PageRequest& r) {
  std::string sql = "SELECT count(*) FROM (";
  if (r.union_view) {
    sql.append(r.home_half("id", "") + " UNION " + r.link_half("id", ""));
  } else {
    sql.append("SELECT id FROM messages WHERE " + r.conditions);
  }
  sql.append(")");
  std::vector<SqlValue> values;
  values.reserve(r.params.params().size());
  for (const Param& param : r.params.params())
    values.push_back(std::visit([](const auto& v) { return SqlValue(v); }, param));
  return count_message_query(db, sql, values);
}

// How the page's rows are found: the order indexes it may walk, the folders whose ranges it merges,
// and the search matches when the walk is driven by them.
struct PageWalk {
  bool flagged_only = false;
  std::string_view order_index;
  std::string_view folder_order_index;
  std::vector<std::int64_t> role_folders;
  bool search_walks_order_index = false;
  // Whether `matched` holds every match of the search, and whether they are dense enough in the order
  // index that the walk may first go on them alone (for as long as it meets only them).
  bool matches_read = false;
  bool matches_dense = false;
  std::vector<std::int64_t> matched;
};

// The folders of the unified view's role, in id order; none when the store has more than a compound
// statement can merge, and the index over all folders is walked instead.
std::expected<std::vector<std::int64_t>, StoreError> role_folders_to_merge(Database& db,
                                                                           const PageRequest& r) {
  std::vector<std::int64_t> folders;
  auto stmt = QP_TRY(raw_sql(db).prepare("SELECT id FROM folders WHERE role=?1 ORDER BY id"));
  QP_CHECK(stmt.bind(1, std::string(r.view->role)));
  for (;;) {
    auto row = QP_TRY(stmt.step());
    if (!row) break;
    folders.push_back(QP_TRY(stmt.get<std::int64_t>(0)));
  }
  if (folders.size() > max_merged_folders) folders.clear();
  return folders;
}

// The ids spanned by the matches read, past which `read_matches` with `dense_only` judges their density.
constexpr std::int64_t dense_span = 1024;

// The messages (ascending ids) that `match` finds. With `dense_only`, the reading gives up, and finds
// none, once the matches read hold fewer than half of the ids they span (`dense_span` at least).
std::expected<std::optional<std::vector<std::int64_t>>, StoreError> read_matches(Database& db,
                                                                                 const std::string& match,
                                                                                 bool dense_only) {
  // The matches are gathered inside SQLite in one step: stepping out to the caller for each of them
  // took about a fifth of the time of their reading. The collector outlives the statement bound to it.
  IdCollector collector;
  collector.dense_only = dense_only;
  collector.span = dense_span;
  auto stmt = QP_TRY(raw_sql(db).prepare(
      "SELECT quillpost_collect_ids(?2,rowid) FROM messages_fts WHERE messages_fts MATCH ?1"));
  QP_CHECK(stmt.bind(1, match));
  QP_CHECK(bind_id_collector(stmt, 2, collector));
  auto stepped = stmt.step();
  if (collector.gave_up) return std::nullopt;
  QP_CHECK(std::move(stepped));
  std::vector<std::int64_t> matched = std::move(collector.ids);
  if (!std::is_sorted(matched.begin(), matched.end())) std::sort(matched.begin(), matched.end());
  return matched;
}

std::expected<std::vector<std::int64_t>, StoreError> read_matches(Database& db, const std::string& match) {
  auto matched = QP_TRY(read_matches(db, match, false));
  return std::move(*matched);
}

// Reads the search's matches into `walk` and tells whether walking the order index for them passes
// fewer entries than reading every match would cost. Matches that fill most of the ids they span are
// read first on their own, and when they are enough to walk the index for, the walk goes on them
// alone for as long as it meets only them; sparser ones soon give up that reading, and all of them
// are read instead.
std::expected<void, StoreError> read_search_matches(Database& db, const PageRequest& r, PageWalk& walk) {
  auto highest = QP_TRY(raw_sql(db).query_value<std::int64_t>("SELECT coalesce(max(id),0) FROM messages"));
  const double wanted = static_cast<double>(r.query.limit) + static_cast<double>(r.query.offset) + 1;
  auto worth_walking = [&](std::size_t count) {
    const auto matches = static_cast<double>(count);
    return matches * matches * 64.0 > wanted * static_cast<double>(highest);
  };
  auto dense = QP_TRY(read_matches(db, *r.match_text, true));
  if (dense) {
    walk.matched = std::move(*dense);
    walk.matches_dense = worth_walking(walk.matched.size());
  } else {
    auto matched = QP_TRY(read_matches(db, *r.match_text));
    walk.matched = std::move(matched);
  }
  walk.matches_read = true;
  walk.search_walks_order_index = worth_walking(walk.matched.size());
  return {};
}

std::expected<PageWalk, StoreError> plan_page_walk(Database& db, const PageRequest& r) {
  PageWalk walk;
  // An index in the page's order serves the views over all folders (the unified views walk it and
  // pass the messages of other folders); the flagged view and filter walk the one of flagged
  // messages. A search with few matches is driven from the matches instead: walking the index for
  // them would pass most of the visible messages (reading a match costs about as much as passing 64
  // index entries).
  walk.flagged_only = (r.view && r.view->name == "flagged") || r.query.flagged.value_or(false);
  for (const auto& f : sort_fields) {
    if (f.expression != r.sort.expression) continue;
    walk.order_index = walk.flagged_only ? f.flagged_index : f.all_index;
    // A folder's page walks its own range unless a search drives it from the matches.
    if (!r.match_text) walk.folder_order_index = f.folder_index;
  }
  // A unified view's page merges the ranges of its folders, each cut to the rows the page can need:
  // walking the index over all folders instead would pass every message of the other folders that
  // sorts before the page's last row (most of the store when the view's folders hold a small part of
  // it). The flagged filter keeps the walk of the flagged messages, which passes few rows.
  if (r.role_param && !walk.folder_order_index.empty() && !walk.flagged_only) {
    auto folders = QP_TRY(role_folders_to_merge(db, r));
    walk.role_folders = std::move(folders);
  }
  if (r.match_text && !walk.order_index.empty() && !r.union_view) {
    QP_CHECK(read_search_matches(db, r, walk));
  }
  return walk;
}

// The inner select of a search page that walks the order index for the matches by their ids alone,
// without reading a message row for the entries of messages that do not match; the rows of the
// matches met are then checked against every condition of the view. Its values go into `rb`.
std::expected<std::string, StoreError> search_walk_select(Database& db, const PageRequest& r,
                                                          const PageWalk& walk, std::int64_t branch_limit,
                                                          const std::string& sort_column, SqlBuilder& rb) {
  const std::string e(r.sort.expression);
  SqlBuilder wb;
  std::string walk_sql = "SELECT id FROM messages INDEXED BY " + std::string(walk.order_index) + " WHERE " +
                         std::string(mail_internal::visible_filter);
  if (walk.flagged_only) walk_sql.append(" AND flagged=1");
  if (r.cursor) {
    // From the cursor's sort value on; the rows of that value before the cursor are left out by
    // the conditions the gathered ids are checked against.
    const auto& key = r.cursor->key.value;
    const std::string bound = std::holds_alternative<PageCursorKey::Integer>(key)
                                  ? wb.push(std::get<PageCursorKey::Integer>(key).value)
                                  : wb.push(std::get<PageCursorKey::Text>(key).value);
    walk_sql.append(" AND " + e + (r.sort.descending ? "<=" : ">=") + bound);
  }
  const std::string walk_order = " ORDER BY " + e + r.dir + ",id" + r.dir;
  // The gathered ids are matches already, and visible ones (the walked index holds only those): they
  // are checked against the view's other conditions, its search map row included, without the search
  // being run again or the visibility read from the message row (its sidecar) again. The ids that
  // pass are the page's rows; the page reads them alone.
  SqlBuilder kb;
  const std::string checked = "SELECT id FROM messages WHERE " + row_conditions(r.query, r.view, kb) +
                              std::string(indexed_message_condition) + r.keyset_in(kb) +
                              " AND id IN(SELECT value FROM json_each(";
  std::vector<std::int64_t> passing;
  std::size_t checked_count = 0;
  auto check = [&](const std::vector<std::int64_t>& ids) -> std::expected<void, StoreError> {
    SqlBuilder cb = kb;
    auto stmt = QP_TRY(raw_sql(db).prepare(checked + cb.push(id_array(ids)) + "))"));
    QP_CHECK(bind_params(stmt, cb.params()));
    std::vector<std::int64_t> passed;
    for (;;) {
      auto row = QP_TRY(stmt.step());
      if (!row) break;
      passed.push_back(QP_TRY(stmt.get<std::int64_t>(0)));
    }
    std::sort(passed.begin(), passed.end());
    passing.clear();
    for (const auto id : ids) {
      if (std::binary_search(passed.begin(), passed.end(), id)) passing.push_back(id);
    }
    checked_count = ids.size();
    return {};
  };
  auto enough = [&](const std::vector<std::int64_t>& ids) -> std::expected<bool, StoreError> {
    QP_CHECK(check(ids));
    return static_cast<std::int64_t>(passing.size()) >= branch_limit;
  };
  auto walked = QP_TRY(walk_matches(db, walk_sql, walk_order, wb.params(), walk.matched,
                                    static_cast<std::size_t>(branch_limit), walk.matches_dense, enough));
  if (walked.met_other) {
    // A message the search does not find: the walk goes on testing each entry against the matches.
    checked_count = std::numeric_limits<std::size_t>::max();
    auto again = QP_TRY(walk_matches(db, walk_sql, walk_order, wb.params(), walk.matched,
                                     static_cast<std::size_t>(branch_limit), false, enough));
    walked = std::move(again);
  }
  const std::vector<std::int64_t>& ids = walked.gathered;
  if (checked_count != ids.size()) {
    QP_CHECK(check(ids));
  }
  rb = SqlBuilder{};
  return "SELECT " + sort_column + " FROM messages WHERE id IN(SELECT value FROM json_each(" +
         rb.push(id_array(passing)) + "))";
}

// The ids and sort keys of the page's rows, in the page's order; its values go into `rb`, which
// starts as a copy of the request's.
std::expected<std::string, StoreError> page_inner_select(Database& db, const PageRequest& r,
                                                         const PageWalk& walk, bool cursor_mode,
                                                         SqlBuilder& rb) {
  const std::string keyset = r.keyset_in(rb);
  const std::int64_t page_limit = static_cast<std::int64_t>(r.query.limit) + (cursor_mode ? 1 : 0);
  const std::int64_t branch_limit = page_limit + static_cast<std::int64_t>(r.query.offset);
  const std::string order = " ORDER BY sort_key" + r.order_key_collate + r.dir + ",id" + r.dir;
  const std::string sort_column = "id," + std::string(r.sort.expression) + " AS sort_key";
  std::string inner;
  if (!walk.role_folders.empty()) {
    const std::string cut = order + " LIMIT " + rb.push(branch_limit);
    inner = "SELECT id,sort_key FROM (";
    for (const std::int64_t folder : walk.role_folders) {
      inner.append("SELECT * FROM (" +
                   r.home_half(sort_column, keyset, walk.folder_order_index, rb.push(folder)) + cut +
                   ") UNION ");
    }
    inner.append("SELECT * FROM (" + r.link_half(sort_column, keyset) + cut + "))");
  } else if (r.union_view && r.folder_param) {
    // Each half is cut to the rows the page can need, so a folder page reads an index range
    // instead of the whole folder.
    const std::string cut = order + " LIMIT " + rb.push(branch_limit);
    inner = "SELECT id,sort_key FROM (SELECT * FROM (" +
            r.home_half(sort_column, keyset, walk.folder_order_index) + cut + ") UNION SELECT * FROM (" +
            r.link_half(sort_column, keyset) + cut + "))";
  } else if (walk.search_walks_order_index) {
    auto searched = QP_TRY(search_walk_select(db, r, walk, branch_limit, sort_column, rb));
    inner = std::move(searched);
  } else if (walk.matches_read) {
    // The matches read already are the candidates, and the search is not run again. Whether a match
    // is visible is read from the date index, which holds the visible messages alone: the condition
    // on the row would read and parse its whole sidecar.
    SqlBuilder sb;
    inner = "SELECT " + sort_column + " FROM messages WHERE id IN(SELECT value FROM json_each(" +
            sb.push(id_array(walk.matched)) + ")) AND EXISTS(SELECT 1 FROM messages visible INDEXED BY " +
            std::string(visible_index) + " WHERE " + std::string(mail_internal::visible_filter) +
            " AND visible.received_at=messages.received_at AND visible.id=messages.id)" +
            std::string(indexed_message_condition) + " AND " + row_conditions(r.query, r.view, sb) +
            r.keyset_in(sb);
    rb = std::move(sb);
  } else {
    inner = "SELECT " + sort_column + " FROM messages";
    if (!walk.order_index.empty() && !r.match_text)
      inner.append(" INDEXED BY " + std::string(walk.order_index));
    inner.append(" WHERE " + r.conditions);
    if (r.role_param) {
      inner.append(" AND ((folder_id IN(SELECT id FROM folders WHERE role=" + *r.role_param + ") AND ");
      inner.append(mail_internal::queued_message_filter);
      inner.append(
          ") OR EXISTS(SELECT 1 FROM message_folders mf JOIN folders target ON target.id=mf.folder_id "
          "WHERE mf.message_id=messages.id AND target.role=" +
          *r.role_param + " AND target.account_id=messages.account_id))");
    }
    inner.append(keyset);
  }
  inner.append(order + " LIMIT " + rb.push(page_limit) + " OFFSET " +
               rb.push(static_cast<std::int64_t>(r.query.offset)));
  return inner;
}

// Reads the rows `inner` selects into the page, and in cursor mode the cursor of the next page when
// one more row follows.
std::expected<void, StoreError> read_page_rows(Database& db, const PageRequest& r, const std::string& inner,
                                               const SqlBuilder& rb, bool cursor_mode, MessageRowPage& page) {
  std::string sql = "SELECT ";
  sql.append(mail_internal::message_columns);
  sql.push_back(',');
  // A message is shown in another folder than its own only through a virtual Outbox or a Gmail
  // account's Trash: without either in the store, that is its own folder, and the lookups per row
  // are left out.
  const bool other_folders =
      QP_TRY(raw_sql(db).query_value<std::int64_t>(mail_internal::display_folder_needed)) != 0;
  sql.append(other_folders ? mail_internal::display_folder_expr : "messages.folder_id AS display_folder_id");
  sql.append("," + std::string(r.sort.expression) +
             " AS page_sort_key FROM messages WHERE id IN(SELECT id FROM (" + inner +
             ")) ORDER BY page_sort_key" + r.order_key_collate + r.dir + ",id" + r.dir);
  auto stmt = QP_TRY(raw_sql(db).prepare(sql));
  QP_CHECK(bind_params(stmt, rb.params()));
  auto key_column = QP_TRY(stmt.column_index("page_sort_key"));
  std::optional<PageCursorKey> last_key;
  std::int64_t last_id = 0;
  bool more = false;
  for (;;) {
    auto row = QP_TRY(stmt.step());
    if (!row) break;
    auto parsed = QP_TRY(MessageRow::from_row(stmt));
    auto key = QP_TRY(read_sort_key(stmt, key_column));
    if (page.rows.size() == r.query.limit) {
      more = true;
      break;
    }
    last_id = parsed.id.value();
    last_key = std::move(key);
    page.rows.push_back(std::move(parsed));
  }
  if (cursor_mode && more && last_key) {
    // A text sort value carries at most the listed length of a text: a huge subject or name would make
    // the cursor as huge. The next page goes on from the whole value of the row (`restore_cut_key`).
    if (auto* text = std::get_if<PageCursorKey::Text>(&last_key->value)) cut_listed_text(text->value);
    page.next_cursor = encode_page_cursor(PageCursor{r.scope, last_id, std::move(*last_key)});
  }
  return {};
}

// A cursor whose text sort value was cut to the listed length goes on from the whole value of its row,
// so that the rows of values beginning with the same text are neither repeated nor skipped. A row gone
// since leaves the cut value, which sorts just before the whole one: only rows whose values begin with
// that same cut text may then be listed again (ascending) or passed over (descending).
std::expected<void, StoreError> restore_cut_key(Database& db, PageRequest& r) {
  if (!r.cursor) return {};
  auto* text = std::get_if<PageCursorKey::Text>(&r.cursor->key.value);
  // A cut value is the listed length or up to three bytes short of it (no character is split).
  if (!text || text->value.size() + 3 < kMaxListedTextBytes) return {};
  const std::string e(r.sort.expression);
  auto whole = QP_TRY(raw_sql(db).query_optional<std::string>(
      "SELECT " + e + " FROM messages WHERE id=?1 AND " + e + " IS NOT NULL", r.cursor->id));
  if (!whole || whole->size() <= kMaxListedTextBytes) return {};
  std::string cut = *whole;
  cut_listed_text(cut);
  if (cut == text->value) text->value = std::move(*whole);
  return {};
}

std::expected<MessageRowPage, StoreError> run_page_query(Database& db, const PageRequest& r,
                                                         bool include_rows, bool with_total) {
  MessageRowPage page;
  if (r.query.profile_id) {
    if (!QP_TRY(account_profile_exists(db, r.query.profile_id->value())))
      return std::unexpected(StoreError::not_found());
  }
  if (with_total) page.total = QP_TRY(count_page_total(db, r));
  if (!include_rows) return page;
  const bool cursor_mode = !with_total;
  auto walk = QP_TRY(plan_page_walk(db, r));
  SqlBuilder rb = r.params;
  auto inner = QP_TRY(page_inner_select(db, r, walk, cursor_mode, rb));
  QP_CHECK(read_page_rows(db, r, inner, rb, cursor_mode, page));
  return page;
}

}  // namespace

std::expected<MessageRowPage, StoreError> query_message_page(const Store& store,
                                                             const MessageListQuery& query, bool include_rows,
                                                             bool with_total,
                                                             const std::optional<std::string>& cursor_text) {
  PageRequest request{query};
  QP_CHECK(read_page_request(request, cursor_text));
  auto reader = QP_TRY(reader_connection(store));
  Database& db = reader.db();
  QP_CHECK(raw_sql(db).execute_batch("BEGIN DEFERRED"));
  auto restored = restore_cut_key(db, request);
  auto result = restored ? run_page_query(db, request, include_rows, with_total)
                         : std::expected<MessageRowPage, StoreError>(std::unexpected(restored.error()));
  if (result && include_rows) {
    if (auto committed = raw_sql(db).execute_batch("COMMIT"); !committed) {
      (void)raw_sql(db).execute_batch("ROLLBACK");
      return std::unexpected(committed.error());
    }
  } else {
    (void)raw_sql(db).execute_batch("ROLLBACK");
  }
  return result;
}

std::expected<std::uint32_t, StoreError> count_view_messages(const Store& store,
                                                             const MessageListQuery& query) {
  auto page = QP_TRY(query_message_page(store, query, false, true, std::nullopt));
  return page.total;
}

}  // namespace quillpost_store::message_rows
