// JSON forms of local ids, fingerprints and remote references, the interface error record and
// plain JSON values.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "json_outcomes.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"

namespace quillpost_contracts::json {
namespace {

using test_helpers::text_outcome;

using identity::Fingerprint;
using identity::LocalId;
using identity::RemoteRef;
using model::JsonValue;

// Through the tree reader, with the whole error message.
template <class T>
std::string tree_message_outcome(std::string_view text) {
  // A tree keeps no source positions, so errors from `from_tree` are compared here without a line
  // and column. The angle brackets keep a failed parse from being mistaken for a refusal by the
  // reader.
  auto tree = parse_tree(text);
  if (!tree) return "<tree failed: " + tree.error().message() + ">";
  auto r = from_tree<T>(*tree);
  return r ? to_json_text(*r) : r.error().message();
}

// --- local ids -------------------------------------------------------------------------------

TEST(JsonLocalId, TravelsAsDecimalTextAndEveryReaderChecksIt) {
  // Digits are checked before the value. `"000"` passes the digit check and is then refused as not
  // positive, whereas a sign, a space or an exponent fails at once. Leading zeros are accepted but
  // not kept, so `"000123"` is written as `"123"`. A JSON number is refused even when its value
  // would be a valid id.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("9223372036854775807")", R"("9223372036854775807")"},
      {R"("000123")", R"("123")"},
      {R"("1")", R"("1")"},
      {R"("0")", "ID must be a positive SQLite row ID"},
      {R"("000")", "ID must be a positive SQLite row ID"},
      {R"("")", "ID must contain decimal digits"},
      {R"("12a")", "ID must contain decimal digits"},
      {R"("-5")", "ID must contain decimal digits"},
      {R"("+5")", "ID must contain decimal digits"},
      {R"(" 5")", "ID must contain decimal digits"},
      {R"("1e3")", "ID must contain decimal digits"},
      {"5", "invalid type: integer `5`, expected a string"},
      {"null", "invalid type: null, expected a string"},
      {"[]", "invalid type: sequence, expected a string"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(tree_message_outcome<LocalId>(input), expected) << input;
  // Column 4 is the closing quote: after the leading space the string takes columns 2 to 4, and
  // the id is judged once the whole string has been read.
  EXPECT_EQ(text_outcome<LocalId>(R"( "0")"), "ID must be a positive SQLite row ID at line 1 column 4");
}

// The range rule above the signed 64-bit maximum follows the parse the identities already have:
// up to 18446744073709551615 the id is "not positive", beyond that "out of range".
TEST(JsonLocalId, RangeTextsAboveTheSignedMaximumFollowTheIdentityParse) {
  // The first value is 2^63, one past the signed maximum, and the second is 2^64, one past the
  // unsigned maximum. Comparing with the identity constants ties the JSON readers to the same
  // wording.
  EXPECT_EQ(tree_message_outcome<LocalId>(R"("9223372036854775808")"), identity::kIdNotPositive);
  EXPECT_EQ(tree_message_outcome<LocalId>(R"("18446744073709551616")"), identity::kIdOutOfRange);
}

TEST(JsonLocalId, OptionalListsSetsAndMaps) {
  EXPECT_EQ(text_outcome<std::optional<LocalId>>(" null"), "null");
  // The letter `n` commits the optional reader to `null`, so the mismatch is reported at the `i`
  // in column 2 and not as a wrong type.
  EXPECT_EQ(text_outcome<std::optional<LocalId>>("nil"), "expected ident at line 1 column 2");
  EXPECT_EQ(text_outcome<std::optional<LocalId>>(R"("7")"), R"("7")");
  // One bad element refuses the whole list; the two ids before it are not returned.
  EXPECT_EQ(tree_message_outcome<std::vector<LocalId>>(R"(["1","2","x"])"), "ID must contain decimal digits");
  EXPECT_EQ(tree_message_outcome<std::vector<LocalId>>(R"({"a":"1"})"),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(tree_message_outcome<std::vector<LocalId>>("[]"), "[]");

  // A set is written in the numeric order of its ids, 9 before 10, although as text "10" would
  // sort first. A repeated id in the input is merged without an error.
  std::set<LocalId> ids{LocalId::from_row(10), LocalId::from_row(9)};
  EXPECT_EQ(to_json_text(ids), R"(["9","10"])");
  EXPECT_EQ(dump_tree(to_tree(ids)), R"(["9","10"])");
  EXPECT_EQ(tree_message_outcome<std::set<LocalId>>(R"(["10","9","10"])"), R"(["9","10"])");

  std::map<LocalId, std::string> keyword_mappings{{LocalId::from_row(10), "ten"},
                                                  {LocalId::from_row(9), "nine"}};
  // The two writers order this map differently. The text writer follows the map and its numeric
  // keys, giving 9 then 10. The library's tree sorts its member names as text, giving "10" then
  // "9". Code comparing the two outputs must not expect equal bytes for maps keyed by id.
  EXPECT_EQ(to_json_text(keyword_mappings), R"({"9":"nine","10":"ten"})");
  EXPECT_EQ(dump_tree(to_tree(keyword_mappings)), R"({"10":"ten","9":"nine"})");
  using IdMap = std::map<LocalId, std::string>;
  using TextMap = std::map<std::string, std::string>;
  // Keys pass through the same id parse as values, so `"09"` becomes 9 and is written without its
  // zero, and `"x"` is refused with the id's own message.
  EXPECT_EQ(tree_message_outcome<IdMap>(R"({"10":"ten","09":"nine"})"), R"({"9":"nine","10":"ten"})");
  EXPECT_EQ(tree_message_outcome<IdMap>(R"({"x":"a"})"), "ID must contain decimal digits");
  EXPECT_EQ(tree_message_outcome<IdMap>(R"({"1":2})"), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(tree_message_outcome<IdMap>("[]"), "invalid type: sequence, expected a map");
  // A text that gives a key twice keeps the last value.
  EXPECT_EQ(text_outcome<TextMap>(R"({"a":"1","a":"2"})"), R"({"a":"2"})");
}

// --- fingerprints ----------------------------------------------------------------------------

std::string numbers(int count, int value) {
  // Builds an array text with the same number repeated: `numbers(3, 1)` gives `[1,1,1]`. The
  // length is 2 * count + 1 for one-digit values and a count above zero, which the column numbers
  // below rely on.
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += std::to_string(value);
  }
  return out + "]";
}

TEST(JsonFingerprint, ArrayOfExactly32Bytes) {
  Fingerprint zero{};
  EXPECT_EQ(to_json_text(zero), numbers(32, 0));
  auto digest = identity::fingerprint_of("abc");
  EXPECT_EQ(read_json<Fingerprint>(to_json_text(digest)).value(), digest);
  EXPECT_EQ(from_tree<Fingerprint>(to_tree(digest)).value(), digest);

  // The rows starting with `[256`, `[-1` and `[1.5` replace the opening bracket of a 31-element
  // array with the tested number and a comma. That makes exactly 32 elements, so the length is
  // right and the first element alone causes the refusal. The hexadecimal spelling of a
  // fingerprint is not accepted as input.
  const std::pair<std::string, std::string> cases[] = {
      {numbers(31, 1), "invalid length 31, expected an array of length 32"},
      {numbers(33, 1), "invalid length 33, expected fewer elements in array"},
      {"[256" + numbers(31, 0).substr(1).insert(0, ","), "invalid value: integer `256`, expected u8"},
      {"[-1" + numbers(31, 0).substr(1).insert(0, ","), "invalid value: integer `-1`, expected u8"},
      {"[1.5" + numbers(31, 0).substr(1).insert(0, ","), "invalid type: floating point `1.5`, expected u8"},
      {"\"" + identity::fingerprint_to_hex(digest) + "\"", "invalid type: string \"" +
                                                               identity::fingerprint_to_hex(digest) +
                                                               "\", expected an array of length 32"},
      {"null", "invalid type: null, expected an array of length 32"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(tree_message_outcome<Fingerprint>(input), expected) << input;
  // For 33 ones the text is 67 characters long, so column 67 is the closing bracket. The reader
  // goes on past the surplus element to learn the full length before it reports.
  EXPECT_EQ(text_outcome<Fingerprint>(numbers(33, 1)),
            "invalid length 33, expected fewer elements in array at line 1 column 67");
  // Index 64 is the closing bracket of the 32-element text, so the insertion adds two elements
  // there. Surplus elements are counted whatever their type: 32 plus `[2]` and `{}` gives 34.
  EXPECT_EQ(text_outcome<Fingerprint>(numbers(32, 1).insert(64, ",[2],{}")),
            "invalid length 34, expected fewer elements in array at line 1 column 72");
  // A syntax error in the surplus part wins over the length error: the comma added before the
  // bracket is reported, at the bracket in column 68.
  EXPECT_EQ(text_outcome<Fingerprint>(numbers(33, 1).insert(66, ",")), "trailing comma at line 1 column 68");
  EXPECT_EQ(text_outcome<Fingerprint>(numbers(31, 1)),
            "invalid length 31, expected an array of length 32 at line 1 column 63");
}

// --- remote references -----------------------------------------------------------------------

TEST(JsonRemoteRef, ObjectAndArrayForms) {
  RemoteRef ref{LocalId::from_row(5), "abc", std::nullopt};
  EXPECT_EQ(to_json_text(ref), R"({"account_id":"5","remote_id":"abc","remote_rev":null})");
  EXPECT_EQ(dump_tree(to_tree(ref)), R"({"account_id":"5","remote_id":"abc","remote_rev":null})");

  // The object form takes its members in any order, skips unknown ones and lets `remote_rev` be
  // absent, which reads as null. The array form goes by position and needs all three elements, so
  // `["5","abc"]` is refused although the object with the same two values is read. With several
  // members missing, the first in the written order is named.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"account_id":"5","remote_id":"abc"})",
       R"({"account_id":"5","remote_id":"abc","remote_rev":null})"},
      {R"({"remote_id":"abc","account_id":"5","remote_rev":"r1","extra":[1,{}]})",
       R"({"account_id":"5","remote_id":"abc","remote_rev":"r1"})"},
      {R"(["5","abc",null])", R"({"account_id":"5","remote_id":"abc","remote_rev":null})"},
      {R"({"account_id":"5"})", "missing field `remote_id`"},
      {R"({})", "missing field `account_id`"},
      {R"({"account_id":"5","remote_id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"account_id":5,"remote_id":"x"})", "invalid type: integer `5`, expected a string"},
      {R"(["5","abc"])", "invalid length 2, expected struct RemoteRef with 3 elements"},
      {R"(["5","abc",null,1])", "invalid length 4, expected fewer elements in array"},
      {R"("5")", "invalid type: string \"5\", expected struct RemoteRef"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(tree_message_outcome<RemoteRef>(input), expected) << input;
  // This runs on the text reader, because a library tree holds one value per name and cannot show
  // the repetition. Column 46 is the colon after the second `remote_id`, so its value has not been
  // read yet.
  EXPECT_EQ(text_outcome<RemoteRef>(R"({"account_id":"5","remote_id":"a","remote_id":"b"})"),
            "duplicate field `remote_id` at line 1 column 46");
}

// --- plain JSON values -----------------------------------------------------------------------

TEST(JsonPlainValue, NumbersKeepTheirKindAndObjectsSortTheirKeys) {
  // A number written with a point or an exponent stays a fraction, so `1e2` comes back as `100.0`
  // and not `100`. `-0` becomes a fraction too, since an integer cannot hold the sign of zero.
  // Names sort by byte, which puts `B` before `a` and `a` before `ab`. The escape for é is written
  // back as its two UTF-8 bytes, while the newline stays escaped.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1", "1"},
      {"1.0", "1.0"},
      {"-5", "-5"},
      {"0", "0"},
      {"-0", "-0.0"},
      {"2.50", "2.5"},
      {"1e2", "100.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":1,"B":2})", R"({"B":2,"a":1})"},
      {R"({"ab":1,"a":2})", R"({"a":2,"ab":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"([null,true,"x",[1]])", R"([null,true,"x",[1]])"},
      {R"({"k":null})", R"({"k":null})"},
      {R"( { "s" : "\u00e9\n" } )", "{\"s\":\"\xc3\xa9\\n\"}"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(text_outcome<JsonValue>(input), expected) << input;
    EXPECT_EQ(tree_message_outcome<JsonValue>(input), expected) << input;
  }
  auto one = read_json<JsonValue>("1").value();
  EXPECT_TRUE(one.if_number()->is_unsigned());
  auto frac = read_json<JsonValue>("1.0").value();
  EXPECT_TRUE(frac.if_number()->is_float());
  auto null_member = read_json<JsonValue>(R"({"k":null})").value();
  // A member holding null is present, which differs from a missing member. The pointer is asserted
  // first because the next line dereferences it.
  ASSERT_NE(null_member.find("k"), nullptr);
  EXPECT_TRUE(null_member.find("k")->is_null());
}

TEST(JsonPlainValue, ConversionToTheLibraryTreeAndBackIsExact) {
  // The sample mixes every kind of value with the largest unsigned and the smallest signed 64-bit
  // numbers, which would lose digits if the conversion went through a double.
  auto value =
      read_json<JsonValue>(
          R"({"z":[1,-2,0.5,1.0,"t",false,null,{}],"A":{"n":18446744073709551615,"m":-9223372036854775808}})")
          .value();
  auto tree = json_value_to_tree(value);
  EXPECT_EQ(from_tree<JsonValue>(tree).value(), value);
  // The texts can be compared directly because both sides sort member names by byte, so `A` comes
  // before `z` in each.
  EXPECT_EQ(dump_tree(tree), to_json_text(value));
  // Index 3 is `1.0`, which must not turn into the integer 1 on the way. `is_number_integer` also
  // holds for unsigned numbers in this library, so index 0 is checked with the narrower question.
  EXPECT_TRUE(tree["z"][3].is_number_float());
  EXPECT_TRUE(tree["z"][0].is_number_unsigned());
  EXPECT_TRUE(tree["z"][1].is_number_integer());
  // A fraction that is not finite has no JSON form: written null, refused when read from a tree.
  EXPECT_EQ(to_json_text(JsonValue(std::numeric_limits<double>::infinity())), "null");
  // The tree is built by hand because JSON text has no spelling for NaN.
  nlohmann::json bad = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(from_tree<JsonValue>(bad).error().text, kNoJsonValueVariant);
}

}  // namespace
}  // namespace quillpost_contracts::json
