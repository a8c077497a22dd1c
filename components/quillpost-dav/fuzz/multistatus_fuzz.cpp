// Any bytes as a DAV server's 207 answer: the multistatus reader, the listing reader that sets untrusted
// hrefs apart, and the property lookups the account code does on what they read. A response the strict
// reader accepts is accepted by the lenient one too, with the same hrefs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillpost_dav/multistatus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const auto base = *quillpost_net::url::parse("https://dav.example.test/cal/alice/");
  auto strict = quillpost_dav::parse_multistatus(base, body);
  auto listing = quillpost_dav::parse_member_listing(base, body);
  if (strict) {
    if (!listing || listing->responses.size() != strict->size() || !listing->refused.empty()) std::abort();
    for (std::size_t i = 0; i < strict->size(); ++i) {
      if (listing->responses[i].href.href() != (*strict)[i].href.href()) std::abort();
    }
    for (const auto& response : *strict) {
      (void)quillpost_dav::child_text(response.props, quillpost_dav::kDavNs, "getetag");
      (void)quillpost_dav::contains_element(response.props, quillpost_dav::kCalDavNs, "calendar");
      (void)quillpost_dav::first_child(response.props, quillpost_dav::kDavNs, "resourcetype");
    }
  }
  return 0;
}
