/*
 * Turns Exchange item elements into the program's message records and fetches the raw MIME text of
 * an item. message_metadata_shape names the fields to request, and read_message_meta reads the
 * same fields back, taking the state from read_message_state and the reference from
 * single_response_item. A missing received date or item id refuses the message, while other absent
 * fields just leave their part of the record empty or at a default. MIME content is read either
 * from an item already parsed or from a whole GetItem reply, and both ways share one base64
 * decoder.
 */
#include "quillpost_ews/messages.hpp"

#include <fmt/format.h>

#include "quillpost_ews/provider.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_ews::xml {

namespace {

// The properties requested for each message. A field read by read_message_state or
// read_message_meta has to be listed here, or replies to this shape lack it and the reader falls
// back to its default.
constexpr std::string_view kMetadataFields[] = {"item:Subject",          "item:DateTimeReceived",
                                                "item:DateTimeSent",     "item:Size",
                                                "item:HasAttachments",   "item:Importance",
                                                "item:Categories",       "item:IsDraft",
                                                "item:ConversationId",   "item:Flag",
                                                "item:Preview",          "message:From",
                                                "message:ToRecipients",  "message:CcRecipients",
                                                "message:BccRecipients", "message:ReplyTo",
                                                "message:IsRead",        "message:InternetMessageId"};

// Counted in characters by first_characters, not in bytes.
constexpr std::size_t kSnippetCharacters = 200;

// Returns a pointer into the element, or null when there is no such child. An empty child gives a
// pointer to empty text, so callers can tell the two cases apart.
const std::string* child_text(const XmlElement& element, std::string_view name) {
  const XmlElement* child = find_child(element, name);
  return child == nullptr ? nullptr : &child->text;
}

// An exact comparison: a missing child is no match, and neither is "True" for "true".
bool child_is(const XmlElement& element, std::string_view name, std::string_view value) {
  const std::string* text = child_text(element, name);
  return text != nullptr && *text == value;
}

// The value of the last-verb-executed property (tag 0x1081), when the item carries it.
std::optional<std::string> last_verb(const XmlElement& item) {
  for (const XmlElement& child : item.children) {
    if (child.name != "ExtendedProperty") continue;
    const XmlElement* uri = find_child(child, "ExtendedFieldURI");
    if (uri == nullptr) continue;
    auto tag = uri->attribute("PropertyTag");
    // Both spellings are the same tag, as 0x1081 is 4225 in decimal.
    if (!tag || (*tag != "0x1081" && *tag != "4225")) continue;
    const std::string* value = child_text(child, "Value");
    // A property without a value gives empty text, which read_message_state treats like an unknown
    // verb.
    if (value == nullptr) return std::string();
    return *value;
  }
  return std::nullopt;
}

// The first `count` characters of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < text.size() && seen < count) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length of the sequence: 0xC3 shifted right by 5 is 6, so it starts
    // two bytes. A byte that is no valid lead counts as one character, so the loop always
    // advances.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    i += length;
    ++seen;
  }
  // A sequence cut off at the end of the text can push i beyond it, hence the limit.
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

// The shape starts from IdOnly and adds each wanted field by name, leaving MIME content out to
// keep listings small. The extended property is the one that last_verb looks for.
std::string message_metadata_shape() {
  std::string fields;
  for (std::string_view uri : kMetadataFields) fields += fmt::format("<t:FieldURI FieldURI=\"{}\"/>", uri);
  return fmt::format(
      "<t:BaseShape>IdOnly</t:BaseShape><t:IncludeMimeContent>false</t:IncludeMimeContent>"
      "<t:AdditionalProperties>{}<t:ExtendedFieldURI PropertyTag=\"0x1081\" PropertyType=\"Integer\"/>"
      "</t:AdditionalProperties>",
      fields);
}

// Meeting mail arrives under element names of its own but is handled as a message; any other name
// is not.
bool is_message_item_kind(std::string_view local_name) {
  return local_name == "Message" || local_name == "MeetingMessage" || local_name == "MeetingRequest" ||
         local_name == "MeetingResponse" || local_name == "MeetingCancellation";
}

