/*
 * Plays an Exchange server in memory: a posted request is signed in, parsed as SOAP and answered
 * from one State record, which tests fill and inspect through the public methods. The path runs
 * from handle to answer, which spends the scripted failures, checks the order of the elements and
 * picks a State method by the name of the first element in the SOAP body. A numbered log of item
 * changes stands beside the maps of items and folders, and SyncFolderItems replays it from the
 * number in the client's sync state. One mutex guards the record; the State methods take no lock
 * and rely on their caller holding it. Afterwards handle may swap, hold back or cut the answer,
 * going by the operation name that answer recorded.
 */
#include "fake_ews.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <set>

#include "fake_ews_ntlm.hpp"
#include "fake_ews_schema.hpp"
#include "quillpost_net/xml/xml_tree.hpp"
#include "quillpost_net/xml/xml_writer.hpp"
#include "quillpost_platform/base64.hpp"

namespace quillpost_test_support {

namespace {

using Element = quillpost_net::xml::XmlElement;
using fake_https::Response;

// The reply templates use fixed prefixes: s for kSoap, m for kMessages, t for kTypes and e for
// kErrors. Fragments built by ok, error or item_xml declare none of them, so they are well-formed
// only inside a wrapper such as operation_reply that does.
constexpr std::string_view kSoap = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kMessages = "http://schemas.microsoft.com/exchange/services/2006/messages";
constexpr std::string_view kTypes = "http://schemas.microsoft.com/exchange/services/2006/types";
constexpr std::string_view kErrors = "http://schemas.microsoft.com/exchange/services/2006/errors";

std::string esc(std::string_view text) { return quillpost_net::xml::escape_xml_text(text); }

// Escaped text with its carriage returns as references, so that a reader gets them back.
std::string keep_carriage_returns(const std::string& escaped) {
  // An XML reader turns a literal CR LF into a lone LF, but leaves a character reference as it is:
  // "a\r\nb" goes out as "a&#13;\nb" and is read back whole. The text must be escaped before this
  // step, since escaping afterwards would turn the reference's own & into &amp;.
  std::string out;
  for (char c : escaped) {
    if (c == '\r') {
      out += "&#13;";
    } else {
      out += c;
    }
  }
  return out;
}

// Looks at direct children alone and returns the first match, or nullptr. The pointer leads into
// the parsed request, so it is good only while that tree lives. Names are compared without a
// namespace prefix.
const Element* child(const Element& element, std::string_view name) {
  for (const Element& c : element.children) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Collects matches at any depth in document order, an element before those inside it. A match is
// searched too, so nested elements of the same name are all found. The starting element itself is
// not considered.
void descendants(const Element& element, std::string_view name, std::vector<const Element*>& out) {
  for (const Element& c : element.children) {
    if (c.name == name) out.push_back(&c);
    descendants(c, name, out);
  }
}

std::vector<const Element*> all(const Element& element, std::string_view name) {
  std::vector<const Element*> out;
  descendants(element, name, out);
  return out;
}

// The first match at any depth, unlike child. Where the same name can occur in several places of a
// request, callers first narrow the search to the holder, as folder_of is given ToFolderId rather
// than the whole operation.
const Element* first(const Element& element, std::string_view name) {
  auto found = all(element, name);
  return found.empty() ? nullptr : found.front();
}

// A null element, a missing attribute and an empty one all read as an empty string, so a lookup
// can be nested as attr(child(...), ...) with no check between. Code that must tell a missing
// attribute from an empty one asks the element itself, as item_named does for ChangeKey.
std::string attr(const Element* element, std::string_view name) {
  if (element == nullptr) return {};
  return std::string(element->attribute(name).value_or(""));
}

// Takes the body as finished XML and inserts it unescaped. The body has to declare the prefixes it
// uses, because the envelope declares s alone.
Response soap(int status, const std::string& body) {
  return Response::text(
      status,
      fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"{}\"><s:Body>{}"
                  "</s:Body></s:Envelope>",
                  kSoap, body),
      "text/xml; charset=utf-8");
}

// Joins the response messages, one per item asked for, under one element named after the
// operation: "GetItem" gives m:GetItemResponse. The HTTP status is 200 even when the messages
// report errors; a client finds those in each message's ResponseClass.
Response operation_reply(const std::string& op, const std::string& messages) {
  return soap(200, fmt::format("<m:{0}Response xmlns:m=\"{1}\" xmlns:t=\"{2}\"><m:ResponseMessages>{3}"
                               "</m:ResponseMessages></m:{0}Response>",
                               op, kMessages, kTypes, messages));
}

std::string ok(const std::string& op, const std::string& inner) {
  return fmt::format(
      "<m:{0}ResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>{1}"
      "</m:{0}ResponseMessage>",
      op, inner);
}

// The code serves as message text and as response code. For example, error("GetItem",
// "ErrorItemNotFound") makes a GetItemResponseMessage of class Error with that code, to be joined
// with the messages of other items.
std::string error(const std::string& op, const std::string& code) {
  return fmt::format(
      "<m:{0}ResponseMessage ResponseClass=\"Error\"><m:MessageText>{1}</m:MessageText>"
      "<m:ResponseCode>{1}</m:ResponseCode></m:{0}ResponseMessage>",
      op, code);
}

// Reads the header lines up to the first blank one, so text in the message body can't pass for a
// header. The name must match in case and be followed directly by a colon: "Subject" doesn't match
// "Subject-Old: x". The first match wins, and an empty result means no such header or an empty
// value.
std::string header_value(const std::string& mime, std::string_view name) {
  std::size_t pos = 0;
  while (pos < mime.size()) {
    auto end = mime.find('\n', pos);
    if (end == std::string::npos) end = mime.size();
    std::string_view line(mime.data() + pos, end - pos);
    if (line.empty() || line == "\r") break;
    // The line must be longer than the name before the character after the name is read; a line
    // that consists of the name alone would otherwise be read past its end.
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      std::string value(line.substr(name.size() + 1));
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      return value;
    }
    // After a last line without a line break this is one more than the size, which ends the loop
    // just the same.
    pos = end + 1;
  }
  return {};
}

// A CHALLENGE_MESSAGE with the target "EXAMPLE", the server's names and time stamp in its target info.
std::string ntlm_challenge_message(const std::string& server_challenge) {
  namespace ntlm = quillpost_test_support::ntlm;
  // The strings are UTF-16LE because the flags announce Unicode. The target name appears twice, in
  // the message itself and in the target info. The kAvEol pair closes the list of pairs and must
  // stay last, since a reader stops there.
  const std::string target = ntlm::utf16le("EXAMPLE");
  const ntlm::Challenge challenge{
      .flags = ntlm::kNegotiateUnicode | ntlm::kNegotiateNtlm | ntlm::kRequestTarget |
               ntlm::kNegotiateTargetInfo | ntlm::kNegotiateExtendedSessionSecurity | ntlm::kNegotiate128,
      .server_challenge = server_challenge,
      .target_info = ntlm::av_pair(ntlm::kAvNbDomainName, target) +
                     ntlm::av_pair(ntlm::kAvNbComputerName, ntlm::utf16le("EWS")) +
                     ntlm::av_timestamp(ntlm::filetime_now()) + ntlm::av_pair(ntlm::kAvEol, {})};
  return ntlm::challenge_message(challenge, target);
}

// Folds the ASCII letters A to Z and compares other bytes as they are. Strings of different length
// are unequal.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

// Everything the server remembers between requests. The operations are methods here so that they
// reach it directly; they expect the mutex of FakeEws to be held and must not call its public
// methods, which lock it again.
struct FakeEws::State {
  std::string user = "jo";
  std::string password = "secret";
  // While set, a Basic header is not compared with the credentials at all: the request goes to
  // ntlm_sign_in, which refuses it unless the connection was signed in earlier.
  bool ntlm_only = false;
  // Property names an import of iCalendar does not keep, and whether a save drops them as well.
  std::vector<std::string> dropped_properties;
  // Creating an appointment drops the named properties in either case. This flag extends the
  // dropping to the text that UpdateItem writes through the "Canonical" property.
  bool drop_on_save = false;
  // Copies the text line by line, each with its CR LF, and leaves out lines of a dropped property.
  // The name must be followed by ':' (a value) or ';' (parameters), so dropping "X-A" removes
  // "X-A:1" and "X-A;P=2:1" but keeps "X-AB:1".
  std::string without_dropped(const std::string& ical) const {
    std::string out;
    std::size_t pos = 0;
    while (pos < ical.size()) {
      auto end = ical.find("\r\n", pos);
      // The line reaches past its CR LF, so kept lines are joined again unchanged. A last line
      // without one runs to the end of the text.
      end = end == std::string::npos ? ical.size() : end + 2;
      const std::string_view line(ical.data() + pos, end - pos);
      const bool dropped = std::ranges::any_of(dropped_properties, [&](const std::string& name) {
        return line.starts_with(name) && line.size() > name.size() &&
               (line[name.size()] == ':' || line[name.size()] == ';');
      });
      if (!dropped) out.append(line);
      pos = end;
    }
    return out;
  }
  // NTLM: the challenge sent on a connection, and the connections signed in.
  std::map<std::size_t, std::string> ntlm_challenges;
  // Keyed by connection, since NTLM signs in a connection and not a single request. Reading with
  // [] adds an entry of false for a connection not seen before.
  std::map<std::size_t, bool> ntlm_signed_in;
  std::uint64_t ntlm_counter = 0;
  int ntlm_sign_ins = 0;
  // Lookup by id goes through this map, while folder_order keeps the order of creation. Removing a
  // folder leaves its id in folder_order, so code that walks the order must check that the folder
  // still exists.
  std::map<std::string, Folder> folders;
  std::vector<std::string> folder_order;
  std::map<std::string, Item> items;
  // One entry of the change log. Folder and id are copied instead of pointing to the item, because
  // a later delete or move takes the item away while the entry must still be reported.
  struct Change {
    std::uint64_t seq;
    std::string folder;
    std::string kind;  // Create, Update, ReadFlagChange, Delete
    std::string id;
  };
  std::vector<Change> log;
  // The number of the newest log entry, 0 while the log is empty. Numbers only grow and are shared
  // by all folders, so a sync state is one number and a folder's own entries may have gaps between
  // them.
  std::uint64_t seq = 0;
  std::uint64_t next_id = 0;
  std::vector<Sent> sent;
  std::vector<std::string> operations;
  // Counts the operations still to be answered with ErrorServerBusy. They are recorded in
  // operations but not carried out.
  int busy = 0;
  std::uint64_t back_off = 0;
  // Counts the requests still to be answered with 503. They are turned away before the body is
  // parsed, so they leave no trace in operations.
  int unavailable = 0;
  int resets = 0;
  std::string lose_answer_of;
  std::pair<std::string, std::string> next_answer;  // operation, and the response messages it gets next
  std::string held_operation;                       // answers of this operation wait for release_held
  std::size_t held = 0;                             // answers waiting now
  Oof oof;
  std::string retry_after;
  // How many more MoveItem moves succeed; without a value there is no limit. Copies don't draw on
  // it.
  std::optional<int> move_budget;
  // An upper bound for the changes in one SyncFolderItems answer. The smaller of this and the
  // client's own MaxChangesReturned applies.
  std::size_t page_size = 512;
  std::size_t find_page_size = 1000;
  bool change_keys_hidden = false;
  std::map<std::string, std::size_t> endless;  // folder -> new items per SyncFolderItems
  std::set<std::string> metadata_refused;      // folders whose SyncFolderItems refuse the metadata shape
  // The raw body of the latest request per operation name. A later request of the same operation
  // replaces it.
  std::map<std::string, std::string> last_requests;
  std::vector<InvitationAnswer> answers;
  // Looked up with the asked address in lower case, so the keys have to be lower case to be found.
  std::map<std::string, std::vector<BusyTime>> availability;
  std::vector<std::vector<std::string>> availability_requests;
  // Filled when GetItem first asks for an occurrence by its series and index. UpdateItem and
  // DeleteItem look here before they look among the items.
  std::map<std::string, Occurrence> occurrences;
  std::vector<Person> directory;

