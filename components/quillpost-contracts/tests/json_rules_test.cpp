// The shared JSON rules: value forms, the writers, the strict text reader and the tree reader.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/tree.hpp"

namespace quillpost_contracts::json {
namespace {

// A record with every kind of field rule: required, optional, a default in the middle (so an
// array form that stops early passes over it), a list and a nested record.
struct Inner {
  std::string label;
  std::optional<std::uint32_t> limit;

  friend bool operator==(const Inner&, const Inner&) = default;
  friend constexpr auto describe(std::type_identity<Inner>) {
    return reflect::record<Inner>({"Inner", reflect::kModelModule}, reflect::field("label", &Inner::label),
                                  reflect::field("limit", &Inner::limit));
  }
};

struct Sample {
  std::string name;
  std::uint8_t level = 7;
  bool active = false;
  std::optional<std::string> note;
  std::vector<Inner> items;

  friend bool operator==(const Sample&, const Sample&) = default;
  friend constexpr auto describe(std::type_identity<Sample>) {
    using S = Sample;
    return reflect::record<S>({"Sample", reflect::kModelModule}, reflect::field("name", &S::name),
                              reflect::field("level", &S::level, reflect::kDefaultWhenMissing),
                              reflect::field("active", &S::active), reflect::field("note", &S::note),
                              reflect::field("items", &S::items));
  }
};

struct Closed {
  std::string a;
  std::optional<std::string> b;
  bool c = false;

  friend bool operator==(const Closed&, const Closed&) = default;
  friend constexpr auto describe(std::type_identity<Closed>) {
    return reflect::strict_record<Closed>({"Closed", reflect::kModelModule}, reflect::field("a", &Closed::a),
                                          reflect::field("b", &Closed::b),
                                          reflect::field("c", &Closed::c, reflect::kDefaultWhenMissing));
  }
};

struct Single {
  std::string only;
  friend bool operator==(const Single&, const Single&) = default;
  friend constexpr auto describe(std::type_identity<Single>) {
    return reflect::record<Single>({"Single", reflect::kModelModule}, reflect::field("only", &Single::only));
  }
};

template <class T>
std::string text_error(std::string_view text) {
  auto r = read_json<T>(text);
  return r ? std::string("<read>") : r.error().message();
}

template <class T>
std::string tree_error(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree) return "<tree failed: " + tree.error().message() + ">";
  auto r = from_tree<T>(*tree);
  return r ? std::string("<read>") : r.error().message();
}

// --- writing -------------------------------------------------------------------------------

TEST(JsonWriter, FractionsUseShortestDigitsAndSwitchToExponentOutsideMinus5To15) {
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1000000000000000.0, "1000000000000000.0"},
      {1234567.5, "1234567.5"},
      {1e16, "1e+16"},
      {1.25e17, "1.25e+17"},
      {12.0, "12.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(fraction_text(value), expected) << value;
    if (std::isfinite(value)) {
      // Every written fraction reads back as the same float.
      auto back = read_json<double>(fraction_text(value));
      ASSERT_TRUE(back.has_value()) << expected;
      EXPECT_EQ(std::signbit(*back), std::signbit(value));
      EXPECT_EQ(*back, value) << expected;
    }
  }
}

TEST(JsonWriter, StringsEscapeOnlyQuoteBackslashAndControls) {
  std::string out;
  write_string(out, "q\"b\\ \b\f\n\r\t \x01\x1f/ \x7f caf\xc3\xa9 \xe2\x82\xac");
  EXPECT_EQ(out, "\"q\\\"b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f/ \x7f caf\xc3\xa9 \xe2\x82\xac\"");
  std::string nul;
  write_string(nul, std::string_view("\0", 1));
  EXPECT_EQ(nul, "\"\\u0000\"");
}

