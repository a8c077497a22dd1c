// Any bytes as an autoconfiguration document: its reader, the endpoint of every server entry it gives, and
// the settings for an address with each choice of account kind. Settings are only made from entries whose
// endpoint is usable, so every endpoint they carry is one server_endpoint_url gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "quillpost_discovery/autoconfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto config = quillpost_discovery::read_autoconfig(text)) {
    if (config->providers.empty()) std::abort();
    for (const auto& provider : config->providers) {
      for (const auto& server : provider.incoming) (void)quillpost_discovery::server_endpoint_url(server);
      for (const auto& server : provider.outgoing) (void)quillpost_discovery::server_endpoint_url(server);
    }
  }
  using quillpost_contracts::model::AccountKind;
  for (const std::optional<AccountKind> wanted :
       {std::optional<AccountKind>(), std::optional<AccountKind>(AccountKind::Imap),
        std::optional<AccountKind>(AccountKind::Pop3)}) {
    if (auto found = quillpost_discovery::parse_autoconfig("alice.smith@mail.example.org", text, wanted)) {
      for (const auto& [key, value] : found->first.endpoints) {
        if (value.empty()) std::abort();
      }
    }
  }
  return 0;
}
