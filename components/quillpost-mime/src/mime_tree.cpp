// GMime parsing into the program's flat part list and body lists.

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "mime_tree_internal.hpp"
#include "utf8_internal.hpp"

namespace quillpost_mime::detail {
namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

// What the RFC 8621 body-structure walk needs of a part.
struct Shape {
  std::size_t index;
  std::string type;  // lower-case "type/subtype"
  std::string subtype;
  bool multipart;
  bool attachment_disposition;
  bool named;
  std::vector<Shape> children;
};

bool inline_media(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/");
}

void parse_structure(const std::vector<Shape>& parts, std::string_view multipart_type, bool in_alternative,
                     std::vector<std::size_t>* html_body, std::vector<std::size_t>* text_body,
                     std::vector<std::size_t>& attachments) {
  long text_length = text_body ? static_cast<long>(text_body->size()) : -1;
  long html_length = html_body ? static_cast<long>(html_body->size()) : -1;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Shape& part = parts[i];
    bool is_inline = !part.attachment_disposition &&
                     (part.type == "text/plain" || part.type == "text/html" || inline_media(part.type)) &&
                     (i == 0 || (multipart_type != "related" && (inline_media(part.type) || !part.named)));
    if (part.multipart) {
      parse_structure(part.children, part.subtype, in_alternative || part.subtype == "alternative", html_body,
                      text_body, attachments);
    } else if (is_inline) {
      if (multipart_type == "alternative") {
        if (part.type == "text/plain") {
          if (text_body) text_body->push_back(part.index);
        } else if (part.type == "text/html") {
          if (html_body) html_body->push_back(part.index);
        } else {
          attachments.push_back(part.index);
        }
        continue;
      }
      if (in_alternative) {
        if (part.type == "text/plain") html_body = nullptr;
        if (part.type == "text/html") text_body = nullptr;
      }
      if (text_body) text_body->push_back(part.index);
      if (html_body) html_body->push_back(part.index);
      // An inline picture shown between body parts is still listed as an attachment, so that a
      // message's inline pictures (those of the program's own drafts included) can be taken out.
      if (inline_media(part.type)) attachments.push_back(part.index);
    } else {
      attachments.push_back(part.index);
    }
  }
  if (multipart_type == "alternative" && text_body && html_body) {
    if (text_length == static_cast<long>(text_body->size()) &&
        html_length != static_cast<long>(html_body->size())) {
      for (auto i = static_cast<std::size_t>(html_length); i < html_body->size(); ++i)
        text_body->push_back((*html_body)[i]);
    }
    if (html_length == static_cast<long>(html_body->size()) &&
        text_length != static_cast<long>(text_body->size())) {
      for (auto i = static_cast<std::size_t>(text_length); i < text_body->size(); ++i)
        html_body->push_back((*text_body)[i]);
    }
  }
}

}  // namespace

