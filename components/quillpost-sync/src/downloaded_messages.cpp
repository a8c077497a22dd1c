// The parse and commit of messages downloaded on demand, one or several in one store call, with room made
// for them in the device's content budget.
#include "offline_bodies_internal.hpp"
#include "quillpost_platform/result.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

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
  ParsedOfflineBody body{qs::build_search_document(message, parsed->text),
                         parsed->message.attachments,
                         parsed->message.snippet,
                         parsed->fingerprint,
                         {}};
  body.terms_text = qs::write_search_terms(body.terms);
  return body;
}

std::expected<bool, SyncError> store_downloaded_body(const qs::Store& store,
                                                     const qs::message_rows::MessageRow& row,
                                                     const std::string& raw) {
  auto stored = QP_TRY(store_downloaded_bodies(store, {row}, {&raw}));
  return std::move(stored.front());
}

std::expected<std::vector<std::expected<bool, SyncError>>, SyncError> store_downloaded_bodies(
    const qs::Store& store, const std::vector<qs::message_rows::MessageRow>& rows,
    const std::vector<const std::string*>& raw) {
  std::vector<std::expected<bool, SyncError>> outcomes(rows.size(), false);
  std::map<std::int64_t, qc::model::Folder> folders;
  std::vector<std::size_t> kept;
  std::vector<qs::content_cache::DownloadedBody> bodies;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (!has_remote_id(row.remote)) {
      outcomes[i] = std::unexpected(SyncError::store(qs::StoreError::not_found()));
      continue;
    }
    auto folder = folders.find(row.folder_id.value());
    if (folder == folders.end()) {
      auto read = qs::get_folder(store, row.folder_id.value());
      if (!read) {
        outcomes[i] = std::unexpected(SyncError::store(read.error()));
        continue;
      }
      folder = folders.emplace(row.folder_id.value(), std::move(*read)).first;
    }
    auto body = parse_offline_body(folder->second, row, *raw[i]);
    if (!body) {
      outcomes[i] = std::unexpected(std::move(body.error()));
      continue;
    }
    kept.push_back(i);
    bodies.push_back({row.id.value(), row.remote, offline_body_bytes(*raw[i]), std::move(body->terms),
                      std::move(body->attachments), std::move(body->snippet), body->address, std::nullopt,
                      std::move(body->terms_text)});
  }
  if (bodies.empty()) return outcomes;
  // A reader asked for these bodies now: the least recently used bodies of other messages make room for
  // them in the device's budget. When protected content leaves too little room, the commit answers
  // CacheLimit for each body that does not fit, and the others are kept.
  std::vector<qs::content_cache::CachedContent> contents;
  contents.reserve(bodies.size());
  for (const auto& body : bodies) contents.push_back({*body.address, body.bytes.size()});
  const auto spare =
      bodies.size() == 1 ? std::optional<std::int64_t>(bodies.front().message_id) : std::nullopt;
  auto room = qs::content_cache::make_room_for_contents(store, contents, spare);
  if (!room && room.error().kind() != qs::StoreErrorKind::CacheLimit)
    return std::unexpected(SyncError::store(std::move(room.error())));
  auto committed = qs::content_cache::commit_downloaded_bodies(store, bodies, std::nullopt);
  if (!committed) return std::unexpected(SyncError::store(committed.error()));
  for (std::size_t k = 0; k < kept.size() && k < committed->size(); ++k) {
    auto& outcome = (*committed)[k];
    if (outcome) {
      outcomes[kept[k]] = *outcome;
    } else {
      outcomes[kept[k]] = std::unexpected(SyncError::store(std::move(outcome.error())));
    }
  }
  return outcomes;
}

}  // namespace quillpost_sync::mail
