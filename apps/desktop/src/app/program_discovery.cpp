#include "program_discovery.hpp"

#include "quillpost_discovery/mail_servers.hpp"
#include "quillpost_ews/discovery.hpp"
#include "quillpost_gmail/discovery.hpp"
#include "quillpost_jmap/discovery.hpp"

#include <boost/asio/this_coro.hpp>

#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/timeout.hpp"

namespace quillpost_desktop {

using quillpost_core::views::ProbeResult;

quillpost_discovery::DiscoveryEnvironment with_build_services(
    quillpost_discovery::DiscoveryEnvironment base) {
  base.maker_autoconfig_host = QP_MAKER_AUTOCONFIG_HOST;
  return base;
}

boost::asio::awaitable<std::optional<ProbeResult>> ProgramDiscovery::run_jmap_discovery(std::string address) {
  auto found = co_await quillpost_jmap::discovery::discover_jmap(std::move(address), environment_);
  if (!found || !*found) co_return std::nullopt;
  quillpost_jmap::discovery::JmapDiscovery hit = std::move(**found);
  ProbeResult result;
  result.kind = hit.settings.kind;
  result.settings = std::move(hit.settings);
  result.needs = std::move(hit.needs);
  co_return result;
}

boost::asio::awaitable<std::optional<ProbeResult>> ProgramDiscovery::jmap_answer(std::string address,
                                                                                 std::string /*domain*/) {
  auto found = co_await quillpost_platform::with_timeout(*clock_, std::chrono::seconds(8),
                                                         run_jmap_discovery(std::move(address)));
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

boost::asio::awaitable<std::optional<ProbeResult>> ProgramDiscovery::jmap(std::string address,
                                                                          std::string /*domain*/) {
  co_return co_await run_jmap_discovery(std::move(address));
}

boost::asio::awaitable<bool> ProgramDiscovery::google_hosted(std::string domain) {
  co_return co_await quillpost_gmail::discovery::is_google_hosted_domain(std::move(domain), environment_);
}

boost::asio::awaitable<std::optional<ProbeResult>> ProgramDiscovery::exchange(std::string address,
                                                                              std::string /*domain*/) {
  auto settings = co_await quillpost_ews::discovery::discover_ews(address, environment_);
  if (!settings) co_return std::nullopt;
  ProbeResult result;
  result.kind = settings->kind;
  result.settings = std::move(*settings);
  result.suggested_username = std::move(address);
  result.needs = {"password"};
  co_return result;
}

boost::asio::awaitable<bool> ProgramDiscovery::exchange_endpoint_answers(std::string url) {
  auto parsed = quillpost_net::url::parse(url);
  if (!parsed) co_return false;
  auto client =
      quillpost_net::http::HttpClient::create(co_await boost::asio::this_coro::executor,
                                              quillpost_ews::discovery::ews_check_options(environment_.http));
  if (!client) co_return false;
  co_return co_await quillpost_ews::discovery::probe_ews_url(*client, *parsed);
}

boost::asio::awaitable<std::optional<ProbeResult>> ProgramDiscovery::mail_servers(std::string address,
                                                                                  std::string /*domain*/) {
  auto found = co_await quillpost_discovery::discover_mail_servers(std::move(address), environment_);
  if (!found) co_return std::nullopt;
  ProbeResult result;
  result.kind = found->settings.kind;
  result.settings = std::move(found->settings);
  result.suggested_username = std::move(found->suggested_username);
  result.needs = {"password"};
  co_return result;
}

}  // namespace quillpost_desktop
