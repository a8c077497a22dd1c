#pragma once
// Building the bytes of drafts and of messages to send.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_mime/outgoing_message.hpp"

namespace quillpost_mime {

/// What the submission of a built message needs.
struct OutgoingSubmission {
  std::string envelope_from;
  std::vector<std::string> recipients;
  bool delivery_receipt = false;
  std::shared_ptr<const std::string> message;
};

/// Validates and builds a draft revision (with Bcc and the program's own headers) into at most
/// min(max_size, 104,857,600) bytes. Errors: those of `validate_message_input`; Protocol "Choose a
/// valid sender before requesting a read receipt"; TooLarge carrying the limit; Protocol "MIME
/// construction failed".
std::expected<std::shared_ptr<const std::string>, quillpost_contracts::provider::ProviderError>
build_draft_mime(const OutgoingMessage& message, std::uint64_t max_size);

/// Validates and builds a message to send, with its envelope. Errors: those of
/// `build_draft_mime`; Protocol "Enter a valid ASCII mailbox address; international domains need
/// their ASCII form: \"{address}\"" naming the first address that is no valid mailbox; Protocol "Add at
/// least one recipient before sending".
std::expected<OutgoingSubmission, quillpost_contracts::provider::ProviderError> build_send_mime(
    const OutgoingMessage& message, std::uint64_t max_size);

/// Builds an already validated record. Errors as `build_draft_mime` after validation.
std::expected<std::shared_ptr<const std::string>, quillpost_contracts::provider::ProviderError> build_message(
    const OutgoingMessage& message, bool draft, std::uint64_t limit);

}  // namespace quillpost_mime
