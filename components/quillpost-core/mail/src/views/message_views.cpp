#include "quillpost_core/mail/views/message_views.hpp"
#include "quillpost_platform/result.hpp"

#include <malloc.h>

#include <string>
#include <utility>

#include "core_task_internal.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_core/mail/compose/inline_pictures.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_mime/images/display_html.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_core::views {

namespace {

namespace rows = quillpost_store::message_rows;
using quillpost_store::Store;

constexpr std::uint64_t kStoredPictureLimit = 2'097'152;
// The size of a stored message from which opening it hands the allocator's free pages back to the system.
constexpr std::size_t kTrimAfterBodyBytes = 4'194'304;

std::expected<void, CoreError> check_query_shape(const MessageQuery& query) {
  if (query.conversation || query.group_by) {
    return std::unexpected(core_error(
        "Unsupported", "Not supported: Conversation and grouped queries are not available yet", false));
  }
  return {};
}

rows::MessageListQuery store_query(const MessageQuery& query) {
  rows::MessageListQuery q;
  q.profile_id = query.profile_id;
  q.folder_id = query.folder_id;
  q.virtual_view = query.virtual_view;
  q.search = query.search;
  q.sort = query.sort;
  q.offset = query.offset;
  q.limit = query.limit;
  if (query.filters) {
    q.unread = query.filters->unread;
    q.flagged = query.filters->flagged;
    q.attachments = query.filters->attachments;
  }
  return q;
}

/// What the second step reads: the full record, its body and its folder.
struct LoadedBody {
  quillpost_contracts::model::Message message;
  std::string raw;
  quillpost_contracts::model::Folder folder;
};

}  // namespace

boost::asio::awaitable<std::expected<MessagePage, CoreError>> list_messages(Core core, MessageQuery query) {
  QP_CO_CHECK(check_query_shape(query));
  const rows::MessageListQuery q = store_query(query);
  auto job = [&q](const Store& store) -> std::expected<MessagePage, quillpost_store::StoreError> {
    auto page = QP_TRY(rows::query_message_page(store, q, true, true, std::nullopt));
    for (auto& row : page.rows) rows::bound_listed_texts(row);
    return MessagePage{std::move(page.rows), page.total};
  };
  auto done = co_await run_storage_task(core, job);
  co_return done;
}

boost::asio::awaitable<std::expected<rows::CursorMessagePage, CoreError>> page_messages(
    Core core, MessageQuery query, std::optional<std::string> cursor) {
  QP_CO_CHECK(check_query_shape(query));
  const rows::MessageListQuery q = store_query(query);
  auto job = [&q, &cursor](const Store& store) -> std::expected<rows::CursorMessagePage, CoreError> {
    if (q.offset != 0) return std::unexpected(protocol_error("Cursor pages require offset zero"));
    auto page = rows::query_message_page(store, q, true, false, cursor);
    if (!page) return std::unexpected(storage_error_to_core(page.error()));
    for (auto& row : page->rows) rows::bound_listed_texts(row);
    return rows::CursorMessagePage{std::move(page->rows), std::move(page->next_cursor)};
  };
  auto done = co_await detail::run_core_task(core, job);
  co_return done;
}

boost::asio::awaitable<std::expected<std::uint32_t, CoreError>> count_messages(Core core,
                                                                               MessageQuery query) {
  QP_CO_CHECK(check_query_shape(query));
  const rows::MessageListQuery q = store_query(query);
  auto job = [&q](const Store& store) { return rows::count_view_messages(store, q); };
  auto done = co_await run_storage_task(core, job);
  co_return done;
}

