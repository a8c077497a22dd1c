#include "quillpost_desktop/message_links.hpp"

#include <algorithm>

namespace quillpost_desktop::message_links {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) { return p == lower(t); });
}

}  // namespace

LinkKind kind_of(std::string_view uri) {
  if (starts_with_ignoring_case(uri, "https:") || starts_with_ignoring_case(uri, "http:"))
    return LinkKind::Web;
  if (starts_with_ignoring_case(uri, "mailto:")) return LinkKind::Mail;
  return LinkKind::Other;
}

}  // namespace quillpost_desktop::message_links
