/*
 * Checks the readers and writers for values that the store keeps as JSON or digits: capability
 * sets, attachment lists, enumerations, local ids, account settings and times. Most tests feed
 * text straight to a reader and look at the value or the error, without opening a store. The
 * common theme is strictness: unknown members may be skipped, but missing, repeated, mistyped or
 * out-of-range ones are refused.
 */
#include <string>

#include <gtest/gtest.h>

#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/stored_values.hpp"

namespace quillpost_store {
namespace {

using quillpost_contracts::model::Importance;
using quillpost_contracts::model::SyncWindow;
using quillpost_contracts::provider::CapabilitySet;

// A complete object that the tests below edit as text. The edits search for exact pieces of it, so
// its spacing and member order matter: the removal of "oauth", for example, relies on it being
// last, with a comma before it.
const std::string kAllCapabilities =
    R"({"mail":true,"mail_import":false,"mail_push":false,"server_threads":false,"server_search":false,)"
    R"("arbitrary_keywords":false,"keyword_limit":null,"max_message_size":null,"folder_hierarchy":false,)"
    R"("multi_folder_message":false,"move_within_account":false,"drafts_on_server":false,)"
    R"("sent_on_server":false,"vacation_response":false,"server_rules":false,"shared_mailboxes":false,)"
    R"("calendar":false,"calendar_ical_native":false,"freebusy":false,"scheduling":false,"tasks":false,)"
    R"("contacts":false,"directory_search":false,"oauth":false})";

// Drops the final character and puts it back after the new member, so the object must end in "}"
// and must not be empty: {"a":1} with "b":2 gives {"a":1,"b":2}. The name is not checked, which
// lets tests build repeated members.
std::string with_member(const std::string& object, const std::string& member) {
  return object.substr(0, object.size() - 1) + "," + member + "}";
}

// Changes the first match only. If the piece does not occur, replace() throws, so an edit that no
// longer fits the text cannot pass unnoticed. The text is taken by value, which leaves the shared
// constant unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(StoredCapabilitySet, ReadsEveryMemberAndSkipsUnknownOnes) {
  // The unknown member holds nested arrays and objects, so the reader has to skip a whole value
  // and not just one token.
  auto set = read_capability_set_json(with_member(kAllCapabilities, R"("future":[1,{"x":2}])"));
  ASSERT_TRUE(set.has_value()) << set.error().debug_string();
  EXPECT_TRUE(set->mail);
  EXPECT_FALSE(set->keyword_limit.has_value());
}

TEST(StoredCapabilitySet, RefusesWhatItCannotHoldExactly) {
  // 4294967296 is 2^32, one more than the keyword limit can hold; it must be refused and not
  // wrapped to 0.
  const std::string cases[] = {
      replaced(kAllCapabilities, R"(,"oauth":false)", ""),  // a flag missing
      replaced(kAllCapabilities, R"("keyword_limit":null)", R"("keyword_limit":4294967296)"),
      with_member(kAllCapabilities, R"("mail":true)"),              // repeated
      replaced(kAllCapabilities, R"("mail":true)", R"("mail":1)"),  // wrong type
      kAllCapabilities + "x",                                       // trailing text
  };
  for (const auto& text : cases) {
    auto set = read_capability_set_json(text);
    ASSERT_FALSE(set.has_value()) << text;
    EXPECT_EQ(set.error().kind(), StoreErrorKind::Json);
  }
  auto missing = read_capability_set_json(replaced(kAllCapabilities, R"(,"oauth":false)", ""));
  // The error has to name the missing member.
  EXPECT_NE(std::get<StoreError::Json>(missing.error().value()).error.message.find("oauth"),
            std::string::npos);
  // Whitespace after the object is allowed, unlike the trailing "x" above.
  EXPECT_TRUE(read_capability_set_json(kAllCapabilities + "\n").has_value());
}

// Both limits are set to the largest value of their unsigned width, 32 and 64 bits. A path through
// a double would round the second one and break the comparison.
TEST(StoredCapabilitySet, RoundTripsThroughTheStoreWriter) {
  CapabilitySet set;
  set.calendar = true;
  set.keyword_limit = 4294967295u;
  set.max_message_size = 18446744073709551615ull;
  auto text = write_stored_json(set);
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto back = read_capability_set_json(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, set);
  EXPECT_NE(write_stored_json(CapabilitySet{}).find(R"("keyword_limit":null)"), std::string::npos);
}

TEST(StoredAttachmentList, AcceptsOnlyAnArrayOfCompleteElements) {
  EXPECT_TRUE(read_attachment_meta_json("[]").value().empty());
  EXPECT_FALSE(read_attachment_meta_json("{}").has_value());
  // This element lacks its size, and one incomplete element is enough to refuse the list.
  EXPECT_FALSE(read_attachment_meta_json(R"([{"part_id":"1","mime_type":"text/plain"}])").has_value());
  auto list = read_attachment_meta_json(R"([{"part_id":"1","mime_type":"a/b","size":3,"filename":null}])");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].filename.has_value());
}

