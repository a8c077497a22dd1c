// Any bytes as the result of a JMAP method call (at most 4 MiB of JSON): the Email, Mailbox and Identity
// record lists, the id lists, set confirmations and method errors, as the provider reads them; every Email
// that reads is mapped to a message header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jmap_wire.hpp"
#include "mail.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mail = quillpost_jmap::mail;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > quillpost_jmap::transport::kResponseLimit) return 0;
  const auto result = quillpost_contracts::json::parse_limited_or_discarded(text);
  if (result.is_discarded()) return 0;
  static const quillpost_contracts::identity::RemoteRef folder{
      quillpost_contracts::identity::LocalId::from_row(7), "j1:2:u1:inbox", std::nullopt};
  if (auto emails = mail::read_email_list(result)) {
    for (const auto& email : *emails) {
      auto message = mail::message_from_email(email, folder.account_id, "u1", folder);
      (void)mail::flags_from_keywords(email.keywords);
      (void)mail::other_keywords(email.keywords);
      (void)message;
    }
  }
  (void)mail::read_mailbox_list(result);
  (void)mail::read_identity_list(result);
  (void)quillpost_jmap::read_id_list(result, "ids");
  (void)quillpost_jmap::required_result_field(result, "state");
  (void)mail::confirm_set_result(result, "created", "notCreated", "qp", true);
  (void)mail::confirm_set_result(result, "destroyed", "notDestroyed", "m1", false);
  (void)quillpost_jmap::transport::map_method_error(result);
  return 0;
}
