// Event payloads, the event table and the two forwarders.

#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "bridge_fixture.hpp"
#include "quillpost_ipc/forwarders.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/store_change.hpp"

namespace quillpost_ipc::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using Event = RecordingEmitter::Event;

// Sends events through a channel into a recording emitter, which keeps each name and its JSON text
// in order, and compares them literally, so member order and nulls count. The first tests call the
// emit functions directly. The later ones open a core, spawn a forwarder on the runtime and wait
// for a number of events. A receiver gets what is published after it subscribes, so tests
// subscribe before sending what the receiver should carry; statuses published earlier arrive
// through the forwarder's snapshot. Row numbers are wrapped by id() and appear in payloads as
// strings.
LocalId id(std::int64_t n) { return LocalId::from_row(n); }

class EventsTest : public BridgeFixture {
 protected:
  // Initialised after the base fixture, whose emitter it needs.
  events::EventChannel channel{emitter, events::EventTable::standard()};
};

TEST_F(EventsTest, TableBindsTheEightEventsInOrder) {
  std::vector<std::string> names;
  for (const auto& entry : channel.table->entries()) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"store:changed", "job:progress", "sync:status", "notification",
                                             "reminder:open", "account:auth_required",
                                             "account:oauth_completed", "send:result"}));
  // The lookup key is the payload type's qualified name as text, so renaming the type means
  // changing the table too.
  EXPECT_EQ(channel.table->name_for("quillpost_ipc::events::OAuthCompleted"), "account:oauth_completed");
}

TEST_F(EventsTest, PayloadsWriteEveryMemberInOrder) {
  // An empty list of ids is written as [], which differs from an absent list; that one is written
  // as null, as the broad events after a lag show.
  ASSERT_TRUE(
      events::emit_store_changed(channel, {"settings", std::nullopt, std::nullopt, std::vector<LocalId>{}}));
  ASSERT_TRUE(events::emit_send_result(channel, {id(42), true, std::nullopt}));
  // The accented letter stays as plain UTF-8 in the JSON, while the line break has to be escaped.
  ASSERT_TRUE(events::emit_notification(channel, {"error", "T\u00e9", "line\nnext", std::nullopt}));
  EXPECT_EQ(emitter->events(),
            (std::vector<Event>{
                {"store:changed", R"({"scope":"settings","account_id":null,"folder_id":null,"ids":[]})"},
                {"send:result", R"({"draft_id":"42","ok":true,"error":null})"},
                {"notification",
                 "{\"kind\":\"error\",\"title\":\"T\u00e9\",\"body\":\"line\\nnext\",\"action\":null}"},
            }));
}

TEST_F(EventsTest, AuthRequiredFollowsThatStateOnly) {
  using quillpost_sync::actor::SyncState;
  // JSON has no NaN, so a progress that is not a number is written as null, just like an absent
  // one.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::pair<SyncState, const char*> states[] = {
      {SyncState::connecting, "connecting"},
      {SyncState::syncing, "syncing"},
      {SyncState::idle, "idle"},
      {SyncState::backoff, "backoff"},
      {SyncState::auth_required, "auth_required"},
      {SyncState::error, "error"},
  };
  std::vector<Event> expected;
  for (const auto& [state, name] : states) {
    events::emit_sync_status(channel,
                             SyncStatus{id(3), state, std::nullopt, nan, std::nullopt, std::nullopt});
    expected.push_back({"sync:status", std::string(R"({"account_id":"3","state":")") + name +
                                           R"(","detail":null,"progress":null})"});
    // The extra event comes directly after the status it belongs to. Since the whole list is
    // compared, one sent for another state would fail the test too.
    if (state == SyncState::auth_required)
      expected.push_back({"account:auth_required", R"({"account_id":"3"})"});
  }
  EXPECT_EQ(emitter->events(), expected);
}

