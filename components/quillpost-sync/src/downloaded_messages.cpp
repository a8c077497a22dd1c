// The parse and commit of a downloaded message as its row's body, for the offline downloads and, after room
// is made for it in the device's content budget, for a download on demand.
#include "offline_bodies_internal.hpp"
#include "quillpost_platform/result.hpp"

#include <string>
#include <utility>

#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_sync/mail/offline_bodies.hpp"

namespace quillpost_sync::mail {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;

BodyResult<ParsedOfflineBody> parse_offline_body(const qc::model::Folder& folder,
                                                 const qs::message_rows::MessageRow& row,
                                                 const std::string& raw) {
  qc::support::MessageMeta meta;
  meta.received_at = row.received_at;
  meta.flags = row.flags;
  auto parsed = quillpost_mime::parse_message(raw, folder.remote, meta);
  if (!parsed) return std::unexpected(SyncError::provider(parsed.error()));
  qc::model::Message message;
  message.from = parsed->message.from;
  message.to = parsed->message.to;
  message.subject = parsed->message.subject;
  message.attachments = parsed->message.attachments;
  return ParsedOfflineBody{qs::build_search_document(message, parsed->text), parsed->message.attachments,
                           parsed->fingerprint};
}

std::expected<bool, SyncError> store_downloaded_body(const qs::Store& store,
                                                     const qs::message_rows::MessageRow& row,
                                                     const std::string& raw) {
  auto folder = qs::get_folder(store, row.folder_id.value());
  if (!folder) return std::unexpected(SyncError::store(std::move(folder.error())));
  auto body = QP_TRY(parse_offline_body(*folder, row, raw));
  auto committed =
      qs::content_cache::commit_downloaded_body(store, row.id.value(), row.remote, offline_body_bytes(raw),
                                                body.terms, body.attachments, std::nullopt, body.address);
  if (!committed) return std::unexpected(SyncError::store(std::move(committed.error())));
  return *committed;
}

std::expected<bool, SyncError> cache_downloaded_message(const qs::Store& store,
                                                        const qs::message_rows::MessageRow& row,
                                                        const std::string& raw) {
  // A reader asked for this body now: the least recently used bodies of other messages make room for it in
  // the device's budget first.
  if (auto room = qs::content_cache::make_room_for(store, offline_body_bytes(raw), row.id.value()); !room)
    return std::unexpected(SyncError::store(std::move(room.error())));
  return store_downloaded_body(store, row, raw);
}

}  // namespace quillpost_sync::mail
