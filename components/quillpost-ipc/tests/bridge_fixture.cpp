/*
 * Runs the command bridge inside the test process, on a temporary directory and with an emitter
 * that records events, so tests can call commands and read the exact answers. The constructor
 * makes the bridge alone; install_core then opens the core on the directory and hands it over.
 * try_call turns the reply callback into a blocking result, and wait_for and wait_until block
 * until the emitter has seen enough. The mail helpers at the end combine both: they send a command
 * or watch for the events that tell its outcome.
 */
#include "bridge_fixture.hpp"

#include <sqlite3.h>

#include <atomic>
#include <future>
#include <random>

#include "quillpost_contracts/json/writer.hpp"
#include "quillpost_core/drive/drive_link.hpp"
#include "quillpost_core/jobs/job_runner.hpp"
#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/sign_in/google_accounts.hpp"
#include "quillpost_core/sign_in/microsoft/microsoft_accounts.hpp"
#include "quillpost_test_support/imap_providers.hpp"

namespace quillpost_ipc::testing {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device random;
  // The counter keeps two directories of one process apart even if the random number repeats.
  path_ = std::filesystem::temp_directory_path() /
          ("qp-ipc-" + std::to_string(random()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code reports failure without throwing, which a destructor must not
  // do; leftovers are tolerated.
  std::filesystem::remove_all(path_, ignored);
}

std::expected<void, std::string> RecordingEmitter::emit(std::string_view event,
                                                        std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  // Counted before the refusal is decided, so wait_for sees refused deliveries too. Notifying this
  // early loses nothing: a waiter needs the mutex to look, and by then the event is recorded or
  // refused.
  ++attempts_;
  changed_.notify_all();
  if (failures_ > 0) {
    --failures_;
    return std::unexpected(std::string("delivery refused"));
  }
  events_.push_back(Event{std::string(event), std::string(payload_json)});
  return {};
}

std::vector<RecordingEmitter::Event> RecordingEmitter::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Restarts the count for wait_for, but leaves deliveries still to be refused by fail_next in
// place.
void RecordingEmitter::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  attempts_ = 0;
}

// Replaces the remaining number instead of adding to it. After fail_next(2) two deliveries are
// refused and not recorded, and the third is recorded.
void RecordingEmitter::fail_next(std::size_t deliveries) {
  std::lock_guard lock(mutex_);
  failures_ = deliveries;
}

// Counts attempts since the last clear, so the result can hold fewer events than asked for when
// some were refused. There is no time limit.
std::vector<RecordingEmitter::Event> RecordingEmitter::wait_for(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return attempts_ >= count; });
  return events_;
}

