#pragma once
// The query of every message list and the offset page it answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_core/object/views/views_module.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_core::views {

/// Flag filters of a list; an absent value does not filter.
struct MessageFilters {
  /// True keeps unread messages, false read ones.
  std::optional<bool> unread;
  std::optional<bool> flagged;
  /// Compared with the has-attachments mark.
  std::optional<bool> attachments;

  friend bool operator==(const MessageFilters&, const MessageFilters&) = default;
  friend constexpr auto describe(std::type_identity<MessageFilters>) {
    namespace r = quillpost_contracts::reflect;
    using F = MessageFilters;
    return r::strict_record<F>({"MessageFilters", kViewsModule}, r::field("unread", &F::unread),
                               r::field("flagged", &F::flagged), r::field("attachments", &F::attachments));
  }
};

/// What a message list shows: a folder or a virtual view (or everything), of one profile or all,
/// optionally searched and filtered, in one sort order, one page at a time.
struct MessageQuery {
  std::optional<MessageFilters> filters;
  std::optional<quillpost_contracts::identity::LocalId> profile_id;
  std::optional<quillpost_contracts::identity::LocalId> folder_id;
  /// "unified_inbox", "unified_sent", "unified_drafts", "unified_trash", "flagged" or "search"
  /// (the JSON key is "virtual").
  std::optional<std::string> virtual_view;
  std::optional<std::string> search;
  /// A key and a direction joined by "_"; absent means "received_desc".
  std::optional<std::string> sort;
  /// Must be absent.
  std::optional<std::string> group_by;
  /// Must be false.
  bool conversation = false;
  std::uint32_t offset = 0;
  /// 1 to 500.
  std::uint32_t limit = 0;

  friend bool operator==(const MessageQuery&, const MessageQuery&) = default;
  friend constexpr auto describe(std::type_identity<MessageQuery>) {
    namespace r = quillpost_contracts::reflect;
    using Q = MessageQuery;
    constexpr auto d = r::kDefaultWhenMissing;
    return r::record<Q>({"MessageQuery", kViewsModule}, r::field("filters", &Q::filters, d),
                        r::field("profile_id", &Q::profile_id, d), r::field("folder_id", &Q::folder_id),
                        r::field("virtual", &Q::virtual_view), r::field("search", &Q::search),
                        r::field("sort", &Q::sort), r::field("group_by", &Q::group_by),
                        r::field("conversation", &Q::conversation, d), r::field("offset", &Q::offset, d),
                        r::field("limit", &Q::limit));
  }
};

/// One offset page of a list and the number of messages of the whole view.
struct MessagePage {
  std::vector<quillpost_store::message_rows::MessageRow> rows;
  std::uint32_t total = 0;

  friend bool operator==(const MessagePage&, const MessagePage&) = default;
  friend constexpr auto describe(std::type_identity<MessagePage>) {
    namespace r = quillpost_contracts::reflect;
    using P = MessagePage;
    return r::record<P>({"MessagePage", kViewsModule}, r::field("rows", &P::rows),
                        r::field("total", &P::total));
  }
};

}  // namespace quillpost_core::views
