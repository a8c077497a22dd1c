// libFuzzer target: the URL reader, the checks built on it and the form reader. Whatever the reader
// accepts must read back to itself from its own serialisation, and resolving against a base must either
// fail or give a URL that reads back the same; a form body decoded and written again must decode to the
// same pairs; escape normalisation is idempotent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillpost_net/form/email_domain.hpp"
#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_net/url/checks.hpp"
#include "quillpost_net/url/url.hpp"

namespace {

void check_round_trip(const quillpost_net::url::Url& url) {
  const std::string href = url.href();
  auto again = quillpost_net::url::parse(href);
  if (!again || again->href() != href) std::abort();
  // Escape normalisation is idempotent and gives a URL that reads back to itself.
  const auto normalized = quillpost_net::url::with_normalized_escapes(url);
  if (!(quillpost_net::url::with_normalized_escapes(normalized) == normalized)) std::abort();
  if (!quillpost_net::url::equivalent(url, normalized)) std::abort();
  auto reread = quillpost_net::url::parse(normalized.href());
  if (!reread || reread->href() != normalized.href()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  namespace url = quillpost_net::url;
  namespace form = quillpost_net::form;

  if (auto parsed = url::parse(text)) check_round_trip(*parsed);

  static const auto base = *url::parse("https://dav.example.com:8443/calendars/user/home/?q#f");
  if (auto resolved = url::resolve(base, text)) check_round_trip(*resolved);
  static const auto opaque_base = *url::parse("mailto:someone@example.com?subject=x");
  if (auto resolved = url::resolve(opaque_base, text)) check_round_trip(*resolved);

  (void)url::check_external_link(text);
  (void)url::check_https_endpoint(text);
  (void)url::check_drive_address(text);
  (void)url::resolve_dav_href(base, text);
  (void)form::email_domain(text);

  const auto pairs = form::decode(text);
  if (form::decode(form::encode(pairs)) != pairs) std::abort();
  return 0;
}
