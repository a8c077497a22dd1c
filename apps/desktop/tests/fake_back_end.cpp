// A back end for running the shell without a store: it knows "test.echo" (answers its arguments and
// emits them as the event "test:echoed") and "test.fail" (answers an error record).

#include <memory>
#include <string>

#include "back_end.hpp"
#include "fake_shell_bridge.hpp"

namespace quillpost_desktop {

namespace {

class FakeBackEnd final : public BackEnd {
 public:
  explicit FakeBackEnd(quillpost_ipc::EventEmitter& emitter) {
    bridge_.add("test.echo", [&emitter](std::string_view args) {
      (void)emitter.emit("test:echoed", args);
      return quillpost_ipc::Reply{true, std::string(args)};
    });
    bridge_.add("test.fail", [](std::string_view) {
      return quillpost_ipc::Reply{false,
                                  R"({"code":"Protocol","message":"Failed on purpose","retryable":false})"};
    });
  }
  quillpost_ipc::ShellBridge& bridge() override { return bridge_; }
  std::expected<void, std::string> open(const std::filesystem::path&) override { return {}; }
  std::optional<std::string> preferences_json() override { return "{}"; }
  void watch_language(std::function<void()>) override {}
  void close() override {}

 private:
  testing::FakeShellBridge bridge_;
};

}  // namespace

std::unique_ptr<BackEnd> make_back_end(quillpost_platform::Runtime&, ShellWindows& emitter) {
  return std::make_unique<FakeBackEnd>(emitter);
}

}  // namespace quillpost_desktop
