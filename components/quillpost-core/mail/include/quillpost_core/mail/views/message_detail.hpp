#pragma once
// The opened message: its record, display HTML, text, attachments and remote-picture state.

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/model/views.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_core/mail/views/message_query.hpp"

namespace quillpost_core::views {

/// Remote pictures of an opened message: distinct sources in its HTML and how many of them are shown
/// from pictures stored for it.
using ImageSummary = quillpost_contracts::model::ImageSummary;

/// The most of a message's HTML body (bytes of its source) that the message view renders, and the most
/// of its text body it answers: a larger body is shown from its beginning, with `body_truncated` set.
/// Far below what a person reads in one sitting, and small enough that the cleaner and the page stay
/// quick and small with any mail. Kept against an obvious fault: rendered whole, a 50 MB body sent by
/// anyone grows the cleaner's tree and the web process by gigabytes; the whole body is read on request
/// in parts ("messages.get_whole_part").
inline constexpr std::size_t kShownHtmlLimit = 1'048'576;
inline constexpr std::size_t kShownTextLimit = 1'048'576;

/// Cuts valid UTF-8 `text` to at most `limit` bytes without splitting a character (and gives back the
/// memory of the rest); true when something was cut.
bool cut_to_shown_size(std::string& text, std::size_t limit);

struct MessageDetail {
  quillpost_contracts::model::Message headers;
  /// The display form of the HTML body (of at most `kShownHtmlLimit` bytes of its source); absent when
  /// the message has none.
  std::optional<std::string> body_html_sanitised;
  /// The text body, at most `kShownTextLimit` bytes of it.
  std::string body_text;
  /// True when `body_html_sanitised` or `body_text` holds only the beginning of the body.
  bool body_truncated = false;
  std::vector<quillpost_contracts::model::AttachmentMeta> attachments;
  /// True while some remote picture source of the HTML has no stored picture.
  bool remote_content_blocked = false;
  ImageSummary image_summary;

  friend bool operator==(const MessageDetail&, const MessageDetail&) = default;
  friend constexpr auto describe(std::type_identity<MessageDetail>) {
    namespace r = quillpost_contracts::reflect;
    using D = MessageDetail;
    return r::record<D>({"MessageDetail", kViewsModule}, r::field("headers", &D::headers),
                        r::field("body_html_sanitised", &D::body_html_sanitised),
                        r::field("body_text", &D::body_text), r::field("body_truncated", &D::body_truncated),
                        r::field("attachments", &D::attachments),
                        r::field("remote_content_blocked", &D::remote_content_blocked),
                        r::field("image_summary", &D::image_summary));
  }
};

}  // namespace quillpost_core::views
