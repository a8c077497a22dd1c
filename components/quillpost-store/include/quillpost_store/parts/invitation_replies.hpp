#pragma once
// The last invitation reply sent for a stored event, so that a repeated request does not answer the
// organiser twice.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::invitation_replies {

/// The recorded reply of an event (a JSON text), none when none was sent. Errors: `Sql`, the reader pool's.
std::expected<std::optional<std::string>, StoreError> load_invitation_reply(const Store& store,
                                                                            std::int64_t event_id);

/// Records the reply sent for an event, replacing an earlier one. Errors: `Sql`, the writer's.
std::expected<void, StoreError> record_invitation_reply(const Store& store, std::int64_t event_id,
                                                        std::string_view reply_json);

}  // namespace quillpost_store::invitation_replies
