#pragma once
// Drafts as the composer and the agent tools exchange them.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/support/compose_options.hpp"

namespace quillpost_contracts::model {

/// The module the composer's own records are registered under.
inline constexpr std::string_view kComposeModule = "quillpost_core::compose";

/// What a new draft starts from.
enum class ComposeKind : std::uint8_t { New, Reply, ReplyAll, Forward };

constexpr auto describe(std::type_identity<ComposeKind>) {
  return reflect::enumeration<ComposeKind>({"ComposeKind", kComposeModule},
                                           {"New", "Reply", "ReplyAll", "Forward"});
}

/// One attachment of a draft: a part of an existing item, by its stored content.
struct DraftAttachment {
  /// The item (message, event, drive file) the part comes from.
  identity::LocalId source_id;
  identity::Fingerprint fingerprint;
  std::string part_id;
  std::optional<std::string> filename;
  std::string mime_type;
  std::uint64_t size = 0;
  /// The content identifier of an inline part.
  std::optional<std::string> content_id;

  friend bool operator==(const DraftAttachment&, const DraftAttachment&) = default;
  friend constexpr auto describe(std::type_identity<DraftAttachment>) {
    using R = DraftAttachment;
    return reflect::strict_record<R>(
        {"DraftAttachment", kComposeModule}, reflect::field("source_id", &R::source_id),
        reflect::field("fingerprint", &R::fingerprint), reflect::field("part_id", &R::part_id),
        reflect::field("filename", &R::filename), reflect::field("mime_type", &R::mime_type),
        reflect::field("size", &R::size), reflect::field("content_id", &R::content_id));
  }
};

/// An editable draft revision. Unknown members are refused on input; a missing "options" is
/// the default options.
struct Draft {
  support::ComposeOptions options;
  std::optional<identity::LocalId> id;
  std::optional<std::uint32_t> revision;
  identity::LocalId account_id;
  /// The address of the sending identity.
  std::string identity_email;
  std::vector<Address> to;
  std::vector<Address> cc;
  std::vector<Address> bcc;
  std::string subject;
  /// The plain-text body.
  std::string text;
  std::optional<std::string> html;
  /// The message identifier the draft answers.
  std::optional<std::string> in_reply_to;
  /// The message identifiers of the thread, in order.
  std::vector<std::string> references;
  std::vector<DraftAttachment> attachments;

  friend bool operator==(const Draft&, const Draft&) = default;
  friend constexpr auto describe(std::type_identity<Draft>) {
    using R = Draft;
    return reflect::strict_record<R>(
        {"Draft", kComposeModule}, reflect::field("options", &R::options, reflect::kDefaultWhenMissing),
        reflect::field("id", &R::id), reflect::field("revision", &R::revision),
        reflect::field("account_id", &R::account_id), reflect::field("identity_email", &R::identity_email),
        reflect::field("to", &R::to), reflect::field("cc", &R::cc), reflect::field("bcc", &R::bcc),
        reflect::field("subject", &R::subject), reflect::field("text", &R::text),
        reflect::field("html", &R::html), reflect::field("in_reply_to", &R::in_reply_to),
        reflect::field("references", &R::references), reflect::field("attachments", &R::attachments));
  }
};

}  // namespace quillpost_contracts::model
