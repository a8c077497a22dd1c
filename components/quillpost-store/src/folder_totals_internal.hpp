#pragma once
// The counting rules of folder totals, shared by the full recount and the per-message update so
// that the two can never disagree.

#include <string>
#include <string_view>

namespace quillpost_store {

/// Two common table expressions, `visible` and `memberships`, over the messages of account ?1
/// that `messages_source` yields (a FROM clause that binds the alias m): one row per folder a
/// counted message belongs to, with its id, folder id and seen flag.
std::string counted_memberships_sql(std::string_view messages_source);

}  // namespace quillpost_store
