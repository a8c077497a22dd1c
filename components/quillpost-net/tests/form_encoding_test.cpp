// Form encoding of ordered pairs, the query-pair builder, and the e-mail domain checks.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quillpost_net/form/email_domain.hpp"
#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_net/url/builder.hpp"

namespace {

namespace form = quillpost_net::form;
namespace url = quillpost_net::url;

TEST(FormEncoding, EncodesInOrderWithPlusForSpace) {
  const form::Pairs pairs = {{"grant_type", "refresh_token"},
                             {"scope", "openid email https://mail.example.com/"},
                             {"a&b=c", "\xC3\xBC+%*-._~!"},
                             {"", ""},
                             {"grant_type", "second"}};
  EXPECT_EQ(form::encode(pairs),
            "grant_type=refresh_token&scope=openid+email+https%3A%2F%2Fmail.example.com%2F"
            "&a%26b%3Dc=%C3%BC%2B%25*-._%7E%21&=&grant_type=second");
  EXPECT_EQ(form::decode(form::encode(pairs)),
            (form::Pairs{pairs[0], pairs[1], pairs[2], pairs[3], pairs[4]}));
  EXPECT_EQ(form::encode({}), "");
}

TEST(FormEncoding, DecodesLeniently) {
  struct Case {
    const char* in;
    form::Pairs out;
  };
  const Case cases[] = {
      {"", {}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a", {{"a", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+d%20e", {{"a b", "c d e"}}},
      {"%zz=%4&x=%", {{"%zz", "%4"}, {"x", "%"}}},
      {"code=4%2F0Ab&state=x%3Dy", {{"code", "4/0Ab"}, {"state", "x=y"}}},
      {"n=%00%FF", {{"n", std::string("\0\xFF", 2)}}},
  };
  for (const Case& c : cases) EXPECT_EQ(form::decode(c.in), c.out) << c.in;
}

TEST(UrlBuilder, QueryPairsAndPathSegments) {
  auto u = *url::parse("https://login.example.com/oauth2/auth?keep=1");
  url::append_query_pair(u, "redirect_uri", "http://127.0.0.1:5000/cb");
  url::append_query_pair(u, "prompt", "consent select_account");
  EXPECT_EQ(u.href(),
            "https://login.example.com/oauth2/auth?keep=1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcb"
            "&prompt=consent+select_account");
  EXPECT_EQ(url::query_pairs(u), (form::Pairs{{"keep", "1"},
                                              {"redirect_uri", "http://127.0.0.1:5000/cb"},
                                              {"prompt", "consent select_account"}}));
  // What the builder writes, the reader reads back unchanged.
  EXPECT_EQ(url::parse(u.href())->href(), u.href());

  url::set_query_pairs(u, {});
  EXPECT_EQ(u.query, std::nullopt);

  auto root = *url::parse("https://graph.example.com/v1.0/");
  url::append_path_segment(root, "me");
  url::append_path_segment(root, "mail folders/a?b#c%d");
  EXPECT_EQ(root.href(), "https://graph.example.com/v1.0/me/mail%20folders%2Fa%3Fb%23c%25d");
  EXPECT_EQ(url::parse(root.href())->href(), root.href());
}

TEST(EmailDomain, HostNameRule) {
  const std::pair<std::string, bool> cases[] = {
      {"mail.example.com", true},
      {"a", true},
      {"192.0.2.1", true},
      {"xn--bcher-kva.example", true},
      {"a-b.c", true},
      {"", false},
      {".example.com", false},
      {"example.com.", false},
      {"a..b", false},
      {"-a.com", false},
      {"a-.com", false},
      {"a_b.com", false},
      {"b\xC3\xBC"
       "cher.example",
       false},
      {std::string(63, 'a') + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(63, 'd'),
       true},  // 253 bytes
      {std::string(62, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(63, 'd'),
       false},  // 254 bytes
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(form::is_valid_host_name(in), want) << in;
}

TEST(EmailDomain, RulesOfEachReader) {
  const form::EmailDomainRules discovery{};  // case kept, 320-byte address, no space or control
  const form::EmailDomainRules exchange{.max_domain_bytes = 253};
  const form::EmailDomainRules google{.max_address_bytes = 0,
                                      .require_local_part = false,
                                      .refuse_space_and_control = false,
                                      .max_domain_bytes = 253,
                                      .require_dot = true,
                                      .lower_case = true};
  struct Case {
    std::string address;
    std::optional<std::string> discovery, exchange, google;
  };
  const std::string long_domain = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                  std::string(63, 'c') + "." + std::string(63, 'd');  // 255 bytes
  const Case cases[] = {
      {"User@Mail.Example.COM", "Mail.Example.COM", "Mail.Example.COM", "mail.example.com"},
      {"user@localhost", "localhost", "localhost", std::nullopt},
      {"@example.com", std::nullopt, std::nullopt, "example.com"},
      {"a@b@example.com", std::nullopt, std::nullopt, std::nullopt},
      {"user@", std::nullopt, std::nullopt, std::nullopt},
      {"user@example.com.", std::nullopt, std::nullopt, std::nullopt},
      {"us er@example.com", std::nullopt, std::nullopt, "example.com"},
      {"user\t@example.com", std::nullopt, std::nullopt, "example.com"},
      {"user\xC2\xA0@example.com", std::nullopt, std::nullopt, "example.com"},
      {"user\xC2\x85@example.com", std::nullopt, std::nullopt, "example.com"},
      {"user@b\xC3\xBC"
       "cher.example",
       std::nullopt, std::nullopt, std::nullopt},
      {"user@-a.example", std::nullopt, std::nullopt, std::nullopt},
      {"u@" + long_domain, long_domain, std::nullopt, std::nullopt},
      {std::string(310, 'u') + "@example.com", std::nullopt, std::nullopt, "example.com"},  // 322 bytes
      {std::string(308, 'u') + "@example.com", std::string("example.com"), std::string("example.com"),
       "example.com"},  // 320 bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(form::email_domain(c.address, discovery), c.discovery) << c.address;
    EXPECT_EQ(form::email_domain(c.address, exchange), c.exchange) << c.address;
    EXPECT_EQ(form::email_domain(c.address, google), c.google) << c.address;
  }
}

}  // namespace
