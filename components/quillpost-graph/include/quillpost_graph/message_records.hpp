#pragma once
// The two projections of a Graph message that the provider reads, and the reader of the envelope
// projection into the provider-neutral message record.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_graph {

/// The properties asked for every message reported to the sync engine.
inline constexpr std::string_view kEnvelopeSelect =
    "id,changeKey,parentFolderId,internetMessageId,conversationId,receivedDateTime,sentDateTime,from,"
    "toRecipients,ccRecipients,bccRecipients,replyTo,subject,bodyPreview,isRead,isDraft,flag,categories,"
    "importance,hasAttachments";
/// The properties asked when the provider confirms what the server holds for one message.
inline constexpr std::string_view kStateSelect =
    "id,changeKey,receivedDateTime,isRead,isDraft,flag,categories,parentFolderId";

/// Reads one message object of the envelope projection, read in `folder`. Errors: Conflict when its
/// "parentFolderId" names another folder (checked first); the invalid-response error for any missing
/// required property or wrong type.
std::expected<quillpost_contracts::support::RemoteMessage, quillpost_contracts::provider::ProviderError>
read_message_envelope(const nlohmann::json& value, const quillpost_contracts::identity::RemoteRef& folder);

/// A recipient value: null gives none, an array one address per element, any other value one address.
/// Each element is {"emailAddress": {"name": ..., "address": non-empty}}. Errors: invalid response.
std::expected<std::vector<quillpost_contracts::model::Address>, quillpost_contracts::provider::ProviderError>
read_recipients(const nlohmann::json& value);

/// An array whose elements are all strings. Errors: invalid response.
std::expected<std::vector<std::string>, quillpost_contracts::provider::ProviderError> read_string_array(
    const nlohmann::json& value);

/// Member `name` as an RFC 3339 date-time (non-empty), in UTC. Errors: invalid response.
std::expected<quillpost_contracts::DateTime, quillpost_contracts::provider::ProviderError>
read_date_time_field(const nlohmann::json& object, std::string_view name);

/// Removes every "<" and ">" at both ends of a Message-ID (those in the middle stay).
std::string strip_message_id(std::string_view text);

/// seen, flagged and draft of a message object (any projection): "isRead" and "isDraft" must be
/// booleans; flagged only when "flag"."flagStatus" is exactly "flagged". Errors: invalid response.
std::expected<quillpost_contracts::model::Flags, quillpost_contracts::provider::ProviderError> read_flags(
    const nlohmann::json& value);

}  // namespace quillpost_graph
