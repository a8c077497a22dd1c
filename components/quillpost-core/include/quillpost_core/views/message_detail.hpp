#pragma once
// The opened message: its record, display HTML, text, attachments and remote-picture state.

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/model/views.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_core/views/message_query.hpp"

namespace quillpost_core::views {

/// Remote pictures of an opened message: distinct sources in its HTML and how many of them are shown
/// from pictures stored for it.
using ImageSummary = quillpost_contracts::model::ImageSummary;

struct MessageDetail {
  quillpost_contracts::model::Message headers;
  /// The display form of the HTML body; absent when the message has none.
  std::optional<std::string> body_html_sanitised;
  std::string body_text;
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
                        r::field("body_text", &D::body_text), r::field("attachments", &D::attachments),
                        r::field("remote_content_blocked", &D::remote_content_blocked),
                        r::field("image_summary", &D::image_summary));
  }
};

}  // namespace quillpost_core::views
