#pragma once
// The behaviour record of the test-only account kind.

#include "quillpost_contracts/provider/account_kind_behaviour.hpp"

namespace quillpost_test_kind {

/// Mail on a server that flags, moves inside the account (keeping message ids) and deletes permanently;
/// it writes no mail and offers no calendar, contacts or tasks.
quillpost_contracts::provider::AccountKindBehaviour test_account_kind();

}  // namespace quillpost_test_kind
