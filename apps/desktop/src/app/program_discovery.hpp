#pragma once
// The discovery sources the program ships for account probing.

#include "quillpost_core/object/views/probe_account.hpp"
#include "quillpost_discovery/environment.hpp"
#include "quillpost_platform/clock.hpp"

namespace quillpost_desktop {

// `base` with what this build sets of discovery: the host of the maker's configuration service (the build
// setting QP_MAKER_AUTOCONFIG_HOST; unset, JMAP discovery ends with the domain's own sources).
quillpost_discovery::DiscoveryEnvironment with_build_services(quillpost_discovery::DiscoveryEnvironment base);

// JMAP discovery, the Google check, Exchange endpoints and mail servers (service records,
// autoconfiguration, host guesses, all probed).
//
// The JMAP source of the race (`jmap_answer`) ends after 8 s on `clock`; `jmap` runs the same discovery
// without a limit of its own, since its caller, the Workspace probe, sets its own (12 s).
class ProgramDiscovery final : public quillpost_core::views::DiscoveryBranches {
 public:
  explicit ProgramDiscovery(quillpost_discovery::DiscoveryEnvironment environment,
                            quillpost_platform::Clock& clock = quillpost_platform::SystemClock::instance())
      : environment_(std::move(environment)), clock_(&clock) {}

  boost::asio::awaitable<std::optional<quillpost_core::views::ProbeResult>> jmap(std::string address,
                                                                                 std::string domain) override;
  boost::asio::awaitable<bool> google_hosted(std::string domain) override;
  boost::asio::awaitable<std::optional<quillpost_core::views::ProbeResult>> exchange(
      std::string address, std::string domain) override;
  boost::asio::awaitable<std::optional<quillpost_core::views::ProbeResult>> mail_servers(
      std::string address, std::string domain) override;
  boost::asio::awaitable<bool> exchange_endpoint_answers(std::string url) override;
  boost::asio::awaitable<std::optional<quillpost_core::views::ProbeResult>> jmap_answer(
      std::string address, std::string domain) override;

 private:
  boost::asio::awaitable<std::optional<quillpost_core::views::ProbeResult>> run_jmap_discovery(
      std::string address);

  quillpost_discovery::DiscoveryEnvironment environment_;
  quillpost_platform::Clock* clock_;
};

}  // namespace quillpost_desktop