  // An occurrence's change also changes its series.
  void touch_master(const std::string& master) {
    // A new key and an "Update" entry in the log make the next SyncFolderItems report the series,
    // which is how a client learns that one of its occurrences changed. A series that has been
    // removed is passed over.
    auto found = items.find(master);
    if (found == items.end()) return;
    found->second.change_key = new_key();
    record(found->second.folder, "Update", master);
  }

  // The item an ItemId names, or nullptr with the answer in its place added to `messages`:
  // ErrorItemNotFound for an unknown id, ErrorIrresolvableConflict for a ChangeKey that is not the item's.
  Item* item_named(const Element* id, const std::string& op, std::string& messages) {
    // A null id reads as an empty Id, which no item has, so the method returns here before the id
    // is dereferenced below.
    auto found = items.find(attr(id, "Id"));
    if (found == items.end()) {
      messages += error(op, "ErrorItemNotFound");
      return nullptr;
    }
    // The key is compared only when the request sends one; an ItemId without it gets the item as
    // it stands. The pointer returned stays good while other items are added, but not once this
    // item is erased.
    if (id->attribute("ChangeKey") && attr(id, "ChangeKey") != found->second.change_key) {
      messages += error(op, "ErrorIrresolvableConflict");
      return nullptr;
    }
    return &found->second;
  }
  // Ids and change keys draw on the same counter, so neither ever repeats. The root folder gets
  // F-000001 and ck-2, the next one F-000003 and ck-4. Padding to six digits makes the id order of
  // the maps the order of creation within one prefix.
  std::string new_id(std::string_view prefix) { return fmt::format("{}-{:06}", prefix, ++next_id); }
  std::string new_key() { return fmt::format("ck-{}", ++next_id); }

  // The counter is raised first, so the first entry has number 1 and a sync from 0 covers the
  // whole log. Call this before erasing an item when the arguments refer to the item's own fields.
  void record(const std::string& folder, const std::string& kind, const std::string& id) {
    log.push_back(Change{++seq, folder, kind, id});
  }

  std::string add_folder(const std::string& parent, const std::string& name, const std::string& folder_class,
                         const std::string& distinguished) {
    Folder folder{new_id("F"), new_key(), parent, name, folder_class, distinguished, true, true};
    folder_order.push_back(folder.id);
    // Copied before the folder is moved into the map; the moved-from folder can't be relied on for
    // its id.
    std::string id = folder.id;
    folders.emplace(id, std::move(folder));
    return id;
  }

  // Searches the folders by their well-known name and returns the id. The result is empty when no
  // folder has the name, also after such a folder was removed, and callers take that as not found.
  std::string distinguished(const std::string& name) const {
    for (const auto& [id, folder] : folders) {
      if (folder.distinguished == name) return id;
    }
    return {};
  }

  // Writes one item as the element of its kind, from the ItemId outwards. The flags add what the
  // request asked for: full the metadata, mime the content, parent the folder, properties the
  // extended properties. Tasks and contacts leave early with the fields they have, whatever full
  // says; the other kinds end after the id and the requested extras unless full is set.
  std::string item_xml(const Item& item, bool full, bool mime, bool parent = false,
                       bool properties = false) const {
    const Message& m = item.message;
    std::string out = change_keys_hidden ? fmt::format("<t:{}><t:ItemId Id=\"{}\"/>", m.kind, esc(item.id))
                                         : fmt::format("<t:{}><t:ItemId Id=\"{}\" ChangeKey=\"{}\"/>", m.kind,
                                                       esc(item.id), esc(item.change_key));
    if (mime) {
      out += fmt::format("<t:MimeContent CharacterSet=\"UTF-8\">{}</t:MimeContent>",
                         quillpost_platform::base64_encode(m.mime));
    }
    if (properties) {
      for (const auto& [name, value] : m.properties) {
        // The server may write the property set id in another case.
        out += fmt::format(
            "<t:ExtendedProperty><t:ExtendedFieldURI PropertySetId=\"B1521919-A935-4F0F-9BDC-61173429518E\" "
            "PropertyName=\"{}\" PropertyType=\"String\"/><t:Value>{}</t:Value></t:ExtendedProperty>",
            esc(name), keep_carriage_returns(esc(value)));
      }
    }
    // The list fixes the order of the elements, where the map would give them alphabetically.
    // Fields that aren't set are left out, and fields with names outside the list are stored but
    // not answered.
    if (m.kind == "Task") {
      for (const char* name : {"Subject", "Body", "Importance", "Status", "PercentComplete", "StartDate",
                               "DueDate", "CompleteDate"}) {
        auto field = m.fields.find(name);
        if (field == m.fields.end()) continue;
        out += std::string_view(name) == "Body"
                   ? fmt::format("<t:Body BodyType=\"Text\">{}</t:Body>", esc(field->second))
                   : fmt::format("<t:{0}>{1}</t:{0}>", name, esc(field->second));
      }
      return out + "</t:Task>";
    }
    if (m.kind == "Contact") return out + contact_fields_xml(m) + "</t:Contact>";
    // Each property is answered when asked for, as Exchange does: the folder also beside an id-only shape.
    if (parent) out += fmt::format("<t:ParentFolderId Id=\"{}\"/>", esc(item.folder));
    if (!full) return out + fmt::format("</t:{}>", m.kind);
    out += fmt::format("<t:Subject>{}</t:Subject>", esc(m.subject));
    if (!m.received.empty()) out += fmt::format("<t:DateTimeReceived>{}</t:DateTimeReceived>", m.received);
    // The size isn't measured but derived from the content: 250 bytes of MIME give 350. It is
    // therefore above zero even for an item without content.
    out += fmt::format("<t:Size>{}</t:Size>", m.mime.size() + 100);
    out += "<t:Categories>";
    for (const auto& c : m.categories) out += fmt::format("<t:String>{}</t:String>", esc(c));
    out += "</t:Categories>";
    out += fmt::format("<t:Importance>Normal</t:Importance><t:IsDraft>{}</t:IsDraft>",
                       m.draft ? "true" : "false");
    out +=
        fmt::format("<t:Flag><t:FlagStatus>{}</t:FlagStatus></t:Flag>", m.flagged ? "Flagged" : "NotFlagged");
    // Zero stands for no verb, and then the property is missing from the answer instead of being
    // sent as 0.
    if (m.verb != 0) {
      out += fmt::format(
          "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"0x1081\" PropertyType=\"Integer\"/>"
          "<t:Value>{}</t:Value></t:ExtendedProperty>",
          m.verb);
    }
    out += fmt::format(
        "<t:From><t:Mailbox><t:Name>Sender</t:Name><t:EmailAddress>{}</t:EmailAddress></t:Mailbox></t:From>",
        esc(m.from));
    out += fmt::format("<t:IsRead>{}</t:IsRead>", m.read ? "true" : "false");
    if (!m.message_id.empty())
      out += fmt::format("<t:InternetMessageId>{}</t:InternetMessageId>", esc(m.message_id));
    return out + fmt::format("</t:{}>", m.kind);
  }

  // Writes the fields in a fixed order with the e-mail addresses, postal addresses and phone
  // numbers in the middle, which is why JobTitle and Surname have a loop of their own at the end.
  // A field or list that holds nothing gives no element.
  static std::string contact_fields_xml(const Message& m) {
    std::string out;
    for (const char* name : {"Subject", "Body", "DisplayName", "GivenName", "CompanyName"}) {
      auto field = m.fields.find(name);
      if (field == m.fields.end()) continue;
      out += std::string_view(name) == "Body" ? fmt::format("<t:Body BodyType=\"Text\">{}</t:Body>",
                                                            keep_carriage_returns(esc(field->second)))
                                              : fmt::format("<t:{0}>{1}</t:{0}>", name, esc(field->second));
    }
    auto entries = [&out](const char* element, const std::map<std::string, std::string>& values) {
      if (values.empty()) return;
      out += fmt::format("<t:{}>", element);
      for (const auto& [key, value] : values)
        out += fmt::format("<t:Entry Key=\"{}\">{}</t:Entry>", esc(key), esc(value));
      out += fmt::format("</t:{}>", element);
    };
    entries("EmailAddresses", m.emails);
    if (!m.addresses.empty()) {
      out += "<t:PhysicalAddresses>";
      // Two levels: the outer key names the address, the inner one its part. {"Home": {"City":
      // "Bonn"}} becomes an Entry with Key "Home" that contains t:City with the text Bonn.
      for (const auto& [key, parts] : m.addresses) {
        out += fmt::format("<t:Entry Key=\"{}\">", esc(key));
        for (const auto& [part, value] : parts) out += fmt::format("<t:{0}>{1}</t:{0}>", part, esc(value));
        out += "</t:Entry>";
      }
      out += "</t:PhysicalAddresses>";
    }
    entries("PhoneNumbers", m.phones);
    for (const char* name : {"JobTitle", "Surname"}) {
      auto field = m.fields.find(name);
      if (field != m.fields.end()) out += fmt::format("<t:{0}>{1}</t:{0}>", name, esc(field->second));
    }
    return out;
  }

  // Applies one SetItemField or DeleteItemField of a contact's ordinary or indexed field.
  static void update_contact(Message& m, const Element& update) {
    // The update names its field in one of two ways: FieldURI for a plain field, IndexedFieldURI
    // plus an index for an entry of a list. A SetItemField that brings no value is treated like a
    // DeleteItemField.
    const bool remove = update.name == "DeleteItemField";
    if (const Element* field = child(update, "FieldURI")) {
      const Element* holder = child(update, "Contact");
      if (remove || holder == nullptr || holder->children.empty()) {
        const std::string uri = attr(field, "FieldURI");
        // The part after the colon is the key, so "contacts:GivenName" erases "GivenName". A set
        // takes its key from the element's name instead, so the two meet on one field only where
        // URI and element name agree.
        m.fields.erase(uri.substr(uri.find(':') + 1));
      } else {
        m.fields[holder->children.front().name] = holder->children.front().text;
      }
      return;
    }
    const Element* indexed = child(update, "IndexedFieldURI");
    const std::string uri = attr(indexed, "FieldURI");
    const std::string key = attr(indexed, "FieldIndex");
    const Element* entry = first(update, "Entry");
    if (uri.starts_with("contacts:PhysicalAddress:")) {
      // The part stands after the last colon and the address in the index:
      // "contacts:PhysicalAddress:City" with index "Home" refers to addresses["Home"]["City"].
      const std::string part = uri.substr(uri.rfind(':') + 1);
      if (remove || entry == nullptr || child(*entry, part) == nullptr) {
        m.addresses[key].erase(part);
        // Once its last part is gone the address is erased as well, including one that [] has just
        // created for a removal. An empty one left behind would be answered as an Entry with
        // nothing in it.
        if (m.addresses[key].empty()) m.addresses.erase(key);
      } else {
        m.addresses[key][part] = child(*entry, part)->text;
      }
      return;
    }
    // Postal addresses are dealt with above, so a URI other than contacts:EmailAddress is taken as
    // a phone number.
    auto& values = uri == "contacts:EmailAddress" ? m.emails : m.phones;
    if (remove || entry == nullptr) {
      values.erase(key);
    } else {
      values[key] = entry->text;
    }
  }

  std::string folder_xml(const Folder& folder) const {
    // The totals are counted from the items at each call, so no code that adds, moves or removes
    // an item has to keep them up to date. Items in subfolders don't count.
    std::uint32_t total = 0;
    std::uint32_t unread = 0;
    for (const auto& [id, item] : items) {
      if (item.folder != folder.id) continue;
      ++total;
      if (!item.message.read) ++unread;
    }
    // Each kind of folder has its own element (EWS reference, "Folders" of FindFolder's response).
    std::string element = "Folder";
    if (folder.folder_class == "IPF.Appointment") element = "CalendarFolder";
    if (folder.folder_class == "IPF.Contact") element = "ContactsFolder";
    if (folder.folder_class == "IPF.Task") element = "TasksFolder";
    // A folder whose rights are hidden gets no EffectiveRights element at all, which differs from
    // one that denies something. Of the rights answered, only Delete depends on the folder.
    const std::string rights =
        folder.rights_answered
            ? fmt::format(
                  "<t:EffectiveRights><t:CreateAssociated>true</t:CreateAssociated><t:CreateContents>true"
                  "</t:CreateContents><t:CreateHierarchy>true</t:CreateHierarchy><t:Delete>{}</t:Delete>"
                  "<t:Modify>true</t:Modify><t:Read>true</t:Read></t:EffectiveRights>",
                  folder.deletable)
            : std::string();
    return fmt::format(
        "<t:{0}><t:FolderId Id=\"{1}\" ChangeKey=\"{2}\"/><t:ParentFolderId Id=\"{3}\"/><t:FolderClass>{4}"
        "</t:FolderClass><t:DisplayName>{5}</t:DisplayName><t:TotalCount>{6}</t:TotalCount><t:UnreadCount>{7}"
        "</t:UnreadCount>{8}</t:{0}>",
        element, esc(folder.id), esc(folder.change_key), esc(folder.parent), esc(folder.folder_class),
        esc(folder.name), total, unread, rights);
  }

