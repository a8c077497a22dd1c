#pragma once
// Opening a draft for a new message, a reply, a reply to all or a forward; reopening saved drafts; and
// the conversation of a message.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_core/mail/compose/draft.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_store {
struct ManagedDraft;
}

namespace quillpost_core::compose {

/// The draft to start from. New without a source: an empty message for the first account that may
/// compose (of the active profile, or `account_id`), with the identity's signature. New with a source:
/// that saved draft reopened. Reply, ReplyAll: recipients, "Re:" subject, conversation headers and the
/// quoted source with the inline pictures the quote still shows. Forward: "Fwd:" subject, the quote and
/// every attachment of the source. Nothing is written. One storage task.
/// Errors ("Protocol" unless noted): "Choose a message to reply to or forward", "Add an email account
/// before composing", "This message is too large to quote in the editor", "BodyNotCached" "Download
/// this message before using its body or attachments" (retryable), "Draft has no sender", the converted
/// store and parse errors, "Storage worker stopped".
boost::asio::awaitable<std::expected<Draft, CoreError>> new_draft(
    Core core, ComposeKind kind, std::optional<quillpost_contracts::identity::LocalId> source_id,
    std::optional<quillpost_contracts::identity::LocalId> account_id);

/// `new_draft` without an account request.
boost::asio::awaitable<std::expected<Draft, CoreError>> new_draft_entry(
    Core core, ComposeKind kind, std::optional<quillpost_contracts::identity::LocalId> source_id);

/// The stored messages of the source's conversation (its account and thread), oldest first, the source
/// included; an unknown id or a message without a conversation gives an empty list.
/// Errors: the converted store errors, "Storage worker stopped".
boost::asio::awaitable<std::expected<std::vector<quillpost_store::message_rows::MessageRow>, CoreError>>
thread_history(Core core, quillpost_contracts::identity::LocalId source_id);

/// A saved draft, by its message id, as an editable Draft with its id and revision. Blocking.
/// Errors: the store's refusals ("Message is not a managed draft", "Draft is queued for sending or
/// discard and cannot be edited", ...), "BodyNotCached", the parse error, "Draft has no sender".
std::expected<Draft, CoreError> open_saved_draft(const quillpost_store::Store& store,
                                                 quillpost_contracts::identity::LocalId draft_id);

/// The editable Draft of a saved draft and its parsed message: its id, revision and account, the
/// parsed recipients, texts and options, its parts as references to itself. Error: "Draft has no sender".
std::expected<Draft, CoreError> draft_from_saved(const quillpost_store::ManagedDraft& managed,
                                                 const quillpost_mime::ParsedMessage& parsed);

/// Every attachment part of a parsed stored message as a reference to that message's content.
std::vector<DraftAttachment> source_attachments(const quillpost_contracts::model::Message& message,
                                                const quillpost_mime::ParsedMessage& parsed);

// Text helpers of the quote and the signature.

/// The identity's name trimmed of white space when it is usable as a plain signature (1 to 100 bytes, no
/// at sign, no "://", no control character, not a generic provider word); empty otherwise.
std::string plain_sender_name(std::string_view name);
/// The text with "&", "<" and ">" as entities; quotes and line feeds stay as they are.
std::string escape_html_text(std::string_view text);
/// Empty for empty text; else "<p>", the escaped text with line feeds as "<br>", "</p>".
std::string text_to_html_paragraph(std::string_view text);
/// "Name <address>" or the bare address per entry, joined by ", ".
std::string format_address_list(const std::vector<quillpost_contracts::model::Address>& addresses);

}  // namespace quillpost_core::compose
