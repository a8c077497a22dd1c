// The URL reader's own rules, beyond what the differential table shows: the record's fields (host kind,
// credentials, present-but-empty query and fragment), origins, and references against a base.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quillpost_net/url/url.hpp"

namespace {

namespace url = quillpost_net::url;
using url::HostKind;
using url::UrlError;

TEST(UrlParse, HostKindsAndHosts) {
  struct Case {
    const char* in;
    HostKind kind;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://Mail.Example.COM/", HostKind::Domain, "mail.example.com"},
      {"https://b\xC3\xBC"
       "cher.example/",
       HostKind::Domain, "xn--bcher-kva.example"},
      {"https://0x7f.1/", HostKind::Ipv4, "127.0.0.1"},
      {"https://[2001:DB8:0:0:0:0:0:1]/", HostKind::Ipv6, "[2001:db8::1]"},
      {"imaps://Mail.Example.COM:993", HostKind::Opaque, "Mail.Example.COM"},
      {"imaps://[::1]:993", HostKind::Ipv6, "[::1]"},
      {"foo:///p", HostKind::Empty, ""},
      {"file:///etc/hosts", HostKind::Empty, ""},
      {"mailto:a@b.example", HostKind::None, std::nullopt},
  };
  for (const Case& c : cases) {
    auto u = url::parse(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->host_kind, c.kind) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
  }
}

TEST(UrlParse, RefusalsSayWhy) {
  struct Case {
    const char* in;
    UrlError error;
  };
  const Case cases[] = {
      {"", UrlError::MissingScheme},
      {"example.com/x", UrlError::MissingScheme},
      {"//example.com/x", UrlError::MissingScheme},
      {"https://", UrlError::InvalidHost},
      {"https://exa mple.com/", UrlError::InvalidHost},
      {"https://ex%00ample.com/", UrlError::InvalidHost},
      {"https://256.0.0.1/", UrlError::InvalidHost},
      {"https://[1::2::3]/", UrlError::InvalidHost},
      {"https://[fe80::1%25eth0]/", UrlError::InvalidHost},
      {"imaps://:993", UrlError::InvalidHost},
      {"https://example.com:65536/", UrlError::InvalidPort},
      {"https://example.com:99999999999999999999/", UrlError::InvalidPort},
      {"https://example.com:8a/", UrlError::InvalidPort},
      {"https://user@/", UrlError::InvalidCredentials},
      {"foo://user@/", UrlError::InvalidCredentials},
  };
  for (const Case& c : cases) {
    auto u = url::parse(c.in);
    ASSERT_FALSE(u.has_value()) << c.in << " read as " << u->href();
    EXPECT_EQ(u.error(), c.error) << c.in;
    EXPECT_FALSE(url::describe(u.error()).empty());
  }
}

TEST(UrlParse, CredentialsPortsAndEmptyParts) {
  auto u = url::parse("HTTPS://us%20er:p@ss@Example.com:443/p?#");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "us%20er");
  EXPECT_EQ(u->password, "p%40ss");  // the last "@" ends the credentials
  EXPECT_EQ(u->port, std::nullopt);  // the default port is not kept
  EXPECT_EQ(u->effective_port(), 443);
  EXPECT_EQ(u->query, "");     // a bare "?" is a query
  EXPECT_EQ(u->fragment, "");  // a bare "#" is a fragment
  EXPECT_TRUE(u->has_credentials());
  EXPECT_EQ(u->href(), "https://us%20er:p%40ss@example.com/p?#");

  auto mail = url::parse("imaps://imap.example.com:993");
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ(mail->port, 993);  // mail schemes have no default port to drop
  EXPECT_EQ(mail->effective_port(), 993);
  EXPECT_EQ(mail->path, "");
  EXPECT_EQ(url::parse("imaps://h")->effective_port(), std::nullopt);
}