// Starts with the events already recorded and tests each one once, in order, across all wake-ups,
// so match may keep state between calls. It runs with the mutex held and must not call the
// emitter. Gives nullopt when the limit passes.
std::optional<RecordingEmitter::Event> RecordingEmitter::wait_until(
    const std::function<bool(const Event&)>& match, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<Event> found;
  std::size_t checked = 0;
  changed_.wait_for(lock, limit, [&] {
    for (; checked < events_.size(); ++checked) {
      if (match(events_[checked])) {
        found = events_[checked];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, quillpost_core::CoreError>
FakeProviderFactory::create_provider(std::shared_ptr<const quillpost_contracts::support::AccountSettings>,
                                     quillpost_contracts::model::AccountKind) {
  ++created;
  return provider;
}

BridgeFixture::BridgeFixture() { bridge.emplace(runtime, emitter); }

BridgeFixture::~BridgeFixture() {
  // Forwarder tasks hold core copies; stop the runtime before the directory goes.
  runtime.stop();
  // The bridge was handed the core, so it goes before the fixture's own handle; the members are
  // destroyed after this body.
  bridge.reset();
  core_.reset();
}

// The switches read here, such as run_jobs, real_scheduler and custom_providers, must be set
// before the call. Returns void because the ASSERT macros need it.
void BridgeFixture::install_core(std::shared_ptr<SyncStatusSource> statuses) {
  quillpost_core::CoreOptions options;
  options.scheduler = scheduler;
  if (real_scheduler) options.scheduler = real_scheduler;
  if (run_jobs) options.spawn_job = quillpost_core::jobs::make_job_runner(runtime);
  // The account services the program registers, with the state they keep: the Microsoft and Google
  // sign-ins, Corvane's file drive.
  auto account_services = std::make_shared<quillpost_core::accounts::AccountServicesRegistry>();
  ASSERT_TRUE(account_services
                  ->register_kind(quillpost_contracts::model::AccountKind::MicrosoftGraph,
                                  quillpost_core::microsoft::graph_account_services(microsoft_accounts))
                  .has_value());
  ASSERT_TRUE(account_services
                  ->register_kind(quillpost_contracts::model::AccountKind::Gmail,
                                  quillpost_core::google_accounts::gmail_account_services(google_accounts))
                  .has_value());
  ASSERT_TRUE(account_services
                  ->register_kind(quillpost_contracts::model::AccountKind::Corvane,
                                  quillpost_core::drive::drive_account_services(drive_state))
                  .has_value());
  options.account_services = std::move(account_services);
  // Later lines win: custom_providers replaces the IMAP providers, which replace the fake ones.
  std::shared_ptr<quillpost_core::ProviderFactory> factory = providers;
  if (real_providers) factory = quillpost_test_support::imap_providers();
  if (custom_providers) factory = custom_providers;
  auto opened =
      runtime.block_on(quillpost_core::Core::open(&runtime, dir.path(), keychain, factory, options));
  ASSERT_TRUE(opened.has_value()) << opened.error().code << ": " << opened.error().message;
  core_.emplace(std::move(*opened));
  bridge->install_core(*core_, std::move(statuses));
}

// Gives nullopt when the bridge declines the command, otherwise blocks without a limit until the
// reply comes.
std::optional<Answer> BridgeFixture::try_call(std::string_view command, std::string_view payload,
                                              std::string_view window) {
  // Shared with the callback, so the promise stays alive for as long as the callback does, even
  // after this function has returned.
  auto answered = std::make_shared<std::promise<Answer>>();
  auto future = answered->get_future();
  auto count = std::make_shared<std::atomic<int>>(0);
  bool taken = bridge->invoke(window, command, payload, [answered, count](Reply reply) {
    // Only the first reply is kept; a second set_value on the same promise would throw.
    if (count->fetch_add(1) == 0) answered->set_value(Answer{reply.ok, std::move(reply.json)});
  });
  if (!taken) return std::nullopt;
  return future.get();
}

// A declined command marks the test as failed and gives an empty answer, so the caller runs on.
Answer BridgeFixture::call(std::string_view command, std::string_view payload, std::string_view window) {
  auto answer = try_call(command, payload, window);
  EXPECT_TRUE(answer.has_value()) << "declined: " << command;
  return answer.value_or(Answer{});
}

// Uses a connection of its own to the database file, beside the core's, and waits up to 5000 ms
// for a lock.
void BridgeFixture::exec_sql(const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "quillpost.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // Copied before the message is freed, and the connection is closed before the assertion, which
  // would otherwise return past the cleanup.
  std::string text = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

void BridgeFixture::sync_and_wait(const std::string& account) {
  // Gives the state only for a status event of this account, nullopt for anything else.
  auto status_of = [&](const RecordingEmitter::Event& e) -> std::optional<std::string> {
    if (e.name != "sync:status") return std::nullopt;
    auto status = nlohmann::json::parse(e.payload);
    if (status["account_id"] != account) return std::nullopt;
    return status["state"].get<std::string>();
  };
  // A request that arrives during a pass is kept for the pass after it, and the watcher repeats the
  // pass's "syncing" when woken: the end of the pass in flight would pass for the end of the requested
  // one, which began before the caller's changes. Let that pass end first.
  const auto before = emitter->events();
  std::optional<std::size_t> in_flight;
  // Walks from the newest event back and stops at the first status of this account, since only the
  // latest one tells whether a pass is running.
  for (std::size_t i = before.size(); i-- > 0;) {
    if (auto state = status_of(before[i])) {
      if (*state == "syncing" || *state == "connecting") in_flight = i;
      break;
    }
  }
  if (in_flight) {
    std::size_t at = 0;
    auto ended = emitter->wait_until(
        [&](const RecordingEmitter::Event& e) {
          // wait_until replays the events from the start, so positions are counted again: with
          // in_flight at 4, events 0 to 4 are skipped. The count must advance on every event,
          // before any other test.
          const bool later = at++ > *in_flight;
          auto state = status_of(e);
          return later && state && *state != "syncing" && *state != "connecting";
        },
        std::chrono::seconds(180));
    ASSERT_TRUE(ended) << "the pass of account " << account << " in flight did not end";
  }
  // Drops the old statuses, so the next wait cannot match a pass that ended earlier.
  emitter->clear();
  ASSERT_EQ(call("sync.now", R"({"accountId":")" + account + R"("})").json, "null");
  bool busy = false;
  auto rested = emitter->wait_until(
      [&](const RecordingEmitter::Event& e) {
        if (e.name != "sync:status") return false;
        auto status = nlohmann::json::parse(e.payload);
        if (status["account_id"] != account) return false;
        // An idle counts only after a syncing: for idle, syncing, idle the wait ends at the second
        // idle.
        if (status["state"] == "syncing") busy = true;
        return busy && status["state"] == "idle";
      },
      std::chrono::seconds(180));
  if (!rested) {
    std::string seen;
    for (const auto& e : emitter->events()) seen += e.name + " " + e.payload + "\n";
    FAIL() << "no pass of account " << account << " came to rest; events:\n" << seen;
  }
}

// Flattens the tree into full path to ID, going down through the children at every level.
std::map<std::string, std::string> BridgeFixture::folder_ids(const std::string& account) {
  std::map<std::string, std::string> ids;
  Answer tree = call("folders.tree", R"({"accountId":")" + account + R"("})");
  EXPECT_TRUE(tree.ok) << tree.json;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& nodes) {
    for (const auto& node : nodes) {
      ids[node["folder"]["full_path"].get<std::string>()] = node["folder"]["id"].get<std::string>();
      walk(node["children"]);
    }
  };
  if (tree.ok) walk(tree.tree());
  return ids;
}

// Keyed by subject, so of two messages with the same subject the later row stays. Asks for one
// page of 500 and no further ones.
std::map<std::string, nlohmann::json> BridgeFixture::rows(const std::string& folder) {
  std::map<std::string, nlohmann::json> out;
  Answer listed = call("messages.list", R"({"query":{"folder_id":")" + folder + R"(","limit":500}})");
  EXPECT_TRUE(listed.ok) << listed.json;
  if (listed.ok) {
    const auto page = listed.tree();
    for (const auto& row : page["rows"]) out[row["subject"].get<std::string>()] = row;
  }
  return out;
}

// Returns the final progress for a failed job as well as a finished one, so the caller must check
// the state. A job that ended before the call is still found, unless the emitter was cleared
// since.
std::optional<nlohmann::json> BridgeFixture::wait_job(const std::string& id) {
  auto finished = emitter->wait_until(
      [&](const RecordingEmitter::Event& e) {
        if (e.name != "job:progress") return false;
        auto progress = nlohmann::json::parse(e.payload);
        return progress["job_id"] == id && (progress["state"] == "done" || progress["state"] == "failed");
      },
      std::chrono::seconds(120));
  if (!finished) return std::nullopt;
  return nlohmann::json::parse(finished->payload);
}

// Uses the contracts' own JSON writer, so quotes inside the text come out escaped: a "b" becomes
// "a \"b\"".
std::string text_answer(std::string_view text) {
  std::string out;
  quillpost_contracts::json::write_string(out, text);
  return out;
}

}  // namespace quillpost_ipc::testing
