// parse_message and its header readers, on top of one GMime parse.

#include <gmime/gmime.h>

#include <algorithm>
#include <array>

#include "html_dom_internal.hpp"
#include "mime_tree_internal.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "text_visibility_internal.hpp"
#include "utf8_internal.hpp"

namespace quillpost_mime {
namespace {

namespace qc = quillpost_contracts;

// Counted in characters, not bytes, so a snippet can take more than 200 bytes.
constexpr std::size_t kSnippetChars = 200;

// GLib allocated these strings, so they must go back through g_free rather than delete.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

// Folds ASCII letters only and ignores the locale, which suits header names.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

// Returns a view into the argument, so the text behind it must outlive the result.
std::string_view trim_header_space(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Fields the parser reads into structured values; their header_text is empty.
bool is_structured(std::string_view name) {
  // The array size must match the list: a larger number would leave empty entries that match an
  // empty name. Subject is absent because header_text decodes it before asking here.
  static constexpr std::array<std::string_view, 21> kStructured = {
      "from",         "to",
      "cc",           "bcc",
      "reply-to",     "sender",
      "date",         "message-id",
      "in-reply-to",  "references",
      "content-type", "content-disposition",
      "content-id",   "content-transfer-encoding",
      "mime-version", "received",
      "return-path",  "resent-from",
      "resent-to",    "resent-cc",
      "resent-date"};
  return std::any_of(kStructured.begin(), kStructured.end(),
                     [&](std::string_view s) { return iequals(s, name); });
}

// The copy gives GMime the terminated string it needs; text after an embedded NUL is lost.
std::string unfold(std::string_view raw) {
  GText unfolded(g_mime_utils_header_unfold(std::string(raw).c_str()));
  return unfolded ? std::string(unfolded.get()) : std::string();
}

// Unfolding comes first so that encoded words split over several lines are decoded together. When
// decoding gives nothing, the unfolded text is used. The trimmed view points into `decoded` or
// `value`, so both must live until the conversion is done.
std::string decode_text(std::string_view raw) {
  std::string value = unfold(raw);
  GText decoded(g_mime_utils_header_decode_text(nullptr, value.c_str()));
  return detail::to_valid_utf8(trim_header_space(decoded ? decoded.get() : value.c_str()));
}

// Ids come back in the order of the field, and the list is empty when none can be read. Each is
// copied before the GMime list is freed.
std::vector<std::string> identifiers(std::string_view raw) {
  std::vector<std::string> out;
  std::string value = unfold(raw);
  GMimeReferences* refs = g_mime_references_parse(nullptr, value.c_str());
  if (refs == nullptr) return out;
  for (int i = 0; i < g_mime_references_length(refs); ++i)
    out.emplace_back(g_mime_references_get_message_id(refs, i));
  g_mime_references_free(refs);
  return out;
}

// The last occurrence of a repeated field counts throughout this parser. The pointer leads into
// `message.headers` and is invalid once that list changes.
const HeaderField* last_field(const ParsedMessage& message, std::string_view name) {
  for (auto it = message.headers.rbegin(); it != message.headers.rend(); ++it) {
    if (iequals(it->name, name)) return &*it;
  }
  return nullptr;
}

// Expects the lower-case names that the tree holds. `br` is not here, as html_to_text gives it a
// break of its own.
bool is_block(std::string_view name) {
  static constexpr std::array<std::string_view, 24> kBlocks = {
      "p",       "div",    "tr",         "li",    "h1", "h2", "h3",  "h4",
      "h5",      "h6",     "blockquote", "table", "ul", "ol", "pre", "section",
      "article", "header", "footer",     "hr",    "dl", "dt", "dd",  "address"};
  return std::find(kBlocks.begin(), kBlocks.end(), name) != kBlocks.end();
}

// The most HTML (bytes of source) whose text stands in for a missing text part: plenty for previews,
// search and reading, and a bounded parse whatever the size of the mail (the whole of a 50 MB HTML part
// parsed at once takes gigabytes).
constexpr std::size_t kTextSourceLimit = 2'097'152;

bool has_text(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f'; });
}

// A plain-text rendering of HTML: text with block elements on lines of their own. Only the first
// `kTextSourceLimit` bytes of a longer HTML text are rendered (cut between characters). With
// `left_out`, text that its reader cannot see (`text_visibility_internal.hpp`) is left out, and
// `*left_out` tells whether there was any.
std::string html_to_text(std::string_view html_text, bool* left_out = nullptr,
                         std::size_t source_limit = kTextSourceLimit) {
  if (html_text.size() > source_limit) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so no character is split. If the limit
    // falls on the third byte of a character, `end` moves back two and the whole character is left
    // out. Reading `html_text[end]` is in range because the text is longer than the limit.
    std::size_t end = source_limit;
    while (end > 0 && (static_cast<unsigned char>(html_text[end]) & 0xC0) == 0x80) --end;
    html_text = html_text.substr(0, end);
  }
  html::Node doc = html::parse_document(html_text);
  const html::Node* body = html::find_first(doc, "body");
  if (body == nullptr) return {};
  // Styles are read from the document only when the caller asks about hidden text.
  const detail::TextStyles styles = left_out != nullptr ? detail::TextStyles(doc) : detail::TextStyles();
  std::string out;
  // A run of white space is only remembered, and written as one space before the next visible
  // character. So "a \n b" gives "a b", and no line starts or ends with a collapsed space.
  bool pending_space = false;
  // Adds at most one break, and none at the start, so nested blocks opening or closing together do
  // not pile up empty lines.
  auto newline = [&] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    pending_space = false;
  };
  // The walk keeps its own stack instead of recursing. An element is pushed twice in effect: once
  // to open it and once, with `closing` set, to end its line after its contents.
  struct Step {
    const html::Node* node;
    bool closing;
    bool in_pre;
    detail::TextPaint paint;
  };
  // Dereferences `left_out`, so it may be called only when that is set. Hidden elements without
  // real text, such as empty spacers, do not count.
  auto hidden = [&](const html::Node& n) {
    if (has_text(html::text_content(n))) *left_out = true;
  };
  std::vector<Step> stack{{body, false, false, {}}};
  while (!stack.empty()) {
    Step step = stack.back();
    stack.pop_back();
    const html::Node& n = *step.node;
    if (step.closing) {
      if (is_block(n.name)) newline();
      continue;
    }
    if (n.type == html::Node::Type::Text) {
      // Paint is judged at the text itself, not at the element, because an element further in can
      // change what it inherited.
      if (left_out != nullptr && !detail::paint_shows_text(step.paint)) {
        if (has_text(n.text)) *left_out = true;
        continue;
      }
      // Preformatted text keeps its spaces and line breaks as they are.
      if (step.in_pre) {
        out += n.text;
        continue;
      }
      for (char c : n.text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
          pending_space = true;
        } else {
          if (pending_space && !out.empty() && out.back() != '\n') out.push_back(' ');
          pending_space = false;
          out.push_back(c);
        }
      }
      continue;
    }
    if (n.type != html::Node::Type::Element && n.type != html::Node::Type::Document) continue;
    if (n.name == "script" || n.name == "style" || n.name == "head" || n.name == "title") continue;
    detail::TextPaint paint = step.paint;
    if (left_out != nullptr && n.type == html::Node::Type::Element) {
      // The children of such an element are never pushed, so nothing inside it can show again.
      if (styles.hides_subtree(n)) {
        hidden(n);
        continue;
      }
      paint = styles.paint_inside(n, step.paint);
    }
    // Written directly rather than through `newline`, so "a<br><br>b" keeps its empty line.
    if (n.name == "br") {
      out.push_back('\n');
      pending_space = false;
      continue;
    }
    if (is_block(n.name)) newline();
    bool pre = step.in_pre || n.name == "pre";
    // The stack is last in, first out: the closing step goes in first to come out last, and the
    // children go in backwards to be visited in document order.
    stack.push_back({&n, true, pre, paint});
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it)
      stack.push_back({&*it, false, pre, paint});
  }
  return std::string(trim_header_space(out));
}

