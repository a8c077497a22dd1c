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

TEST(MessageLinks, OpensWebLinksAndMailAddresses) {
  for (const char* uri :
       {"https://example.org/agenda", "HTTP://Example.ORG", "https://example.org:8443/a?b=c#d",
        "https://[2001:db8::1]/", "mailto:bob@example.org", "MAILTO:bob@example.org?subject=Hi",
        "mailto:bob%40example.org", "mailto:bob@example.org?body=attach%20later",
        "https://example.org/%0A"}) {
    EXPECT_TRUE(check_link(uri)) << uri;
  }
}

TEST(MessageLinks, RefusesWhatMustNotReachTheDesktop) {
  const struct {
    std::string uri;
    std::string_view message;
  } cases[] = {
      // Other schemes, whatever their case.
      {"javascript:alert(1)", kRefusedLink},
      {"JavaScript:alert(1)", kRefusedLink},
      {"file:///etc/passwd", kRefusedLink},
      {"data:text/html,x", kRefusedLink},
      {"quillpost://message/1", kRefusedLink},
      // Credentials, a missing host, a mail link without address.
      {"https://user@example.org/", kRefusedLink},
      {"HTTPS://user:pw@example.org/", kRefusedLink},
      {"https://:pw@example.org/", kRefusedLink},
      {"https:///path", kRefusedLink},
      {"https:example.org", kRefusedLink},
      {"https://:443/", kRefusedLink},
      {"mailto:", kRefusedLink},
      {"mailto:?to=bob@example.org", kRefusedLink},
      // Control characters, blanks, line breaks, reordering marks and bytes that are no UTF-8.
      {"https://example.org/a b", kInvalidLink},
      {"https://example.org/\tb", kInvalidLink},
      {"https://example.org/\nb", kInvalidLink},
      {std::string("https://example.org/\0b", 22), kInvalidLink},
      {"https://example.org/\x7f", kInvalidLink},
      {"https://example.org/\xC2\x85", kInvalidLink},      // next line (C1)
      {"https://example.org/\xE2\x80\xA8", kInvalidLink},  // line separator
      {"https://example.org/\xE2\x80\xAE", kInvalidLink},  // right-to-left override
      {"https://example.org/\xFF", kInvalidLink},
      {"https://example.org/\xC0\xAF", kInvalidLink},  // overlong "/"
      {"https://example.org/\xE2\x80", kInvalidLink},  // cut off
      // Mail links that would attach local files to a new message.
      {"mailto:bob@example.org?attach=/home/alice/.ssh/id_rsa", kRefusedLink},
      {"mailto:bob@example.org?subject=x&ATTACH=/etc/passwd", kRefusedLink},
      {"mailto:bob@example.org?Attachment=file:///etc/passwd", kRefusedLink},
      {"mailto:bob@example.org?%61ttach=/etc/passwd", kRefusedLink},
  };
  for (const auto& c : cases) {
    const auto checked = check_link(c.uri);
    ASSERT_FALSE(checked) << c.uri;
    EXPECT_EQ(checked.error(), c.message) << c.uri;
  }
}

}  // namespace
}  // namespace quillpost_desktop::message_links
