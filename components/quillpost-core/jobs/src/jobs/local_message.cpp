/*
 * Describes raw message content through quillpost_transfer, converts its error to a core error,
 * and moves the envelope and search terms out of the result, so neither is copied.
 */
#include "local_message_internal.hpp"

#include "quillpost_core/object/transfer_errors.hpp"
#include "quillpost_transfer/message_transfer.hpp"

namespace quillpost_core::jobs::detail {

std::expected<LocalMessage, CoreError> prepare_local_message(
    std::string_view raw, const quillpost_contracts::identity::RemoteRef& folder,
    const quillpost_contracts::support::MessageMeta& meta) {
  auto described = quillpost_transfer::describe_message(raw, folder, meta);
  if (!described) return std::unexpected(transfer_error_to_core(described.error()));
  return LocalMessage{std::move(described->envelope), std::move(described->terms)};
}

}  // namespace quillpost_core::jobs::detail
