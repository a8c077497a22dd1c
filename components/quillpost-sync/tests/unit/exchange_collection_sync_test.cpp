// The contacts, tasks and calendar steps of an Exchange account against the stateful fake Exchange server:
// a first synchronisation of an address book, task list or calendar whose changes never end stores what it
// reads a page at a time and stops at the provider's bound, naming it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exchange_fixture.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/collaboration/collection_sync.hpp"

namespace quillpost_sync::testing {
namespace {

class ExchangeCollectionSyncTest : public ExchangeAccountTest {
 protected:
  // A provider signed in to the fake server that holds at most `items` changed items in one call.
  std::shared_ptr<quillpost_ews::EwsProvider> bounded(std::size_t items) {
    auto made = std::make_shared<quillpost_ews::EwsProvider>(
        account_id(), quillpost_net::http::HttpClientOptions{},
        quillpost_ews::provider::SyncLimits{.items_per_call = items});
    made->on_skipped_item([](const quillpost_ews::provider::SkippedItem&) {});
    auto probe = run(made->connect(ews_.credentials(), ews_.settings()));
    EXPECT_TRUE(probe.has_value()) << probe.error().display_text();
    return made;
  }
};

using Step = std::function<boost::asio::awaitable<std::expected<void, SyncError>>(
    SyncEnvironment, qs::Store, std::shared_ptr<qc::provider::AccountProvider>, std::int64_t)>;

TEST_F(ExchangeCollectionSyncTest, AFirstSyncOfACollectionWhoseChangesNeverEndStoresNothingAndStops) {
  struct Case {
    const char* name;
    const char* distinguished;
    Step step;
    const char* items;        // the stored items of the collection
    const char* collections;  // the stored collections, with their checkpoints
  };
  const std::vector<Case> cases = {
      {"address book", "contacts", collaboration::sync_address_books, "contacts", "addressbooks"},
      {"task list", "tasks", collaboration::sync_task_lists, "tasks", "task_lists"},
      {"calendar", "calendar", calendar::sync_calendars, "events", "calendars"},
  };
  auto provider = bounded(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ews_.make_changes_endless(ews_.folder_id(c.distinguished), 32);
    auto synced = run(c.step(env(), store(), provider, account_));
    ASSERT_FALSE(synced.has_value());
    EXPECT_EQ(actor::describe_sync_error(synced.error()),
              "Invalid data or provider response: EWS synchronization exceeds limits");
    // A collection's answer is stored only once it is whole, so none of the pages read before the bound is;
    // the collection keeps no checkpoint, so the next pass starts again.
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + c.items + " WHERE ?1 IS NOT NULL"), 0);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + c.collections +
                    " WHERE account_id=?1 AND sync_token IS NOT NULL"),
              0);
  }
}

}  // namespace
}  // namespace quillpost_sync::testing