// Cuts between characters. A byte that starts no valid sequence counts as one character, so the
// loop always moves on.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < count) {
    std::size_t n = detail::utf8_sequence_length(text, i);
    i += n == 0 ? 1 : n;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

// An unreadable date gives nothing rather than an error. The GDateTime is owned here and released
// after its seconds are taken.
std::optional<qc::DateTime> parse_date(std::string_view raw) {
  std::string value = unfold(raw);
  GDateTime* date = g_mime_utils_header_decode_date(value.c_str());
  if (date == nullptr) return std::nullopt;
  qc::DateTime result{g_date_time_to_unix(date), 0};
  g_date_time_unref(date);
  return result;
}

}  // namespace

std::string html_text(std::string_view html) { return html_to_text(detail::to_valid_utf8(html)); }

// Passing the flag is what turns on the visibility checks; html_text renders hidden text as well.
// html_to_text only ever sets the flag to true and never clears it.
VisibleText visible_html_text(std::string_view html) {
  VisibleText out;
  out.text = html_to_text(detail::to_valid_utf8(html), &out.hidden_text_left_out);
  return out;
}

// Returns an empty string both for a missing field and for a structured one, so an empty result
// does not prove absence. Apart from Subject, the value comes back as stored, neither unfolded nor
// decoded.
std::string header_text(const ParsedMessage& message, std::string_view name) {
  detail::ensure_gmime();
  const HeaderField* field = last_field(message, name);
  if (field == nullptr) return {};
  if (iequals(name, "subject")) return decode_text(field->value);
  if (is_structured(name)) return {};
  return field->value;
}