void GObjectUnref::operator()(void* object) const {
  if (object != nullptr) g_object_unref(object);
}

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::optional<MimeTree> MimeTree::parse(std::string_view raw) {
  ensure_gmime();
  std::unique_ptr<GMimeStream, GObjectUnref> stream(
      g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  std::unique_ptr<GMimeParser, GObjectUnref> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser.get(), nullptr);
  if (message == nullptr) {
    // Bytes that do not start with a header field, or no bytes at all: a message without headers,
    // all body.
    std::string with_empty_header = "\r\n" + std::string(raw);
    stream.reset(g_mime_stream_mem_new_with_buffer(with_empty_header.data(), with_empty_header.size()));
    parser.reset(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    message = g_mime_parser_construct_message(parser.get(), nullptr);
  }
  if (message == nullptr) return std::nullopt;
  MimeTree tree;
  GByteArray* parsed = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  tree.bytes_ = std::string_view(reinterpret_cast<const char*>(parsed->data), parsed->len);
  tree.stream_ = std::move(stream);
  tree.message_.reset(message);

  // Flatten in header order with an explicit stack; build the shapes alongside.
  Shape root_holder{0, "", "", true, false, false, {}};
  struct Item {
    GMimeObject* object;
    Shape* parent;
    bool in_digest;
    std::optional<std::size_t> parent_index;
  };
  std::vector<Item> stack;
  if (GMimeObject* top = g_mime_message_get_mime_part(message))
    stack.push_back({top, &root_holder, false, std::nullopt});
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    MimePart part;
    part.object = item.object;
    part.is_multipart = GMIME_IS_MULTIPART(item.object);
    part.is_message = GMIME_IS_MESSAGE_PART(item.object);
    part.is_text = GMIME_IS_TEXT_PART(item.object);
    part.parent = item.parent_index;
    if (part.is_multipart) {
      const char* boundary = g_mime_multipart_get_boundary(GMIME_MULTIPART(item.object));
      if (boundary != nullptr) part.boundary = boundary;
    }
    std::size_t index = tree.parts_.size();
    tree.parts_.push_back(std::move(part));
    tree.read_facts(index, item.in_digest);
    const MimePart& facts = tree.parts_[index];

    Shape shape;
    shape.index = index;
    shape.type = facts.body_type;
    std::size_t slash = shape.type.find('/');
    shape.subtype = slash == std::string::npos ? std::string() : shape.type.substr(slash + 1);
    shape.multipart = facts.is_multipart;
    shape.attachment_disposition = facts.disposition == "attachment";
    shape.named = facts.file_name.has_value();
    item.parent->children.push_back(std::move(shape));
    Shape* self = &item.parent->children.back();
    if (facts.is_multipart) {
      auto* multipart = GMIME_MULTIPART(item.object);
      int count = g_mime_multipart_get_count(multipart);
      self->children.reserve(static_cast<std::size_t>(std::max(count, 0)));
      bool digest = self->type == "multipart/digest";
      for (int i = count - 1; i >= 0; --i)
        stack.push_back({g_mime_multipart_get_part(multipart, i), self, digest, index});
    }
  }
  parse_structure(root_holder.children, "mixed", false, &tree.html_body_, &tree.text_body_,
                  tree.attachments_);
  return tree;
}

bool MimeTree::is_attachment(std::size_t index) const {
  return std::find(attachments_.begin(), attachments_.end(), index) != attachments_.end();
}

std::optional<std::string> MimeTree::last_header(std::size_t index, std::string_view name) const {
  if (index >= parts_.size()) return std::nullopt;
  auto search = [&](GMimeObject* object) -> std::optional<std::string> {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    if (list == nullptr) return std::nullopt;
    for (int i = g_mime_header_list_get_count(list) - 1; i >= 0; --i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
      const char* header_name = g_mime_header_get_name(header);
      if (header_name == nullptr || !iequals(header_name, name)) continue;
      const char* raw = g_mime_header_get_raw_value(header);
      return std::string(trim(raw != nullptr ? raw : ""));
    }
    return std::nullopt;
  };
  if (auto found = search(parts_[index].object)) return found;
  if (index == 0) return search(GMIME_OBJECT(message_.get()));
  return std::nullopt;
}

bool MimeTree::has_header(std::size_t index, std::string_view name) const {
  std::string n(name);
  GMimeHeaderList* list = g_mime_object_get_header_list(parts_[index].object);
  if (list != nullptr && g_mime_header_list_contains(list, n.c_str())) return true;
  if (index != 0) return false;
  GMimeHeaderList* top = g_mime_object_get_header_list(GMIME_OBJECT(message_.get()));
  return top != nullptr && g_mime_header_list_contains(top, n.c_str());
}

// GMime keeps the value of the last Content-Type and Content-Disposition header of each part
// already parsed; the facts are read from there once.
void MimeTree::read_facts(std::size_t index, bool in_digest) {
  MimePart& part = parts_[index];
  GMimeContentType* type = g_mime_object_get_content_type(part.object);
  part.has_content_type = has_header(index, "Content-Type");
  if (part.has_content_type && type != nullptr) {
    const char* major = g_mime_content_type_get_media_type(type);
    const char* minor = g_mime_content_type_get_media_subtype(type);
    part.media_type = std::string(major != nullptr && *major ? major : "application") + "/" +
                      (minor != nullptr && *minor ? minor : "octet-stream");
    part.body_type = lower(part.media_type);
  } else {
    part.media_type = "application/octet-stream";
    part.body_type = in_digest ? "message/rfc822" : "text/plain";
  }
  GMimeContentDisposition* disposition =
      has_header(index, "Content-Disposition") ? g_mime_object_get_content_disposition(part.object) : nullptr;
  if (disposition != nullptr) {
    const char* kind = g_mime_content_disposition_get_disposition(disposition);
    part.disposition = lower(kind != nullptr ? kind : "");
    if (const char* name = g_mime_content_disposition_get_parameter(disposition, "filename"))
      part.file_name = name;
  }
  if (!part.file_name && part.has_content_type && type != nullptr) {
    if (const char* name = g_mime_content_type_get_parameter(type, "name")) part.file_name = name;
  }
}