TEST_F(EventsTest, AFailedDeliveryDoesNotStopTheNextEmit) {
  // One status with auth_required causes two deliveries. The first, sync:status, is made to fail,
  // and account:auth_required must still go out.
  emitter->fail_next(1);
  events::emit_sync_status(channel, SyncStatus{id(3), quillpost_sync::actor::SyncState::auth_required,
                                               std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  auto failed = events::emit_send_result(channel, {id(1), false, std::string("no")});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(emitter->events(),
            (std::vector<Event>{{"account:auth_required", R"({"account_id":"3"})"},
                                {"send:result", R"({"draft_id":"1","ok":false,"error":"no"})"}}));
  emitter->fail_next(1);
  // With a single delivery behind the call, its failure is handed back to the caller as a Delivery
  // error.
  auto refused = events::emit_send_result(channel, {id(1), true, std::nullopt});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, events::EmitError::Kind::Delivery);
}

// The four marks are hyphen, slash, colon and underscore. The dot that command names use is
// refused, so a command name such as "jobs.get" cannot serve as an event name.
TEST(EventNames, OnlyLettersDigitsAndFourMarksAreLegal) {
  EXPECT_TRUE(events::is_legal_event_name("account:auth_required"));
  EXPECT_TRUE(events::is_legal_event_name("a-b/c_d:9"));
  EXPECT_FALSE(events::is_legal_event_name(""));
  EXPECT_FALSE(events::is_legal_event_name("store changed"));
  EXPECT_FALSE(events::is_legal_event_name("store.changed"));
}

// Each test spawns its forwarder itself, and so decides what is already stored or waiting when the
// forwarder first reads.
class ForwarderTest : public EventsTest {
 protected:
  void SetUp() override {
    quillpost_core::CoreOptions options;
    options.scheduler = scheduler;
    auto opened =
        runtime.block_on(quillpost_core::Core::open(&runtime, dir.path(), keychain, providers, options));
    // A fatal failure in SetUp keeps the test body from running, so tests can use core() without
    // checking it.
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    core_.emplace(std::move(*opened));
  }

  /// Stores a finished send of `draft` that failed before reaching the server; answers its operation id.
  std::int64_t insert_failed_send(std::int64_t draft) {
    quillpost_store::send_replay::SendPayload payload;
    payload.draft_id = id(draft);
    payload.revision = 1;
    payload.envelope.from = "a@example.org";
    payload.envelope.to = {"b@example.org"};
    // At the replay floor: the first operation id of this run.
    const std::int64_t op = core().send_replay_floor();
    // The kind is stored as JSON text, hence the double quotes inside the SQL quotes. The payload
    // is pasted in unescaped, so it must not contain a single quote. The row belongs to the local
    // folders account, which saves adding one.
    exec_sql("INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) VALUES(" +
             std::to_string(op) + "," + std::to_string(core().local_folders().value()) + ",'\"Send\"','" +
             payload.serialize() + "','failed',1)");
    return op;
  }

  // Broadcasts a change without making one: no row is touched, and the ids need not exist. Without
  // `ids` the event carries [], not null.
  void notice(quillpost_store::ChangeScope scope, std::int64_t account, std::vector<LocalId> ids = {},
              std::optional<LocalId> folder = std::nullopt) {
    quillpost_store::broadcast_change(
        core().store(), quillpost_store::StoreChange{scope, quillpost_store::ChangeKind::Changed, id(account),
                                                     folder, std::move(ids)});
  }
};

TEST_F(ForwarderTest, NoticesBecomeEventsByScope) {
  auto changes = core().store().subscribe_changes();
  runtime.spawn(events::forward_store_changes(channel, core(), std::move(changes), nullptr));
  notice(quillpost_store::ChangeScope::Messages, 7, {id(1), id(2)}, id(9));
  // Settings and profiles notices lose their account on the way, so the 1 given here comes out as
  // null, while messages and accounts keep theirs.
  notice(quillpost_store::ChangeScope::Settings, 1);
  notice(quillpost_store::ChangeScope::Profiles, 1);
  notice(quillpost_store::ChangeScope::Accounts, 7, {id(7)});
  EXPECT_EQ(emitter->wait_for(4),
            (std::vector<Event>{
                {"store:changed", R"({"scope":"messages","account_id":"7","folder_id":"9","ids":["1","2"]})"},
                {"store:changed", R"({"scope":"settings","account_id":null,"folder_id":null,"ids":[]})"},
                {"store:changed", R"({"scope":"profiles","account_id":null,"folder_id":null,"ids":[]})"},
                {"store:changed", R"({"scope":"accounts","account_id":"7","folder_id":null,"ids":["7"]})"},
            }));
}

// Every replay and every notice of a finished send announces it again: the page is never left without a
// result because an earlier event of it was lost.
TEST_F(ForwarderTest, FinishedSendsAreAnnouncedByEveryReplayAndNotice) {
  const std::int64_t op = insert_failed_send(55);
  // The inserted row carries no error text of its own, so the event falls back to the store's text
  // for an incomplete send.
  const Event result{"send:result", R"({"draft_id":"55","ok":false,"error":")" +
                                        std::string(quillpost_store::kIncompleteSendText) + "\"}"};
  // Subscribed before the flood so that this receiver falls behind: it keeps the newest 256 of 300
  // notices and loses 44.
  auto changes = core().store().subscribe_changes();
  // Nobody reads yet: 300 notices leave the receiver behind by 44.
  for (int i = 0; i < 300; ++i) notice(quillpost_store::ChangeScope::Folders, 2);
  runtime.spawn(events::forward_store_changes(channel, core(), std::move(changes), nullptr));

  // The start's replay, then the lag's: the replay again and the five broad scopes; then the notices held.
  const std::size_t expected = 2 + 5 + 256;
  auto seen = emitter->wait_for(expected);
  ASSERT_GE(seen.size(), expected);
  EXPECT_EQ(seen[0], result);
  EXPECT_EQ(seen[1], result);
  const char* scopes[] = {"folders", "messages", "events", "contacts", "settings"};
  for (std::size_t i = 0; i < 5; ++i) {
    // Account and ids are both null, because the lost notices can no longer say what changed.
    EXPECT_EQ(seen[2 + i],
              (Event{"store:changed", R"({"scope":")" + std::string(scopes[i]) +
                                          R"(","account_id":null,"folder_id":null,"ids":null})"}));
  }
  // Index 7 is the first kept notice, after 2 results and 5 scopes. It has its account and an
  // empty list again.
  EXPECT_EQ(seen[7].payload, R"({"scope":"folders","account_id":"2","folder_id":null,"ids":[]})");

  // A later notice of the same send announces it again; one of a send still unknown announces nothing.
  emitter->clear();
  // The notice itself produces no store:changed event; it only leads to send results. No row has
  // the id op + 100, so that one yields nothing.
  notice(quillpost_store::ChangeScope::Sends, 1, {id(op), id(op + 100)});
  notice(quillpost_store::ChangeScope::Notes, 3);
  notice(quillpost_store::ChangeScope::Notes, 4);  // so that a missing result cannot leave the wait open
  auto after = emitter->wait_for(2);
  ASSERT_GE(after.size(), 2u);
  // Only the first two are compared, since the second notes event may or may not have arrived by
  // now.
  EXPECT_EQ(
      std::vector<Event>(after.begin(), after.begin() + 2),
      (std::vector<Event>{
          result, {"store:changed", R"({"scope":"notes","account_id":"3","folder_id":null,"ids":[]})"}}));
}

