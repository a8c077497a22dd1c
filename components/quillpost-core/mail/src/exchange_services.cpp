/*
 * Puts two server-side account features behind CoreError results: automatic replies and a search
 * of the account's directory. A request gets the account's live session, tests the capability its
 * server reports, then asks the session for the matching provider object, which may still be null.
 * Provider failures are converted to CoreError before they leave. Input is checked before the
 * session is touched, so a refused text or query costs no server traffic. Writing replies also
 * holds the account's lock file for the whole server call, while the two reading calls take no
 * lock.
 */
#include "quillpost_core/mail/exchange_services.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "compose_internal.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/contacts_provider.hpp"
#include "quillpost_contracts/provider/extras_provider.hpp"
#include "quillpost_core/mail/views/folder_changes.hpp"
#include "quillpost_core/object/account_setup/account_setup.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_core::exchange_services {

namespace {

namespace provider = quillpost_contracts::provider;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::support::DirectoryEntry;
using quillpost_contracts::support::OofSettings;

// Shared by the capability test and the null check on extras(), so a caller sees the same error
// whichever of the two fails.
CoreError automatic_replies_unsupported() {
  return provider_error_to_core(provider::ProviderError::unsupported("Automatic replies"));
}

// The account's live session when its server offers automatic replies.
boost::asio::awaitable<std::expected<std::shared_ptr<provider::AccountProvider>, CoreError>> replies_session(
    Core core, LocalId account) {
  auto session = QP_CO_TRY(account_setup::require_account_session(core, account));
  const auto capabilities = co_await session->capabilities();
  if (!capabilities.vacation_response) co_return std::unexpected(automatic_replies_unsupported());
  co_return session;
}

// At least 2 bytes once trimmed, at most 256 as given, UTF-8 without control characters.
bool directory_query_acceptable(std::string_view query, std::string_view trimmed) {
  // Sizes are in bytes, not characters: a lone "é" is 2 bytes and passes, a lone "a" does not.
  // Padding counts towards the upper limit, so "anna" followed by 300 spaces is refused although
  // it trims to 4 bytes.
  if (trimmed.size() < 2 || query.size() > 256) return false;
  // The untrimmed query is decoded, so a control character at either end refuses it too, even
  // where trimming would have dropped it.
  const auto points = quillpost_platform::unicode::decode_utf8(query);
  return points && std::none_of(points->begin(), points->end(), quillpost_platform::unicode::is_control);
}

}  // namespace

boost::asio::awaitable<std::expected<OofSettings, CoreError>> get_automatic_replies(Core core,
                                                                                    LocalId account) {
  QP_CO_LET(auto session, replies_session(core, account));
  auto* extras = session->extras();
  if (extras == nullptr) co_return std::unexpected(automatic_replies_unsupported());
  auto settings = co_await extras->get_automatic_replies();
  if (!settings) co_return std::unexpected(provider_error_to_core(settings.error()));
  co_return std::move(*settings);
}

boost::asio::awaitable<std::expected<void, CoreError>> set_automatic_replies(Core core, LocalId account,
                                                                             OofSettings settings) {
  if (!quillpost_contracts::support::oof_reply_text_is_acceptable(settings)) {
    co_return std::unexpected(
        core_error("Protocol", quillpost_contracts::support::kOofReplyTextRefused, false));
  }
  // The session comes before the lock: an account without automatic replies is refused at once,
  // instead of first waiting up to 30 seconds for a busy lock in sync_account_and_wait.
  QP_CO_LET(auto session, replies_session(core, account));
  // Held until the server has answered, whatever it answers.
  QP_CO_LET(auto lock, folders::sync_account_and_wait(core, account));
  auto* extras = session->extras();
  if (extras == nullptr) co_return std::unexpected(automatic_replies_unsupported());
  auto written = co_await extras->set_automatic_replies(std::move(settings));
  if (!written) co_return std::unexpected(provider_error_to_core(written.error()));
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<std::vector<DirectoryEntry>, CoreError>> search_directory(
    Core core, LocalId account, std::string query) {
  // A view into `query`, which lives in the coroutine frame; `query` must not be changed or moved
  // from while `trimmed` is in use.
  const std::string_view trimmed = compose::detail::trim_white_space(query);
  if (!directory_query_acceptable(query, trimmed))
    co_return std::unexpected(core_error("Protocol", std::string(kDirectoryQueryRefused), false));
  auto session = QP_CO_TRY(account_setup::require_account_session(core, account));
  const auto capabilities = co_await session->capabilities();
  if (!capabilities.directory_search) {
    co_return std::unexpected(provider_error_to_core(
        provider::ProviderError::unsupported("This account has no server directory.")));
  }
  auto* contacts = session->contacts();
  if (contacts == nullptr)
    co_return std::unexpected(
        provider_error_to_core(provider::ProviderError::unsupported("Directory search")));
  // The server gets the trimmed text as a string of its own, together with the limit on the number
  // of entries.
  auto found = co_await contacts->search_directory(std::string(trimmed), kDirectorySearchLimit);
  if (!found) co_return std::unexpected(provider_error_to_core(found.error()));
  co_return std::move(*found);
}

}  // namespace quillpost_core::exchange_services
