#include "quillpost_agents/credentials.hpp"

#include <functional>
#include <utility>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_platform/oneshot.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_agents::credentials {

namespace {

using quillpost_core::CoreError;
using quillpost_core::CredentialStore;

enum class Operation { Store, Read, Remove };
using Answer = std::expected<std::optional<std::string>, CoreError>;

Answer run_operation(CredentialStore& store, Operation operation, const std::string& entry,
                     const std::string& secret) {
  switch (operation) {
    case Operation::Store: {
      QP_CHECK(store.store_secret(entry, secret));
      return std::optional<std::string>{};
    }
    case Operation::Read:
      return store.read_secret(entry);
    case Operation::Remove: {
      QP_CHECK(store.remove_secret(entry));
      return std::optional<std::string>{};
    }
  }
  return std::unexpected(credential_vault_unavailable());
}

// Waits for the pool job's answer; a job that ended without one is the vault's failure.
boost::asio::awaitable<Answer> await_answer(quillpost_platform::OneshotReceiver<Answer> receiver) {
  auto got = co_await receiver.recv();
  if (!got) co_return std::unexpected(credential_vault_unavailable());
  co_return std::move(*got);
}

// Runs one keychain call on the blocking pool. The job owns everything it uses (the store handle, the
// texts, the reply slot) and never touches the waiting coroutine. Not a coroutine: the job is built outside
// any frame.
boost::asio::awaitable<Answer> keychain_call(std::shared_ptr<AgentAccessRuntime> runtime, Operation operation,
                                             std::string entry, std::string secret) {
  auto channel = quillpost_platform::oneshot_channel<Answer>();
  if (runtime->credentials && runtime->pool != nullptr) {
    std::move_only_function<void()> job = [store = runtime->credentials, operation, entry = std::move(entry),
                                           secret = std::move(secret),
                                           reply = std::move(channel.first)]() mutable {
      try {
        (void)reply.send(run_operation(*store, operation, entry, secret));
      } catch (...) {
        // The reply slot closes unanswered: the waiter reports the vault as unavailable.
      }
    };
    runtime->pool->submit(std::move(job));
  }
  // Without a keychain the sender is dropped here, and the wait answers at once.
  return await_answer(std::move(channel.second));
}

}  // namespace

boost::asio::awaitable<std::expected<void, CoreError>> store_connection_token(
    std::string token, std::shared_ptr<AgentAccessRuntime> runtime, std::string grant_id,
    std::string token_hash) {
  std::string entry = connection_token_entry_name(runtime->profile_key, grant_id, token_hash);
  auto answer = co_await keychain_call(runtime, Operation::Store, std::move(entry), std::move(token));
  if (!answer) co_return std::unexpected(credential_vault_unavailable());
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<void, CoreError>> delete_connection_token(
    std::shared_ptr<AgentAccessRuntime> runtime, std::string grant_id, std::string token_hash) {
  std::string entry = connection_token_entry_name(runtime->profile_key, grant_id, token_hash);
  auto answer = co_await keychain_call(runtime, Operation::Remove, std::move(entry), std::string());
  if (!answer) co_return std::unexpected(credential_vault_unavailable());
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<std::optional<std::string>, CoreError>> read_connection_token(
    std::shared_ptr<AgentAccessRuntime> runtime, std::string grant_id, std::string token_hash) {
  std::string entry = connection_token_entry_name(runtime->profile_key, grant_id, token_hash);
  auto answer = co_await keychain_call(runtime, Operation::Read, std::move(entry), std::string());
  if (!answer) co_return std::unexpected(credential_vault_unavailable());
  co_return std::move(*answer);
}

}  // namespace quillpost_agents::credentials
