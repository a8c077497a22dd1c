#include "quillpost_desktop/page_call_router.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace quillpost_desktop {

PageCallRouter::PageCallRouter(ShellOperations shell) : shell_(std::move(shell)) {}

void PageCallRouter::route(std::string_view window, std::string_view message_json, Answer answer) {
  auto call = parse_page_call(message_json);
  if (!call) {
    answer(error_text_reply(call.error()));
    return;
  }
  call->window = std::string(window);
  // Reminders are shown as desktop notifications, never as the page's own list.
  if (call->command == "reminder_fallback_enabled") {
    answer(ok_reply("false"));
    return;
  }
  if (call->command.starts_with("shell.")) {
    shell_(*call, std::move(answer));
    return;
  }
  if (!failure_.empty()) {
    answer(error_text_reply(failure_));
    return;
  }
  if (bridge_ == nullptr) {
    waiting_.emplace_back(std::move(*call), std::move(answer));
    return;
  }
  invoke(std::move(*call), std::move(answer));
}

void PageCallRouter::invoke(PageCall call, Answer answer) {
  // Shared so that a command side that answers before `invoke` returns and one that answers later
  // both find it; the flag keeps the "exactly once" promise to the page even if the command side broke it.
  struct Pending {
    Answer answer;
    std::atomic<bool> answered{false};
  };
  auto pending = std::make_shared<Pending>();
  pending->answer = std::move(answer);
  const bool known =
      bridge_->invoke(call.window, call.command, call.args_json, [pending](quillpost_ipc::Reply reply) {
        if (pending->answered.exchange(true)) return;
        pending->answer(reply.ok ? ok_reply(reply.json) : error_reply(reply.json));
      });
  if (!known && !pending->answered.exchange(true)) {
    pending->answer(error_text_reply("Command " + call.command + " not found"));
  }
}

void PageCallRouter::attach(quillpost_ipc::ShellBridge& bridge) {
  bridge_ = &bridge;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& [call, answer] : waiting) invoke(std::move(call), std::move(answer));
}

void PageCallRouter::fail(std::string text) {
  failure_ = std::move(text);
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& [call, answer] : waiting) answer(error_text_reply(failure_));
}

}  // namespace quillpost_desktop
