// The crowded appointments of a view gathered into one block a day: which days of which appointments
// become blocks, what a block holds, which occurrences stay listed, and the days a view may ask for.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillpost_core/calendars/calendar/calendar_service.hpp"

namespace quillpost_core::testing::range_blocks {
namespace {

namespace cal = quillpost_core::calendar;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;

// The length of an ordinary day. Days of 23 or 25 hours are given to the tests as their own
// lengths.
constexpr std::int64_t kDay = 86'400;
// Monday 2025-03-10 00:00 UTC.
constexpr DateTime kMonday{1'741'564'800, 0};

// Takes negative seconds too, and leaves the nanoseconds as they are.
DateTime plus(DateTime t, std::int64_t seconds) { return {t.unix_seconds + seconds, t.nanos}; }

// The recurrence id is derived from the start, so a test can tell which occurrence a block kept as
// its first.
cal::EventInstance occurrence(std::int64_t id, DateTime start, std::int64_t seconds, bool all_day = false) {
  cal::EventInstance instance;
  instance.event.id = LocalId::from_row(id);
  instance.event.title = "Appointment " + std::to_string(id);
  instance.event.all_day = all_day;
  instance.start = start;
  instance.end = plus(start, seconds);
  instance.recurrence_id = "RECURRENCE-ID:" + std::to_string(start.unix_seconds);
  return instance;
}

// `count` occurrences of appointment `id`, `step` seconds apart from `start`, each `seconds` long.
void add_series(cal::RangeListing& listing, std::int64_t id, DateTime start, int count, std::int64_t step,
                std::int64_t seconds) {
  // The first occurrence lies on `start` itself: with a step of 60, three of them start at 0, 60
  // and 120 seconds.
  for (int i = 0; i < count; ++i) listing.instances.push_back(occurrence(id, plus(start, i * step), seconds));
}

// Orders by start, then by appointment id. Tests that add several series, or add occurrences out
// of order, call this before gathering. The sort is stable, so occurrences equal in both keep the
// order they were added in.
void sort_listing(cal::RangeListing& listing) {
  std::stable_sort(listing.instances.begin(), listing.instances.end(),
                   [](const cal::EventInstance& a, const cal::EventInstance& b) {
                     if (a.start != b.start) return a.start < b.start;
                     return a.event.id.value() < b.event.id.value();
                   });
}

// Turns day lengths into day starts. The last length is not used, because the last day ends where
// the range ends: three lengths give three starts, the third being the first plus two lengths.
// Writing i + 1 < size() instead of i < size() - 1 keeps an empty list from wrapping around.
std::vector<DateTime> days_from(DateTime first, std::vector<std::int64_t> lengths) {
  std::vector<DateTime> days{first};
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) days.push_back(plus(days.back(), lengths[i]));
  return days;
}

std::size_t listed_of(const cal::RangeListing& listing, std::int64_t id) {
  return static_cast<std::size_t>(
      std::count_if(listing.instances.begin(), listing.instances.end(),
                    [&](const cal::EventInstance& i) { return i.event.id.value() == id; }));
}

// Being cut is enough to gather a series, however few occurrences a day has: Wednesday's single
// one becomes a block too. The daily stand-up is neither cut nor crowded and stays listed.
TEST(RangeBlocksTest, ACutSeriesBecomesOneBlockOnEachOfItsDays) {
  cal::RangeListing listing;
  add_series(listing, 1, plus(kMonday, 9 * 3600), 3, 60, 30);                      // Monday, three
  listing.instances.push_back(occurrence(1, plus(kMonday, 2 * kDay + 3600), 30));  // Wednesday, one
  add_series(listing, 2, plus(kMonday, 10 * 3600), 3, kDay, 1800);                 // a daily stand-up
  listing.instances.push_back(occurrence(1, plus(kMonday, 12 * 3600), 0, true));   // all day, stays
  sort_listing(listing);
  // Marks appointment 1 as cut. This entry, not the number of occurrences in the listing, makes
  // its days into blocks.
  listing.cut.push_back({LocalId::from_row(1), "Appointment 1", 4});
  const auto days = days_from(kMonday, {kDay, kDay, kDay});

  cal::gather_crowded_series(listing, days, plus(kMonday, 3 * kDay));

  ASSERT_EQ(listing.blocks.size(), 2U);
  EXPECT_EQ(listing.blocks[0].day, 0U);
  EXPECT_EQ(listing.blocks[0].count, 3U);
  EXPECT_EQ(listing.blocks[0].first.start, plus(kMonday, 9 * 3600));
  EXPECT_EQ(listing.blocks[0].first.recurrence_id,
            "RECURRENCE-ID:" + std::to_string(kMonday.unix_seconds + 9 * 3600));
  // The third occurrence starts 120 seconds after the first and lasts 30, so the block ends at
  // 09:02:30.
  EXPECT_EQ(listing.blocks[0].end, plus(kMonday, 9 * 3600 + 120 + 30));
  EXPECT_EQ(listing.blocks[1].day, 2U);
  EXPECT_EQ(listing.blocks[1].count, 1U);
  // The stand-up is listed as it was; of the cut series only its all-day occurrence.
  EXPECT_EQ(listed_of(listing, 2), 3U);
  // Four timed occurrences went into blocks, three on Monday and one on Wednesday; the all-day one
  // is what remains.
  ASSERT_EQ(listed_of(listing, 1), 1U);
  EXPECT_TRUE(
      std::find_if(listing.instances.begin(), listing.instances.end(), [](const cal::EventInstance& i) {
        return i.event.id.value() == 1;
      })->event.all_day);
  // Gathering keeps the cut entry, so a caller can still tell that the series was incomplete.
  EXPECT_EQ(listing.cut.size(), 1U);
}

TEST(RangeBlocksTest, AnUncutSeriesIsGatheredOnTheDaysItCrowds) {
  // One per 15 minutes of the day and one more fit apart in a column; a day of 25 hours holds more.
  struct Case {
    std::int64_t day_length;
    int occurrences;
    bool gathered;
  };
  // A day of 24 hours has 96 quarters, so 97 occurrences stay listed and the 98th tips it. 25
  // hours make 100 quarters and a limit of 101; 23 hours make 92 and a limit of 93.
  const Case cases[] = {
      {kDay, 97, false},      {kDay, 98, true},       {25 * 3600, 101, false},
      {25 * 3600, 102, true}, {23 * 3600, 93, false}, {23 * 3600, 94, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.day_length) + " " + std::to_string(c.occurrences));
    cal::RangeListing listing;
    // Ten seconds apart, even 102 occurrences are over in about 17 minutes, so all of them fall on
    // the one day in each case.
    add_series(listing, 7, kMonday, c.occurrences, 10, 5);
    const std::vector<DateTime> days{kMonday};
    // With a single day, the end of the range is what sets the length of that day.
    cal::gather_crowded_series(listing, days, plus(kMonday, c.day_length));
    EXPECT_EQ(listing.blocks.size(), c.gathered ? 1U : 0U);
    // Either all occurrences move into the block or none do; a day is not split between the two.
    EXPECT_EQ(listing.instances.size(), c.gathered ? 0U : static_cast<std::size_t>(c.occurrences));
    if (c.gathered) {
      EXPECT_EQ(listing.blocks[0].count, static_cast<std::uint32_t>(c.occurrences));
    }
  }
}

TEST(RangeBlocksTest, AnOccurrenceIntoADayDrawnOneByOneStaysListed) {
  cal::RangeListing listing;
  // Every minute on Monday evening, the last one running past midnight; on Tuesday one more.
  add_series(listing, 3, plus(kMonday, 22 * 3600), 120, 60, 50);
  // Starts at 23:59:30 and lasts ten minutes, so it ends 570 seconds into Tuesday and belongs to
  // both days.
  listing.instances.push_back(occurrence(3, plus(kMonday, 23 * 3600 + 59 * 60 + 30), 600));
  listing.instances.push_back(occurrence(3, plus(kMonday, kDay + 9 * 3600), 600));
  // Of no length at Tuesday's midnight: on Tuesday only.
  listing.instances.push_back(occurrence(4, plus(kMonday, kDay), 0));
  sort_listing(listing);
  const auto days = days_from(kMonday, {kDay, kDay});

  cal::gather_crowded_series(listing, days, plus(kMonday, 2 * kDay));

  ASSERT_EQ(listing.blocks.size(), 1U);
  EXPECT_EQ(listing.blocks[0].day, 0U);
  // The 120 of the series and the one across midnight, well above the 97 that a day can list.
  EXPECT_EQ(listing.blocks[0].count, 121U);
  // The end of a block is not clipped to its day: it reaches past midnight with its last
  // occurrence.
  EXPECT_EQ(listing.blocks[0].end, plus(kMonday, kDay + 570));
  // Tuesday draws the one across midnight and its own.
  ASSERT_EQ(listed_of(listing, 3), 2U);
  // The occurrence across midnight is counted in Monday's block and listed as well, since Tuesday
  // is drawn one by one. It starts before everything else that is left, so it comes first.
  EXPECT_EQ(listing.instances[0].end, plus(kMonday, kDay + 570));
  EXPECT_EQ(listed_of(listing, 4), 1U);
}

TEST(RangeBlocksTest, BlocksComeByDayThenByStart) {
  cal::RangeListing listing;
  // 200 occurrences are over the limit of 97 for a day, and at 30 seconds apart they take less
  // than two hours, so they stay on one day.
  add_series(listing, 9, plus(kMonday, kDay + 3600), 200, 30, 10);
  // Only two occurrences, gathered because the series is marked as cut below. They begin at 00:30,
  // before series 9 at 01:00.
  add_series(listing, 8, plus(kMonday, kDay + 1800), 2, 60, 10);
  add_series(listing, 5, plus(kMonday, 7200), 200, 30, 10);
  sort_listing(listing);
  listing.cut.push_back({LocalId::from_row(8), "Appointment 8", 2});
  const auto days = days_from(kMonday, {kDay, kDay});

  cal::gather_crowded_series(listing, days, plus(kMonday, 2 * kDay));

  std::vector<std::pair<std::uint32_t, std::int64_t>> order;
  for (const auto& block : listing.blocks) order.emplace_back(block.day, block.first.event.id.value());
  // Series 5 comes first by its day although it starts at 02:00, later in the day than the others.
  // On Tuesday 8 precedes 9 by start.
  EXPECT_EQ(order, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{0, 5}, {1, 8}, {1, 9}}));
  EXPECT_TRUE(listing.instances.empty());
}

