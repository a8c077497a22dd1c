/*
 * Checks the text form in which a message's folder, UIDVALIDITY and UID are stored, a JSON array
 * of three elements, by writing it, reading it back and feeding the reader malformed texts. The
 * same form is then used to list the messages that have left a folder. Stored references are
 * compared as text, so the exact bytes written matter as much as the values read.
 */
#include <gtest/gtest.h>

#include "quillpost_imap/mail/message_ref.hpp"

namespace {

using namespace quillpost_imap::mail;

TEST(MessageRef, WritesTheCompactStoredForm) {
  EXPECT_EQ(encode_message_ref("INBOX", 1, 42), "[\"INBOX\",1,42]");
  EXPECT_EQ(encode_message_ref("INBOX", 1, 42).size(), 14u);
  EXPECT_EQ(encode_message_ref("a\"b\\c", 4294967295u, 4294967295u),
            "[\"a\\\"b\\\\c\",4294967295,4294967295]");
  EXPECT_EQ(encode_message_ref("Entw\xc3\xbcrfe", 7, 9), "[\"Entw\xc3\xbcrfe\",7,9]");
}

TEST(MessageRef, ReadsBackWhatItWritesAndToleratesWhiteSpace) {
  for (const auto& ref : {ImapMessageRef{"INBOX", 1, 42}, ImapMessageRef{"a\"b\\c", 4294967295u, 4294967295u},
                          ImapMessageRef{"Entw\xc3\xbcrfe", 7, 9}}) {
    auto r = decode_message_ref(encode_message_ref(ref.folder, ref.uidvalidity, ref.uid));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, ref);
  }
  auto spaced = decode_message_ref(" [ \"INBOX\" , 1 , 42 ] ");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(*spaced, (ImapMessageRef{"INBOX", 1, 42}));
}

TEST(MessageRef, RefusesEverythingElse) {
  for (const char* bad : {"[\"INBOX\",0,42]", "[\"INBOX\",1,0]", "[\"\",1,42]", "[\"INBOX\",-1,42]",
                          "[\"INBOX\",1.0,42]", "[\"INBOX\",1,42,5]", "[\"INBOX\",1]",
                          "{\"folder\":\"INBOX\"}", "", "not json", "[\"INBOX\",4294967296,1]",
                          "[\"INBOX\",1,4294967296]", "[\"INBOX\",1,42]x", "[\"IN\\u0001BOX\",1,42]",
                          "[\"IN\\u0085BOX\",1,42]", "[\"INBOX\",1e2,42]", "[1,1,42]", "[\"INBOX\",01,42]"}) {
    auto r = decode_message_ref(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display_text(), "Invalid data or provider response: Invalid IMAP message reference");
  }
}

TEST(MessageRef, MissingRefsListRecordedUidsTheFolderNoLongerShows) {
  const std::set<std::uint32_t> recorded{3, 5, 9};
  // Of the recorded 3, 5 and 9 the folder still shows 5, leaving 3 and 9; 10 was never recorded
  // and is ignored.
  auto refs = missing_message_refs(recorded, {5, 10}, "INBOX", 7);
  ASSERT_TRUE(refs.has_value());
  EXPECT_EQ(*refs, (std::vector<std::string>{"[\"INBOX\",7,3]", "[\"INBOX\",7,9]"}));
  EXPECT_EQ(missing_message_refs(recorded, {3, 5, 9}, "INBOX", 7), std::vector<std::string>{});
  EXPECT_EQ(missing_message_refs(recorded, {1, 3, 5, 9, 12}, "INBOX", 7), std::vector<std::string>{});
  EXPECT_EQ(missing_message_refs(recorded, {}, "INBOX", 7)->size(), 3u);
  // Without a record nothing can be called missing, so there is no value, unlike the empty list
  // given when all recorded UIDs are still present.
  EXPECT_FALSE(missing_message_refs(std::nullopt, {1}, "INBOX", 7).has_value());
}

}  // namespace
