// The assistant's appointment half against a private Radicale: a CalDAV account whose calendars are not
// changed here (fixtures: assistant_harness.hpp).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "assistant_harness.hpp"
#include "quillpost_dav/caldav_provider.hpp"
#include "quillpost_test_support/radicale_suite.hpp"

namespace quillpost_sync::testing {
namespace {

namespace qc = quillpost_contracts;
namespace ai_assistant = quillpost_core::ai_assistant;
namespace execute = quillpost_core::ai_runtime::assistant_execute;
using qc::identity::LocalId;
using qc::identity::RemoteRef;

// The appointment half: a CalDAV account of a private Radicale, whose calendars are not changed here: the
// planned appointment is refused and never reaches the server.
class AssistantRadicale : public quillpost_test_support::radicale::RadicaleSuite<AssistantHarness> {
 protected:
  // CalDAV is the one kind registered here, and it must be registered before the factory is moved
  // into open_with. A failed assertion in SetUp keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(radicale_started());
    auto providers = std::make_shared<quillpost_core::DefaultProviderFactory>();
    providers->register_kind(qc::model::AccountKind::CalDav, &quillpost_dav::make_caldav_provider);
    open_with(std::move(providers));
  }

  /// How many resources of one of Alice's collections on the server hold `text`.
  std::size_t holding(const std::string& collection, const std::string& text) {
    // Reads the collection's files from disk instead of asking over CalDAV, so the answer does not
    // depend on the provider or the local store.
    std::size_t found = 0;
    // With an error code, a directory that cannot be opened gives an empty range and a count of 0
    // instead of an exception.
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(server_->collection_dir(collection), error)) {
      // Radicale keeps its own data under names with a leading dot, such as .Radicale.props; those
      // are not appointments.
      if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string item{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      // Counts files, not occurrences: a file that holds the text twice adds one.
      if (item.find(text) != std::string::npos) ++found;
    }
    return found;
  }
};

TEST_F(AssistantRadicale, AnAppointmentForACalDavCalendarIsRefusedAndNeverReachesTheServer) {
  const std::int64_t account = add_radicale_account(server_->url("/"));
  ASSERT_NE(account, 0);
  // The calendars reach the local store through this pass; the query for the Work calendar's id
  // depends on it.
  sync_and_wait(account);
  const auto work = LocalId::from_row(
      query_int("SELECT id FROM calendars WHERE name='Work' AND account_id=" + std::to_string(account)));
  ai_assistant::AssistantActionChoice in_work;
  in_work.index = 0;
  in_work.calendar_id = work;

  // The title and the time stand in both the instruction and the model's action. They agree
  // because Amsterdam is at +02:00 in June, so 12:30 there is 12:30:00+02:00.
  const auto appointment = [&](const std::string& title, const std::string& request) {
    return plan("Put " + title + " in my Work calendar on 12 June 2027 at 12:30",
                {raw_event(title, "2027-06-12T12:30:00+02:00", "2027-06-12T13:30:00+02:00")}, std::nullopt,
                request);
  };
  const std::string lunch = unique_name("Lunch ");
  const auto first = appointment(lunch, "request-appointment-0001");
  ASSERT_EQ(first.actions.size(), 1u);
  ASSERT_TRUE(first.actions[0].start.has_value()) << first.actions[0].question;
  // The refusal is not an error of the call: confirm succeeds, and the single outcome carries the
  // status and the reason.
  auto done = confirm(plans_, first, {in_work});
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(done->outcomes.size(), 1u);
  EXPECT_EQ(done->outcomes[0].status, "review_required") << done->outcomes[0].message;
  EXPECT_NE(done->outcomes[0].message.find("Remote calendar writes require durable synchronization"),
            std::string::npos)
      << done->outcomes[0].message;

  // Another pass gives a wrongly queued appointment its chance to be uploaded; without it, a count
  // of 0 could just mean that nothing had been sent yet.
  sync_and_wait(account);
  EXPECT_EQ(holding("work", "SUMMARY:" + lunch), 0u);
  // The local store must hold no copy either, so the refusal left no event behind that exists only
  // here.
  EXPECT_EQ(query_int("SELECT count(*) FROM events WHERE title='" + lunch + "'"), 0);
}
}  // namespace
}  // namespace quillpost_sync::testing