// A variant without data reads as a bare string or as an object with null, while Days needs its
// number. That number must be a whole one from an unsigned 16-bit range, so 65536 is refused.
// Names are case-sensitive.
TEST(StoredEnumerations, MatchNamesExactlyInEitherForm) {
  struct Case {
    std::string text;
    std::optional<SyncWindow> window;
  };
  const Case cases[] = {
      {R"("All")", SyncWindow::all()},
      {R"({"All":null})", SyncWindow::all()},
      {R"({"Days":30})", SyncWindow::last_days(30)},
      {R"("Days")", std::nullopt},
      {R"({"Days":-1})", std::nullopt},
      {R"({"Days":65536})", std::nullopt},
      {R"({"Days":1.5})", std::nullopt},
      {R"("all")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto window = read_stored_json<SyncWindow>(c.text);
    EXPECT_EQ(window.has_value(), c.window.has_value()) << c.text;
    if (window && c.window) {
      EXPECT_EQ(*window, *c.window) << c.text;
    }
  }
  EXPECT_EQ(read_stored_json<Importance>(R"("Normal")").value(), Importance::Normal);
  EXPECT_FALSE(read_stored_json<Importance>(R"("normal")").has_value());
}

// Three checks run in turn, and the first to fail picks the message: digits only, then fitting 64
// unsigned bits, then lying between 1 and the signed maximum. So 9223372036854775808 passes the
// second and fails the third, while 18446744073709551616 fails the second. Leading zeros are
// accepted: "007" is 7.
TEST(StoredLocalId, ChecksDigitsRangeAndSignInThatOrder) {
  struct Case {
    std::string digits;
    std::string error;  // empty: reads
    std::int64_t value = 0;
  };
  const Case cases[] = {
      {"", "ID must contain decimal digits"},
      {"+5", "ID must contain decimal digits"},
      {"-5", "ID must contain decimal digits"},
      // Above the signed maximum the stored reader answers like every other identifier reader.
      {"9223372036854775808", "ID must be a positive SQLite row ID"},
      {"18446744073709551615", "ID must be a positive SQLite row ID"},
      {"18446744073709551616", "ID out of range"},
      {"99999999999999999999999", "ID out of range"},
      {"0", "ID must be a positive SQLite row ID"},
      {"000", "ID must be a positive SQLite row ID"},
      {"9223372036854775807", "", INT64_MAX},
      {"007", "", 7},
  };
  for (const auto& c : cases) {
    auto id = read_local_id_digits(c.digits);
    if (c.error.empty()) {
      ASSERT_TRUE(id.has_value()) << c.digits;
      EXPECT_EQ(id->value(), c.value);
    } else {
      ASSERT_FALSE(id.has_value()) << c.digits;
      EXPECT_EQ(id.error(), c.error) << c.digits;
    }
  }
  // In JSON the id must be a string; a bare number is refused.
  EXPECT_EQ(read_local_id_json(R"("42")").value().value(), 42);
  EXPECT_FALSE(read_local_id_json("5").has_value());
}

// Repeats are treated differently by level: a second "email" in the settings object is an error,
// but a second "imap_url" inside endpoints replaces the first. Unknown members of the object are
// skipped.
TEST(StoredAccountSettings, ReadsTheObjectOrArrayFormStrictly) {
  const std::string full =
      R"({"kind":"Imap","email":"a@example.org","display_name":"A","colour":"#123456",)"
      R"("sync_window":{"Days":30},"endpoints":{"imap_url":"imaps://h","imap_url":"imaps://later"}})";
  auto settings = accounts::read_account_settings_json(with_member(full, R"("extra":1)"));
  ASSERT_TRUE(settings.has_value()) << settings.error().debug_string();
  EXPECT_EQ(settings->sync_window, SyncWindow::last_days(30));
  EXPECT_EQ(*settings->endpoint("imap_url"), "imaps://later");

  auto no_endpoints = accounts::read_account_settings_json(
      R"({"kind":"Imap","email":"a@x","display_name":"A","colour":"#123456","sync_window":"All"})");
  ASSERT_FALSE(no_endpoints.has_value());
  EXPECT_NE(no_endpoints.error().debug_string().find("endpoints"), std::string::npos);

  auto twice = accounts::read_account_settings_json(with_member(full, R"("email":"b@x")"));
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().debug_string().find("email"), std::string::npos);

  // The array form carries the same six values by position, so its length must match exactly: five
  // and seven elements are both refused.
  EXPECT_TRUE(accounts::read_account_settings_json(R"(["Pop3","a@x","A","#123456","All",{}])").has_value());
  auto short_array = accounts::read_account_settings_json(R"(["Pop3","a@x","A","#123456","All"])");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_NE(short_array.error().debug_string().find("struct AccountSettings with 6 elements"),
            std::string::npos);
  EXPECT_FALSE(
      accounts::read_account_settings_json(R"(["Pop3","a@x","A","#123456","All",{},1])").has_value());
  // The Local Folders account keeps "{}", which is no settings form.
  EXPECT_FALSE(accounts::read_account_settings_json("{}").has_value());
}

TEST(StoredTimes, ConvertWholeSecondsAcrossTheEpochAndRefuseTheUnrepresentable) {
  EXPECT_EQ(quillpost_contracts::json::format_date_time(utc_from_unix_seconds(0).value()),
            "1970-01-01T00:00:00Z");
  EXPECT_EQ(quillpost_contracts::json::format_date_time(utc_from_unix_seconds(-1).value()),
            "1969-12-31T23:59:59Z");
  // The bounds are exactly the first and last second the date-time text form can carry.
  auto first = quillpost_contracts::json::parse_date_time("-262143-01-01T00:00:00Z");
  auto last = quillpost_contracts::json::parse_date_time("+262142-12-31T23:59:59Z");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(last.has_value());
  // These constants must move together with the text form; a wider range would let a stored time
  // through that cannot be written as a date.
  EXPECT_EQ(first->unix_seconds, min_date_time_seconds);
  EXPECT_EQ(last->unix_seconds, max_date_time_seconds);
  EXPECT_TRUE(utc_from_unix_seconds(max_date_time_seconds).has_value());
  // Adding or subtracting 1 cannot overflow here, since the bounds lie far inside the 64-bit
  // range. The two extremes check that the conversion refuses them as well.
  for (std::int64_t outside : {max_date_time_seconds + 1, min_date_time_seconds - 1, INT64_MAX, INT64_MIN}) {
    auto time = utc_from_unix_seconds(outside);
    ASSERT_FALSE(time.has_value()) << outside;
    EXPECT_EQ(time.error().sql_error()->condition, SqlCondition::IntegerOutOfRange);
  }
}

}  // namespace
}  // namespace quillpost_store