boost::asio::awaitable<std::expected<MessageDetail, CoreError>> message_detail(
    Core core, quillpost_contracts::identity::LocalId message_id, BodyExtent extent) {
  const std::int64_t id = message_id.value();

  // The row: refused while the body is not downloaded, before any use is recorded.
  auto check = [id](const Store& store) -> std::expected<void, CoreError> {
    auto row = quillpost_store::get_message(store, id);
    if (!row) return std::unexpected(storage_error_to_core(row.error()));
    if (!row->body_cached) {
      return std::unexpected(
          core_error("BodyNotCached", "This message is waiting for its body to download", true));
    }
    return {};
  };
  QP_CO_AWAIT_CHECK(detail::run_core_task(core, check));

  // The full record, the body use, the body bytes and the folder.
  auto load = [id](const Store& store) -> std::expected<LoadedBody, CoreError> {
    auto message = quillpost_store::load_message_record(store, id);
    if (!message) return std::unexpected(storage_error_to_core(message.error()));
    if (auto touched = quillpost_store::content_cache::touch_content(store, id); !touched) {
      return std::unexpected(storage_error_to_core(touched.error()));
    }
    auto raw = quillpost_store::blobs::read_blob(store, message->blob_ref);
    if (!raw) return std::unexpected(storage_error_to_core(raw.error()));
    auto folder = quillpost_store::get_folder(store, message->folder_id.value());
    if (!folder) return std::unexpected(storage_error_to_core(folder.error()));
    return LoadedBody{std::move(*message), std::string(raw->begin(), raw->end()), std::move(*folder)};
  };
  QP_CO_LET(auto loaded, detail::run_core_task(core, load));

  // Parse and render off the asynchronous workers.
  LoadedBody body = std::move(loaded);
  const Store* store_ref = &core.store();
  const bool whole = extent == BodyExtent::Whole;
  auto render = [&body, store_ref, whole]() -> std::expected<MessageDetail, CoreError> {
    const Store store = *store_ref;
    quillpost_mime::MessageMeta meta;
    meta.received_at = body.message.received_at;
    meta.flags = body.message.flags;
    meta.keywords.assign(body.message.keywords.begin(), body.message.keywords.end());
    auto parsed = quillpost_mime::parse_message(body.raw, body.folder.remote, meta);
    if (!parsed) return std::unexpected(provider_error_to_core(parsed.error()));

    MessageDetail detail;
    detail.headers = body.message;
    detail.headers.attachments = parsed->message.attachments;
    detail.attachments = parsed->message.attachments;
    if (detail.headers.bcc.empty()) detail.headers.bcc = parsed->message.bcc;
    if (detail.headers.reply_to.empty()) detail.headers.reply_to = parsed->message.reply_to;
    detail.headers.has_attachments = detail.headers.has_attachments || parsed->message.has_attachments;
    detail.body_text = std::move(parsed->text);
    detail.body_truncated = !whole && cut_to_shown_size(detail.body_text, kShownTextLimit);
    if (!parsed->html) return detail;
    // Only the beginning of a very large HTML body is cleaned and shown unless the reader asked for all
    // of it; the page offers the text and the whole message.
    detail.body_truncated =
        (!whole && cut_to_shown_size(*parsed->html, kShownHtmlLimit)) || detail.body_truncated;

    auto stored = quillpost_store::list_message_images(store, body.message.id.value(), body.message.blob_ref);
    if (!stored) return std::unexpected(storage_error_to_core(stored.error()));
    std::vector<quillpost_mime::images::CachedImage> cached;
    std::vector<quillpost_contracts::identity::Fingerprint> damaged;
    for (const auto& image : *stored) {
      auto bytes =
          quillpost_store::blobs::read_blob_limited(store, image.image_blob_hash, kStoredPictureLimit);
      if (!bytes) {
        // A picture file that is missing, damaged or oversized must not make the message unreadable:
        // it is shown as not downloaded, and its row goes so that loading pictures can fetch it again.
        damaged.push_back(image.source_hash);
        continue;
      }
      cached.push_back({image.media_type, std::string(bytes->begin(), bytes->end()), image.source_hash});
    }
    if (!damaged.empty()) {
      // Best effort: a failure to drop the rows leaves them for the next opening to skip again.
      (void)quillpost_store::drop_message_images(store, body.message.id.value(), damaged);
    }
    std::vector<quillpost_mime::images::InlineImage> inline_images;
    for (auto& picture : compose::inline_pictures::inline_image_from_part(body.raw, *parsed)) {
      inline_images.push_back({std::move(picture.content_id), std::move(picture.mime_type),
                               std::move(picture.data), picture.reference_digest});
    }
    auto display = quillpost_mime::images::render_display_html(*parsed->html, cached, inline_images);
    detail.body_html_sanitised = std::move(display.html);
    detail.image_summary.total = static_cast<std::uint32_t>(display.remote_sources.size());
    detail.image_summary.cached = display.cached_count;
    detail.remote_content_blocked = detail.image_summary.cached < detail.image_summary.total;
    return detail;
  };
  // Cleaning a large body builds a document tree many times its size; once it is freed the allocator keeps
  // those pages (about 700 MB after a 50 MB body shown whole), so they are handed back after such a body.
  const bool large = body.raw.size() >= kTrimAfterBodyBytes;
  auto render_and_release = [&render, &body, large]() -> std::expected<MessageDetail, CoreError> {
    auto detail = render();
    if (large) {
      std::string().swap(body.raw);
      malloc_trim(0);
    }
    return detail;
  };
  auto rendered = co_await run_blocking_task(core.blocking_pool(), "MIME worker stopped", render_and_release);
  co_return rendered;
}

boost::asio::awaitable<std::expected<std::string, CoreError>> message_body_version(
    Core core, quillpost_contracts::identity::LocalId message_id) {
  const std::int64_t id = message_id.value();
  auto read = [id](const Store& store) -> std::expected<std::string, quillpost_store::StoreError> {
    using quillpost_contracts::identity::fingerprint_to_hex;
    const auto message = QP_TRY(quillpost_store::load_message_record(store, id));
    std::string version = fingerprint_to_hex(message.blob_ref);
    auto images = quillpost_store::list_message_images(store, id, message.blob_ref);
    // A body replaced meanwhile has none of these pictures.
    if (!images && images.error().kind() == quillpost_store::StoreErrorKind::Conflict)
      images = std::vector<quillpost_store::MessageImage>{};
    for (const auto& image : QP_TRY(std::move(images))) {
      version += ' ';
      version += fingerprint_to_hex(image.source_hash);
      version += fingerprint_to_hex(image.image_blob_hash);
    }
    return version;
  };
  auto done = co_await run_storage_task(core, read);
  co_return done;
}

std::expected<MessageDetail, CoreError> shown_detail(std::expected<MessageDetail, CoreError> detail) {
  if (detail) rows::bound_listed_texts(detail->headers);
  return detail;
}

bool cut_to_shown_size(std::string& text, std::size_t limit) {
  return quillpost_platform::unicode::cut_utf8(text, limit);
}

}  // namespace quillpost_core::views
