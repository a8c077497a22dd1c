#include <gtest/gtest.h>

#include "quillpost_imap/connection/folder_name.hpp"

namespace {

using quillpost_imap::connection::decode_folder_name;
using quillpost_imap::connection::encode_folder_name;

TEST(FolderName, EncodesToTheExactModifiedUtf7Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"&", "&-"},
      {"a&b", "a&-b"},
      {"", ""},
      {"INBOX", "INBOX"},
      {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"Entw\xc3\xbcrfe", "Entw&APw-rfe"},
      {"\xc3\xa4\xc3\xa4", "&AOQA5A-"},
      {"\xf0\x9f\x98\x80", "&2D3eAA-"},
      {"a\tb", "a&AAk-b"},
      {"\x7f", "&AH8-"},
  };
  for (const auto& [name, encoded] : cases) {
    EXPECT_EQ(encode_folder_name(name), encoded) << name;
  }
}

TEST(FolderName, DecodesAndRefusesMalformedRuns) {
  const std::pair<const char*, const char*> good[] = {
      {"&-", "&"},
      {"~peter/mail/&U,BTFw-/&ZeVnLIqe-",
       "~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {"&AGE-", "a"},                          // printable ASCII in a run is tolerated
      {"&AOQ-&AOQ-", "\xc3\xa4\xc3\xa4"},      // adjacent runs
      {"Entw\xc3\xbcrfe", "Entw\xc3\xbcrfe"},  // raw UTF-8 passes through
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& [text, name] : good) {
    auto r = decode_folder_name(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, name);
  }
  for (const char* bad : {"&AOQ", "a&b", "&AO/k-", "&AOQ=-", "&,,,,-", "&AGF-", "&2D0-", "&AAA-", "&AAk-",
                          "&AH8-", "&A-", "&3gA-", "&2D3eAA2D0-", "x\x01y", "&AIU-"}) {
    auto r = decode_folder_name(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display_text(), "Invalid data or provider response: Invalid IMAP folder encoding");
  }
}

TEST(FolderName, DecodingTheEncodingGivesTheNameBack) {
  for (const char* name : {"Sent Items", "a&&b&", "\xe6\x97\xa5\xe6\x9c\xac&\xf0\x9f\x98\x80x",
                           "Ordner/Unterordner \xc3\x9f", "-&-", "\xe2\x82\xac-"}) {
    auto r = decode_folder_name(encode_folder_name(name));
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_EQ(*r, name);
  }
}

}  // namespace