std::string MimeTree::media_type(std::size_t index) const { return parts_[index].media_type; }
std::string MimeTree::body_type(std::size_t index) const { return parts_[index].body_type; }
std::optional<std::string> MimeTree::file_name(std::size_t index) const { return parts_[index].file_name; }
std::string MimeTree::disposition(std::size_t index) const { return parts_[index].disposition; }

std::optional<std::string> MimeTree::content_id(std::size_t index) const {
  auto value = last_header(index, "Content-ID");
  if (!value) return std::nullopt;
  GMimeReferences* refs = g_mime_references_parse(nullptr, value->c_str());
  if (refs == nullptr) return std::nullopt;
  std::optional<std::string> result;
  int n = g_mime_references_length(refs);
  if (n > 0) result = g_mime_references_get_message_id(refs, n - 1);
  g_mime_references_free(refs);
  return result;
}

namespace {

// Writes a part's decoded content into `out`, without any conversion of its characters.
bool write_decoded(GMimeObject* object, GMimeStream* out) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
  return wrapper != nullptr && g_mime_data_wrapper_write_to_stream(wrapper, out) >= 0;
}

// What `write` puts into a memory stream, or nothing when it fails.
template <typename Write>
std::optional<std::string> written_bytes(GMimeObject* object, Write write) {
  std::unique_ptr<GMimeStream, GObjectUnref> out(g_mime_stream_mem_new());
  if (!write(object, out.get())) return std::nullopt;
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// How many bytes `write` gives, counted by a stream that keeps none of them; 0 when it fails.
template <typename Write>
std::size_t written_size(GMimeObject* object, Write write) {
  std::unique_ptr<GMimeStream, GObjectUnref> counter(g_mime_stream_null_new());
  if (!write(object, counter.get())) return 0;
  return GMIME_STREAM_NULL(counter.get())->written;
}

// The decoded bytes of a part's content, without any conversion of their characters.
std::optional<std::string> decoded_bytes(GMimeObject* object) { return written_bytes(object, write_decoded); }

bool is_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A text part declared as UTF-8 whose bytes are UTF-8, or one in ASCII: its text is its bytes as they
// are, and converting them to UTF-8 would give them back unchanged (most mail is such text). Other
// text is left to GMime's conversion.
std::optional<std::string> text_needing_no_conversion(GMimeObject* object) {
  const char* charset = g_mime_text_part_get_charset(GMIME_TEXT_PART(object));
  const bool utf8 = charset != nullptr &&
                    (g_ascii_strcasecmp(charset, "utf-8") == 0 || g_ascii_strcasecmp(charset, "utf8") == 0);
  if (!utf8 && charset != nullptr && g_ascii_strcasecmp(charset, "us-ascii") != 0) return std::nullopt;
  auto bytes = decoded_bytes(object);
  if (!bytes) return std::nullopt;
  if (!(utf8 ? is_valid_utf8(*bytes) : is_ascii(*bytes))) return std::nullopt;
  // The converted text ends at its first NUL, as a C string does.
  if (auto nul = bytes->find('\0'); nul != std::string::npos) bytes->resize(nul);
  return bytes;
}

// A text part's text, and whether its reading checked already that it is UTF-8.
struct PartText {
  std::string text;
  bool valid_utf8 = false;
};

PartText text_of(GMimeObject* object) {
  if (auto text = text_needing_no_conversion(object)) return {std::move(*text), true};
  GString_ converted(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
  return {converted ? std::string(converted.get()) : std::string(), false};
}

}  // namespace

namespace {

// The first offset among a header list's fields.
std::optional<std::size_t> first_header_offset(GMimeObject* object) {
  GMimeHeaderList* list = object != nullptr ? g_mime_object_get_header_list(object) : nullptr;
  std::optional<std::size_t> first;
  const int count = list != nullptr ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < count; ++i) {
    const gint64 offset = g_mime_header_get_offset(g_mime_header_list_get_header_at(list, i));
    if (offset >= 0 && (!first || static_cast<std::size_t>(offset) < *first))
      first = static_cast<std::size_t>(offset);
  }
  return first;
}

// Where the body after a header block that starts at `from` begins: after its empty line.
std::optional<std::size_t> body_start(std::string_view bytes, std::size_t from) {
  for (std::size_t at = from; at < bytes.size();) {
    const std::size_t line_end = bytes.find('\n', at);
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view line = bytes.substr(at, line_end - at);
    if (line.empty() || line == "\r") return line_end + 1;
    at = line_end + 1;
  }
  return std::nullopt;
}

// Whether `line` is "--" and one of `boundaries`, or its closing form, with blanks after it.
bool is_boundary_line(std::string_view line, const std::vector<std::string_view>& boundaries) {
  if (!line.starts_with("--")) return false;
  line.remove_prefix(2);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  return std::any_of(boundaries.begin(), boundaries.end(), [&](std::string_view boundary) {
    return line == boundary ||
           (line.size() == boundary.size() + 2 && line.starts_with(boundary) && line.ends_with("--"));
  });
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> MimeTree::message_bounds(std::size_t index) const {
  const MimePart& part = parts_[index];
  GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part.object));
  std::optional<std::size_t> start = first_header_offset(inner != nullptr ? GMIME_OBJECT(inner) : nullptr);
  if (!start) {
    // A message without header fields: its bytes are the body of the part that holds it.
    std::optional<std::size_t> own = first_header_offset(part.object);
    if (own) start = body_start(bytes_, *own);
  }
  if (!start || *start > bytes_.size()) return std::nullopt;
  // The boundaries of the multiparts around the part: the nearest that comes closes it, as the parser
  // reads it.
  std::vector<std::string_view> boundaries;
  for (std::optional<std::size_t> up = part.parent; up; up = parts_[*up].parent) {
    if (!parts_[*up].boundary.empty()) boundaries.push_back(parts_[*up].boundary);
  }
  std::size_t end = bytes_.size();
  if (!boundaries.empty()) {
    for (std::size_t at = *start; at < bytes_.size();) {
      std::size_t line_end = bytes_.find('\n', at);
      if (line_end == std::string_view::npos) line_end = bytes_.size();
      if (is_boundary_line(bytes_.substr(at, line_end - at), boundaries)) {
        // The line break before a boundary belongs to the boundary.
        end = at;
        if (end > *start && bytes_[end - 1] == '\n') --end;
        if (end > *start && bytes_[end - 1] == '\r') --end;
        break;
      }
      at = line_end + 1;
    }
  }
  return std::pair{*start, end};
}