TEST(JsonWriter, RecordsWriteEveryFieldInOrderAndTreesSortMembers) {
  Sample s{"n", 3, true, std::nullopt, {Inner{"x", std::nullopt}, Inner{"y", 5}}};
  EXPECT_EQ(
      to_json_text(s),
      R"({"name":"n","level":3,"active":true,"note":null,"items":[{"label":"x","limit":null},{"label":"y","limit":5}]})");
  EXPECT_EQ(
      dump_tree(to_tree(s)),
      R"({"active":true,"items":[{"label":"x","limit":null},{"label":"y","limit":5}],"level":3,"name":"n","note":null})");
  EXPECT_EQ(read_json<Sample>(to_json_text(s)).value(), s);
  EXPECT_EQ(from_tree<Sample>(to_tree(s)).value(), s);
}

TEST(JsonWriter, TreeKeysSortByBytesAndNumbersKeepTheirKind) {
  auto tree =
      parse_tree(R"({"b":1,"a":-2,"B":1.0,"ab":[0.5,18446744073709551615,-9223372036854775808],"":null})");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(dump_tree(*tree),
            R"({"":null,"B":1.0,"a":-2,"ab":[0.5,18446744073709551615,-9223372036854775808],"b":1})");
}

// --- date-times ----------------------------------------------------------------------------

