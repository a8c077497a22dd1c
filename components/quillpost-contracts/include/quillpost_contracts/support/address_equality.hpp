#pragma once
// The one rule by which two e-mail addresses name the same mailbox, for every component that compares
// them (sender identities, shared-mailbox owners, recipient lists).

#include <string_view>

namespace quillpost_contracts::support {

/// Split at the last at sign: equal when the local parts are byte-equal and the domains are equal with
/// ASCII letters folded. Without an at sign in either text, the whole texts must be byte-equal.
bool addresses_equal(std::string_view a, std::string_view b);

}  // namespace quillpost_contracts::support
