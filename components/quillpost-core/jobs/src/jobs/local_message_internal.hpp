#pragma once
// The row and search entry of a message that is added to a Local Folders folder from its raw content.

#include <expected>
#include <string_view>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/support/message_meta.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_store/outbound_store.hpp"

namespace quillpost_core::jobs::detail {

struct LocalMessage {
  quillpost_contracts::support::RemoteMessage envelope;
  quillpost_store::SearchDocument terms;
};

/// Parses `raw` as a message of `folder` with the received time, flags and keywords of `meta`, and builds
/// its search terms. Errors: the parser's, converted.
std::expected<LocalMessage, CoreError> prepare_local_message(
    std::string_view raw, const quillpost_contracts::identity::RemoteRef& folder,
    const quillpost_contracts::support::MessageMeta& meta);

}  // namespace quillpost_core::jobs::detail
