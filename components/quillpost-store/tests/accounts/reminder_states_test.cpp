/*
 * Checks how a reminder's stored snooze time is read and when a notification for it may be
 * claimed. The first test writes raw texts into the table and reads them back through
 * load_reminder_state, which must take RFC 3339 times and refuse other forms. The second walks one
 * reminder through owner, claim, snooze, account removal and dismissal; each claim depends on the
 * receipts and state left by the steps before it, so the order matters.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillpost_store/parts/reminder_states.hpp"
#include "store_fixture.hpp"

namespace quillpost_store {
namespace {

using quillpost_contracts::DateTime;
namespace rs = reminder_states;

// Serves as the expected reading, the snooze target and the current time passed to the calls.
constexpr DateTime kTen{1'741'600'800, 0};  // 2025-03-10T10:00:00Z

class ReminderStatesTest : public testing::StoreFixture {};

TEST_F(ReminderStatesTest, AStoredSnoozeIsReadAsAUtcTimeOrRefused) {
  // The separate flag is needed because an empty time has two meanings here: a valid NULL, or no
  // value because the read fails.
  struct Case {
    const char* stored;  // nullptr: NULL
    std::optional<DateTime> snoozed_until;
    bool refused;
  };
  // Offsets are converted to UTC: 12:00 at +02:00 and 05:00 at -05:00 are both 10:00. Half a
  // second is kept as 500,000,000 nanoseconds, and lower-case t and z are accepted.
  const Case cases[] = {
      {"2025-03-10T10:00:00+00:00", kTen, false},
      {"2025-03-10T12:00:00+02:00", kTen, false},
      {"2025-03-10T10:00:00.500+00:00", DateTime{kTen.unix_seconds, 500'000'000}, false},
      {nullptr, std::nullopt, false},
      {"2025-03-10t10:00:00z", kTen, false},
      {"2025-03-10T05:00:00-05:00", kTen, false},
      {"tomorrow", std::nullopt, true},
      {"2025-03-10 10:00", std::nullopt, true},
      // Forms a lenient reader takes that are not RFC 3339.
      {"2025-03-10 10:00:00+00:00", std::nullopt, true},
      {"2025-03-10T10:00:00 +00:00", std::nullopt, true},
      {"2025-03-10T10:00:00UTC", std::nullopt, true},
      {"2025-03-10T10:00:00+0000", std::nullopt, true},
      {"2025-03-10T10:00:00+00:00 ", std::nullopt, true},
      {"2025-03-10T10:00:00", std::nullopt, true},
      {"2025-3-10T10:00:00Z", std::nullopt, true},
      {"2025-03-10T10:00:00.Z", std::nullopt, true},
      {"2025-03-10T25:00:00Z", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "NULL");
    write("DELETE FROM reminder_states");
    // Written as plain SQL so that the text reaches the reader exactly as listed.
    write(std::string("INSERT INTO reminder_states(key,snoozed_until,dismissed,updated_at) VALUES('k',") +
          (c.stored ? "'" + std::string(c.stored) + "'" : std::string("NULL")) + ",1,'x')");
    auto state = rs::load_reminder_state(store, "k");
    if (c.refused) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().kind(), StoreErrorKind::Invalid);
      EXPECT_EQ(state.error().message(), "Invalid stored reminder time");
      continue;
    }
    ASSERT_TRUE(state) << state.error().debug_string();
    ASSERT_TRUE(state->has_value());
    EXPECT_EQ((*state)->snoozed_until, c.snoozed_until);
    EXPECT_TRUE((*state)->dismissed);
  }
  // A key without a row succeeds with an empty optional, unlike an unreadable time, which is an
  // error.
  auto none = rs::load_reminder_state(store, "other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Each generation of a reminder is announced once per action, only while its owner account exists and is
// not being removed and the reminder is not dismissed.
TEST_F(ReminderStatesTest, AClaimAnnouncesEachGenerationOncePerAction) {
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value; a failed
  // call then counts as not claimed.
  const auto claim = [&](const std::string& key, const std::string& generation, const std::string& action) {
    auto claimed = rs::claim_reminder_notification(store, key, generation, action, kTen);
    EXPECT_TRUE(claimed) << claimed.error().debug_string();
    return claimed.value_or(false);
  };
  insert_account(7);
  insert_account(8);
  EXPECT_FALSE(claim("k", "", "a"));  // no owner yet
  // The first recorded owner stays: the second call succeeds, but account 7 remains stored.
  QP_ASSERT_OK(rs::record_reminder_owner(store, "k", 7));
  QP_ASSERT_OK(rs::record_reminder_owner(store, "k", 8));
  EXPECT_EQ(read_text("SELECT value_json FROM settings WHERE key='internal.reminder_owner.k'"), "7");

  EXPECT_TRUE(claim("k", "", "a"));
  EXPECT_FALSE(claim("k", "", "a"));
  // Another action may claim the same generation, and the receipt read back then names that
  // action.
  EXPECT_TRUE(claim("k", "", "b"));
  EXPECT_EQ(read_text("SELECT action_key FROM reminder_notification_receipts WHERE key='k'"), "b");
  EXPECT_EQ(read_text("SELECT claimed_at FROM reminder_notification_receipts WHERE key='k'"),
            "2025-03-10T10:00:00+00:00");

  // The generation is now the text of the snooze time, so action b, already used with the empty
  // generation, can be claimed once more.
  QP_ASSERT_OK(rs::put_reminder_states(store, {"k"}, kTen, false, kTen));
  const std::string snoozed = rs::reminder_time_text(kTen);
  EXPECT_FALSE(claim("k", "", "b"));
  EXPECT_TRUE(claim("k", snoozed, "b"));
  EXPECT_FALSE(claim("k", snoozed, "b"));

  // This row marks owner account 7 as being removed. Action c is new, so the refusal cannot come
  // from an earlier receipt.
  write("INSERT INTO settings(key,value_json) VALUES('internal.account_removal.7','1')");
  EXPECT_FALSE(claim("k", snoozed, "c"));
  write("DELETE FROM settings WHERE key='internal.account_removal.7'");
  // The removal row is gone by now, which leaves the dismissed flag as the reason for the next
  // refusal.
  QP_ASSERT_OK(rs::put_reminder_states(store, {"k"}, kTen, true, kTen));
  EXPECT_FALSE(claim("k", snoozed, "c"));
  // Clearing the snooze stores NULL and brings back the empty generation, under which c has not
  // been claimed yet.
  QP_ASSERT_OK(rs::put_reminder_states(store, {"k"}, std::nullopt, false, kTen));
  EXPECT_EQ(read_int("SELECT snoozed_until IS NULL FROM reminder_states WHERE key='k'"), 1);
  EXPECT_TRUE(claim("k", "", "c"));
}

}  // namespace
}  // namespace quillpost_store
