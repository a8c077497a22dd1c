// The local AI control commands: each calls one operation of the shared AI state and answers its status.
// The operations write the AI state file, so they run on the blocking pool.

#include "bodies.hpp"
#include "bridge_state.hpp"
#include "call.hpp"
#include "quillpost_core/ai/ai_state.hpp"

namespace quillpost_ipc::commands {

namespace {

namespace ai = quillpost_core::ai;

ai::AiStatePtr ai_state_of(Call& call) {
  auto state = call.state().ai();
  if (!state) {
    std::string text = "command ";
    text.append(call.command());
    text.append(" needs the shared state `ai`, which is not registered yet");
    call.reject_text(text);
  }
  return state;
}

/// Runs `operation(state)` on the blocking pool and answers its result.
template <typename Op>
boost::asio::awaitable<void> answer_with(Call call, Op operation) {
  auto state = ai_state_of(call);
  if (!state) co_return;
  auto job = [state, operation]() { return operation(state); };
  auto result = co_await call.state().runtime->blocking(std::move(job));
  call.answer(result);
}

using Status = std::expected<ai::AiStatus, quillpost_core::CoreError>;

}  // namespace

boost::asio::awaitable<void> ai_status(Call call) {
  return answer_with(std::move(call),
                     [](const ai::AiStatePtr& s) { return Status(ai::status_snapshot(*s)); });
}

boost::asio::awaitable<void> ai_activate(Call call, bool accept_embedding_terms) {
  return answer_with(std::move(call), [accept_embedding_terms](const ai::AiStatePtr& s) {
    return ai::activate(s, accept_embedding_terms);
  });
}

boost::asio::awaitable<void> ai_choice(Call call, ai::AiChoice choice) {
  return answer_with(std::move(call),
                     [choice](const ai::AiStatePtr& s) { return ai::set_choice(s, choice); });
}

boost::asio::awaitable<void> ai_reminder_claim(Call call) {
  return answer_with(std::move(call), [](const ai::AiStatePtr& s) { return ai::claim_reminder(s); });
}

boost::asio::awaitable<void> ai_download_pause(Call call) {
  return answer_with(std::move(call), [](const ai::AiStatePtr& s) { return ai::pause_download(s); });
}

boost::asio::awaitable<void> ai_download_resume(Call call) {
  return answer_with(std::move(call), [](const ai::AiStatePtr& s) { return ai::resume_download(s); });
}

boost::asio::awaitable<void> ai_download_cancel(Call call) {
  return answer_with(std::move(call), [](const ai::AiStatePtr& s) { return Status(ai::cancel_download(s)); });
}

boost::asio::awaitable<void> ai_deactivate(Call call, bool remove_models) {
  return answer_with(std::move(call),
                     [remove_models](const ai::AiStatePtr& s) { return ai::deactivate(s, remove_models); });
}

}  // namespace quillpost_ipc::commands
