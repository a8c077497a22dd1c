// Contacts in Exchange's terms: the Contact fields written from a vCard, the vCard read back from a
// Contact item (merged into the card the program stored on it), and the people of a directory answer.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillpost_ews/contact_xml.hpp"
#include "quillpost_ews/xml.hpp"

#include "ews_test_support.hpp"

namespace {

using quillpost_contracts::provider::ProviderError;
using quillpost_ews::testing::contains;
using quillpost_ews::testing::detail;
using quillpost_ews::xml::XmlElement;

// Supplies the lines a card needs to parse, with UID u-1 and the name Ann Lee, so a test writes
// just the properties it is about, each ending with CRLF. A text that does not parse fails the
// test, which then continues with an empty card.
quillpost_vcard::VCard card(const std::string& lines) {
  auto parsed = quillpost_vcard::parse_vcard("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u-1\r\nFN:Ann Lee\r\n" +
                                             lines + "END:VCARD\r\n");
  EXPECT_TRUE(parsed) << detail(parsed.error());
  return parsed ? *parsed : quillpost_vcard::VCard{};
}

// The Contact element of a reply holding `inner` inside a Contact element.
XmlElement contact_item(const std::string& inner) {
  // The fragment passes through the library's own envelope and response parser, so the tests hand
  // over a parsed element instead of one assembled by hand. ADD_FAILURE stands in for ASSERT,
  // which cannot leave a function that returns a value.
  auto envelope = quillpost_ews::xml::parse_soap_response(
      quillpost_ews::xml::soap_envelope("<t:Contact>" + inner + "</t:Contact>"));
  if (!envelope) {
    ADD_FAILURE() << detail(envelope.error());
    return {};
  }
  auto found = quillpost_ews::xml::collect_descendants(*envelope, "Contact");
  // Exactly one is wanted: a second Contact nested in inner would leave it open which element the
  // test reads.
  if (found.size() != 1) {
    ADD_FAILURE() << found.size() << " Contact elements";
    return {};
  }
  // Returned as a copy, because the pointer leads into envelope, which ends with this function.
  return *found.front();
}

// The value is escaped, as a stored card may hold an ampersand or angle bracket; the name is
// inserted as it is. The property set id is the same one the calendar tests expect.
std::string property(const std::string& name, const std::string& value) {
  return "<t:ExtendedProperty><t:ExtendedFieldURI PropertySetId=\"b1521919-a935-4f0f-9bdc-61173429518e\" "
         "PropertyName=\"" +
         name + "\" PropertyType=\"String\"/><t:Value>" + quillpost_ews::xml::escape_xml_text(value) +
         "</t:Value></t:ExtendedProperty>";
}

// The least an item needs to be read: contact_to_vcard refuses one without an ItemId.
constexpr const char* kId = "<t:ItemId Id=\"AAMk1\" ChangeKey=\"ck1\"/>";

TEST(EwsContactXml, WritesNineFieldsInExchangeOrder) {
  // The middle name Q has no field in the expected list. The two e-mails are numbered by position
  // and the work label is dropped. The vCard escape for a line break in NOTE becomes a real one,
  // while the ampersand and the angle brackets are escaped for XML.
  auto fields = quillpost_ews::xml::contact_item_xml(
      card("N:Lee;Ann;Q;;\r\nORG:Acme & Co\r\nTITLE:Chief <of> things\r\nNOTE:line one\\nline two\r\n"
           "EMAIL;TYPE=work:ann@acme.test\r\nEMAIL:ann@home.test\r\n"));
  ASSERT_TRUE(fields) << detail(fields.error());
  const std::vector<quillpost_ews::xml::ContactField> expected = {
      {"item:Body", "<t:Body BodyType=\"Text\">line one\nline two</t:Body>"},
      {"contacts:DisplayName", "<t:DisplayName>Ann Lee</t:DisplayName>"},
      {"contacts:GivenName", "<t:GivenName>Ann</t:GivenName>"},
      {"contacts:CompanyName", "<t:CompanyName>Acme &amp; Co</t:CompanyName>"},
      {"contacts:EmailAddresses",
       "<t:EmailAddresses><t:Entry Key=\"EmailAddress1\">ann@acme.test</t:Entry><t:Entry "
       "Key=\"EmailAddress2\">ann@home.test</t:Entry></t:EmailAddresses>"},
      {"contacts:PhysicalAddresses", "<t:PhysicalAddresses></t:PhysicalAddresses>"},
      {"contacts:PhoneNumbers", "<t:PhoneNumbers></t:PhoneNumbers>"},
      {"contacts:JobTitle", "<t:JobTitle>Chief &lt;of&gt; things</t:JobTitle>"},
      {"contacts:Surname", "<t:Surname>Lee</t:Surname>"},
  };
  // Compares the order of the fields too. Addresses and phones, which this card lacks, are still
  // expected, as empty elements.
  EXPECT_EQ(*fields, expected);

  // Characters XML forbids never reach a request.
  auto control = quillpost_ews::xml::contact_field_xml(card("NOTE:a\x01z\r\n"), "item:Body");
  ASSERT_TRUE(control);
  // U+0001 may not appear in XML 1.0 and comes out as U+FFFD, the three bytes EF BF BD, with its
  // neighbours untouched. The letter z also ends the hex escape in both literals; a letter from a
  // to f in its place would be read as part of the escape.
  EXPECT_EQ(*control, "<t:Body BodyType=\"Text\">a\xEF\xBF\xBDz</t:Body>");

  // A URI outside the nine is refused rather than answered with an empty element.
  auto missing = quillpost_ews::xml::contact_field_xml(card(""), "contacts:Birthday");
  ASSERT_FALSE(missing);
  EXPECT_EQ(detail(missing.error()), "Missing contact field");
}

// E-mails, phones and addresses go to named slots, and a card with more than fit is refused, not
// cut short. An ADR value runs box, extended, street, city, region, postcode, country. The first
// three, without the empty ones, are joined by a line break into Street, so "PO Box 9;;Main" gives
// two lines. Country is written ahead of the postcode, the reverse of the vCard order, and
// components that a short value lacks come out empty.
TEST(EwsContactXml, IndexedSlotsAndTheirLimits) {
  struct Case {
    const char* name;
    std::string lines;
    std::string field_uri;
    std::string expected;  // the field's element, or the refusal
  };
  // One more than the three slots. The first row adds three mobiles, which is over the phone limit
  // as well, and expects the e-mail message, so it fixes the order of the checks.
  const std::string four_emails = "EMAIL:a@x.test\r\nEMAIL:b@x.test\r\nEMAIL:c@x.test\r\nEMAIL:d@x.test\r\n";
  // Mobiles try MobilePhone, then OtherTelephone; home phones have two slots. Work, fax and
  // unlabelled phones fill BusinessPhone, BusinessPhone2, BusinessFax, OtherTelephone and Pager by
  // position, so phone 3 of type work lands in BusinessFax and the fax in OtherTelephone. That
  // slot is shared: four unlabelled phones use it up, the first mobile still gets MobilePhone, and
  // the second is refused. A phone that is both HOME and CELL counts as a mobile, and types match
  // in either letter case.
  const Case cases[] = {
      {"four e-mails refused before the phones are looked at",
       four_emails + "TEL;TYPE=cell:1\r\nTEL;TYPE=cell:2\r\nTEL;TYPE=cell:3\r\n", "contacts:EmailAddresses",
       "Exchange contacts support at most three email addresses"},
      {"two mobiles take the mobile and the other slot", "TEL;TYPE=cell:1\r\nTEL;TYPE=\"CELL,VOICE\":2\r\n",
       "contacts:PhoneNumbers",
       "<t:PhoneNumbers><t:Entry Key=\"MobilePhone\">1</t:Entry><t:Entry Key=\"OtherTelephone\">2</t:Entry>"
       "</t:PhoneNumbers>"},
      {"a third mobile is refused", "TEL;TYPE=cell:1\r\nTEL;TYPE=cell:2\r\nTEL;TYPE=cell:3\r\n",
       "contacts:PhoneNumbers", "Too many phone numbers for this Exchange contact type"},
      {"CELL is tested before HOME", "TEL;TYPE=\"HOME,CELL\":5\r\nTEL;TYPE=home:6\r\nTEL;TYPE=HOME:7\r\n",
       "contacts:PhoneNumbers",
       "<t:PhoneNumbers><t:Entry Key=\"MobilePhone\">5</t:Entry><t:Entry Key=\"HomePhone\">6</t:Entry>"
       "<t:Entry Key=\"HomePhone2\">7</t:Entry></t:PhoneNumbers>"},
      {"work and unlabelled phones fill five slots in order",
       "TEL;TYPE=work:1\r\nTEL:2\r\nTEL;TYPE=work:3\r\nTEL;TYPE=fax:4\r\nTEL:5\r\n", "contacts:PhoneNumbers",
       "<t:PhoneNumbers><t:Entry Key=\"BusinessPhone\">1</t:Entry><t:Entry Key=\"BusinessPhone2\">2</t:Entry>"
       "<t:Entry Key=\"BusinessFax\">3</t:Entry><t:Entry Key=\"OtherTelephone\">4</t:Entry>"
       "<t:Entry Key=\"Pager\">5</t:Entry></t:PhoneNumbers>"},
      {"work phones that took the other slot leave one mobile",
       "TEL:1\r\nTEL:2\r\nTEL:3\r\nTEL:4\r\nTEL;TYPE=cell:5\r\nTEL;TYPE=cell:6\r\n", "contacts:PhoneNumbers",
       "Too many phone numbers for this Exchange contact type"},
      {"a sixth work phone is refused", "TEL:1\r\nTEL:2\r\nTEL:3\r\nTEL:4\r\nTEL:5\r\nTEL:6\r\n",
       "contacts:PhoneNumbers", "Too many phone numbers for this Exchange contact type"},
      {"home, work and other addresses",
       "ADR;TYPE=home:;;1 Home Rd;Town;;;\r\nADR;TYPE=WORK:;;2 Work St;City;;;\r\nADR:;;3 Other Way;;;;\r\n",
       "contacts:PhysicalAddresses",
       "<t:PhysicalAddresses><t:Entry Key=\"Home\"><t:Street>1 Home Rd</t:Street><t:City>Town</t:City>"
       "<t:State></t:State><t:CountryOrRegion></t:CountryOrRegion><t:PostalCode></t:PostalCode></t:Entry>"
       "<t:Entry Key=\"Business\"><t:Street>2 Work St</t:Street><t:City>City</t:City><t:State></t:State>"
       "<t:CountryOrRegion></t:CountryOrRegion><t:PostalCode></t:PostalCode></t:Entry><t:Entry Key=\"Other\">"
       "<t:Street>3 Other Way</t:Street><t:City></t:City><t:State></t:State><t:CountryOrRegion>"
       "</t:CountryOrRegion><t:PostalCode></t:PostalCode></t:Entry></t:PhysicalAddresses>"},
      {"two home addresses are refused", "ADR;TYPE=home:;;1;;;;\r\nADR;TYPE=HOME:;;2;;;;\r\n",
       "contacts:PhysicalAddresses", "Exchange allows one home, work and other address"},
      {"the first three components make the street",
       "ADR;TYPE=work:;Suite 5;1 Main St;Springfield;IL;62701;USA\r\n", "contacts:PhysicalAddresses",
       "<t:PhysicalAddresses><t:Entry Key=\"Business\"><t:Street>Suite 5\n1 Main "
       "St</t:Street><t:City>Springfield"
       "</t:City><t:State>IL</t:State><t:CountryOrRegion>USA</t:CountryOrRegion><t:PostalCode>62701"
       "</t:PostalCode></t:Entry></t:PhysicalAddresses>"},
      {"a short address value", "ADR:PO Box 9;;Main\r\n", "contacts:PhysicalAddresses",
       "<t:PhysicalAddresses><t:Entry Key=\"Other\"><t:Street>PO Box 9\nMain</t:Street><t:City></t:City>"
       "<t:State></t:State><t:CountryOrRegion></t:CountryOrRegion><t:PostalCode></t:PostalCode></t:Entry>"
       "</t:PhysicalAddresses>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = quillpost_ews::xml::contact_field_xml(card(c.lines), c.field_uri);
    // One comparison serves both outcomes: a row refused when it should be written, or the
    // reverse, shows the other text in the failure.
    EXPECT_EQ(written ? *written : detail(written.error()), c.expected);
  }
}

TEST(EwsContactXml, ReadsAContactItemAsAVCard) {
  struct Case {
    const char* name;
    std::string inner;
    // The first row's entry is an entire card in one string, so it also fixes the order of the
    // lines and that nothing stands between them.
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // In the first row the Subject yields to the display name. CR and LF in the body become one
  // escaped line break; the CR is a character reference because an XML parser reduces a literal CR
  // LF to LF. Phones map back by slot: HomePhone2 to HOME, MobilePhone to CELL, the others, even
  // the entry without a Key, to WORK. An empty phone stays as an empty TEL, while an empty e-mail
  // is dropped. The last row's stored card is set aside because its UID differs from the Uid
  // property.
  const Case cases[] = {
      {"every field",
       std::string(kId) + property("Uid", "u-9") +
           "<t:Subject>ignored</t:Subject><t:Body BodyType=\"Text\">a;b,c&#13;\n</t:Body>"
           "<t:DisplayName>Ann Lee</t:DisplayName><t:GivenName>Ann</t:GivenName><t:Surname>Lee</t:Surname>"
           "<t:CompanyName>Acme</t:CompanyName><t:JobTitle>Boss</t:JobTitle>"
           "<t:EmailAddresses><t:Entry Key=\"EmailAddress1\">ann@acme.test</t:Entry><t:Entry "
           "Key=\"EmailAddress2\"></t:Entry><t:Entry "
           "Key=\"EmailAddress3\">a@b.test</t:Entry></t:EmailAddresses>"
           "<t:PhoneNumbers><t:Entry Key=\"HomePhone2\">1</t:Entry><t:Entry Key=\"MobilePhone\">2</t:Entry>"
           "<t:Entry Key=\"BusinessFax\">3</t:Entry><t:Entry>4</t:Entry><t:Entry Key=\"Pager\"></t:Entry>"
           "</t:PhoneNumbers><t:PhysicalAddresses><t:Entry Key=\"Home\"><t:Street>1 Rd</t:Street>"
           "<t:City>Town</t:City><t:PostalCode>99</t:PostalCode></t:Entry><t:Entry Key=\"Business\">"
           "<t:State>ST</t:State><t:CountryOrRegion>NL</t:CountryOrRegion></t:Entry><t:Entry>"
           "<t:Street>x;y</t:Street></t:Entry></t:PhysicalAddresses>",
       {"BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u-9\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nORG:Acme\r\nTITLE:Boss\r\n"
        "NOTE:a\\;b\\,c\\n\r\nEMAIL:ann@acme.test\r\nEMAIL:a@b.test\r\nTEL;TYPE=HOME:1\r\nTEL;TYPE=CELL:2\r\n"
        "TEL;TYPE=WORK:3\r\nTEL;TYPE=WORK:4\r\nTEL;TYPE=WORK:\r\nADR;TYPE=HOME:;;1 Rd;Town;;99;\r\n"
        "ADR;TYPE=WORK:;;;;ST;;NL\r\nADR;TYPE=OTHER:;;x\\;y;;;;\r\nEND:VCARD\r\n"},
       {"ignored"}},
      {"subject names a contact without display name",
       std::string(kId) + "<t:DisplayName></t:DisplayName><t:Subject>Acme Support</t:Subject>",
       {"FN:Acme Support\r\n", "N:;;;;\r\nORG:\r\nTITLE:\r\nNOTE:\r\nEND:VCARD"},
       {}},
      {"neither display name nor subject", kId, {"FN:Unnamed contact\r\n"}, {}},
      {"a stored card of another UID is ignored",
       std::string(kId) + property("Uid", "u-1") +
           property("Canonical",
                    "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:other"
                    "\r\nFN:Old\r\nX-KEPT:no\r\nEND:VCARD\r\n") +
           "<t:DisplayName>New</t:DisplayName>",
       {"UID:u-1\r\n", "FN:New\r\n"},
       {"X-KEPT", "Old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = quillpost_ews::xml::contact_to_vcard(contact_item(c.inner));
    ASSERT_TRUE(text) << detail(text.error());
    for (const auto& part : c.present) EXPECT_TRUE(contains(*text, part)) << part << "\n" << *text;
    for (const auto& part : c.absent) EXPECT_FALSE(contains(*text, part)) << part << "\n" << *text;
  }

  // Without a stored UID, the item id names the contact, the same way every time.
  auto first = quillpost_ews::xml::contact_to_vcard(contact_item(kId));
  ASSERT_TRUE(first);
  // The UID line is longer than a content line may be: read it unfolded.
  std::string unfolded = *first;
  // A fold is CRLF plus one space, three characters. Each pass removes one, so searching again
  // from the start comes to an end.
  for (auto fold = unfolded.find("\r\n "); fold != std::string::npos; fold = unfolded.find("\r\n "))
    unfolded.erase(fold, 3);
  const auto at = unfolded.find("UID:urn:quillpost:ews:");
  ASSERT_NE(at, std::string::npos);
  // 22 is the length of the prefix searched for above. With 64 digits after it the line has 86
  // characters, more than the 75 octets at which a vCard line is folded.
  const std::string hex = unfolded.substr(at + 22, unfolded.find("\r\n", at) - at - 22);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The derived UID has to be repeatable: if it varied between reads, the same item would look
  // like a new contact each time.
  EXPECT_EQ(*first, *quillpost_ews::xml::contact_to_vcard(contact_item(kId)));
  // Neither item has a field besides its id, so the difference must come from the UID. The second
  // has no ChangeKey, which reading does not require.
  EXPECT_NE(*first, *quillpost_ews::xml::contact_to_vcard(contact_item("<t:ItemId Id=\"AAMk2\"/>")));

  // A display name is not enough: without an ItemId the item is refused.
  auto no_id = quillpost_ews::xml::contact_to_vcard(contact_item("<t:DisplayName>x</t:DisplayName>"));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(detail(no_id.error()), "EWS response lacks ItemId");
  auto bad_stored = quillpost_ews::xml::contact_to_vcard(
      contact_item(std::string(kId) + property("Canonical", "not a card")));
  // A stored card that cannot be parsed refuses the whole item, unlike one that parses but belongs
  // to another UID, which is passed over.
  EXPECT_FALSE(bad_stored);
}

TEST(EwsContactXml, StoredCardKeepsWhatExchangeCannotHold) {
  // Filled with what the Contact fields below do not carry: a middle name and prefix, the fax
  // label, a phone given as a tel: URI, a birthday, a photo and a private property. The types are
  // in lower case, which the reader's own output is not, so a line's origin can be told from its
  // spelling.
  const std::string stored =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u-5\r\nFN:Ann Lee\r\nN:Lee;Ann;Quinn;Dr.;\r\n"
      "EMAIL;TYPE=work:ann@acme.test\r\nTEL;TYPE=fax:+1 555\r\nTEL;VALUE=uri:tel:+1 777\r\n"
      "ADR;TYPE=work:PO Box 4;Suite 5;1 Main St;Springfield;IL;62701;USA\r\nBDAY:19800229\r\n"
      "PHOTO:data:image/png;base64,iVBORw0KGgo=\r\nX-OWN:kept\r\nEND:VCARD\r\n";
  // The Exchange fields as a save of that card writes them.
  const std::string same_fields =
      "<t:DisplayName>Ann Lee</t:DisplayName><t:GivenName>Ann</t:GivenName><t:Surname>Lee</t:Surname>"
      "<t:EmailAddresses><t:Entry Key=\"EmailAddress1\">ann@acme.test</t:Entry></t:EmailAddresses>"
      "<t:PhoneNumbers><t:Entry Key=\"BusinessPhone\">+1 555</t:Entry><t:Entry Key=\"BusinessPhone2\">+1 777"
      "</t:Entry></t:PhoneNumbers><t:PhysicalAddresses><t:Entry Key=\"Business\"><t:Street>PO Box 4\nSuite "
      "5\n"
      "1 Main St</t:Street><t:City>Springfield</t:City><t:State>IL</t:State><t:CountryOrRegion>USA"
      "</t:CountryOrRegion><t:PostalCode>62701</t:PostalCode></t:Entry></t:PhysicalAddresses>";
  auto kept = quillpost_ews::xml::contact_to_vcard(
      contact_item(std::string(kId) + property("Uid", "u-5") + property("Canonical", stored) + same_fields));
  ASSERT_TRUE(kept) << detail(kept.error());
  // Equal to the last byte. The item holds +1 555 as BusinessPhone and +1 777 as BusinessPhone2,
  // the slots these two phones are written to, so they count as unchanged and the stored lines
  // stand, with fax label and URI form.
  EXPECT_EQ(*kept, stored);

  // What another client changed wins; the rest of the stored card stays.
  std::string changed_fields = same_fields;
  // 16 is the length of the opening tag plus Ann, so the closing tag stays in place.
  changed_fields.replace(changed_fields.find("<t:GivenName>Ann"), 16, "<t:GivenName>Anna");
  // The angle brackets tie the match to the entry's whole value; +1 555 is left as it was.
  changed_fields.replace(changed_fields.find(">+1 777<"), 8, ">+1 778<");
  auto merged = quillpost_ews::xml::contact_to_vcard(contact_item(
      std::string(kId) + property("Uid", "u-5") + property("Canonical", stored) + changed_fields));
  ASSERT_TRUE(merged) << detail(merged.error());
  // Merging works on whole properties. A new given name rewrites N and drops Quinn and the prefix;
  // one new phone rewrites the phones, so even the untouched +1 555 loses its fax type. TYPE=work
  // on the e-mail and the address still comes from the stored card, while TYPE=WORK is the
  // reader's own spelling.
  for (const char* part :
       {"N:Lee;Anna;;;\r\n", "EMAIL;TYPE=work:ann@acme.test\r\n", "TEL;TYPE=WORK:+1 778\r\n",
        "ADR;TYPE=work:PO Box 4;Suite 5;", "BDAY:19800229\r\n", "PHOTO:data:image/png", "X-OWN:kept\r\n"})
    EXPECT_TRUE(contains(*merged, part)) << part << "\n" << *merged;
  EXPECT_FALSE(contains(*merged, "Quinn"));
  EXPECT_FALSE(contains(*merged, "TYPE=fax"));
}

TEST(EwsContactXml, DirectoryEntriesOfAResolveNamesAnswer) {
  auto envelope = quillpost_ews::xml::parse_soap_response(quillpost_ews::xml::soap_envelope(
      "<m:ResolutionSet>"
      "<t:Resolution><t:Contact><t:DisplayName>No mailbox</t:DisplayName></t:Contact></t:Resolution>"
      "<t:Resolution><t:Mailbox><t:Name>Ann "
      "Lee</t:Name><t:EmailAddress>ann@acme.test</t:EmailAddress></t:Mailbox>"
      "<t:Contact><t:CompanyName>Acme</t:CompanyName><t:PhoneNumbers><t:Entry "
      "Key=\"BusinessPhone\">1</t:Entry>"
      "<t:Entry Key=\"MobilePhone\"></t:Entry></t:PhoneNumbers></t:Contact></t:Resolution>"
      "<t:Resolution><t:Mailbox><t:Name>Bo</t:Name></t:Mailbox><t:Contact/></t:Resolution>"
      "<t:Resolution><t:Mailbox/></t:Resolution>"
      "</m:ResolutionSet>"));
  ASSERT_TRUE(envelope);
  const auto resolutions = quillpost_ews::xml::collect_descendants(*envelope, "Resolution");
  // A view of resolutions, whose pointers lead into envelope, so both have to stay alive while
  // entries are read.
  std::span<const XmlElement* const> remaining(resolutions);
  using quillpost_contracts::support::DirectoryEntry;
  // Four resolutions give three entries, as the first has no Mailbox and is passed over. A mailbox
  // without an address still counts, and an empty phone is kept. The last member tells a Contact
  // without a company, which gives empty text, from a missing Contact, which gives no value.
  const std::vector<DirectoryEntry> expected = {
      {"Ann Lee", {"ann@acme.test"}, {"1", ""}, "Acme"},
      {"Bo", {""}, {}, ""},
      {"", {""}, {}, std::nullopt},
  };
  // Each call shortens remaining from the front and takes a resolution it passes over along with
  // the next entry; a call that finds none ends the loop.
  std::vector<DirectoryEntry> read;
  while (auto entry = quillpost_ews::xml::next_directory_entry(remaining)) read.push_back(*entry);
  EXPECT_EQ(read, expected);
  // Shows that the loop stopped because the input was used up and not at a resolution it could not
  // read.
  EXPECT_TRUE(remaining.empty());

  auto entries = quillpost_ews::xml::fragment_entries(
      "<t:PhysicalAddresses><t:Entry Key=\"Home\"><t:Street>1</t:Street></t:Entry><t:Entry "
      "Key=\"Other\"/></t:PhysicalAddresses>");
  ASSERT_TRUE(entries);
  // The self-closed second entry counts like one with content, and the t: prefix is accepted
  // although the fragment does not declare it.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].attribute("Key"), "Other");
  // An element that is not closed is a refusal, not an empty list.
  EXPECT_FALSE(quillpost_ews::xml::fragment_entries("<t:Entry>"));
}

}  // namespace