TEST(RangeBlocksTest, TheDaysOfAViewFollowOneAnotherInsideTheRange) {
  const DateTime to = plus(kMonday, 3 * kDay);
  struct Case {
    const char* what;
    std::optional<std::vector<DateTime>> days;
    bool valid;
  };
  // Days may differ in length, as the 23-hour one does. The 401 starts of the last row are a
  // minute apart and all lie inside the range, so it is their number alone that is refused. A
  // start equal to the range's end is refused because that day would have no length.
  const Case cases[] = {
      {"none: the range is one day", std::nullopt, true},
      {"three days", days_from(kMonday, {kDay, kDay, kDay}), true},
      {"a short day", std::vector<DateTime>{kMonday, plus(kMonday, 23 * 3600), plus(kMonday, 47 * 3600)},
       true},
      {"empty", std::vector<DateTime>{}, false},
      {"not from the range's start", std::vector<DateTime>{plus(kMonday, 60)}, false},
      {"out of order", std::vector<DateTime>{kMonday, plus(kMonday, 2 * kDay), plus(kMonday, kDay)}, false},
      {"twice the same", std::vector<DateTime>{kMonday, kMonday}, false},
      {"one at the range's end", std::vector<DateTime>{kMonday, to}, false},
      {"more than a year holds", days_from(kMonday, std::vector<std::int64_t>(401, 60)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto days = cal::view_days(c.days, kMonday, to);
    ASSERT_EQ(days.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(days.error().code, ErrorCode::Protocol);
      EXPECT_EQ(days.error().message,
                "The days must start at the range's start and follow one another inside it");
    } else {
      // Without a list the whole range counts as one day that starts where the range does.
      EXPECT_EQ(*days, c.days.value_or(std::vector<DateTime>{kMonday}));
    }
  }
}

}  // namespace
}  // namespace quillpost_core::testing::range_blocks
