#pragma once
// A command bridge over a Core whose sync scheduler runs the Gmail and Graph providers against stateful
// fakes, with accounts added through the browser sign-in (the xdg-open stand-in plays the browser and
// sends it to the fake sign-in services).

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "bridge_fixture.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_ipc/sync_status.hpp"
#include "quillpost_sync/scheduler/supervised_scheduler.hpp"
#include "quillpost_sync/sync_environment.hpp"

namespace quillpost_ipc::testing {

class CloudAccountFixture : public BridgeFixture {
 protected:
  /// Sends the browser stand-in to the sign-in fake reached through `connect_to`.
  void use_browser(const std::string& connect_to) {
    const std::string path = std::string(QP_FAKE_BIN_DIR) + ":" + saved_path_;
    setenv("PATH", path.c_str(), 1);
    setenv("QP_XDG_OPEN_BROWSE", "1", 1);
    setenv("QP_XDG_OPEN_CONNECT_TO", connect_to.c_str(), 1);
  }
  void TearDown() override {
    // A sync pass may still be running against the fakes, which the test's members hold: every account's
    // sync is stopped and awaited, then the runtime, while the fakes still answer.
    if (sync_scheduler_) {
      if (auto statuses = sync_scheduler_->status_snapshot()) {
        for (const auto& status : *statuses)
          (void)runtime.block_on(sync_scheduler_->stop_account(status.account_id));
      }
    }
    runtime.stop();
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("QP_XDG_OPEN_BROWSE");
    unsetenv("QP_XDG_OPEN_CONNECT_TO");
  }

  /// Opens the core with a scheduler that builds its providers from `factory`.
  void open_with(std::shared_ptr<quillpost_core::DefaultProviderFactory> factory) {
    sync_scheduler_ = quillpost_core::scheduler::SupervisedSyncScheduler::create(
        quillpost_sync::SyncEnvironment::of(runtime), factory);
    real_scheduler = sync_scheduler_;
    custom_providers = factory;
    install_core(std::make_shared<SchedulerSyncStatuses>(sync_scheduler_));
  }

  /// Opens a message, downloading its body first.
  Answer open_message(const std::string& id) {
    EXPECT_EQ(call("messages.download", R"({"id":")" + id + R"("})").json, "null");
    return call("messages.get", R"({"id":")" + id + R"("})");
  }

  /// The folder ids of a freshly synced account, after checking that `names` are among them.
  std::map<std::string, std::string> folders_with(const std::string& account,
                                                  std::initializer_list<const char*> names) {
    auto folders = folder_ids(account);
    for (const char* name : names)
      EXPECT_TRUE(folders.contains(name))
          << name << " in " << call("folders.tree", R"({"accountId":")" + account + R"("})").json;
    return folders;
  }

  /// Moves a message through "messages.move" and waits for the server's side: the job, or the next pass
  /// when the move needed none.
  void move_message(const std::string& account, const std::string& id, const std::string& folder) {
    Answer moved = call("messages.move", R"({"ids":[")" + id + R"("],"targetFolderId":")" + folder + R"("})");
    ASSERT_TRUE(moved.ok) << moved.json;
    if (moved.tree().is_null()) return sync_and_wait(account);
    auto done = wait_job(moved.tree()["id"]);
    ASSERT_TRUE(done) << call("jobs.list").json;
    EXPECT_EQ((*done)["state"], "done") << call("jobs.list").json;
  }

  /// Writes and saves a new message from the account's identity to `to`, then lets a pass upload it;
  /// answers the draft's id.
  std::string save_draft(const std::string& account, const std::string& identity, const std::string& to,
                         const std::string& subject) {
    Answer fresh = call("compose.new", R"({"kind":"New","accountId":")" + account + R"("})");
    EXPECT_TRUE(fresh.ok) << fresh.json;
    if (!fresh.ok) return "";
    auto draft = fresh.tree();
    EXPECT_EQ(draft["identity_email"], identity);
    draft["to"] = nlohmann::json::array({{{"name", "Bob"}, {"email", to}}});
    draft["subject"] = subject;
    draft["text"] = "Lunch at noon?";
    Answer saved = call("compose.save", R"({"draft":)" + draft.dump() + "}");
    EXPECT_TRUE(saved.ok) << saved.json;
    if (!saved.ok) return "";
    sync_and_wait(account);
    return saved.tree()["id"];
  }

  /// Sends a saved draft and waits for its successful "send:result".
  void send_draft(const std::string& draft_id) {
    emitter->clear();
    EXPECT_EQ(call("compose.send", R"({"draftId":")" + draft_id + R"(","options":{}})").json, "null");
    auto result = emitter->wait_until(
        [](const RecordingEmitter::Event& e) { return e.name == "send:result"; }, std::chrono::seconds(180));
    ASSERT_TRUE(result.has_value()) << "no send:result";
    EXPECT_EQ(result->payload, R"({"draft_id":")" + draft_id + R"(","ok":true,"error":null})");
  }

  const std::string saved_path_ = std::getenv("PATH");
  std::shared_ptr<quillpost_core::scheduler::SupervisedSyncScheduler> sync_scheduler_;
};

}  // namespace quillpost_ipc::testing
