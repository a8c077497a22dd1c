// The conversions of store and provider failures into the records the interface sees.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_core/object/core_error_json.hpp"

namespace {

using quillpost_core::CoreError;
using quillpost_store::StoreError;
namespace provider = quillpost_contracts::provider;

// Pins the exact code, message and retry flag that failures are turned into, and the JSON those
// records become. Two tables feed sample errors through a conversion function and compare whole
// records, so a changed word or flag fails its row. The remaining tests take records through JSON
// text and through a value tree, checking member order, escaping and that reading gives back an
// equal record.
StoreError sqlite_error(int code) {
  // The code fills both number fields, so these rows cannot tell which of the two the conversion
  // looks at.
  return StoreError::sql(
      quillpost_store::SqlError{quillpost_store::SqlCondition::Sqlite, code, code, "detail"});
}

// Inner detail must not reach the message for general storage failures: "detail", "bad at 3" and
// the path given to pool all give way to one fixed text. The texts of conflict and invalid are
// passed on unchanged, even when empty.
TEST(StorageErrorToCore, EveryKindGivesItsRecord) {
  // Shared by SQLITE_BUSY and the pool timeout. StoreError::busy() has the same code and flag but
  // its own text about the account.
  const std::string busy_db = "The local database is busy. Quillpost will try again shortly.";
  struct Case {
    StoreError error;
    CoreError expected;
  };
  // SQLITE_BUSY may be retried, while SQLITE_LOCKED falls under the general storage failure and
  // may not. The 12345 given to cache_limit does not appear in the expected message.
  const Case cases[] = {
      {sqlite_error(SQLITE_BUSY), {"Busy", busy_db, true}},
      {sqlite_error(SQLITE_LOCKED), {"Protocol", "Local storage operation failed", false}},
      {StoreError::pool_timeout({}), {"Busy", busy_db, true}},
      {StoreError::busy(),
       {"Busy", "This account is still processing another operation. Try again shortly.", true}},
      {StoreError::not_found(), {"NotFound", "Item not found", false}},
      {StoreError::forbidden(), {"Auth", "Permission denied", false}},
      {StoreError::unsupported("Device content budget"),
       {"Unsupported", "Not supported: Device content budget", false}},
      {StoreError::conflict("Local Folders cannot be removed"),
       {"Conflict", "Local Folders cannot be removed", false}},
      {StoreError::cache_limit(12345),
       {"CacheLimit",
        "The device mail cache is full. Increase the downloaded content budget in Settings, then retry. "
        "Protected "
        "drafts and unfinished work are kept.",
        false}},
      {StoreError::invalid("Account position is out of range"),
       {"Protocol", "Account position is out of range", false}},
      {StoreError::invalid(""), {"Protocol", "", false}},
      {StoreError::io_errno(EIO), {"Protocol", "Local storage operation failed", false}},
      {StoreError::pool({"could not open /secret/path"}),
       {"Protocol", "Local storage operation failed", false}},
      {StoreError::json("bad at 3"), {"Protocol", "Local storage operation failed", false}},
  };
  for (const auto& c : cases) {
    // The debug text tells which row failed, since the loop sets no trace, and EXPECT lets the
    // later rows still run.
    EXPECT_EQ(quillpost_core::storage_error_to_core(c.error), c.expected) << c.error.debug_string();
  }
}

// The payload is appended to a fixed prefix: 26214400 is written in plain decimal, and an empty
// Unsupported text leaves "Not supported: " with its trailing space.
TEST(ProviderErrorToCore, CodeIsTheVariantAndOnlyNetworkAndThrottledRetry) {
  using PE = provider::ProviderError;
  struct Case {
    PE error;
    CoreError expected;
  };
  const Case cases[] = {
      {PE{PE::Auth{provider::AuthError::AccessTokenExpired}}, {"Auth", "Access token expired", false}},
      {PE{PE::Network{"timed out"}}, {"Network", "Network unavailable: timed out", true}},
      {PE{PE::Throttled{}}, {"Throttled", "Provider temporarily throttled requests", true}},
      {PE{PE::TooLarge{26214400}}, {"TooLarge", "Message exceeds the limit of 26214400 bytes", false}},
      {PE{PE::Unsupported{""}}, {"Unsupported", "Not supported: ", false}},
      {PE{PE::Protocol{"bad"}}, {"Protocol", "Invalid data or provider response: bad", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(quillpost_core::provider_error_to_core(c.error), c.expected);
}

TEST(CoreErrorRecord, WritesItsThreeMembersInOrderAndReadsBack) {
  const CoreError error{"Busy", "A \"quoted\" text", true};
  const auto text = quillpost_contracts::json::to_json_text(error);
  // Comparing the whole text fixes the order of the members and the absence of spaces. The quotes
  // inside the message have to come out escaped.
  EXPECT_EQ(text, R"({"code":"Busy","message":"A \"quoted\" text","retryable":true})");
  EXPECT_EQ(quillpost_contracts::json::read_json<CoreError>(text), error);
  EXPECT_EQ(quillpost_core::protocol_error(""), (CoreError{"Protocol", "", false}));
}

TEST(CoreErrorRecord, ValueTreeHoldsCodeMessageRetryableInThatOrder) {
  using quillpost_contracts::json::dump_tree;
  using quillpost_core::core_error_to_json_value;
  EXPECT_EQ(dump_tree(core_error_to_json_value(CoreError{"Protocol", "", false})),
            R"({"code":"Protocol","message":"","retryable":false})");
  EXPECT_EQ(dump_tree(core_error_to_json_value(CoreError{"Busy", "Database is busy", true})),
            R"({"code":"Busy","message":"Database is busy","retryable":true})");
  // Covers three cases in one message: the quote and the newline are escaped, while the two UTF-8
  // bytes of the accented letter are written as they are.
  const CoreError odd{"Protocol", "say \"hi\"\nto caf\xc3\xa9", false};
  const std::string text = dump_tree(core_error_to_json_value(odd));
  EXPECT_EQ(text,
            "{\"code\":\"Protocol\",\"message\":\"say \\\"hi\\\"\\nto caf\xc3\xa9\",\"retryable\":false}");
  // value() throws if the text could not be read, which also fails the test.
  EXPECT_EQ(quillpost_contracts::json::read_json<CoreError>(text).value(), odd);
}

// The code is a text: a record whose code is none of the engine's own reads back with it, from text and
// from a value tree alike, and compares equal only to the same text.
TEST(CoreErrorRecord, AnyCodeTextReadsBack) {
  namespace json = quillpost_contracts::json;
  for (const std::string code : {"Busy", "QuotaWarning", "", "not camel"}) {
    // The code is spliced in without escaping, so the samples above must not contain quotes,
    // backslashes or control characters.
    const std::string text = R"({"code":")" + code + R"(","message":"m","retryable":true})";
    const auto read = json::read_json<CoreError>(text);
    ASSERT_TRUE(read.has_value()) << code;
    EXPECT_EQ(read->code.name(), code);
    // Holds byte for byte only because the text above already has the writer's member order and no
    // spaces.
    EXPECT_EQ(json::to_json_text(*read), text);
    const auto from_tree = json::from_tree<CoreError>(*json::parse_tree(text));
    ASSERT_TRUE(from_tree.has_value()) << code;
    EXPECT_EQ(*from_tree, *read);
    const CoreError copy = *read;  // a copy keeps the text after the original is gone
    EXPECT_EQ(copy.code.name(), code);
  }
  EXPECT_EQ(quillpost_core::ErrorCode::from_text("Busy"), quillpost_core::ErrorCode::Busy);
  // "Busyx" begins with a known code, so matching by prefix alone would be caught here.
  EXPECT_NE(quillpost_core::ErrorCode::from_text("Busyx"), quillpost_core::ErrorCode::Busy);
}

}  // namespace
