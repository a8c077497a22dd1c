// The user's calendar colours: only the palette's exact texts are taken, by the store itself, and the
// colour of an account's primary calendar is announced as a change of that account.

#include <gtest/gtest.h>

#include "mail/mail_fixture.hpp"
#include "quillpost_store/parts/calendar_events.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace quillpost_store::testing {
namespace {

namespace rows = quillpost_store::calendar_rows;
using quillpost_contracts::identity::LocalId;

// Each test starts with one account that has two calendars, the first flagged as default and the
// second not. The palette rules are tried on the second and the account notice on the first.
class CalendarColourTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the inserts below would still run on a store that was not set up.
    if (HasFatalFailure()) return;
    account_ = add_account("caldav");
    primary_ = add_calendar("primary", 1);
    second_ = add_calendar("second", 0);
  }

  std::int64_t add_calendar(const std::string& remote_id, int is_default) {
    exec(db(), "INSERT INTO calendars(account_id,name,colour,remote_id,is_default) VALUES(" +
                   std::to_string(account_) + ",'c','#000','" + remote_id + "'," +
                   std::to_string(is_default) + ")");
    return db().last_insert_rowid();
  }

  std::int64_t account_ = 0;
  std::int64_t primary_ = 0;
  std::int64_t second_ = 0;
};

TEST_F(CalendarColourTest, OnlyThePalettesExactTextsAreTaken) {
  // These try lower-case hex digits, a space before or after, an empty text and a missing '#', so
  // a check that trims or folds case would let some of them through.
  const char* refused[] = {"#e1190e", " #E1190E", "#E1190E ", "#000000", "", "E1190E"};
  for (const char* colour : refused) {
    auto set = rows::set_calendar_colour(store(), second_, colour);
    ASSERT_FALSE(set.has_value()) << '"' << colour << '"';
    EXPECT_EQ(set.error().kind(), StoreErrorKind::Invalid) << colour;
    EXPECT_EQ(set.error().message(), "Choose a colour from the calendar palette") << colour;
  }
  // This has to run before the loop below sets a colour. An override still NULL reads as 'none'
  // and a failed query as "<error>", so the two cannot be mixed up.
  EXPECT_EQ(raw_sql(db())
                .query_value<std::string>("SELECT coalesce(colour_override,'none') FROM calendars WHERE id=" +
                                          std::to_string(second_))
                .value_or("<error>"),
            "none");
  for (std::string_view colour : rows::CALENDAR_PALETTE) {
    ASSERT_TRUE(rows::set_calendar_colour(store(), second_, colour).has_value()) << colour;
  }
}

TEST_F(CalendarColourTest, APrimaryCalendarsColourIsAChangeOfItsAccount) {
  auto receiver = store().subscribe_changes();
  auto set = rows::set_calendar_colour(store(), primary_, "#0EE120");
  ASSERT_TRUE(set.has_value()) << set.error().debug_string();
  const LocalId account = LocalId::from_row(account_);
  auto first = receiver.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first,
            (StoreChange{ChangeScope::Accounts, ChangeKind::Changed, account, std::nullopt, {account}}));
  // The order counts: the account's notice comes first and lists the account, then one for its
  // events with an empty list.
  auto second = receiver.try_recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (StoreChange{ChangeScope::Events, ChangeKind::Changed, account, std::nullopt, {}}));
}

}  // namespace
}  // namespace quillpost_store::testing