TEST(UrlParse, ResolvesReferencesAgainstABase) {
  const auto base = *url::parse("https://dav.example.com/cal/user/a/?q#f");
  struct Case {
    const char* ref;
    std::optional<std::string> href;
  };
  const Case cases[] = {
      {"../b/", "https://dav.example.com/cal/user/b/"},
      {"../../../../x", "https://dav.example.com/x"},
      {"/abs", "https://dav.example.com/abs"},
      {"//other.example/p", "https://other.example/p"},
      {"?z", "https://dav.example.com/cal/user/a/?z"},
      {"#g", "https://dav.example.com/cal/user/a/?q#g"},
      {"", "https://dav.example.com/cal/user/a/?q"},
      {"http:x", "http://x/"},
      {"https:x", "https://dav.example.com/cal/user/a/x"},
      {"//[::1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto u = url::resolve(base, c.ref);
    ASSERT_EQ(u.has_value(), c.href.has_value()) << c.ref;
    if (u) {
      EXPECT_EQ(u->href(), *c.href) << c.ref;
    }
  }
  // A base with an opaque path takes only a fragment.
  const auto mailto = *url::parse("mailto:a@b.example?subject=x");
  EXPECT_EQ(url::resolve(mailto, "#top")->href(), "mailto:a@b.example?subject=x#top");
  EXPECT_EQ(url::resolve(mailto, "other").error(), UrlError::MissingScheme);
}

TEST(UrlParse, OriginsCompareSchemeHostAndEffectivePort) {
  auto same = [](const char* a, const char* b) { return url::same_origin(*url::parse(a), *url::parse(b)); };
  EXPECT_TRUE(same("https://Example.com/a", "https://example.com:443/b?q"));
  EXPECT_TRUE(same("https://u:p@example.com/", "https://example.com/"));
  EXPECT_FALSE(same("https://example.com/", "http://example.com/"));
  EXPECT_FALSE(same("https://example.com/", "https://example.com:8443/"));
  EXPECT_FALSE(same("https://example.com/", "https://www.example.com/"));
  // Schemes without a tuple origin match nothing, themselves included.
  EXPECT_FALSE(same("imaps://h:993", "imaps://h:993"));
  EXPECT_FALSE(same("mailto:a@b", "mailto:a@b"));
  auto origin = url::origin_of(*url::parse("https://[::1]/"));
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(*origin, (url::Origin{"https", "[::1]", 443}));
}

TEST(UrlParse, EscapeNormalisationForComparison) {
  auto norm = [](const char* in) { return url::with_normalized_escapes(*url::parse(in)).href(); };
  EXPECT_EQ(norm("https://%7eu:p%2a@h/%7Euser/%41%2f%2F%3a?q=%61%2b#%62%e2%82%ac"),
            "https://~u:p%2A@h/~user/A%2F%2F%3A?q=a%2B#b%E2%82%AC");
  // A "." that appears only after decoding is data, not a dot segment to resolve again.
  EXPECT_EQ(norm("https://h/a/%2e%2e%2fb"), "https://h/a/..%2Fb");
  EXPECT_EQ(norm("https://h/100%/%zz%4"), "https://h/100%25/%25zz%254");
  // Found by fuzzing: a stray "%" before an escape that decodes to a digit must not form a new escape.
  EXPECT_EQ(norm("https://h/%%333"), "https://h/%2533");
  EXPECT_EQ(norm(norm("https://h/%%333").c_str()), norm("https://h/%%333"));
  EXPECT_TRUE(url::equivalent(*url::parse("https://accounts.example.com/o/oauth2/token"),
                              *url::parse("HTTPS://Accounts.Example.com:443/o/oauth2/%74oken")));
  EXPECT_FALSE(url::equivalent(*url::parse("https://h/a%2Fb"), *url::parse("https://h/a/b")));
  EXPECT_FALSE(url::equivalent(*url::parse("https://h/a?x=1"), *url::parse("https://h/a?x=2")));
}

TEST(UrlParse, DomainToAscii) {
  EXPECT_EQ(url::domain_to_ascii("MAIL.Example.com"), "mail.example.com");
  EXPECT_EQ(url::domain_to_ascii("M\xC3\x9C"
                                 "NCHEN.de"),
            "xn--mnchen-3ya.de");
  EXPECT_EQ(url::domain_to_ascii("fa\xC3\x9F.de"), "xn--fa-hia.de");  // non-transitional: sharp s stays
  EXPECT_EQ(url::domain_to_ascii("XN--MNCHEN-3YA.de"), "xn--mnchen-3ya.de");
  EXPECT_EQ(url::domain_to_ascii("xn--a.com"), std::nullopt);  // not valid Punycode
  EXPECT_EQ(url::domain_to_ascii("\xFF.com"), std::nullopt);   // not UTF-8
  // Long ASCII labels are not a URL reader's business.
  EXPECT_EQ(url::domain_to_ascii(std::string(70, 'a') + ".com"), std::string(70, 'a') + ".com");
}

}  // namespace
