// Input validation of outgoing messages.

#include <arpa/inet.h>

#include <algorithm>

#include "css_syntax_internal.hpp"
#include "quillpost_mime/outgoing_message.hpp"

namespace quillpost_mime {
namespace {

namespace qc = quillpost_contracts;
using qc::provider::ProviderError;
using qc::support::SenderMode;

// Budget for the header values of one message added together, not for each header; names and line
// syntax are not counted.
constexpr std::uint64_t kMaxHeaderBytes = 65'536;
constexpr std::size_t kMaxRecipients = 1000;
constexpr std::size_t kMaxAttachments = 256;
constexpr std::size_t kMaxReferences = 1000;
constexpr std::size_t kMaxIdentifier = 900;

constexpr std::string_view kHeaderText = "Message header is too large or contains a control character";

using quillpost_mime::css::ascii_iequals;

// Takes the id without its angle brackets. "a b@x" fails on the blank, while an id without '@'
// passes.
bool identifier_ok(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdentifier) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x21 && c <= 0x7E && c != '"' && c != '<' && c != '>' && c != '\\';
  });
}

// The '/' among the specials refuses "a/b/c" too: the caller splits at the first slash and "b/c"
// is no token.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  constexpr std::string_view kSpecials = "()<>,;:@\\\"/[]?=";
  return std::all_of(s.begin(), s.end(), [&](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x21 && c <= 0x7E && kSpecials.find(ch) == std::string_view::npos;
  });
}

bool atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool local_part_ok(std::string_view local) {
  if (local.empty() || local.size() > 64) return false;
  // A lone quote character is too short for this branch and fails below, as a quote is not atext.
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    std::string_view inner = local.substr(1, local.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\') {
        // A backslash with nothing after it would escape the closing quote and leave the string
        // open.
        if (i + 1 >= inner.size()) return false;
        ++i;
      } else if (inner[i] == '"') {
        return false;
      }
    }
    return true;
  }
  std::size_t start = 0;
  // The end of the text counts as a dot, so the last piece is checked as well; "john..doe" and
  // "john." both yield an empty piece.
  for (std::size_t i = 0; i <= local.size(); ++i) {
    if (i != local.size() && local[i] != '.') continue;
    std::string_view piece = local.substr(start, i - start);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), atext)) return false;
    start = i + 1;
  }
  return true;
}

bool domain_ok(std::string_view domain) {
  if (domain.empty()) return false;
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    // inet_pton needs a terminated string, which a view does not give. Control bytes were refused
    // by is_valid_mailbox, so no NUL can cut the literal short.
    std::string literal(domain.substr(1, domain.size() - 2));
    unsigned char buf[16];
    if (domain.size() >= 7 && literal.starts_with("IPv6:")) {
      return inet_pton(AF_INET6, literal.c_str() + 5, buf) == 1;
    }
    return inet_pton(AF_INET, literal.c_str(), buf) == 1;
  }
  std::size_t start = 0;
  // A trailing dot leaves an empty last label and fails. A single label such as "localhost" is
  // enough.
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i != domain.size() && domain[i] != '.') continue;
    std::string_view label = domain.substr(start, i - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        })) {
      return false;
    }
    start = i + 1;
  }
  return true;
}

// Charges the email and the display name to the header budget; mailbox syntax is not looked at.
bool check_address(std::uint64_t& total, const qc::model::Address& address) {
  if (!check_header_value(total, address.email)) return false;
  return !address.name || check_header_value(total, *address.name);
}

}  // namespace

ProviderError protocol_error(std::string_view text) { return ProviderError::protocol(std::string(text)); }

bool check_header_value(std::uint64_t& total, std::string_view text) {
  std::uint64_t size = text.size();
  // Saturates instead of wrapping, since a wrapped sum would look small and pass the limit. The
  // total grows even when the text is then refused.
  total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
  if (total > kMaxHeaderBytes) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // A CR or LF would end the header line early; tab is refused as well.
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

bool is_valid_mailbox(std::string_view address) {
  if (address.size() > 254) return false;
  for (char ch : address) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20 || c == 0x7F) return false;
  }
  // The last '@' divides the address, because a quoted local part may contain one. For "a@b@c" the
  // local part is "a@b", which fails as '@' is not atext.
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  return local_part_ok(address.substr(0, at)) && domain_ok(address.substr(at + 1));
}