  // A FolderId wins over a DistinguishedFolderId. The plain id is returned without a check that
  // the folder exists, so callers that need an existing folder look it up themselves. An unknown
  // well-known name, or neither element, gives an empty string.
  std::string folder_of(const Element& holder) const {
    if (const Element* id = first(holder, "FolderId")) return attr(id, "Id");
    if (const Element* d = first(holder, "DistinguishedFolderId")) return distinguished(attr(d, "Id"));
    return {};
  }

  // The answers to the operations: each one the SOAP reply to `operation` (named `op`) of `request`. They
  // name the state `s`, as the request handling around them does.
  Response get_folder(const fake_https::Request& request, const Element& operation, const std::string& op);
  // The operations share one signature so that the table in answer can hold them as member
  // pointers. Those that work from the parsed element alone leave the request unnamed; the others
  // search its raw text.
  Response find_folder(const fake_https::Request& request, const Element& operation, const std::string& op);
  Response sync_folder_items(const fake_https::Request& request, const Element& operation,
                             const std::string& op);
  // Not in the table of operations: get_item hands over to it when the request asks for an
  // OccurrenceItemId.
  Response get_occurrence(const fake_https::Request& request, const Element& operation,
                          const std::string& op);
  Response get_item(const fake_https::Request& request, const Element& operation, const std::string& op);
  Response update_item(const fake_https::Request& request, const Element& operation, const std::string& op);
  Response move_or_copy_item(const fake_https::Request& request, const Element& operation,
                             const std::string& op);
  Response delete_item(const fake_https::Request& request, const Element& operation, const std::string& op);
  Response create_item(const fake_https::Request& request, const Element& operation, const std::string& op);
  // The parts of CreateItem, one per kind of item it makes.
  Response create_task(const Element& operation, const std::string& op, const Element& task);
  Response create_contact(const Element& operation, const std::string& op, const Element& contact);
  Response create_appointment(const Element& operation, const std::string& op, const Element& appointment);
  std::optional<Response> answer_invitation(const Element& operation, const std::string& op);
  Response create_message(const Element& operation, const std::string& op, const std::string& disposition);
  Response send_item(const fake_https::Request& request, const Element& operation, const std::string& op);
  Response create_folder(const fake_https::Request& request, const Element& operation, const std::string& op);
  Response update_folder(const fake_https::Request& request, const Element& operation, const std::string& op);
  Response delete_folder(const fake_https::Request& request, const Element& operation, const std::string& op);
  Response empty_folder(const fake_https::Request& request, const Element& operation, const std::string& op);
  Response find_item(const fake_https::Request& request, const Element& operation, const std::string& op);
  Response get_user_availability(const fake_https::Request& request, const Element& operation,
                                 const std::string& op);
  Response resolve_names(const fake_https::Request& request, const Element& operation, const std::string& op);
  Response get_user_oof_settings(const fake_https::Request& request, const Element& operation,
                                 const std::string& op);
  Response set_user_oof_settings(const fake_https::Request& request, const Element& operation,
                                 const std::string& op);
};

FakeEws::FakeEws() : state_(std::make_unique<State>()) {
  fake_https::TestCa::shared().export_to_environment();
  // The root comes first because its id is the parent of the folders below. It is kept out of
  // FindFolder's answer by its well-known name.
  std::string root = state_->add_folder("", "Root", "", "msgfolderroot");
  // Each entry holds the well-known name, the display name and the folder class, while add_folder
  // takes parent, display name, class and well-known name in that order.
  for (auto [name, display, folder_class] :
       std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"inbox", "Inbox", "IPF.Note"},
           {"drafts", "Drafts", "IPF.Note"},
           {"sentitems", "Sent Items", "IPF.Note"},
           {"deleteditems", "Deleted Items", "IPF.Note"},
           {"junkemail", "Junk Email", "IPF.Note"},
           {"outbox", "Outbox", "IPF.Note"},
           {"calendar", "Calendar", "IPF.Appointment"},
           {"contacts", "Contacts", "IPF.Contact"},
           {"tasks", "Tasks", "IPF.Task"}}) {
    state_->add_folder(root, display, folder_class, name);
  }
  // The handlers keep a pointer to this object and run on the server's side, so the object must
  // outlive the running server; the destructor stops it for that reason.
  server_.on("POST", "/EWS/Exchange.asmx",
             [this](const fake_https::Request& request) { return handle(request); });
  // As Exchange does, a GET of the endpoint (the account dialog's check of an address) is answered with
  // the sign-in challenges.
  server_.on("GET", "/EWS/Exchange.asmx", [this](const fake_https::Request&) {
    std::lock_guard lock(mutex_);
    auto challenge = Response::text(401, "sign in");
    if (!state_->ntlm_only) challenge.header("WWW-Authenticate", "Basic realm=\"example.test\"");
    return challenge.header("WWW-Authenticate", "NTLM");
  });
}

FakeEws::~FakeEws() {
  // Held answers go first: a request waiting in handle gets no other signal during destruction,
  // and it uses the mutex and the State that are about to go.
  release_held();
  server_.stop();
}

std::string FakeEws::url() const { return server_.url("/EWS/Exchange.asmx"); }

quillpost_contracts::support::AccountSettings FakeEws::settings() const {
  // Takes no lock, since it reads the server's address and constants but nothing from the State.
  quillpost_contracts::support::AccountSettings settings;
  settings.kind = quillpost_contracts::model::AccountKind::ExchangeEws;
  settings.email = "jo@example.test";
  settings.display_name = "Jo";
  settings.colour = "#0078d4";
  settings.endpoints["ews_url"] = url();
  return settings;
}

quillpost_contracts::support::Credentials FakeEws::credentials() const {
  // Returns what the server accepts at this moment. A test that needs outdated credentials has to
  // fetch them before it calls set_password.
  std::lock_guard lock(mutex_);
  return quillpost_contracts::support::Credentials::password(state_->user, state_->password);
}

std::string FakeEws::folder_id(const std::string& distinguished) const {
  std::lock_guard lock(mutex_);
  return state_->distinguished(distinguished);
}

std::string FakeEws::add_folder(const std::string& parent, const std::string& name,
                                const std::string& folder_class) {
  std::lock_guard lock(mutex_);
  return state_->add_folder(parent, name, folder_class, "");
}

std::string FakeEws::add_message(const std::string& folder, Message message) {
  std::lock_guard lock(mutex_);
  // Without content, a small message is written from the other fields, so that its headers agree
  // with the metadata. Given content is kept as it is, and subject or message id are then not read
  // from it; the caller sets them to match.
  if (message.mime.empty()) {
    message.mime =
        fmt::format("From: {}\r\nTo: jo@example.test\r\nSubject: {}\r\nMessage-ID: {}\r\n\r\nBody\r\n",
                    message.from, message.subject, message.message_id);
  }
  Item item{state_->new_id("I"), state_->new_key(), folder, std::move(message)};
  std::string id = item.id;
  state_->items.emplace(id, std::move(item));
  state_->record(folder, "Create", id);
  return id;
}

std::string FakeEws::add_appointment(const std::string& folder, std::string ical,
                                     std::map<std::string, std::string> properties) {
  // An appointment's iCalendar text is held in the same field as a message's MIME content, so
  // GetItem and the import handle both alike. The subject isn't taken from the text.
  Message fields;
  fields.kind = "CalendarItem";
  fields.mime = std::move(ical);
  fields.properties = std::move(properties);
  return add_item_of_kind(folder, std::move(fields), "A");
}

std::string FakeEws::add_task(const std::string& folder, std::map<std::string, std::string> fields,
                              std::map<std::string, std::string> properties) {
  Message message;
  message.kind = "Task";
  message.fields = std::move(fields);
  message.properties = std::move(properties);
  return add_item_of_kind(folder, std::move(message), "T");
}

std::string FakeEws::add_item_of_kind(const std::string& folder, Message message, const char* prefix) {
  // Takes the lock itself, so the add methods that use it prepare their Message without holding
  // it. The "Create" entry makes the item appear in the next SyncFolderItems of the folder. Unlike
  // add_message, it writes no content of its own.
  std::lock_guard lock(mutex_);
  Item item{state_->new_id(prefix), state_->new_key(), folder, std::move(message)};
  std::string id = item.id;
  state_->record(folder, "Create", id);
  state_->items.emplace(id, std::move(item));
  return id;
}

std::string FakeEws::add_contact(const std::string& folder, Message contact) {
  contact.kind = "Contact";
  return add_item_of_kind(folder, std::move(contact), "C");
}

std::string FakeEws::add_distribution_list(const std::string& folder, const std::string& name) {
  Message list;
  // The id has the prefix of a contact, but the kind leads item_xml past the contact fields: the
  // list is answered with its id, and with its name as subject when metadata is asked for.
  list.kind = "DistributionList";
  list.subject = name;
  return add_item_of_kind(folder, std::move(list), "C");
}

void FakeEws::set_directory(std::vector<Person> people) {
  std::lock_guard lock(mutex_);
  state_->directory = std::move(people);
}

void FakeEws::set_contact_field(const std::string& id, const std::string& element, const std::string& value) {
  std::lock_guard lock(mutex_);
  // An unknown id throws std::out_of_range here. The new change key makes an update that still
  // uses the old one end in ErrorIrresolvableConflict, and the log entry makes the change visible
  // to a sync.
  Item& item = state_->items.at(id);
  item.message.fields[element] = value;
  item.change_key = state_->new_key();
  state_->record(item.folder, "Update", id);
}

void FakeEws::set_appointment_text(const std::string& id, std::string ical) {
  std::lock_guard lock(mutex_);
  Item& item = state_->items.at(id);
  item.message.mime = std::move(ical);
  item.change_key = state_->new_key();
  state_->record(item.folder, "Update", id);
}

void FakeEws::drop_imported_properties(std::vector<std::string> names, bool on_save) {
  std::lock_guard lock(mutex_);
  state_->dropped_properties = std::move(names);
  state_->drop_on_save = on_save;
}

std::string FakeEws::last_request(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  // Empty when the operation was never recorded. A request is recorded once it has been parsed, so
  // one answered as busy or refused for its element order is found here as well.
  auto found = state_->last_requests.find(operation);
  return found == state_->last_requests.end() ? std::string() : found->second;
}

std::vector<FakeEws::InvitationAnswer> FakeEws::invitation_answers() const {
  std::lock_guard lock(mutex_);
  return state_->answers;
}

void FakeEws::set_availability(const std::string& address, std::vector<BusyTime> times) {
  std::lock_guard lock(mutex_);
  state_->availability[address] = std::move(times);
}

std::vector<FakeEws::Occurrence> FakeEws::occurrences() const {
  std::lock_guard lock(mutex_);
  // The result follows the map's text order of ids, so "...-occurrence-10" comes before
  // "...-occurrence-2".
  std::vector<Occurrence> out;
  for (const auto& [id, occurrence] : state_->occurrences) out.push_back(occurrence);
  return out;
}

std::vector<std::vector<std::string>> FakeEws::availability_requests() const {
  std::lock_guard lock(mutex_);
  return state_->availability_requests;
}

void FakeEws::set_read(const std::string& id, bool read) {
  std::lock_guard lock(mutex_);
  auto& item = state_->items.at(id);
  // Logged as "ReadFlagChange", which SyncFolderItems answers with the flag alone and not with the
  // whole item.
  item.message.read = read;
  item.change_key = state_->new_key();
  state_->record(item.folder, "ReadFlagChange", id);
}

