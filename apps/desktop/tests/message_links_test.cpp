#include <gtest/gtest.h>

#include <string>

#include "quillpost_desktop/message_links.hpp"

namespace quillpost_desktop::message_links {
namespace {

TEST(MessageLinks, SchemesAreComparedWithoutRegardToCase) {
  const struct {
    const char* uri;
    LinkKind kind;
  } cases[] = {
      {"https://example.org/", LinkKind::Web},    {"HTTPS://example.org/", LinkKind::Web},
      {"Http://example.org/", LinkKind::Web},     {"MailTo:bob@example.org", LinkKind::Mail},
      {"mailto:bob@example.org", LinkKind::Mail}, {"javascript:alert(1)", LinkKind::Other},
      {"JAVASCRIPT:alert(1)", LinkKind::Other},   {"file:///etc/passwd", LinkKind::Other},
      {"httpx://example.org/", LinkKind::Other},  {"", LinkKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(c.uri), c.kind) << c.uri;
}

}  // namespace
}  // namespace quillpost_desktop::message_links
