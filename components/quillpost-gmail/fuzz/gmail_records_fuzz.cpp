// Any bytes as a Google answer (at most 4 MiB of JSON here; the Gmail body limit is 64 MiB): the value, and
// each element of its "messages", "labels", "items" or "connections", read as a Gmail message in metadata
// form, a label, a calendar event and a person, as the provider reads them. The same bytes as a message sent
// in Gmail's raw form: written in it, they read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_gmail/calendar.hpp"
#include "quillpost_gmail/contacts.hpp"
#include "quillpost_gmail/provider.hpp"

namespace {

namespace qcp = quillpost_contracts::provider;

// The provider reads records without asking for a token.
class NoTokens final : public qcp::GoogleAccessTokenSource {
 public:
  qcp::ProviderFuture<std::string> access_token() override {
    co_return std::unexpected(qcp::ProviderError::auth(qcp::AuthError::SignInRequired));
  }
  boost::asio::awaitable<void> invalidate_token(std::string) override { co_return; }
  qcp::ProviderFuture<void> ensure_deletion_permission() override {
    co_return std::unexpected(qcp::ProviderError::auth(qcp::AuthError::PermissionDenied));
  }
};

const quillpost_gmail::GmailProvider& provider() {
  static boost::asio::io_context context;
  static const auto made =
      quillpost_gmail::GmailProvider::create(context.get_executor(), quillpost_gmail::LocalId::from_row(7),
                                             std::make_shared<NoTokens>(), nullptr)
          .value();
  return *made;
}

void read_item(const quillpost_gmail::Json& item) {
  static const quillpost_gmail::RemoteRef folder{quillpost_gmail::LocalId::from_row(7), "INBOX",
                                                 std::nullopt};
  (void)provider().parse_message_metadata(item, folder);
  (void)quillpost_gmail::label_flags(item);
  (void)quillpost_gmail::message_in_folder(item, "INBOX");
  (void)quillpost_gmail::read_label_folder(folder.account_id, item);
  (void)quillpost_gmail::contacts::person_to_vcard(item);
  static const std::vector<quillpost_gmail::Json> reminders{
      quillpost_gmail::Json{{"method", "popup"}, {"minutes", 10}}};
  (void)quillpost_gmail::calendar::google_event_to_ical_lines(item, "uid-1@google.com", reminders,
                                                              std::string("Europe/Berlin"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > 4194304) return 0;
  (void)quillpost_gmail::decode_raw(text);
  // The raw form of a message, read back as the bytes it was written from.
  const std::string raw = quillpost_gmail::encode_raw(text);
  // base64url: neither of the standard alphabet's "+" and "/", and no padding.
  if (raw.find_first_of("+/=") != std::string::npos) std::abort();
  if (quillpost_gmail::decode_raw(raw) != std::optional<std::string>(text)) std::abort();
  auto value = quillpost_contracts::json::parse_limited_or_discarded(text);
  if (value.is_discarded()) return 0;
  read_item(value);
  if (!value.is_object()) return 0;
  for (const char* list : {"messages", "labels", "items", "connections"}) {
    auto items = value.find(list);
    if (items == value.end() || !items->is_array()) continue;
    for (const auto& item : *items) read_item(item);
  }
  return 0;
}