void FakeEws::set_received(const std::string& id, const std::string& received) {
  std::lock_guard lock(mutex_);
  auto& item = state_->items.at(id);
  item.message.received = received;
  item.change_key = state_->new_key();
  state_->record(item.folder, "Update", id);
}

void FakeEws::make_renderable(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto& message = state_->items.at(id).message;
  // Lifts both refusals without a new change key or log entry, so a sync doesn't announce the item
  // again; a client sees the difference only by asking for the item.
  message.unrenderable = false;
  message.refuses_metadata = false;
}

void FakeEws::remove_folder(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Takes away the folder entry alone. Its items stay in the map and its id in folder_order, where
  // readers pass over it.
  state_->folders.erase(id);
}

void FakeEws::set_folder_deletable(const std::string& id, bool deletable) {
  std::lock_guard lock(mutex_);
  state_->folders.at(id).deletable = deletable;
}

void FakeEws::hide_folder_rights(const std::string& id) {
  std::lock_guard lock(mutex_);
  state_->folders.at(id).rights_answered = false;
}

void FakeEws::remove_item(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = state_->items.find(id);
  if (found == state_->items.end()) return;
  // Recorded before the erase, because the folder name is read from the item itself. An unknown id
  // is ignored and logs nothing.
  state_->record(found->second.folder, "Delete", id);
  state_->items.erase(found);
}

std::optional<FakeEws::Item> FakeEws::item(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = state_->items.find(id);
  if (found == state_->items.end()) return std::nullopt;
  // Returns a copy, so the caller can use it after the lock is gone and while further requests
  // change the original.
  return found->second;
}

std::vector<FakeEws::Item> FakeEws::items_in(const std::string& folder) const {
  std::lock_guard lock(mutex_);
  std::vector<Item> out;
  for (const auto& [id, item] : state_->items) {
    if (item.folder == folder) out.push_back(item);
  }
  return out;
}

std::optional<FakeEws::Folder> FakeEws::folder(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = state_->folders.find(id);
  if (found == state_->folders.end()) return std::nullopt;
  return found->second;
}

std::vector<FakeEws::Folder> FakeEws::folders() const {
  std::lock_guard lock(mutex_);
  std::vector<Folder> out;
  for (const auto& id : state_->folder_order) {
    if (auto found = state_->folders.find(id); found != state_->folders.end()) out.push_back(found->second);
  }
  return out;
}

std::vector<FakeEws::Sent> FakeEws::sent() const {
  std::lock_guard lock(mutex_);
  return state_->sent;
}

std::vector<std::string> FakeEws::operations() const {
  std::lock_guard lock(mutex_);
  return state_->operations;
}

FakeEws::Oof FakeEws::oof() const {
  std::lock_guard lock(mutex_);
  return state_->oof;
}

void FakeEws::set_oof(Oof oof) {
  std::lock_guard lock(mutex_);
  state_->oof = std::move(oof);
}

void FakeEws::set_password(std::string password) {
  std::lock_guard lock(mutex_);
  // Basic credentials are compared at each request and fail from now on with the old password. A
  // connection already signed in with NTLM stays so until it starts a new handshake.
  state_->password = std::move(password);
}

int FakeEws::ntlm_sign_ins() const {
  std::lock_guard lock(mutex_);
  return state_->ntlm_sign_ins;
}

// Returns nothing when the request may go on, or else the 401 to send. A handshake takes two
// requests on one connection: type 1 gets a fresh challenge, type 3 brings the proof computed from
// it. The caller holds the mutex.
std::optional<fake_https::Response> FakeEws::ntlm_sign_in(const fake_https::Request& request) {
  namespace ntlm = quillpost_test_support::ntlm;
  State& s = *state_;
  auto refuse = [] { return Response::text(401, "sign in").header("WWW-Authenticate", "NTLM"); };
  const std::string authorization = request.header("Authorization").value_or("");
  if (authorization.rfind("NTLM ", 0) != 0) {
    // A connection signed in earlier needs no more.
    if (s.ntlm_signed_in[request.connection]) return std::nullopt;
    return refuse();
  }
  auto token = quillpost_platform::base64_decode(authorization.substr(5), true);
  // A token starts with an 8-byte signature and a 4-byte message type, hence at least 12 bytes.
  // The type is stored low byte first, so the byte at index 8 is enough to tell 1 from 3.
  if (!token || token->size() < 12) return refuse();
  const auto type = static_cast<unsigned char>((*token)[8]);
  // Any new token ends the earlier sign-in of the connection, so a failed second handshake leaves
  // it signed out.
  s.ntlm_signed_in[request.connection] = false;
  if (type == 1) {
    std::string challenge;
    // Multiplying by an odd constant maps different counts to different 64-bit numbers, so no two
    // challenges are alike, yet a test run repeats exactly. The bytes are taken low end first: for
    // count 1 the challenge begins with 0x15 and ends with 0x9e.
    const std::uint64_t n = ++s.ntlm_counter * 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 8; ++i) challenge.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    s.ntlm_challenges[request.connection] = challenge;
    return refuse().header("WWW-Authenticate",
                           "NTLM " + quillpost_platform::base64_encode(ntlm_challenge_message(challenge)));
  }
  // The answer counts only on the connection that got the challenge, and only once.
  auto challenge = s.ntlm_challenges.find(request.connection);
  if (type != 3 || challenge == s.ntlm_challenges.end()) return refuse();
  const std::string server_challenge = challenge->second;
  // Erased before the proof is checked, so a wrong answer uses up the challenge too and the client
  // has to start again with type 1. The value is copied beforehand because the erase ends the
  // iterator.
  s.ntlm_challenges.erase(challenge);
  auto message = ntlm::parse_authenticate(*token);
  // The user name, or the sign-in address (user principal name) with no domain.
  const bool known =
      message && (iequals(message->user, s.user) ||
                  (message->domain.empty() && iequals(message->user, s.user + "@example.test")));
  // The test of known comes first, as it is false when the message couldn't be parsed; only then
  // is it in order to dereference the message for the proof.
  if (!known || !ntlm::verify_ntlmv2(*message, server_challenge, s.password)) return refuse();
  s.ntlm_signed_in[request.connection] = true;
  ++s.ntlm_sign_ins;
  return std::nullopt;
}

void FakeEws::offer_ntlm_only(bool only) {
  std::lock_guard lock(mutex_);
  state_->ntlm_only = only;
}

void FakeEws::busy_for(int count, std::uint64_t back_off) {
  std::lock_guard lock(mutex_);
  state_->busy = count;
  state_->back_off = back_off;
}

void FakeEws::unavailable_for(int count, std::string retry_after) {
  std::lock_guard lock(mutex_);
  state_->unavailable = count;
  state_->retry_after = std::move(retry_after);
}

void FakeEws::reset_next(int count) {
  std::lock_guard lock(mutex_);
  state_->resets = count;
}

void FakeEws::lose_answer_of(std::string operation) {
  std::lock_guard lock(mutex_);
  state_->lose_answer_of = std::move(operation);
}

void FakeEws::answer_next_with(std::string operation, std::string response_messages) {
  std::lock_guard lock(mutex_);
  // Replaces the answer to the next request of this operation, once. The operation is still
  // carried out before its answer is swapped, and the text goes in as ready XML response messages.
  state_->next_answer = {std::move(operation), std::move(response_messages)};
}

void FakeEws::hold_answers_of(std::string operation) {
  std::lock_guard lock(mutex_);
  state_->held_operation = std::move(operation);
}

// The lock is given up before the signal, so that woken requests can take it at once. All of them
// are woken, since they wait for the same condition.
void FakeEws::release_held() {
  {
    std::lock_guard lock(mutex_);
    state_->held_operation.clear();
  }
  released_.notify_all();
}

std::size_t FakeEws::held_answers() const {
  std::lock_guard lock(mutex_);
  // Lets a test wait until a request has really reached the hold before it goes on.
  return state_->held;
}

void FakeEws::fail_moves_after(int count) {
  std::lock_guard lock(mutex_);
  // With 0 the very next move fails; with 2, two items are moved and the third gets
  // ErrorMoveCopyFailed, even within a single request.
  state_->move_budget = count;
}

void FakeEws::set_find_page_size(std::size_t size) {
  std::lock_guard lock(mutex_);
  // With 1, each answer carries one item however many the client asks for. With 0, a page holds
  // nothing and its end equals its offset, so a search can't advance.
  state_->find_page_size = size;
}

void FakeEws::hide_change_keys(bool hidden) {
  std::lock_guard lock(mutex_);
  state_->change_keys_hidden = hidden;
}

void FakeEws::make_changes_endless(const std::string& folder, std::size_t per_page) {
  std::lock_guard lock(mutex_);
  state_->endless[folder] = per_page;
}

void FakeEws::refuse_metadata_in_sync(const std::string& folder) {
  std::lock_guard lock(mutex_);
  state_->metadata_refused.insert(folder);
}

void FakeEws::set_page_size(std::size_t size) {
  std::lock_guard lock(mutex_);
  state_->page_size = size;
}

fake_https::Response FakeEws::handle(const fake_https::Request& request) {
  std::size_t before = 0;
  {
    std::lock_guard lock(mutex_);
    // Comparing this count with the one after answer shows whether an operation was recorded. A
    // refused sign-in or a 503 adds none, and must not use up a scripted answer because an earlier
    // operation happens to be the last on the list.
    before = state_->operations.size();
  }
  Response response = answer(request);
  std::unique_lock lock(mutex_);
  State& s = *state_;
  if (!s.next_answer.first.empty() && s.operations.size() > before &&
      s.operations.back() == s.next_answer.first) {
    // The state has already changed at this point; what the client is told can differ from what
    // was done.
    response = operation_reply(s.next_answer.first, s.next_answer.second);
    s.next_answer = {};
  }
  if (!s.held_operation.empty() && s.operations.size() > before && s.operations.back() == s.held_operation) {
    ++s.held;
    // Waiting gives up the mutex, so other requests and the test's own calls go on meanwhile. The
    // condition is checked again at each wake-up, which covers wake-ups without a signal.
    released_.wait(lock, [&] { return s.held_operation.empty(); });
    --s.held;
  }
  if (!s.lose_answer_of.empty() && s.operations.size() > before && s.operations.back() == s.lose_answer_of) {
    // Cleared so that just one answer is lost. The operation has been carried out, and "lost"
    // follows its name in operations, so a test can see whether the client repeats something that
    // already took effect.
    s.lose_answer_of.clear();
    s.operations.push_back("lost");
    Response cut = Response::text(200, std::string(64, ' '));
    cut.reset_after = 0;
    return cut;
  }
  return response;
}

Response FakeEws::State::get_folder(const fake_https::Request& /*request*/, const Element& operation,
                                    const std::string& op) {
  State& s = *this;
  std::string messages;
  // Only well-known names are looked up, each with its own response message in the order asked.
  // The answer holds no more than id and change key.
  for (const Element* d : all(operation, "DistinguishedFolderId")) {
    std::string id = s.distinguished(attr(d, "Id"));
    messages += id.empty()
                    ? error(op, "ErrorFolderNotFound")
                    : ok(op, fmt::format("<m:Folders><t:Folder><t:FolderId Id=\"{}\" ChangeKey=\"{}\"/>"
                                         "</t:Folder></m:Folders>",
                                         id, s.folders.at(id).change_key));
  }
  return operation_reply(op, messages);
}