// Fails only when no MIME tree can be made; a missing or unreadable field just leaves its value
// unset or empty. The GMime pointers taken below belong to `tree`, which must live to the end.
std::expected<ParsedMessage, qc::provider::ProviderError> parse_message(std::string_view raw,
                                                                        qc::identity::RemoteRef folder,
                                                                        const MessageMeta& meta) {
  auto tree = detail::MimeTree::parse(raw);
  if (!tree) return std::unexpected(qc::provider::ProviderError::protocol("Not a valid MIME message"));

  ParsedMessage parsed;
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(tree->message()));
  if (list != nullptr) {
    int count = g_mime_header_list_get_count(list);
    // Guards the cast: a negative count would turn into a huge size.
    parsed.headers.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
      const char* name = g_mime_header_get_name(header);
      // The raw value is kept, with only its ends trimmed, so the readers above must unfold and
      // decode it themselves.
      const char* value = g_mime_header_get_raw_value(header);
      parsed.headers.push_back(
          {name != nullptr ? name : "", std::string(trim_header_space(value != nullptr ? value : ""))});
    }
  }

  // A message with an HTML body alone reads its text from that body: it is decoded once for both.
  std::optional<std::size_t> html_index;
  // The first text/html part among the HTML body parts is taken; later ones are not read into
  // `html`.
  for (std::size_t index : tree->html_body()) {
    if (tree->body_type(index) == "text/html") {
      html_index = index;
      parsed.html = tree->text(index);
      break;
    }
  }
  // Only the first text body part is read. If it is neither plain text nor HTML, `text` stays
  // empty.
  if (!tree->text_body().empty()) {
    std::size_t index = tree->text_body().front();
    std::string type = tree->body_type(index);
    if (type == "text/plain") {
      parsed.text = tree->text(index);
    } else if (type == "text/html") {
      // An unset `html_index` equals no index, so `parsed.html` is known to be filled when it is
      // read here.
      if (index == html_index) {
        parsed.text = html_to_text(*parsed.html);
      } else {
        parsed.text = html_to_text(tree->text(index));
      }
    }
  }

  RemoteMessage& m = parsed.message;
  for (std::size_t index : tree->attachments()) {
    qc::model::AttachmentMeta meta_entry;
    // The part id is the part's index in this tree in decimal, so it has meaning only for the same
    // message bytes.
    meta_entry.part_id = std::to_string(index);
    meta_entry.mime_type = tree->media_type(index);
    meta_entry.filename = tree->file_name(index);
    if (meta_entry.filename) meta_entry.filename = detail::to_valid_utf8(*meta_entry.filename);
    meta_entry.size = tree->content_size(index);
    meta_entry.content_id = tree->content_id(index);
    m.attachments.push_back(std::move(meta_entry));
  }

  // Any other value, or no field, leaves the default priority.
  std::string importance(trim_header_space(header_text(parsed, "Importance")));
  if (g_ascii_strcasecmp(importance.c_str(), "low") == 0) {
    parsed.options.priority = qc::model::Importance::Low;
  } else if (g_ascii_strcasecmp(importance.c_str(), "high") == 0) {
    parsed.options.priority = qc::model::Importance::High;
  }
  m.importance = parsed.options.priority;
  parsed.options.request_read_receipt = !header_text(parsed, "Disposition-Notification-To").empty();
  std::string receipt = header_text(parsed, "X-Quillpost-Delivery-Receipt");
  // The length test makes the match exact: the C comparison stops at a NUL, so without it longer
  // text with a NUL after "true" would pass.
  parsed.options.request_delivery_receipt =
      receipt.size() == 4 && g_ascii_strcasecmp(receipt.c_str(), "true") == 0;
  // Matches the exact words that build_message writes into drafts; anything else leaves the
  // default mode.
  std::string mode = header_text(parsed, "X-Quillpost-Sender-Mode");
  if (mode == "OnBehalf") {
    parsed.options.sender_mode = qc::support::SenderMode::OnBehalf;
  } else if (mode == "SendAs") {
    parsed.options.sender_mode = qc::support::SenderMode::SendAs;
  }
  // The builder writes an empty value for a missing owner, so empty is read as unset.
  if (std::string owner = header_text(parsed, "X-Quillpost-Delegated-Owner"); !owner.empty()) {
    parsed.options.delegated_owner = owner;
  }
  if (std::string identity = header_text(parsed, "X-Quillpost-Delegated-Identity"); !identity.empty()) {
    parsed.options.delegated_identity = identity;
  }

  // The copy must come before the move, which leaves `folder` without its value.
  m.remote = folder;
  m.folder = std::move(folder);
  if (const HeaderField* f = last_field(parsed, "Message-ID")) {
    auto ids = identifiers(f->value);
    if (!ids.empty()) m.message_id = ids.back();
  }
  // GMime has parsed the date and subject already; its values serve when a field occurs once. A
  // repeated field is read again from its last occurrence, which is the one that counts.
  auto occurrences = [&](std::string_view name) {
    // Counts without regard to case, so "DATE" and "date" are the same field.
    return std::count_if(parsed.headers.begin(), parsed.headers.end(),
                         [&](const HeaderField& h) { return iequals(h.name, name); });
  };
  GMimeMessage* gm = tree->message();
  // This date still belongs to the GMime message and must not be released, unlike the one in
  // parse_date. With no Date field at all, `sent_at` stays unset.
  if (occurrences("Date") == 1) {
    if (GDateTime* date = g_mime_message_get_date(gm)) m.sent_at = qc::DateTime{g_date_time_to_unix(date), 0};
  } else if (const HeaderField* f = last_field(parsed, "Date")) {
    m.sent_at = parse_date(f->value);
  }
  // Addresses are read from the field's text: the parser's own reading leaves out an address it cannot
  // read.
  const std::pair<const char*, std::vector<qc::model::Address>*> address_fields[] = {
      {"From", &m.from}, {"To", &m.to}, {"Cc", &m.cc}, {"Bcc", &m.bcc}, {"Reply-To", &m.reply_to}};
  // An absent field leaves its list empty.
  for (const auto& [name, target] : address_fields) {
    if (const HeaderField* f = last_field(parsed, name)) *target = collect_addresses(f->value);
  }
  // The other branch covers both a repeated subject, read from its last occurrence, and a missing
  // one, which gives an empty string.
  if (occurrences("Subject") == 1) {
    const char* subject = g_mime_message_get_subject(gm);
    m.subject = detail::to_valid_utf8(trim_header_space(subject != nullptr ? subject : ""));
  } else {
    m.subject = header_text(parsed, "Subject");
  }
  // Needs `parsed.text`, so it must stay after the body has been read.
  m.snippet = first_chars(parsed.text, kSnippetChars);
  m.keywords = meta.keywords;
  m.flags = meta.flags;
  m.received_at = meta.received_at;
  // The size and the fingerprint cover the whole raw message, headers and attachments included.
  m.size = raw.size();
  m.has_attachments = !m.attachments.empty();
  parsed.fingerprint = qc::identity::fingerprint_of(raw);
  // Only the last id of this field is kept, while References keeps its full list in order.
  if (const HeaderField* f = last_field(parsed, "In-Reply-To")) {
    auto ids = identifiers(f->value);
    if (!ids.empty()) parsed.in_reply_to = ids.back();
  }
  if (const HeaderField* f = last_field(parsed, "References")) parsed.references = identifiers(f->value);
  return parsed;
}

}  // namespace quillpost_mime