// Reads the part of a message that can change on the server, plus its received date. The date is
// the only required field: without a valid one the result is an error, not a message with a
// made-up time.
std::expected<MessageState, ProviderError> read_message_state(const XmlElement& item) {
  auto verb = last_verb(item);
  const std::string* received_text = child_text(item, "DateTimeReceived");
  auto received = received_text == nullptr ? std::nullopt : parse_ews_datetime(*received_text);
  if (!received) return std::unexpected(ProviderError::protocol("EWS message has no valid received date"));
  MessageState state;
  state.received_at = *received;
  state.flags.seen = child_is(item, "IsRead", "true");
  state.flags.draft = child_is(item, "IsDraft", "true");
  if (const XmlElement* flag = find_child(item, "Flag"))
    state.flags.flagged = child_is(*flag, "FlagStatus", "Flagged");
  // The property holds one verb only, so answered and forwarded are never both set here. With
  // "102" or "103" the message counts as answered, with "104" as forwarded, and any other value
  // leaves both flags as they were.
  if (verb && verb->size() == 3) {
    state.flags.answered = *verb == "102" || *verb == "103";
    state.flags.forwarded = *verb == "104";
  }
  if (const XmlElement* categories = find_child(item, "Categories")) {
    for (const XmlElement& category : categories->children) state.keywords.push_back(category.text);
  }
  return state;
}

// Accepts either an item element itself or a response message that wraps it in Items, and returns
// a reference to that one item.
std::expected<quillpost_contracts::identity::RemoteRef, ProviderError> single_response_item(
    quillpost_contracts::identity::LocalId account, const XmlElement& element) {
  const XmlElement* item = &element;
  // A response message names its item inside Items, which must hold that one item.
  if (const XmlElement* items = find_child(element, "Items")) {
    // With none or several items there would be no telling which one the reference means.
    if (items->children.size() != 1)
      return std::unexpected(ProviderError::protocol("Expected one EWS response item"));
    item = &items->children.front();
  }
  auto id = QP_TRY(require_child(*item, "ItemId"));
  auto value = id->attribute("Id");
  if (!value || value->empty())
    return std::unexpected(ProviderError::protocol("Expected one EWS item reference"));
  quillpost_contracts::identity::RemoteRef ref{
      .account_id = account, .remote_id = std::string(*value), .remote_rev = std::nullopt};
  // A missing or empty change key leaves the revision unset, so callers can test the optional
  // alone.
  if (auto key = id->attribute("ChangeKey"); key && !key->empty()) ref.remote_rev = std::string(*key);
  return ref;
}

// Builds the full record of a message. The state and the reference come first because only they
// can fail; every later field accepts its absence.
std::expected<quillpost_contracts::support::RemoteMessage, ProviderError> read_message_meta(
    quillpost_contracts::identity::LocalId account, const quillpost_contracts::identity::RemoteRef& folder,
    const XmlElement& item) {
  auto state = QP_TRY(read_message_state(item));
  auto remote = QP_TRY(single_response_item(account, item));
  quillpost_contracts::support::RemoteMessage message;
  message.remote = std::move(remote);
  message.folder = folder;
  if (const std::string* id = child_text(item, "InternetMessageId"); id != nullptr && !id->empty()) {
    // The header form "<id@host>" is stored as "id@host".
    message.message_id = std::string(trim_angle_brackets(*id));
  }
  if (const XmlElement* conversation = find_child(item, "ConversationId")) {
    message.thread_id = attribute_or_empty(*conversation, "Id");
  }
  const std::string* size = child_text(item, "Size");
  // An absent or unreadable size becomes 0 and does not refuse the message.
  message.size = size == nullptr ? 0 : parse_unsigned(*size).value_or(0);
  message.received_at = state.received_at;
  // A sent date that is missing or cannot be parsed is tolerated, unlike the received date.
  if (const std::string* sent = child_text(item, "DateTimeSent")) message.sent_at = parse_ews_datetime(*sent);
  message.from = read_address_list(item, "From");
  message.to = read_address_list(item, "ToRecipients");
  message.cc = read_address_list(item, "CcRecipients");
  message.bcc = read_address_list(item, "BccRecipients");
  message.reply_to = read_address_list(item, "ReplyTo");
  if (const std::string* subject = child_text(item, "Subject")) message.subject = *subject;
  if (const std::string* preview = child_text(item, "Preview")) {
    message.snippet = first_characters(*preview, kSnippetCharacters);
  }
  const std::string* importance = child_text(item, "Importance");
  using quillpost_contracts::model::Importance;
  // Anything but an exact "Low" or "High" counts as Normal, an absent field included.
  message.importance = importance == nullptr   ? Importance::Normal
                       : *importance == "Low"  ? Importance::Low
                       : *importance == "High" ? Importance::High
                                               : Importance::Normal;
  message.has_attachments = child_is(item, "HasAttachments", "true");
  message.flags = state.flags;
  message.keywords = std::move(state.keywords);
  return message;
}