std::string MimeTree::content(std::size_t index) const {
  if (index >= parts_.size()) return {};
  const MimePart& part = parts_[index];
  if (part.is_multipart) return {};
  if (part.is_message) {
    auto bounds = message_bounds(index);
    return bounds ? std::string(bytes_.substr(bounds->first, bounds->second - bounds->first)) : std::string();
  }
  if (part.is_text) return text_of(part.object).text;
  if (!GMIME_IS_PART(part.object)) return {};
  auto bytes = decoded_bytes(part.object);
  return bytes ? std::move(*bytes) : std::string();
}

std::string MimeTree::text(std::size_t index) const {
  if (index < parts_.size() && parts_[index].is_text) {
    PartText read = text_of(parts_[index].object);
    return read.valid_utf8 ? std::move(read.text) : into_valid_utf8(std::move(read.text));
  }
  return into_valid_utf8(content(index));
}

namespace {

// The base64 alphabet's characters and the line breaks and blanks among `bytes`. Sixteen bytes are
// classified at once, in vector registers where the machine has them: attached files are most of the
// bytes of a mailbox, and a byte at a time this took as long as decoding them.
struct Base64Counts {
  std::size_t letters = 0;
  std::size_t spaces = 0;
};

using ByteLanes = std::uint8_t __attribute__((vector_size(16)));

std::size_t lane_sum(ByteLanes lanes) {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < sizeof(ByteLanes); ++i) sum += lanes[i];
  return sum;
}

