/*
 * Supports message composing with bounded file reading, access to stored messages and UTF-8 text
 * checks. A selected file is checked by path, opened, checked again through its descriptor and
 * read up to a ceiling. For stored mail, the record is loaded first, its blob is read next, and
 * the raw bytes are then parsed together with the record's own metadata. Storage and parse errors
 * are converted to CoreError on the way out.
 */
#include "compose_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_core::compose::detail {

namespace {

/// Closes a descriptor on every path out.
struct FileHandle {
  // -1 means nothing is open, so the destructor does not call close after a failed open.
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

CoreError too_large(std::uint64_t limit) {
  return core_error("TooLarge", fmt::format("Message exceeds the limit of {} bytes", limit), false);
}

CoreError body_not_cached() {
  return core_error("BodyNotCached", "Download this message before using its body or attachments", true);
}

std::expected<SelectedFile, CoreError> open_selected_file(const std::filesystem::path& path,
                                                          std::uint64_t ceiling) {
  // lstat describes a link itself rather than its target, so a symbolic link fails the
  // regular-file test below.
  struct stat own {};
  // A path holding a NUL byte names no file (the system would read only the text before it).
  if (path.native().find('\0') != std::string::npos || ::lstat(path.c_str(), &own) != 0)
    return std::unexpected(protocol_error("Selected file is unavailable"));
  if (!S_ISREG(own.st_mode)) {
    return std::unexpected(protocol_error("Select a regular file, not a link or directory"));
  }
  FileHandle file;
  // O_NOFOLLOW: a link put in the file's place after the check above is not followed; O_NONBLOCK: a pipe put
  // there cannot hold the opening thread for good; O_CLOEXEC: the descriptor never reaches the programs
  // started meanwhile.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (file.fd < 0) return std::unexpected(protocol_error("Selected file could not be opened"));
  // Asks the open descriptor, because the path may have come to name another file since the first
  // check. The size and metadata used from here on belong to the file actually being read.
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0)
    return std::unexpected(protocol_error("Selected file metadata is unavailable"));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(protocol_error("Select a regular file"));
  // A file of exactly `ceiling` bytes is accepted. Rejecting a larger one here also keeps the
  // reserve below within the ceiling.
  if (static_cast<std::uint64_t>(opened.st_size) > ceiling) return std::unexpected(too_large(ceiling));
  SelectedFile selected;
  selected.metadata = opened;
  std::string& content = selected.content;
  content.reserve(static_cast<std::size_t>(opened.st_size));  // one buffer of the file's size, not regrown
  std::array<char, 65536> buffer{};
  for (;;) {
    // At most one byte past the ceiling, without overflowing when the ceiling is the largest value.
    const std::uint64_t left = ceiling - content.size();
    // The extra byte reveals a file that grew after its size was taken. With a ceiling of 100 and
    // 100 bytes read, `left` is 0 and one byte is requested: getting it makes 101 and fails, while
    // end of file succeeds. The +1 cannot exceed the buffer, since `left` is smaller than it
    // there.
    const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) + 1 : buffer.size();
    const ssize_t got = ::read(file.fd, buffer.data(), want);
    if (got < 0) {
      // A signal interrupted the read before any data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(protocol_error("Selected file could not be read"));
    }
    if (got == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(got));
    if (content.size() > ceiling) return std::unexpected(too_large(ceiling));
  }
  return selected;
}

std::expected<std::string, CoreError> read_selected_file(const std::filesystem::path& path,
                                                         std::uint64_t ceiling) {
  auto selected = QP_TRY(open_selected_file(path, ceiling));
  return std::move(selected.content);
}

std::expected<quillpost_contracts::model::Message, CoreError> load_message_with_body(
    const quillpost_store::Store& store, std::int64_t message_id) {
  auto row = quillpost_store::get_message(store, message_id);
  if (!row) return std::unexpected(storage_error_to_core(row.error()));
  // Tested before the full record is loaded, so a message without a cached body gives the caller a
  // specific error rather than a failed blob read later.
  if (!row->body_cached) return std::unexpected(body_not_cached());
  auto record = quillpost_store::message_rows::load_message_row(store, message_id);
  if (!record) return std::unexpected(storage_error_to_core(record.error()));
  return std::move(*record);
}

std::expected<std::string, CoreError> read_message_body(const quillpost_store::Store& store,
                                                        const quillpost_contracts::model::Message& message) {
  auto bytes = quillpost_store::blobs::read_blob(store, message.blob_ref);
  if (!bytes) return std::unexpected(storage_error_to_core(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

// The receive time, flags and keywords come from the stored record, and the remote folder from its
// folder row; `raw` supplies only the message itself. A folder that cannot be loaded therefore
// fails the parse.
std::expected<quillpost_mime::ParsedMessage, CoreError> parse_stored_message(
    const quillpost_store::Store& store, std::string_view raw,
    const quillpost_contracts::model::Message& message) {
  auto folder = quillpost_store::get_folder(store, message.folder_id.value());
  if (!folder) return std::unexpected(storage_error_to_core(folder.error()));
  quillpost_mime::MessageMeta meta;
  meta.received_at = message.received_at;
  meta.flags = message.flags;
  meta.keywords.assign(message.keywords.begin(), message.keywords.end());
  auto parsed = quillpost_mime::parse_message(raw, folder->remote, meta);
  if (!parsed) return std::unexpected(provider_error_to_core(parsed.error()));
  return std::move(*parsed);
}

namespace {

/// The code point starting at `at` and its length; length 0 for bytes that are not UTF-8.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  // `at` must be below the text's size. The lead byte gives the length and the top bits, and each
  // following byte adds six more: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = U+00E9. Overlong
  // forms and surrogates are not rejected here, unlike in is_plain_text.
  const auto c = static_cast<unsigned char>(text[at]);
  std::size_t len = c < 0x80             ? 1
                    : (c & 0xE0) == 0xC0 ? 2
                    : (c & 0xF0) == 0xE0 ? 3
                    : (c & 0xF8) == 0xF0 ? 4
                                         : 0;
  if (len == 0 || at + len > text.size()) return {0, 0};
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(text[at + k]);
    if ((cc & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, len};
}

}  // namespace

// Returns a view into the caller's text, so that text must outlive the result. Text made only of
// white space gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  // Leading: walk forward over white space.
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (len == 0 || !quillpost_platform::unicode::is_white_space(cp)) break;
    begin += len;
  }
  // Trailing: find the end of the last character that is not white space.
  std::size_t end = begin;
  // Scans forward and moves `end` past each character that is not white space. For " a b " `begin`
  // is 1 and `end` goes to 2, then 4, giving "a b".
  std::size_t at = begin;
  while (at < text.size()) {
    auto [cp, len] = decode_at(text, at);
    // A byte that cannot be decoded counts as content: it is kept, and stepping over it alone lets
    // decoding resume at the next byte.
    if (len == 0) {
      ++at;
      end = at;
      continue;
    }
    at += len;
    if (!quillpost_platform::unicode::is_white_space(cp)) end = at;
  }
  return text.substr(begin, end - begin);
}

// Accepts only well-formed UTF-8 without control characters. Empty text passes.
bool is_plain_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    // Tab, line feed and carriage return are below 0x20, so multi-line text is refused too. The
    // second range covers DELETE and the C1 controls.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += len;
  }
  return true;
}

}  // namespace quillpost_core::compose::detail
