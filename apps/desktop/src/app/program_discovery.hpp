#pragma once
// The discovery sources the program ships for account probing.

#include "quillpost_core/object/views/probe_account.hpp"
#include "quillpost_discovery/environment.hpp"

namespace quillpost_desktop {

// `base` with what this build sets of discovery: the host of the maker's configuration service (the build
// setting QP_MAKER_AUTOCONFIG_HOST; unset, JMAP discovery ends with the domain's own sources).
quillpost_discovery::DiscoveryEnvironment with_build_services(quillpost_discovery::DiscoveryEnvironment base);

// JMAP discovery, the Google check, Exchange endpoints and mail servers (service records,
// autoconfiguration, host guesses, all probed).
// The race and the Workspace probe run the same JMAP discovery, within the limit of their caller.
class ProgramDiscovery final : public quillpost_core::views::DiscoveryBranches {
 public:
  explicit ProgramDiscovery(quillpost_discovery::DiscoveryEnvironment environment)
      : environment_(std::move(environment)) {}

  boost::asio::awaitable<std::optional<quillpost_core::views::ProbeResult>> jmap(std::string address,
                                                                                 std::string domain) override;
  boost::asio::awaitable<bool> google_hosted(std::string domain) override;
  boost::asio::awaitable<std::optional<quillpost_core::views::ProbeResult>> exchange(
      std::string address, std::string domain) override;
  boost::asio::awaitable<std::optional<quillpost_core::views::ProbeResult>> mail_servers(
      std::string address, std::string domain) override;
  boost::asio::awaitable<bool> exchange_endpoint_answers(std::string url) override;

 private:
  quillpost_discovery::DiscoveryEnvironment environment_;
};

}  // namespace quillpost_desktop
