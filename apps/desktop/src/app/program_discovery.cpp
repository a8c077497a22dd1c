#include "program_discovery.hpp"

#include "quillpost_gmail/discovery.hpp"
#include "quillpost_imap/discovery/mail_servers.hpp"

namespace quillpost_desktop {

using quillpost_core::views::ProbeResult;

boost::asio::awaitable<std::optional<ProbeResult>> ProgramDiscovery::jmap(std::string, std::string) {
  co_return std::nullopt;
}

boost::asio::awaitable<bool> ProgramDiscovery::google_hosted(std::string domain) {
  co_return co_await quillpost_gmail::discovery::is_google_hosted_domain(std::move(domain), environment_);
}

boost::asio::awaitable<std::optional<ProbeResult>> ProgramDiscovery::exchange(std::string, std::string) {
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<ProbeResult>> ProgramDiscovery::mail_servers(std::string address,
                                                                                  std::string /*domain*/) {
  auto found = co_await quillpost_imap::discovery::discover_mail_servers(std::move(address), environment_);
  if (!found) co_return std::nullopt;
  ProbeResult result;
  result.kind = found->settings.kind;
  result.settings = std::move(found->settings);
  result.suggested_username = std::move(found->suggested_username);
  result.needs = {"password"};
  co_return result;
}

}  // namespace quillpost_desktop