// Stops at the first broken rule, so the order of the checks decides which error the user sees.
// Mailbox syntax is tested here for the delegated sender alone; other addresses get only the
// length and control character checks.
std::expected<void, ProviderError> validate_message_input(const OutgoingMessage& m) {
  const auto& o = m.options;
  if (o.sender_mode == SenderMode::Own) {
    if (m.sender || o.delegated_owner || o.delegated_identity) {
      return std::unexpected(protocol_error("An own-account message cannot use a delegated sender"));
    }
  } else {
    if (!m.sender) return std::unexpected(protocol_error("Choose your own sending identity"));
    bool matches = o.delegated_owner && *o.delegated_owner == m.from.email && o.delegated_identity &&
                   *o.delegated_identity == m.sender->email &&
                   !ascii_iequals(m.sender->email, m.from.email) && is_valid_mailbox(m.sender->email);
    if (!matches)
      return std::unexpected(protocol_error("Delegated sender does not match the selected identity"));
  }

  // To, Cc and Bcc share one limit, while Reply-To has its own. Checking the counts first bounds
  // the loops below.
  if (m.to.size() + m.cc.size() + m.bcc.size() > kMaxRecipients || m.reply_to.size() > kMaxRecipients ||
      m.attachments.size() > kMaxAttachments || m.references.size() > kMaxReferences) {
    return std::unexpected(protocol_error("Too many recipients, attachments or reference headers"));
  }

  std::uint64_t total = 0;
  bool headers_ok = check_header_value(total, m.subject) && check_address(total, m.from);
  for (const auto* list : {&m.to, &m.cc, &m.bcc, &m.reply_to}) {
    // After the first failure the short circuit skips the remaining addresses.
    for (const auto& a : *list) headers_ok = headers_ok && check_address(total, a);
  }
  if (!headers_ok) return std::unexpected(protocol_error(kHeaderText));

  std::vector<const std::string*> ids;
  if (m.message_id) ids.push_back(&*m.message_id);
  if (m.in_reply_to) ids.push_back(&*m.in_reply_to);
  for (const auto& r : m.references) ids.push_back(&r);
  for (const std::string* id : ids) {
    // Control characters are tested before id syntax, so "a\nb@x" gives the header error and "a
    // b@x" the identifier error. The ids draw on the same total as the addresses.
    if (!check_header_value(total, *id)) return std::unexpected(protocol_error(kHeaderText));
    if (!identifier_ok(*id)) return std::unexpected(protocol_error("Invalid message reference identifier"));
  }

  // Sums the contents as given, before any transfer encoding.
  std::uint64_t size = m.text.size() + (m.html ? m.html->size() : 0);
  for (const AttachmentContent& a : m.attachments) {
    if (!check_header_value(total, a.filename) || !check_header_value(total, a.mime_type)) {
      return std::unexpected(protocol_error(kHeaderText));
    }
    std::size_t slash = a.mime_type.find('/');
    if (slash == std::string::npos) return std::unexpected(protocol_error("Invalid attachment media type"));
    // "text/" gets past the slash test and fails here on its empty subtype; "text/plain;
    // charset=x" fails on the ';' and the blank.
    if (!is_token(std::string_view(a.mime_type).substr(0, slash)) ||
        !is_token(std::string_view(a.mime_type).substr(slash + 1))) {
      return std::unexpected(
          protocol_error("Attachment media type must be a type/subtype without parameters"));
    }
    if (a.content_id) {
      if (!check_header_value(total, *a.content_id)) return std::unexpected(protocol_error(kHeaderText));
      if (!identifier_ok(*a.content_id))
        return std::unexpected(protocol_error("Invalid inline content identifier"));
    }
    std::uint64_t n = a.content.size();
    size = size > UINT64_MAX - n ? UINT64_MAX : size + n;
  }
  // A message of exactly MAX_MIME_BYTES passes.
  if (size > MAX_MIME_BYTES) return std::unexpected(ProviderError::too_large(MAX_MIME_BYTES));
  return {};
}

}  // namespace quillpost_mime
