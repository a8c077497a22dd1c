#pragma once
// Message lists, pages, counts and the opened message, all served from the local store.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/mail/views/message_detail.hpp"
#include "quillpost_core/mail/views/message_query.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_core::views {

/// An offset page with the total of the view. One storage task.
/// Errors: "Unsupported" "Not supported: Conversation and grouped queries are not available yet" (checked
/// first); "Protocol" with the store's refusals ("Page size must be between 1 and 500", "Choose a folder
/// or a virtual view, not both", "Unknown virtual view", "Unknown message sort"); "NotFound" (unknown
/// profile); "Busy"; "Storage worker stopped".
boost::asio::awaitable<std::expected<MessagePage, CoreError>> list_messages(Core core, MessageQuery query);

/// A keyset page after `cursor` (from the start without one); `next_cursor` only when more rows follow.
/// Errors: as `list_messages`, and "Protocol" "Cursor pages require offset zero", "Invalid page cursor",
/// "Page cursor does not match this view".
boost::asio::awaitable<std::expected<quillpost_store::message_rows::CursorMessagePage, CoreError>>
page_messages(Core core, MessageQuery query, std::optional<std::string> cursor);

/// The number of messages of the view (offset and limit ignored, the limit still checked).
/// Errors: as `list_messages`.
boost::asio::awaitable<std::expected<std::uint32_t, CoreError>> count_messages(Core core, MessageQuery query);

/// How much of a message's body the message view gives: its beginning up to the shown sizes, or all
/// of it (when the reader asks to open a shortened message whole).
enum class BodyExtent { Shown, Whole };

/// Opens a stored message: parses its cached MIME, cleans its HTML for display with the remote pictures
/// already stored for its current body and its inline pictures, and records the body's use for the
/// content cache. Never touches the network.
/// Errors: "NotFound" "Item not found"; "BodyNotCached" "This message is waiting for its body to
/// download" (retryable); the converted store errors of the body blob and folder reads; "Protocol"
/// "Invalid data or provider response: Not a valid MIME message"; "Busy"; "Storage worker stopped";
/// "MIME worker stopped". A stored remote picture that cannot be read is left out (shown as not loaded)
/// and its row is dropped, so that the message stays readable.
/// `extent` says whether a very large body is cut to its shown size (`kShownHtmlLimit`,
/// `kShownTextLimit`, with `body_truncated` set) or given whole, as the reader asked for it.
boost::asio::awaitable<std::expected<MessageDetail, CoreError>> message_detail(
    Core core, quillpost_contracts::identity::LocalId message_id, BodyExtent extent = BodyExtent::Shown);

/// `detail` as the message view is given it: its subject and display names cut as the message lists cut
/// them (the stored message and its MIME keep them whole). An error passes unchanged.
std::expected<MessageDetail, CoreError> shown_detail(std::expected<MessageDetail, CoreError> detail);

/// What the display form of a stored message is made from: its stored body and the pictures stored for
/// it. Equal texts give the same display form, so a view made of it may be kept while the text holds.
/// Errors: "NotFound" "Item not found"; the converted store errors; "Busy"; "Storage worker stopped".
boost::asio::awaitable<std::expected<std::string, CoreError>> message_body_version(
    Core core, quillpost_contracts::identity::LocalId message_id);

}  // namespace quillpost_core::views
