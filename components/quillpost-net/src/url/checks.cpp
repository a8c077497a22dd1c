#include "quillpost_net/url/checks.hpp"
#include "quillpost_platform/result.hpp"

#include <array>
#include <utility>

#include "quillpost_platform/unicode.hpp"

namespace quillpost_net::url {
namespace {

CheckError fail(std::string_view message) { return CheckError{std::string(message)}; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::expected<Url, CheckError> check_https_endpoint(std::string_view text) {
  auto url = parse(text);
  if (!url) return std::unexpected(fail(kInvalidHttpsEndpoint));
  if (url->scheme != "https" || !url->host || url->host->empty() || url->has_credentials() || url->fragment)
    return std::unexpected(fail(kHttpsEndpointRule));
  return std::move(*url);
}

std::expected<Url, CheckError> check_external_link(std::string_view text) {
  namespace unicode = quillpost_platform::unicode;
  auto code_points = unicode::decode_utf8(text);
  if (!code_points) return std::unexpected(fail(kInvalidExternalLink));
  for (char32_t cp : *code_points) {
    if (cp == 0x20 || unicode::is_control(cp) || unicode::is_white_space(cp))
      return std::unexpected(fail(kInvalidExternalLink));
  }
  auto url = parse(text);
  if (!url) return std::unexpected(fail(kInvalidExternalLink));
  const bool web = (url->scheme == "http" || url->scheme == "https") && url->host && !url->host->empty();
  const bool mail = url->scheme == "mailto" && !url->path.empty();
  if (!(web || mail) || url->has_credentials()) return std::unexpected(fail(kExternalLinkRule));
  return std::move(*url);
}

std::expected<std::string, CheckError> check_drive_address(std::string_view text) {
  auto url = parse(text);
  if (!url) return std::unexpected(fail(kInvalidDriveAddress));
  if (url->scheme != "https" || !url->host || url->host->empty() || url->has_credentials() || url->query ||
      url->fragment)
    return std::unexpected(fail(kDriveAddressRule));
  std::string out = url->href();
  while (out.ends_with('/')) out.pop_back();
  return out;
}

std::expected<std::string, CheckError> drive_item_open_address(std::string_view drive_address,
                                                               std::string_view item_id) {
  if (item_id.size() != 36 || item_id.find_first_not_of("0123456789abcdefABCDEF-") != std::string_view::npos)
    return std::unexpected(fail(kInvalidDriveItem));
  auto checked = QP_TRY(check_drive_address(drive_address));
  auto url = parse(checked);
  if (!url) return std::unexpected(fail(kInvalidDriveUrl));
  url->path = "/app/open/" + std::string(item_id);
  return url->href();
}

bool path_has_forbidden_escape(std::string_view lowercased_path) {
  for (std::string_view escape : {"%2f", "%5c", "%00", "%0a", "%0d"}) {
    if (lowercased_path.find(escape) != std::string_view::npos) return true;
  }
  return false;
}

std::expected<Url, CheckError> resolve_dav_href(const Url& base, std::string_view href) {
  auto url = resolve(base, href);
  if (!url) return std::unexpected(fail(kInvalidDavHref));
  const std::string path = lower_ascii(url->path);
  if (!same_origin(*url, base) || url->scheme != "https" || url->has_credentials() || url->query ||
      url->fragment || path_has_forbidden_escape(path))
    return std::unexpected(fail(kUntrustedDavHref));
  return std::move(*url);
}

std::string_view scheme_of(MailEndpointType type) {
  static constexpr std::array<std::string_view, 6> kSchemes{
      "imaps", "imap+starttls", "pop3s", "pop3+starttls", "smtps", "smtp+starttls"};
  return kSchemes[static_cast<std::size_t>(type)];
}

std::optional<MailEndpointType> encrypted_mail_endpoint_type(std::string_view text) {
  const auto end = text.find("://");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view type = text.substr(0, end);
  for (auto t : {MailEndpointType::Imaps, MailEndpointType::ImapStartTls, MailEndpointType::Pop3s,
                 MailEndpointType::Pop3StartTls, MailEndpointType::Smtps, MailEndpointType::SmtpStartTls}) {
    if (scheme_of(t) == type) return t;
  }
  return std::nullopt;
}

std::string mail_endpoint_text(MailEndpointType type, std::string_view host, std::uint16_t port) {
  std::string out(scheme_of(type));
  out += "://";
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    out += "[" + std::string(host) + "]";
  } else {
    out += host;
  }
  out += ":" + std::to_string(port);
  return out;
}

}  // namespace quillpost_net::url
