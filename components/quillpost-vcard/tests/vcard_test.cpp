/*
 * Exercises reading, writing, merging and the recipient card through the library's public
 * functions. The usual path is to build a text with card, read it with parsed, and compare the
 * decoded fields, the kept property lines or the text from write_vcard. Several tests write a card
 * and read it again to show that its lines survive the round trip. Refusals are told apart by
 * their message text, so rewording one in the library breaks a test here.
 */
#include "quillpost_vcard/vcard.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quillpost_contracts/identity/fingerprint.hpp"

namespace {

using quillpost_contracts::provider::ProviderError;
using quillpost_vcard::apply_contact_to_vcard;
using quillpost_vcard::merge_server_vcard;
using quillpost_vcard::parse_vcard;
using quillpost_vcard::recipient_vcard;
using quillpost_vcard::VCard;
using quillpost_vcard::write_vcard;
using Labelled = quillpost_contracts::model::Labelled;

// Gives the detail text of a Protocol error; an error of another kind shows its code instead.
std::string message(const ProviderError& error) {
  const auto* p = std::get_if<ProviderError::Protocol>(&error.value);
  return p ? p->detail : std::string(error.code());
}

// Each line passed in must bring its own \r\n, because END:VCARD follows directly.
std::string card(std::string_view version, std::string_view lines) {
  return "BEGIN:VCARD\r\nVERSION:" + std::string(version) + "\r\n" + std::string(lines) + "END:VCARD\r\n";
}

// A failed read is recorded without stopping the test; the caller then goes on with an empty
// VCard, so its later checks may fail as well.
VCard parsed(const std::string& text) {
  auto read = parse_vcard(text);
  EXPECT_TRUE(read) << (read ? "" : message(read.error()));
  return read ? *read : VCard{};
}

// As Apple Contacts exports: 3.0, grouped properties with item labels, an inline photo, typed phones.
constexpr std::string_view kAppleCard =
    "BEGIN:VCARD\r\n"
    "VERSION:3.0\r\n"
    "PRODID:-//Apple Inc.//iPhone OS 17.0//EN\r\n"
    "N:Appleseed;Johnny;;;\r\n"
    "FN:Johnny Appleseed\r\n"
    "ORG:Example Inc.;\r\n"
    "EMAIL;type=INTERNET;type=WORK;type=pref:johnny@example.com\r\n"
    "item1.EMAIL;type=INTERNET:j@home.example\r\n"
    "item1.X-ABLabel:_$!<Other>!$_\r\n"
    "TEL;type=CELL;type=VOICE;type=pref:+1 (555) 010-0000\r\n"
    "TEL;TYPE=HOME:555-0101\r\n"
    "ADR;TYPE=HOME:;;1 Infinite Loop;Cupertino;CA;95014;USA\r\n"
    "NOTE:first line\\nsecond\\, with comma\r\n"
    "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8U\r\n"
    " HRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/\r\n"
    "UID:5A2F1B3C-0000-4000-8000-000000000001\r\n"
    "END:VCARD\r\n";

TEST(VCardReader, ReadsAnAppleThreeZeroCardIntoFourZeroForm) {
  const VCard c = parsed(std::string(kAppleCard));
  EXPECT_EQ(c.display_name, "Johnny Appleseed");
  EXPECT_EQ(c.family, "Appleseed");
  EXPECT_EQ(c.given, "Johnny");
  // ORG is unescaped as a whole rather than split, so the trailing semicolon stays.
  EXPECT_EQ(c.org, "Example Inc.;");
  EXPECT_EQ(c.notes, "first line\nsecond, with comma");
  EXPECT_EQ(c.uid, "5A2F1B3C-0000-4000-8000-000000000001");
  ASSERT_EQ(c.emails.size(), 2U);
  EXPECT_EQ(c.emails[0].label, "") << "type= in lower case gives no label";
  // This address comes from item1.EMAIL: a group in front does not hide the property.
  EXPECT_EQ(c.emails[1].value, "j@home.example");
  ASSERT_EQ(c.phones.size(), 2U);
  EXPECT_EQ(c.phones[1], (Labelled{"HOME", "555-0101"}));
  EXPECT_EQ(c.addresses.at(0).value, ";;1 Infinite Loop;Cupertino;CA;95014;USA");
  const std::string written = write_vcard(c);
  EXPECT_NE(written.find("VERSION:4.0\r\n"), std::string::npos);
  // The card is 3.0 and this line states no VALUE, so the upgrade adds VALUE=text at the end of
  // the head.
  EXPECT_NE(written.find("TEL;TYPE=HOME;VALUE=text:555-0101\r\n"), std::string::npos);
  // The text searched for is short enough to lie before the first fold; a longer piece of the data
  // would be broken by a line end and a blank.
  EXPECT_NE(written.find("PHOTO:data:image/jpeg;base64,/9j/4AAQ"), std::string::npos);
  // A line that fills no field keeps its group and its letter case.
  EXPECT_NE(written.find("item1.X-ABLabel:_$!<Other>!$_\r\n"), std::string::npos);
  // Written and read again, the lines stay the same.
  EXPECT_EQ(parsed(written).properties, c.properties);
}

// As older phones and Outlook export: 2.1 with bare parameters and quoted-printable UTF-8 values,
// including a soft line break and a Latin-1 value.
// A 3.0 inline picture, logo or sound becomes a data URI of the type its TYPE parameter names as written
// (JPEG when it names none), whatever that type and data are.
TEST(VCardReader, InlineMediaBecomesADataUriOfItsStatedType) {
  // The cases in turn: a quoted type, data that is not base64, the audio/ prefix for SOUND, a
  // grouped line without TYPE, which falls back to JPEG, and an empty TYPE, which is used as it is
  // and leaves "image/".
  const VCard c = parsed(card("3.0",
                              "FN:A\r\nPHOTO;ENCODING=b;TYPE=\"svg+xml\":PHN2Zz4=\r\n"
                              "LOGO;ENCODING=b;TYPE=PNG:not base64!\r\n"
                              "SOUND;ENCODING=b;TYPE=OGG:T2dnUw==\r\n"
                              "item2.PHOTO;ENCODING=B:/9j/\r\n"
                              "PHOTO;TYPE=;ENCODING=b:/9j/\r\n"));
  // The input has no UID, so the derived one is appended as the last line.
  EXPECT_EQ(
      c.properties,
      (std::vector<std::string>{
          "FN:A", "PHOTO:data:image/\"svg+xml\";base64,PHN2Zz4=", "LOGO:data:image/png;base64,not base64!",
          "SOUND:data:audio/ogg;base64,T2dnUw==", "PHOTO:data:image/jpeg;base64,/9j/",
          "PHOTO:data:image/;base64,/9j/", "UID:" + c.uid}));
}

TEST(VCardReader, FourZeroCardsAndTheirFieldRules) {
  // The fold before Doe has two blanks: the first marks the fold, the second is the space in "Jane
  // Doe". The empty UID: ahead of UID:u-1 must not count as a duplicate.
  const std::string text =
      card("4.0",
           "FN:Jane\r\n  Doe\r\nN:Doe;Jane;Q;Dr;Jr\r\nitem1.EMAIL;TYPE=work:jane@example.com\r\n"
           "TEL;VALUE=uri;TYPE=cell:tel:+1-555-0100\r\nNOTE:ends in backslash\\\r\n"
           "X-PARAM;X-Q=\"a:b\":value\r\nUID:\r\nUID:u-1\r\n");
  const VCard c = parsed(text);
  EXPECT_EQ(c.display_name, "Jane Doe");
  EXPECT_EQ(c.given, "Jane");
  EXPECT_EQ(c.emails.at(0), (Labelled{"work", "jane@example.com"}));
  // The label is found behind VALUE=uri, and the tel: prefix is dropped from the number only, not
  // from the kept line checked below.
  EXPECT_EQ(c.phones.at(0), (Labelled{"cell", "+1-555-0100"}));
  EXPECT_EQ(c.notes, "ends in backslash\\");
  EXPECT_EQ(c.uid, "u-1");
  // Positions count from FN at 0, as VERSION is not kept among the properties. The colon inside
  // the quotes must not end the head.
  EXPECT_EQ(c.properties.at(5), "X-PARAM;X-Q=\"a:b\":value");
  EXPECT_EQ(c.properties.at(3), "TEL;VALUE=uri;TYPE=cell:tel:+1-555-0100") << "4.0 lines are kept as read";

  const std::string minimal = "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:A\r\nEND:VCARD\r\n";
  const VCard m = parsed(minimal);
  // Without a UID the digest of the whole text stands in, so the expected value is computed from
  // exactly the bytes that were read.
  const std::string expected_uid =
      "urn:sha256:" + quillpost_contracts::identity::fingerprint_to_hex(
                          quillpost_contracts::identity::fingerprint_of(minimal));
  EXPECT_EQ(m.uid, expected_uid);
  EXPECT_EQ(m.properties, (std::vector<std::string>{"FN:A", "UID:" + expected_uid}));
  // The same lines with bare \n and no final line end still parse, but the digest sees other bytes
  // and the UID differs.
  EXPECT_NE(parsed("BEGIN:VCARD\nVERSION:4.0\nFN:A\nEND:VCARD").uid, m.uid);
}

TEST(VCardReader, Refusals) {
  // Each text is paired with the message it must give. The first one states its length because a
  // string made from the literal alone would end at the NUL, which is at index 30. Markers and
  // versions are compared exactly, so lower case or a trailing blank is refused. With FN:A
  // followed by an empty FN: the last one counts, hence the missing name.
  const std::pair<std::string, std::string_view> cases[] = {
      {std::string("BEGIN:VCARD\r\nVERSION:4.0\r\nFN:A\0B\r\nEND:VCARD\r\n", 36),
       "vCard contains a NUL byte"},
      {" BEGIN:VCARD\r\n", "Invalid folded vCard line"},
      {"begin:vcard\r\nVERSION:4.0\r\nFN:A\r\nend:vcard\r\n", "Expected one complete VCARD"},
      {"BEGIN:VCARD \r\nVERSION:4.0\r\nFN:A\r\nEND:VCARD\r\n", "Expected one complete VCARD"},
      {card("4.0", "FN:A\r\nNOTE\r\n"), "vCard property has no value separator"},
      {card("4.0", "FN:A\r\n") + card("4.0", "FN:B\r\n"), "Nested or multiple vCards are not supported"},
      // Of two faults the earlier line decides.
      {card("4.0", "FN:A\r\nEND:VCARD\r\nNOTE\r\n"), "Nested or multiple vCards are not supported"},
      {card("4.0", "FN:A\r\nUID:1\r\nUID:2\r\n"), "Duplicate contact UID"},
      {card("4.0", "VERSION:\r\nFN:A\r\n"), "Duplicate vCard version"},
      {card("4.0 ", "FN:A\r\n"), "Only vCard 3.0 and 4.0 are supported"},
      {"BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n", "Only vCard 3.0 and 4.0 are supported"},
      {card("2.1", "FN:A\r\nTEL;CELL:+49 170\r\n"), "Only vCard 3.0 and 4.0 are supported"},
      {card("4.0", "FN:A\r\nFN:\r\nUID:x\r\n"), "Contact formatted name is required"},
      {card("3.0", "FN:A\r\nNOTE;ENCODING=QUOTED-PRINTABLE:a=3Db\r\n"), "Unsupported vCard encoding"},
  };
  for (const auto& [text, expected] : cases) {
    auto read = parse_vcard(text);
    // Stops at the first text that is wrongly accepted, since read.error() below needs a failed
    // result.
    ASSERT_FALSE(read) << expected;
    EXPECT_EQ(message(read.error()), expected);
  }
}

TEST(VCardReader, NamesWithAGroupOrInLowerCaseReadAndWriteBack) {
  // The long line has 14 + 120 = 134 octets, so it is folded on writing and must be joined again
  // on reading.
  const VCard c = parsed(card("4.0", "fn:A\r\nitem1.EMAIL;TYPE=work:a@example.org\r\nX-Long-Name-2:" +
                                         std::string(120, 'v') + "\r\n"));
  EXPECT_EQ(c.display_name, "A");
  ASSERT_EQ(c.emails.size(), 1u);
  EXPECT_EQ(c.emails[0].value, "a@example.org");
  auto again = parse_vcard(write_vcard(c));
  ASSERT_TRUE(again) << message(again.error());
  EXPECT_EQ(again->emails.size(), 1u);
}

// Lines whose names no property has (empty, with a blank, with control characters, of carriage returns)
// are kept as read, and the card written from them reads back with the same lines.
TEST(VCardReader, LinesOfAnyNameAreKeptAndReadBack) {
  // EMAIL followed by a tab is not the name EMAIL, yet the line is kept. The run of 75 carriage
  // returns survives because a colon follows it; the reader drops them only at the end of a line.
  // In the last case the two returns are octets 75 and 76, right at the fold.
  for (const std::string& line :
       {std::string(":x"), std::string("X NOTE:x"), std::string(".EMAIL:x"), std::string("a.b.EMAIL:x"),
        std::string("X_NOTE;TYPE=work:x"), std::string("EMAIL\t;TYPE=work:x"), std::string("X\x01Y:v"),
        std::string(75, '\r') + ":", std::string(74, 'X') + "\r\rY:v"}) {
    SCOPED_TRACE(line.size());
    const VCard c = parsed(card("4.0", "FN:A\r\n" + line + "\r\nUID:u\r\n"));
    ASSERT_EQ(c.properties.size(), 3U);
    EXPECT_EQ(c.properties[1], line);
    auto again = parse_vcard(write_vcard(c));
    ASSERT_TRUE(again) << message(again.error());
    EXPECT_EQ(again->properties, c.properties);
  }
}

// The lines are set directly and have no colon, which works because write_vcard does not parse
// them. The limit leaves out the line end but counts the blank that opens a continuation, so 200
// octets split into 75, 74 and 51. In the last line the two-octet character would take octets 75
// and 76, so it moves whole to the next line.
TEST(VCardWriter, FoldsAtSeventyFiveOctetsWithoutSplittingCharacters) {
  VCard c;
  c.properties = {std::string(75, 'a'), std::string(76, 'b'), std::string(200, 'c'),
                  std::string(74, 'd') + "\xC3\xA9" + "e"};
  const std::string text = write_vcard(c);
  EXPECT_NE(text.find("\r\n" + std::string(75, 'a') + "\r\n"), std::string::npos);
  EXPECT_NE(text.find(std::string(75, 'b') + "\r\n b\r\n"), std::string::npos);
  EXPECT_NE(text.find(std::string(75, 'c') + "\r\n " + std::string(74, 'c') + "\r\n " + std::string(51, 'c') +
                      "\r\n"),
            std::string::npos);
  EXPECT_NE(text.find(std::string(74, 'd') + "\r\n \xC3\xA9" + "e\r\n"), std::string::npos);
}

// A carriage return inside a line is kept by the reader; the writer must not leave one at the end of a
// physical line, where the reader takes it for part of the line break.
TEST(VCardWriter, CarriageReturnsInsideALineSurviveTheFold) {
  struct Case {
    const char* what;
    std::string note;
  };
  // "NOTE:" takes 5 octets, so after 69 x the carriage return is octet 5 + 69 + 1 = 75. In the
  // last case it is octet 149: the first line holds 75, the continuation a blank and 74 more,
  // which makes it the 75th octet there.
  const Case cases[] = {
      {"a carriage return as the 75th octet", std::string(69, 'x') + "\ryyyy"},
      {"one as the 74th", std::string(68, 'x') + "\ryyyy"},
      {"one as the 76th", std::string(70, 'x') + "\ryyyy"},
      {"a run of three across the fold", std::string(68, 'x') + "\r\r\ryyyy"},
      {"one before a two-octet character at the fold", std::string(69, 'x') + "\r\xC3\xA9y"},
      {"one after a two-octet character at the fold", std::string(67, 'x') + "\xC3\xA9\ryy"},
      {"one as the 75th octet of a continuation line", std::string(143, 'x') + "\ryy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const VCard read = parsed(card("4.0", "FN:A\r\nNOTE:" + c.note + "\r\n"));
    ASSERT_EQ(read.notes, c.note);
    const std::string written = write_vcard(read);
    // Walks the physical lines, with end at the \r\n that closes each. A return left at the end of
    // a line would show as the character just before end.
    for (std::size_t start = 0, end; (end = written.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
      EXPECT_LE(end - start, 75u);
      EXPECT_NE(written[end - 1], '\r') << "a physical line ends in a carriage return";
    }
    auto again = parse_vcard(written);
    ASSERT_TRUE(again) << message(again.error());
    // Compares whole cards, so decoded fields and kept lines must both come back unchanged.
    EXPECT_EQ(*again, read);
  }
}

TEST(VCardMerge, EditorMergeReplacesChangedFieldsAndRefusesLossyEdits) {
  const VCard stored =
      parsed(card("4.0",
                  "UID:c-1\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nNOTE:old\r\nPHOTO:https://x/p.jpg\r\n"
                  "BDAY:19800101\r\nEMAIL;PREF=1;TYPE=work:ann@work.example\r\n"
                  "EMAIL;TYPE=home:ann@home.example\r\n"));
  VCard edited = parsed(card("4.0",
                             "UID:c-1\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nNOTE:new\r\n"
                             "EMAIL;TYPE=work:ann@work.example\r\nEMAIL;TYPE=home:ann@home.example\r\n"));
  // Labels of the e-mail lines differ only in PREF, which is not a label: only the note changed.
  auto merged = apply_contact_to_vcard(stored, edited);
  ASSERT_TRUE(merged) << message(merged.error());
  // PHOTO and BDAY are missing from the edited card but stay, because no changed field owns them.
  // PREF=1 stays as the e-mail list is unchanged, and the new NOTE goes behind the kept lines.
  EXPECT_EQ(parsed(*merged).properties,
            (std::vector<std::string>{"UID:c-1", "FN:Ann Lee", "N:Lee;Ann;;;", "PHOTO:https://x/p.jpg",
                                      "BDAY:19800101", "EMAIL;PREF=1;TYPE=work:ann@work.example",
                                      "EMAIL;TYPE=home:ann@home.example", "NOTE:new"}));

  // Changing the e-mail addresses would drop PREF=1: refused for the editor...
  VCard new_mail = edited;
  new_mail.emails[0].value = "ann@new.example";
  new_mail.properties[4] = "EMAIL;TYPE=work:ann@new.example";
  auto refused = apply_contact_to_vcard(stored, new_mail);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "This property has unsupported parameters; preserve it unchanged");
  // ...but a server's copy wins.
  auto server = merge_server_vcard(stored, new_mail, true);
  ASSERT_TRUE(server);
  EXPECT_EQ(parsed(*server).emails.at(0).value, "ann@new.example");

  const std::pair<std::string, std::string_view> structured[] = {
      {"N:Lee;Ann;Marie;;\r\n", "This structured property requires a more detailed editor"},
      {"ORG:Acme;Sales\r\n", "This structured property requires a more detailed editor"},
      {"item1.NOTE:x\r\n", "This property has unsupported parameters; preserve it unchanged"},
  };
  for (const auto& [line, expected] : structured) {
    VCard base = parsed(card("4.0", "UID:s\r\nFN:A\r\n" + line));
    // Differs from each base in N, ORG and NOTE, so whichever of them the base holds is checked. A
    // property the base lacks has no stored line that could be refused.
    VCard change = parsed(card("4.0", "UID:s\r\nFN:A\r\nN:X;Y;;;\r\nORG:Other\r\nNOTE:y\r\n"));
    auto result = apply_contact_to_vcard(base, change);
    ASSERT_FALSE(result) << line;
    EXPECT_EQ(message(result.error()), expected) << line;
  }

  VCard other_uid = edited;
  // Only the field changes, not the UID line: the merge compares the uid fields before it looks at
  // any line.
  other_uid.uid = "c-2";
  auto uid = apply_contact_to_vcard(stored, other_uid);
  ASSERT_FALSE(uid);
  EXPECT_EQ(message(uid.error()), "Contact UID cannot change");
}

TEST(VCardMerge, ServerMergeCanIgnoreLabelsTheServerCannotHold) {
  const VCard stored =
      parsed(card("4.0", "UID:s\r\nFN:A\r\nTEL;VALUE=uri;TYPE=cell:tel:+1-555\r\nitem1.EMAIL:a@x\r\n"));
  // The number equals the stored one once tel: is dropped, and only the label differs, "CELL"
  // against "cell". With compare_labels true that would count as a change, and this TEL line would
  // replace the stored one with its VALUE=uri.
  const VCard server = parsed(card("4.0", "UID:s\r\nFN:A\r\nTEL;TYPE=CELL:+1-555\r\nEMAIL:a@x\r\n"));
  auto merged = merge_server_vcard(stored, server, false);
  ASSERT_TRUE(merged);
  EXPECT_EQ(parsed(*merged).properties, stored.properties) << "nothing the server holds changed";
}

TEST(VCardRecipient, EscapesAndRefuses) {
  auto text = recipient_vcard("r-1", "Doe, John; Jr\\", "john@example.com");
  ASSERT_TRUE(text);
  // Comma, semicolon and backslash each gain a backslash, so the single one at the end of the name
  // is written as two.
  EXPECT_NE(text->find("FN:Doe\\, John\\; Jr\\\\\r\n"), std::string::npos);
  EXPECT_EQ(parsed(*text).display_name, "Doe, John; Jr\\");
  auto lines = recipient_vcard("r-2", "Two\r\nLines", "a@b");
  ASSERT_TRUE(lines);
  // The pair \r\n becomes a single escaped \n, so the name stays on one line of the card.
  EXPECT_NE(lines->find("FN:Two\\nLines\r\n"), std::string::npos);
  auto empty = recipient_vcard("r-3", "", "a@b");
  ASSERT_FALSE(empty);
  EXPECT_EQ(message(empty.error()), "Contact formatted name is required");
  // Unlike an empty name, an empty uid is accepted: parsing derives one, and the blank UID: line
  // written beside it does not count as a duplicate when read back.
  auto no_uid = recipient_vcard("", "A", "a@b");
  ASSERT_TRUE(no_uid);
  EXPECT_TRUE(parsed(*no_uid).uid.starts_with("urn:sha256:"));
}

}  // namespace
