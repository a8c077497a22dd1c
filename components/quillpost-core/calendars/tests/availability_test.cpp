// Free/busy look-ups: which requests are refused before any account is asked, and which connected
// account answers (the fake provider stands in for the servers).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_core/calendars/calendar/availability.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_test_support/fake_provider.hpp"

namespace quillpost_core::testing {
namespace {

namespace model = quillpost_contracts::model;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::DateRange;
using quillpost_contracts::support::FreeBusy;
using quillpost_test_support::FakeProvider;

constexpr std::int64_t kDay = 86'400;
const DateTime kFrom{1'773'100'800, 0};  // 2026-03-10T00:00:00Z

// Written with the same codec family the product uses for its JSON, so the column holds a real
// capability set instead of a hand-made text.
std::string freebusy_capabilities(bool freebusy) {
  quillpost_contracts::provider::CapabilitySet set;
  set.calendar = true;
  set.freebusy = freebusy;
  return quillpost_contracts::json::to_json_text(set);
}

// Numbered from p0, so the addresses are all different and a count of 100 is not reduced by
// duplicates.
std::vector<std::string> people(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("p" + std::to_string(i) + "@corp.example");
  return out;
}

// Sets up three accounts in sort order 700, 710, 720; the first two have the free/busy capability
// stored, the last has not. None has a session until a test calls connect.
class AvailabilityTest : public CoreFixture {
 protected:
  AvailabilityTest() {
    open_or_fail();
    add_account(700, 0, true);
    add_account(710, 1, true);
    add_account(720, 2, false);
    // Forgets whatever the setup asked of the scheduler, so a later check of its requests sees
    // only what the test caused.
    scheduler->clear();
  }

  // Writes the row directly, so the stored capabilities are set without any session taking part.
  void add_account(std::int64_t id, int sort_order, bool freebusy) {
    exec_sql(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at,"
        "capabilities_json) VALUES(" +
        std::to_string(id) + ",'ews','A" + std::to_string(id) + "','a" + std::to_string(id) +
        "@corp.example','#112233'," + std::to_string(sort_order) + ",'{}',0,'" +
        freebusy_capabilities(freebusy) + "')");
  }

  // The test and the scheduler share the returned provider: calls can still be counted on it after
  // its session has been removed. The calendar option belongs to the session alone and may
  // contradict the capabilities stored in the row.
  std::shared_ptr<FakeProvider> connect(std::int64_t account, bool calendar = true) {
    FakeProvider::Options options{model::AccountKind::ExchangeEws, LocalId::from_row(account)};
    options.calendar = calendar;
    auto provider = FakeProvider::create(options);
    scheduler->set_session(LocalId::from_row(account), provider);
    return provider;
  }

  std::expected<std::vector<FreeBusy>, CoreError> ask(std::vector<std::string> attendees, DateTime from,
                                                      DateTime to) {
    return run(calendar::free_busy(core(), std::move(attendees), from, to));
  }
};

// The cases sit on both sides of each limit: 100 and 101 attendees, 62 days exactly and one
// nanosecond more.
TEST_F(AvailabilityTest, RequestsOutsideTheLimitsAreRefusedBeforeAnyServerIsAsked) {
  // A capable account is connected throughout, so a refusal cannot come from having nobody to ask.
  auto server = connect(700);
  struct Case {
    const char* what;
    std::vector<std::string> attendees;
    DateTime to;
    bool accepted;
  };
  // 62 times 86,400 is 5,356,800 seconds after kFrom.
  const DateTime sixty_two_days{kFrom.unix_seconds + 62 * kDay, 0};
  // U+0085 is a control character written as two bytes, both above the ASCII range, so looking
  // only for low bytes would miss it; the accented letter, also two bytes, has to pass.
  const std::vector<Case> cases = {
      {"no attendee", {}, {kFrom.unix_seconds + kDay, 0}, false},
      {"one attendee", people(1), {kFrom.unix_seconds + kDay, 0}, true},
      {"100 attendees", people(100), {kFrom.unix_seconds + kDay, 0}, true},
      {"101 attendees", people(101), {kFrom.unix_seconds + kDay, 0}, false},
      {"exactly 62 days", people(1), sixty_two_days, true},
      {"62 days and 1 s", people(1), {sixty_two_days.unix_seconds + 1, 0}, false},
      {"62 days and 1 ns", people(1), {sixty_two_days.unix_seconds, 1}, false},
      {"from equal to to", people(1), kFrom, false},
      {"to before from", people(1), {kFrom.unix_seconds - 60, 0}, false},
      {"one letter and @", {"a@"}, {kFrom.unix_seconds + kDay, 0}, true},
      {"no @", {"ann.corp.example"}, {kFrom.unix_seconds + kDay, 0}, false},
      {"empty address", {"ann@corp.example", ""}, {kFrom.unix_seconds + kDay, 0}, false},
      {"tab", {"ann\t@corp.example"}, {kFrom.unix_seconds + kDay, 0}, false},
      {"U+0085", {"ann\xC2\x85@corp.example"}, {kFrom.unix_seconds + kDay, 0}, false},
      {"DEL", {"ann\x7F@corp.example"}, {kFrom.unix_seconds + kDay, 0}, false},
      {"non-ASCII letter", {"\xC3\xA9@corp.example"}, {kFrom.unix_seconds + kDay, 0}, true},
  };
  // A running total over all cases: an accepted request raises it by one and a refused one leaves
  // it, so a refused request that still reached the server fails at its own case.
  std::size_t asked = 0;
  for (const Case& c : cases) {
    auto answer = ask(c.attendees, kFrom, c.to);
    if (c.accepted) {
      ++asked;
      ASSERT_TRUE(answer) << c.what << ": " << answer.error().message;
      // The answer has one entry for each attendee asked about.
      EXPECT_EQ(answer->size(), c.attendees.size()) << c.what;
    } else {
      ASSERT_FALSE(answer) << c.what;
      EXPECT_EQ(answer.error().code.name(), "Protocol") << c.what;
      EXPECT_EQ(answer.error().message, calendar::kAvailabilityRefused) << c.what;
      EXPECT_FALSE(answer.error().retryable) << c.what;
    }
    EXPECT_EQ(server->call_count("free_busy"), asked) << c.what;
  }
}

// The steps build on each other: sessions and call counts carry over from one to the next, so
// their order matters.
TEST_F(AvailabilityTest, TheFirstConnectedAccountWithTheCapabilityAnswers) {
  const DateTime to{kFrom.unix_seconds + kDay, 0};
  // Only the account without the capability is connected: nobody can answer.
  auto without = connect(720);
  auto none = ask({"ann@corp.example"}, kFrom, to);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code.name(), "Unsupported");
  EXPECT_EQ(none.error().message, "Not supported: Connect an account that supports server availability.");
  EXPECT_FALSE(none.error().retryable);
  // Being connected is not enough: without the stored capability the session is not even tried.
  EXPECT_EQ(without->call_count("free_busy"), 0u);

  auto first = connect(700);
  auto second = connect(710);
  // Both capable accounts are connected now, and 700 comes first in sort order.
  ASSERT_TRUE(ask({"ann@corp.example"}, kFrom, to));
  EXPECT_EQ(first->call_count("free_busy"), 1u);
  EXPECT_EQ(second->call_count("free_busy"), 0u);

  // The first is offline: the second answers, and what it says comes back unchanged and in its order.
  scheduler->set_session(LocalId::from_row(700), nullptr);
  // Chosen so that tidying would show: Bob comes first although ann is asked first, his address
  // has capitals the request lacks, and the first time of his range is later than the second.
  const std::vector<FreeBusy> answer = {
      {"Bob@Corp.example", {DateRange{{kFrom.unix_seconds + 7200, 0}, {kFrom.unix_seconds + 3600, 0}}}},
      {"ann@corp.example", {}}};
  second->set_free_busy(answer);
  auto got = ask({"ann@corp.example", "bob@corp.example"}, kFrom, to);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, answer);
  // Still the one call from the step before, as 700 no longer has a session.
  EXPECT_EQ(first->call_count("free_busy"), 1u);
  EXPECT_EQ(second->call_count("free_busy"), 1u);