Response FakeEws::State::find_folder(const fake_https::Request& /*request*/, const Element& operation,
                                     const std::string& op) {
  State& s = *this;
  // Lists the mailbox's folders as one flat list in order of creation, without regard to the
  // parent asked for. With nine folders and four per page, offset 0 ends at 4, and offset 8 ends
  // at 9 with the last-item mark set.
  const Element* view = child(operation, "IndexedPageFolderView");
  std::size_t offset = std::stoul(attr(view, "Offset"));
  std::size_t max = std::stoul(attr(view, "MaxEntriesReturned"));
  std::vector<const Folder*> listed;
  for (const auto& id : s.folder_order) {
    // Removed folders still have their id in the order, so their existence is checked before at()
    // is used, which would throw.
    if (s.folders.contains(id) && s.folders.at(id).distinguished != "msgfolderroot")
      listed.push_back(&s.folders.at(id));
  }
  std::string folders;
  std::size_t end = std::min(listed.size(), offset + max);
  for (std::size_t i = offset; i < end; ++i) folders += s.folder_xml(*listed[i]);
  return operation_reply(
      op, ok(op, fmt::format("<m:RootFolder IndexedPagingOffset=\"{}\" TotalItemsInView=\"{}\" "
                             "IncludesLastItemInRange=\"{}\"><t:Folders>{}</t:Folders></m:RootFolder>",
                             end, listed.size(), end >= listed.size() ? "true" : "false", folders)));
}

Response FakeEws::State::sync_folder_items(const fake_https::Request& request, const Element& operation,
                                           const std::string& op) {
  State& s = *this;
  // A sync state is "st-" plus the number of the last log entry covered. Without a state the
  // reading starts at 0, before the first entry.
  std::string folder = s.folder_of(*child(operation, "SyncFolderId"));
  const Element* state = child(operation, "SyncState");
  std::uint64_t from = 0;
  if (state != nullptr) {
    if (!state->text.starts_with("st-")) return operation_reply(op, error(op, "ErrorInvalidSyncStateData"));
    from = std::stoull(state->text.substr(3));
  }
  std::size_t max =
      std::min<std::size_t>(s.page_size, std::stoul(child(operation, "MaxChangesReturned")->text));
  // The request's text shows whether metadata is wanted. In a folder that refuses it, the same
  // request with an id-only shape still succeeds, so a client can fall back to it.
  const bool full = request.body.find("item:DateTimeReceived") != std::string::npos;
  if (full && s.metadata_refused.contains(folder))
    return operation_reply(op, error(op, "ErrorInvalidPropertyRequest"));
  const auto endless = s.endless.find(folder);
  if (endless != s.endless.end()) {
    // Another client keeps adding items of the folder's kind as fast as they are read.
    const std::string& folder_class = s.folders.at(folder).folder_class;
    const bool contacts = folder_class == "IPF.Contact";
    const bool tasks = folder_class == "IPF.Task";
    const bool appointments = folder_class == "IPF.Appointment";
    // The new items are added before the log is read, at most as many as fit on one page, so
    // however often the client comes back there is more to read.
    for (std::size_t i = 0; i < std::min(endless->second, max); ++i) {
      Message message;
      message.kind = contacts ? "Contact" : tasks ? "Task" : appointments ? "CalendarItem" : "Message";
      message.subject = "endless";
      message.fields["DisplayName"] = "Endless";
      message.fields["Subject"] = "endless";
      message.mime = "Subject: endless\r\n\r\nBody\r\n";
      const std::string id = s.new_id(contacts ? "C" : tasks ? "T" : appointments ? "A" : "I");
      if (appointments) {
        // An appointment needs iCalendar text. Its UID contains the item's id, so that the endless
        // appointments are different events to a client.
        message.mime =
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Fake Exchange//EN\r\nBEGIN:VEVENT\r\nUID:endless-" +
            id +
            "\r\nDTSTAMP:20240301T090000Z\r\nDTSTART:20240301T090000Z\r\nDTEND:20240301T100000Z\r\n"
            "SUMMARY:endless\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
      }
      Item item{id, s.new_key(), folder, std::move(message)};
      s.record(folder, "Create", id);
      s.items.emplace(id, std::move(item));
    }
  }
  std::string changes;
  std::size_t taken = 0;
  std::uint64_t reached = std::max(from, s.seq);
  bool last = true;
  for (const auto& change : s.log) {
    if (change.seq <= from || change.folder != folder) continue;
    // The page counts as unfinished only when a further entry of this folder turns up after it is
    // full. With entries 3, 5 and 8 and a page of two, the first answer stops at st-5 with more to
    // come; the second brings 8 and is the last.
    if (taken == max) {
      last = false;
      break;
    }
    ++taken;
    reached = change.seq;
    // The log says that something changed, but the item is rendered as it is now. An item created
    // and then updated appears twice, both times with its newest content and key.
    auto found = s.items.find(change.id);
    if (change.kind == "Delete") {
      changes += fmt::format("<t:Delete><t:ItemId Id=\"{}\"/></t:Delete>", esc(change.id));
    } else if (change.kind == "ReadFlagChange" && found != s.items.end()) {
      changes += fmt::format(
          "<t:ReadFlagChange><t:ItemId Id=\"{}\" ChangeKey=\"{}\"/><t:IsRead>{}</t:IsRead>"
          "</t:ReadFlagChange>",
          esc(change.id), esc(found->second.change_key), found->second.message.read);
    } else if (found != s.items.end() && found->second.folder == folder) {
      // An item that can't give its metadata is reported with its id alone, so a single one
      // doesn't make the whole page fail.
      const bool render =
          full && !found->second.message.unrenderable && !found->second.message.refuses_metadata;
      changes += fmt::format("<t:{0}>{1}</t:{0}>", change.kind, s.item_xml(found->second, render, false));
    } else {
      // The item has gone since this entry was logged, for instance deleted or moved under a new
      // id. The entry is still answered, with the bare id and a placeholder key.
      changes +=
          fmt::format("<t:{0}><t:Message><t:ItemId Id=\"{1}\" ChangeKey=\"gone\"/></t:Message></t:{0}>",
                      change.kind, esc(change.id));
    }
  }
  // When nothing is left for this folder, the state moves past the entries of other folders, so
  // the next sync needn't look at them. The maximum keeps it from falling behind the number the
  // client sent.
  if (last) reached = std::max(from, s.seq);
  if (endless != s.endless.end()) last = false;
  return operation_reply(op,
                         ok(op, fmt::format("<m:SyncState>st-{}</m:SyncState><m:IncludesLastItemInRange>{}"
                                            "</m:IncludesLastItemInRange><m:Changes>{}</m:Changes>",
                                            reached, last ? "true" : "false", changes)));
}

Response FakeEws::State::get_occurrence(const fake_https::Request& /*request*/, const Element& operation,
                                        const std::string& op) {
  State& s = *this;
  const Element* wanted = first(operation, "OccurrenceItemId");
  const std::string master = attr(wanted, "RecurringMasterId");
  const int index = std::stoi(attr(wanted, "InstanceIndex"));
  if (!s.items.contains(master)) return operation_reply(op, error(op, "ErrorItemNotFound"));
  const std::string id = fmt::format("{}-occurrence-{}", master, index);
  // An occurrence seen before is kept with its key, its changes and its deleted mark; the new one
  // is used only the first time. The index isn't compared with the series' recurrence.
  auto [entry, created] =
      s.occurrences.try_emplace(id, Occurrence{id, master, index, s.new_key(), false, ""});
  if (entry->second.deleted)
    return operation_reply(op, error(op, "ErrorCalendarOccurrenceIsDeletedFromRecurrence"));
  return operation_reply(op,
                         ok(op, fmt::format("<m:Items><t:CalendarItem><t:ItemId Id=\"{}\" ChangeKey=\"{}\"/>"
                                            "</t:CalendarItem></m:Items>",
                                            esc(id), esc(entry->second.change_key))));
}

Response FakeEws::State::get_item(const fake_https::Request& request, const Element& operation,
                                  const std::string& op) {
  State& s = *this;
  if (first(operation, "OccurrenceItemId") != nullptr) return get_occurrence(request, operation, op);
  // AllProperties answers every first-class property, the folder among them (EWS reference, BaseShape).
  const bool all_properties = request.body.find("<t:BaseShape>AllProperties") != std::string::npos;
  // What to answer is read from the request's text and applies to all its items. A PropertyName
  // anywhere in it brings all extended properties an item holds, not just the one named.
  const bool full = all_properties || request.body.find("item:DateTimeReceived") != std::string::npos;
  const bool mime = request.body.find("<t:IncludeMimeContent>true") != std::string::npos;
  const bool parent = all_properties || request.body.find("item:ParentFolderId") != std::string::npos;
  const bool properties = request.body.find("PropertyName=") != std::string::npos;
  std::string messages;
  for (const Element* id : all(*child(operation, "ItemIds"), "ItemId")) {
    auto found = s.items.find(attr(id, "Id"));
    // This refusal and the next apply only when metadata is asked for. The same item can still be
    // had by id or with its MIME content alone.
    if (found != s.items.end() && found->second.message.unrenderable && full) {
      messages += error(op, "ErrorCorruptData");
      continue;
    }
    if (found != s.items.end() && found->second.message.refuses_metadata && full) {
      messages += error(op, "ErrorInvalidPropertyRequest");
      continue;
    }
    messages += found == s.items.end()
                    ? error(op, "ErrorItemNotFound")
                    : ok(op, fmt::format("<m:Items>{}</m:Items>",
                                         s.item_xml(found->second, full, mime, parent, properties)));
  }
  return operation_reply(op, messages);
}

Response FakeEws::State::update_item(const fake_https::Request& request, const Element& operation,
                                     const std::string& op) {
  State& s = *this;
  std::string messages;
  for (const Element* change : all(operation, "ItemChange")) {
    const Element* id = child(*change, "ItemId");
    if (auto occurrence = s.occurrences.find(attr(id, "Id")); occurrence != s.occurrences.end()) {
      // The key is required here, unlike for items: one that is missing reads as empty and counts
      // as a conflict.
      if (attr(id, "ChangeKey") != occurrence->second.change_key) {
        messages += error(op, "ErrorIrresolvableConflict");
        continue;
      }
      const std::string marker = "<m:ItemChanges>";
      // The changes to an occurrence aren't applied. The raw request text after the opening tag is
      // kept for tests to look at, which is why the tag is searched for with its m prefix.
      occurrence->second.changes = request.body.substr(request.body.find(marker) + marker.size());
      occurrence->second.change_key = s.new_key();
      s.touch_master(occurrence->second.master);
      messages += ok(
          op, fmt::format("<m:Items><t:CalendarItem><t:ItemId Id=\"{}\" ChangeKey=\"{}\"/></t:CalendarItem>"
                          "</m:Items>",
                          esc(occurrence->first), esc(occurrence->second.change_key)));
      continue;
    }
    Item* named = s.item_named(id, op, messages);
    if (named == nullptr) continue;
    Item& item = *named;
    // Decides the kind of log entry below. It stays true while the updates touch message:IsRead
    // alone, and then a sync reports just the flag.
    bool only_read = true;
    for (const Element& update : child(*change, "Updates")->children) {
      const Element* field = child(update, "FieldURI");
      std::string uri = attr(field, "FieldURI");
      // Extended properties have neither of these URIs, so for a contact they fall through to the
      // branch for ExtendedFieldURI below; the same holds for a task.
      if (item.message.kind == "Contact" && (field != nullptr || child(update, "IndexedFieldURI"))) {
        only_read = false;
        State::update_contact(item.message, update);
        continue;
      }
      if (item.message.kind == "Task" && field != nullptr) {
        only_read = false;
        if (update.name == "DeleteItemField") {
          // The key is what follows the colon: "task:DueDate" erases "DueDate". The set below uses
          // the name of the element it brings.
          item.message.fields.erase(uri.substr(uri.find(':') + 1));
        } else if (const Element* holder = child(update, "Task");
                   holder != nullptr && !holder->children.empty()) {
          item.message.fields[holder->children.front().name] = holder->children.front().text;
        }
        continue;
      }
      // Handled ahead of the branch for item:Categories further down, which replaces the list with
      // the names sent.
      if (update.name == "DeleteItemField" && uri == "item:Categories") {
        item.message.categories.clear();
        only_read = false;
        continue;
      }
      if (uri == "message:IsRead") {
        item.message.read = first(update, "IsRead")->text == "true";
        continue;
      }
      only_read = false;
      if (uri == "item:MimeContent") {
        // A message's whole content written anew, as a draft's is.
        auto mime = quillpost_platform::base64_decode(first(update, "MimeContent")->text, true);
        if (!mime) return operation_reply(op, error(op, "ErrorInvalidRequest"));
        item.message.mime = *mime;
        // Subject and message id are read again from the new headers, as FindItem compares these
        // fields and not the content.
        item.message.subject = header_value(*mime, "Subject");
        item.message.message_id = header_value(*mime, "Message-ID");
      } else if (uri == "item:Importance") {
        item.message.importance = first(update, "Importance")->text;
      } else if (uri == "message:IsReadReceiptRequested") {
        item.message.read_receipt = first(update, "IsReadReceiptRequested")->text == "true";
      } else if (uri == "message:IsDeliveryReceiptRequested") {
        item.message.delivery_receipt = first(update, "IsDeliveryReceiptRequested")->text == "true";
      } else if (uri == "message:BccRecipients") {
        item.message.bcc.clear();
        for (const Element* address : all(update, "EmailAddress")) item.message.bcc.push_back(address->text);
      } else if (uri == "item:Flag") {
        item.message.flagged = first(update, "FlagStatus")->text == "Flagged";
      } else if (uri == "item:Categories") {
        item.message.categories.clear();
        for (const Element* c : all(update, "String")) item.message.categories.push_back(c->text);
      } else if (const Element* extended = child(update, "ExtendedFieldURI")) {
        const std::string name = attr(extended, "PropertyName");
        // A property without a name is identified by its tag. It is taken as the verb here, so its
        // value has to be a whole number.
        if (name.empty()) {
          item.message.verb = std::stoi(first(update, "Value")->text);
        } else {
          item.message.properties[name] = first(update, "Value")->text;
          // The server renders an appointment from its new fields: here, the text written with them.
          if (name == "Canonical" && item.message.kind == "CalendarItem")
            item.message.mime = s.drop_on_save ? s.without_dropped(first(update, "Value")->text)
                                               : first(update, "Value")->text;
        }
      } else if (uri == "item:Subject") {
        item.message.subject = first(update, "Subject")->text;
      }
    }
    // Even a changed read flag gives a new key. A client has to carry on with the key in the
    // answer, or its next update will conflict.
    item.change_key = s.new_key();
    s.record(item.folder, only_read ? "ReadFlagChange" : "Update", item.id);
    messages +=
        ok(op, fmt::format("<m:Items><t:Message><t:ItemId Id=\"{}\" ChangeKey=\"{}\"/></t:Message></m:Items>",
                           esc(item.id), esc(item.change_key)));
  }
  return operation_reply(op, messages);
}

