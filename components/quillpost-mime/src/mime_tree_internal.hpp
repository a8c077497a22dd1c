#pragma once
// One GMime parse of a message, flattened into the program's part numbering, with the RFC 8621
// body lists and the per-part facts that parsing and part extraction share.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeStream GMimeStream;

namespace quillpost_mime::detail {

struct GObjectUnref {
  void operator()(void* object) const;
};

struct MimePart {
  GMimeObject* object = nullptr;  // owned by the tree's message
  bool is_multipart = false;
  bool is_message = false;  // message/rfc822 and relatives, one part in the list
  bool is_text = false;     // a GMime text part
  // Facts read once while the tree is built.
  std::string media_type;
  // The type the part is read as when choosing body parts: its declared type, else the default of
  // RFC 2045 section 5.2 (text/plain), or message/rfc822 inside a multipart/digest (RFC 2046 5.1.5).
  std::string body_type;
  std::string disposition;
  std::optional<std::string> file_name;
  bool has_content_type = false;
  // The index of the multipart that holds the part; the whole message (index 0) has none.
  std::optional<std::size_t> parent;
  // A multipart's boundary, empty without one.
  std::string boundary;
};

class MimeTree {
 public:
  /// Parses `raw`; nothing when GMime yields no message.
  static std::optional<MimeTree> parse(std::string_view raw);

  GMimeMessage* message() const { return message_.get(); }
  const std::vector<MimePart>& parts() const { return parts_; }
  const std::vector<std::size_t>& text_body() const { return text_body_; }
  const std::vector<std::size_t>& html_body() const { return html_body_; }
  const std::vector<std::size_t>& attachments() const { return attachments_; }
  bool is_attachment(std::size_t index) const;

  /// "type/subtype" from the last Content-Type header; "application/octet-stream" without one.
  std::string media_type(std::size_t index) const;
  /// The lower-case type the part is read as: declared, else text/plain (message/rfc822 in a digest).
  std::string body_type(std::size_t index) const;
  /// Content-Disposition "filename", else Content-Type "name", from the last headers.
  std::optional<std::string> file_name(std::size_t index) const;
  std::optional<std::string> content_id(std::size_t index) const;
  /// Lower-case disposition type of the last Content-Disposition header, empty without one.
  std::string disposition(std::size_t index) const;
  /// An attached message's bytes, empty for a multipart, else the decoded body (text as UTF-8).
  std::string content(std::size_t index) const;
  /// The length of `content(index)`, counted without holding the decoded bytes.
  std::size_t content_size(std::size_t index) const;
  /// `content(index)` made valid UTF-8, its bytes checked once: text read as it is was checked already.
  std::string text(std::size_t index) const;
  /// The last raw value of a header of the part (ASCII case ignored), trimmed.
  std::optional<std::string> last_header(std::size_t index, std::string_view name) const;

 private:
  void read_facts(std::size_t index, bool in_digest);
  bool has_header(std::size_t index, std::string_view name) const;
  /// Where an attached message's bytes lie in the parsed bytes: from its first header to the line
  /// break before the boundary that closes it (the end of the bytes when none does).
  std::optional<std::pair<std::size_t, std::size_t>> message_bounds(std::size_t index) const;

  // The bytes GMime parsed (its own copy), which header offsets point into.
  std::unique_ptr<GMimeStream, GObjectUnref> stream_;
  std::string_view bytes_;
  std::unique_ptr<GMimeMessage, GObjectUnref> message_;
  std::vector<MimePart> parts_;
  std::vector<std::size_t> text_body_;
  std::vector<std::size_t> html_body_;
  std::vector<std::size_t> attachments_;
};

void ensure_gmime();

}  // namespace quillpost_mime::detail