TEST_F(ForwarderTest, StatusForwarderSendsTheSnapshotThenEachStatus) {
  auto source = std::make_shared<PublishedSyncStatuses>();
  // Published before the subscription, so the receiver does not hold it and it can only come from
  // the snapshot.
  source->publish(SyncStatus{id(2), quillpost_sync::actor::SyncState::idle, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt});
  auto statuses = source->subscribe();
  runtime.spawn(events::forward_sync_status(channel, source, std::move(statuses)));
  // Waiting here keeps the next status out of the snapshot. Published too early, it could appear
  // twice, once from the snapshot and once from the receiver.
  auto first = emitter->wait_for(1);
  source->publish(SyncStatus{id(1), quillpost_sync::actor::SyncState::auth_required, "Sign in", std::nullopt,
                             std::nullopt, std::nullopt});
  // Three in all: the snapshot's one, then the new status and the account:auth_required that
  // follows it.
  auto seen = emitter->wait_for(3);
  EXPECT_EQ(
      seen,
      (std::vector<Event>{
          {"sync:status", R"({"account_id":"2","state":"idle","detail":null,"progress":null})"},
          {"sync:status", R"({"account_id":"1","state":"auth_required","detail":"Sign in","progress":null})"},
          {"account:auth_required", R"({"account_id":"1"})"},
      }));
}