Response FakeEws::State::move_or_copy_item(const fake_https::Request& /*request*/, const Element& operation,
                                           const std::string& op) {
  State& s = *this;
  std::string target = s.folder_of(*child(operation, "ToFolderId"));
  std::string messages;
  for (const Element* id : all(*child(operation, "ItemIds"), "ItemId")) {
    auto found = s.items.find(attr(id, "Id"));
    // An unknown item and an unknown target folder get the same error. Either leaves the budget
    // for moves untouched.
    if (found == s.items.end() || !s.folders.contains(target)) {
      messages += error(op, "ErrorItemNotFound");
      continue;
    }
    if (op == "MoveItem" && s.move_budget) {
      if (*s.move_budget == 0) {
        messages += error(op, "ErrorMoveCopyFailed");
        continue;
      }
      --*s.move_budget;
    }
    // Copied before the erase below ends the iterator. The copy gets a new id for a move as well,
    // so an item never changes folder under its old id: a sync of the source shows a Delete, one
    // of the target a Create.
    Item copy = found->second;
    copy.id = s.new_id("I");
    copy.change_key = s.new_key();
    copy.folder = target;
    if (op == "MoveItem") {
      s.record(found->second.folder, "Delete", found->second.id);
      s.items.erase(found);
    }
    s.record(target, "Create", copy.id);
    messages +=
        ok(op, fmt::format("<m:Items><t:Message><t:ItemId Id=\"{}\" ChangeKey=\"{}\"/></t:Message></m:Items>",
                           esc(copy.id), esc(copy.change_key)));
    s.items.emplace(copy.id, copy);
  }
  return operation_reply(op, messages);
}

Response FakeEws::State::delete_item(const fake_https::Request& /*request*/, const Element& operation,
                                     const std::string& op) {
  State& s = *this;
  std::string messages;
  for (const Element* id : all(*child(operation, "ItemIds"), "ItemId")) {
    if (auto occurrence = s.occurrences.find(attr(id, "Id")); occurrence != s.occurrences.end()) {
      // A deleted occurrence stays in the map with its mark, so that a second delete finds it gone
      // and GetItem can answer that it was deleted from its series.
      if (occurrence->second.deleted || attr(id, "ChangeKey") != occurrence->second.change_key) {
        messages += error(op, occurrence->second.deleted ? "ErrorItemNotFound" : "ErrorIrresolvableConflict");
        continue;
      }
      occurrence->second.deleted = true;
      s.touch_master(occurrence->second.master);
      messages += ok(op, "");
      continue;
    }
    Item* found = s.item_named(id, op, messages);
    if (found == nullptr) continue;
    s.record(found->folder, "Delete", found->id);
    if (attr(&operation, "DeleteType") == "MoveToDeletedItems") {
      // The copy in Deleted Items is a new item with a new id, though its change key stays the
      // same. Other delete types remove the item for good.
      Item moved = *found;
      moved.id = s.new_id("I");
      moved.folder = s.distinguished("deleteditems");
      s.record(moved.folder, "Create", moved.id);
      s.items.emplace(moved.id, moved);
    }
    s.items.erase(attr(id, "Id"));
    messages += ok(op, "");
  }
  return operation_reply(op, messages);
}

// A task in SavedItemFolderId, with its fields and extended properties as sent.
Response FakeEws::State::create_task(const Element& operation, const std::string& op, const Element& task) {
  State& s = *this;
  std::string folder = s.folder_of(*child(operation, "SavedItemFolderId"));
  if (!s.folders.contains(folder)) return operation_reply(op, error(op, "ErrorFolderNotFound"));
  Message fields;
  fields.kind = "Task";
  // Each child element becomes a field under its own name, known or not. The extended properties
  // are kept apart by property name, so a later FindItem can search by them.
  for (const Element& field : task.children) {
    if (field.name == "ExtendedProperty") {
      fields.properties[attr(child(field, "ExtendedFieldURI"), "PropertyName")] = first(field, "Value")->text;
    } else {
      fields.fields[field.name] = field.text;
    }
  }
  Item item{s.new_id("T"), s.new_key(), folder, fields};
  s.record(folder, "Create", item.id);
  // Written before the item is moved into the map, after which its id and key can no longer be
  // read from here. The other create methods keep to the same order.
  std::string reply =
      ok(op, fmt::format("<m:Items><t:Task><t:ItemId Id=\"{}\" ChangeKey=\"{}\"/></t:Task></m:Items>",
                         esc(item.id), esc(item.change_key)));
  s.items.emplace(item.id, std::move(item));
  return operation_reply(op, reply);
}

// A contact in SavedItemFolderId: its fields, extended properties, e-mail addresses, phone numbers and
// postal addresses as sent.
Response FakeEws::State::create_contact(const Element& operation, const std::string& op,
                                        const Element& contact) {
  State& s = *this;
  std::string folder = s.folder_of(*child(operation, "SavedItemFolderId"));
  if (!s.folders.contains(folder)) return operation_reply(op, error(op, "ErrorFolderNotFound"));
  Message fields;
  fields.kind = "Contact";
  for (const Element& field : contact.children) {
    if (field.name == "ExtendedProperty") {
      fields.properties[attr(child(field, "ExtendedFieldURI"), "PropertyName")] = first(field, "Value")->text;
    } else if (field.name == "EmailAddresses" || field.name == "PhoneNumbers") {
      auto& values = field.name == "EmailAddresses" ? fields.emails : fields.phones;
      for (const Element& entry : field.children) {
        // An entry sent without text isn't stored, so it is later missing from the answer instead
        // of empty. Postal address parts follow the same rule, and an address with no filled part
        // isn't created.
        if (!entry.text.empty()) values[attr(&entry, "Key")] = entry.text;
      }
    } else if (field.name == "PhysicalAddresses") {
      for (const Element& entry : field.children) {
        for (const Element& part : entry.children) {
          if (!part.text.empty()) fields.addresses[attr(&entry, "Key")][part.name] = part.text;
        }
      }
    } else {
      fields.fields[field.name] = field.text;
    }
  }
  Item item{s.new_id("C"), s.new_key(), folder, fields};
  s.record(folder, "Create", item.id);
  std::string reply =
      ok(op, fmt::format("<m:Items><t:Contact><t:ItemId Id=\"{}\" ChangeKey=\"{}\"/></t:Contact></m:Items>",
                         esc(item.id), esc(item.change_key)));
  s.items.emplace(item.id, std::move(item));
  return operation_reply(op, reply);
}

// A calendar item in SavedItemFolderId from its MIME content (less the properties imports drop).
Response FakeEws::State::create_appointment(const Element& operation, const std::string& op,
                                            const Element& appointment) {
  State& s = *this;
  std::string folder = s.folder_of(*child(operation, "SavedItemFolderId"));
  auto mime = quillpost_platform::base64_decode(first(appointment, "MimeContent")->text, true);
  // Content that isn't valid base64 and an unknown folder get the same error, and nothing is
  // stored.
  if (!mime || !s.folders.contains(folder)) return operation_reply(op, error(op, "ErrorInvalidRequest"));
  Message fields;
  fields.kind = "CalendarItem";
  fields.mime = s.without_dropped(*mime);
  // The subject comes from its own element and not from the iCalendar text, so without it a text
  // search in FindItem matches this item on an empty subject.
  if (const Element* subject = child(appointment, "Subject")) fields.subject = subject->text;
  for (const Element* property : all(appointment, "ExtendedProperty")) {
    fields.properties[attr(child(*property, "ExtendedFieldURI"), "PropertyName")] =
        first(*property, "Value")->text;
  }
  Item item{s.new_id("A"), s.new_key(), folder, fields};
  s.record(folder, "Create", item.id);
  std::string reply =
      ok(op, fmt::format("<m:Items><t:CalendarItem><t:ItemId Id=\"{}\" ChangeKey=\"{}\"/></t:CalendarItem>"
                         "</m:Items>",
                         esc(item.id), esc(item.change_key)));
  s.items.emplace(item.id, std::move(item));
  return operation_reply(op, reply);
}

// An answer to a meeting invitation (accept, tentatively accept, decline), recorded with its comment; none
// when the request holds no answer.
std::optional<Response> FakeEws::State::answer_invitation(const Element& operation, const std::string& op) {
  State& s = *this;
  // The first of the three answers present in the request counts. The element's name is recorded
  // as the kind of answer, while the invitation itself stays as it was.
  for (const char* element : {"AcceptItem", "TentativelyAcceptItem", "DeclineItem"}) {
    const Element* answer = first(operation, element);
    if (answer == nullptr) continue;
    const Element* reference = child(*answer, "ReferenceItemId");
    auto found = s.items.find(attr(reference, "Id"));
    if (found == s.items.end()) return operation_reply(op, error(op, "ErrorItemNotFound"));
    if (attr(reference, "ChangeKey") != found->second.change_key)
      return operation_reply(op, error(op, "ErrorIrresolvableConflict"));
    InvitationAnswer recorded{element, found->first, found->second.change_key, std::nullopt};
    // With no Body the comment has no value, which keeps "no comment" apart from a comment that is
    // empty.
    if (const Element* comment = child(*answer, "Body")) recorded.comment = comment->text;
    s.answers.push_back(recorded);
    return operation_reply(op, ok(op, "<m:Items/>"));
  }
  return std::nullopt;
}

