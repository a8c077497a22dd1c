#include "local_message_internal.hpp"

#include "quillpost_contracts/model/message.hpp"
#include "quillpost_mime/parsed_message.hpp"

namespace quillpost_core::jobs::detail {

std::expected<LocalMessage, CoreError> prepare_local_message(
    std::string_view raw, const quillpost_contracts::identity::RemoteRef& folder,
    const quillpost_contracts::support::MessageMeta& meta) {
  auto parsed = quillpost_mime::parse_message(raw, folder, meta);
  if (!parsed) return std::unexpected(provider_error_to_core(parsed.error()));
  LocalMessage out;
  out.envelope = parsed->message;
  out.envelope.flags = meta.flags;
  out.envelope.received_at = meta.received_at;
  quillpost_contracts::model::Message indexed;
  indexed.subject = out.envelope.subject;
  indexed.from = out.envelope.from;
  indexed.to = out.envelope.to;
  indexed.attachments = out.envelope.attachments;
  out.terms = quillpost_store::build_search_document(indexed, parsed->text);
  return out;
}

}  // namespace quillpost_core::jobs::detail
