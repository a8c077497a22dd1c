#include "quillpost_platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillpost_platform {
namespace {

using namespace std::string_literals;

// The test vectors of RFC 4648 section 10, with and without padding.
TEST(Base64, EncodesTheStandardVectorsWithAndWithoutPadding) {
  struct Case {
    std::string bytes;
    std::string padded;
    std::string unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // Every byte value and both characters outside letters and digits.
      {"\x00\xff\xfe"s, "AP/+", "AP/+"},
      {"\0user\0pass"s, "AHVzZXIAcGFzcw==", "AHVzZXIAcGFzcw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(base64_encode(c.bytes), c.padded);
    EXPECT_EQ(base64_encode(c.bytes, false), c.unpadded);
    EXPECT_EQ(base64_decode(c.padded, true), c.bytes);
    EXPECT_EQ(base64_decode(c.unpadded, false), c.bytes);
    std::string appended = "prefix:";
    base64_append(c.bytes, appended);
    EXPECT_EQ(appended, "prefix:" + c.padded);
  }
}

TEST(Base64, DecodingRefusesWhatIsNotStrictBase64) {
  struct Case {
    std::string text;
    bool padded;
  };
  const Case refused[] = {
      {"Zg", true},            // padding missing where it is required
      {"Zg==", false},         // padding where none is allowed
      {"Zg=", true},           // not whole quanta
      {"Z===", true},          // three pad characters
      {"Zh==", true},          // unused bits not zero
      {"Zm9=", true},          // unused bits not zero (two characters of data)
      {"Zm9vY", false},        // one character left over
      {"Zm9v\r\nYg==", true},  // line breaks
      {"Zm9 v", false},        // white space
      {"Zm-v", true},          // the URL alphabet
      {"Zm_v", true},          // the URL alphabet
      {"Zg==Zm8=", true},      // padding in the middle
      {"=Zm8", true},          // padding first
      {"Zm\0v"s, true},        // a NUL byte
      {"Zm\xC3\xA9", false},   // non-ASCII
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(base64_decode(c.text, c.padded).has_value()) << c.text << (c.padded ? " padded" : "");
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    bytes.push_back(static_cast<char>((i * 73 + 11) & 0xFF));
    for (bool pad : {true, false}) {
      const auto text = base64_encode(bytes, pad);
      EXPECT_EQ(text.size() % 4 == 0, pad || bytes.size() % 3 == 0);
      ASSERT_EQ(base64_decode(text, pad), bytes) << "length " << bytes.size();
    }
  }
}

}  // namespace
}  // namespace quillpost_platform
