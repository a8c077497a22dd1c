#pragma once
// A command bridge over a Core whose sync scheduler runs the Gmail and Graph providers against stateful
// fakes, with accounts added through the browser sign-in (the xdg-open stand-in plays the browser and
// sends it to the fake sign-in services).

#include <cstdlib>
#include <memory>
#include <string>

#include "bridge_fixture.hpp"
#include "quillpost_core/provider_factory.hpp"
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

  const std::string saved_path_ = std::getenv("PATH");
  std::shared_ptr<quillpost_core::scheduler::SupervisedSyncScheduler> sync_scheduler_;
};

}  // namespace quillpost_ipc::testing
