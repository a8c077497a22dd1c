// Any bytes as a JMAP session resource: read as the provider reads it (at most 4 MiB of JSON), then each
// URL template of a session that reads is expanded for every account it lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jmap_wire.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace transport = quillpost_jmap::transport;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > transport::kResponseLimit) return 0;
  const auto document = quillpost_contracts::json::parse_limited_or_discarded(text);
  if (document.is_discarded()) return 0;
  static const auto session_url =
      *transport::parse_https_endpoint("https://jmap.example.org/.well-known/jmap");
  quillpost_contracts::support::AccountSettings settings;
  settings.endpoints["jmap_api"] = "https://api.example.org/jmap/";
  auto session = transport::parse_session(document, session_url, settings);
  if (!session) return 0;
  // What the reader promises of a session it accepts.
  if (session->accounts.empty() || session->account(session->primary_account_id) == nullptr) std::abort();
  if (session->max_objects_in_get == 0 || session->max_objects_in_get > 200 ||
      session->max_objects_in_set == 0 || session->max_objects_in_set > 200)
    std::abort();
  for (const auto& account : session->accounts)
    if (account.id.empty() || account.id.size() > 255) std::abort();
  // Each lookup walks the account list: a few accounts are enough to expand every template.
  for (std::size_t i = 0; i < session->accounts.size() && i < 8; ++i) {
    const auto& id = session->accounts[i].id;
    (void)transport::upload_url(*session, id);
    (void)transport::download_url(*session, id, "blob-1", "message.eml", "message/rfc822");
  }
  (void)transport::event_source_url(*session);
  (void)transport::has_capability(*session, "urn:ietf:params:jmap:submission");
  return 0;
}
