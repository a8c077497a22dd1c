#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

/// Reads and writes of stored messages that the mail views and mail actions make without a server: the
/// full record of a cached message, moving and erasing Local Folders messages, and giving a draft whose
/// send failed back to editing. Each runs in one storage task.
namespace quillpost_store {

/// The full stored record of a message whose body is cached. Errors: `NotFound` (also for a message of an
/// account whose removal is pending), `Sql`, the reader pool's.
std::expected<quillpost_contracts::model::Message, StoreError> load_message_record(const Store& store,
                                                                                   std::int64_t message_id);

namespace message_rows {
/// The full stored record of a message, whether its body is cached or not (its attachment list is the one
/// last listed for it). Errors: those of `load_message_record`.
std::expected<quillpost_contracts::model::Message, StoreError> load_message_row(const Store& store,
                                                                                std::int64_t message_id);
}  // namespace message_rows

/// A message's account and the address of its stored raw content in the blob store.
struct MessageContentAddress {
  std::int64_t account_id = 0;
  quillpost_contracts::identity::Fingerprint address;
};

/// The account and content address of a message whose account has no removal pending, whether its content
/// is kept or not: a message whose content was never stored has the empty address, under which the blob
/// store holds nothing, so that reading it fails as a read of missing content does. Errors: `NotFound`
/// (also for a message of an account whose removal is pending), `Sql`, the reader pool's.
std::expected<MessageContentAddress, StoreError> message_content_address(const Store& store,
                                                                         std::int64_t message_id);

/// Moves messages (an id given twice counts once) into a folder of the Local Folders account in one write
/// transaction: a message already there is left alone, a moved one with a cached body is marked stale for
/// the desktop search index. When any moved, the account's folders are recounted and one notice names the
/// moved ids in ascending order. Errors: `Invalid` "Select between 1 and 256 messages", `NotFound` (no
/// such folder or message), `Unsupported` "Remote moves require durable synchronization" (a folder of
/// another account kind), `Invalid` "Choose an ordinary mail folder" (virtual or Outbox), `Forbidden` (a
/// message of another account), `Conflict` "This message has an active draft or transfer operation"
/// (or one a transfer job holds), `Sql`, the writer's.
std::expected<void, StoreError> move_messages(const Store& store, const std::vector<std::int64_t>& ids,
                                              std::int64_t target_folder);

/// Removes Local Folders messages for good in one write transaction (their blobs released by the
/// store's triggers) and recounts the touched folders; ids of other accounts or without a row are
/// skipped. Errors: `Sql`, the writer's and the reader pool's.
std::expected<void, StoreError> purge_local_messages(const Store& store,
                                                     const std::vector<std::int64_t>& ids);

}  // namespace quillpost_store
