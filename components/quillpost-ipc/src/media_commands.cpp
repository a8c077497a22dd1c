#include "bridge_state.hpp"
#include "quillpost_core/mail/attachments/attachments.hpp"
#include "quillpost_core/mail/images/images.hpp"
#include "quillpost_core/mail/views/message_views.hpp"
#include "quillpost_core/object/desktop_launch.hpp"
#include "quillpost_ipc/external_links.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <array>

#include "bodies.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_ipc {

namespace {

namespace unicode = quillpost_platform::unicode;
using quillpost_core::CoreError;
using quillpost_core::protocol_error;

/// The mailto fields a link may fill in; anything else (attach=, attachment=, ...) is dropped: the mail
/// program that xdg-open starts may attach the local file such a field names, and a link in a message is
/// written by its sender.
bool kept_mailto_field(std::string_view field) {
  std::string name(field.substr(0, field.find('=')));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  static constexpr std::array<std::string_view, 6> kKept{"to", "cc", "bcc", "subject", "body", "in-reply-to"};
  return std::find(kKept.begin(), kKept.end(), name) != kKept.end();
}

}  // namespace

std::expected<quillpost_net::url::Url, CoreError> check_external_link(std::string_view text) {
  auto points = unicode::decode_utf8(text);
  if (!points) return std::unexpected(protocol_error(kInvalidExternalLink));
  for (char32_t cp : *points) {
    if (cp <= 0x20 || unicode::is_control(cp) || unicode::is_white_space(cp))
      return std::unexpected(protocol_error(kInvalidExternalLink));
  }
  auto parsed = quillpost_net::url::parse(text);
  if (!parsed) return std::unexpected(protocol_error(kInvalidExternalLink));
  const bool web =
      (parsed->scheme == "http" || parsed->scheme == "https") && parsed->host && !parsed->host->empty();
  const bool mail = parsed->scheme == "mailto" && !parsed->path.empty();
  if ((!web && !mail) || parsed->has_credentials())
    return std::unexpected(protocol_error(kExternalLinkRefused));
  if (mail && parsed->query) {
    std::string kept;
    std::string_view rest = *parsed->query;
    while (!rest.empty() || kept.empty()) {
      const auto amp = rest.find('&');
      const std::string_view field = rest.substr(0, amp);
      if (!field.empty() && kept_mailto_field(field)) {
        if (!kept.empty()) kept += '&';
        kept += field;
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    if (kept.empty()) {
      parsed->query.reset();
    } else {
      parsed->query = std::move(kept);
    }
  }
  return *parsed;
}

std::expected<void, CoreError> open_external_link(std::string_view text) {
  const auto link = QP_TRY(check_external_link(text));
  switch (quillpost_core::run_and_wait("xdg-open", link.href())) {
    case quillpost_core::LaunchOutcome::Success:
      return {};
    case quillpost_core::LaunchOutcome::NotStarted:
      return std::unexpected(protocol_error(kBrowserNotStarted));
    case quillpost_core::LaunchOutcome::Failed:
      break;
  }
  return std::unexpected(protocol_error(kBrowserFailed));
}

namespace commands {

boost::asio::awaitable<std::expected<void, CoreError>> open_external(quillpost_platform::BlockingPool* pool,
                                                                     std::string text) {
  // The check runs before the pool is asked, so that a refused link never waits for a worker.
  if (auto link = check_external_link(text); !link) co_return std::unexpected(link.error());
  auto run = [&text] { return open_external_link(text); };
  auto done = co_await quillpost_core::run_blocking_task(*pool, kLinkHandlerStopped, run);
  co_return done;
}

boost::asio::awaitable<void> app_open_external(Call call, std::string url) {
  auto done = co_await open_external(&call.state().runtime->blocking_pool(), std::move(url));
  call.answer(done);
}

boost::asio::awaitable<void> messages_part(Call call, Core core, LocalId id, std::string part_id) {
  auto path = co_await quillpost_core::attachments::materialize_part(core, id, std::move(part_id), false);
  if (!path) {
    call.answer(
        std::expected<quillpost_core::attachments::PartPath, CoreError>(std::unexpected(path.error())));
    co_return;
  }
  call.answer(std::expected<quillpost_core::attachments::PartPath, CoreError>(
      quillpost_core::attachments::PartPath{std::move(*path)}));
}

boost::asio::awaitable<void> messages_open_part(Call call, Core core, LocalId id, std::string part_id) {
  auto path = co_await quillpost_core::attachments::materialize_part(core, id, std::move(part_id), true);
  call.answer(path ? std::expected<void, CoreError>()
                   : std::expected<void, CoreError>(std::unexpected(path.error())));
}

boost::asio::awaitable<void> messages_save_parts(Call call, Core core, LocalId id,
                                                 std::vector<std::string> part_ids, std::string dir) {
  auto saved =
      co_await quillpost_core::attachments::save_parts(core, id, std::move(part_ids), std::move(dir));
  call.answer(saved);
}

boost::asio::awaitable<void> messages_load_images(Call call, Core core, LocalId id,
                                                  quillpost_core::images::ImageLoadMode mode) {
  auto detail = co_await quillpost_core::images::load_message_images(core, id, mode);
  call.answer(quillpost_core::views::shown_detail(std::move(detail)));
}

}  // namespace commands

}  // namespace quillpost_ipc