// A message from its MIME content: saved (a draft, with its extended properties, read state, flag and
// categories), or sent, with a copy kept when asked.
Response FakeEws::State::create_message(const Element& operation, const std::string& op,
                                        const std::string& disposition) {
  State& s = *this;
  const Element* message = first(operation, "Message");
  auto mime = quillpost_platform::base64_decode(first(*message, "MimeContent")->text, true);
  if (!mime) return operation_reply(op, error(op, "ErrorInvalidRequest"));
  Message fields;
  fields.mime = *mime;
  fields.subject = header_value(*mime, "Subject");
  fields.message_id = header_value(*mime, "Message-ID");
  // Importance, receipts and Bcc come from the request's elements and not from the MIME headers,
  // so a test can see that the client sent them separately.
  if (const Element* importance = child(*message, "Importance")) fields.importance = importance->text;
  if (const Element* read = child(*message, "IsReadReceiptRequested"))
    fields.read_receipt = read->text == "true";
  if (const Element* delivery = child(*message, "IsDeliveryReceiptRequested"))
    fields.delivery_receipt = delivery->text == "true";
  if (const Element* bcc = child(*message, "BccRecipients")) {
    for (const Element* address : all(*bcc, "EmailAddress")) fields.bcc.push_back(address->text);
  }
  if (disposition == "SaveOnly") {
    std::string folder = s.folder_of(*child(operation, "SavedItemFolderId"));
    // Saved messages begin as read drafts. The message flags, and after them IsRead, may change
    // that.
    fields.draft = true;
    fields.read = true;
    for (const Element* property : all(*message, "ExtendedProperty")) {
      const Element* uri = child(*property, "ExtendedFieldURI");
      const std::string value = first(*property, "Value")->text;
      // The fingerprint is stored twice: in its own field, which FindItem compares for this name,
      // and among the properties, from which it is answered.
      if (attr(uri, "PropertyName") == "Fingerprint") fields.fingerprint = value;
      if (!attr(uri, "PropertyName").empty()) fields.properties[attr(uri, "PropertyName")] = value;
      if (attr(uri, "PropertyTag") == "0x1081") fields.verb = std::stoi(value);
      // The message flags of an item made: read (1) and unsent (8), MS-OXCMSG PidTagMessageFlags.
      if (attr(uri, "PropertyTag") == "0x0E07") {
        // The value is a sum of bits: "9" makes a read draft, "8" an unread draft, "1" a read
        // message that is no draft and "0" an unread one.
        fields.read = (std::stoi(value) & 1) != 0;
        fields.draft = (std::stoi(value) & 8) != 0;
      }
      if (attr(uri, "PropertyTag") == "0x0E06") fields.received = value;
    }
    // Stands after the loop so that an explicit IsRead overrules the flags.
    if (const Element* read = child(*message, "IsRead")) fields.read = read->text == "true";
    if (const Element* status = first(*message, "FlagStatus")) fields.flagged = status->text == "Flagged";
    if (const Element* categories = child(*message, "Categories")) {
      for (const Element& c : categories->children) fields.categories.push_back(c.text);
    }
    Item item{s.new_id("I"), s.new_key(), folder, fields};
    s.record(folder, "Create", item.id);
    std::string reply =
        ok(op, fmt::format("<m:Items><t:Message><t:ItemId Id=\"{}\" ChangeKey=\"{}\"/></t:Message>"
                           "</m:Items>",
                           esc(item.id), esc(item.change_key)));
    s.items.emplace(item.id, std::move(item));
    return operation_reply(op, reply);
  }
  // The last field is the id of the draft that was sent. It is empty here because the message came
  // with the request; send_item fills it in.
  Sent sent{*mime,
            fields.bcc,
            disposition == "SendAndSaveCopy",
            fields.importance,
            fields.read_receipt,
            fields.delivery_receipt,
            ""};
  s.sent.push_back(sent);
  if (sent.saved) {
    // SendAndSaveCopy keeps the copy in SavedItemFolderId, or in Sent Items without one (EWS reference,
    // CreateItem's MessageDisposition).
    const Element* saved_folder = child(operation, "SavedItemFolderId");
    std::string folder = saved_folder != nullptr ? s.folder_of(*saved_folder) : s.distinguished("sentitems");
    // A copy of one's own sent message counts as read. It is logged as a "Create", so a sync of
    // its folder brings it to the client.
    fields.read = true;
    Item item{s.new_id("I"), s.new_key(), folder, fields};
    s.record(folder, "Create", item.id);
    s.items.emplace(item.id, std::move(item));
  }
  return operation_reply(op, ok(op, "<m:Items/>"));
}

Response FakeEws::State::create_item(const fake_https::Request& /*request*/, const Element& operation,
                                     const std::string& op) {
  const std::string disposition = attr(&operation, "MessageDisposition");
  // The kind is told by the first element found at any depth, and messages are what remains.
  // Answers to invitations must be picked out before create_message, which expects a Message
  // element that such a request doesn't have.
  if (const Element* task = first(operation, "Task")) return create_task(operation, op, *task);
  if (const Element* contact = first(operation, "Contact")) return create_contact(operation, op, *contact);
  if (const Element* appointment = first(operation, "CalendarItem"))
    return create_appointment(operation, op, *appointment);
  if (auto answered = answer_invitation(operation, op)) return std::move(*answered);
  return create_message(operation, op, disposition);
}

Response FakeEws::State::send_item(const fake_https::Request& /*request*/, const Element& operation,
                                   const std::string& op) {
  State& s = *this;
  // A saved message sent as it is; with SaveItemToFolder its copy goes to SavedItemFolderId, else to
  // Sent Items, and the draft itself leaves its folder.
  const bool save = attr(&operation, "SaveItemToFolder") == "true";
  const Element* saved_folder = child(operation, "SavedItemFolderId");
  std::string messages;
  for (const Element* id : all(*child(operation, "ItemIds"), "ItemId")) {
    // A folder for the copy contradicts a request not to keep one, so each item is refused and
    // nothing is sent.
    if (!save && saved_folder != nullptr) {
      messages += error(op, "ErrorInvalidSendItemSaveSettings");
      continue;
    }
    Item* found = s.item_named(id, op, messages);
    if (found == nullptr) continue;
    const Message& m = found->message;
    // Recorded while the item still exists, because m refers into the map and the erase below ends
    // it.
    s.sent.push_back(
        Sent{m.mime, m.bcc, save, m.importance, m.read_receipt, m.delivery_receipt, attr(id, "Id")});
    Item copy = *found;
    // The draft leaves its folder whether or not a copy is kept. The saved one gets a new id, so a
    // client can't find the sent message under the draft's id.
    s.record(copy.folder, "Delete", copy.id);
    s.items.erase(attr(id, "Id"));
    if (save) {
      copy.id = s.new_id("I");
      copy.change_key = s.new_key();
      copy.folder = saved_folder != nullptr ? s.folder_of(*saved_folder) : s.distinguished("sentitems");
      copy.message.draft = false;
      s.record(copy.folder, "Create", copy.id);
      s.items.emplace(copy.id, std::move(copy));
    }
    messages += ok(op, "");
  }
  return operation_reply(op, messages);
}

Response FakeEws::State::create_folder(const fake_https::Request& /*request*/, const Element& operation,
                                       const std::string& op) {
  State& s = *this;
  std::string parent = s.folder_of(*child(operation, "ParentFolderId"));
  // The folder keeps the class the request gives it (none for a plain folder), so a test can see what was
  // sent.
  const Element* folder_class = first(operation, "FolderClass");
  std::string id =
      s.add_folder(parent, first(operation, "DisplayName")->text, folder_class ? folder_class->text : "", "");
  return operation_reply(op,
                         ok(op, fmt::format("<m:Folders><t:Folder><t:FolderId Id=\"{}\" ChangeKey=\"{}\"/>"
                                            "</t:Folder></m:Folders>",
                                            id, s.folders.at(id).change_key)));
}

Response FakeEws::State::update_folder(const fake_https::Request& /*request*/, const Element& operation,
                                       const std::string& op) {
  State& s = *this;
  const Element* id = first(operation, "FolderId");
  auto found = s.folders.find(attr(id, "Id"));
  if (found == s.folders.end()) return operation_reply(op, error(op, "ErrorFolderNotFound"));
  if (attr(id, "ChangeKey") != found->second.change_key)
    return operation_reply(op, error(op, "ErrorIrresolvableConflict"));
  // Only the display name is changed. The folder gets a new key that the answer doesn't contain,
  // so a client must read the folder again before another rename.
  found->second.name = first(operation, "DisplayName")->text;
  found->second.change_key = s.new_key();
  return operation_reply(op, ok(op, ""));
}

Response FakeEws::State::delete_folder(const fake_https::Request& /*request*/, const Element& operation,
                                       const std::string& op) {
  State& s = *this;
  auto found = s.folders.find(attr(first(operation, "FolderId"), "Id"));
  if (found == s.folders.end()) return operation_reply(op, error(op, "ErrorFolderNotFound"));
  // HardDelete takes the folder away; other delete types hang it under Deleted Items with its id,
  // name and class unchanged.
  if (attr(&operation, "DeleteType") == "HardDelete") {
    s.folders.erase(found);
  } else {
    found->second.parent = s.distinguished("deleteditems");
  }
  return operation_reply(op, ok(op, ""));
}

Response FakeEws::State::empty_folder(const fake_https::Request& /*request*/, const Element& operation,
                                      const std::string& op) {
  State& s = *this;
  std::string folder = attr(first(operation, "FolderId"), "Id");
  // Removes the items that lie directly in the folder and its direct subfolders, while the folder
  // itself remains. The ids of those subfolders stay in folder_order and are skipped by its
  // readers.
  std::erase_if(s.items, [&](const auto& entry) { return entry.second.folder == folder; });
  std::erase_if(s.folders, [&](const auto& entry) { return entry.second.parent == folder; });
  return operation_reply(op, ok(op, ""));
}

Response FakeEws::State::find_item(const fake_https::Request& /*request*/, const Element& operation,
                                   const std::string& op) {
  State& s = *this;
  std::string folder = s.folder_of(*child(operation, "ParentFolderIds"));
  const Element* view = child(operation, "IndexedPageItemView");
  std::size_t offset = std::stoul(attr(view, "Offset"));
  // The page is limited by the server as well as by the client. A client that asks for 100 while
  // the server gives 1 must go on from the returned offset and not from its own page size.
  std::size_t max = std::min(s.find_page_size, std::stoul(attr(view, "MaxEntriesReturned")));
  std::vector<const Item*> found;
  const Element* query = child(operation, "QueryString");
  for (const auto& [id, item] : s.items) {
    if (item.folder != folder) continue;
    // The query is a plain piece of the subject, with upper and lower case told apart. Without a
    // SortOrder the hits come in the order of their ids.
    if (query != nullptr && item.message.subject.find(query->text) == std::string::npos) continue;
    if (const Element* restriction = child(operation, "Restriction")) {
      const std::string value = attr(first(*restriction, "Constant"), "Value");
      const bool by_message_id =
          attr(first(*restriction, "FieldURI"), "FieldURI") == "message:InternetMessageId";
      const std::string property = attr(first(*restriction, "ExtendedFieldURI"), "PropertyName");
      // A named property other than the fingerprint is looked up among the item's properties, and
      // an item without it doesn't match. Else the value is compared with the message id or, for
      // any other restriction, with the fingerprint.
      if (!property.empty() && property != "Fingerprint") {
        auto held = item.message.properties.find(property);
        if (held == item.message.properties.end() || held->second != value) continue;
      } else if (value != (by_message_id ? item.message.message_id : item.message.fingerprint)) {
        continue;
      }
    }
    found.push_back(&item);
  }
  if (child(operation, "SortOrder") != nullptr) {
    // Newest first. The times are compared as text, which gives the right order only if they share
    // one format such as 2024-03-01T09:00:00Z. Being stable, the sort leaves items with equal
    // times in the order of their ids.
    std::stable_sort(found.begin(), found.end(),
                     [](const Item* a, const Item* b) { return a->message.received > b->message.received; });
  }
  std::string items;
  // With 1030 hits and a page of one, offset 0 ends at 1 and the total still says 1030. An offset
  // past the hits gives an empty page marked as the last.
  std::size_t end = std::min(found.size(), offset + max);
  for (std::size_t i = offset; i < end; ++i) {
    // An item with its id withheld is an empty element. It still takes a place on the page, so the
    // offsets don't shift.
    items += found[i]->message.id_withheld ? fmt::format("<t:{0}></t:{0}>", found[i]->message.kind)
                                           : s.item_xml(*found[i], false, false);
  }
  return operation_reply(
      op, ok(op, fmt::format("<m:RootFolder IndexedPagingOffset=\"{}\" TotalItemsInView=\"{}\" "
                             "IncludesLastItemInRange=\"{}\"><t:Items>{}</t:Items></m:RootFolder>",
                             end, found.size(), end >= found.size() ? "true" : "false", items)));
}