TEST_F(ForwarderTest, TheFirstStatusesShowAnAccountRemovedOnAnotherDevice) {
  quillpost_contracts::support::AccountSettings settings;
  settings.kind = quillpost_contracts::model::AccountKind::Imap;
  settings.email = "gone@example.org";
  settings.display_name = "Gone";
  settings.colour = "#112233";
  settings.sync_window = quillpost_contracts::model::SyncWindow::last_days(30);
  settings.endpoints = {{"imap_url", "imaps://imap.example.org:993"}};
  // The account has to be a real one here, because the removal record is built from its uuid in
  // configuration_accounts.
  auto added = quillpost_store::add_account(core().store(), settings, std::nullopt);
  ASSERT_TRUE(added.has_value()) << added.error().debug_string();
  const std::string gone = std::to_string(added->id.value());
  // Another device's removal of the account, as the exchange stores it.
  exec_sql(
      "INSERT INTO configuration_records(key,counter,device,value_json) SELECT 'deleted/'||uuid,"
      "1000,'0b0f5e4e-7c1d-4a9e-8f3b-2d6c1a9e5b70','true' FROM configuration_accounts WHERE account_id=" +
      gone);
  auto source = std::make_shared<PublishedSyncStatuses>();
  source->publish(SyncStatus{added->id, quillpost_sync::actor::SyncState::idle, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt});
  auto statuses = source->subscribe();
  // Passing the core lets the forwarder look up removals. The published status says idle, but the
  // event must say error with the removal text.
  runtime.spawn(events::forward_sync_status(channel, source, std::move(statuses), core()));
  auto first = emitter->wait_for(1);
  EXPECT_EQ(
      first,
      (std::vector<Event>{{"sync:status", R"({"account_id":")" + gone + R"(","state":"error","detail":")" +
                                              std::string(quillpost_core::texts::kRemovedElsewhere) +
                                              R"(","progress":null})"}}));
}

// When the removals cannot be read, the snapshot is not taken: nothing is emitted for it, and the statuses
// published afterwards still are.
TEST_F(ForwarderTest, ASnapshotThatCannotBeTakenEmitsNothing) {
  // With the table renamed, the query for removals fails, which is how the snapshot is made
  // impossible.
  exec_sql("ALTER TABLE configuration_records RENAME TO configuration_records_away");
  auto source = std::make_shared<PublishedSyncStatuses>();
  source->publish(SyncStatus{id(2), quillpost_sync::actor::SyncState::idle, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt});
  auto statuses = source->subscribe();
  runtime.spawn(events::forward_sync_status(channel, source, std::move(statuses), core()));
  // Account 2 was published before the subscription and could come only from the snapshot; this
  // one waits in the receiver. A snapshot would be sent first, so seeing account 1 first shows
  // that none was.
  source->publish(SyncStatus{id(1), quillpost_sync::actor::SyncState::syncing, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt});
  auto seen = emitter->wait_for(1);
  EXPECT_EQ(seen,
            (std::vector<Event>{
                {"sync:status", R"({"account_id":"1","state":"syncing","detail":null,"progress":null})"}}));
}

TEST_F(ForwarderTest, StatusForwarderResendsTheSnapshotAfterALag) {
  auto source = std::make_shared<PublishedSyncStatuses>();
  auto statuses = source->subscribe();
  // The receiver keeps 128 statuses, so 130 leave it behind by two. The ids alternate between 1
  // and 2, which gives a snapshot of two statuses, each the latest of its account.
  for (int i = 0; i < 130; ++i) {
    source->publish(SyncStatus{id(1 + i % 2), quillpost_sync::actor::SyncState::syncing, std::nullopt,
                               i / 130.0, std::nullopt, std::nullopt});
  }
  runtime.spawn(events::forward_sync_status(channel, source, std::move(statuses)));
  // Snapshot (2), lag: snapshot again (2), then the 128 statuses still kept.
  auto seen = emitter->wait_for(4 + 128);
  ASSERT_GE(seen.size(), 4u);
  // Nothing is published once the forwarder runs, so both snapshots hold the same two statuses and
  // must be equal, progress included.
  EXPECT_EQ(std::vector<Event>(seen.begin(), seen.begin() + 2),
            std::vector<Event>(seen.begin() + 2, seen.begin() + 4));
}

}  // namespace
}  // namespace quillpost_ipc::testing