  // A provider's refusal is the answer: the walk does not go on to other accounts.
  second->fail_next("free_busy", ProviderError::unsupported("Google free/busy is not enabled"));
  auto refused = ask({"ann@corp.example"}, kFrom, to);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.name(), "Unsupported");
  // The provider's own words come back behind the "Not supported: " prefix, which tells this
  // refusal from the one for having no account to ask.
  EXPECT_EQ(refused.error().message, "Not supported: Google free/busy is not enabled");

  // Neither capable account is connected, although both have the capability.
  scheduler->set_session(LocalId::from_row(710), nullptr);
  // 720 is still connected, so this also shows that an account without the capability does not
  // step in for offline ones.
  auto offline = ask({"ann@corp.example"}, kFrom, to);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message, "Not supported: Connect an account that supports server availability.");
  // Covers every look-up above, answered or refused: none of them asked for a synchronization.
  EXPECT_TRUE(scheduler->requests().empty());
}

TEST_F(AvailabilityTest, ASessionWithoutCalendarsAnswersUnsupported) {
  // The row of 700 promises free/busy while its session has no calendar part. The message differs
  // from the one asking to connect an account, so the account was chosen by its stored
  // capabilities and the refusal came afterwards.
  connect(700, false);
  auto got = ask({"ann@corp.example"}, kFrom, {kFrom.unix_seconds + kDay, 0});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code.name(), "Unsupported");
  EXPECT_EQ(got.error().message, "Not supported: Availability");
}

}  // namespace
}  // namespace quillpost_core::testing
