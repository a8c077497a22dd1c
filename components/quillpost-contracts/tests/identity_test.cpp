/*
 * Pins how local ids are parsed and printed, and how fingerprints are computed and turned into
 * hex. Parsing returns either an id or one of three error texts, and the table fixes which error
 * wins when several could apply.
 */
#include <gtest/gtest.h>

#include <string>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"

namespace quillpost_contracts::identity {
namespace {

// One table row; the loop picks the success or failure branch by whether error is empty.
struct LocalIdCase {
  std::string text;
  std::int64_t value;      // 0 when an error is expected
  std::string_view error;  // empty when a value is expected
};

// The checks run digits, then range, then positive. The range error starts at 2^64:
// 18446744073709551615 still fits in 64 unsigned bits and is reported as not positive, as is
// 9223372036854775808, one above the signed maximum, while 18446744073709551616 is out of range.
TEST(LocalIdParse, CheckOrderDecidesTheMessage) {
  // With "42" appended this makes 24 characters, more than the 20 digits of 2^64, yet it must
  // parse as 42. Range therefore can't be judged by text length.
  const std::string zeros22(22, '0');
  const LocalIdCase cases[] = {
      {"", 0, kIdNotDigits},
      {"abc", 0, kIdNotDigits},
      {"+7", 0, kIdNotDigits},
      {"-7", 0, kIdNotDigits},
      {"1e3", 0, kIdNotDigits},
      {"7 ", 0, kIdNotDigits},
      {" 7", 0, kIdNotDigits},
      {"0", 0, kIdNotPositive},
      {"0000", 0, kIdNotPositive},
      {"0042", 42, {}},
      {zeros22 + "42", 42, {}},
      {"1", 1, {}},
      {"9223372036854775807", 9223372036854775807, {}},
      {"9223372036854775808", 0, kIdNotPositive},
      {"18446744073709551615", 0, kIdNotPositive},
      {"18446744073709551616", 0, kIdOutOfRange},
      {"99999999999999999999999", 0, kIdOutOfRange},
      // Digits decide before range: a long run with a letter at the end is not a number at all.
      {"99999999999999999999999x", 0, kIdNotDigits},
  };
  for (const auto& c : cases) {
    auto parsed = parse_local_id(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only on failure, when parsed does hold an error to
      // print.
      ASSERT_TRUE(parsed.has_value()) << "'" << c.text << "': " << parsed.error();
      EXPECT_EQ(parsed->value(), c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << "'" << c.text << "' parsed";
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(LocalIdParse, PrintsDigitsWithoutLeadingZeros) {
  EXPECT_EQ(parse_local_id("00042")->to_string(), "42");
  EXPECT_EQ(LocalId::from_row(9223372036854775807).to_string(), "9223372036854775807");
}

TEST(Fingerprint, KnownDigestsAndHexForm) {
  // SHA-256 test vectors (FIPS 180-4 examples).
  EXPECT_EQ(fingerprint_to_hex(fingerprint_of(std::string_view{})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fingerprint_to_hex(fingerprint_of(std::string_view{"abc"})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Fingerprint, HexIsZeroPaddedLowercase) {
  Fingerprint f;
  f.bytes[0] = 5;
  f.bytes[31] = 0xAB;
  auto hex = fingerprint_to_hex(f);
  // Two characters for each of 32 bytes. Byte 0 fills characters 0 and 1, so 5 must print as "05",
  // and byte 31 fills 62 and 63. A shorter string would make substr(62) throw or read the wrong
  // byte.
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 2), "05");
  EXPECT_EQ(hex.substr(62), "ab");
}

}  // namespace
}  // namespace quillpost_contracts::identity
