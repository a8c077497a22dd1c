// Automatic replies (out of office) of an Exchange mailbox, and the extras Exchange does not offer.

#include <fmt/format.h>

#include "provider_results.hpp"
#include "quillpost_ews/provider.hpp"

namespace quillpost_ews {

namespace asio = boost::asio;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::OofSettings;

using detail::fail;

namespace {

// Either level may be absent, and both cases give nullopt, so the caller can pass an unchecked
// find_child result straight in.
std::optional<quillpost_contracts::DateTime> read_oof_time(const xml::XmlElement* duration,
                                                           std::string_view name) {
  if (duration == nullptr) return std::nullopt;
  const xml::XmlElement* time = xml::find_child(*duration, name);
  if (time == nullptr) return std::nullopt;
  return xml::parse_ews_datetime(time->text);
}

// The response message of an automatic-reply answer, checked.
provider::Result<xml::XmlElement> oof_response(std::string_view reply, std::string_view response_name) {
  auto envelope = xml::parse_soap_response(reply);
  if (!envelope) return fail(envelope.error());
  auto responses = xml::collect_descendants(*envelope, response_name);
  if (responses.empty()) return fail(ProviderError::protocol("Missing Exchange automatic reply response"));
  // The result code sits in a ResponseMessage child beside the settings, not around them. It is
  // checked here, and the whole response element is returned so that get_automatic_replies can
  // still find OofSettings in it.
  auto message = xml::require_child(*responses.front(), "ResponseMessage");
  if (!message) return fail(message.error());
  if (auto checked = xml::check_response_code(**message); !checked) return fail(checked.error());
  // The pointers in responses refer into envelope, which ends with this call, so the element is
  // copied out.
  return *responses.front();
}

}  // namespace

quillpost_contracts::provider::ProviderFuture<OofSettings> EwsProvider::get_automatic_replies() {
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  // The address becomes element text and is escaped for that; an ampersand in it would otherwise
  // make the request malformed.
  std::string body = fmt::format(
      "<m:GetUserOofSettingsRequest><t:Mailbox><t:Address>{}</t:Address></t:Mailbox></"
      "m:GetUserOofSettingsRequest>",
      xml::escape_xml_text((*session)->mailbox));
  auto reply = co_await transport::send_with_retries((*session)->transport, xml::soap_envelope(body));
  if (!reply) co_return fail(reply.error());
  auto response = oof_response(*reply, "GetUserOofSettingsResponse");
  if (!response) co_return fail(response.error());
  auto settings = xml::require_child(*response, "OofSettings");
  if (!settings) co_return fail(settings.error());
  OofSettings out;
  const xml::XmlElement* state = xml::find_child(**settings, "OofState");
  out.enabled = state == nullptr || state->text != "Disabled";
  // Times are read for the Scheduled state alone. In any other state from and to stay empty, even
  // if the answer carries a Duration, so a filled period means that the replies are planned.
  if (state != nullptr && state->text == "Scheduled") {
    const xml::XmlElement* duration = xml::find_child(**settings, "Duration");
    out.from = read_oof_time(duration, "StartTime");
    out.to = read_oof_time(duration, "EndTime");
  }
  // One text stands for both audiences: set_automatic_replies writes the same text as internal and
  // external reply, and the internal one is read back here.
  if (const xml::XmlElement* internal = xml::find_child(**settings, "InternalReply")) {
    if (const xml::XmlElement* message = xml::find_child(*internal, "Message")) out.text = message->text;
  }
  co_return out;
}

quillpost_contracts::provider::ProviderFuture<void> EwsProvider::set_automatic_replies(OofSettings settings) {
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  std::string duration;
  // Checked before any request is sent, so a refused period leaves the mailbox settings as they
  // were.
  if (!quillpost_contracts::support::oof_period_is_valid(settings)) {
    co_return fail(ProviderError::protocol("Automatic replies require a valid start and end"));
  }
  // Without both ends the string stays empty and its placeholder in the request below disappears,
  // leaving no Duration element at all.
  if (settings.from && settings.to) {
    duration = fmt::format("<t:Duration><t:StartTime>{}</t:StartTime><t:EndTime>{}</t:EndTime></t:Duration>",
                           xml::format_ews_datetime(*settings.from), xml::format_ews_datetime(*settings.to));
  }
  // Disabled wins over a period: settings with enabled false and both times set are sent as
  // Disabled, still with their Duration. With enabled true, both times give Scheduled and no times
  // give Enabled.
  std::string state = !settings.enabled                ? "Disabled"
                      : (settings.from && settings.to) ? "Scheduled"
                                                       : "Enabled";
  const std::string text = xml::escape_xml_text(settings.text);
  // The Exchange schema fixes the order of these elements, so Duration has to stay between
  // ExternalAudience and InternalReply.
  std::string body = fmt::format(
      "<m:SetUserOofSettingsRequest><t:Mailbox><t:Address>{}</t:Address></t:Mailbox><t:UserOofSettings>"
      "<t:OofState>{}</t:OofState><t:ExternalAudience>All</"
      "t:ExternalAudience>{}<t:InternalReply><t:Message>{}"
      "</t:Message></t:InternalReply><t:ExternalReply><t:Message>{}</t:Message></t:ExternalReply>"
      "</t:UserOofSettings></m:SetUserOofSettingsRequest>",
      xml::escape_xml_text((*session)->mailbox), state, duration, text, text);
  auto reply = co_await transport::send_with_retries((*session)->transport, xml::soap_envelope(body));
  if (!reply) co_return fail(reply.error());
  // The answer holds nothing to hand back; this call is here for its check of the response code.
  auto response = oof_response(*reply, "SetUserOofSettingsResponse");
  if (!response) co_return fail(response.error());
  co_return provider::Result<void>{};
}

// Fails before acquiring a session, so the caller gets the same unsupported error whatever the
// state of the connection.
quillpost_contracts::provider::ProviderFuture<std::string> EwsProvider::get_sieve_rules() {
  co_return fail(ProviderError::unsupported("Exchange rules use a different format than Sieve"));
}

quillpost_contracts::provider::ProviderFuture<void> EwsProvider::set_sieve_rules(std::string /*rules*/) {
  co_return fail(ProviderError::unsupported("Exchange rules use a different format than Sieve"));
}

// Like the Sieve methods, this answers unsupported without a session or a request, and the meeting
// details are ignored.
quillpost_contracts::provider::ProviderFuture<std::string> EwsProvider::create_meeting_link(
    quillpost_contracts::support::MeetingDetails /*details*/) {
  co_return fail(ProviderError::unsupported("Corvane Meet is provided by Corvane Workspace"));
}

}  // namespace quillpost_ews
