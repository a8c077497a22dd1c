#pragma once
// The message writer: header lines by the program's encoding rules, body parts with their
// transfer encodings, multipart framing, all into one size-limited buffer.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_mime {

/// A growing byte buffer that refuses to grow past `limit`.
class SizeLimitedBuffer {
 public:
  explicit SizeLimitedBuffer(std::uint64_t limit) : limit_(limit) {}
  /// Adds all of `bytes` or, when they do not fit, none (setting `exceeded`).
  bool append(std::string_view bytes);
  std::uint64_t limit() const { return limit_; }
  bool exceeded() const { return exceeded_; }
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
  std::uint64_t limit_;
  bool exceeded_ = false;
};

struct Mailbox {
  /// Absent: written as a bare "<address>"; empty: written as an empty quoted string.
  std::optional<std::string> name;
  std::string address;
};
struct Group {
  std::string name;
  std::vector<Mailbox> members;
};
using AddressItem = std::variant<Mailbox, Group>;

struct AddressValue {
  std::vector<AddressItem> items;
};
struct DateValue {
  std::int64_t unix_seconds = 0;
};
struct MessageIdsValue {
  std::vector<std::string> ids;
};
struct RawValue {
  std::string text;
};
struct TextValue {
  std::string text;
};
struct ContentTypeValue {
  std::string type;
  std::vector<std::pair<std::string, std::string>> parameters;
};
using HeaderValue =
    std::variant<AddressValue, DateValue, MessageIdsValue, RawValue, TextValue, ContentTypeValue>;

struct MimeHeader {
  std::string name;
  HeaderValue value;
};

/// Writes one header line (name, ": ", the value by its kind, CR LF).
std::string write_header_line(const MimeHeader& header);

/// A part: a leaf with a body, or a multipart with sub-parts.
struct MimeNode {
  std::vector<MimeHeader> headers;
  /// Leaf body bytes.
  std::string body;
  /// The body was given as text (text and HTML bodies), not as bytes.
  bool body_is_text = false;
  bool multipart = false;
  std::vector<MimeNode> children;
};

/// Writes a whole message into a buffer of `limit` bytes. Errors: TooLarge carrying the limit
/// when the message would not fit; Protocol "MIME construction failed" for any other failure.
std::expected<std::shared_ptr<const std::string>, quillpost_contracts::provider::ProviderError> write_mime(
    const MimeNode& root, std::uint64_t limit);

/// A new multipart boundary: time in nanoseconds, a per-boundary random number and the
/// thread's seed, in lower-case hexadecimal joined by "_".
std::string new_boundary();
/// A new message identifier (without angle brackets) ending in "@" and `domain`.
std::string new_message_id(std::string_view domain = "localhost");

}  // namespace quillpost_mime
