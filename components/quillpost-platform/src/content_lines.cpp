#include "quillpost_platform/content_lines.hpp"

#include <algorithm>

namespace quillpost_platform {

std::string unfold_content_lines(std::string_view text, bool tab_continues) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t after_break = 0;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      after_break = i + 2;
    } else if (text[i] == '\n') {
      after_break = i + 1;
    }
    if (after_break != 0 && after_break < text.size() &&
        (text[after_break] == ' ' || (tab_continues && text[after_break] == '\t'))) {
      i = after_break;  // the loop's increment steps over the white space
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

namespace {

// Walks `line` in the pieces that stay on one physical line, as `append_folded_line` folds them: `piece`
// takes each run of octets and whether a fold comes before it.
template <class Piece>
void fold_pieces(std::string_view line, Piece&& piece) {
  constexpr std::size_t kMaxOctets = 75;
  std::size_t width = 0;
  for (std::size_t i = 0; i < line.size();) {
    // The octets of the character at `at`: its lead and the continuation octets that follow it (a lead
    // without them, in text that is not UTF-8, stands alone).
    const auto octets_at = [&line](std::size_t at) {
      const auto lead = static_cast<unsigned char>(line[at]);
      const std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      std::size_t count = 1;
      while (count < n && at + count < line.size() &&
             (static_cast<unsigned char>(line[at + count]) & 0xC0) == 0x80) {
        ++count;
      }
      return count;
    };
    // A run of plain ASCII that fits the physical line goes in one piece.
    std::size_t length = 0;
    while (i + length < line.size() && width + length < kMaxOctets) {
      const auto c = static_cast<unsigned char>(line[i + length]);
      if (c >= 0x80 || c == '\r') break;
      ++length;
    }
    if (length > 0) {
      piece(line.substr(i, length), false);
      width += length;
      i += length;
      continue;
    }
    length = octets_at(i);
    if (line[i] == '\r') {
      // Carriage returns stay on one physical line with the character after them (a run longer than a
      // line makes a longer physical line rather than lose them).
      std::size_t end = i;
      while (end < line.size() && line[end] == '\r') ++end;
      length = end - i + (end < line.size() ? octets_at(end) : 0);
    }
    // A piece longer than a whole line starts its own physical line but never leaves an empty one before it.
    const bool fold = width > 0 && width + length > kMaxOctets;
    if (fold) width = 1;
    piece(line.substr(i, length), fold);
    width += length;
    i += length;
  }
}

}  // namespace

void append_folded_line(std::string& out, std::string_view line) {
  fold_pieces(line, [&out](std::string_view piece, bool fold) {
    if (fold) out += "\r\n ";
    out.append(piece);
  });
  out += "\r\n";
}

std::size_t folded_line_size(std::string_view line) {
  std::size_t size = 0;
  fold_pieces(line, [&size](std::string_view piece, bool fold) { size += piece.size() + (fold ? 3 : 0); });
  return size + 2;
}

std::string unescape_content_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      out.push_back(next == 'n' || next == 'N' ? '\n' : next);
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

std::string escape_content_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ';':
        out += "\\;";
        break;
      case ',':
        out += "\\,";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string encode_param_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '^':
        out += "^^";
        break;
      case '"':
        out += "^'";
        break;
      case '\n':
        out += "^n";
        break;
      case '\r':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace quillpost_platform
