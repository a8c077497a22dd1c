/*
 * Runs each byte string of one table through both decode_utf8 and is_utf8, so the decoder and the
 * validity check are held to the same expected result.
 */
#include "quillpost_platform/unicode.hpp"

#include <gtest/gtest.h>

namespace quillpost_platform::unicode {
namespace {

struct Utf8Case {
  // Built from a literal, so its length ends at the first NUL: a case containing a zero byte needs
  // an explicit length.
  std::string_view bytes;
  // nullopt means refused, while an empty vector is a successful decode of empty input.
  std::optional<std::vector<char32_t>> code_points;
};

class DecodeUtf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(DecodeUtf8, DecodesWellFormedTextAndRefusesTheRest) {
  EXPECT_EQ(decode_utf8(GetParam().bytes), GetParam().code_points);
  EXPECT_EQ(is_utf8(GetParam().bytes), GetParam().code_points.has_value());
}

using V = std::vector<char32_t>;
// Accepted cases sit on the edges of each sequence length: C2 80 gives 2 * 64 + 0 = 0x80, DF BF
// gives 31 * 64 + 63 = 0x7FF.
INSTANTIATE_TEST_SUITE_P(
    Bytes, DecodeUtf8,
    testing::Values(Utf8Case{"", V{}}, Utf8Case{"A\x7F", V{0x41, 0x7F}},
                    Utf8Case{"\xC2\x80\xDF\xBF", V{0x80, 0x7FF}},
                    Utf8Case{"\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF", V{0x800, 0xD7FF, 0xFFFF}},
                    Utf8Case{"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", V{0x10000, 0x10FFFF}},
                    Utf8Case{"\xC0\xAF", std::nullopt},          // overlong '/'
                    Utf8Case{"\xE0\x9F\xBF", std::nullopt},      // overlong three bytes
                    Utf8Case{"\xF0\x8F\xBF\xBF", std::nullopt},  // overlong four bytes
                    Utf8Case{"\xED\xA0\x80", std::nullopt},      // a surrogate
                    Utf8Case{"\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
                    Utf8Case{"\xF5\x80\x80\x80", std::nullopt}, Utf8Case{"\x80", std::nullopt},
                    Utf8Case{"a\xE2\x82", std::nullopt},  // cut short
                    Utf8Case{"\xE2\x28\xA1", std::nullopt}));

}  // namespace
}  // namespace quillpost_platform::unicode
