#include "quillpost_dav/scheduling.hpp"

#include <cstddef>
#include <optional>
#include <vector>

#include "quillpost_platform/content_lines.hpp"

namespace quillpost_dav {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// One content line as it stands in the text: its bytes (folds and line end included) and the line with
// its folds taken out.
struct PhysicalLine {
  std::string_view raw;
  std::string unfolded;
  std::string_view ending;  // "\r\n", "\n" or nothing at the end of the text
};

std::vector<PhysicalLine> content_lines(std::string_view text) {
  std::vector<PhysicalLine> out;
  std::size_t start = 0;
  while (start < text.size()) {
    PhysicalLine line;
    std::size_t pos = start;
    for (;;) {
      std::size_t nl = text.find('\n', pos);
      std::size_t piece_end = nl == std::string_view::npos ? text.size() : nl;
      std::size_t content_end = piece_end;
      if (content_end > pos && text[content_end - 1] == '\r') --content_end;
      // The first piece starts at `start`; a continuation drops its leading space or tab.
      std::size_t from = pos == start ? pos : pos + 1;
      line.unfolded.append(text.substr(from, content_end - from));
      if (nl == std::string_view::npos) {
        line.ending = {};
        pos = text.size();
        break;
      }
      std::size_t next = nl + 1;
      if (next < text.size() && (text[next] == ' ' || text[next] == '\t')) {
        pos = next;
        continue;
      }
      line.ending = text.substr(content_end, next - content_end);
      pos = next;
      break;
    }
    line.raw = text.substr(start, pos - start);
    out.push_back(std::move(line));
    start = pos;
  }
  return out;
}

// A property line split at its top level: the name, each parameter as written, and the value.
struct Property {
  std::string name;
  std::vector<std::string> params;
  std::string value;
};

std::optional<Property> split_property(std::string_view line) {
  Property p;
  std::size_t i = 0;
  while (i < line.size() && line[i] != ';' && line[i] != ':') ++i;
  if (i == line.size()) return std::nullopt;
  p.name = std::string(line.substr(0, i));
  while (line[i] == ';') {
    std::size_t begin = ++i;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ';' && line[i] != ':'))) {
      if (line[i] == '"') quoted = !quoted;
      ++i;
    }
    if (i == line.size()) return std::nullopt;
    p.params.emplace_back(line.substr(begin, i - begin));
  }
  p.value = std::string(line.substr(i + 1));
  return p;
}

bool scheduled_property(const std::string& name) {
  return same_name(name, "ORGANIZER") || same_name(name, "ATTENDEE");
}

// The parameter's value when it is SCHEDULE-AGENT.
std::optional<std::string_view> agent_of(std::string_view param) {
  constexpr std::string_view key = "SCHEDULE-AGENT=";
  if (param.size() < key.size() || !same_name(param.substr(0, key.size()), key)) return std::nullopt;
  auto value = param.substr(key.size());
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

// The line folded at 75 octets, never inside a UTF-8 sequence.
std::string folded(std::string_view line, std::string_view ending) {
  std::string_view eol = ending.empty() ? std::string_view("\r\n") : ending;
  std::string out;
  std::size_t limit = 75;
  while (line.size() > limit) {
    std::size_t cut = limit;
    while (cut > 1 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    out.append(line.substr(0, cut));
    out.append(eol);
    out.push_back(' ');
    line.remove_prefix(cut);
    limit = 74;
  }
  out.append(line);
  out.append(ending);
  return out;
}

std::string joined(const Property& p) {
  std::string out = p.name;
  for (const auto& param : p.params) {
    out.push_back(';');
    out.append(param);
  }
  out.push_back(':');
  out.append(p.value);
  return out;
}

// Rewrites each ORGANIZER and ATTENDEE line through `edit` (which answers whether it changed the
// property); lines left alone keep their bytes.
template <class Edit>
std::string rewrite(std::string_view text, Edit edit) {
  std::string out;
  out.reserve(text.size() + 64);
  for (auto& line : content_lines(text)) {
    auto property = split_property(line.unfolded);
    if (!property || !scheduled_property(property->name) || !edit(*property)) {
      out.append(line.raw);
      continue;
    }
    out.append(folded(joined(*property), line.ending));
  }
  return out;
}

// Whether `name` (upper case) stands anywhere in `text`, in any case.
bool contains_name(std::string_view text, std::string_view name) {
  const char upper = name.front();
  const char lower_first = static_cast<char>(upper - 'A' + 'a');
  for (std::size_t at = 0; at + name.size() <= text.size(); ++at) {
    if ((text[at] == upper || text[at] == lower_first) && same_name(text.substr(at, name.size()), name))
      return true;
  }
  return false;
}

bool mentions_scheduled_property(std::string_view text) {
  return contains_name(text, "ORGANIZER") || contains_name(text, "ATTENDEE");
}

}  // namespace

std::string mark_client_scheduling(std::string_view text) {
  if (!mentions_scheduled_property(text)) return std::string(text);
  return rewrite(text, [](Property& p) {
    for (auto& param : p.params) {
      auto agent = agent_of(param);
      if (!agent) continue;
      if (same_name(*agent, "CLIENT") || same_name(*agent, "NONE")) return false;
      param = "SCHEDULE-AGENT=CLIENT";
      return true;
    }
    p.params.emplace_back("SCHEDULE-AGENT=CLIENT");
    return true;
  });
}

std::string unmark_client_scheduling(std::string_view text) {
  if (!mentions_scheduled_property(text)) return std::string(text);
  // Without a SCHEDULE-AGENT parameter (folds taken out) there is nothing to take off.
  if (!contains_name(quillpost_platform::unfold_content_lines(text, /*tab_continues=*/true),
                     "SCHEDULE-AGENT"))
    return std::string(text);
  return rewrite(text, [](Property& p) {
    auto before = p.params.size();
    std::erase_if(p.params, [](const std::string& param) {
      auto agent = agent_of(param);
      return agent && same_name(*agent, "CLIENT");
    });
    return p.params.size() != before;
  });
}

}  // namespace quillpost_dav