// Reads the mailboxes of a list in their order. An absent list gives an empty result, and entries
// without an email address are left out, since a name alone cannot be written to.
std::vector<quillpost_contracts::model::Address> read_address_list(const XmlElement& item,
                                                                   std::string_view child) {
  std::vector<quillpost_contracts::model::Address> out;
  const XmlElement* list = find_child(item, child);
  if (list == nullptr) return out;
  for (const XmlElement& mailbox : list->children) {
    if (mailbox.name != "Mailbox") continue;
    const std::string* email = child_text(mailbox, "EmailAddress");
    if (email == nullptr || email->empty()) continue;
    quillpost_contracts::model::Address address;
    address.email = *email;
    if (const std::string* name = child_text(mailbox, "Name"); name != nullptr && !name->empty())
      address.name = *name;
    out.push_back(std::move(address));
  }
  return out;
}

// Strips brackets of either kind from both ends and leaves any inside the text. The result is a
// view into the argument, so it must be copied if it is to outlive it.
std::string_view trim_angle_brackets(std::string_view text) {
  while (!text.empty() && (text.front() == '<' || text.front() == '>')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '<' || text.back() == '>')) text.remove_suffix(1);
  return text;
}

namespace {

// MIME content as Exchange writes it: base64, broken into lines or not.
std::expected<std::string, ProviderError> decode_mime_content(std::string_view content) {
  std::string compact;
  compact.reserve(content.size());
  // The whitespace goes first so that line breaks in the content do not reach the decoder.
  for (char c : content) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') compact += c;
  }
  auto decoded = quillpost_platform::base64_decode(compact, true);
  if (!decoded) return std::unexpected(ProviderError::protocol("Invalid EWS MIME encoding"));
  return std::move(*decoded);
}

}  // namespace

// For an item that is already parsed. read_mime_content does the same for a whole reply and also
// checks its response code.
std::expected<std::string, ProviderError> read_item_mime(const XmlElement& item) {
  const std::string* content = child_text(item, "MimeContent");
  if (content == nullptr || content->empty()) {
    return std::unexpected(ProviderError::protocol("EWS item has no MIME content"));
  }
  return decode_mime_content(*content);
}

std::expected<std::string, ProviderError> read_mime_content(std::string_view reply) {
  // The element is kept in this variable while the contents below point into it.
  auto message = QP_TRY(provider::check_operation_response(reply, "GetItem"));
  // Two renderings of one item leave no way to tell which one is the message.
  const auto contents = collect_descendants(message, "MimeContent");
  if (contents.size() != 1)
    return std::unexpected(ProviderError::protocol("EWS item has no unique MIME content"));
  if (contents.front()->text.empty())
    return std::unexpected(ProviderError::protocol("EWS item has no MIME content"));
  return decode_mime_content(contents.front()->text);
}

// Asks for the MIME content and otherwise only the id, so that the reply holds what
// read_mime_content needs and little more.
std::expected<std::string, ProviderError> get_item_mime_request(std::string_view id) {
  if (id.empty()) return std::unexpected(ProviderError::protocol("EWS item id is empty"));
  return soap_envelope(
      fmt::format("<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape><t:IncludeMimeContent>true</"
                  "t:IncludeMimeContent>"
                  "</m:ItemShape><m:ItemIds><t:ItemId Id=\"{}\"/></m:ItemIds></m:GetItem>",
                  escape_xml_text(id)));
}

}  // namespace quillpost_ews::xml