Response FakeEws::State::get_user_availability(const fake_https::Request& /*request*/,
                                               const Element& operation, const std::string& /*op*/) {
  State& s = *this;
  std::vector<std::string> asked;
  std::string responses;
  // There is one response per address in the order asked; as a response doesn't name its address,
  // that order is the only link between them. An address nobody has entered is answered as a
  // success without events.
  for (const Element* address : all(operation, "Address")) {
    asked.push_back(address->text);
    std::string lowered = address->text;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string events;
    if (auto found = s.availability.find(lowered); found != s.availability.end()) {
      for (const BusyTime& time : found->second) {
        events += fmt::format(
            "<t:CalendarEvent><t:StartTime>{}</t:StartTime><t:EndTime>{}</t:EndTime><t:BusyType>{}</"
            "t:BusyType>"
            "</t:CalendarEvent>",
            esc(time.start), esc(time.end), esc(time.busy_type));
      }
    }
    responses += fmt::format(
        "<m:FreeBusyResponse><m:ResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError"
        "</m:ResponseCode></m:ResponseMessage><m:FreeBusyView><t:FreeBusyViewType>Detailed</"
        "t:FreeBusyViewType>"
        "<t:MergedFreeBusy>0000</t:MergedFreeBusy><t:CalendarEventArray>{}</t:CalendarEventArray></"
        "m:FreeBusyView>"
        "</m:FreeBusyResponse>",
        events);
  }
  s.availability_requests.push_back(asked);
  // Built without operation_reply because the request element's name ends in "Request", and that
  // helper would name the answer GetUserAvailabilityRequestResponse. The out-of-office methods do
  // the same.
  return soap(
      200,
      fmt::format("<m:GetUserAvailabilityResponse xmlns:m=\"{}\" xmlns:t=\"{}\"><m:FreeBusyResponseArray>"
                  "{}</m:FreeBusyResponseArray></m:GetUserAvailabilityResponse>",
                  kMessages, kTypes, responses));
}

Response FakeEws::State::resolve_names(const fake_https::Request& /*request*/, const Element& operation,
                                       const std::string& op) {
  State& s = *this;
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  // Matches when the entry occurs anywhere in the name or the address, in any case: "ann" finds
  // "Joanna" as well.
  const std::string wanted = lower(child(operation, "UnresolvedEntry")->text);
  std::string resolutions;
  std::size_t count = 0;
  for (const Person& person : s.directory) {
    if (lower(person.name).find(wanted) == std::string::npos &&
        lower(person.email).find(wanted) == std::string::npos)
      continue;
    ++count;
    resolutions += "<t:Resolution>";
    if (person.mailbox) {
      resolutions += fmt::format(
          "<t:Mailbox><t:Name>{}</t:Name><t:EmailAddress>{}</t:EmailAddress><t:RoutingType>SMTP</"
          "t:RoutingType>"
          "<t:MailboxType>Mailbox</t:MailboxType></t:Mailbox>",
          esc(person.name), esc(person.email));
    }
    if (person.contact) {
      std::string phones;
      for (std::size_t i = 0; i < person.phones.size(); ++i) {
        // The first number is given as the business phone and what follows as a mobile phone.
        phones += fmt::format("<t:Entry Key=\"{}\">{}</t:Entry>", i == 0 ? "BusinessPhone" : "MobilePhone",
                              esc(person.phones[i]));
      }
      resolutions += fmt::format("<t:Contact><t:DisplayName>{}</t:DisplayName>", esc(person.name));
      if (!person.company.empty())
        resolutions += fmt::format("<t:CompanyName>{}</t:CompanyName>", esc(person.company));
      if (!phones.empty()) resolutions += "<t:PhoneNumbers>" + phones + "</t:PhoneNumbers>";
      resolutions += "</t:Contact>";
    }
    resolutions += "</t:Resolution>";
  }
  // No match is an error, one a success and several a warning that still carries the whole set, so
  // a client mustn't treat everything but Success as having no results.
  if (count == 0) return operation_reply(op, error(op, "ErrorNameResolutionNoResults"));
  const std::string set = fmt::format(
      "<m:ResolutionSet TotalItemsInView=\"{0}\" IncludesLastItemInRange=\"true\">{1}</m:ResolutionSet>",
      count, resolutions);
  if (count == 1) return operation_reply(op, ok(op, set));
  return operation_reply(
      op,
      fmt::format("<m:{0}ResponseMessage ResponseClass=\"Warning\"><m:MessageText>Multiple results were "
                  "found.</m:MessageText><m:ResponseCode>ErrorNameResolutionMultipleResults</m:ResponseCode>"
                  "{1}</m:{0}ResponseMessage>",
                  op, set));
}

Response FakeEws::State::get_user_oof_settings(const fake_https::Request& /*request*/,
                                               const Element& /*operation*/, const std::string& /*op*/) {
  State& s = *this;
  const Oof& oof = s.oof;
  std::string duration;
  // The period is answered only when a start is set. Out-of-office settings that aren't scheduled
  // have no Duration element.
  if (!oof.start.empty()) {
    duration = fmt::format("<t:Duration><t:StartTime>{}</t:StartTime><t:EndTime>{}</t:EndTime></t:Duration>",
                           oof.start, oof.end);
  }
  return soap(
      200,
      fmt::format("<m:GetUserOofSettingsResponse xmlns:m=\"{}\" xmlns:t=\"{}\"><m:ResponseMessage "
                  "ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode></m:ResponseMessage>"
                  "<t:OofSettings><t:OofState>{}</t:OofState><t:ExternalAudience>All</t:ExternalAudience>"
                  "{}<t:InternalReply><t:Message>{}</t:Message></t:InternalReply></t:OofSettings>"
                  "</m:GetUserOofSettingsResponse>",
                  kMessages, kTypes, oof.state, duration, esc(oof.message)));
}

Response FakeEws::State::set_user_oof_settings(const fake_https::Request& /*request*/,
                                               const Element& operation, const std::string& /*op*/) {
  State& s = *this;
  // Starts from empty settings, so a request without a period clears the one set before. The
  // stored settings are replaced only after the request has been read in full.
  Oof oof;
  oof.state = first(operation, "OofState")->text;
  if (const Element* start = first(operation, "StartTime")) oof.start = start->text;
  if (const Element* end = first(operation, "EndTime")) oof.end = end->text;
  oof.message = first(*first(operation, "InternalReply"), "Message")->text;
  s.oof = oof;
  return soap(200,
              fmt::format("<m:SetUserOofSettingsResponse xmlns:m=\"{}\"><m:ResponseMessage ResponseClass="
                          "\"Success\"><m:ResponseCode>NoError</m:ResponseCode></m:ResponseMessage>"
                          "</m:SetUserOofSettingsResponse>",
                          kMessages));
}

fake_https::Response FakeEws::answer(const fake_https::Request& request) {
  // Held for the whole request, so operations run one at a time and the methods called from here
  // see a state nobody else changes.
  std::lock_guard lock(mutex_);
  State& s = *state_;
  // Basic and NTLM both sign in, unless the server takes NTLM only.
  const std::string authorization = request.header("Authorization").value_or("");
  // A request without the header goes this way only on a connection already signed in. On a new
  // connection it fails the Basic comparison below and is offered both ways to sign in.
  if (s.ntlm_only || authorization.starts_with("NTLM ") ||
      (authorization.empty() && s.ntlm_signed_in[request.connection])) {
    if (auto refused = ntlm_sign_in(request)) return std::move(*refused);
  } else if (authorization != "Basic " + quillpost_platform::base64_encode(s.user + ":" + s.password)) {
    return Response::text(401, "sign in")
        .header("WWW-Authenticate", "Basic realm=\"example.test\"")
        .header("WWW-Authenticate", "NTLM");
  }
  // The scripted failures come after the sign-in, so requests that were refused don't count
  // towards them. A reset leaves "reset" in operations, where no operation name is known yet.
  if (s.resets > 0) {
    --s.resets;
    s.operations.push_back("reset");
    Response cut = Response::text(200, std::string(64, ' '));
    cut.reset_after = 0;
    return cut;
  }
  if (s.unavailable > 0) {
    --s.unavailable;
    return Response::retry_after(503, s.retry_after);
  }
  auto parsed = quillpost_net::xml::parse_document(request.body);
  if (!parsed) return Response::text(400, "bad request");
  const Element* body = child(*parsed, "Body");
  if (body == nullptr || body->children.empty()) return Response::text(400, "bad request");
  // The first element in the SOAP body is the operation, and its name selects the method.
  // References into the parsed document are used until the answer is built, so the document has to
  // live until then.
  const Element& operation = body->children.front();
  const std::string op = operation.name;
  // Recorded before the busy and order checks, so operations shows each attempt, also one that is
  // refused without effect. handle needs the entry to recognise the operation.
  s.operations.push_back(op);
  s.last_requests[op] = request.body;
  if (s.busy > 0) {
    --s.busy;
    // Being busy is a SOAP fault with status 500, not a response message. The back-off time is
    // part of its detail, from which a client can tell how long to wait.
    return soap(
        500, fmt::format("<s:Fault><faultcode>s:Server</faultcode><faultstring>busy</faultstring><detail>"
                         "<e:ResponseCode xmlns:e=\"{0}\">ErrorServerBusy</e:ResponseCode><e:MessageXml "
                         "xmlns:e=\"{0}\"><t:Value xmlns:t=\"{1}\" Name=\"BackOffMilliseconds\">{2}</t:Value>"
                         "</e:MessageXml></detail></s:Fault>",
                         kErrors, kTypes, s.back_off));
  }
  // As Exchange does, a request whose elements stand out of the schema's order is refused before anything
  // is done.
  if (auto fault = ews_schema::order_fault(operation)) {
    return soap(500, fmt::format("<s:Fault><faultcode xmlns:a=\"{0}\">a:ErrorSchemaValidation</faultcode>"
                                 "<faultstring xml:lang=\"en-US\">The request failed schema validation: {2}"
                                 "</faultstring><detail><e:ResponseCode xmlns:e=\"{1}\">ErrorSchemaValidation"
                                 "</e:ResponseCode><e:Message xmlns:e=\"{1}\">The request failed schema "
                                 "validation.</e:Message><t:MessageXml xmlns:t=\"{0}\"><t:Violation>{2}"
                                 "</t:Violation></t:MessageXml></detail></s:Fault>",
                                 kTypes, kErrors, esc(*fault)));
  }

  using Operation = Response (State::*)(const fake_https::Request&, const Element&, const std::string&);
  // Built once, at the first request that gets this far. Moving and copying share a method that
  // tells them apart by op. The keys are the element names in the request's body, which is why
  // some end in "Request".
  static const std::map<std::string, Operation, std::less<>> kOperations = {
      {"GetFolder", &State::get_folder},
      {"FindFolder", &State::find_folder},
      {"SyncFolderItems", &State::sync_folder_items},
      {"GetItem", &State::get_item},
      {"UpdateItem", &State::update_item},
      {"MoveItem", &State::move_or_copy_item},
      {"CopyItem", &State::move_or_copy_item},
      {"DeleteItem", &State::delete_item},
      {"CreateItem", &State::create_item},
      {"SendItem", &State::send_item},
      {"CreateFolder", &State::create_folder},
      {"UpdateFolder", &State::update_folder},
      {"DeleteFolder", &State::delete_folder},
      {"EmptyFolder", &State::empty_folder},
      {"FindItem", &State::find_item},
      {"GetUserAvailabilityRequest", &State::get_user_availability},
      {"ResolveNames", &State::resolve_names},
      {"GetUserOofSettingsRequest", &State::get_user_oof_settings},
      {"SetUserOofSettingsRequest", &State::set_user_oof_settings},
  };
  if (auto found = kOperations.find(op); found != kOperations.end())
    return (s.*found->second)(request, operation, op);
  // An operation outside the table gets an error in the usual reply form with status 200, and
  // changes nothing.
  return operation_reply(op, error(op, "ErrorInvalidOperation"));
}

}  // namespace quillpost_test_support