Base64Counts count_base64(const unsigned char* bytes, std::size_t size) {
  Base64Counts counts;
  std::size_t i = 0;
  while (i + sizeof(ByteLanes) <= size) {
    // A lane counts up to 255 before the sums are taken.
    ByteLanes letters = {};
    ByteLanes spaces = {};
    for (int round = 0; round < 255 && i + sizeof(ByteLanes) <= size; ++round, i += sizeof(ByteLanes)) {
      ByteLanes c;
      std::memcpy(&c, bytes + i, sizeof c);
      const auto letter = (ByteLanes)((ByteLanes)(c - 'A') < 26) | (ByteLanes)((ByteLanes)(c - 'a') < 26) |
                          (ByteLanes)((ByteLanes)(c - '0') < 10) | (ByteLanes)(c == '+') |
                          (ByteLanes)(c == '/');
      const auto space =
          (ByteLanes)(c == '\r') | (ByteLanes)(c == '\n') | (ByteLanes)(c == ' ') | (ByteLanes)(c == '\t');
      // A lane that matches holds 0xff, so taking it away adds one.
      letters -= letter;
      spaces -= space;
    }
    counts.letters += lane_sum(letters);
    counts.spaces += lane_sum(spaces);
  }
  for (; i < size; ++i) {
    const unsigned char c = bytes[i];
    const bool letter =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    counts.letters += letter ? 1 : 0;
    counts.spaces += (c == '\r' || c == '\n' || c == ' ' || c == '\t') ? 1 : 0;
  }
  return counts;
}

// The decoded length of well-formed base64 read from `encoded`: the alphabet's characters, line breaks
// and blanks between them, then at most two padding characters closing a whole group. Anything else
// gives nothing, and the caller decodes the content to count it.
std::optional<std::size_t> well_formed_base64_length(GMimeStream* encoded) {
  if (g_mime_stream_reset(encoded) < 0) return std::nullopt;
  std::array<unsigned char, 16384> chunk{};
  std::size_t letters = 0;
  std::size_t padding = 0;
  bool well_formed = true;
  while (well_formed) {
    const auto got = g_mime_stream_read(encoded, reinterpret_cast<char*>(chunk.data()), chunk.size());
    if (got <= 0) {
      well_formed = got == 0;
      break;
    }
    const auto size = static_cast<std::size_t>(got);
    const auto* pad = static_cast<const unsigned char*>(std::memchr(chunk.data(), '=', size));
    // The padding closes the content: before it, only the alphabet and spaces; from it on, only padding
    // and spaces.
    const std::size_t before = pad == nullptr ? size : static_cast<std::size_t>(pad - chunk.data());
    const Base64Counts head = count_base64(chunk.data(), before);
    const Base64Counts tail = count_base64(chunk.data() + before, size - before);
    const std::size_t tail_padding = std::count(chunk.data() + before, chunk.data() + size, '=');
    const bool letters_after_padding = padding != 0 && head.letters != 0;
    well_formed = head.letters + head.spaces == before && tail.letters == 0 &&
                  tail.spaces + tail_padding == size - before && !letters_after_padding;
    letters += head.letters;
    padding += tail_padding;
  }
  (void)g_mime_stream_reset(encoded);
  if (!well_formed || padding > 2 || (letters + padding) % 4 != 0) return std::nullopt;
  return letters / 4 * 3 + (letters % 4 == 0 ? 0 : letters % 4 - 1);
}

}  // namespace

std::size_t MimeTree::content_size(std::size_t index) const {
  if (index >= parts_.size()) return 0;
  const MimePart& part = parts_[index];
  if (part.is_multipart) return 0;
  // Text is counted as `content` gives it, converted to UTF-8; such parts are small next to attached files.
  if (part.is_text) return content(index).size();
  if (part.is_message) {
    auto bounds = message_bounds(index);
    return bounds ? bounds->second - bounds->first : 0;
  }
  if (!GMIME_IS_PART(part.object)) return 0;
  GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(part.object));
  if (wrapper == nullptr) return 0;
  GMimeStream* encoded = g_mime_data_wrapper_get_stream(wrapper);
  if (encoded != nullptr && g_mime_data_wrapper_get_encoding(wrapper) == GMIME_CONTENT_ENCODING_BASE64) {
    // Most attached files are base64, whose decoded length follows from its characters.
    if (auto length = well_formed_base64_length(encoded)) return *length;
  }
  // Other content is decoded into a stream that only counts what reaches it.
  return written_size(part.object, write_decoded);
}

}  // namespace quillpost_mime::detail
