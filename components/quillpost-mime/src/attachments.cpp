// Attachment, part-content and calendar extraction.

#include <algorithm>
#include <set>
#include "quillpost_platform/result.hpp"

#include "css_syntax_internal.hpp"
#include "mime_tree_internal.hpp"
#include "quillpost_mime/attachment_content.hpp"
#include "utf8_internal.hpp"

namespace quillpost_mime {
namespace {

namespace qc = quillpost_contracts;
using qc::provider::ProviderError;

// Bounds the ids accepted in one list_attachments call and so also the number of parts copied out.
constexpr std::size_t kMaxPartIds = 256;
// 100 * 1024 * 1024 bytes; a caller may ask for a smaller budget, but a larger one is cut down to
// this.
constexpr std::uint64_t kMaxBudget = 104'857'600;
constexpr std::size_t kMaxCalendarBytes = 4'194'304;
constexpr std::size_t kMaxCalendarTexts = 8;

using quillpost_mime::css::ascii_iequals;

// Running state of one list_attachments call.
struct Collector {
  // Borrowed, so the parsed tree must outlive the collector; list_attachments keeps both as
  // locals.
  const detail::MimeTree& tree;
  std::uint64_t limit;
  // Holds parsed indexes rather than id strings, so "3", "03" and "+3" count as the same part.
  std::set<std::uint64_t> taken;
  std::uint64_t total = 0;
};

// Resolves one id and charges its size to the running total in the collector. The total and the
// set of taken indexes carry over between calls, so the outcome for one id depends on the ids
// handled before it.
std::expected<AttachmentContent, ProviderError> collect_attachment_parts(Collector& c,
                                                                         std::string_view part_id) {
  auto index = parse_part_id(part_id);
  if (!index) return std::unexpected(ProviderError::not_found());
  if (!c.taken.insert(*index).second) {
    return std::unexpected(ProviderError::protocol("Duplicate attachment reference"));
  }
  // The range test runs on the 64-bit value before is_attachment uses it and before the cast to
  // size_t below, so a huge id cannot be narrowed into a valid index.
  if (*index >= c.tree.parts().size() || !c.tree.is_attachment(*index)) {
    return std::unexpected(ProviderError::not_found());
  }
  auto i = static_cast<std::size_t>(*index);
  AttachmentContent out;
  out.content = c.tree.content(i);
  std::uint64_t size = out.content.size();
  // The sum saturates instead of wrapping. A wrapped total would look small and slip under the
  // limit tested next; a total equal to the limit is still accepted.
  c.total = c.total > UINT64_MAX - size ? UINT64_MAX : c.total + size;
  if (c.total > c.limit) return std::unexpected(ProviderError::too_large(c.limit));
  out.mime_type = c.tree.media_type(i);
  out.filename = c.tree.file_name(i).value_or("attachment");
  out.content_id = c.tree.content_id(i);
  // The comparison is exact; a value other than these two leaves the field as AttachmentContent
  // initialised it.
  const std::string disposition = c.tree.disposition(i);
  if (disposition == "attachment") {
    out.disposition = PartDisposition::Attachment;
  } else if (disposition == "inline") {
    out.disposition = PartDisposition::Inline;
  }
  return out;
}

}  // namespace

// Accepts one optional "+" followed by decimal digits, with leading zeros allowed. An empty text,
// a lone "+" or a non-digit gives nullopt, and callers report that as not found.
std::optional<std::uint64_t> parse_part_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 passes and
    // gives UINT64_MAX exactly, while digit 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::vector<AttachmentContent>, ProviderError> list_attachments(
    std::string_view raw, const std::vector<std::string>& part_ids, std::uint64_t budget) {
  // Checked before parsing, so an oversized request costs no parse.
  if (part_ids.size() > kMaxPartIds) return std::unexpected(ProviderError::protocol("Too many attachments"));
  auto tree = detail::MimeTree::parse(raw);
  if (!tree) return std::unexpected(ProviderError::protocol("Invalid MIME"));
  Collector collector{*tree, std::min(budget, kMaxBudget), {}, 0};
  std::vector<AttachmentContent> out;
  out.reserve(part_ids.size());
  for (const std::string& id : part_ids) {
    auto next = QP_TRY(collect_attachment_parts(collector, id));
    out.push_back(std::move(next));
  }
  return out;
}

// Applies no byte budget, unlike list_attachments. A malformed id, an index past the end and a
// part that is not an attachment all end in the same not-found error.
std::expected<SharedBytes, ProviderError> extract_part_content(std::string_view raw,
                                                               std::string_view part_id) {
  auto tree = detail::MimeTree::parse(raw);
  if (!tree) return std::unexpected(ProviderError::protocol("Invalid MIME"));
  auto index = parse_part_id(part_id);
  if (!index || *index >= tree->parts().size() || !tree->is_attachment(*index)) {
    return std::unexpected(ProviderError::not_found());
  }
  return std::make_shared<const std::string>(tree->content(static_cast<std::size_t>(*index)));
}

std::expected<std::vector<std::string>, ProviderError> list_calendar_attachments(std::string_view raw) {
  auto tree = detail::MimeTree::parse(raw);
  if (!tree) return std::unexpected(ProviderError::protocol("Invalid MIME"));
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < tree->parts().size(); ++i) {
    bool calendar = false;
    // The media type counts only when the part really carries a Content-Type header; otherwise the
    // file name alone decides.
    if (tree->last_header(i, "Content-Type")) {
      calendar = ascii_iequals(tree->media_type(i), "text/calendar");
    }
    if (!calendar) {
      if (auto name = tree->file_name(i)) {
        std::string lower = *name;
        for (char& c : lower) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        calendar = lower.size() > 3 && lower.ends_with(".ics");
      }
    }
    if (!calendar) continue;
    std::string content = tree->parts()[i].is_multipart ? std::string() : tree->content(i);
    if (content.size() > kMaxCalendarBytes)
      return std::unexpected(ProviderError::too_large(kMaxCalendarBytes));
    if (!detail::is_valid_utf8(content)) {
      return std::unexpected(ProviderError::protocol("Calendar attachment is not UTF-8"));
    }
    // Equal texts are dropped before the count below, so repeated copies of one invitation do not
    // use up the limit.
    if (std::find(texts.begin(), texts.end(), content) != texts.end()) continue;
    texts.push_back(std::move(content));
    // Tested after the push: eight distinct texts pass, and the ninth fails the whole call instead
    // of being cut off.
    if (texts.size() > kMaxCalendarTexts) {
      return std::unexpected(ProviderError::protocol("Too many calendar attachments"));
    }
  }
  return texts;
}

}  // namespace quillpost_mime
