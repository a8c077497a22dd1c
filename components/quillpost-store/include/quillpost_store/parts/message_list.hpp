#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_store/parts/message_rows.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

// The one query behind every message list: a folder, a virtual view, a profile, a full-text
// search and three filters, in one of twenty sort orders, paged by offset or by keyset cursor.
namespace quillpost_store::message_rows {

/// A list request as the store receives it.
struct MessageListQuery {
  std::optional<quillpost_contracts::identity::LocalId> profile_id;
  std::optional<quillpost_contracts::identity::LocalId> folder_id;
  /// "search", "flagged", "unified_inbox", "unified_drafts", "unified_sent" or "unified_trash".
  std::optional<std::string> virtual_view;
  std::optional<std::string> search;
  /// One of the twenty sort names; absent means "received_desc".
  std::optional<std::string> sort;
  std::uint32_t offset = 0;
  /// 1 to 500.
  std::uint32_t limit = 50;
  std::optional<bool> unread;
  std::optional<bool> flagged;
  std::optional<bool> attachments;
};

/// The rows of one page, the total when it was asked for (else 0) and, in cursor mode, the
/// cursor of the next page (absent on the last page).
struct MessageRowPage {
  std::vector<MessageRow> rows;
  std::uint32_t total = 0;
  std::optional<std::string> next_cursor;
};

/// A cursor page as the interface receives it.
struct CursorMessagePage {
  std::vector<MessageRow> rows;
  std::optional<std::string> next_cursor;

  friend bool operator==(const CursorMessagePage&, const CursorMessagePage&) = default;
  friend constexpr auto describe(std::type_identity<CursorMessagePage>) {
    namespace r = quillpost_contracts::reflect;
    using P = CursorMessagePage;
    return r::record<P>({"CursorMessagePage", kModule}, r::field("rows", &P::rows),
                        r::field("next_cursor", &P::next_cursor));
  }
};

/// The sort value of the last row of a page.
struct PageCursorKey {
  struct Integer {
    std::int64_t value = 0;
    friend bool operator==(const Integer&, const Integer&) = default;
    friend constexpr auto describe(std::type_identity<Integer>) {
      return quillpost_contracts::reflect::newtype_alternative(&Integer::value);
    }
  };
  struct Text {
    std::string value;
    friend bool operator==(const Text&, const Text&) = default;
    friend constexpr auto describe(std::type_identity<Text>) {
      return quillpost_contracts::reflect::newtype_alternative(&Text::value);
    }
  };
  std::variant<Integer, Text> value{Integer{}};

  friend bool operator==(const PageCursorKey&, const PageCursorKey&) = default;
  friend constexpr auto describe(std::type_identity<PageCursorKey>) {
    return quillpost_contracts::reflect::tagged({"PageCursorKey", kModule}, &PageCursorKey::value,
                                                {"Integer", "Text"});
  }
};

/// The content of a cursor: the view scope of the list that produced it, the id and the sort
/// value of the last row of the page.
struct PageCursor {
  std::string scope;
  std::int64_t id = 0;
  PageCursorKey key;

  friend bool operator==(const PageCursor&, const PageCursor&) = default;
  friend constexpr auto describe(std::type_identity<PageCursor>) {
    namespace r = quillpost_contracts::reflect;
    using C = PageCursor;
    return r::record<C>({"PageCursor", kModule}, r::field("scope", &C::scope), r::field("id", &C::id),
                        r::field("key", &C::key));
  }
};

enum class SortKeyKind : std::uint8_t { Integer, Text };

/// A resolved sort name.
struct SortClause {
  /// The SQL ordering expression (a constant of this module; never user text).
  std::string_view expression;
  bool descending = true;
  SortKeyKind key_kind = SortKeyKind::Integer;
  /// The received sort, which pages through the (received_at, id) row value.
  bool by_received = false;
};

/// The sort a name selects ("<field>_asc" or "<field>_desc"), none for any other name.
std::optional<SortClause> sort_clause(std::string_view sort_name);

/// The full-text match text: the search split on Unicode white space, each term's double quotes
/// doubled and the term quoted, terms joined with " AND "; none when absent or blank.
std::optional<std::string> search_match_expression(const std::optional<std::string>& search);

/// The compact JSON text of a cursor: {"scope":…,"id":…,"key":{"Integer"|"Text":…}}.
std::string encode_page_cursor(const PageCursor& cursor);

/// Runs the list query. Offset page: rows and total, no cursor. Cursor page: rows, no total,
/// `cursor` absent for the first page. Count only: `include_rows` false.
/// Errors: `Invalid` "Page size must be between 1 and 500", "Choose a folder or a virtual view,
/// not both", "Unknown virtual view", "Unknown message sort", "Invalid page cursor", "Page
/// cursor does not match this view"; `NotFound` (no such profile); `Pool`, `Sql`.
std::expected<MessageRowPage, StoreError> query_message_page(const Store& store,
                                                             const MessageListQuery& query, bool include_rows,
                                                             bool with_total,
                                                             const std::optional<std::string>& cursor);

/// The number of messages of a view (the count mode of `query_message_page`).
std::expected<std::uint32_t, StoreError> count_view_messages(const Store& store,
                                                             const MessageListQuery& query);

}  // namespace quillpost_store::message_rows
