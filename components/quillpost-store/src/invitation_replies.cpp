/*
 * Keeps one reply JSON text per event as a setting whose key is built from the event id, so
 * loading and recording meet at the same row.
 */
#include "quillpost_store/parts/invitation_replies.hpp"

#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/settings.hpp"
#include "quillpost_store/parts/writer_connection.hpp"

namespace quillpost_store::invitation_replies {

namespace {

// Event 42 gives "internal.invitation_reply.42". A changed prefix would leave the replies already
// recorded out of reach.
std::string reply_key(std::int64_t event_id) {
  return "internal.invitation_reply." + std::to_string(event_id);
}

}  // namespace

std::expected<std::optional<std::string>, StoreError> load_invitation_reply(const Store& store,
                                                                            std::int64_t event_id) {
  auto reader = QP_TRY(reader_connection(store));
  return setting_value_json(reader.db(), reply_key(event_id));
}

// The text is passed on unchecked, so the caller answers for it being JSON.
std::expected<void, StoreError> record_invitation_reply(const Store& store, std::int64_t event_id,
                                                        std::string_view reply_json) {
  auto writer = QP_TRY(writer_connection(store));
  return put_setting(writer.db(), reply_key(event_id), reply_json);
}

}  // namespace quillpost_store::invitation_replies
