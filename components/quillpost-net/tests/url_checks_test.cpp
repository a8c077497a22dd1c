// The named URL checks with the messages the interface shows.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quillpost_net/url/checks.hpp"

namespace {

namespace url = quillpost_net::url;

// Expected outcome of a check: the href on success, else the message.
struct Outcome {
  std::optional<std::string> href;
  std::string_view message = {};
};

template <typename R>
void expect_outcome(const R& result, const Outcome& want, std::string_view input) {
  ASSERT_EQ(result.has_value(), want.href.has_value()) << input;
  if (!result) {
    EXPECT_EQ(result.error().message, want.message) << input;
  } else if constexpr (std::is_same_v<typename R::value_type, std::string>) {
    EXPECT_EQ(*result, *want.href) << input;
  } else {
    EXPECT_EQ(result->href(), *want.href) << input;
  }
}

TEST(HttpsEndpoint, AcceptsHttpsWithHostOnly) {
  const std::pair<const char*, Outcome> cases[] = {
      {"HTTPS://Api.Example.COM/jmap/session", {"https://api.example.com/jmap/session"}},
      {"https://api.example.com:8443/s?account=1", {"https://api.example.com:8443/s?account=1"}},
      {"https://api.example.com:443/", {"https://api.example.com/"}},
      {"api.example.com/jmap", {std::nullopt, url::kInvalidHttpsEndpoint}},
      {"https://exa mple.com/", {std::nullopt, url::kInvalidHttpsEndpoint}},
      {"http://api.example.com/", {std::nullopt, url::kHttpsEndpointRule}},
      {"https://user@api.example.com/", {std::nullopt, url::kHttpsEndpointRule}},
      {"https://:pw@api.example.com/", {std::nullopt, url::kHttpsEndpointRule}},
      {"https://api.example.com/#", {std::nullopt, url::kHttpsEndpointRule}},
      {"wss://api.example.com/", {std::nullopt, url::kHttpsEndpointRule}},
  };
  for (const auto& [in, want] : cases) expect_outcome(url::check_https_endpoint(in), want, in);
}

TEST(ExternalLink, WebAndMailLinksWithoutCredentials) {
  const std::pair<std::string, Outcome> cases[] = {
      {"HTTPS://Example.com/a?b#c", {"https://example.com/a?b#c"}},
      {"http://example.com", {"http://example.com/"}},
      {"mailto:someone@example.com", {"mailto:someone@example.com"}},
      {"mailto:someone@example.com?subject=hi", {"mailto:someone@example.com?subject=hi"}},
      {"", {std::nullopt, url::kInvalidExternalLink}},
      {"https://example.com/ ", {std::nullopt, url::kInvalidExternalLink}},  // not trimmed
      {" https://example.com/", {std::nullopt, url::kInvalidExternalLink}},
      {"https://example.com/a\xC2\xA0"
       "b",
       {std::nullopt, url::kInvalidExternalLink}},  // no-break space
      {"https://example.com/a\xE2\x80\xA8"
       "b",
       {std::nullopt, url::kInvalidExternalLink}},                                   // line separator
      {"https://example.com/a\xC2\x85", {std::nullopt, url::kInvalidExternalLink}},  // next line (C1)
      {"https://example.com/\xFF", {std::nullopt, url::kInvalidExternalLink}},       // not UTF-8
      {"/relative", {std::nullopt, url::kInvalidExternalLink}},
      {"https://user@example.com/", {std::nullopt, url::kExternalLinkRule}},
      {"https://:pw@example.com/", {std::nullopt, url::kExternalLinkRule}},
      {"mailto:", {std::nullopt, url::kExternalLinkRule}},
      {"mailto:?to=a@b.example", {std::nullopt, url::kExternalLinkRule}},
      {"file:///etc/passwd", {std::nullopt, url::kExternalLinkRule}},
      {"ftp://example.com/f", {std::nullopt, url::kExternalLinkRule}},
      {"javascript:alert(1)", {std::nullopt, url::kExternalLinkRule}},
  };
  for (const auto& [in, want] : cases) expect_outcome(url::check_external_link(in), want, in);
}

TEST(DriveAddress, HttpsWithoutSignInOrQuery) {
  const std::pair<const char*, Outcome> cases[] = {
      {"https://Drive.Example.com/", {"https://drive.example.com"}},
      {"https://drive.example.com/base///", {"https://drive.example.com/base"}},
      {"https://drive.example.com:8443", {"https://drive.example.com:8443"}},
      {"drive.example.com", {std::nullopt, url::kInvalidDriveAddress}},
      {"http://drive.example.com/", {std::nullopt, url::kDriveAddressRule}},
      {"https://u:p@drive.example.com/", {std::nullopt, url::kDriveAddressRule}},
      {"https://drive.example.com/?", {std::nullopt, url::kDriveAddressRule}},
      {"https://drive.example.com/#", {std::nullopt, url::kDriveAddressRule}},
  };
  for (const auto& [in, want] : cases) expect_outcome(url::check_drive_address(in), want, in);

  const std::string id = "0123abcd-0123-4567-89ab-0123456789AB";
  expect_outcome(url::drive_item_open_address("https://drive.example.com/base/", id),
                 {"https://drive.example.com/app/open/" + id}, "open");
  expect_outcome(url::drive_item_open_address("https://drive.example.com/", id.substr(1)),
                 {std::nullopt, url::kInvalidDriveItem}, "short id");
  expect_outcome(
      url::drive_item_open_address("https://drive.example.com/", "0123abcd/0123-4567-89ab-0123456789ab"),
      {std::nullopt, url::kInvalidDriveItem}, "slash in id");
  expect_outcome(url::drive_item_open_address("http://drive.example.com/", id),
                 {std::nullopt, url::kDriveAddressRule}, "plain address");
}

TEST(DavHref, StaysInsideTheBaseOrigin) {
  const auto base = *url::parse("https://dav.example.com/calendars/user/");
  const std::pair<const char*, Outcome> cases[] = {
      {"home/", {"https://dav.example.com/calendars/user/home/"}},
      {"../other/", {"https://dav.example.com/calendars/other/"}},
      {"/calendars/user/a%20b.ics", {"https://dav.example.com/calendars/user/a%20b.ics"}},
      {"https://DAV.example.com:443/x", {"https://dav.example.com/x"}},
      {"//[::1", {std::nullopt, url::kInvalidDavHref}},
      {"https://dav.example.com:99999/", {std::nullopt, url::kInvalidDavHref}},
      {"//evil.example/calendars/", {std::nullopt, url::kUntrustedDavHref}},
      {"http://dav.example.com/x", {std::nullopt, url::kUntrustedDavHref}},
      {"https://dav.example.com:8443/x", {std::nullopt, url::kUntrustedDavHref}},
      {"https://user@dav.example.com/x", {std::nullopt, url::kUntrustedDavHref}},
      {"x?", {std::nullopt, url::kUntrustedDavHref}},
      {"x#", {std::nullopt, url::kUntrustedDavHref}},
      {"a%2Fb", {std::nullopt, url::kUntrustedDavHref}},
      {"a%2fb", {std::nullopt, url::kUntrustedDavHref}},
      {"a%5Cb", {std::nullopt, url::kUntrustedDavHref}},
      {"a%00b", {std::nullopt, url::kUntrustedDavHref}},
      {"a%0Ab", {std::nullopt, url::kUntrustedDavHref}},
      {"a%0db", {std::nullopt, url::kUntrustedDavHref}},
  };
  for (const auto& [in, want] : cases) expect_outcome(url::resolve_dav_href(base, in), want, in);
  EXPECT_FALSE(url::path_has_forbidden_escape("/a%20b/c"));
}

TEST(MailEndpoint, TypesAndText) {
  using url::MailEndpointType;
  const std::pair<const char*, std::optional<MailEndpointType>> cases[] = {
      {"imaps://h:993", MailEndpointType::Imaps},
      {"imap+starttls://h:143", MailEndpointType::ImapStartTls},
      {"pop3s://h:995", MailEndpointType::Pop3s},
      {"pop3+starttls://h:110", MailEndpointType::Pop3StartTls},
      {"smtps://h:465", MailEndpointType::Smtps},
      {"smtp+starttls://h:587", MailEndpointType::SmtpStartTls},
      {"IMAPS://h:993", std::nullopt},  // compared byte for byte
      {"imap://h:143", std::nullopt},
      {"smtp://h:25", std::nullopt},
      {"imaps:h", std::nullopt},
      {"https://h/", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(url::encrypted_mail_endpoint_type(in), want) << in;
  EXPECT_EQ(url::mail_endpoint_text(MailEndpointType::Imaps, "imap.example.com", 993),
            "imaps://imap.example.com:993");
  EXPECT_EQ(url::mail_endpoint_text(MailEndpointType::SmtpStartTls, "2001:db8::1", 587),
            "smtp+starttls://[2001:db8::1]:587");
  // What it writes, the reader takes back.
  auto back = url::parse(url::mail_endpoint_text(MailEndpointType::Pop3s, "2001:db8::1", 995));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->host, "[2001:db8::1]");
  EXPECT_EQ(back->port, 995);
}

}  // namespace