TEST(JsonDateTime, WrittenInUtcWithMilliMicroOrNanoFractions) {
  const DateTime base{1714550400, 0};  // 2024-05-01T08:00:00Z
  const std::pair<DateTime, std::string_view> cases[] = {
      {base, "2024-05-01T08:00:00Z"},
      {DateTime{base.unix_seconds + 1, 500'000'000}, "2024-05-01T08:00:01.500Z"},
      {DateTime{base.unix_seconds, 1'000}, "2024-05-01T08:00:00.000001Z"},
      {DateTime{base.unix_seconds, 1}, "2024-05-01T08:00:00.000000001Z"},
      {DateTime{base.unix_seconds, 120'000}, "2024-05-01T08:00:00.000120Z"},
      {DateTime{0, 0}, "1970-01-01T00:00:00Z"},
      {DateTime{-1, 0}, "1969-12-31T23:59:59Z"},
      {DateTime{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {DateTime{-62198755200, 0}, "-0001-01-01T00:00:00Z"},
      {DateTime{253402300800, 0}, "+10000-01-01T00:00:00Z"},
      // A leap second is held as second 59 with a second or more of nanoseconds.
      {DateTime{1483228799, 1'250'000'000}, "2016-12-31T23:59:60.250Z"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_date_time(value), expected);
    auto back = parse_date_time(expected);
    ASSERT_TRUE(back.has_value()) << expected << ": " << back.error();
    EXPECT_EQ(*back, value) << expected;
  }
}

TEST(JsonDateTime, RelaxedReaderAndItsFailureTexts) {
  const DateTime eight{1714550400, 0};
  const std::pair<std::string_view, DateTime> accepted[] = {
      {"2024-05-01T08:00:00Z", eight},
      {"2024-05-01 08:00:00 UTC", eight},
      {"2024-05-01t08:00:00z", eight},
      {"2024-05-01T08:00:00utc", eight},
      {"2024-05-01T10:00:00+02:00", eight},
      {"2024-05-01T02:30:00-0530", eight},
      {"2024-05-01T09:00:00+00:60", eight},
      {"2024-05-01T08:00:00Z  ", eight},
      {"2024-05-01T08:00:00.1234567891Z", DateTime{eight.unix_seconds, 123'456'789}},
      {"2024-05-01T08:00:00.5Z", DateTime{eight.unix_seconds, 500'000'000}},
  };
  for (const auto& [text, value] : accepted) {
    auto r = parse_date_time(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(*r, value) << text;
  }
  EXPECT_EQ(format_date_time(parse_date_time("2024-01-02T03:04:05+02:00").value()), "2024-01-02T01:04:05Z");

  const std::pair<std::string_view, std::string_view> refused[] = {
      {"2024-05-01T08:00:00", kDateTooShort},
      {"2024-05-01", kDateTooShort},
      {"", kDateTooShort},
      {"2024-05-01T08:00:00.", kDateTooShort},
      {"2024-05-01T08:00:00+02", kDateTooShort},
      {"2024-05-01X08:00:00Z", kDateInvalid},
      {"2024/05/01T08:00:00Z", kDateInvalid},
      {"2024-05-01T08:00:00.Z", kDateInvalid},
      {"2024-05-01T08:00:00+0a:00", kDateInvalid},
      {"2024-05-01T08:00:00Q", kDateInvalid},
      {"2024-05-01T08:00:00Z x", kDateTooLong},
      {"2024-05-01T08:00:00+24:00", kDateOutOfRange},
      {"2024-05-01T08:00:00+23:60", kDateOutOfRange},
      {"2024-5-1T8:0:0Z", kDateInvalid},
      {"24-05-01T08:00:00Z", kDateInvalid},
      {"2024-05-01T8:00:00Z", kDateInvalid},
      {"2024-05-01T08:00:0Z", kDateInvalid},
      {"2024-13-01T08:00:00Z", kDateOutOfRange},
      {"2024-02-30T08:00:00Z", kDateOutOfRange},
      {"2023-02-29T08:00:00Z", kDateOutOfRange},
      {"2024-05-01T24:00:00Z", kDateOutOfRange},
      {"2024-05-01T08:60:00Z", kDateOutOfRange},
      {"2024-05-01T08:00:61Z", kDateOutOfRange},
      {"+999999-01-01T00:00:00Z", kDateOutOfRange},
  };
  for (const auto& [text, error] : refused) {
    auto r = parse_date_time(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  EXPECT_TRUE(parse_date_time("2024-02-29T00:00:00Z").has_value());
}

TEST(JsonDateTime, FieldOfTheWrongKindExpectsAnRfc3339String) {
  EXPECT_EQ(
      text_error<DateTime>("42"),
      "invalid type: integer `42`, expected an RFC 3339 formatted date and time string at line 1 column 2");
  EXPECT_EQ(text_error<DateTime>("\"2024-05-01\""), "premature end of input at line 1 column 12");
  EXPECT_EQ(tree_error<DateTime>("\"2024-05-01T08:00:00\""), "premature end of input");
}

// --- numbers -------------------------------------------------------------------------------

TEST(JsonNumbers, IntegerFieldsAcceptOnlyIntegersWithinTheirWidth) {
  struct Case {
    std::string_view text;
    std::string expected;  // "<read>" or the error (tree reader, no position)
  };
  const Case u8_cases[] = {
      {"0", "<read>"},
      {"255", "<read>"},
      {"256", "invalid value: integer `256`, expected u8"},
      {"-1", "invalid value: integer `-1`, expected u8"},
      {"1.0", "invalid type: floating point `1.0`, expected u8"},
      {"1e2", "invalid type: floating point `100.0`, expected u8"},
      {"-0", "invalid type: floating point `-0.0`, expected u8"},
      {"\"5\"", "invalid type: string \"5\", expected u8"},
      {"true", "invalid type: boolean `true`, expected u8"},
      {"null", "invalid type: null, expected u8"},
      {"[]", "invalid type: sequence, expected u8"},
      {"{}", "invalid type: map, expected u8"},
  };
  for (const auto& c : u8_cases) EXPECT_EQ(tree_error<std::uint8_t>(c.text), c.expected) << c.text;

  EXPECT_EQ(tree_error<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(tree_error<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(tree_error<std::uint64_t>("18446744073709551615"), "<read>");
  EXPECT_EQ(tree_error<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e+19`, expected u64");
  EXPECT_EQ(tree_error<std::int32_t>("2147483647"), "<read>");
  EXPECT_EQ(tree_error<std::int32_t>("-2147483648"), "<read>");
  EXPECT_EQ(tree_error<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(tree_error<std::int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(tree_error<std::int64_t>("-9223372036854775808"), "<read>");
  EXPECT_EQ(tree_error<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(tree_error<std::int64_t>("-9223372036854775809"),
            "invalid type: floating point `-9.223372036854776e+18`, expected i64");
  EXPECT_EQ(read_json<std::int32_t>("-30").value(), -30);
  EXPECT_EQ(text_error<std::uint8_t>("  256"),
            "invalid value: integer `256`, expected u8 at line 1 column 5");
}

TEST(JsonNumbers, FractionFieldsAcceptAnyNumber) {
  EXPECT_EQ(read_json<double>("3").value(), 3.0);
  EXPECT_EQ(read_json<double>("-3").value(), -3.0);
  EXPECT_EQ(read_json<double>("2.5e-3").value(), 0.0025);
  EXPECT_EQ(read_json<double>("1e-400").value(), 0.0);
  EXPECT_EQ(text_error<double>("1e400"), "number out of range at line 1 column 5");
  EXPECT_EQ(text_error<double>("\"1\""), "invalid type: string \"1\", expected f64 at line 1 column 3");
}

// --- syntax --------------------------------------------------------------------------------

TEST(JsonSyntax, ErrorsUseTheStandardTextsAndPositions) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[]\n x", "trailing characters at line 2 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = parse_tree(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), expected) << text;
  }
}

TEST(JsonSyntax, StringEscapesDecodeIncludingSurrogatePairs) {
  EXPECT_EQ(read_json<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")").value(),
            "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(read_json<std::string>("\"caf\xc3\xa9\"").value(), "caf\xc3\xa9");
}

TEST(JsonSyntax, NestingStopsAtThe128thLevel) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) +
           std::string(static_cast<std::size_t>(depth), close);
  };
  EXPECT_TRUE(parse_tree(nested(127, '[', ']')).has_value());
  auto deep = parse_tree(nested(128, '[', ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(parse_tree(objects).error().text, kRecursionLimit);
  // The limit also holds inside members that a record skips, and for plain JSON values.
  EXPECT_EQ(read_json<Single>("{\"x\":" + nested(127, '[', ']') + ",\"only\":\"o\"}").error().text,
            kRecursionLimit);
  EXPECT_EQ(read_json<model::JsonValue>(nested(128, '[', ']')).error().text, kRecursionLimit);
  EXPECT_TRUE(read_json<model::JsonValue>(nested(127, '[', ']')).has_value());
}

// --- reading records -----------------------------------------------------------------------

struct RecordCase {
  std::string_view input;
  std::string text_reader;  // error with position, or "<read>"
  std::string tree_reader;  // error without position, or "<read>"
};

TEST(JsonRecords, ObjectAndArrayFormsWithTheirErrorTexts) {
  const RecordCase cases[] = {
      {R"({"name":"n","active":true,"items":[]})", "<read>", "<read>"},
      {R"({"items":[],"active":false,"name":"n","note":null,"level":3,"extra":{"deep":[1]}})", "<read>",
       "<read>"},
      {R"({"active":true,"items":[]})", "missing field `name` at line 1 column 26", "missing field `name`"},
      {R"({})", "missing field `name` at line 1 column 2", "missing field `name`"},
      {R"({"name":"n","items":[]})", "missing field `active` at line 1 column 23", "missing field `active`"},
      {R"({"name":"n","active":true,"items":null})",
       "invalid type: null, expected a sequence at line 1 column 38",
       "invalid type: null, expected a sequence"},
      {R"({"name":"n","active":true,"items":[],"note":5})",
       "invalid type: integer `5`, expected a string at line 1 column 45",
       "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","active":true,"items":[{"limit":1}]})", "missing field `label` at line 1 column 46",
       "missing field `label`"},
      // The text reader sees a repeated member; a tree kept the last value.
      {R"({"name":"a","name":"b","active":true,"items":[]})", "duplicate field `name` at line 1 column 19",
       "<read>"},
      // Several wrong members: text order decides in text, byte order of the names in a tree.
      {R"({"name":1,"active":"yes","items":[]})",
       "invalid type: integer `1`, expected a string at line 1 column 9",
       "invalid type: string \"yes\", expected a boolean"},
      // Array form: every field takes the next element; a field with a default takes it when
      // the array has ended.
      {R"(["n",3,true,null,[]])", "<read>", "<read>"},
      {R"(["n"])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 5",
       "invalid length 2, expected struct Sample with 5 elements"},
      {R"([])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2",
       "invalid length 0, expected struct Sample with 5 elements"},
      {R"(["n",3,true,null])", "invalid length 4, expected struct Sample with 5 elements at line 1 column 17",
       "invalid length 4, expected struct Sample with 5 elements"},
      {R"(["n",3,true,null,[],6])", "trailing characters at line 1 column 21",
       "invalid length 6, expected fewer elements in array"},
      {R"(["n",3,true,null,[],])", "trailing comma at line 1 column 21",
       "<tree failed: trailing comma at line 1 column 21>"},
      {R"("n")", "invalid type: string \"n\", expected struct Sample at line 1 column 3",
       "invalid type: string \"n\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4",
       "invalid type: null, expected struct Sample"},
      {R"({"name":"n","active":true,"items":[]} x)", "trailing characters at line 1 column 39",
       "<tree failed: trailing characters at line 1 column 39>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Sample>(c.input), c.text_reader) << c.input;
    EXPECT_EQ(tree_error<Sample>(c.input), c.tree_reader) << c.input;
  }
  EXPECT_EQ(text_error<Single>("[]"),
            "invalid length 0, expected struct Single with 1 element at line 1 column 2");
}

TEST(JsonRecords, MissingMembersTakeTheirDefaultOrBecomeAbsent) {
  auto s = read_json<Sample>(R"({"name":"n","active":true,"items":[],"note":"x"})").value();
  EXPECT_EQ(s.level, 7);
  EXPECT_EQ(s.note, "x");
  auto t = read_json<Sample>(R"(["n"  ,  4 , false , "note" , [ ["l", 9] ] ])").value();
  EXPECT_EQ(t, (Sample{"n", 4, false, "note", {Inner{"l", 9}}}));
}

TEST(JsonRecords, StrictRecordsRefuseUnknownMembersAtOnce) {
  const RecordCase cases[] = {
      {R"({"a":"x"})", "<read>", "<read>"},
      {R"({"a":"x","d":1})", "unknown field `d`, expected one of `a`, `b`, `c` at line 1 column 13",
       "unknown field `d`, expected one of `a`, `b`, `c`"},
      // Refused when met, before the missing member is found.
      {R"({"z":1})", "unknown field `z`, expected one of `a`, `b`, `c` at line 1 column 5",
       "unknown field `z`, expected one of `a`, `b`, `c`"},
      // In a tree, "A" sorts before "a": the unknown member decides.
      {R"({"a":5,"A":1})", "invalid type: integer `5`, expected a string at line 1 column 6",
       "unknown field `A`, expected one of `a`, `b`, `c`"},
      {R"(["x",null])", "<read>", "<read>"},
      {R"(["x"])", "invalid length 1, expected struct Closed with 3 elements at line 1 column 5",
       "invalid length 1, expected struct Closed with 3 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Closed>(c.input), c.text_reader) << c.input;
    EXPECT_EQ(tree_error<Closed>(c.input), c.tree_reader) << c.input;
  }
}

TEST(JsonRecords, ReadingFromTheMiddleOfATextKeepsTheReaderUsable) {
  TextReader reader(R"([{"label":"a","limit":1}, {"label":"b","limit":null}])");
  std::vector<Inner> items;
  ASSERT_TRUE(read_value(reader, items));
  ASSERT_TRUE(reader.finish());
  EXPECT_EQ(items, (std::vector<Inner>{{"a", 1}, {"b", std::nullopt}}));
}

TEST(JsonRecords, MembersAfterAnEmptyNestedContainerStillNeedTheirComma) {
  EXPECT_EQ(text_error<model::JsonValue>(R"([[] 1])"), "expected `,` or `]` at line 1 column 5");
  EXPECT_EQ(text_error<model::JsonValue>(R"({"a":{} "b":1})"), "expected `,` or `}` at line 1 column 9");
  EXPECT_EQ(text_error<model::JsonValue>(R"([[],{},[[]],1])"), "<read>");
}

}  // namespace
}  // namespace quillpost_contracts::json
