// Any bytes as a DAV server's 207 answer: the multistatus reader and the property lookups the account code
// does on what it reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillpost_dav/multistatus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const auto base = *quillpost_net::url::parse("https://dav.example.test/cal/alice/");
  auto parsed = quillpost_dav::parse_multistatus(base, body);
  if (parsed) {
    for (const auto& response : *parsed) {
      (void)response.href.href();
      (void)quillpost_dav::child_text(response.props, quillpost_dav::kDavNs, "getetag");
      (void)quillpost_dav::contains_element(response.props, quillpost_dav::kCalDavNs, "calendar");
      (void)quillpost_dav::first_child(response.props, quillpost_dav::kDavNs, "resourcetype");
    }
  }
  return 0;
}
